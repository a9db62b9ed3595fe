// The change request's checks: who may change what in which state, the new times, the nodes and the limits.
#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "api/QxReservation.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/requests/ChangeReservation.h"
#include "cm/requests/ReservationGroupRule.h"
#include "cm/requests/ReservationSelection.h"
#include "cm/reservation/cmReservation.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "config/Stanza.h"
#include "job/reservation/ReservationRequests.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

namespace {

constexpr const char* kCheck = "RES: ChangeReservationInboundTransaction::checkRequest: ";
constexpr const char* kLimits = "RES: ChangeReservationInboundTransaction::checkLimits: ";
constexpr const char* kFn = "int ChangeReservationInboundTransaction::checkRequest()";
// These become rc_ and so the result of the request. All are negative, so they cannot be mistaken
// for the 0 that means accepted.
constexpr int kTooClose = -2, kGroupLimit = -6, kUserLimit = -7, kNothingSuitable = -13, kNoStep = -15,
              kNotExist = -17, kNotValid = -18, kNoPermission = -19, kTooLong = -20, kState = -21,
              kCoscheduled = -32, kExpireTooLong = -37, kOverlap = -39, kSoftRecurring = -40, kScaleAcross = -41;
// Bounds the look-ahead in checkRecurringTimes, as a schedule without an expiration could go on
// giving occurrences.
constexpr int kOccurrenceSteps = 60;

void note(const char* prefix, const string& text) {
    dprintfx(0, D2_RESERVATION, "%s%s", prefix, text.c_str());
}

// The state refusals carry the text of their code.
void note_state(int code, const string& text) {
    dprintfx(0, D2_RESERVATION, "RES: ChangeReservationInboundTransaction:checkRequest: %s: %s", reservation_rc(code),
             text.c_str());
}

// Both states are final for a change request: checkRequest refuses it for the named reservation
// and, in first occurrence mode, for the occurrence as well.
bool ended(int state) { return state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE; }

bool listed(const Vector<string>& v, const string& name) { return v.find(name) != 0; }

// The time as ctime writes it (with its newline).
string when(time_t t) {
    char buf[64];
    return string(ctime_r(&t, buf) ? buf : "\n");
}

// Shared by three tests: a first occurrence against the next one, a waiting occurrence with a new
// duration, and the look-ahead along the schedule.
constexpr const char* kOverlapItself =
    "RESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservation occurrence overlap with itself.\n";

}  // namespace

// Needs target_, so checkRequest must have found the reservation first.
int ChangeReservationInboundTransaction::nodesOfPresent() const {
    ReadGuard g(target_->lock(), kFn);
    return target_->reserved_nodes.size();
}

int ChangeReservationInboundTransaction::checkGroupKnown(const string& name, const char* what) {
    // The owner after the change: a group the make request would let them name passes here too.
    string owner = new_owner_;
    // With no owner change, or one dropped because the name was the same, the group is tested
    // against the present owner, read under the lock.
    if (owner_code_ <= 0) {
        ReadGuard g(target_->lock(), kFn);
        owner = target_->owner;
    }
    if (owner_may_use_group(owner, name, kFn)) return 0;
    note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: %s %s is not a configured group.\n", what,
                                name.c_str()));
    return rc_ = kNotValid;
}

// Without a cluster configuration the answer is false, so the owner change is refused rather than
// let through. The shared pointer keeps the configuration alive during the lookup.
bool ChangeReservationInboundTransaction::ownerKnown() const {
    std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config();
    return cfg && cfg->knows_user(new_owner_.c_str());
}

