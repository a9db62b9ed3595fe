// The change request applied: the reservation's fields, timer queues and machines changed, the schedd told, steps bound.
#include <ctime>

#include "api/QxReservation.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/queues/ReservationHooks.h"
#include "cm/requests/ChangeReservation.h"
#include "cm/requests/ReservationSelection.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/ReservationOccurrences.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/ReservationTimeIndex.h"
#include "cm/reservation/cmReservation.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "job/reservation/ReservationRequests.h"
#include "job/torrix/ZbPartition.h"
#include "log/Log.h"
#include "thread/LockGuard.h"
#include "thread/TimeDelayQueue.h"

namespace {

constexpr const char* kFn = "int ChangeReservationInboundTransaction::changeReservation()";
constexpr const char* kMakeRes = "MAKERES";

// The result holds plain pointers taken from the Refs and owns nothing, so it must not outlive the
// vector it was made from. Callers build it just before a machine call and let it go right after.
SimpleVector<cmMachine*> borrowed(const std::vector<Ref<cmMachine>>& v) {
    SimpleVector<cmMachine*> out(0, 5);
    for (const Ref<cmMachine>& m : v) out.insert(m.get());
    return out;
}

// Steps submitted for a reservation request carry this mark until bound.
bool marked(const cmStep* s) { return s->requested_reservation_id == kMakeRes; }

}  // namespace

