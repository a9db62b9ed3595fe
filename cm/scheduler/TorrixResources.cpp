// The Torrix machine in the backfill cycle: the picture of what is in use
// at the cycle's start, the partitions of planned steps in the virtual
// spaces, and the definition and boot of a step's partition at its start.
// Nothing here runs while Torrix is not enabled.
#include <algorithm>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbManager.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "job/torrix/ZbPartition.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

using namespace torrix;

namespace {
const char* const kRefresh = "void Hard::initializeTorrixResources(String*)";

// The Torrix steps of the global step tree, with a reference each.
std::vector<Ref<cmStep>> torrixSteps(ProcessView& p) {
    std::vector<Ref<cmStep>> out;
    for (Ref<cmStep>& s : stepsOf(p.steps()))
        if (s->mode == Step::TORRIX) out.push_back(std::move(s));
    return out;
}

// The distinct partitions of the reservations set up or active, each with
// a reference; the reservation `skip` (a change's own) is left out. A
// recurring reservation stands for its current occurrence.
std::vector<Ref<ZbPartition>> reservedPartitions(ProcessView& p, const string* skip) {
    static const char* const fn = "void Hard::initializeTorrixResources(String*)";
    std::vector<Ref<ZbPartition>> out;
    BTreeManager<cmReservation, string>& index = p.reservations();
    ReadGuard g(index.lock, fn);
    BTreeManager<cmReservation, string>::PathVector pv(0, 5);
    for (void* x = index.path.locate_first(pv); x; x = index.path.locate_next(pv)) {
        auto* r = static_cast<cmReservation*>(x);
        ReadGuard rl(r->lock(), fn);
        if (skip && r->reservation_id == *skip) continue;
        Reservation* holder = r;
        if (r->recurring && !r->occurrence) holder = r->first_occurrence;
        if (!holder) continue;
        dprintfx(0, D2_RESERVATION, "%s: %s reservation: %s\n", fn, r->recurring ? "Recurring" : "One time",
                 r->reservation_id.c_str());
        ZbPartition* zp = holder->_reservation_zb_partition;
        if (!zp || (holder->state != RESERVATION_SETUP && holder->state != RESERVATION_ACTIVE)) continue;
        bool seen = false;
        for (const Ref<ZbPartition>& q : out) seen = seen || q.get() == zp;
        if (seen) continue;
        out.emplace_back(zp, fn);
        dprintfx(D_QUEUES, 0, "ZB: reservation %s assigned to partition %s\n", r->reservation_id.c_str(),
                 zp->name.c_str());
    }
    return out;
}

// The step's partition from the registry of this cycle: the object read in
// an earlier cycle is gone from it; a planned one not defined yet stays.
void rebind(cmStep* step, cmZbPartitionManager& pm) {
    cmZbPartition* had = step->zb_partition;
    if (!had) return;
    if (!had->inDatabase && !had->definedHere) return;
    const std::string id = had->id;
    cmZbPartition* now = pm.findPartition(id);
    dprintfx(D_QUEUES, 0, "ZB: step's assigned partition id = %s; it is %sin the cmZbPartitionManager\n", id.c_str(),
             now ? "" : "not ");
    if (now == had) {
        now->step = step;
        return;
    }
    step->zbPartition(nullptr);
    if (!now) {
        dprintfx(D_QUEUES, 0, "ZB: partition %s was not found in database.\n", id.c_str());
        return;
    }
    step->zbPartition(now);
    now->step = step;
    dprintfx(D_QUEUES, 0, "ZB: step %s assigned to partition %s\n", step->id.c_str(), id.c_str());
}

// A starting step waits for the booted partitions in its partition's way;
// those ready and used by nobody are torn down now. Until they are gone they
// are free for the cycle's plans (a step placed over them waits as well), and
// what the starting steps will hold is taken. `given` went back already.
// Caller holds "Update Queues" for write.
void bookStartingSteps(const Objects& zb, const std::vector<cmZbPartition*>& given) {
    std::vector<StartingCMStepContainer*> starting;
    std::vector<cmZbPartition*> affected;
    auto affect = [&](cmZbPartition* p) {
        if (std::find(given.begin(), given.end(), p) != given.end()) return;
        if (std::find(affected.begin(), affected.end(), p) == affected.end()) affected.push_back(p);
    };
    {
        ReadGuard cg(JobStartPreemptCollection::theInstance()->lock, "JobStartPreemptCollection");
        WriteGuard mg(zb.machine->lock(), kRefresh);
        WriteGuard pg(zb.partitions->lock(), kRefresh);
        for (StartingCMStepContainer* c : PreemptCollection::instance().startingSteps()) {
            cmStep* s = c->step;
            if (s->mode != Step::TORRIX || !s->zb_partition) continue;
            starting.push_back(c);
            for (const string& name : s->interfering_partitions) {
                cmZbPartition* p = zb.partitions->findPartition(name.c_str());
                if (!p) continue;
                if (p->state == RM_PARTITION_READY) {
                    (void)p->destroyPartition();
                    zb.partitions->addTerminatingAndAvailablePartition(p->id);
                }
                if (p->state != RM_PARTITION_FREE) affect(p);
            }
        }
        for (const std::string& id : zb.partitions->terminatingAndAvailable())
            if (cmZbPartition* p = zb.partitions->findPartition(id)) affect(p);
    }
    WriteGuard mg(zb.machine->lock(), kRefresh);
    for (cmZbPartition* p : affected) {
        p->reuseWeight = 1;
        p->update_reuse_weights();
    }
    for (StartingCMStepContainer* c : starting)
        affected.erase(std::remove(affected.begin(), affected.end(), c->step->zb_partition), affected.end());
    cmZbMachine& m = *zb.machine;
    m.initializeRequirementsOnResources(nullptr);
    for (cmZbPartition* p : affected) {
        m.increaseRequirementsOnResourcesBy(p);
        dprintfx(D_NEGOTIATE, 0, "ZB: +V0..0(zb_part=%s)\n", p->id.c_str());
    }
    m.increaseVirtualResourcesByRequirements(nullptr);
    m.initializeRequirementsOnResources(nullptr);
    for (StartingCMStepContainer* c : starting) {
        cmZbPartition* p = c->step->zb_partition;
        m.increaseRequirementsOnResourcesBy(p);
        dprintfx(D_NEGOTIATE, 0, "ZB: -V0..0(step=%s,zb_part=%s)\n", c->step->id.c_str(), p->id.c_str());
        // What the steps it preempts hold becomes its own, not taken twice.
        for (PreemptPendingCMStepContainer* v : c->directDependencies)
            if (v->step->mode == Step::TORRIX && v->step->zb_partition)
                m.decreaseRequirementsOnResourcesBy(v->step->zb_partition);
    }
    m.decreaseVirtualResourcesByRequirements(nullptr);
    m.initializeRequirementsOnResources(nullptr);
}
}  // namespace

