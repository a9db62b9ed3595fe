// The partition of a Torrix step: a reusable one, the one it names, or a
// box of base partitions of its size or shape wired as a mesh or a torus.
// Only planned here: the accumulator receives the partition and the start
// defines and boots it.
#include <algorithm>

#include "cm/base/ProcessView.h"
#include "cm/base/ReasonList.h"
#include "cm/cycle/Scheduler.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbManager.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "job/step/Job.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace torrix {

// A text already in the shared list is not inserted again, so a cause met on many base partitions
// or shapes reaches the user once.
void addReason(const string& text) {
    if (!SchedulingReasons::reasons.find(text)) SchedulingReasons::reasons.insert(text);
}

// A missing cluster configuration counts as disabled, and the same holds for reuse below.
bool enabled() { return QxConfig::this_cluster && QxConfig::this_cluster->torrix_enabled(); }

bool reuseOn() { return QxConfig::this_cluster && QxConfig::this_cluster->torrix_partition_reuse(); }

// The largest of the three minimums wins: a step asking for 20 on a machine whose minimum is 32,
// with nothing configured, needs 32. Without a cluster configuration the configured part counts as
// 0.
int requiredSize(const cmZbMachine& m, int size) {
    const int configured = QxConfig::this_cluster ? QxConfig::this_cluster->torrix_min_partition_size() : 0;
    return std::max({configured, m.minPartitionSize(), size});
}

// Rounds up to a size that can be built. 33 becomes 64 and 256 stays 256; above that it goes to
// whole base partitions, so with 512 compute nodes in each, 257 becomes 512 and 1025 becomes 1536.
int allowedSize(const cmZbMachine& m, int req) {
    for (int small : {16, 32, 64, 128, 256})
        if (req <= small) return small;
    // Whole base partitions from here; the required size, so that the
    // configured minimum holds too.
    const int bp = m.bpCnodes();
    // This guards the division below; with no known base partition size the request goes back
    // unrounded.
    if (bp <= 0) return req;
    // Integer division rounds down, so a remainder costs one more base partition: 1025 / 512 * 512
    // is 1024, which is below 1025, and 512 is added.
    int allowed = req / bp * bp;
    if (allowed < req) allowed += bp;
    return allowed;
}

// Fills the slot with a reference of its own and releases the one the slot held before. A null p
// just empties the slot.
void putPartition(Accumulator* acc, cmZbPartition* p) {
    // The slot already counts its reference to this partition, so a second one would never be
    // given back.
    if (acc->zb_partition == p) return;
    if (p) p->get_ref(nullptr);
    if (acc->zb_partition) acc->zb_partition->rel_ref(nullptr);
    acc->zb_partition = p;
}

// Empties the slot without touching the count: the reference now belongs to the caller, who has to
// put it back into a slot or release it.
cmZbPartition* takePartition(Accumulator* acc) {
    cmZbPartition* p = acc->zb_partition;
    acc->zb_partition = nullptr;
    return p;
}

// Candidates arrive here in two states. One taken out of the slot carries a counted reference and
// gives it up; one fresh from new that was never put there has no count to release and is deleted
// directly. Null is accepted, so callers can pass an empty best.
void dropCandidate(cmZbPartition* p) {
    if (!p) return;
    if (p->refCount() > 0)
        p->rel_ref(nullptr);
    else
        delete p;
}

const char* connectionText(int c) {
    switch (c) {
        case ZB_MESH:
            return "MESH";
        case ZB_TORUS:
            return "TORUS";
        case kPreferTorus:
            return "PREFER_TORUS";
        default:
            return "NAV";
    }
}

// Gives an empty name when the step has no job or the job has no credential.
string stepUser(cmStep* step) {
    Job* job = step->job();
    return job && job->credential ? job->credential->uname : string();
}

// Without a current process view the members keep their defaults. The by-size, by-shape,
// by-partition and small routines use the pointers unchecked, relying on schedule_torrix having
// tested complete() first.
Objects objects() {
    Objects o;
    if (ProcessView* p = ProcessView::current()) {
        o.manager = p->zbManager();
        o.machine = p->zbMachine();
        o.partitions = p->zbPartitionManager();
    }
    return o;
}

}  // namespace torrix

using namespace torrix;