// Needs checkRequest and checkLimits to have passed: target_, the computed times and the owner and
// group records are used as they left them. Times are set before machines are added, so that added
// machines join a reservation that already has its new period. There is no refusal here; once
// begun, it ends with 0.
int ChangeReservationInboundTransaction::changeReservation() {
    ProcessView* p = ProcessView::current();
    ProcessView::requireQueues(kFn);
    const time_t now = ::time(nullptr);
    cmReservation* r = target_;
    const bool start_change = start_code_ == RESERVATION_START_TIME || start_code_ == RESERVATION_ADD_START_TIME;
    const bool duration_change = duration_code_ == RESERVATION_DURATION || duration_code_ == RESERVATION_ADD_DURATION;
    // A code of 0 or less means no change, and the part that does not change is passed as an empty
    // string. checkOwnerAndGroup sets a code to -1 when the new name equals the old one, so such a
    // request does not get here as a change.
    if (owner_code_ > 0 || group_code_ > 0)
        r->changeReservationOwnerGroup(owner_code_ > 0 ? new_owner_ : string(), user_rec_,
                                       group_code_ > 0 ? new_group_ : string(), group_rec_);
    if (start_change) {
        // The reservation is out of the setup queue while its start changes. It goes back only if
        // dequeue found it there, so one that was not queued is not queued by the change.
        const bool queued = p->reservationSetupQueue().dequeue(r) != 0;
        // A moved reservation takes the cluster's setup time, as a new one would.
        {
            ReservationWriteGuard g(*r, kFn);
            r->setup_interval = setup_interval_;
        }
        // With no node request the present machines and node names are dropped under the old
        // start, and new_set_ is added under the new one. With a node request only the start moves
        // here, and applyMachines does the rest.
        if (node_code_ <= 0) {
            r->removeAllMachines();
            {
                ReservationWriteGuard g(*r, kFn);
                r->reserved_nodes.clear();
            }
            r->setReservationStartTime(start_time_, 1);
            SimpleVector<cmMachine*> set = borrowed(new_set_);
            r->addMachines(&set);
        } else {
            r->setReservationStartTime(start_time_, 1);
        }
        if (queued) p->reservationSetupQueue().enqueue(r);
    }
    // Same pattern as for the start, on the end queue: out, changed, and back in only if it was
    // there.
    if (duration_change) {
        const bool queued = p->reservationEndQueue().dequeue(r) != 0;
        r->setReservationDuration(duration_);
        if (queued) p->reservationEndQueue().enqueue(r);
    }
    // Told once, after both start and duration are final, so the index does not see a half-changed
    // period.
    if (start_change || duration_change) p->reservationTimes().moved(r);
    applyCommon(r, false);
    if (binding_method_ > 0 && !firstOccurrenceMode()) {
        ReservationWriteGuard g(*r, kFn);
        // A mode without the firm bit counts as soft. Asking firm reservations for soft gives
        // now_method firm: the soft bit is set, then the firm bit is cleared. Asking for the
        // method already in force changes nothing.
        const int now_method = (r->mode & Reservation::FIRM_BINDING) ? Reservation::FIRM_BINDING
                                                                       : Reservation::SOFT_BINDING;
        if ((binding_method_ == Reservation::FIRM_BINDING || binding_method_ == Reservation::SOFT_BINDING) &&
            binding_method_ != now_method) {
            r->mode |= binding_method_;
            r->mode &= ~now_method;
        }
    }
    if (recurringParentMode()) {
        cmReservation* first = static_cast<cmReservation*>(r->first_occurrence);
        // A parent without a first_occurrence pointer that is itself an occurrence stands as its
        // own first one. The changes made to r then already cover it, hence the tests for first !=
        // r below.
        if (first == nullptr && r->occurrence) first = r;
        const bool waiting = first != nullptr && reservation_state_of(*first, kFn) == RESERVATION_WAITING;
        if (waiting && first != r) {
            // The owner and group change above reached only the parent, so the waiting occurrence
            // gets it here together with the other common fields.
            applyCommon(first, true);
            if (binding_method_ > 0) {
                // The parent's mode is copied out and its lock released before the occurrence is
                // locked, so this step does not hold both locks at once.
                int mode;
                {
                    ReadGuard g(r->lock(), kFn);
                    mode = r->mode;
                }
                ReservationWriteGuard g(*first, kFn);
                // Both binding bits are taken from the parent and the other mode bits of the
                // occurrence are kept.
                first->mode = (first->mode & ~(Reservation::FIRM_BINDING | Reservation::SOFT_BINDING)) |
                              (mode & (Reservation::FIRM_BINDING | Reservation::SOFT_BINDING));
            }
        }
        if (schedule_changed_) {
            {
                ReservationWriteGuard g(*r, kFn);
                r->schedule = schedule_;
            }
            // If the first occurrence still waits, the parent starts at the new schedule's next
            // time after now; otherwise it takes the start that checkRecurringTimes worked out.
            if (!start_change) r->setReservationStartTime(waiting ? schedule_.nextOccurrence(now) : start_time_, 1);
        }
        if (expiration_changed_) r->setReservationExpiration(expiration_);
        // The whole set is replaced first, because applyMachines then adds or removes single
        // machines on top of it. In the other order the replacement would undo them.
        if (have_new_set_) {
            SimpleVector<cmMachine*> set = borrowed(new_set_);
            r->replaceMachines(&set);
        }
        applyMachines(r);
        if (first == nullptr) {
            dprintfx(D_ALWAYS, 0, "Reservation %s no first occurrence.\n", r->reservation_id.c_str());
        } else if (waiting && first != r) {
            // The coming occurrence is made again from the changed parent.
            p->reservationSetupQueue().dequeue(first);
            processRecurringReservation(first->reservation_id, true);
        }
    } else {
        applyMachines(r);
    }
    dprintfx(0, D2_RESERVATION, "RES: reservation %s last modified by %s.\n", r->reservation_id.c_str(),
             requestor_.c_str());
    // In first occurrence mode both the occurrence and its parent are stamped with the same
    // requester and time, and r then becomes the parent, so the parent is what is sent and logged
    // below.
    r->reservationLastModifiedBy(requestor_);
    r->setReservationModificationTime(now);
    if (parent_ != nullptr) {
        parent_->reservationLastModifiedBy(requestor_);
        parent_->setReservationModificationTime(now);
        r = parent_;
    }
    answer(0);
    sendReservationData(r);
    p->requestNegotiation();
    if (node_code_ == RESERVATION_BY_JOBSTEP && step_) bindSteps();
    string text;
    dprintfx(0, D2_RESERVATION, "%s\n", r->to_string(text).c_str());
    return rc_ = 0;
}