// Settles which reservation is the target, then tests state, requester, lists, times and nodes in
// that order, and leaves the results in members for checkLimits and changeReservation. The caller
// must already have the queues that requireQueues asks for.
int ChangeReservationInboundTransaction::checkRequest() {
    ProcessView* p = ProcessView::current();
    ProcessView::requireQueues(kFn);
    // The default refusal. Many tests below and in the helpers return rc_ without setting it and
    // rely on this value; the helpers return a plain 0 on success and leave rc_ alone, so it holds
    // until the last line.
    rc_ = kNotValid;
    // held_ keeps the reference for as long as the request needs it, while target_ is a plain
    // pointer that owns nothing.
    held_ = p->findReservation(reservation_id_, kFn);
    if (!held_) {
        note(kCheck, string::format("RESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", reservation_id_.c_str()));
        return rc_ = kNotExist;
    }
    target_ = held_.get();
    int state = reservation_state_of(*target_, kFn);
    if (ended(state)) {
        note_state(kState, string::format("Reservation %s is in the %s state. Reservation can't be changed.\n",
                                          reservation_id_.c_str(), reservation_state(state)));
        return rc_ = kState;
    }
    if (firstOccurrenceMode()) {
        cmReservation* first = nullptr;
        {
            ReadGuard g(target_->lock(), kFn);
            first = static_cast<cmReservation*>(target_->first_occurrence);
        }
        // Only a recurring reservation with a first occurrence can be changed this way; otherwise
        // the request ends as if the reservation did not exist.
        if (!target_->recurring || first == nullptr) {
            note(kCheck, string::format("RESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n",
                                        reservation_id_.c_str()));
            return rc_ = kNotExist;
        }
        // From here on target_ is the occurrence and parent_ the recurring reservation the request
        // named. Code that needs the schedule or the parent's mode must go through parent_. The
        // state is read again because the two can differ.
        parent_ = target_;
        target_ = first;
        state = reservation_state_of(*target_, kFn);
        if (ended(state)) {
            note_state(kState, string::format("Reservation %s is in the %s state. Reservation can't be changed.\n",
                                              target_->reservation_id.c_str(), reservation_state(state)));
            return rc_ = kState;
        }
    }
    const bool start_change = start_code_ == RESERVATION_START_TIME || start_code_ == RESERVATION_ADD_START_TIME;
    // Once setup has begun or the reservation is active, its start can no longer move. Duration is
    // not tied to the waiting state here.
    if (start_change && state != RESERVATION_WAITING) {
        note_state(kState, string::format("Reservation %s is in the %s state. Can't change start_time.\n",
                                          reservation_id_.c_str(), reservation_state(state)));
        return rc_ = kState;
    }
    // A recurring parent gets its start from its schedule, so neither a fixed start nor, further
    // down, an offset is accepted for it.
    if (recurringParentMode() && start_code_ == RESERVATION_START_TIME) {
        note(kCheck, string::format("Reservation %s is recurring reservation. Could not change time as one time "
                                    "reservation.\n",
                                    reservation_id_.c_str()));
        return rc_;
    }
    // Covers what may still be done to the nodes after the waiting state, deletion of named hosts
    // included. In an active reservation a count of 1 passes, while -1 and 0 are refused, as are
    // the requests that choose the nodes anew.
    const bool growing = node_code_ == RESERVATION_ADD_HOSTS || node_code_ == RESERVATION_DEL_HOSTS ||
                         (node_code_ == RESERVATION_ADD_NUM_NODE && number_of_nodes_ > 0);
    if (state != RESERVATION_WAITING && node_code_ > 0 && !growing) {
        note_state(kState, string::format("Reservation %s is in the %s state. Can't change reserved nodes except to "
                                          "add/delete specified nodes or to add a number of nodes.\n",
                                          reservation_id_.c_str(), reservation_state(state)));
        return rc_ = kState;
    }
    // Must come before checkOwnerAndGroup, which relies on isQXadmin_ and requestor_.
    if (int rc = identify(); rc != 0) return rc;
    if (int rc = checkOwnerAndGroup(); rc != 0) return rc;
    // The rest of an active shared reservation may change, but not the shared mode it is running
    // under.
    if (shared_ >= 0 && state == RESERVATION_ACTIVE_SHARED) {
        note_state(kState, string::format("Reservation %s is in the %s state. Can't change shared mode.\n",
                                          reservation_id_.c_str(), reservation_state(state)));
        return rc_ = kState;
    }
    // A positive code asks for a change to the list, so an empty list is an error and not a
    // request to clear it.
    if (users_code_ > 0 && users_.size() == 0) {
        note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = %d\n", users_.size()));
        return rc_;
    }
    if (groups_code_ > 0 && groups_.size() == 0) {
        note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: group_list.size() = %d\n", groups_.size()));
        return rc_;
    }
    // A group that may use the reservation must exist, as its users do.
    if (groups_code_ > 0 && groups_code_ != RESERVATION_DEL_GROUPS)
        for (int i = 0; i < groups_.size(); ++i)
            if (checkGroupKnown(groups_[i], "group") != 0) return rc_;
    if (recurringParentMode() && start_code_ == RESERVATION_ADD_START_TIME) {
        note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: Can not use +/-%d to change Recurring "
                                    "reservation start time.\n",
                                    std::abs(start_value_)));
        return rc_;
    }
    if (firstOccurrenceMode() && !recurrence_.empty()) {
        note(kCheck, "Can NOT use crontab format to change recurring reservation's first occurrence's start time.\n");
        return rc_;
    }
    // Fills start_time_ and duration_, from the present values where nothing was asked, so the
    // range test below covers changed and unchanged values alike.
    computeTimes();
    // An expiration of 0 is allowed and means that none was asked for. An offset can push the
    // others out of range: a duration of 3600 changed by -3600 gives 0 and is refused.
    if (start_time_ < 1 || duration_ < 1 || expiration_ < 0) {
        note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: start_time = %d, duration = %d, expiration = "
                                    "%d\n",
                                    static_cast<int>(start_time_), duration_, expiration_));
        return rc_;
    }
    if (firstOccurrenceMode() && expiration_ != 0) {
        note(kCheck, "Can not change recurring reservation's first occurrence's expiration.\n");
        return rc_;
    }
    if (firstOccurrenceMode() && binding_method_ > 0) {
        note(kCheck, "Can not change recurring reservation's first occurrence's binding method.\n");
        return rc_;
    }
    const bool time_code = start_change || duration_code_ == RESERVATION_DURATION ||
                           duration_code_ == RESERVATION_ADD_DURATION;
    // The flag is only cleared here, never set. For a one-time reservation or a first occurrence
    // it survives a start or duration change; for a recurring parent a new recurrence or
    // expiration keeps it as well.
    if (!target_->recurring || firstOccurrenceMode()) {
        if (!time_code) change_time_period_ = 0;
    } else if (!start_change && recurrence_.empty() && expiration_ == 0 && !time_code) {
        change_time_period_ = 0;
    }
    // Machines must be looked at again only if the period or the nodes change. This depends on the
    // time flag, and the setup interval below depends on this, so the three steps must stay in
    // this order.
    if (change_time_period_ == 0 && node_code_ <= 0) change_machine_resources_ = 0;
    {
        QxClusterConfig* c = QxConfig::this_cluster;
        ReadGuard g(target_->lock(), kFn);
        // A change that touches machines takes the cluster's present setup time. Any other change,
        // or a missing configuration, keeps the interval the reservation already has.
        setup_interval_ = change_machine_resources_ && c ? c->reservation_setup_time() : target_->setup_interval;
    }
    note(kCheck, string::format("change_time_period=%d, change_machine_resources=%d, start_time = %d, duration = %d\n",
                                change_time_period_, change_machine_resources_, static_cast<int>(start_time_),
                                duration_));
    const time_t now = ::time(nullptr);
    QxClusterConfig* c = QxConfig::this_cluster;
    // Turned from minutes into seconds to be compared with times: 10 becomes 600. Without a
    // configuration no advance is required.
    const int advance = c ? c->reservation_min_advance_time() * 60 : 0;
    if (int rc = recurringParentMode() ? checkRecurringTimes(now, advance) : checkOneTimeTimes(now, advance); rc != 0)
        return rc;
    if (int rc = checkNodes(); rc != 0) return rc;
    // After checkNodes, because that is where torrix_ is set from the node code or the job step.
    if (int rc = checkTorrix(); rc != 0) return rc;
    // Counted last, since earlier checks set codes to -1 for an owner, group or node count that
    // would change nothing, and those must not count.
    if (owner_code_ > 0) ++number_of_changes_;
    if (group_code_ > 0) ++number_of_changes_;
    if (shared_ >= 0) ++number_of_changes_;
    if (remove_on_idle_ >= 0) ++number_of_changes_;
    if (users_code_ > 0) ++number_of_changes_;
    if (groups_code_ > 0) ++number_of_changes_;
    if (start_change) ++number_of_changes_;
    if (duration_code_ == RESERVATION_DURATION || duration_code_ == RESERVATION_ADD_DURATION) ++number_of_changes_;
    if (node_code_ > 0) ++number_of_changes_;
    // A request that changes nothing is logged but still accepted.
    if (number_of_changes_ == 0) note(kCheck, "number_of_requested_changes == 0\n");
    return rc_ = 0;
}

