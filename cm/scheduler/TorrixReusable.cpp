// Booted partitions of ended steps, kept for later steps that fit them
// exactly: the test, the per-cycle ranking by the idle steps that will
// want them, and the first try of a step's search.
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbManager.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

using namespace torrix;

// Matches booted partitions that can be reused with steps, first as a forecast for the idle queue
// and later for the step being placed. Both passes rely on the same check, which returns 0 for a
// fit and -1 otherwise, looking at reusability, connection and drain before the size, shape or
// partition the step asks for. The forecast lets idle steps claim partitions in queue order and
// leaves the outcome in each partition's reuseWeight. The search pass takes the first partition
// that is free in the virtual space, fits the step and passes the machine's test, and puts it into
// the accumulator.
int Hard::check_torrix_reusable_partition(cmStep* step, cmZbPartition* p) {
    static const char* const label = "check_torrix_reusable_partition";
    const Objects zb = objects();
    const char* name = p->id.c_str();
    if (!p->isReusable()) {
        dprintfx(D_NEGOTIATE, 0, "ZB: %s: partition \"%s\" is not reusable\n", label, name);
        return -1;
    }
    StepVars& sv = *step->stepVars();
    // A step that prefers a torus takes a partition of any connection; every other request must
    // match exactly.
    if (sv.zb_connection != kPreferTorus && sv.zb_connection != p->connection) {
        dprintfx(D_NEGOTIATE, 0, "ZB: %s: partition \"%s\" conn %s different from req conn %s\n", label, name,
                 connectionText(p->connection), connectionText(sv.zb_connection));
        return -1;
    }
    if (p->isOnDrain(step)) return -1;
    cmZbMachine& m = *zb.machine;
    // The kinds of request are tried in a fixed order: a size hides a shape, and a shape hides a
    // named partition.
    if (sv.zb_size >= 1) {
        const int req = requiredSize(m, sv.zb_size);
        const int allowed = allowedSize(m, req);
        const ZbSize3D& ms = m.machineSize();
        // Whole BPs by integer division: with 512 c-nodes in a BP, 1024 gives 2 and 128 gives 0. A
        // count of 0, also used when bpCnodes() is not positive, passes the machine limit below
        // and leaves the allowed size as the one to match.
        const int count = m.bpCnodes() > 0 ? allowed / m.bpCnodes() : 0;
        // The limit is the machine's volume in BPs: a 2x2x2 machine has 8, so a count of 9 is
        // refused.
        if (count > ms.x * ms.y * ms.z) {
            dprintfx(D_NEGOTIATE, 0,
                     "ZB: %s: step %s requests more c-nodes than this machine physically contains (step req %d, zb has "
                     "%d)\n",
                     label, step->id.c_str(), req, m.machineCnodes());
            return -1;
        }
        // The size to match is that of the first shape listed for this count: 2x1x1 at 512 c-nodes
        // per BP gives 1024. Without a listed shape the allowed size stands.
        int actual = allowed;
        if (count > 0) {
            const std::vector<ZbSize3D>* of = m.shapesOfSize(count);
            if (of && !of->empty()) actual = (*of)[0].x * (*of)[0].y * (*of)[0].z * m.bpCnodes();
        }
        dprintfx(D_QUEUES, 0, "ZB: %s: req_size=%d; actual_size=%d c-nodes\n", label, sv.zb_size, actual);
        // A larger partition is refused just like a smaller one.
        if (p->cnodeCount != actual) {
            dprintfx(D_QUEUES, 0, "ZB: %s: need %d; \"%s\" has %d c-nodes; can't use it.\n", label, actual, name,
                     p->cnodeCount);
            return -1;
        }
    } else if (sv.zb_shape.x >= 1) {
        // Shapes are compared axis by axis, in BPs. Without the rotate flag a request for 1x2x4
        // does not match a 4x2x1 partition; with it, each valid rotation is tried until one is
        // equal.
        const bool rotate = (sv.flags & SV_ZB_ROTATE) != 0;
        const ZbSize3D asked{sv.zb_shape.x, sv.zb_shape.y, sv.zb_shape.z};
        std::vector<ZbSize3D> shapes;
        if (rotate)
            m.addValidRotationsOf(asked, shapes);
        else
            shapes.push_back(asked);
        dprintfx(D_QUEUES, 0, "ZB: %s: req_shape=%dx%dx%d BPs, rotate=%s; \"%s\" shape=%dx%dx%d\n", label, asked.x,
                 asked.y, asked.z, rotate ? "T" : "F", name, p->shape.x, p->shape.y, p->shape.z);
        bool fits = false;
        for (const ZbSize3D& s : shapes) {
            if (s == p->shape) {
                fits = true;
                break;
            }
            dprintfx(D_QUEUES, 0, "ZB: %s: req_shape %dx%dx%d doesn't fit partition shape %dx%dx%d\n", label, s.x, s.y,
                     s.z, p->shape.x, p->shape.y, p->shape.z);
        }
        if (!fits) {
            dprintfx(D_QUEUES, 0, "ZB: %s: no shape fits partition shape.\n", label);
            return -1;
        }
    } else if (!sv.zb_partition.empty()) {
        // A step that names a partition is refused here whatever the name, even if it is this
        // partition's.
        dprintfx(D_QUEUES, 0, "ZB: %s: can't use reusable: step requests partition \"%s\" explicitly\n", label,
                 sv.zb_partition.c_str());
        return -1;
    } else {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
                 "int Hard::check_torrix_reusable_partition(cmStep*, cmZbPartition*)", step->id.c_str());
        return -1;
    }
    dprintfx(D_NEGOTIATE, 0, "ZB: %s: step %s can use partition %s.\n", label, step->id.c_str(), name);
    return 0;
}