// Returns 0 with the chosen partition in acc->zb_partition, or -1. A reusable partition is tried
// first, then the named partition, then the size, then the shape; the first of these three that
// the step gives decides the route, and the others are ignored.
int Hard::schedule_torrix(cmStep* step, Accumulator* acc, int mode) {
    static const char* const fn = "int Hard::schedule_torrix(cmStep*, Accumulator*, int)";
    const char* id = step->id.c_str();
    const Objects zb = objects();
    if (!enabled() || !zb.complete()) {
        dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix(%s) - No resource available. Torrix is not configured.\n", id);
        addReason("No resource available. Torrix is not configured.\n");
        return -1;
    }
    dprintfx(0, D2_TRANSACTION, "schedule_torrix: Entered\n");
    if (!zb.manager->zbActive()) {
        dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix(%s) - No resource available. Torrix is configured but not active.\n",
                 id);
        addReason("No resource available. Torrix is configured but not active.\n");
        dprintfx(0, D2_TRANSACTION, "schedule_torrix: Exiting(%d)\n", 1);
        return -1;
    }
    StepVars& sv = *step->stepVars();
    dprintfx(D_QUEUES, 0, "ZB: schedule_torrix(%s) step requests the following:\n", id);
    dprintfx(D_QUEUES, 0, "ZB:    - Partition : \"%s\"\n", sv.zb_partition.c_str());
    dprintfx(D_QUEUES, 0, "ZB:    - Size      : %d compute nodes\n", sv.zb_size);
    dprintfx(D_QUEUES, 0, "ZB:    - Shape     : %dx%dx%d BPs\n", sv.zb_shape.x, sv.zb_shape.y, sv.zb_shape.z);
    dprintfx(D_QUEUES, 0, "ZB:    - Connection: %s\n", connectionText(sv.zb_connection));
    dprintfx(D_QUEUES, 0, "ZB:    - Rotate    : %s\n", (sv.flags & SV_ZB_ROTATE) ? "TRUE" : "FALSE");
    dprintfx(D_QUEUES, 0, "ZB:    - Req       : %s\n", sv.zb_requirements.c_str());

    // Both locks are held across the whole search, machine first and partitions second, because
    // the helpers read and change the state of both without locking anything themselves. Other
    // code that needs both must keep this order to avoid a deadlock.
    WriteGuard mg(zb.machine->lock(), fn);
    WriteGuard pg(zb.partitions->lock(), fn);
    int result = -1;
    // Holds a reusable mesh back as a fallback while the search goes on for a torus.
    cmZbPartition* held = nullptr;
    // Reuse is left out in mode 1 and for partition modes other than ZB_HPC.
    if (reuseOn() && mode != 1 && sv.zb_partition_mode == ZB_HPC) {
        step->interfering_partitions.clear();
        // The reusable search runs just in virtual space 0 and for steps that name no partition;
        // its result comes back through the accumulator slot.
        if (virtual_spaces().currentSpace == 0 && sv.zb_partition.empty() &&
            schedule_torrix_by_reusable_partition(step, acc) == 0) {
            cmZbPartition* found = acc->zb_partition;
            // For PREFER_TORUS a reusable partition that is no torus is taken at once up to 128
            // compute nodes; a larger one, say 512, is kept while a torus is looked for.
            if (sv.zb_connection == kPreferTorus && found->cnodeCount > 128 && !found->isPartitionTORUS()) {
                held = takePartition(acc);   // its reference moves here
            } else {
                result = 0;
            }
        }
    }
    if (result != 0) {
        if (!sv.zb_partition.empty()) {
            const std::string name = sv.zb_partition.c_str();
            dprintfx(D_QUEUES, 0, "ZB: Scheduling torrix step %s by Partition = \"%s\"\n", id, name.c_str());
            // The entry may come back without its data, so initialized decides whether it still
            // has to be loaded from the database.
            cmZbPartition* p = zb.partitions->getPartition(name);
            bool loaded = p->initialized;
            if (loaded) {
                dprintfx(D_QUEUES, 0, "ZB: Partition \"%s\" is found in cmZbPartitionManager.\n", name.c_str());
            } else if (p->loadResources() == 0) {
                loaded = true;
                dprintfx(D_QUEUES, 0, "ZB: Partition \"%s\" successfully loaded from database.\n", name.c_str());
            } else {
                dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: step %s requests partition %s but it is not found.\n", fn, id,
                         name.c_str());
                addReason(string::format("Requested partition %s not in Vantry\n", name.c_str()));
                // The entry whose load failed is taken out again, so that an unknown name does not
                // stay in the manager. The local copy of the name is used, which does not depend
                // on the entry.
                zb.partitions->removePartition(name);
                result = -1;
            }
            if (loaded) result = schedule_torrix_by_partition(step, acc, p, mode);
        } else if (sv.zb_size > 0) {
            dprintfx(D_QUEUES, 0, "ZB: Scheduling torrix step %s by size = %d c-nodes\n", id, sv.zb_size);
            result = schedule_torrix_by_size(step, acc, mode);
        } else if (sv.zb_shape.x < 1) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: step %s does not request to be scheduled by partition/size/shape\n",
                     fn, id);
            addReason("Job did not request partition/size/shape\n");
            result = -1;
        } else {
            const bool rotate = (sv.flags & SV_ZB_ROTATE) != 0;
            dprintfx(D_QUEUES, 0, "ZB: Scheduling torrix step %s by shape = %dx%dx%d BPs, rotate = %s\n", id,
                     sv.zb_shape.x, sv.zb_shape.y, sv.zb_shape.z, rotate ? "YES" : "NO");
            std::vector<ZbSize3D> shapes;
            const ZbSize3D asked{sv.zb_shape.x, sv.zb_shape.y, sv.zb_shape.z};
            // The order of this list is the order of trial, hence the sort by preference. Without
            // rotation the asked orientation is the sole entry.
            if (rotate) {
                zb.machine->addValidRotationsOf(asked, shapes);
                zb.machine->sortShapesByRotationPreference(shapes);
            } else {
                shapes.push_back(asked);
            }
            result = schedule_torrix_by_shapes(step, shapes, acc, mode);
        }
    }
    if (held) {
        // The held mesh wins when the search failed or ended in another mesh, since a new mesh is
        // no better than one that can be reused. It loses to a torus, and its reference is then
        // released.
        if (result == -1 || (result == 0 && acc->zb_partition && !acc->zb_partition->isPartitionTORUS())) {
            dprintfx(D_QUEUES, 0, "ZB: TORUS not found for PREFER_TORUS step %s. Reusable MESH partition %s can be used.\n",
                     id, held->id.c_str());
            // The slot has to be emptied first: the assignment below moves the held reference in
            // without counting, and would otherwise lose the reference to the mesh just found.
            dropCandidate(takePartition(acc));
            acc->zb_partition = held;
        } else {
            held->rel_ref(nullptr);
        }
        result = 0;
    }
    // Released in the reverse of the order taken, once the slot is final.
    pg.unlock();
    mg.unlock();
    dprintfx(0, D2_TRANSACTION, "schedule_torrix: Exiting(%d)\n", 2);
    return result;
}