// Compares the requester with the owner of target_, so in first occurrence mode it is the
// occurrence's owner that counts. Returns 0 if the request may go on.
int ChangeReservationInboundTransaction::identify() {
    // Who asks is the connection's authenticated user, whatever the record says.
    identify_requester(nullptr);
    requestor_ = user_name;
    isQXadmin_ = requester_is_administrator();
    string owner;
    time_t start;
    int state;
    {
        // Copied under the lock so that the logging and the comparison below work on values that
        // belong together.
        ReadGuard g(target_->lock(), kFn);
        owner = target_->owner;
        start = target_->start_time;
        state = target_->state;
    }
    // The format has no newline of its own because when() ends the text with one.
    note(kCheck, string::format("Found reservation %s: state=%s, owner=%s, start_time=%s", target_->reservation_id.c_str(),
                                reservation_state(state), owner.c_str(), when(start).c_str()));
    dprintfx(0, D2_RESERVATION, "RES: ChangeReservationCmd: requestor=%s, isQXadmin=%d, securityId=%s\n",
             requestor_.c_str(), isQXadmin_ ? 1 : 0, requestor_.c_str());
    // An administrator passes; anyone else must be the owner. An empty requester name is refused
    // on its own, so it cannot match an empty owner string.
    if (!isQXadmin_ && (requestor_.empty() || strcmpx(requestor_.c_str(), owner.c_str()) != 0)) {
        note(kCheck, string::format("RESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n",
                                    requestor_.c_str(), reservation_id_.c_str()));
        return rc_ = kNoPermission;
    }
    return 0;
}

