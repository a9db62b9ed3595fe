// cmStep dispatch: system priority, job keys, dispatch bookkeeping and the wall clock.
#include "cm/steps/cmStep.h"


#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "cm/limits/AuxClassRec.h"
#include "cm/base/Services.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmCpuManager.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStepSupport.h"
#include "cm/base/cmTransactions.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/model/BitVector.h"
#include "job/model/ModelVariables.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"
#include "log/QxExcept.h"
#include "thread/TimeDelayQueue.h"
#include "stream/ArrayElement.h"
#include "util/CString.h"

using namespace cmstep;

// ---- system priority -------------------------------------------------------------

int cmStep::calculate_sysprio() {
    // A fixed priority is returned as stored, without refreshing the values below or evaluating
    // the expression.
    if (flags & SYSPRIO_FIXED) return sysprio;
    if (user_rec) {
        // These fields are filled before the evaluation because ModelVariables is built on this
        // step and the expression may read them. Without a user or group record they keep their
        // former values.
        UserRunningJobs = user_rec->steps_running.getReal();
        UserQueuedJobs = user_rec->steps_queued;
        UserTotalJobs = user_rec->step_count;
    }
    if (group_rec) {
        GroupRunningJobs = group_rec->steps_running.getReal();
        GroupQueuedJobs = group_rec->steps_queued;
        GroupTotalJobs = group_rec->step_count;
    }
    if (mode == TORRIX) JobIsTorrix = 1;
    get_fair_share_values();
    // The result stays 0 when there is no cluster or no SYSPRIO expression. A failed evaluation
    // also returns 0. The method does not store the result in sysprio; that is left to the caller.
    int result = 0;
    std::shared_ptr<const Expr> expr = QxConfig::this_cluster ? QxConfig::this_cluster->sysprio_expr() : nullptr;
    if (expr) {
        ModelVariables vars(*this);
        if (evaluate_int(expr.get(), &result, &vars, nullptr, nullptr) < 0) {
            dprintfx(D_ALWAYS, 0, "Cannot evaluate \"SYSPRIO\" for step %s\n", id.c_str());
            return 0;
        }
    }
    if (cmFairShare::fair_share_on)
        dprintfx(D_QUEUES, D2_FAIRSHARE, "FAIRSHARE: SYSPRIO for step %s is %d \n", id.c_str(), result);
    else
        dprintfx(D_QUEUES, 0, "SYSPRIO for step %s is %d \n", id.c_str(), result);
    return result;
}

void cmStep::get_fair_share_values() {
    string user_key = string("USER_") + owner_name(this);
    string group_key = string("GROUP_") + (stepVars() ? stepVars()->group : string(""));
    // Everything is zeroed first, so a step evaluated with fair share off, or without a table or
    // records, does not see shares from an earlier call.
    UserUsedShares = UserUsedZbShares = UserTotalShares = 0;
    GroupUsedShares = GroupUsedZbShares = GroupTotalShares = 0;
    // Fair share must be on and at least one of the two rates above zero; otherwise the shares
    // stay 0.
    if (!cmFairShare::fair_share_on ||
        !(cmFairShare::cpu_per_share > 0 || cmFairShare::cnode_seconds_per_share > 0))
        return;
    ProcessView* view = ProcessView::current();
    cmFairShareHashtable* t = view ? view->fairShareTable() : nullptr;
    if (t) {
        UserUsedShares = t->get_used_shares(user_key, UserUsedZbShares);
        GroupUsedShares = t->get_used_shares(group_key, GroupUsedZbShares);
    }
    if (user_rec) UserTotalShares = user_rec->fair_shares;
    if (group_rec) GroupTotalShares = group_rec->fair_shares;
    dprintfx(0, D2_FAIRSHARE,
             "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_zb_shares = %d; %s: total_shares = "
             "%d, used_shares = %d, used_zb_shares = %d\n",
             "void cmStep::get_fair_share_values()", id.c_str(), user_key.c_str(), UserTotalShares, UserUsedShares,
             UserUsedZbShares, group_key.c_str(), GroupTotalShares, GroupUsedShares, GroupUsedZbShares);
}