// Turns the size into a number of base partitions and tries the shapes with that count. With 512
// compute nodes in each, a size of 600 is rounded to 1024 and gives 2; a size of 100 is rounded to
// 128, gives 0 and goes to the small partitions.
int Hard::schedule_torrix_by_size(cmStep* step, Accumulator* acc, int mode) {
    const Objects zb = objects();
    cmZbMachine& m = *zb.machine;
    const char* id = step->id.c_str();
    const int size = step->stepVars()->zb_size;
    const int bp = m.bpCnodes();
    const int req = requiredSize(m, size);
    const int allowed = allowedSize(m, req);
    const ZbSize3D& ms = m.machineSize();
    // An unknown base partition size also gives 0 here, which leads to the small route instead of
    // a division by zero.
    const int count = bp > 0 ? allowed / bp : 0;
    // Compares with the product of the machine's sides, so states and running work play no part:
    // passing this test just means that the count could exist at all.
    if (count > ms.x * ms.y * ms.z) {
        const string text = string::format(
            "request more c-nodes than this machine physically contains (step req %d, zb has %d).\n", req,
            m.machineCnodes());
        dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix_by_size: step %s %s", id, text.c_str());
        addReason(text);
        return -1;
    }
    if (count == 0) {
        dprintfx(D_NEGOTIATE, 0,
                 "ZB: schedule_torrix_by_size: step = %s, size req = %d, actual = %d c-nodes (small partition)\n", id,
                 req, allowed);
        return schedule_torrix_by_small(step, allowed, acc, mode);
    }
    std::vector<ZbSize3D> shapes;
    // Used for the trace below alone: the compute nodes of the first listed shape.
    int rep = 0;
    // With no shapes for this count the list stays empty, and schedule_torrix_by_shapes then
    // reports that nothing is free.
    if (const std::vector<ZbSize3D>* of = m.shapesOfSize(count)) {
        if (!of->empty()) rep = (*of)[0].x * (*of)[0].y * (*of)[0].z * bp;
        for (const ZbSize3D& s : *of) m.addValidRotationsOf(s, shapes);
    }
    // Sorted after the rotations of the different shapes are merged, so that preference holds
    // across the whole list and not just within one shape.
    m.sortShapesByRotationPreference(shapes);
    dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix_by_size: step %s, size req=%d, allowed=%d, rep=%d c-nodes\n", id, req,
             allowed, rep);
    return schedule_torrix_by_shapes(step, shapes, acc, mode);
}