// A name equal to the present one is no error: its code becomes -1 and later steps treat it as not
// asked for. Refusals that return rc_ as it stands give the value checkRequest set at its start.
int ChangeReservationInboundTransaction::checkOwnerAndGroup() {
    string owner, group;
    {
        ReadGuard g(target_->lock(), kFn);
        owner = target_->owner;
        group = target_->group;
    }
    if (owner_code_ > 0) {
        if (firstOccurrenceMode()) {
            note(kCheck, "Can not change recurring reservation's first occurrence owner.\n");
            return rc_;
        }
        if (new_owner_.empty()) {
            note(kCheck, "RESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n");
            return rc_;
        }
        // Tested before the administrator rule, so an owner who names themselves again is not
        // refused for lack of permission.
        if (new_owner_ == owner) {
            note(kCheck, "new owner is the same as the original owner. Owner will not be changed.\n");
            owner_code_ = -1;
        } else if (!isQXadmin_) {
            note(kCheck, string::format("RESERVATION_NO_PERMISSION: %s has no permission to change owner of reservation "
                                        "%s. Only a QX admin is allowed to do that.\n",
                                        requestor_.c_str(), reservation_id_.c_str()));
            return rc_ = kNoPermission;
        } else if (!ownerKnown()) {
            note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: new owner %s is not a known user.\n",
                                        new_owner_.c_str()));
            return rc_;
        }
    }
    if (group_code_ > 0) {
        if (firstOccurrenceMode()) {
            note(kCheck, "Can not change recurring reservation's first occurrence group.\n");
            return rc_;
        }
        if (new_group_.empty()) {
            note(kCheck, "RESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n");
            return rc_;
        }
        if (new_group_ == group) {
            note(kCheck, "new group owner is the same as the original group owner. Group owner will not be changed.\n");
            group_code_ = -1;
        } else if (checkGroupKnown(new_group_, "owning group") != 0) {
            // The owner part is settled by now, so the group is judged against the owner the
            // reservation will have after the change.
            return rc_;
        }
    }
    return 0;
}

// An offset is added to the present value: a start of 10000 with 600 gives 10600, a duration of
// 3600 with 1800 gives 5400. No range is tested here; checkRequest does that right after.
void ChangeReservationInboundTransaction::computeTimes() {
    ReadGuard g(target_->lock(), kFn);
    start_time_ = start_code_ == RESERVATION_START_TIME       ? start_value_
                  : start_code_ == RESERVATION_ADD_START_TIME ? target_->start_time + start_value_
                                                              : target_->start_time;
    // Summed in 64 bits, since two large int values added as int would overflow before they could
    // be compared with INT_MAX.
    const int64_t duration = duration_code_ == RESERVATION_DURATION       ? int64_t{duration_value_}
                             : duration_code_ == RESERVATION_ADD_DURATION ? int64_t{target_->duration} + duration_value_
                                                                          : int64_t{target_->duration};
    // A sum past 32 bits is held at the largest, with which every end passes 2038.
    duration_ = duration > INT_MAX ? INT_MAX : static_cast<int>(duration);
}

// end_time_ must be set just before the call, as both time checks do. With a start of 2147480000,
// a duration of 3647 ends exactly at INT_MAX and passes, while 3648 is refused.
int ChangeReservationInboundTransaction::checkEndFits() {
    if (end_time_ <= INT_MAX) return 0;
    note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %d: the reservation "
                                "would end after 01/19/2038 03:14 UTC.\n",
                                static_cast<long long>(start_time_), duration_));
    return rc_;
}

// For one-time reservations and first occurrences. Sets begin_time_, when setup starts, and
// end_time_, and returns 0 if the period can stand.
int ChangeReservationInboundTransaction::checkOneTimeTimes(time_t now, int advance) {
    const bool start_change = start_code_ == RESERVATION_START_TIME || start_code_ == RESERVATION_ADD_START_TIME;
    time_t setup_time;
    {
        ReadGuard g(target_->lock(), kFn);
        // A setup time that is not set falls back to the start, so an unchanged reservation still
        // has a begin time.
        setup_time = target_->setup_time > 0 ? target_->setup_time : target_->start_time;
    }
    // A new start of 10000 with a setup interval of 600 begins at 9400. Without a start change the
    // present begin is kept, whatever the interval.
    begin_time_ = start_change ? start_time_ - setup_interval_ : setup_time;
    end_time_ = start_time_ + duration_;
    if (int rc = checkEndFits(); rc != 0) return rc;
    // Asked only when the start moves, as a reservation already in use has its begin in the past
    // and may still change its duration.
    if (start_change && begin_time_ < now) {
        note(kCheck, string::format("RESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: "
                                    "current_time = %d, begin_time = %d\n",
                                    static_cast<int>(now), static_cast<int>(begin_time_)));
        return rc_ = kTooClose;
    }
    // A shorter duration can end the reservation before now: start 10000 with 1800 ends at 11800,
    // which is refused at 12000.
    if (end_time_ < now) {
        note(kCheck, string::format("RESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: current_time = "
                                    "%d, end_time = %d\n",
                                    static_cast<int>(now), static_cast<int>(end_time_)));
        return rc_ = kTooClose;
    }
    // The minimum advance binds ordinary users, and only if machines must be looked at again.
    // Administrators pass, and so does a change of, say, the user list.
    if (!isQXadmin_ && change_machine_resources_ && start_time_ < now + advance) {
        note(kCheck, string::format("RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = "
                                    "%d, current_time = %d, start_time = %d\n",
                                    advance, setup_interval_, static_cast<int>(now), static_cast<int>(start_time_)));
        return rc_ = kTooClose;
    }
    if (firstOccurrenceMode()) {
        time_t next;
        {
            ReadGuard g(parent_->lock(), kFn);
            // The parent's schedule gives the start of the following occurrence. The changed one
            // may end exactly at that time but not later; a value of 0 or less sets no bound.
            next = parent_->schedule.timeAtIndex(target_->occurrence_id + 1);
        }
        if (next > 0 && end_time_ > next) {
            note(kCheck, kOverlapItself);
            return rc_ = kOverlap;
        }
    }
    return 0;
}