void Hard::initializeTorrixResources(string* resId) {
    if (!enabled()) return;
    (void)JobStartPreemptCollection::theInstance();
    const Objects zb = objects();
    ProcessView* pv = ProcessView::current();
    if (!zb.complete() || !pv) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Torrix is enabled but not configured properly.\n");
        return;
    }
    dprintfx(0, D2_TRANSACTION, "initializeTorrixResources: Entered\n");
    // The dispatch loop has read the machine, its jobs and its partitions
    // for this cycle; what is in use is built again from nothing.
    {
        WriteGuard mg(zb.machine->lock(), kRefresh);
        zb.manager->cleanPartitionData(zb.machine);
    }
    for (const Ref<cmStep>& s : torrixSteps(*pv)) {
        StepWriteGuard g(s.get(), kRefresh, __LINE__);
        WriteGuard pg(zb.partitions->lock(), kRefresh);
        rebind(s.get(), *zb.partitions);
    }
    {
        WriteGuard mg(zb.machine->lock(), kRefresh);
        ReadGuard jg(zb.manager->lock(), "cmZbManager.lock");
        WriteGuard pg(zb.partitions->lock(), kRefresh);
        zb.partitions->setupPartitionData(zb.manager, resId ? resId->c_str() : nullptr);
        zb.partitions->reinitTerminatingAndAvailablePartitions();
    }
    {
        // What reservations hold is taken now, as the running partitions are.
        const std::vector<Ref<ZbPartition>> reserved = reservedPartitions(*pv, resId);
        WriteGuard mg(zb.machine->lock(), kRefresh);
        for (const Ref<ZbPartition>& r : reserved) (void)zb.machine->decreaseRealResourcesByReservedPartition(r.get());
    }
    std::vector<cmZbPartition*> given;
    if (!reuseOn()) {
        // Without reuse the partitions that ended steps left are freed now.
        WriteGuard mg(zb.machine->lock(), kRefresh);
        WriteGuard pg(zb.partitions->lock(), kRefresh);
        std::vector<cmZbPartition*> leftovers;
        zb.partitions->getReusablePartitions(leftovers);
        for (cmZbPartition* p : leftovers) {
            p->destroyPartition();
            zb.partitions->addTerminatingAndAvailablePartition(p->id);
            // Gone already: what it held is free now and in every later space.
            if (p->freeInControlSystem()) {
                zb.machine->initializeRequirementsOnResources(p);
                zb.machine->increaseRequirementsOnResourcesBy(p);
                zb.machine->increaseRealResourcesByRequirements(p);
                given.push_back(p);
            }
        }
    }
    bookStartingSteps(zb, given);
    if (reuseOn()) {
        preschedule_torrix_reusable_partitions(pv->globalWaitSteps());
        WriteGuard mg(zb.machine->lock(), kRefresh);
        ReadGuard pg(zb.partitions->lock(), kRefresh);
        zb.partitions->increaseVirtualByReusablePartitions();
    }
    if (dprintf_flag_is_set(D_NEGOTIATE, 0)) PreemptResourcesTracker::printTorrixInventory();
    dprintfx(0, D2_TRANSACTION, "initializeTorrixResources: Exiting(%d)\n", 1);
}