// Tries the shapes in the order given and keeps the best partition found. The candidates pass
// through the accumulator slot, and the winner is put back there at the end.
int Hard::schedule_torrix_by_shapes(cmStep* step, std::vector<ZbSize3D>& shapes, Accumulator* acc, int mode) {
    dprintfx(0, D2_TRANSACTION, "schedule_torrix_by_shapes: Entered\n");
    const int asked = step->stepVars()->zb_connection;
    int result = -1;
    cmZbPartition* best = nullptr;
    bool found = false;
    // PREFER_TORUS becomes two passes, torus and then mesh; other requests get one pass with the
    // connection as asked. The mesh pass is skipped as soon as the torus pass found something,
    // even a torus that interferes with reusable partitions.
    const int passes[2] = {asked == kPreferTorus ? ZB_TORUS : asked, ZB_MESH};
    const int npasses = asked == kPreferTorus ? 2 : 1;
    for (int pass = 0; pass < npasses && !found; ++pass) {
        for (ZbSize3D& shape : shapes) {
            if (result == 0) break;
            if (schedule_torrix_by_shape(step, shape, passes[pass], acc, mode) != 0) continue;
            // The slot is emptied before the next shape is tried; otherwise putPartition would
            // release this partition while best may still point to it.
            cmZbPartition* it = takePartition(acc);
            found = true;
            // True means that no further shape needs a look. On false the remaining shapes of this
            // pass still compete by their weights.
            if (evaluate_and_compare_torrix_solutions(it, best, "schedule_torrix_by_shapes")) result = 0;
        }
    }
    // Each success was taken out of the slot, so it is empty here and the plain assignment
    // overwrites no reference.
    if (best) {
        acc->zb_partition = best;   // the reference taken out of the slot goes back
        result = 0;
    } else {
        dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix_by_shapes: no free resources available for step %s\n",
                 step->id.c_str());
    }
    dprintfx(0, D2_TRANSACTION, "schedule_torrix_by_shapes: Exiting(%d)\n", result);
    return result;
}