// For the recurring parent. Works out the next start, checks the period against now, the
// expiration and later occurrences, and leaves schedule_, start_time_ and the two change flags for
// changeReservation to apply.
int ChangeReservationInboundTransaction::checkRecurringTimes(time_t now, int advance) {
    time_t expiration;
    cmReservation* first;
    {
        ReadGuard g(target_->lock(), kFn);
        expiration = target_->expiration;
        first = static_cast<cmReservation*>(target_->first_occurrence);
        if (first == nullptr && target_->occurrence) first = target_;
        schedule_ = target_->schedule;
    }
    // 0 leaves the present expiration in force, and it is still used in the tests below.
    if (expiration_ > 0) {
        expiration_changed_ = true;
        expiration = expiration_;
    }
    // An expiration below 1 sets no limit. One that has been reached already is refused, whether
    // it is new or was there before.
    if (expiration >= 1 && now >= expiration) {
        note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: expiration = %d, current_time = %d\n",
                                    static_cast<int>(expiration), static_cast<int>(now)));
        return rc_;
    }
    if (first == nullptr) {
        note(kCheck, string::format("RESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n",
                                    reservation_id_.c_str()));
        return rc_ = kNotExist;
    }
    time_t f_start;
    int f_duration, k;
    Reservation_State_t f_state;
    {
        ReadGuard g(first->lock(), kFn);
        f_start = first->start_time;
        f_duration = first->duration;
        k = first->occurrence_id;
        f_state = first->state;
    }
    // Read from the present schedule, by the number after the first occurrence. A new recurrence
    // replaces it below.
    time_t next = schedule_.timeAtIndex(k + 1);
    const bool duration_change = duration_code_ == RESERVATION_DURATION || duration_code_ == RESERVATION_ADD_DURATION;
    // A waiting first occurrence is the next to start, so its own start is used. Once it is past
    // waiting, the change counts from the one after it.
    if (f_state == RESERVATION_WAITING) {
        start_time_ = f_start;
        if (duration_change && next > 0 && start_time_ + duration_ > next) {
            note(kCheck, kOverlapItself);
            return rc_ = kOverlap;
        }
    } else {
        start_time_ = next;
    }
    begin_time_ = start_time_ - setup_interval_;
    if (!recurrence_.empty()) {
        RecurringSchedule s;
        string why;
        // Parsed against now first, just to learn the next start and whether the text is valid;
        // the schedule to keep is made in the second call to set.
        if (s.set(recurrence_, now, &why) != RecurringSchedule::kOk) {
            note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: %s\n", why.c_str()));
            return rc_;
        }
        next = s.nextOccurrence(now);
        start_time_ = next;
        begin_time_ = next - setup_interval_;
        schedule_changed_ = true;
        // An occurrence past waiting keeps its time, so the new schedule's setup may not begin
        // before it ends. With a start of 10000 and a duration of 3600 that is 13600; a next start
        // of 14000 with 600 of setup begins at 13400 and is refused.
        if (f_state != RESERVATION_WAITING && begin_time_ < f_start + f_duration) {
            note(kCheck, "RESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservati      on "
                         "occurrence overlap with pre-occurrence.\n");
            return rc_;
        }
        // Its next start takes the number of the occurrence it replaces (the
        // waiting one, else the one after the running one), so the
        // occurrences made from it go on from there.
        const int n = std::max(0, f_state == RESERVATION_WAITING ? k : k + 1);
        // Set again from the start just found, which is then tied to its number. With k = 4, a
        // waiting occurrence gives n = 4 and a running one 5; a negative number is held at 0.
        if (s.set(recurrence_, next, &why) != RecurringSchedule::kOk || !s.backOffFirst(next, n)) {
            note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: recurrence = %s\n", recurrence_.c_str()));
            return rc_;
        }
        // Replaced only after both steps succeed, so until then schedule_ is still the copy of the
        // present schedule.
        schedule_ = s;
    }
    end_time_ = start_time_ + duration_;
    if (int rc = checkEndFits(); rc != 0) return rc;
    // A start exactly at the expiration is still allowed; a later one would leave no occurrence to
    // run.
    if (expiration >= 1 && start_time_ > expiration) {
        note(kCheck, "Can not modified in a way that would cause the reservation to immediately expire.\n");
        return rc_;
    }
    if (begin_time_ < now) {
        note(kCheck, string::format("RESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: "
                                    "current_time = %d, begin_time = %d\n",
                                    static_cast<int>(now), static_cast<int>(begin_time_)));
        return rc_ = kTooClose;
    }
    if (!isQXadmin_ && change_machine_resources_ && start_time_ < now + advance) {
        note(kCheck, string::format("RESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = "
                                    "%d, current_time = %d, start_time = %d\n",
                                    advance, setup_interval_, static_cast<int>(now), static_cast<int>(start_time_)));
        return rc_ = kTooClose;
    }
    // Walks up to kOccurrenceSteps gaps between later occurrences, since a schedule need not be
    // evenly spaced and one short gap is enough to refuse the change.
    if (change_time_period_ && next > 0) {
        time_t prev = next;
        for (int i = 0; i < kOccurrenceSteps; ++i) {
            // The search begins a minute past the previous occurrence, so that it moves on instead
            // of finding the same one again.
            const time_t n = schedule_.nextOccurrence(prev + 60);
            // Occurrences after the expiration will not run, so their spacing does not matter.
            if (n < 0 || (expiration != -1 && expiration > 0 && expiration < n)) break;
            // The gap must hold the next setup as well as the duration. Daily occurrences are
            // 86400 apart; with 600 of setup 85800 remain, so a duration of 86000 is refused.
            if (n - prev - setup_interval_ < duration_) {
                note(kCheck, kOverlapItself);
                return rc_ = kOverlap;
            }
            prev = n;
        }
    }
    return 0;
}

