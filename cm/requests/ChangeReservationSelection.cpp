// The change request's selection: the machines a changed reservation keeps, gets and gives up for its new period.
#include <algorithm>
#include <ctime>

#include "api/QxReservation.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/Services.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/requests/ChangeReservation.h"
#include "cm/requests/ReservationSelection.h"
#include "cm/reservation/ReservationOccurrences.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/ReservationMachineSelection.h"
#include "cm/scheduler/TorrixReservations.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/ReservationVirtualTime.h"
#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"
#include "cm/steps/cmStep.h"
#include "job/reservation/ReservationRequests.h"
#include "job/torrix/ZbPartition.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {

constexpr const char* kSelect = "RES: ChangeReservationCmd: selectMachines: ";
constexpr const char* kFn = "int ChangeReservationInboundTransaction::selectMachines()";
// These codes end up in rc_ and are turned into text by reservation_rc for the log. kNotIdle
// answers a job step that is not idle-like, and kNoPermission answers a removal blocked by bound
// steps still running on the machines.
constexpr int kNotSupported = -14, kNothingSuitable = -13, kNotIdle = -16, kNoPermission = -19;

// The finished text goes in as a %s argument, not as the format, so a percent sign in a host or
// reservation name is printed as it stands.
void note(const char* prefix, const string& text) { dprintfx(0, D2_RESERVATION, "%s%s", prefix, text.c_str()); }

// Compares object addresses, not names, so two entries match when they refer to the same cmMachine
// object.
bool has_machine(const std::vector<Ref<cmMachine>>& v, const cmMachine* m) {
    for (const Ref<cmMachine>& x : v)
        if (x.get() == m) return true;
    return false;
}

// A selection's machines, each held by the handler until it lets go.
std::vector<Ref<cmMachine>> held(const MachineSelection& sel) {
    // A null selection and an empty one both give an empty vector. Callers rely on this: they test
    // empty() to decide that nothing suitable was found.
    std::vector<Ref<cmMachine>> out;
    if (sel)
        for (int i = 0; i < sel->size(); ++i) out.emplace_back((*sel)[i], kFn);
    return out;
}

}  // namespace

// Returns the names by value while the read lock is held, so callers can walk the list and run
// long selections without keeping the reservation locked. The result is a snapshot and does not
// follow later changes to reserved_nodes.
Vector<string> ChangeReservationInboundTransaction::presentNames() const {
    ReadGuard g(target_->lock(), kFn);
    return target_->reserved_nodes;
}

// Sets up the scheduler's plan for the new period before resources are selected. It may switch the
// reservation's own machines off and leaves plan_ and switched_off_ set, so switchBackOn() has to
// follow once selection is over, whether or not that succeeded.
int ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources() {
    static const char* const fn = "int ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources()";
    rc_ = 0;
    if (!change_machine_resources_) return 0;
    // The virtual spaces used here belong to the Hard scheduler's plan. With another scheduler, or
    // none, the cast gives null and the request ends with -14 before anything has been changed.
    auto* hard = dynamic_cast<Hard*>(Scheduler::current());
    if (hard == nullptr) return rc_ = kNotSupported;
    plan_ = &hard->plan();
    // The reservation's own machines do not stand in its way.
    cmReservation* own = target_;
    // In recurring parent mode the first occurrence stands in for target_, so its state is
    // examined and its machines are switched off. The pointer is read under the parent's lock and
    // may be null, in which case nothing is switched off.
    if (recurringParentMode()) {
        ReadGuard g(target_->lock(), fn);
        own = static_cast<cmReservation*>(target_->first_occurrence);
    }
    if (own != nullptr) {
        const int state = reservation_state_of(*own, fn);
        // Other states skip this block and leave switched_off_ untouched, which is how
        // switchBackOn() knows whether there is a machine status to restore.
        if (state == RESERVATION_SETUP || state == RESERVATION_ACTIVE) {
            switched_off_ = own;
            Services::current().scheduling->change_reserved_machine_status(own, 0);
            setIncludeFirstOccurrence(own->reservation_id, false);
        }
    }
    const long now = static_cast<long>(::time(nullptr));
    int free_init = 0, free_dstg = 0;
    // An occurrence with a parent is entered in the plan under the parent's id, otherwise under
    // its own.
    string id = parent_ ? parent_->reservation_id : target_->reservation_id;
    // Its own partition does not stand in its way either.
    plan_->initializeResources(now, free_init, free_dstg, hard->numberOfDomains(), true, torrix_ ? &id : nullptr);
    // A reservation that has already begun is planned from the present, as the past cannot be
    // scheduled. With begin_time_ 1000 and now 1500 the space starts at 1500; with begin_time_
    // 2000 it starts at 2000.
    const long begin = std::max<long>(begin_time_, now);
    (void)reservation_planning::insert_reservation_virtual_space(*plan_, begin, end_time_, &id, -1, true);
    new_space_ = plan_->addVirtualSpace(begin);
    VirtualSpaces& vs = virtual_spaces();
    // A negative index from addVirtualSpace falls back to space 0. The max on the next line keeps
    // the range from running backwards: if the new space is 3 and lastSpaceBefore gives 2,
    // lastSpace becomes 3 and the range covers one space.
    vs.currentSpace = new_space_ < 0 ? 0 : new_space_;
    vs.lastSpace = std::max(lastSpaceBefore(end_time_), vs.currentSpace);
    dprintfx(0, D2_RESERVATION,
             "RES: ChangeReservationCmd: prepareResourceSpaceForSelectResources: newVS:%d  liVS:%d\n", vs.currentSpace,
             vs.lastSpace);
    return 0;
}