namespace torrix {

void initializeVirtualSpace(int d) {
    // No Torrix manager is made while Torrix is not configured.
    const Objects zb = objects();
    if (!zb.complete() || !enabled()) return;
    WriteGuard mg(zb.machine->lock(), "torrix::initializeVirtualSpace");
    zb.machine->initializeVirtualResourcesFromVirtualSpace(d);
}

cmZbPartition* partitionOf(cmStep* step) {
    if (step->zb_partition) return step->zb_partition;
    return step->start_accumulator ? step->start_accumulator->zb_partition : nullptr;
}

void bookVirtual(cmStep* step, bool giveBack) {
    if (step->mode != Step::TORRIX || !enabled()) return;
    cmZbPartition* p = partitionOf(step);
    const Objects zb = objects();
    if (!p || !zb.complete()) return;
    WriteGuard mg(zb.machine->lock(), "torrix::bookVirtual");
    cmZbMachine& m = *zb.machine;
    m.initializeRequirementsOnResources(p);
    m.increaseRequirementsOnResourcesBy(p);
    if (giveBack)
        m.increaseVirtualResourcesByRequirements(p);
    else
        m.decreaseVirtualResourcesByRequirements(p);
    m.initializeRequirementsOnResources(p);
}

void markTopDogInterference(cmStep* step) {
    static const char* const fn = "TopDog* Hard::compute_top_dog_start_time(cmStep*)";
    if (step->mode != Step::TORRIX || !enabled()) return;
    const Objects zb = objects();
    if (!zb.complete()) return;
    // The booking listed what the step's start would wait for; a reused
    // partition of its own is left out there but stands in its way here.
    std::vector<std::string> ids;
    for (const string& id : step->interfering_partitions) ids.emplace_back(id.c_str());
    if (step->zb_partition) ids.emplace_back(step->zb_partition->id.c_str());
    ReadGuard pg(zb.partitions->lock(), fn);
    zb.partitions->setReusablePartitionTopDogInterference(ids);
}

void assignPartition(cmStep* step, Accumulator* acc) {
    static const char* const fn = "void Hard::virtual_assign_single_step(cmStep*, Accumulator*)";
    cmZbPartition* p = acc ? acc->zb_partition : nullptr;
    if (step->mode != Step::TORRIX || !p) return;
    step->zbPartition(p);
    dprintfx(D_ALWAYS, 0, "QX: ZB: Step %s: assigned partition %s\n", step->id.c_str(), p->id.c_str());
    // Filled afresh: a list left by an earlier plan names partitions this
    // one may not run over.
    step->interfering_partitions.clear();
    const Objects zb = objects();
    if (!zb.complete() || !enabled()) return;
    std::vector<std::string> ids;
    {
        ReadGuard mg(zb.machine->lock(), fn);
        p->get_interfering_partitions(ids);
    }
    // A reused partition holds its own elements: the step must not wait for it.
    for (const std::string& id : ids)
        if (!id.empty() && id != p->id) step->interfering_partitions.push_back(id.c_str());
}

void rebookReusable() {
    static const char* const fn = "void Hard::do_dispatching_post_process()";
    if (!enabled()) return;
    const Objects zb = objects();
    if (!zb.complete()) return;
    WriteGuard mg(zb.machine->lock(), fn);
    ReadGuard pg(zb.partitions->lock(), fn);
    zb.partitions->decreaseVirtualByReusablePartitions();
}

int placeStep(Hard& hard, cmStep* step, Accumulator* acc, int whatfor) {
    if (step->mode != Step::TORRIX) return 0;
    if (hard.schedule_torrix(step, acc, whatfor) != 0) return -1;
    cmZbPartition* p = acc->zb_partition;
    if (p && p->id.empty()) {
        const Objects zb = objects();
        WriteGuard pg(zb.partitions->lock(), "torrix::placeStep");
        p->id = generatePartitionID();
    }
    return 0;
}

int startPartition(cmStep* step) {
    static const char* const fn = "int torrix::startPartition(cmStep*)";
    if (step->mode != Step::TORRIX) return 0;
    cmZbPartition* p = partitionOf(step);
    const Objects zb = objects();
    if (!p || !zb.complete()) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: Torrix step %s has no partition to start on.\n", fn, step->id.c_str());
        return -1;
    }
    WriteGuard mg(zb.machine->lock(), fn);
    WriteGuard pg(zb.partitions->lock(), fn);
    // The start waited until these were free; a definition left in the
    // control system would only wait for the garbage collector.
    for (const string& name : step->interfering_partitions) {
        cmZbPartition* q = zb.partitions->findPartition(name.c_str());
        if (q && q != p && q->qxCreated) (void)q->removePartition();
    }
    step->interfering_partitions.clear();
    const string user = stepUser(step);
    int rc = 0;
    if (p->state == RM_PARTITION_FREE && !p->inDatabase && !p->definedHere) {
        if (p->id.empty()) p->id = generatePartitionID();
        rc = zb.partitions->definePartition(p, step, step->stepVars()->zb_partition_mode);
        if (rc == 0) rc = p->createPartition();
        if (rc == 0) {
            dprintfx(D_ALWAYS, 0, "ZB: partition %s (%s, %d c-nodes) defined and booted for step %s\n", p->id.c_str(),
                     connectionText(p->connection), p->cnodeCount, step->id.c_str());
        } else {
            zb.partitions->removePartition(p->id);
        }
    } else if (p->state == RM_PARTITION_FREE && p->qxCreated) {
        // Defined earlier and freed since: booted again for this step.
        rc = p->createPartition();
    } else if (p->isReusable()) {
        dprintfx(D_ALWAYS, 0, "ZB: booted partition %s reused for step %s\n", p->id.c_str(), step->id.c_str());
    }
    if (rc == 0 && p->qxCreated && !user.empty()) rc = p->setUser(user.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: the partition of Torrix step %s could not be booted.\n", fn,
                 step->id.c_str());
        return -1;
    }
    step->zbPartition(p);
    step->zb_partition_id = p->id.c_str();   // the start names it to the startd
    p->step = step;
    // Taken from now on in this cycle too, as the start books the step's
    // machines; the next refresh books it from the control system instead.
    zb.machine->initializeRequirementsOnResources(p);
    zb.machine->increaseRequirementsOnResourcesBy(p);
    zb.machine->decreaseRealResourcesByRequirements(step, p);
    return 0;
}

void bookReserved(ZbPartition* p, bool real, bool giveBack) {
    const Objects zb = objects();
    if (!p || !zb.complete() || !enabled()) return;
    WriteGuard mg(zb.machine->lock(), "torrix::bookReserved");
    cmZbMachine& m = *zb.machine;
    // An unknown element was logged by the booking; what it booked stays
    // until the next cycle's refresh.
    if (real && giveBack)
        m.increaseRealResourcesByReservedPartition(p);
    else if (real)
        m.decreaseRealResourcesByReservedPartition(p);
    else if (giveBack)
        m.increaseVirtualResourcesByReservedPartition(p);
    else
        m.decreaseVirtualResourcesByReservedPartition(p);
}

void includeReservation(cmReservation* r) {
    const Objects zb = objects();
    if (!zb.complete() || !enabled()) return;
    WriteGuard mg(zb.machine->lock(), "torrix::includeReservation");
    zb.machine->initializeReservationIncludeResources();
    if (r && r->_reservation_zb_partition) (void)zb.machine->addReservationToIncludeResources(r);
}

}  // namespace torrix