// Validates the node request by its code and works out, for the later choice of machines, the
// names to pick from, how many come and go, and count_after_. Without a node code nothing is
// touched.
int ChangeReservationInboundTransaction::checkNodes() {
    if (node_code_ <= 0) return 0;
    Vector<string> reserved;
    std::vector<std::vector<string>> alternates;
    {
        ReadGuard g(target_->lock(), kFn);
        // The lists are copied so that the long comparisons below run without the reservation's
        // lock.
        reserved = target_->reserved_nodes;
        alternates = target_->alternate_hosts;
    }
    count_after_ = reserved.size();
    const bool parent_mode = recurringParentMode();
    // The two helpers differ when there are no alternate lists: this one is then true and
    // in_any_alternate false, so neither a deletion nor an addition is refused on their account.
    auto in_all_alternates = [&](const string& h) {
        for (const std::vector<string>& l : alternates) {
            bool found = false;
            for (const string& n : l) found = found || n == h;
            if (!found) return false;
        }
        return true;
    };
    auto in_any_alternate = [&](const string& h) {
        for (const std::vector<string>& l : alternates)
            for (const string& n : l)
                if (n == h) return true;
        return false;
    };
    auto empty_list = [&]() {
        note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n",
                                    node_list_input_.size()));
        return rc_;
    };
    switch (node_code_) {
        case RESERVATION_BY_NODE:
            count_after_ = number_of_nodes_;
            if (number_of_nodes_ < 1) {
                note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: number_of_nodes = "
                                            "%d\n",
                                            number_of_nodes_));
                return rc_;
            }
            break;
        case RESERVATION_ADD_NUM_NODE:
            // A count of 0 is no error: the node change is dropped, and with no time change
            // either, the machines need not be looked at.
            if (number_of_nodes_ == 0) {
                note(kCheck, "number of nodes to add/delete is 0. Reserved nodes will not be changed.\n");
                node_code_ = -1;
                if (change_time_period_ == 0) change_machine_resources_ = 0;
                return 0;
            }
            // With 4 reserved nodes, -3 leaves 1 and sets to_be_deleted_ to 3, while -4 leaves 0
            // and is refused. A positive count makes to_be_deleted_ negative.
            count_after_ += number_of_nodes_;
            to_be_deleted_ = -number_of_nodes_;
            if (count_after_ < 1) {
                note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: "
                                            "number_of_nodes = %d, number changed = %d\n",
                                            reserved.size(), number_of_nodes_));
                return rc_;
            }
            break;
        case RESERVATION_BY_HOSTLIST:
            if (node_list_input_.size() == 0) return empty_list();
            working_list_ = node_list_input_;
            for (int i = 0; i < node_list_input_.size(); ++i)
                if (!listed(reserved, node_list_input_[i])) {
                    note(kCheck, string::format("RESERVATION_BY_HOSTLIST: %s is not yet a reserved node of reservation "
                                                "%s.\n",
                                                node_list_input_[i].c_str(), reservation_id_.c_str()));
                    ++to_be_added_;
                }
            // Present nodes a, b, c and a list of b, d: d is one to be added, and 3 + 1 - 2 gives
            // two to be deleted, a and c.
            to_be_deleted_ = reserved.size() + to_be_added_ - node_list_input_.size();
            count_after_ = node_list_input_.size();
            break;
        case RESERVATION_ADD_HOSTS:
            if (node_list_input_.size() == 0) return empty_list();
            // For a recurring parent a host that is in any of the alternate lists counts as
            // reserved already, not just one in the main list.
            for (int i = 0; i < node_list_input_.size(); ++i)
                if (listed(reserved, node_list_input_[i]) || (parent_mode && in_any_alternate(node_list_input_[i]))) {
                    note(kCheck, "RESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved node "
                                 "already.\n");
                    return rc_;
                }
            // The new hosts come first in the working list and the present nodes after them, so
            // both take part in the later choice.
            working_list_ = node_list_input_;
            for (int i = 0; i < reserved.size(); ++i) working_list_.insert(reserved[i]);
            to_be_added_ = node_list_input_.size();
            count_after_ = working_list_.size();
            break;
        case RESERVATION_DEL_HOSTS:
            if (node_list_input_.size() == 0) return empty_list();
            // At least one node must stay. With 3 reserved, naming 2 is possible and naming 3 is
            // not.
            if (reserved.size() <= node_list_input_.size()) {
                note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, number of "
                                            "nodes to be deleted is not less than the total number of reserved "
                                            "nodes(%d)\n",
                                            node_list_input_.size(), reserved.size()));
                return rc_;
            }
            working_list_ = reserved;
            for (int i = 0; i < node_list_input_.size(); ++i) {
                const string& h = node_list_input_[i];
                // For a recurring parent the host must be in the main list and in every alternate
                // list, so that its removal means the same for each of them.
                if (!listed(reserved, h) || (parent_mode && !in_all_alternates(h))) {
                    note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) must be a "
                                                "reserved node of reservation %s already.\n",
                                                h.c_str(), reservation_id_.c_str()));
                    return rc_;
                }
                // Searched again after each removal so that no second entry of the same name stays
                // behind.
                for (int at = working_list_.locate(h, 0); at >= 0; at = working_list_.locate(h, 0))
                    working_list_.remove(at);
            }
            to_be_deleted_ = node_list_input_.size();
            count_after_ = working_list_.size();
            break;
        case RESERVATION_BY_JOBSTEP:
            // The step's own nodes are not counted here, so count_after_ stays at the present
            // number.
            if (int rc = checkStep(); rc != 0) return rc;
            break;
        case RESERVATION_BY_ZB_CNODE:
            if (number_of_zb_cnodes_ < 1) {
                note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_ZB_CNODE: "
                                            "number_of_zb_cnodes = %d\n",
                                            number_of_zb_cnodes_));
                return rc_;
            }
            // checkTorrix reads this to decide whether the request fits the kind of reservation.
            torrix_ = true;
            break;
        default: break;
    }
    if (node_code_ == RESERVATION_BY_HOSTLIST || node_code_ == RESERVATION_ADD_HOSTS ||
        node_code_ == RESERVATION_DEL_HOSTS)
        note(kCheck, string::format("Change reservation %s: %d to be added; %d to be deleted; %d to be selected.\n",
                                    reservation_id_.c_str(), to_be_added_, to_be_deleted_, working_list_.size()));
    return 0;
}