// ---- job keys and dispatch ----------------------------------------------------------

int cmStep::adjustedJobKey() const {
    // -1 means no key and is passed through, since shifting it would give 65535, which looks like
    // a real key.
    if (job_key == -1) return -1;
    // Kept unsigned and masked, so a key of 32768 or more shifts back whole.
    return static_cast<int>((static_cast<uint32_t>(job_key) >> 16) & 0xFFFFu);
}

// Records a dispatch at time t, or with t of 0 clears it. The old key is returned first so that a
// redispatch does not leak it. Clearing keeps last_dispatch_time and obtains no new key.
void cmStep::dispatched(long t) {
    if (job_key != -1) returnJobKey();
    dispatch_time = static_cast<int>(t);
    if (t != 0) {
        last_dispatch_time = static_cast<int>(t);
        createJobKey();
    }
}

int cmStep::createJobKey() {
    const char* fn = "int cmStep::createJobKey()";
    ProcessView* view = ProcessView::current();
    // A distributed step, or a process without a view, gets no key, and job_key is left untouched.
    if (is_distributed(this) || !view) return -1;
    int k = view->createJobKey();
    dprintfx(kTraceKey, 0, "%s: Job Key %x is obtained for step %s.\n", fn, k, id.c_str());
    bool sa = is_scale_across(this);
    if (k < 0) {
        job_key = -1;
    } else if (sa) {
        // A scale-across step keeps its key in the upper 16 bits: 0x12 is stored as 0x120000, and
        // adjustedJobKey brings back 0x12.
        job_key = static_cast<int>(static_cast<uint32_t>(k & 0xFFFF) << 16);
    } else {
        job_key = k;
    }
    dprintfx(kTraceKey, 0, "%s: %sJob Key %x assigned to step %s.\n", fn, sa ? "Adjusted " : "", job_key, id.c_str());
    // Set at the first dispatch that gets this far and then kept, so later dispatches change the
    // job key but not the accounting key.
    if (accounting_key == 0) {
        // Unique per process: the time of the first dispatch and the step's sequence number.
        accounting_key = (static_cast<int64_t>(time(nullptr)) << 20) | (global_seq & 0xFFFFF);
        dprintfx(kTraceKey, 0, "Accounting Key %llu assigned to step %s.\n",
                 static_cast<unsigned long long>(accounting_key), id.c_str());
    }
    return job_key;
}

// Reports a key the step already has to the view as in use. The view works with unshifted keys, so
// a scale-across key is shifted back first, as returnJobKey also does.
void cmStep::recordJobKey() {
    const char* fn = "void cmStep::recordJobKey()";
    ProcessView* view = ProcessView::current();
    if (job_key == -1 || is_distributed(this) || !view) return;
    bool sa = is_scale_across(this);
    int key = sa ? adjustedJobKey() : job_key;
    dprintfx(kTraceKey, 0, "%s: %sJob Key %x was previously assigned to step %s.\n", fn,
             key != job_key ? "Adjusted " : "", job_key, id.c_str());
    dprintfx(kTraceKey, 0, "%s: Job Key %x is recorded as in-use for step %s.\n", fn, key, id.c_str());
    view->recordJobKey(this, key);
}

void cmStep::returnJobKey() {
    const char* fn = "void cmStep::returnJobKey()";
    if (job_key == -1) return;
    bool sa = is_scale_across(this);
    int key = sa ? adjustedJobKey() : job_key;
    dprintfx(kTraceKey, 0, "%s: %sJob Key %x is removed from step %s.\n", fn, sa ? "Adjusted " : "", job_key,
             id.c_str());
    dprintfx(kTraceKey, 0, "%s: Job Key %x is returned for re-use.\n", fn, key);
    if (ProcessView* view = ProcessView::current()) view->returnJobKey(this, key);
    // Cleared last, because adjustedJobKey reads it above. It is cleared even without a view, and
    // a second call then returns at once.
    job_key = -1;
}