// Called with false for the target, whose owner and group are already changed, and with true for a
// waiting first occurrence. For shared_ and remove_on_idle_ a negative value means leave as is, 0
// turns the mode off and a positive value turns it on.
void ChangeReservationInboundTransaction::applyCommon(cmReservation* r, bool owner_and_group) {
    const char* id = r->reservation_id.c_str();
    if (owner_and_group && (owner_code_ > 0 || group_code_ > 0))
        r->changeReservationOwnerGroup(owner_code_ > 0 ? new_owner_ : string(), nullptr,
                                       group_code_ > 0 ? new_group_ : string(), nullptr);
    if (users_code_ > 0) r->changeUsers(users_code_, users_);
    if (groups_code_ > 0) r->changeGroups(groups_code_, groups_);
    if (shared_ == 0) {
        dprintfx(0, D2_RESERVATION, "RES:ChangeReservationInboundTransaction::checkRequest: Turn off shared mode of "
                 "reservation %s.\n", id);
        r->setModeShared(false);
    } else if (shared_ > 0) {
        dprintfx(0, D2_RESERVATION, "RES:ChangeReservationInboundTransaction::checkRequest: Turn on shared mode of "
                 "reservation %s.\n", id);
        r->setModeShared(true);
    }
    if (remove_on_idle_ == 0) {
        dprintfx(0, D2_RESERVATION, "RES:ChangeReservationInboundTransaction::checkRequest: Turn off remove on idle "
                 "mode of reservation %s.\n", id);
        r->setModeRemoveOnIdle(false);
    } else if (remove_on_idle_ > 0) {
        dprintfx(0, D2_RESERVATION, "RES:ChangeReservationInboundTransaction::checkRequest: Turn on remove on idle "
                 "mode of reservation %s.\n", id);
        r->setModeRemoveOnIdle(true);
    }
}

// The node change (a start change without one has re-added the present machines).
void ChangeReservationInboundTransaction::applyMachines(cmReservation* r) {
    if (new_partition_) r->setReservationZbPartition(new_partition_.get());
    if (recurringParentMode()) {
        // The parent's machine set was replaced; what the node code adds or removes follows.
        if (node_code_ == RESERVATION_ADD_HOSTS || (node_code_ == RESERVATION_ADD_NUM_NODE && number_of_nodes_ > 0)) {
            SimpleVector<cmMachine*> a = borrowed(added_);
            r->addMachines(&a);
        } else if (!change_time_period_ && !to_remove_.empty()) {
            SimpleVector<cmMachine*> d = borrowed(to_remove_);
            r->removeMachines(&d);
        }
        return;
    }
    if (node_code_ <= 0) return;
    // The sign of the count picks the direction: RESERVATION_ADD_NUM_NODE with 2 adds, with -2
    // removes.
    const bool adding = node_code_ == RESERVATION_ADD_HOSTS || (node_code_ == RESERVATION_ADD_NUM_NODE && number_of_nodes_ > 0);
    const bool removing = node_code_ == RESERVATION_DEL_HOSTS || (node_code_ == RESERVATION_ADD_NUM_NODE && number_of_nodes_ < 0);
    if (adding) {
        if (have_new_set_) {
            SimpleVector<cmMachine*> set = borrowed(new_set_);
            r->addMachines(&set);
        }
        SimpleVector<cmMachine*> a = borrowed(added_);
        r->addMachines(&a);
    } else if (!change_time_period_ && removing) {
        if (!to_remove_.empty()) {
            SimpleVector<cmMachine*> d = borrowed(to_remove_);
            r->removeMachines(&d);
        }
        if (names_to_remove_.size() > 0) {
            ReservationWriteGuard g(*r, kFn);
            // Each search starts again at the front until locate gives a negative index, so
            // repeated names go too: removing a from a, b, a leaves b.
            for (int i = 0; i < names_to_remove_.size(); ++i)
                for (int at = r->reserved_nodes.locate(names_to_remove_[i], 0); at >= 0;
                     at = r->reserved_nodes.locate(names_to_remove_[i], 0))
                    r->reserved_nodes.remove(at);
        }
    } else if (have_new_set_) {
        // Reached by requests that name a whole new set, and by a removal combined with a new time
        // period. In the latter case the set is replaced first and the unwanted machines are taken
        // out after.
        SimpleVector<cmMachine*> set = borrowed(new_set_);
        r->replaceMachines(&set);
        if (removing && change_time_period_ && !to_remove_.empty()) {
            SimpleVector<cmMachine*> d = borrowed(to_remove_);
            r->removeMachines(&d);
        }
    }
}

