// The make-reservation request: the record read, checked against the limits, machines planned in virtual time, the reservation registered and answered.
#include "cm/requests/MakeReservation.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>
#include <string>

#include "api/QxReservation.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/ReservationRegistry.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/queues/ReservationHooks.h"
#include "cm/requests/ReservationGroupRule.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/TorrixReservations.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/ReservationVirtualTime.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "config/Stanza.h"
#include "job/step/StepVars.h"
#include "job/torrix/ZbPartition.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

namespace {

// The names below tag log lines, lock guards and reference holds, so that a waiting lock or a held
// reference can be traced to the step that took it. They have no effect on the outcome.
constexpr const char* kFn = "RES: MakeReservationInboundTransaction::do_command";
constexpr const char* kCheck = "RES: MakeReservationInboundTransaction::checkRequest: ";
constexpr const char* kLimits = "RES: MakeReservationInboundTransaction::checkLimits: ";
constexpr const char* kNotValid = "RES: MakeReservationInboundTransaction::checkRequest: RESERVATION_REQUEST_DATA_NOT_VALID: ";
constexpr const char* kRelease = "virtual MakeReservationInboundTransaction::~MakeReservationInboundTransaction()";

// Reason codes of the request: zero is success and a negative value names the refusal. The code a
// stage leaves in rc_ is what do_command sends back through answer() and logs through text(), so
// changing a number changes what the requester sees.
constexpr int kLimitExceeded = -1, kTooClose = -2, kCantTransmit = -5, kGroupLimit = -6, kUserLimit = -7,
              kNoResources = -13, kNotSupported = -14, kNoStep = -15, kStepNotIdle = -16, kNotValid18 = -18,
              kNoPermission = -19, kTooLong = -20, kCoscheduled = -32, kExpireTooLong = -37, kOccurrenceOverlap = -39,
              kRecurringSoft = -40, kScaleAcross = -41, kNoLaterSpace = -38;
// The values of parms_.data_type that are accepted. The switch in checkRequest refuses any other,
// so a new kind needs a case there as well as in the selection methods.
constexpr int kByNode = 4, kByHostList = 6, kByJobStep = 9, kByZbCnode = 21;
// Bounds the self-overlap test in checkLimits. A schedule without an expiration may have no last
// occurrence, so the loop there needs an end of its own.
constexpr int kGapsExamined = 60;

// Seconds before the start at which a reservation begins to hold its resources; it is subtracted
// from start times all through this code. Without a cluster configuration it is 0, and the
// reservation then begins at its start time.
int setupTime() {
    QxClusterConfig* c = QxConfig::this_cluster;
    return c ? c->reservation_setup_time() : 0;
}

// In minutes, unlike the setup time; checkRequest multiplies it by 60 before comparing it with
// clock values.
int minAdvanceMinutes() {
    QxClusterConfig* c = QxConfig::this_cluster;
    return c ? c->reservation_min_advance_time() : 0;
}

bool torrixSupport() {
    QxClusterConfig* c = QxConfig::this_cluster;
    return c && c->torrix_enabled();
}

const char* text(int rc) { return reservation_rc(rc); }

// Compares position by position, so the same names in another order count as different. Two empty
// lists are equal.
bool sameNames(const Vector<string>& a, const Vector<string>& b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i)
        if (strcmpx(a[i].c_str(), b[i].c_str()) != 0) return false;
    return true;
}

// Whether two partitions are made of the same base partitions and node cards.
bool sameResources(const ZbPartition& a, const ZbPartition& b) {
    return sameNames(a.bps, b.bps) && sameNames(a.node_cards, b.node_cards);
}

// ctime_r ends its text with a newline, which is why the duplicate message in checkRequest has
// none of its own. The function needs at least 26 bytes of buffer; the zero fill leaves an empty
// string if it writes nothing.
string ctimeOf(time_t t) {
    char buf[64] = {};
    ::ctime_r(&t, buf);
    return string(buf);
}

}  // namespace

MakeReservationInboundTransaction::MakeReservationInboundTransaction(QxStream& s, Machine* peer)
    : UserCommand(s, peer) {}

// Lets go of the machines, the partition and the step before the negotiator thread is tapped, so
// that this request holds none of them by the time that thread is signalled. With no current
// ProcessView there is nobody to tap.
MakeReservationInboundTransaction::~MakeReservationInboundTransaction() {
    selected_.reset();
    partition_.reset(kRelease);
    step_.reset(kRelease);
    if (ProcessView* p = ProcessView::current()) p->tapNegotiatorThread();
}

// Takes the sender from the connection and not from the request's own schedd_host field. The peer
// has to be a known cmMachine whose configuration stanza sets schedd_runs_here to true; a missing
// stanza, a missing field and a false value all refuse.
bool MakeReservationInboundTransaction::fromScheddOfThisCluster() {
    auto* from = dynamic_cast<cmMachine*>(static_cast<Machine*>(this->peer));
    const char* name = from ? from->name().c_str() : nullptr;
    StanzaRef s = name ? QxConfig::find_stanza(name, static_cast<int>(StanzaKind::Machine), kFn) : StanzaRef();
    if (s && s->has_field("schedd_runs_here") && s->get_bool("schedd_runs_here")) return true;
    dprintfx(D_ALWAYS, 0, "MakeReservation from %s refused: %s.\n", name && *name ? name : "an unknown machine",
             name ? "the machine's stanza runs no schedd" : "the connection comes from no known machine");
    return false;
}

