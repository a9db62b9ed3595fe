// The Torrix partition of an advance reservation, chosen by the step search
// in its reservation mode: the same searches, checks and tie-breaks as for
// a step, on a fresh placement.
#include "cm/scheduler/TorrixReservations.h"

#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "job/step/StepVars.h"
#include "job/torrix/ZbPartition.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace torrix {

namespace {

// Computes which partition a reservation would hold by borrowing a step, running the scheduler's
// Torrix search on it and handing out the partition behind the candidate. The size form builds a
// throw-away step, passes it to the step form and destroys it afterwards. The step form swaps the
// step's hard limit and, for an existing reservation, its reservation id, searches, then puts both
// back. When the reservation's own partition is tested again, a registry entry under the
// reservation's id is made before the search and removed after it. Where both Torrix locks are
// held, the machine's is taken before the partition registry's.
const char* const kStepForm =
    "ZbPartition* selectTorrixResourcesForReservation(cmStep*, int, int, cmReservation*, RESPrio)";
// The holder's name for the references on the throw-away job and step; allocation and release pass
// the same text.
const char* const kSizeForm = "ZbPartition* selectTorrixResourcesForReservation(int, int, int, cmReservation*, RESPrio)";
const char* const kRes = "RES: selectTorrixResourcesForReservation: ";

bool isTorrixStep(cmStep* step) { return step->isTorrix(); }

// Whether the step asks for the reservation's own partition again.
bool asksOwnPartition(cmStep* step, cmReservation* res) {
    // All three conditions must hold. A null reservation, one with no partition recorded, or a
    // step naming something else goes through the search without a temporary registry entry.
    return res && res->_reservation_zb_partition && step->stepVars()->zb_partition == res->reservation_id;
}

void logList(const char* what, const std::vector<std::string>& ids) {
    dprintfx(0, D2_RESERVATION, "RES: %s = %d\n", what, static_cast<int>(ids.size()));
    for (const std::string& id : ids) dprintfx(0, D2_RESERVATION, "RES: %s\n", id.c_str());
}

}  // namespace

// On success the caller owns one reference on the result; null covers bad input, a setup that is
// not complete and a search that finds nothing. `who` goes into the trace only.
ZbPartition* selectTorrixResourcesForReservation(cmStep* step, int begin, int end, cmReservation* res,
                                                 cmMachine::RESPrio who) {
    if (!step) {
        dprintfx(0, D2_RESERVATION, "%sInvalid input: cm_step == NULL\n", kRes);
        return nullptr;
    }
    if (!isTorrixStep(step)) {
        dprintfx(0, D2_RESERVATION, "%sInvalid input: %s is not a torrix step.\n", kRes, step->id.c_str());
        return nullptr;
    }
    // schedule_torrix is called on a Hard, so any other current scheduler, or none, ends the
    // request here before anything is changed.
    auto* hard = dynamic_cast<Hard*>(Scheduler::current());
    const Objects zb = objects();
    if (!hard || !zb.complete()) return nullptr;
    dprintfx(0, D2_RESERVATION, "%sLook for resources to run %s\n", kRes, step->id.c_str());
    dprintfx(0, D2_RESERVATION, "%swho_can_reserve = %d, begin_time = %d, end_time = %d\n", kRes, static_cast<int>(who),
             begin, end);
    if (res) dprintfx(0, D2_RESERVATION, "%sexisting_res->reservation_id = %s\n", kRes, res->reservation_id.c_str());
    const bool own = asksOwnPartition(step, res);
    const std::string ownId = res ? res->reservation_id.c_str() : "";
    if (own) {
        // The registry entry lives only while the reservation's partition is tested.
        WriteGuard mg(zb.machine->lock(), kStepForm);
        WriteGuard pg(zb.partitions->lock(), kStepForm);
        cmZbPartition* p = zb.partitions->getPartition(ownId);
        // Only 1 counts as success. On failure the entry just made is removed at once; the step
        // has not been touched yet, so there is nothing else to restore.
        if (p->initializeFromZbPartition(res->_reservation_zb_partition) != 1) {
            dprintfx(0, D2_RESERVATION, "%sunable to initialize partition from existing reservation\n", kRes);
            zb.partitions->removePartition(ownId);
            return nullptr;
        }
    }
    // The step's lock comes after the Torrix machine's, which the search
    // takes: it is held only while the step's values are swapped.
    int64_t hardLimit = 0;
    string reservationId;
    {
        StepWriteGuard g(step, kStepForm, __LINE__);
        dprintfx(D_NEGOTIATE, 0, "Computing resources for reservation.\n");
        hardLimit = step->stepVars()->wall_clock_limit.hard;
        // The length of the window stands in for the step's own limit during the search: begin
        // 1000 and end 4600 give 3600 seconds. The old value is kept in hardLimit for the way out.
        step->stepVars()->wall_clock_limit.hard = end - begin;
        if (res) {
            reservationId = step->reservation_id;
            step->reservation_id = res->reservation_id;
        }
    }
    // A fresh accumulator keeps this search apart from any placement the step already has; the
    // reference taken here is given back at the end.
    auto* acc = new Accumulator(1);
    acc->get_ref(kStepForm);
    cmZbPartition* found = nullptr;
    if (hard->schedule_torrix(step, acc, 1) == -1) {
        dprintfx(0, D2_RESERVATION, "%sstep %s can not be scheduled - not enough torrix resources.\n", kRes,
                 step->id.c_str());
    } else {
        found = takePartition(acc);
    }
    ZbPartition* result = nullptr;
    if (found) {
        WriteGuard mg(zb.machine->lock(), kStepForm);
        // For a candidate under 32 c-nodes with I/O nodes, slot 0 of ioNodeIds is set to the id of
        // the first one, and the slot is created if the list is empty. This is done before
        // routed() supplies the result.
        if (!found->id.empty() && found->cnodeCount < 32 && !found->ioNodes.empty()) {
            if (found->ioNodeIds.empty()) found->ioNodeIds.push_back(std::string());
            found->ioNodeIds[0] = found->ioNodes[0]->id;
        }
        result = found->routed();
        // The caller's reference must be taken before the candidate is dropped below, so that the
        // result outlives it.
        result->get_ref(kStepForm);
        dprintfx(0, D2_RESERVATION, "%ssize = %d  shape = %dx%dx%d\n", kRes, found->cnodeCount, found->shape.x,
                 found->shape.y, found->shape.z);
        dprintfx(0, D2_RESERVATION, "%s%d ZB c-nodes have been selected - partition ID:%s.\n", kRes, found->cnodeCount,
                 found->id.c_str());
        logList("BPCount", found->bpIds);
        logList("wireCount", found->wireIds);
        logList("nodeCardCount", found->nodeCardIds);
        logList("ionodeCount", found->ioNodeIds);
        dprintfx(0, D2_RESERVATION, "RES: switchCount = %d\n", static_cast<int>(found->switchList.size()));
    }
    // The candidate goes before the registry entry, with both locks held. Clearing `found` keeps
    // the common dropCandidate call after this block from receiving the same candidate a second
    // time.
    if (own) {
        WriteGuard mg(zb.machine->lock(), kStepForm);
        WriteGuard pg(zb.partitions->lock(), kStepForm);
        dropCandidate(found);
        found = nullptr;
        zb.partitions->removePartition(ownId);
    }
    dropCandidate(found);
    {
        // Reached whether or not the search succeeded. The reservation id is put back only with
        // `res`, because only then was it saved; otherwise the local string is still empty and
        // would wipe the step's id.
        StepWriteGuard g(step, kStepForm, __LINE__);
        step->stepVars()->wall_clock_limit.hard = hardLimit;
        if (res) step->reservation_id = reservationId;
    }
    acc->rel_ref(kStepForm);
    return result;
}