// Finds the step and keeps it in step_, which bindSteps uses after the change. Also sets torrix_
// when the step is of that kind.
int ChangeReservationInboundTransaction::checkStep() {
    if (job_step_.empty()) {
        note(kCheck, string::format("RESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = "
                                    "%d\n",
                                    job_step_.length()));
        return rc_;
    }
    // A copy, because the lookup takes a pointer to a string it may write to.
    string key = job_step_;
    step_ = Ref<cmStep>::adopt(ProcessView::current()->steps().find_r(&key), kFn);
    if (!step_) {
        note(kCheck, string::format("Step %s is not found.\n", job_step_.c_str()));
        return rc_ = kNoStep;
    }
    cmStep* s = step_.get();
    // Held to the end of the method, so the permission and the step's properties are judged on one
    // unchanging state.
    StepWriteGuard g(s, kFn, __LINE__);
    if (!isQXadmin_ && check_permission(requestor_.c_str(), s) == 0) {
        note(kCheck, string::format("RESERVATION_NO_PERMISSION: %s has no permission to use step %s.\n",
                                    requestor_.c_str(), job_step_.c_str()));
        return rc_ = kNoPermission;
    }
    if (s->stepVars() && (s->stepVars()->flags & SV_COSCHEDULE) != 0) return rc_ = kCoscheduled;
    if (s->_scale_across_step_data != nullptr) return rc_ = kScaleAcross;
    // Refused only if the request itself asks for soft binding; a request that names no method
    // passes here.
    if (s->recurring && binding_method_ == Reservation::SOFT_BINDING) return rc_ = kSoftRecurring;
    if (s->isTorrix()) {
        torrix_ = true;
        note(kCheck, string::format("%s is a torrix job step.\n", job_step_.c_str()));
    }
    return 0;
}

// The resources asked for must be of the kind the reservation holds: Torrix ones need a
// reservation with a partition, others one without. A change that leaves the nodes alone skips
// this test.
int ChangeReservationInboundTransaction::checkTorrix() {
    bool partition;
    {
        ReadGuard g(target_->lock(), kFn);
        partition = target_->_reservation_zb_partition != nullptr;
    }
    if (node_code_ > 0) {
        if (torrix_) {
            if (ProcessView::current()->torrixManager() == nullptr) {
                note(kCheck, "Torrix is absent for a Torrix reservation request.\n");
                return rc_ = kNothingSuitable;
            }
            if (!partition) {
                note(kCheck, "RESERVATION_REQUEST_DATA_NOT_VALID: A non-ZB reservation cannot be changed to reserve ZB "
                             "resources.\n");
                return rc_;
            }
        } else if (partition) {
            note(kCheck, "RESERVATION_REQUEST_DATA_NOT_VALID: A ZB reservation cannot be changed to reserve non-ZB "
                         "resources.\n");
            return rc_;
        }
    }
    // A new period for a partition reservation also needs Torrix handling, though no nodes were
    // asked for. Set earlier, it would let an ordinary node request on such a reservation pass the
    // test above.
    if (change_time_period_ && partition) torrix_ = true;
    return 0;
}