// Looks up the wirings for each side, tests their combinations against the machine and leaves the
// best in the slot. It returns -1 without touching the slot when none passes.
int Hard::schedule_torrix_by_shape(cmStep* step, ZbSize3D& shape, int conn, Accumulator* acc, int mode) {
    const Objects zb = objects();
    cmZbMachine& m = *zb.machine;
    constexpr int kSide = 11;
    dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix_by_shape(%s, shape=%dx%dx%d, conn=%s)\n", step->id.c_str(), shape.x,
             shape.y, shape.z, connectionText(conn));
    if (shape.x > kSide || shape.y > kSide || shape.z > kSide) {
        dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix_by_shape: shape %dx%dx%d does not fit maximal QX lookup table size %d\n",
                 shape.x, shape.y, shape.z, kSide);
        addReason(string::format("Shape %dx%dx%d does not fit maximal supported configuration (side<=%d).\n", shape.x,
                                 shape.y, shape.z, kSide));
        return -1;
    }
    // PREFER_TORUS has to be resolved into one of these two by the caller; it is refused here like
    // other values.
    if (conn != ZB_MESH && conn != ZB_TORUS) {
        dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix_by_shape: don't know how to handle connection %s in this method\n",
                 connectionText(conn));
        addReason(string::format("Requested connection %s can not be handled (internal error).\n", connectionText(conn)));
        return -1;
    }
    const ZbSize3D& ms = m.machineSize();
    // Sides are compared in the orientation given: 4x1x1 is refused on a 2x4x4 machine although
    // 1x4x1 would fit. Rotations have to come in as shapes of their own.
    if (shape.x > ms.x || shape.y > ms.y || shape.z > ms.z) {
        const string text = string::format("shape %dx%dx%d does not fit machine %dx%dx%d.\n", shape.x, shape.y, shape.z,
                                           ms.x, ms.y, ms.z);
        dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix_by_shape: %s", text.c_str());
        addReason(text);
        return -1;
    }
    // Dimensions 0, 1 and 2 stand for x, y and z. A missing list for one side rules out the whole
    // shape, whatever the other two offer.
    const std::vector<cmZbWiring>* sol[3] = {m.wiringsOf(conn, 0, shape.x), m.wiringsOf(conn, 1, shape.y),
                                             m.wiringsOf(conn, 2, shape.z)};
    if (!sol[0] || !sol[1] || !sol[2]) return -1;
    const char* const names[3] = {"ZB: solX[%d]=%s\n", "ZB: solY[%d]=%s\n", "ZB: solZ[%d]=%s\n"};
    // The flag is tested up front so that the wiring texts are not built when nobody reads them.
    if (dprintf_flag_is_set(D_QUEUES, 0))
        for (int d = 0; d < 3; ++d)
            for (size_t i = 0; i < sol[d]->size(); ++i)
                dprintfx(D_QUEUES, 0, names[d], static_cast<int>(i), (*sol[d])[i].toString(false).c_str());
    // The same value goes to check_solution and setWiring, so a candidate is built the way it was
    // tested.
    const bool split = mode == 1 && conn == ZB_TORUS;
    const bool weigh = reuseOn() || !zb.partitions->terminatingAndAvailable().empty();
    const int cnodes = shape.x * shape.y * shape.z * m.bpCnodes();
    cmZbPartition* best = nullptr;
    bool done = false;
    // Combinations multiply: 4, 3 and 2 wirings mean up to 24 checks, which is why a candidate
    // that cannot be improved ends the three loops at once.
    for (const cmZbWiring& wx : *sol[0]) {
        for (const cmZbWiring& wy : *sol[1]) {
            for (const cmZbWiring& wz : *sol[2]) {
                if (m.check_solution(wx, wy, wz, step, mode, split) != 0) continue;
                auto* cand = new cmZbPartition(&m);
                cand->connection = conn;
                cand->small = 0;
                cand->shape = shape;
                cand->cnodeCount = cnodes;
                cand->setWiring(wx, wy, wz, split);
                cand->setDefaultParameters();
                if (weigh) cand->compute_reuse_weight_vector();
                // The candidate is handed over here: it becomes best or is dropped, so it must not
                // be used or freed afterwards.
                if (evaluate_and_compare_torrix_solutions(cand, best, "schedule_torrix_by_shape")) {
                    done = true;
                    break;
                }
            }
            if (done) break;
        }
        if (done) break;
    }
    if (!best) return -1;
    // No reference was counted for the candidate in this method until now; the slot takes the
    // first one here.
    putPartition(acc, best);
    return 0;
}

// Takes over cur, which must not be null, and leaves the better of the two in best, dropping the
// other. True tells the caller to stop searching. With reuse off the first solution wins; with
// reuse on, one without weights wins at once and the others are compared.
bool Hard::evaluate_and_compare_torrix_solutions(cmZbPartition*& cur, cmZbPartition*& best, const char* label) {
    if (!reuseOn()) {
        dropCandidate(best);
        best = cur;
        dprintfx(D_QUEUES, 0, "ZB: %s: solution found!\n", label);
        return true;
    }
    if (cur->reuseWeights.empty()) {
        dprintfx(D_QUEUES, 0, "ZB: %s: cur solution not interfering with reusable partitions! Will use it.\n", label);
        dropCandidate(best);
        best = cur;
        return true;
    }
    // The first candidate with weights is kept, but the search goes on for one that interferes
    // less.
    if (!best) {
        dprintfx(D_QUEUES, 0, "ZB: %s: cur reuse_weight_vector=%s; remembered cur.\n", label,
                 cur->reuse_weight_vector_string().c_str());
        best = cur;
        return false;
    }
    // True from the comparison means that cur is preferred over best.
    if (best->compare_reuse_weight_vector(cur)) {
        dprintfx(D_QUEUES, 0, "ZB: %s: cur reuse_weight_vector %s pref. to prev %s; remember cur.\n", label,
                 cur->reuse_weight_vector_string().c_str(), best->reuse_weight_vector_string().c_str());
        dropCandidate(best);
        best = cur;
        return false;
    }
    dprintfx(D_QUEUES, 0, "ZB: %s: cur reuse_weight_vector %s not pref. to prev %s; ignore cur.\n", label,
             cur->reuse_weight_vector_string().c_str(), best->reuse_weight_vector_string().c_str());
    dropCandidate(cur);
    cur = nullptr;
    return false;
}