// Runs the stages in order: receive, checkRequest, checkLimits,
// prepareResourceSpaceForSelectResources, selectMachines, selectTorrixResources, makeReservation.
// Each stage runs only while rc_ is still 0, and the two selection stages divide the work:
// whichever does not fit the request returns 0 at once. Success is answered inside
// makeReservation, while failures and duplicates are answered at the end, after the locks are
// released.
void MakeReservationInboundTransaction::do_command() {
    (void)JobStartPreemptCollection::theInstance();
    dprintfx(D_ALWAYS, 0, "RES: Got MakeReservationCmd from Schedd\n");
    dprintfx(0, D2_TRANSACTION, "@@@ MakeReservation\n");
    ProcessView* p = open_reservation_request("MakeReservationCmd");
    if (p == nullptr) return;
    // The owner and the administrator mark are the schedd's word, from the
    // command's credential: believed from a schedd of this cluster only.
    if (!fromScheddOfThisCluster()) {
        answer(kNoPermission);
        return;
    }
    if (receiveRequestfromSchedd() != 0) {
        dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: receiveRequestfromSchedd failed.\n");
        answer(kCantTransmit);
        return;
    }
    // Set when makeReservation has sent its own answer, so that the code after the locked block
    // does not send a second one.
    bool answered = false;
    {
        // The machine tables, the cloud machine tables and the queues are locked in this order and
        // stay locked from the first check to the registration. Other holders of the queues lock
        // therefore cannot change the queues between a passed check and the reservation that
        // relies on it. Keep the order when adding a lock.
        ReadGuard sp(p->machines().lock, kFn);
        ReadGuard cloud(p->cloudMachines().lock, kFn);
        dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", kFn);
        UpdateQueuesGuard q(kFn);
        dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", kFn);
        // The accessor gives a reference to a shared flag. It is switched off for the length of
        // the planning, and the earlier value is put back below instead of a plain true, so a flag
        // that was already off stays off.
        const bool interrupts = p->fastpathInterruptEnabled();
        p->fastpathInterruptEnabled() = false;
        // Optional so that a request refused by the checks does not take this lock at all, and so
        // that it can be released by hand before the interrupt flag is restored and the outer
        // guards end.
        std::optional<WriteGuard> collection;
        rc_ = checkRequest();
        if (rc_ == 0) rc_ = checkLimits();
        if (rc_ == 0) {
            rc_ = prepareResourceSpaceForSelectResources();
            collection.emplace(JobStartPreemptCollection::theInstance()->lock, kFn);
        }
        if (rc_ == 0) rc_ = selectMachines();
        if (rc_ == 0) rc_ = selectTorrixResources();
        if (rc_ == 0) {
            rc_ = makeReservation();
            answered = rc_ == 0;
        }
        // plan_ is set once the resource space is prepared, so it is null after an earlier
        // refusal. The plan belongs to the scheduler and outlives this request: the virtual space
        // entered for reservations has to be cleared and the reservations-only mode switched off
        // on success and failure alike, or later planning would work on this request's leftovers.
        if (plan_) {
            reservation_planning::clearReservationVirtualSpace(*plan_);
            plan_->setReservationsOnly(false);
        }
        collection.reset();
        p->fastpathInterruptEnabled() = interrupts;
        dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", kFn);
    }
    if (answered) return;
    // A request whose ID is already registered is answered with 0, so a repeated request gets the
    // same answer as the first one and creates nothing new. checkRequest had to return a nonzero
    // code to stop the later stages, and that code is replaced here.
    if (exists_) {
        rc_ = 0;
        dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: reservation %s is already created.\n", id_.c_str());
    } else {
        dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: failed to create reservation %s: reason code = %d(%s).\n",
                 id_.c_str(), rc_, text(rc_));
    }
    answer(rc_);
}

// Decodes the request and consumes the rest of its record, then derives id_, recurring_ and
// schedule_, which the later stages read. Returns nonzero only when the data cannot be read; bad
// values are left for checkRequest.
int MakeReservationInboundTransaction::receiveRequestfromSchedd() {
    stream->decode();
    Element* e = &parms_;
    if (!Element::route_decode(*stream, e) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0,
                 "RES: MakeReservationInboundTransaction::receiveRequestfromSchedd: Cannot receive reservation "
                 "request.\n");
        return -1;
    }
    // The ID is built from the sending host and its own number: host "n1" with number 7 gives
    // "n1.7.r". checkRequest looks for duplicates under this name.
    id_ = string::format("%s.%d.r", parms_.schedd_host.c_str(), parms_.reservation_number);
    recurring_ = parms_.recurrence.length() > 0;
    if (recurring_) {
        // A schedule that cannot be set is left for checkRequest to refuse.
        const time_t from = parms_.start_time > 0 ? parms_.start_time : ::time(nullptr);
        // For a recurring request the start time is replaced by the first occurrence the schedule
        // yields. A first occurrence beyond the 32-bit range is held at INT_MAX, and checkRequest
        // then refuses it, because any positive duration added to INT_MAX exceeds the range.
        if (schedule_.set(parms_.recurrence, from) == RecurringSchedule::kOk) {
            const time_t first = schedule_.timeAtIndex(0);
            parms_.start_time = first > INT_MAX ? INT_MAX : static_cast<int>(first);
        }
    } else {
        // A one-time reservation has no expiration, so whatever the request carried is overwritten
        // with the "none" value.
        parms_.expiration = -1;
    }
    user_name = parms_.owner;
    dprintfx(0, D2_RESERVATION,
             "RES: MakeReservationCmd: MakeReservationInboundTransaction::receiveRequestfromSchedd: Received request to "
             "make reservation %s\n",
             id_.c_str());
    return 0;
}