// Turns a size request into a step request. With cnodes 0 and reservation "r1", the step names
// partition "r1", which makes asksOwnPartition true in the step form; with cnodes 512, zb_size
// becomes 512 and no partition is named.
ZbPartition* selectTorrixResourcesForReservation(int cnodes, int begin, int end, cmReservation* res,
                                                 cmMachine::RESPrio who) {
    if (cnodes <= 0 && !res) {
        dprintfx(0, D2_RESERVATION, "%sInvalid input: number_of_cnodes = %d and existing_res == NULL\n", kRes, cnodes);
        return nullptr;
    }
    // An existing reservation must have a partition recorded even when a positive size is asked
    // for.
    if (res && !res->_reservation_zb_partition) {
        dprintfx(0, D2_RESERVATION, "%sInvalid input: existing_res->getReservationZbPartition() == NULL\n", kRes);
        return nullptr;
    }
    dprintfx(0, D2_RESERVATION, "%sLook to reserve at least %d c-nodes.\n", kRes, cnodes);
    dprintfx(0, D2_RESERVATION, "%swho_can_reserve = %d, begin_time = %d, end_time = %d\n", kRes, static_cast<int>(who),
             begin, end);
    cmStep* step = allocateTorrixReservationStep("fake_res_step", end - begin);
    if (res) {
        step->reservation_id = res->reservation_id;
        dprintfx(0, D2_RESERVATION, "%sexisting_res->reservation_id = %s\n", kRes, res->reservation_id.c_str());
    }
    // The first branch can rely on `res`: a size of 0 or less without a reservation was refused at
    // the top.
    if (cnodes <= 0)
        step->stepVars()->zb_partition = res->reservation_id;
    else
        step->stepVars()->zb_size = cnodes;
    ZbPartition* p = selectTorrixResourcesForReservation(step, begin, end, res, who);
    destroyTorrixReservationStep(step);
    return p;
}

// Ids are built from the name: "fake_res_step" gives job "fake_res_step.0" and step
// "fake_res_step.0.0". Both wall-clock limits start at the duration.
cmStep* allocateTorrixReservationStep(const string& name, int duration) {
    auto* job = new cmJob;
    job->get_ref(kSizeForm);
    job->number = 0;
    job->name = name;
    job->id = name + ".0";
    job->job_type = 4;
    auto* step = new cmStep;
    step->get_ref(kSizeForm);
    step->setJob(job);
    step->id = job->id + ".0";
    step->mode = Step::TORRIX;
    step->reservation_id = name;
    step->stepVars()->wall_clock_limit.hard = duration;
    step->stepVars()->wall_clock_limit.soft = duration;
    return step;
}

void destroyTorrixReservationStep(cmStep* step) {
    if (!step) return;
    // The job pointer is read first, since releasing the step may destroy it. A null step is
    // accepted and ignored.
    Job* job = step->job();
    step->rel_ref(kSizeForm);
    if (job) job->rel_ref(kSizeForm);
}

}  // namespace torrix