// Weight 2 marks a partition nobody has claimed; claims are numbered from 3 upwards and turned
// round at the end. If steps A, B and C all fit P1 and P2, A claims P1 with 3, B claims P2 with 4
// and C gets none.
void Hard::preschedule_torrix_reusable_partitions(BTreeManager<cmStep, cmStep>& idleQueue) {
    static const char* const fn = "void Hard::preschedule_torrix_reusable_partitions(BTreeManager<cmStep, cmStep>&)";
    const Objects zb = objects();
    if (!zb.complete()) return;
    std::vector<cmZbPartition*> list;
    {
        // The registry lock is released before the machine's is taken further down, because
        // elsewhere the machine's comes first.
        ReadGuard g(zb.partitions->lock(), fn);
        zb.partitions->getReusablePartitions(list);
    }
    dprintfx(D_QUEUES, 0, "ZB: Reusable partition count = %d\n", static_cast<int>(list.size()));
    if (list.empty()) return;
    // Overwrites whatever weight an earlier pass left, so the test for 2 below means unclaimed in
    // this pass.
    for (cmZbPartition* p : list) p->reuseWeight = 2;
    int counter = 2;
    JobStartPreemptCollection* starting = JobStartPreemptCollection::theInstance();
    for (const Ref<cmStep>& s : stepsOf(idleQueue)) {
        if (s->mode != Step::TORRIX) continue;
        // A step already among the starting ones makes no claim, which leaves the partitions to
        // steps still looking for a place.
        bool waiting = false;
        for (int i = 0; i < starting->starting_steps.size(); ++i)
            if (starting->starting_steps[i] == s.get()) waiting = true;
        if (waiting) continue;
        StepWriteGuard g(s.get(), fn, __LINE__);
        dprintfx(D_NEGOTIATE, 0, "ZB: preschedule_torrix_reusable_partitions: step = %s\n", s->id.c_str());
        // The weight is tested before the costlier check, so a partition is claimed once at most,
        // and the break limits a step to one claim.
        for (cmZbPartition* p : list)
            if (p->reuseWeight == 2 && check_torrix_reusable_partition(s.get(), p) == 0) {
                p->reuseWeight = ++counter;
                break;
            }
    }
    WriteGuard mg(zb.machine->lock(), fn);
    // With three claims the counter ends at 5, so weights 3, 4 and 5 become 5, 4 and 3. Unclaimed
    // partitions stay at 2, below every claimed one.
    for (size_t i = 0; i < list.size(); ++i) {
        cmZbPartition* p = list[i];
        // The first step's claim weighs most.
        if (p->reuseWeight > 2) p->reuseWeight = counter - p->reuseWeight + 3;
        p->update_reuse_weights();
        dprintfx(D_QUEUES, 0, "ZB: [%d] reuseWeight of partition %s is %d\n", static_cast<int>(i), p->id.c_str(),
                 p->reuseWeight);
    }
}

// Returns 0 with the partition in the accumulator, or -1 with the accumulator untouched. It takes
// no lock itself, although it reads the registry and works on the machine's requirements.
int Hard::schedule_torrix_by_reusable_partition(cmStep* step, Accumulator* acc) {
    static const char* const label = "schedule_torrix_by_reusable_partition";
    const Objects zb = objects();
    std::vector<cmZbPartition*> list;
    zb.partitions->getReusablePartitions(list);
    dprintfx(D_QUEUES, 0, "ZB: %s: found %d total reusable partitions\n", label, static_cast<int>(list.size()));
    if (list.empty()) return -1;
    zb.machine->initializeRequirementsOnResources(nullptr);
    for (cmZbPartition* p : list) {
        // A nonzero virtual count means the partition is taken in the space being planned, so it
        // is passed over even if it would fit.
        if (p->exclusive.getVirtual() != 0) {
            dprintfx(D_QUEUES, 0, "ZB: %s: step %s can not use reusable partition \"%s\" (exclusiveVirt=%d)\n", label,
                     step->id.c_str(), p->id.c_str(), p->exclusive.getVirtual());
            continue;
        }
        // The machine's test runs only for a partition that already matches the request; both must
        // return 0.
        if (check_torrix_reusable_partition(step, p) == 0 &&
            zb.machine->test_schedule_with_requirements(step, p, true, 0, false) == 0) {
            putPartition(acc, p);
            dprintfx(D_NEGOTIATE, 0, "ZB: %s: step %s can use reusable partition \"%s\"\n", label, step->id.c_str(),
                     p->id.c_str());
            return 0;
        }
    }
    return -1;
}