// Validates the fields and returns a reason code, which it also leaves in rc_. Besides the verdict
// it sets state for the later stages: exists_ for a duplicate, step_ for a request by job step,
// and torrix_, which decides which selection method does the work.
int MakeReservationInboundTransaction::checkRequest() {
    // The default verdict: a plain "return rc_" below means "request data not valid". Paths with a
    // more exact reason assign it as they return, and only the last line sets 0.
    rc_ = kNotValid18;
    ProcessView* p = ProcessView::current();
    if (ReservationRef r = p->findReservation(id_, "int MakeReservationInboundTransaction::checkRequest()")) {
        dprintfx(D_ALWAYS, 0,
                 "%sThe requested reservation ID is duplicate of existing reservation %s: owner=%s, start_time=%s",
                 kCheck, r->reservation_id.c_str(), r->owner.c_str(), ctimeOf(r->start_time).c_str());
        exists_ = true;
        return rc_;
    }
    // The start of a recurring request is not tested here, since it comes from the schedule; an
    // unusable schedule is caught by the next test. A duration of 0 is refused for both kinds.
    if ((!recurring_ && parms_.start_time <= 0) || parms_.duration <= 0) {
        dprintfx(D_ALWAYS, 0, "%sstart_time = %d, duration = %d\n", kNotValid, parms_.start_time, parms_.duration);
        return rc_;
    }
    if (recurring_ && schedule_.empty()) {
        dprintfx(D_ALWAYS, 0, "%srecurrence = %s\n", kNotValid, parms_.recurrence.c_str());
        return rc_;
    }
    // Its end is held in 32 bits wherever it is planned: past 2038 it would wrap.
    if (int64_t{parms_.start_time} + parms_.duration > INT_MAX) {
        dprintfx(D_ALWAYS, 0,
                 "%sstart_time = %d, duration = %d: the reservation would end after 01/19/2038 03:14 UTC.\n", kNotValid,
                 parms_.start_time, parms_.duration);
        return rc_;
    }
    // -1 is no expiration.
    if (recurring_ && parms_.expiration < -1) {
        dprintfx(D_ALWAYS, 0, "%sexpiration = %d\n", kNotValid, parms_.expiration);
        return rc_;
    }
    // Expired before its first occurrence, it would still run that one.
    if (recurring_ && parms_.expiration >= 0 && parms_.expiration < parms_.start_time) {
        dprintfx(D_ALWAYS, 0, "%sexpiration = %d, first occurrence = %d\n", kNotValid, parms_.expiration,
                 parms_.start_time);
        return rc_;
    }
    // Mode is a set of four flag bits, so 0 to 15 covers every combination. That neither binding
    // bit is set is allowed here; makeReservation then chooses firm binding.
    if (parms_.mode < 0 || parms_.mode > 15) {
        dprintfx(D_ALWAYS, 0, "%smode = %d\n", kNotValid, parms_.mode);
        return rc_;
    }
    if (parms_.owner.empty() || parms_.qx_group.empty() || parms_.schedd_host.empty() || parms_.submit_host.empty()) {
        dprintfx(D_ALWAYS, 0, "%sowner:%s qx_group:%s schedd_host:%s submit_host:%s\n", kNotValid,
                 parms_.owner.c_str(), parms_.qx_group.c_str(), parms_.schedd_host.c_str(),
                 parms_.submit_host.c_str());
        return rc_;
    }
    // The groups that may use the reservation are held to the rule of the
    // owning group, as the change request holds them.
    for (int i = 0; i < parms_.groups.size(); ++i)
        if (!owner_may_use_group(parms_.owner, parms_.groups[i], kCheck)) {
            dprintfx(D_ALWAYS, 0, "%sgroup %s is not a configured group.\n", kNotValid, parms_.groups[i].c_str());
            return rc_;
        }
    switch (parms_.data_type) {
    case kByNode:
        if (parms_.number_of_nodes <= 0) {
            dprintfx(D_ALWAYS, 0, "%snumber_of_nodes = %d\n", kNotValid, parms_.number_of_nodes);
            return rc_;
        }
        break;
    case kByHostList:
        if (parms_.node_list.size() == 0) {
            dprintfx(D_ALWAYS, 0, "%snode_list.size() = %d\n", kNotValid, parms_.node_list.size());
            return rc_;
        }
        break;
    case kByJobStep: {
        if (parms_.job_step.empty()) {
            dprintfx(D_ALWAYS, 0, "%sjob_step.length() = %d\n", kNotValid, parms_.job_step.length());
            return rc_;
        }
        string key = parms_.job_step;
        // The lookup result is adopted, so step_ takes over the reference that came with it. It is
        // kept until the destructor, because the selection methods and bindSteps use the step long
        // after this method has returned.
        step_ = Ref<cmStep>::adopt(p->steps().find(&key), kRelease);
        if (!step_) return rc_ = kNoStep;
        cmStep* s = step_.get();
        // The step's lock covers the tests to the end of this case and is dropped on each early
        // return. The selection methods lock the step again and check there that it is idle, which
        // is not tested here.
        StepWriteGuard g(s, "int MakeReservationInboundTransaction::checkRequest()", __LINE__);
        // An administrator may reserve for any step; for others check_permission decides, with 0
        // meaning refusal.
        if (!parms_.isQXadmin && check_permission(parms_.owner.c_str(), s) == 0) return rc_ = kNoPermission;
        if (BackfillPlan::isCoscheduled(s)) return rc_ = kCoscheduled;
        if (s->_scale_across_step_data != nullptr) return rc_ = kScaleAcross;
        // A recurring step cannot be combined with soft binding. The test looks at the mode as
        // requested, before makeReservation fills in a default.
        if (s->recurring && (parms_.mode & Reservation::SOFT_BINDING)) return rc_ = kRecurringSoft;
        if (s->isTorrix()) {
            torrix_ = true;
            dprintfx(0, D2_RESERVATION, "%s%s is a torrix job step.\n", kCheck, s->id.c_str());
        }
        break;
    }
    case kByZbCnode:
        if (parms_.number_of_zb_cnodes <= 0) {
            dprintfx(D_ALWAYS, 0, "%snumber_of_zb_cnodes = %d\n", kNotValid, parms_.number_of_zb_cnodes);
            return rc_;
        }
        torrix_ = true;
        break;
    default:
        dprintfx(D_ALWAYS, 0, "%sdata_type = %d\n", kNotValid, parms_.data_type);
        return rc_;
    }
    // Placed after the switch because torrix_ is known only there: a cnode request sets it
    // directly, while a job step request sets it once the step has been found.
    if (torrix_ && !torrixSupport()) {
        dprintfx(D_ALWAYS, 0, "%sTorrix is absent for a Torrix reservation request.\n", kCheck);
        return rc_ = kNoResources;
    }
    const int advance_min = minAdvanceMinutes();
    const int setup = setupTime();
    const int64_t now = ::time(nullptr);
    const int64_t advance = int64_t{advance_min} * 60;
    // Keeps the earliest permitted start within 32 bits before it is compared with start_time. A
    // very large configured advance ends here, with "not valid" instead of "too close".
    if (now + advance > INT_MAX) {
        dprintfx(D_ALWAYS, 0, "%sRESERVATION_MIN_ADVANCE_TIME = %d, current_time = %d, start_time = %d\n", kNotValid,
                 advance_min, static_cast<int>(now), parms_.start_time);
        return rc_;
    }
    // Two separate distances must hold, and the larger one decides. With an advance of 30 minutes
    // and a setup time of 3600 seconds, a start 2400 seconds from now passes the first test (2400
    // is at least 1800) but fails the second, because setup would have to begin 1200 seconds ago.
    if (parms_.start_time < now + advance || int64_t{parms_.start_time} - setup < now) {
        dprintfx(D_ALWAYS, 0,
                 "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %d, RESERVATION_SETUP_TIME = %d, "
                 "current_time = %d, start_time = %d\n",
                 kCheck, advance_min, setup, static_cast<int>(now), parms_.start_time);
        return rc_ = kTooClose;
    }
    return rc_ = 0;
}

bool MakeReservationInboundTransaction::ownerMayUseGroup() const {
    return owner_may_use_group(parms_.owner, parms_.qx_group, kLimits);
}