// Undoes prepareResourceSpaceForSelectResources(): clears the reservation's virtual space from the
// plan, then gives the switched-off machines their status back and includes the first occurrence
// again. Both pointers are nulled on the way, so a second call does nothing.
void ChangeReservationInboundTransaction::switchBackOn() {
    if (plan_ != nullptr) {
        reservation_planning::clearReservationVirtualSpace(*plan_);
        plan_ = nullptr;
    }
    if (switched_off_ == nullptr) return;
    Services::current().scheduling->change_reserved_machine_status(switched_off_, 1);
    setIncludeFirstOccurrence(switched_off_->reservation_id, true);
    switched_off_ = nullptr;
}

// Collects candidates for the new period and returns their number. Administrators gather with
// RES_ADMIN_ONLY priority, others with RES_FREE, and a reservation with provision set draws on the
// cloud machines instead of the regular ones. rc_ is not touched, so callers judge success by the
// selection that follows.
int ChangeReservationInboundTransaction::gather() {
    ProcessView* p = ProcessView::current();
    return reservation_selection::gatherMachinesAvailableForReservation(
        static_cast<int>(begin_time_), static_cast<int>(end_time_), target_,
        isQXadmin_ ? cmMachine::RES_ADMIN_ONLY : cmMachine::RES_FREE,
        target_->provision ? p->cloudMachines() : p->machines(), string());
}

