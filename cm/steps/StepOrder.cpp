// The orderings of the negotiator's steps and jobs in their indexes and delay queues.
#include "cm/base/QueueOrder.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "cm/limits/UserRec.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/Services.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "util/CString.h"

namespace {

// Supplies the comparison functions that order steps, jobs and rejected step-machine pairs. A
// negative result puts the first argument first. The priority orders compare one criterion after
// another and stop at the first difference, while the date orders fall back on the id when the
// dates are equal. The functions taking an id as second argument serve lookups, and must agree
// with the order their tree was built with.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

cmStep* S(void* p) { return static_cast<cmStep*>(p); }

bool ordered(const cmStep* s) { return (s->flags & Step::FAVORED) != 0; }

// A step without a user record counts as not user ordered.
bool user_ordered(const cmStep* s) { return s->user_rec != nullptr && (s->user_rec->flags & 0x1) != 0; }

// Earlier first: negative when a's stamp is earlier.
int earlier(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int user_priority(cmStep* s) {
    // Steps without step variables rank as priority 0, level with steps that have 0 set.
    StepVars* v = s->stepVars();
    return v ? v->user_priority : 0;
}

int job_queue_date(cmStep* s) {
    Job* j = s->job();
    // A step without a job gets date 0, which sorts before any positive queue date.
    return j ? j->queue_date : 0;
}

bool all_digits(std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digit texts without leading zeros: the shorter is the smaller number.
int numeric(std::string_view a, std::string_view b) {
    // "9" comes before "10" because it is shorter; with equal lengths, text order and number order
    // agree. No conversion is made, so long numbers cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

// An id of the form host.job.step, split; false for another form.
struct IdParts {
    std::string_view host, job, step;
};
bool split_id(std::string_view id, IdParts& out) {
    // Splits from the right, so the host may contain dots itself: "a.b.12.3" gives host "a.b", job
    // "12" and step "3".
    const size_t s = id.rfind('.');
    // A dot at position 0 leaves no room for a job part, and s - 1 in the next search would wrap
    // around.
    if (s == std::string_view::npos || s == 0) return false;
    const size_t j = id.rfind('.', s - 1);
    if (j == std::string_view::npos) return false;
    // The parts are views into the caller's text, which must outlive them. They are filled in
    // before the digit check, so `out` may be written even when the result is false.
    out = {id.substr(0, j), id.substr(j + 1, s - j - 1), id.substr(s + 1)};
    return all_digits(out.job) && all_digits(out.step);
}

// Ids in the order they were submitted: by host, then by job and step
// number. As text, "h.10.0" would come before "h.2.0" and step 10 before
// step 2 of one job, and the user's queue, which the system queues follow,
// would start them so. Ids of another form come after, as text.
int submission_order(const string& a, const string& b) {
    IdParts x, y;
    const bool px = split_id(a.c_str(), x), py = split_id(b.c_str(), y);
    // Well-formed ids go before all others. Without this split, mixing number order and text order
    // could give contradictory results among three ids.
    if (px != py) return px ? -1 : 1;
    if (!px) return sign(strcmpx(a.c_str(), b.c_str()));
    if (int r = sign(x.host.compare(y.host))) return r;
    if (int r = numeric(x.job, y.job)) return r;
    return numeric(x.step, y.step);
}

}  // namespace

int step_compare(void* a, void* b) { return sign(strcmpx(S(a)->id.c_str(), S(b)->id.c_str())); }

// Compares a step with a bare id by the same rule as step_compare(), so a tree sorted by that one
// can be searched without building a step.
int step_id_compare(void* step, void* id) {
    return sign(strcmpx(S(step)->id.c_str(), static_cast<string*>(id)->c_str()));
}

int step_prio_compare(void* pa, void* pb) {
    cmStep* a = S(pa);
    cmStep* b = S(pb);
    bool oa = ordered(a), ob = ordered(b);
    // Favored steps go first whatever their priority; the user record's flag decides next. Only
    // then does a higher sysprio win, followed by the earlier prio_date and the lower sequence
    // number.
    if (oa != ob) return oa ? -1 : 1;
    bool ua = user_ordered(a), ub = user_ordered(b);
    if (ua != ub) return ua ? -1 : 1;
    if (a->sysprio != b->sysprio) return a->sysprio > b->sysprio ? -1 : 1;
    if (a->prio_date != b->prio_date) return a->prio_date < b->prio_date ? -1 : 1;
    // Compared as unsigned, so a sequence number that has passed the signed maximum still sorts
    // after the smaller ones.
    uint32_t ca = static_cast<uint32_t>(a->global_seq), cb = static_cast<uint32_t>(b->global_seq);
    if (ca != cb) return ca < cb ? -1 : 1;
    return 0;
}

int step_uprio_compare(void* pa, void* pb) {
    cmStep* a = S(pa);
    cmStep* b = S(pb);
    bool oa = ordered(a), ob = ordered(b);
    if (oa != ob) return oa ? -1 : 1;
    // Within one user the order differs from step_prio_compare(): the user's own priority comes
    // before the system's, and the latter is read from computed_sysprio, not sysprio. A higher
    // value goes first in both.
    int pa_ = user_priority(a), pb_ = user_priority(b);
    if (pa_ != pb_) return pa_ > pb_ ? -1 : 1;
    if (a->computed_sysprio != b->computed_sysprio) return a->computed_sysprio > b->computed_sysprio ? -1 : 1;
    int da = job_queue_date(a), db = job_queue_date(b);
    if (da != db) return da < db ? -1 : 1;
    // Last resort when the queue dates are equal, as for steps of one job: "h.2.9" stays before
    // "h.2.10".
    return submission_order(a->id, b->id);
}

int step_preempted_prio_compare(void* pa, void* pb) {
    cmStep* a = S(pa);
    cmStep* b = S(pb);
    dprintfx(D_QUEUES, 0, "%s preemptingStepId is %s\n", a->id.c_str(), a->preemption_initiator.c_str());
    dprintfx(D_QUEUES, 0, "%s preemptingStepId is %s\n", b->id.c_str(), b->preemption_initiator.c_str());
    // An empty initiator id marks a step as preempted by a user, any other value as preempted by
    // the system. User preempted steps go first; within the same kind, step_prio_compare()
    // decides.
    bool user_a = a->preemption_initiator.empty();
    bool user_b = b->preemption_initiator.empty();
    if (user_a && user_b) {
        dprintfx(D_QUEUES, 0, "Both steps are user preempted, so use step_prio_compare.\n");
        return step_prio_compare(a, b);
    }
    if (!user_a && !user_b) {
        dprintfx(D_QUEUES, 0, "Both steps are system preempted, so use step_prio_compare.\n");
        return step_prio_compare(a, b);
    }
    if (user_a) {
        dprintfx(D_QUEUES, 0,
                 "Step 1 is user preempted and step 2 is system preempted, so put step 1 first, return -1 from "
                 "step_preempted_prio_compare.\n");
        return -1;
    }
    dprintfx(D_QUEUES, 0,
             "Step 1 is system preempted and step 2 is user preempted, so put step 2 first, return 1 from "
             "step_preempted_prio_compare.\n");
    return 1;
}

int step_date_compare(void* a, void* b) {
    int r = earlier(S(a)->deferred_date, S(b)->deferred_date);
    // The id breaks ties, so two steps with the same date but different ids do not compare as
    // equal.
    return r != 0 ? r : step_compare(a, b);
}

int step_assigned_date_compare(void* a, void* b) {
    // Whole seconds alone are compared: wake times 5.9 and 5.1 count as equal here, and the id
    // decides.
    int r = earlier(static_cast<int32_t>(S(a)->assigned_wake_time.tv_sec),
                    static_cast<int32_t>(S(b)->assigned_wake_time.tv_sec));
    return r != 0 ? r : step_compare(a, b);
}

int step_wallclock_hard_date_compare(void* a, void* b) {
    int r = earlier(S(a)->expected_end_time, S(b)->expected_end_time);
    return r != 0 ? r : step_compare(a, b);
}

int step_wallclock_soft_date_compare(void* a, void* b) {
    int r = earlier(S(a)->soft_limit_end_time, S(b)->soft_limit_end_time);
    return r != 0 ? r : step_compare(a, b);
}

int step_rejected_date_compare(void* pa, void* pb) {
    auto* a = static_cast<RejectedStepMach*>(pa);
    auto* b = static_cast<RejectedStepMach*>(pb);
    int r = earlier(static_cast<int32_t>(a->wake_time.tv_sec), static_cast<int32_t>(b->wake_time.tv_sec));
    if (r != 0) return r;
    // One step may be rejected by several machines at the same second, so after the step id the
    // machine name is needed to tell the entries apart.
    r = step_compare(a->step.get(), b->step.get());
    if (r != 0) return r;
    return strcmpx(a->machine ? a->machine->name().c_str() : nullptr,
                   b->machine ? b->machine->name().c_str() : nullptr);
}

int step_compare_qsort(const void* a, const void* b) {
    // qsort passes pointers to the array's elements, which are themselves cmStep pointers, hence
    // the extra dereference.
    return step_compare(*static_cast<cmStep* const*>(a), *static_cast<cmStep* const*>(b));
}

int job_compare(void* a, void* b) {
    return sign(strcmpx(static_cast<cmJob*>(a)->id.c_str(), static_cast<cmJob*>(b)->id.c_str()));
}

int job_date_compare(void* pa, void* pb) {
    auto* a = static_cast<cmJob*>(pa);
    auto* b = static_cast<cmJob*>(pb);
    // Same scheme as the step date orders: whole seconds first, then the job id.
    int r = earlier(static_cast<int32_t>(a->inactive_stamp.tv_sec), static_cast<int32_t>(b->inactive_stamp.tv_sec));
    return r != 0 ? r : job_compare(a, b);
}

int job_id_compare(void* job, void* id) {
    return sign(strcmpx(static_cast<cmJob*>(job)->id.c_str(), static_cast<string*>(id)->c_str()));
}