// Checks the request against the cluster, the user and the group, in that order, and stops at the
// first refusal. The counters read here are raised only after registration, through initializeCM.
// For a recurring request it may also fill in parms_.expiration, which the planning stages then
// use.
int MakeReservationInboundTransaction::checkLimits() {
    QxClusterConfig* c = QxConfig::this_cluster;
    const int max_total = c ? c->max_reservations() : -1;
    // A negative maximum means no limit, while 0 permits no reservation at all, since a count of 0
    // already reaches it.
    if (max_total >= 0 && cmReservation::cur_total_reservations >= max_total) {
        dprintfx(D_ALWAYS, 0, "%sRESERVATION_LIMIT_EXCEEDED: MAX_RESERVATIONS = %d, cur_total_reservations = %d\n",
                 kLimits, max_total, cmReservation::cur_total_reservations);
        return rc_ = kLimitExceeded;
    }
    ProcessView* p = ProcessView::current();
    // Both records are kept in members, not locals, because makeReservation hands them to
    // initializeCM to charge the reservation. If either is missing the request is refused, as
    // there would be nothing to check or charge.
    user_rec_ = p->getUser(parms_.owner.c_str());
    group_rec_ = p->getGroup(parms_.qx_group.c_str());
    if (!user_rec_ || !group_rec_) return rc_ = kNotValid18;
    const UserRec& u = *user_rec_;
    const GroupRec& g = *group_rec_;
    // The group is charged for the reservation, so it is checked as the
    // owner is: one the owner may use, within its limits.
    if (!ownerMayUseGroup()) {
        dprintfx(D_ALWAYS, 0, "%sRESERVATION_NO_PERMISSION: user %s may not use group %s\n", kLimits, u.name, g.name);
        return rc_ = kNoPermission;
    }
    // The count excludes the reservation being requested, hence the "greater or equal": with a
    // maximum of 2 and 2 in use, this would be the third.
    if (u.max_reservations >= 0 && u.cur_total_reservations >= u.max_reservations) {
        dprintfx(D_ALWAYS, 0, "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
                 kLimits, u.name, u.max_reservations, u.cur_total_reservations);
        return rc_ = kUserLimit;
    }
    if (g.max_reservations >= 0 && g.cur_total_reservations >= g.max_reservations) {
        dprintfx(D_ALWAYS, 0,
                 "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n",
                 kLimits, g.name, g.max_reservations, g.cur_total_reservations);
        return rc_ = kGroupLimit;
    }
    // A duration equal to the maximum is allowed; only a longer one is refused. The same holds for
    // the group below.
    if (u.max_reservation_duration >= 0 && u.max_reservation_duration < parms_.duration) {
        dprintfx(D_ALWAYS, 0,
                 "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration (%d "
                 "seconds) allowed for user %s\n",
                 kLimits, parms_.duration, u.max_reservation_duration, u.name);
        return rc_ = kTooLong;
    }
    if (g.max_reservation_duration >= 0 && g.max_reservation_duration < parms_.duration) {
        dprintfx(D_ALWAYS, 0,
                 "%sRESERVATION_TOO_LONG: The requested duration (%d seconds) exceeds the max_reservation_duration (%d "
                 "seconds) allowed for group %s\n",
                 kLimits, parms_.duration, g.max_reservation_duration, g.name);
        return rc_ = kTooLong;
    }
    if (recurring_) {
        const int64_t first = schedule_.timeAtIndex(0);
        if (parms_.expiration != -1) {
            // Limits on the expiration are spans in seconds counted from the first occurrence, not
            // from now. With a limit of 864000, an expiration 10 days after the first occurrence
            // passes and one second more is refused; the log divides by 86400 to show days.
            if (u.max_reservation_expiration >= 0 && u.max_reservation_expiration < parms_.expiration - first) {
                dprintfx(D_ALWAYS, 0,
                         "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the max_reservation_expiration "
                         "(%d days) allowed for user %s\n",
                         kLimits, u.max_reservation_expiration / 86400, u.name);
                return rc_ = kExpireTooLong;
            }
            if (g.max_reservation_expiration >= 0 && g.max_reservation_expiration < parms_.expiration - first) {
                dprintfx(D_ALWAYS, 0,
                         "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the max_reservation_expiration "
                         "(%d days) allowed for group %s\n",
                         kLimits, g.max_reservation_expiration / 86400, g.name);
                return rc_ = kExpireTooLong;
            }
        } else {
            const int v = std::min(u.max_reservation_expiration, g.max_reservation_expiration);
            if (v != -1) {
                const int64_t e = first + v;
                parms_.expiration = e > INT_MAX ? INT_MAX : static_cast<int>(e);
            }
        }
        const int setup = setupTime();
        int64_t prev = first;
        // Checks that each occurrence ends before the setup of the next one begins. With a
        // duration of 3600 and a setup time of 600, occurrences 4200 seconds apart just fit (4200
        // - 600 = 3600), while 4000 seconds apart leaves 3400 and is refused.
        for (int gap = 0; gap < kGapsExamined; ++gap) {
            // The search resumes a minute after the previous occurrence so that the schedule does
            // not return that same occurrence again.
            const int64_t next = schedule_.nextOccurrence(static_cast<time_t>(prev + 60));
            if (next < 0 || (parms_.expiration != -1 && next > parms_.expiration)) break;
            if (next - prev - setup < parms_.duration) {
                dprintfx(D_ALWAYS, 0, "%sRESERVATION_OCCURRENCE_OVERLAP: The requested occurrence overlap with itself.\n",
                         kLimits);
                return rc_ = kOccurrenceOverlap;
            }
            prev = next;
        }
    }
    // A maximum below 0 passed the user and group tests above, but it grants nothing by itself: at
    // least one of the two records must have a maximum set. A user at -1 in a group at 5 may
    // reserve; with both at -1 the request is refused.
    if (u.max_reservations < 0 && g.max_reservations < 0) {
        dprintfx(D_ALWAYS, 0, "%sRESERVATION_NO_PERMISSION: UserRec %s, max_reservations = %d; GroupRec %s, max_reservations = %d\n",
                 kLimits, u.name, u.max_reservations, g.name, g.max_reservations);
        return rc_ = kNoPermission;
    }
    if (parms_.data_type == kByJobStep && parms_.provision_flag) {
        dprintfx(D_ALWAYS, 0,
                 "RES: %s RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag set cannot reserve "
                 "nodes by JCF or jobstep.\n",
                 "MakeReservationInboundTransaction::checkLimits");
        return rc_ = kNotValid18;
    }
    return rc_ = 0;
}

// The start all planning is based on. For a recurring request it is the schedule's first
// occurrence, the value receiveRequestfromSchedd also put into parms_.start_time.
time_t MakeReservationInboundTransaction::firstStart() const {
    return recurring_ ? schedule_.timeAtIndex(0) : static_cast<time_t>(parms_.start_time);
}

cmMachine::RESPrio MakeReservationInboundTransaction::whoCanReserve() const {
    return parms_.isQXadmin ? cmMachine::RES_ADMIN_ONLY : cmMachine::RES_FREE;
}

// Provisioned reservations choose from the cloud machines and others from the ordinary ones.
// do_command holds both tables' read locks, so the reference can be used without a further lock.
BTreeManager<cmMachine, cmMachine>& MakeReservationInboundTransaction::machineIndex() {
    ProcessView* p = ProcessView::current();
    return parms_.provision_flag ? p->cloudMachines() : p->machines();
}