// Turns the request into member state without altering the reservation itself: new_set_ with
// have_new_set_ is a complete replacement set, added_ holds extra machines, and to_remove_ with
// names_to_remove_ holds those to give up. The return value equals rc_, with 0 for success.
int ChangeReservationInboundTransaction::selectMachines() {
    using namespace reservation_selection;
    rc_ = 0;
    if (!change_machine_resources_) {
        note(kSelect, string::format("Machine resources are not requested to be changed for reservation %s: return code "
                                     "= %d(%s).\n",
                                     reservation_id_.c_str(), rc_, reservation_rc(rc_)));
        return 0;
    }
    // Partition-based reservations are handled by selectTorrixResources(), which in turn returns 0
    // at once for all others, so the two methods complement each other.
    if (torrix_) return 0;
    const bool adding = node_code_ == RESERVATION_ADD_HOSTS || (node_code_ == RESERVATION_ADD_NUM_NODE && number_of_nodes_ > 0);
    // Present machines must also fit the new period when the request keeps them. For a period
    // change alone this check is the whole job; when nodes are added as well, a failure ends the
    // request before new ones are sought, and success leaves the kept machines in new_set_ while
    // the additions go to added_.
    if (node_code_ <= 0 || (change_time_period_ && adding)) {
        if (int rc = recheckPresent(); rc != 0 || node_code_ <= 0) return rc;
    }
    switch (node_code_) {
        case RESERVATION_ADD_NUM_NODE:
            // The sign picks the direction: 3 adds three nodes, -3 calls selectRemovedByNumber(3).
            // Zero also takes the removal path, where nothing is left to remove and the answer is
            // 0 if the period is unchanged.
            return number_of_nodes_ > 0 ? selectAdded() : selectRemovedByNumber(-number_of_nodes_);
        case RESERVATION_BY_JOBSTEP: {
            // The step stays locked through both the state test and the selection, so its state
            // cannot move on under another lock holder between the two.
            StepWriteGuard g(step_.get(), kFn, __LINE__);
            if (!Step::isIdleLike(step_->state)) {
                rc_ = kNotIdle;
            } else {
                // gather() runs as an argument of this log call, ahead of the selection below.
                // Removing the message means keeping the call.
                dprintfx(0, D2_RESERVATION,
                         "RES: ChangeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                         "returned %d\n",
                         gather());
                new_set_ = held(selectMachinesForReservation(step_.get()));
                have_new_set_ = !new_set_.empty();
                if (!have_new_set_) rc_ = kNothingSuitable;
            }
            note(kSelect, string::format("Use step %s to select new reserved nodes for reservation %s: return code = "
                                         "%d(%s).\n",
                                         job_step_.c_str(), reservation_id_.c_str(), rc_, reservation_rc(rc_)));
            return rc_;
        }
        case RESERVATION_BY_NODE: {
            // As in the job step case, the gathering happens inside the log call and has to
            // survive any change to the message.
            dprintfx(0, D2_RESERVATION,
                     "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: "
                     "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                     gather(), number_of_nodes_);
            new_set_ = held(selectMachinesForReservation(number_of_nodes_));
            have_new_set_ = !new_set_.empty();
            if (!have_new_set_) rc_ = kNothingSuitable;
            note(kSelect, string::format("Select %d new reserved nodes for reservation %s: return code = %d(%s).\n",
                                         number_of_nodes_, reservation_id_.c_str(), rc_, reservation_rc(rc_)));
            return rc_;
        }
        case RESERVATION_BY_HOSTLIST:
            // selectHostList() sets rc_ itself, so a failure here needs no separate code.
            have_new_set_ = selectHostList(working_list_, target_, 0, new_set_);
            note(kSelect, string::format("Select %d specified hosts as reserved nodes for reservation %s: return code = "
                                         "%d(%s).\n",
                                         working_list_.size(), reservation_id_.c_str(), rc_, reservation_rc(rc_)));
            return rc_;
        // The result of selectHostList() can be ignored because rc_ already carries the failure
        // and added_ is left empty. No existing reservation is passed, unlike the calls that test
        // machines the reservation already has.
        case RESERVATION_ADD_HOSTS:
            (void)selectHostList(node_list_input_, nullptr, 0, added_);
            note(kSelect, string::format("Add %d specified hosts as reserved nodes for reservation %s: return code = "
                                         "%d(%s).\n",
                                         node_list_input_.size(), reservation_id_.c_str(), rc_, reservation_rc(rc_)));
            return rc_;
        case RESERVATION_DEL_HOSTS:
            // With a new period, the hosts that remain are tested first. If they do not fit, the
            // request fails before any host is marked for removal.
            if (change_time_period_) {
                if (!selectHostList(working_list_, target_, 0, new_set_)) {
                    note(kSelect, string::format("Delete %d specified hosts from reserved nodes for reservation %s: Check "
                                                 "remaining nodes with new time period: return code = %d(%s).\n",
                                                 to_be_deleted_, reservation_id_.c_str(), rc_, reservation_rc(rc_)));
                    return rc_;
                }
                have_new_set_ = true;
            }
            return selectDeletedHosts();
        default: return 0;
    }
}

// Finds a partition for the changed reservation and keeps it in new_partition_. A request that
// ends without a partition is a failure, whichever branch was taken.
int ChangeReservationInboundTransaction::selectTorrixResources() {
    if (!torrix_) return 0;
    rc_ = 0;
    if (!change_machine_resources_) {
        dprintfx(0, D2_RESERVATION,
                 "RES: ChangeReservationCmd: selectTorrixResources: ZB resources are not requested to be changed for "
                 "reservation %s: return code = %d(%s).\n",
                 reservation_id_.c_str(), rc_, reservation_rc(rc_));
        return 0;
    }
    // A new period alone tests the reservation's own partition again (0 c-nodes).
    const int code = change_time_period_ && node_code_ <= 0 ? RESERVATION_BY_ZB_CNODE : node_code_;
    const int cnodes = node_code_ <= 0 ? 0 : number_of_zb_cnodes_;
    const int begin = static_cast<int>(begin_time_), end = static_cast<int>(end_time_);
    const cmMachine::RESPrio who = isQXadmin_ ? cmMachine::RES_ADMIN_ONLY : cmMachine::RES_FREE;
    if (code == RESERVATION_BY_JOBSTEP && step_) {
        bool idle = false;
        {
            // The lock covers just the reading of the state; it is released at the end of this
            // block, before the partition is selected.
            StepWriteGuard g(step_.get(), "int ChangeReservationInboundTransaction::selectTorrixResources()", __LINE__);
            idle = Step::isIdleLike(step_->state);
        }
        if (idle) {
            new_partition_ = Ref<ZbPartition>::adopt(
                torrix::selectTorrixResourcesForReservation(step_.get(), begin, end, target_, who), kFn);
        } else {
            rc_ = kNotIdle;
        }
    } else if (code == RESERVATION_BY_ZB_CNODE) {
        new_partition_ =
            Ref<ZbPartition>::adopt(torrix::selectTorrixResourcesForReservation(cnodes, begin, end, target_, who), kFn);
    }
    // The test on rc_ keeps the more exact -16 of a step that is not idle from being overwritten
    // by -13. A node code that matches neither branch also ends here with -13.
    if (!new_partition_ && rc_ == 0) rc_ = kNothingSuitable;
    dprintfx(0, D2_RESERVATION, "RES: ChangeReservationCmd: selectTorrixResources: return code = %d(%s).\n", rc_,
             reservation_rc(rc_));
    return rc_;
}

// Tests the machines the reservation has now against the new period, with an allowance of 0. On
// success they become new_set_; on failure rc_ holds the reason and have_new_set_ stays as it was.
int ChangeReservationInboundTransaction::recheckPresent() {
    note(kSelect, string::format("Check existing reserved nodes of reservation %s with time period change.\n",
                                 reservation_id_.c_str()));
    if (!selectHostList(presentNames(), target_, 0, new_set_)) {
        note(kSelect, string::format("Unable to change time period of reservation %s: return code = %d(%s).\n",
                                     reservation_id_.c_str(), rc_, reservation_rc(rc_)));
        return rc_;
    }
    have_new_set_ = true;
    if (node_code_ <= 0)
        note(kSelect, string::format("Okay to change time period of reservation %s: return code = %d(%s).\n",
                                     reservation_id_.c_str(), rc_, reservation_rc(rc_)));
    else
        note(kSelect, string::format("Change time period of reservation %s and adding new nodes: Existing nodes are "
                                     "still good.\n",
                                     reservation_id_.c_str()));
    return 0;
}

int ChangeReservationInboundTransaction::selectAdded() {
    const int n = gather();
    dprintfx(0, D2_RESERVATION,
             "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_ADD_NUM_NODE: "
             "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
             n, number_of_nodes_);
    // The present names are handed over along with the number wanted, and the result goes to
    // added_ so that a new_set_ filled by recheckPresent() is left alone.
    added_ = held(reservation_selection::selectMachinesForReservation(number_of_nodes_, presentNames(), 0));
    if (added_.empty()) {
        rc_ = kNothingSuitable;
        note(kSelect, string::format("Failed to select %d new reserved nodes to add to reservation %s: return code = "
                                     "%d(%s).\n",
                                     number_of_nodes_, reservation_id_.c_str(), rc_, reservation_rc(rc_)));
    }
    return rc_;
}

// Gives up d nodes, d being positive or zero, and passes over machines with running bound steps.
// Without a period change the victims are listed in to_remove_ and names_to_remove_; with one, the
// survivors are returned in new_set_ instead.
int ChangeReservationInboundTransaction::selectRemovedByNumber(int d) {
    const char* id = reservation_id_.c_str();
    note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n", d,
                                 id));
    const Vector<string> names = presentNames();
    if (!change_time_period_) {
        note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: There are %d reserved nodes in reservation %s, %d need "
                                     "to be deleted.\n",
                                     names.size(), id, d));
        // Walks from the end of the list, so the nodes listed last go first. With names A, B, C, D
        // and d = 2, a bound step running on D makes the choice C and B.
        for (int i = names.size() - 1; i >= 0 && d > 0; --i) {
            Ref<cmMachine> m = cmMachine::hold(names[i], kFn);
            // A name without a machine object has no steps to look at, so it counts towards d and
            // is remembered by name.
            if (!m) {
                names_to_remove_.insert(names[i]);
                --d;
                note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: No cmMachine object: \"%s\" can be deleted, %d "
                                             "remain to be deleted.\n",
                                             names[i].c_str(), d));
            } else if (!m->runningBoundSteps(target_->reservation_id)) {
                --d;
                note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d "
                                             "remain to be deleted.\n",
                                             names[i].c_str(), d));
                to_remove_.push_back(std::move(m));
            }
        }
    } else {
        std::vector<Ref<cmMachine>> set;
        // d is passed on as the allowance, so the set may come back shorter than the list of
        // names. Those already lost count as removed, and e below is what still has to go.
        const bool some = selectHostList(names, target_, d, set);
        if (!some || static_cast<int>(set.size()) < count_after_) {
            // selectHostList() reports 0 for a set that is not empty, even if it is smaller than
            // count_after_. That case needs its own code here.
            if (rc_ == 0) rc_ = kNothingSuitable;
            note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are "
                                         "available during the requested time period: return code = %d(%s).\n",
                                         id, rc_, reservation_rc(rc_)));
            return rc_;
        }
        // Not negative after the check above. With 8 nodes, 3 to delete and count_after_ 5, a set
        // of 7 leaves e = 2; a set of 5 leaves nothing to do.
        int e = static_cast<int>(set.size()) - count_after_;
        note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still available, "
                                     "%d remain to be deleted.\n",
                                     static_cast<int>(set.size()), id, e));
        for (int i = static_cast<int>(set.size()) - 1; i >= 1 && e > 0; --i) {
            if (set[static_cast<size_t>(i)]->runningBoundSteps(target_->reservation_id)) continue;
            --e;
            note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d "
                                         "remain to be deleted.\n",
                                         set[static_cast<size_t>(i)]->name().c_str(), e));
            // Erasing while walking downwards leaves the lower positions unchanged, so the loop
            // index stays right. The name is logged first because the erase drops this entry's
            // reference.
            set.erase(set.begin() + i);
        }
        new_set_ = std::move(set);
        have_new_set_ = true;
        // Both paths meet at the test below with d as the number of nodes that could not be given
        // up; anything above zero refuses the request.
        d = e;
    }
    if (d < 1) {
        note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes from reservation %s: "
                                     "return code = %d(%s).\n",
                                     -number_of_nodes_, id, rc_, reservation_rc(rc_)));
        return 0;
    }
    rc_ = kNoPermission;
    note(kSelect, string::format("RESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes for reservation %s: "
                                 "Can't find enough nodes with no bound steps running: return code = %d(%s).\n",
                                 -number_of_nodes_, id, rc_, reservation_rc(rc_)));
    return rc_;
}