// Tests the named partition against user, state and hardware, then puts it in the slot. Unlike the
// candidates of the shape search, p belongs to the partition manager, so a refusal just returns
// and does not drop it.
int Hard::schedule_torrix_by_partition(cmStep* step, Accumulator* acc, cmZbPartition* p, int mode) {
    static const char* const label = "schedule_torrix_by_partition";
    dprintfx(0, D2_TRANSACTION, "schedule_torrix_by_partition: Entered\n");
    const Objects zb = objects();
    const char* name = p->id.c_str();
    // Returns -1 itself, so that logging, recording the reason and leaving fit in one return
    // statement.
    auto refuse = [&](const string& text) {
        dprintfx(D_NEGOTIATE, 0, "ZB: %s: %s", label, text.c_str());
        addReason(text);
        dprintfx(0, D2_TRANSACTION, "schedule_torrix_by_partition: Exiting(%d)\n", -1);
        return -1;
    };
    if (p->qxCreated) {
        dprintfx(D_NEGOTIATE, 0, "ZB: %s: step %s explicitly requests reusable partition \"%s\". Not allowed.\n", label,
                 step->id.c_str(), name);
        return refuse(string::format("Explicitly requested reusable partition %s. Not allowed.\n", name));
    }
    const string user = stepUser(step);
    // Mode 1 skips the user check.
    if (mode != 1 && !p->checkUser(user.c_str()))
        return refuse(string::format("User \"%s\" is not allowed to use requested partition \"%s\".\n", user.c_str(), name));
    // The job the control system names on it, as this cycle's set-up read it.
    if (!p->controlSystemJob.empty() && !p->step)
        return refuse(string::format("Requested partition %s is busy running an external job %s.\n", name,
                                     p->controlSystemJob.c_str()));
    // A small partition lies within one base partition, so it needs node cards and exactly one
    // base partition before its resources can be tested.
    if (p->small) {
        if (p->nodeCards.empty())
            return refuse(string::format("Requested small partition \"%s\" has no nodecards assigned.\n", name));
        if (p->bps.size() != 1)
            return refuse(string::format("Requested small partition \"%s\" has %d BPs assigned (must have 1).\n", name,
                                         static_cast<int>(p->bps.size())));
    }
    // Has to run before the test below, which works on the requirements set up here.
    zb.machine->initializeRequirementsOnResources(p);
    if (zb.machine->test_schedule_with_requirements(step, p, false, mode, mode == 1) != 0)
        return refuse(string::format("Partition \"%s\" needs component that is not usable at the moment.\n", name));
    StepVars& sv = *step->stepVars();
    // For modes other than ZB_HPC the type is set here, and a free partition is also created at
    // once instead of being left to the start. In other states the users and the owner stay as
    // they are.
    if (sv.zb_partition_mode != ZB_HPC) {
        if (p->setPartitionTypeForHTC(sv.zb_partition_mode) != 0)
            return refuse(string::format("Failed to set specified boot type to partition \"%s\".\n", name));
        if (p->state == RM_PARTITION_FREE) {
            // The old users go first, so that the list ends up with those of this step.
            int rc = p->ClearUsers();
            bool any = false;
            for (int i = 0; i < sv.zb_user_list.size(); ++i)
                if (sv.zb_user_list[i] != "ALL") {
                    rc += p->addUser(sv.zb_user_list[i].c_str());
                    any = true;
                }
            if (!any) rc += p->addUser(user.c_str());
            rc += p->setOwner(user.c_str());
            // The image and the creation run just while rc is still 0, so a failed user or owner
            // change does not go on to a boot.
            if (rc == 0) rc = p->SetImageForHTC();
            if (rc == 0) rc = p->createPartition();
            if (rc != 0) return refuse(string::format("Failed to boot partition \"%s\" in the specified mode.\n", name));
            // Recorded after the creation succeeded, so a failed boot does not leave the new type
            // here.
            p->htcType = sv.zb_partition_mode;
        }
    } else if (reuseOn() || !zb.partitions->terminatingAndAvailable().empty()) {
        p->compute_reuse_weight_vector();
    }
    // The slot adds a reference of its own next to whatever the manager holds.
    putPartition(acc, p);
    dprintfx(D_NEGOTIATE, 0, "ZB: %s: partition \"%s\" is available for step \"%s\".\n", label, name, step->id.c_str());
    dprintfx(0, D2_TRANSACTION, "schedule_torrix_by_partition: Exiting(%d)\n", 0);
    return 0;
}