// Sets up the scheduler's plan so that the selection methods see the resources free at the
// requested times. It opens a virtual space at the start of setup and leaves the range
// currentSpace to lastSpace as the spaces a candidate must be free in. plan_ and new_space_ stay
// set for the selection methods, which remove the space, and for do_command, which clears the
// rest.
int MakeReservationInboundTransaction::prepareResourceSpaceForSelectResources() {
    auto* hard = dynamic_cast<Hard*>(Scheduler::current());
    // Only a Hard scheduler has the plan this works on; under another one, reservations are
    // answered as not supported and plan_ stays null.
    if (!hard) return rc_ = kNotSupported;
    plan_ = &hard->plan();
    const long now = static_cast<long>(::time(nullptr));
    int free_init = 0, free_dstg = 0;
    plan_->initializeResources(now, free_init, free_dstg, hard->numberOfDomains(), true);
    // By count or by host list only the machines' reservation amounts are
    // read: the spaces opened for the request copy and book nothing else, so
    // opening one costs the machines, not the running steps. A job step is
    // placed by the scheduler and needs the whole plan.
    plan_->setReservationsOnly(parms_.data_type == kByNode || parms_.data_type == kByHostList);
    const long setup = setupTime();
    const long first = static_cast<long>(firstStart());
    const long end = saturatingAdd(first, parms_.duration);
    VirtualSpaces& vs = virtual_spaces();
    // A one-time request has to be free from its setup to its end, so the other reservations in
    // that window are entered first and the range then runs to the last space before the end.
    if (!recurring_) {
        (void)reservation_planning::insert_reservation_virtual_space(*plan_, first - setup, end, nullptr, -1, true);
        // The clock has been read again since checkRequest, so the start of setup may have slipped
        // into the past by now; the space is not opened earlier than the present.
        new_space_ = plan_->addVirtualSpace(std::max(first - setup, now));
        vs.currentSpace = new_space_ < 0 ? 0 : new_space_;
        vs.lastSpace = lastSpaceBefore(end);
        // Keeps the range from being empty: it covers at least the request's own space.
        if (vs.lastSpace < vs.currentSpace) vs.lastSpace = vs.currentSpace;
        dprintfx(0, D2_RESERVATION,
                 "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Try to make ONE_TIME reservation, "
                 "newVS:%d  liVS:%d\n",
                 vs.currentSpace, vs.lastSpace);
        return rc_ = 0;
    }
    // A recurring request keeps off the machines and Torrix partitions of
    // every other schedule whose times of day meet its own, at every
    // occurrence; the waiting one-time reservations that interrupt it are
    // planned at their own times, so that the occurrences they do not meet
    // may use their machines.
    blocked_.clear();
    std::vector<cmReservation*> interrupting;
    // Holds a reference on each reservation collected in interrupting. The list itself has bare
    // pointers and is used after the loop, when neither the index nor the reservation is locked
    // any more, so without these one could be deleted before enter_one_time reads it.
    std::vector<ReservationRef> held;
    blocked_partitions_.clear();
    {
        BTreeManager<cmReservation, string>& index = ProcessView::current()->reservations();
        ReadGuard g(index.lock, kFn);
        BTreeManager<cmReservation, string>::PathVector pv(0, 5);
        for (void* x = index.path.locate_first(pv); x; x = index.path.locate_next(pv)) {
            auto* r = static_cast<cmReservation*>(x);
            ReadGuard rl(r->lock(), kFn);
            if (r->state == RESERVATION_CANCEL || r->state == RESERVATION_COMPLETE) continue;
            bool meets = false;
            if (r->recurring) {
                // Two recurring schedules are compared by their times of day, with setup time and
                // duration on both sides. If they can meet, the other's machines are blocked for
                // every occurrence, not just for those that collide.
                meets = checkHourOverlap(schedule_, static_cast<int>(setup), parms_.duration, r->schedule,
                                         r->setup_interval, r->duration);
                if (!meets)
                    dprintfx(0, D2_RESERVATION,
                             "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Skip recurring "
                             "reservation %s, never overlap\n",
                             r->reservation_id.c_str());
            } else {
                const time_t r_end = r->start_time + r->duration;
                // The one-time reservation counts from the start of its setup, since it holds its
                // machines from then on. The request's expiration is passed too, so that
                // occurrences after it need not matter.
                meets = schedule_.isInterruptRecurringReservation(r->start_time - r->setup_interval, r_end,
                                                                  parms_.expiration, parms_.duration,
                                                                  static_cast<int>(setup));
                // One in setup or active already holds its machines as it is.
                if (meets && r->state == RESERVATION_WAITING) {
                    // The latest end of these one-time reservations.
                    // selectAltResourceForRecurringReservation stops its search there.
                    latest_search_end_ = std::max(latest_search_end_, static_cast<long>(r_end));
                    interrupting.push_back(r);
                    held.emplace_back(r, kFn);
                    continue;
                }
            }
            if (!meets) continue;
            // The partition is referenced while the reservation is still read-locked, and the
            // reference is kept in a member because the partition is booked again for later
            // occurrences.
            if (r->_reservation_zb_partition) blocked_partitions_.emplace_back(r->_reservation_zb_partition, kFn);
            rl.unlock();
            for (cmMachine* m : reservation_planning::reserved_machines(r)) blocked_.push_back(m);
        }
    }
    (void)reservation_planning::enter_one_time(*plan_, interrupting);
    new_space_ = plan_->addVirtualSpace(std::max(first - setup, now));
    // The range is narrowed to the request's own space while the blocked machines and partitions
    // are taken out of the virtual resources, and widened only afterwards. Keep that order; the
    // search for alternates follows the same one.
    vs.currentSpace = vs.lastSpace = new_space_ < 0 ? 0 : new_space_;
    dprintfx(0, D2_RESERVATION,
             "RES: MakeReservationCmd: prepareResourceSpaceForSelectResources: Try to make RECURRING reservation, "
             "newVS:%d\n",
             vs.currentSpace);
    PreemptResourcesTracker::decreaseVirtualResourcesBy(blocked_);
    for (const Ref<ZbPartition>& zp : blocked_partitions_) torrix::bookReserved(zp.get(), false, false);
    // The first choice is to serve every occurrence: free in every space after the request's.
    vs.lastSpace = vs.count - 1;
    return rc_ = 0;
}