// A step that is neither marked nor recurring is bound alone. Otherwise the steps of its job are
// gone through, and those that are marked or recurring and match the reservation's kind are bound.
void ChangeReservationInboundTransaction::bindSteps() {
    ProcessView* p = ProcessView::current();
    cmStep* s = step_.get();
    const char* rid = reservation_id_.c_str();
    if (!marked(s) && !s->recurring) {
        dprintfx(0, D2_RESERVATION, "RES: ChangeReservationCmd: Bind step %s only to reservation %s\n", s->id.c_str(),
                 rid);
        bind(s);
        return;
    }
    cmJob* job = job_of(s);
    if (job == nullptr) return;
    // Ids are gathered before anything is bound, since bind takes steps out of queues and puts
    // them back. Each step is then looked up afresh, and one that is gone by then is skipped.
    std::vector<string> ids;
    UiLink<Step>* c = nullptr;
    for (Step* x = job->getFirstStep(c); x; x = job->getNextStep(c)) ids.push_back(x->id);
    const bool torrix_reservation = target_->_reservation_zb_partition != nullptr;
    for (string& id : ids) {
        Ref<cmStep> one = Ref<cmStep>::adopt(p->steps().find_r(&id), kFn);
        if (!one) continue;
        // A Torrix step is one of Torrix mode (the job's type is batch or interactive).
        const bool torrix_job = one->isTorrix();
        if (!marked(one.get()) && !one->recurring) {
            dprintfx(0, D2_RESERVATION,
                     "RES: ChangeReservationCmd: Not binding step %s to reservation %s; requested_reservation_id is not "
                     "MAKERES\n",
                     id.c_str(), rid);
            continue;
        }
        if (torrix_job != torrix_reservation) {
            const string text = torrix_job
                                    ? string::format("The requested reservation ID of this job step is %s. This Torrix "
                                                     "step cannot be bound to non-ZB reservation %s.\n",
                                                     kMakeRes, rid)
                                    : string::format("The requested reservation ID of this job step is %s. This non-ZB "
                                                     "step cannot be bound to Torrix reservation %s.\n",
                                                     kMakeRes, rid);
            // A recurring step without the mark did not ask for this reservation by request, so
            // the mismatch is only logged for it.
            if (marked(one.get())) one->messages(text);
            dprintfx(0, D2_RESERVATION, "RES: ChangeReservationCmd: Step %s: %s\n", id.c_str(), text.c_str());
            continue;
        }
        dprintfx(0, D2_RESERVATION, "RES: ChangeReservationCmd: Bind step %s to reservation %s\n", id.c_str(), rid);
        bind(one.get());
        // The mark is cleared only after bind, so a step skipped above keeps it and still counts
        // as unbound.
        one->requested_reservation_id = string();
    }
}

// The binding method comes from the parent's mode when the request is for a first occurrence, else
// from the target's; without the firm bit it is soft.
void ChangeReservationInboundTransaction::bind(cmStep* step) {
    ProcessView* p = ProcessView::current();
    int mode;
    {
        ReadGuard g(target_->lock(), kFn);
        mode = (parent_ ? parent_ : target_)->mode;
    }
    {
        StepWriteGuard g(step, kFn, __LINE__);
        // The step leaves its queues and its former binding before the new reservation id is
        // written, and is queued again only with id and method in place. The write guard spans it
        // all, so those who take the step's lock do not see it half bound.
        p->dequeueStep(step);
        step->removeFromClassQueues();
        unbind_step(step);
        step->reservation_id = reservation_id_;
        step->binding_method = (mode & Reservation::FIRM_BINDING) ? Reservation::FIRM_BINDING : Reservation::SOFT_BINDING;
        p->addToUser(step);
        p->enqueueStep(step);
    }
    // Sent once the step's write guard is released.
    sendJobBindInfo(step);
}