// Records the eligibility time and sends it to the step's schedd machine. The result is 0 when
// there is no such machine, although the time is still recorded, and nonzero when the time was
// queued or folded into a waiting command.
int cmStep::eligible(long t) {
    eligibility_time = static_cast<int>(t);
    if (!schedd_machine) return 0;
    // One that has yet to go sends this time instead: only the latest is kept there.
    if (fold_into_waiting_eligible(this, static_cast<int>(t))) return 1;
    auto* tx = new JobEligibleCommand(this, static_cast<int>(t));
    // Registered before it is queued, since afterwards the command might already have gone out. A
    // later call can then fold its time into this one.
    wait_as_eligible(tx);
    const int rc = Services::current().orders->queue_to_schedd(schedd_machine.get(), tx);
    if (!rc) (void)stop_waiting_as_eligible(tx);   // not queued: released here
    return rc;
}

// ---- wall clock -----------------------------------------------------------------------

int cmStep::expectedWallClockRemaining() {
    int64_t r;
    if (state == PREEMPTED || state == RESUME_PENDING) {
        r = int64_t{expected_end_time} - preempt_time;
    } else {
        const int64_t hard = hardWallClockLimit();
        // Unlimited runs for ever: the largest time, never "-1 seconds".
        r = unlimitedWallClock(hard) ? INT_MAX : hard;
    }
    return clamp_int(r + extra_wallclock + 5);
}

int cmStep::expectedEndTime(long now) {
    int64_t end = int64_t{now} + expectedWallClockRemaining();
    // A sum past INT_MAX, or one before now because the remaining time is negative, gives INT_MAX.
    return end > INT_MAX || end < now ? INT_MAX : static_cast<int>(end);
}

// Takes the step out of both wall clock queues. Code here that changes an end time calls this
// first, so that the time does not change under a queued step.
void cmStep::leave_wallclock_queues() {
    if (ProcessView* view = ProcessView::current()) {
        view->wallclockQueue(false).dequeue(this);
        view->wallclockQueue(true).dequeue(this);
    }
}

// Moves the hard end time by s seconds, held at INT_MAX. The step is not put back into the queues
// here, so the caller has to see to that.
void cmStep::adj_expected_end_time(int s) {
    leave_wallclock_queues();
    int64_t v = int64_t{expected_end_time} + s;
    expected_end_time = v > INT_MAX ? INT_MAX : clamp_int(v);
}

void cmStep::adj_soft_limit_end_time(int s) {
    leave_wallclock_queues();
    int64_t v = int64_t{soft_limit_end_time} + s;
    soft_limit_end_time = v > INT_MAX ? INT_MAX : clamp_int(v);
}

// Adds seconds to a limit: 3600 and 600 give 4200, and a sum beyond INT_MAX gives INT_MAX. An old
// limit already above INT_MAX yields -1. seconds should not be negative, since a sum below old is
// treated as a wrap and also gives INT_MAX.
int64_t extend_wall_clock_limit(int64_t old, int64_t seconds) {
    if (old > INT_MAX) return -1;
    // Wrapping is checked without computing an overflowing sum.
    if (seconds > 0 && old > INT64_MAX - seconds) return INT_MAX;
    int64_t s = old + seconds;
    if (s < old || s > INT_MAX) return INT_MAX;
    return s;
}

namespace {
long space_start() { return Services::current().scheduling->current_space_time(); }
}  // namespace

// Measures from the scheduler's current space time, not the clock. With a space time of 1000 and
// 605 seconds remaining, t of 1605 gives 1 and 1604 gives 0.
int cmStep::willEndBy(long t) {
    return int64_t{t} >= int64_t{space_start()} + expectedWallClockRemaining() ? 1 : 0;
}

// Both intervals exclude their end, so ranges that merely touch do not overlap: a start of 100
// with 50 seconds remaining against a region from 150 to 200 gives 0.
int cmStep::overlapsTimeRegion(long a, long b) {
    int64_t start = space_start();
    int64_t r = expectedWallClockRemaining();
    return (start < b && a < start + r) ? 1 : 0;
}

void StepScheduleResult::transferScheduleResult(cmStep* step) {
    // If no result is waiting for the step, its earlier schedule_result is kept rather than
    // cleared.
    if (std::shared_ptr<const StepScheduleRecord> r = takeScheduleResult(step)) step->schedule_result = std::move(r);
}