// Chooses the machines into selected_ and returns the reason code. It expects the virtual spaces
// set up by prepareResourceSpaceForSelectResources, and it closes the request's space before
// returning, whatever the result.
int MakeReservationInboundTransaction::selectMachines() {
    if (torrix_) return rc_ = 0;
    const int setup = setupTime();
    const int t = static_cast<int>(firstStart());
    const int begin = t - setup;
    const int end = static_cast<int>(saturatingAdd(t, parms_.duration));
    const cmMachine::RESPrio who = whoCanReserve();
    using namespace reservation_selection;
    int code = 0;
    switch (parms_.data_type) {
    case kByHostList:
        // A host list names its machines itself, so no search for alternates follows: a recurring
        // request gets the listed hosts or fails.
        selected_ = selectMachinesForReservation(parms_.node_list, code, begin, end, nullptr, who, 0, machineIndex(),
                                                 parms_.machine_type);
        break;
    case kByJobStep: {
        cmStep* s = step_.get();
        StepWriteGuard g(s, "int MakeReservationInboundTransaction::selectMachines()", __LINE__);
        // The idle test is made under the same lock as the selection, so the step cannot change
        // state between the two.
        if (!Step::isIdleLike(s->state)) {
            code = kStepNotIdle;
            break;
        }
        const int n = gatherMachinesAvailableForReservation(begin, end, nullptr, who, machineIndex(), parms_.machine_type);
        dprintfx(0, D2_RESERVATION,
                 "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation returned "
                 "%d\n",
                 n);
        // Tries first for machines that suit the whole range of spaces. If there are none and the
        // request is recurring, the next call replaces the empty choice with machines for the
        // first occurrence and alternates for later ones.
        selected_ = selectMachinesForReservation(s);
        code = selectAltResourceForRecurringReservation(who);
        // The reason is also stored on the step, with the time it was considered, so that it can
        // be reported for the step and not just logged.
        if (!selected_ || code != 0) {
            string message("Not enough resources to make a reservation to run this step.\n");
            if (auto* hard = dynamic_cast<Hard*>(Scheduler::current())) {
                hard->setQueryMessage(s, message, false);
                time_t now = ::time(nullptr);
                hard->setConsideredAt(s, now);
            }
            dprintfx(D_NEGOTIATE, 0, "%s", message.c_str());
        }
        break;
    }
    case kByNode: {
        const int n = gatherMachinesAvailableForReservation(begin, end, nullptr, who, machineIndex(), parms_.machine_type);
        dprintfx(0, D2_RESERVATION,
                 "RES: MakeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation returned "
                 "%d\n",
                 n);
        selected_ = selectMachinesForReservation(parms_.number_of_nodes);
        code = selectAltResourceForRecurringReservation(who);
        break;
    }
    default: break;
    }
    // Space 0 is not one this request may close, hence the test for greater than 0. The index is
    // set to -1 so that it cannot be removed a second time.
    if (new_space_ > 0 && plan_) {
        plan_->removeVirtualSpace(new_space_);
        new_space_ = -1;
    }
    rc_ = code;
    // The selection can come back empty without a code of its own; that becomes "no resources"
    // here, so a return of 0 guarantees at least one machine.
    if (rc_ == 0 && (!selected_ || selected_->size() == 0)) rc_ = kNoResources;
    dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: selectMachines: return code = %d(%s).\n", rc_, text(rc_));
    return rc_;
}

// The counterpart of selectMachines for Torrix requests: it fills partition_ instead of selected_,
// from the step's needs or from the number of cnodes, and closes the request's virtual space in
// the same way. Returning 0 for a Torrix request means partition_ is set.
int MakeReservationInboundTransaction::selectTorrixResources() {
    if (!torrix_) return rc_ = 0;
    const int t = static_cast<int>(firstStart());
    const int begin = t - setupTime();
    const int end = static_cast<int>(saturatingAdd(t, parms_.duration));
    int code = 0;
    if (parms_.data_type == kByJobStep) {
        cmStep* s = step_.get();
        bool idle = false;
        {
            StepWriteGuard g(s, "int MakeReservationInboundTransaction::selectTorrixResources()", __LINE__);
            idle = Step::isIdleLike(s->state);
        }
        if (idle) {
            partition_ = Ref<ZbPartition>::adopt(
                torrix::selectTorrixResourcesForReservation(s, begin, end, nullptr, whoCanReserve()), kRelease);
        } else {
            code = kStepNotIdle;
        }
    } else {
        partition_ = Ref<ZbPartition>::adopt(
            torrix::selectTorrixResourcesForReservation(parms_.number_of_zb_cnodes, begin, end, nullptr, whoCanReserve()),
            kRelease);
    }
    if (code == 0) {
        const int alt = selectAltResourceForRecurringReservation(whoCanReserve());
        if (alt != 0)
            dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: selectTorrixResources: return code = %d(%s).\n", alt,
                     text(alt));
    }
    if (new_space_ > 0 && plan_) {
        plan_->removeVirtualSpace(new_space_);
        new_space_ = -1;
    }
    rc_ = code;
    if (rc_ == 0 && !partition_) rc_ = kNoResources;
    dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: selectTorrixResources: return code = %d(%s).\n", rc_, text(rc_));
    return rc_;
}

// Gathers the candidates for one occurrence, from its setup to its end. The result is not
// returned: selectGathered chooses from what was gathered last, so the two must be called in this
// order with no other gathering in between.
void MakeReservationInboundTransaction::gatherForOccurrence(time_t start, cmMachine::RESPrio who) {
    const int setup = setupTime();
    const int begin = static_cast<int>(start) - setup;
    const int end = static_cast<int>(saturatingAdd(start, parms_.duration));
    (void)reservation_selection::gatherMachinesAvailableForReservation(begin, end, nullptr, who, machineIndex(),
                                                                       parms_.machine_type);
}

// Returns a partition whose reference the caller has to adopt, or null when nothing fits. Unlike
// the machine path it needs no gathering beforehand.
ZbPartition* MakeReservationInboundTransaction::selectPartitionFor(time_t start, cmMachine::RESPrio who) {
    const int begin = static_cast<int>(start - setupTime());
    const int end = static_cast<int>(saturatingAdd(start, parms_.duration));
    if (parms_.data_type == kByJobStep)
        return torrix::selectTorrixResourcesForReservation(step_.get(), begin, end, nullptr, who);
    return torrix::selectTorrixResourcesForReservation(parms_.number_of_zb_cnodes, begin, end, nullptr, who);
}

MachineSelection MakeReservationInboundTransaction::selectGathered() {
    using namespace reservation_selection;
    return parms_.data_type == kByJobStep ? selectMachinesForReservation(step_.get())
                                          : selectMachinesForReservation(parms_.number_of_nodes);
}