// Runs on the values checkRequest left, and is the step that fills user_rec_ and group_rec_.
// Unlike the helpers of checkRequest it starts from rc_ = 0, so each refusal here must set its own
// code.
int ChangeReservationInboundTransaction::checkLimits() {
    ProcessView* p = ProcessView::current();
    rc_ = 0;
    string owner, group;
    UserRec* user = nullptr;
    GroupRec* grp = nullptr;
    bool provision;
    time_t first_time;
    {
        // An occurrence is judged by its parent's owner, group, records and schedule, as the
        // parent is what was made by the owner.
        cmReservation* holder = firstOccurrenceMode() && target_->occurrence ? parent_ : target_;
        ReadGuard g(holder->lock(), kFn);
        owner = holder->owner;
        group = holder->group;
        user = holder->user_rec;
        grp = holder->group_rec;
        provision = holder->provision;
        // The expiration limit is measured from here: the schedule's start for a recurring
        // reservation, else the reservation's own start.
        first_time = holder->schedule.empty() ? holder->start_time : holder->schedule.start();
    }
    const bool duration_change = duration_code_ == RESERVATION_DURATION || duration_code_ == RESERVATION_ADD_DURATION;
    if (owner_code_ > 0) {
        user = p->user(new_owner_.c_str());
        // Tested only for a new owner, as the present one already has this reservation in the
        // count. With a maximum of 3 and 3 held the change is refused, and a maximum of 0 refuses
        // any; a negative one is skipped here.
        if (user->max_reservations >= 0 && user->cur_total_reservations >= user->max_reservations) {
            note(kLimits, string::format("RESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, "
                                         "cur_total_reservations = %d\n",
                                         user->name, user->max_reservations, user->cur_total_reservations));
            return rc_ = kUserLimit;
        }
    } else if (user == nullptr) {
        user = p->user(owner.c_str());
    }
    // An unchanged duration under an unchanged owner is not tested again, so a limit lowered later
    // does not block other changes. A duration equal to the limit passes.
    if ((owner_code_ > 0 || duration_change) && user->max_reservation_duration >= 0 &&
        user->max_reservation_duration < duration_) {
        note(kLimits, string::format("RESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
                                     "max_reservation_duration (%d seconds) allowed for user %s\n",
                                     duration_, user->max_reservation_duration, user->name));
        return rc_ = kTooLong;
    }
    if (group_code_ > 0) {
        grp = p->group(new_group_.c_str());
        if (grp->max_reservations >= 0 && grp->cur_total_reservations >= grp->max_reservations) {
            note(kLimits, string::format("RESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, "
                                         "cur_total_reservations = %d\n",
                                         grp->name, grp->max_reservations, grp->cur_total_reservations));
            return rc_ = kGroupLimit;
        }
    } else if (grp == nullptr) {
        // A reservation without a group is held to the limits of the group named default.
        grp = p->group(group.empty() ? "default" : group.c_str());
    }
    if ((group_code_ > 0 || duration_change) && grp->max_reservation_duration >= 0 &&
        grp->max_reservation_duration < duration_) {
        note(kLimits, string::format("RESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the "
                                     "max_reservation_duration (%d seconds) allowed for group %s\n",
                                     duration_, grp->max_reservation_duration, grp->name));
        return rc_ = kTooLong;
    }
    // A negative maximum was skipped by the count tests above, so it is caught here: one of the
    // two, user or group, must have a maximum of 0 or more for the pair to own a reservation.
    if ((owner_code_ > 0 || group_code_ > 0) && user->max_reservations < 0 && grp->max_reservations < 0) {
        note(kLimits, string::format("RESERVATION_NO_PERMISSION: The new user/group combination can not own a "
                                     "reservation: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = "
                                     "%d\n",
                                     user->name, user->max_reservations, grp->name, grp->max_reservations));
        return rc_ = kNoPermission;
    }
    // A value of -1 on either side switches the test off for both. Otherwise the smaller one
    // holds: 2592000 and 864000 seconds give 864000, shown as 10 days.
    if (expiration_ > 0 && target_->recurring && user->max_reservation_expiration != -1 &&
        grp->max_reservation_expiration != -1) {
        const int limit = std::min(user->max_reservation_expiration, grp->max_reservation_expiration);
        if (expiration_ - first_time > limit) {
            note(kLimits, string::format("RESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the "
                                         "max_reservation_expiration (%d days) allowed\n",
                                         limit / 86400));
            return rc_ = kExpireTooLong;
        }
    }
    if (provision && node_code_ == RESERVATION_BY_JOBSTEP) {
        dprintfx(0, D2_RESERVATION,
                 "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag set cannot reserve "
                 "nodes by JCF or jobstep.\n",
                 "int ChangeReservationInboundTransaction::checkLimits()");
        return rc_ = kNotValid;
    }
    // Stored only when all limits have passed; changeReservation hands them on with the owner and
    // group change, also when just one of the two is new.
    user_rec_ = user;
    group_rec_ = grp;
    return rc_ = 0;
}