// Sorts the listed hosts into to_remove_ or, where no machine object exists, names_to_remove_. One
// host with running bound steps refuses the whole request; entries collected before it stay in the
// lists, so callers must go by the return code.
int ChangeReservationInboundTransaction::selectDeletedHosts() {
    const char* id = reservation_id_.c_str();
    const int n = node_list_input_.size();
    for (int i = 0; i < n; ++i) {
        const string& h = node_list_input_[i];
        Ref<cmMachine> m = cmMachine::hold(h, kFn);
        if (!m) {
            note(kSelect, string::format("Delete %d specified hosts from reserved nodes for reservation %s: %s has no "
                                         "cmMachine object in the CM.\n",
                                         n, id, h.c_str()));
            names_to_remove_.insert(h);
        } else if (m->runningBoundSteps(target_->reservation_id)) {
            rc_ = kNoPermission;
            note(kSelect, string::format("Delete %d specified hosts from reserved nodes for reservation %s: %s is "
                                         "running bound steps: return code = %d(%s).\n",
                                         n, id, h.c_str(), rc_, reservation_rc(rc_)));
            // A host listed twice resolves to the same machine object and is entered once.
            return rc_;
        } else if (!has_machine(to_remove_, m.get())) {
            to_remove_.push_back(std::move(m));
        }
    }
    note(kSelect, string::format("Delete %d specified hosts from reserved nodes for reservation %s: return code = "
                                 "%d(%s).\n",
                                 n, id, rc_, reservation_rc(rc_)));
    return rc_;
}

// Tests named hosts for the new period and stores the outcome in both into and rc_. The old
// contents of into are replaced even on failure, when it ends up empty. Success means at least one
// machine, not that all names were accepted, so callers that need a certain number must check the
// size.
bool ChangeReservationInboundTransaction::selectHostList(const Vector<string>& names, cmReservation* existing,
                                                         int allowed, std::vector<Ref<cmMachine>>& into) {
    ProcessView* p = ProcessView::current();
    int code = 0;
    MachineSelection sel = reservation_selection::selectMachinesForReservation(
        names, code, static_cast<int>(begin_time_), static_cast<int>(end_time_), existing,
        isQXadmin_ ? cmMachine::RES_ADMIN_ONLY : cmMachine::RES_FREE, allowed,
        target_->provision ? p->cloudMachines() : p->machines(), string());
    into = held(sel);
    if (!into.empty()) {
        // Clears whatever code an earlier selection left behind, so rc_ describes this call.
        rc_ = 0;
        return true;
    }
    // The selection's own reason is preferred; -13 fills in when it returned no machines and gave
    // no code, so false is not paired with an rc_ of 0.
    rc_ = code != 0 ? code : kNothingSuitable;
    return false;
}