// Fallback for a recurring request when no single choice serves all occurrences. It picks
// resources for the first occurrence, then visits the later ones and records an Alternate where
// the first choice is not free. It returns 0 at once for a one-time request or when a choice
// already exists. On failure the alternates and the main choice are dropped together, so no
// partial result is registered.
int MakeReservationInboundTransaction::selectAltResourceForRecurringReservation(cmMachine::RESPrio who) {
    static const char* const fn = "RES: MakeReservationCmd: selectAltResourceForRecurringReservation";
    if (!recurring_) return 0;
    if (torrix_ ? static_cast<bool>(partition_) : (selected_ && selected_->size() > 0)) return 0;
    alternates_.clear();
    VirtualSpaces& vs = virtual_spaces();
    const long setup = setupTime();
    const time_t first = firstStart();
    // Nothing serves every occurrence: the first one alone, then each later
    // one that other reservations meet gets resources of its own.
    vs.lastSpace = std::max(vs.currentSpace, lastSpaceBefore(saturatingAdd(first, parms_.duration)));
    // The names of the first occurrence's machines, which later occurrences are tested against. It
    // stays empty for Torrix, where whole partitions are compared.
    Vector<string> main;
    if (torrix_) {
        partition_ = Ref<ZbPartition>::adopt(selectPartitionFor(first, who), kRelease);
        if (!partition_) return kNoResources;
    } else {
        gatherForOccurrence(first, who);
        selected_ = selectGathered();
        if (!selected_ || selected_->size() == 0) {
            selected_.reset();
            return kNoResources;
        }
        for (int i = 0; i < selected_->size(); ++i) main.insert((*selected_)[i]->name());
    }
    time_t prev = first;
    for (;;) {
        const time_t next = schedule_.nextOccurrence(prev + 60);
        if (next < 0 || (parms_.expiration != -1 && next > parms_.expiration)) break;
        // Past the end of the last one-time reservation that interrupts the
        // schedule every occurrence finds what the first did.
        if (static_cast<long>(next) - setup >= latest_search_end_) break;
        // The space of the previous occurrence is closed before the next is opened, so one request
        // space exists at a time. As occurrences move forward in time, the new space must not land
        // at a lower index than the old one; if it does, or none can be opened, the whole search
        // fails.
        const int before = new_space_;
        plan_->removeVirtualSpace(new_space_);
        (void)reservation_planning::insert_reservation_virtual_space(*plan_, next - setup,
                                                                     saturatingAdd(next, parms_.duration), nullptr, -1,
                                                                     true);
        new_space_ = plan_->addVirtualSpace(static_cast<long>(next) - setup);
        if (new_space_ < 0 || new_space_ < before) {
            dprintfx(D_ALWAYS, 0, "%s: no virtual space can be opened for the occurrence at %d.\n", fn,
                     static_cast<int>(next));
            new_space_ = -1;
            alternates_.clear();
            selected_.reset();
            partition_.reset(kRelease);
            return kNoLaterSpace;
        }
        // The new space starts without this request's blocked resources taken out, so they are
        // booked again for this occurrence, with the range narrowed to that space. The range is
        // then extended to the occurrence's end.
        vs.currentSpace = vs.lastSpace = new_space_;
        PreemptResourcesTracker::decreaseVirtualResourcesBy(blocked_);
        for (const Ref<ZbPartition>& zp : blocked_partitions_) torrix::bookReserved(zp.get(), false, false);
        vs.lastSpace = std::max(vs.currentSpace, lastSpaceBefore(saturatingAdd(next, parms_.duration)));
        prev = next;
        if (torrix_) {
            Ref<ZbPartition> here = Ref<ZbPartition>::adopt(selectPartitionFor(next, who), kRelease);
            if (!here) {
                dprintfx(D_ALWAYS, 0, "%s: No enough resource for %d occurrence.\n", fn, schedule_.indexAtTime(next));
                alternates_.clear();
                partition_.reset(kRelease);
                return kNoResources;
            }
            // An alternate is recorded only if the partition differs from the first occurrence's.
            // One made of the same parts is dropped, and its reference is released at the end of
            // the pass.
            if (!sameResources(*here, *partition_)) alternates_.push_back(Alternate{next, {}, std::move(here)});
            continue;
        }
        gatherForOccurrence(next, who);
        // The first choice free then too: no alternate.
        if (reservation_selection::selectMachinesForReservation(main.size(), main, 1)) continue;
        MachineSelection here = selectGathered();
        if (!here || here->size() == 0) {
            dprintfx(D_ALWAYS, 0, "%s: No enough resource for %d occurrence.\n", fn, schedule_.indexAtTime(next));
            alternates_.clear();
            selected_.reset();
            return kNoResources;
        }
        // Machines are kept by name and not by reference, in the form the reservation stores them
        // as alternate hosts.
        std::vector<string> names;
        for (int i = 0; i < here->size(); ++i) names.push_back((*here)[i]->name());
        alternates_.push_back(Alternate{next, std::move(names), {}});
    }
    return 0;
}

// Builds the reservation from the checked request, registers it, charges it, answers the requester
// and binds the steps. Returning 0 means the answer has been sent; on any other code nothing has
// been sent and do_command answers.
int MakeReservationInboundTransaction::makeReservation() {
    static const char* const fn = "int MakeReservationInboundTransaction::makeReservation()";
    ProcessView* p = ProcessView::current();
    auto* r = new cmReservation();
    // This method's own reference, which keeps the object alive through registration, answering
    // and binding. Both exits release it.
    r->get_ref(fn);
    // With neither binding bit given, firm binding is the default. A request that asks for soft
    // binding keeps it, and bindOne later reads the bit from the reservation.
    if (!(parms_.mode & (Reservation::FIRM_BINDING | Reservation::SOFT_BINDING))) parms_.mode |= Reservation::FIRM_BINDING;
    const time_t now = ::time(nullptr);
    {
        dprintfx(0, D2_RESERVATION, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", fn, id_.c_str(), 0);
        ReservationWriteGuard g(*r, fn);
        dprintfx(0, D2_RESERVATION, "RES: %s: Got Reservation write lock, value = %d\n", fn, 1);
        r->reservation_id = id_;
        r->schedd_host = parms_.schedd_host;
        r->owner = parms_.owner;
        r->group = parms_.qx_group;
        r->setup_interval = setupTime();
        r->start_time = parms_.start_time;
        r->setup_time = r->start_time - r->setup_interval;
        r->duration = parms_.duration;
        r->mode = parms_.mode;
        r->users = parms_.users;
        r->groups = parms_.groups;
        r->state = RESERVATION_WAITING;
        r->creation_time = now;
        r->modification_time = now;
        r->recurring = recurring_ ? 1 : 0;
        r->reservation_type = recurring_ ? 1 : 0;
        if (recurring_) {
            r->expiration = parms_.expiration;
            r->schedule = schedule_;
        }
        r->provision = parms_.provision_flag != 0;
        r->last_modified_by = parms_.owner;
        for (Alternate& a : alternates_) {
            // Torrix alternates are left for the addAlternate loop after the lock is released. For
            // the others, start times and host lists are appended in pairs, so the same index in
            // both lists belongs to one occurrence.
            if (a.partition) continue;
            r->alternate_start_times.push_back(a.start);
            r->alternate_hosts.push_back(std::move(a.hosts));
        }
        dprintfx(0, D2_RESERVATION, "RES: %s: Releasing lock on Reservation %s , value = %d\n", fn, id_.c_str(), 0);
    }
    r->addMachines(selected_.get());
    if (partition_) r->setReservationZbPartition(partition_.get());
    for (const Alternate& a : alternates_)
        if (a.partition) r->addAlternate(a.start, a.partition.get());
    // Registered before it is counted and answered: a reservation that
    // cannot be registered leaves no count and no answer of success.
    (void)enqueue_reservation(r, false);
    // The lookup by ID is what proves registration. On failure the machines are taken off again
    // before the reference is dropped, and since no count was raised, there is none to lower.
    if (!p->findReservation(id_, fn)) {
        dprintfx(D_ALWAYS, 0, "RES: MakeReservationCmd: reservation %s could not be registered.\n", id_.c_str());
        r->removeAllMachines();
        r->rel_ref(fn);
        return rc_ = kNotValid18;
    }
    // Charges the user and group records found by checkLimits. It has to follow the successful
    // lookup, because the failure path above does not undo it.
    r->initializeCM(user_rec_, group_rec_);
    // Sent before the steps are bound, so the requester knows the reservation exists before it is
    // told of steps bound to it. The locks of do_command are still held here.
    answer(0);
    p->requestNegotiation();
    if (step_) bindSteps(r);
    // Tested first because writing the whole reservation out as text is wasted work when the flag
    // is off.
    if (dprintf_flag_is_set(0, D2_RESERVATION)) {
        string t;
        dprintfx(0, D2_RESERVATION, "%s\n", r->to_string(t).c_str());
    }
    (void)sendReservationData(r);
    r->rel_ref(fn);
    return rc_ = 0;
}

// Moves one step into the reservation. The step is taken out of the queues before its reservation
// fields change and put back afterwards, all under its write lock, so it is not queued while half
// changed. unbind_first drops an earlier binding; clear_request empties the requested reservation
// ID.
void MakeReservationInboundTransaction::bindOne(cmStep* step, cmReservation* r, bool unbind_first, bool clear_request) {
    static const char* const fn = "void MakeReservationInboundTransaction::bindOne(cmStep*, cmReservation*, bool, bool)";
    ProcessView* p = ProcessView::current();
    {
        StepWriteGuard g(step, fn, __LINE__);
        p->dequeueStep(step);
        step->removeFromClassQueues();
        if (unbind_first) unbind_step(step);
        step->reservation_id = r->reservation_id;
        step->binding_method = (r->mode & Reservation::FIRM_BINDING) ? Reservation::FIRM_BINDING : Reservation::SOFT_BINDING;
        if (clear_request) step->requested_reservation_id = "";
        p->addToUser(step);
        p->enqueueStep(step);
    }
    // Sent after the step's lock is released, when the new binding is complete.
    sendJobBindInfo(step);
}

// Decides which steps go into the new reservation. If the step neither asks for "MAKERES" nor is
// recurring, it alone is bound. Otherwise all steps of its job are examined, and those that ask or
// are recurring are bound, provided their kind matches the reservation's.
void MakeReservationInboundTransaction::bindSteps(cmReservation* r) {
    static const char* const fn = "void MakeReservationInboundTransaction::bindSteps(cmReservation*)";
    cmStep* s = step_.get();
    const bool makeres = strcmpx(s->requested_reservation_id.c_str(), "MAKERES") == 0;
    if (!makeres && !s->recurring) {
        dprintfx(0, D2_RESERVATION, "RES: MakeReservationCmd: Bind step %s only to reservation %s\n", s->id.c_str(),
                 id_.c_str());
        // An earlier binding is dropped, but the step's requested reservation ID is left as it
        // was, since it is not the "MAKERES" mark.
        bindOne(s, r, true, false);
        return;
    }
    cmJob* job = job_of(s);
    if (!job) return;
    std::vector<string> ids;
    UiLink<Step>* c = nullptr;
    // Only the IDs are collected on this pass. Each step is then looked up again with a reference
    // of its own, as binding takes it out of the queues and puts it back; one that is no longer
    // found is skipped.
    for (Step* x = job->getFirstStep(c); x; x = job->getNextStep(c)) ids.push_back(x->id);
    ProcessView* p = ProcessView::current();
    for (string& id : ids) {
        Ref<cmStep> held = Ref<cmStep>::adopt(p->steps().find(&id), fn);
        if (!held) continue;
        cmStep* x = held.get();
        const bool asks = strcmpx(x->requested_reservation_id.c_str(), "MAKERES") == 0;
        if (!asks && !x->recurring) {
            dprintfx(0, D2_RESERVATION,
                     "RES: MakeReservationCmd: Not binding step %s to reservation %s; requested_reservation_id is not "
                     "MAKERES\n",
                     x->id.c_str(), id_.c_str());
            continue;
        }
        // A Torrix step goes only into a Torrix reservation, and only a Torrix step.
        if (x->isTorrix() != torrix_) {
            const char* kind = torrix_ ? "non-ZB step cannot be bound to Torrix" : "Torrix step cannot be bound to non-ZB";
            string message = asks ? string::format("The requested reservation ID of this job step is %s. This %s "
                                                   "reservation %s.\n",
                                                   "MAKERES", kind, id_.c_str())
                                  : string();
            // The refusal is stored on the step under its write lock, so that its owner can learn
            // why it was left out. The other steps of the job are still considered.
            if (auto* hard = dynamic_cast<Hard*>(Scheduler::current())) {
                StepWriteGuard g(x, fn, __LINE__);
                hard->setQueryMessage(x, message, true);
                time_t now = ::time(nullptr);
                hard->setConsideredAt(x, now);
            }
            dprintfx(0, D2_RESERVATION, "RES: MakeReservationCmd: Step %s: %s\n", x->id.c_str(), message.c_str());
            continue;
        }
        dprintfx(0, D2_RESERVATION, "RES: MakeReservationCmd: Bind step %s to reservation %s\n", x->id.c_str(),
                 id_.c_str());
        // A recurring step has any earlier binding dropped first. The requested ID is cleared
        // because "MAKERES" has now been fulfilled; the step names the actual reservation from
        // here on.
        bindOne(x, r, x->recurring != 0, true);
    }
}
