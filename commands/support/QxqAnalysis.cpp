// qxq -s: the banner, reasons and diagnoses of steps that do not run.
#include "support/QxqAnalysis.h"

#include <ctime>

#include "api/TextServices.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "support/QxqLong.h"
#include "support/QxqMessages.h"
#include "support/QxqStandard.h"
#include "support/QxqState.h"
#include "support/QxqText.h"
#include "support/TablePrint.h"

namespace {

// Works out and prints why a job step does not run, going by the state number, flag word and
// stored texts in its record. qxq_analyse_job is the driver: it walks a job's steps and sends each
// to the deferred, waiting, resource-hold or not-waiting branch according to its state. For
// waiting steps NegotiatorFlagCheck prints the state line and asks GetNegotiatorMessage for one
// reason, and its return value decides whether a general waiting text is still needed. A record
// may lack its Step or Job object, so the small helpers turn that into zero flags, an empty list
// or an empty owner.
unsigned flag_word(const QXQ_STEP* st) { return st->step ? static_cast<unsigned>(st->step->flags) : 0u; }

// Both the flag bit and a non-empty expression are required, so callers that get true may use
// stepVars() and its text without testing them again.
bool has_dstg_dependency(const QXQ_STEP* st) {
    StepVars* v = st->step ? st->step->stepVars() : nullptr;
    return v && (v->flags & SV_DEPENDS_ON_DSTG) && !v->dstg_dependency.empty();
}

int preempt_wait_size(const QXQ_STEP* st) { return st->step ? st->step->preempt_wait_list.size() : 0; }

// Formats a catalogue message into a string instead of printing it, so that GetNegotiatorMessage
// can hand its reason back and the caller can decide what to print.
template <class... Args>
string text_of(const CatalogMessage& m, Args... args) {
    string out;
    dprintfToBuf(out, 0x83, m.set, m.number, m.text, args...);
    return out;
}

void state_line(const QXQ_STEP* st) {
    string name = GetStepStatus(st->state, st->flags, 1, nullptr, nullptr, st->preemption_initiator);
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "Step state                       : %1$s\n", name.c_str());
}

// The pointer belongs to the job record's owner string and holds only while that record lives
// unchanged.
const char* owner_of(const QXQ_STEP* st) { return st->job ? st->job->owner.c_str() : ""; }

}  // namespace

void Print_QXQDS_SimpleBanner(const QXQ_STEP* st) {
    if (!st) return;
    NewLine();
    print_msg(qxqmsg::SBanner, st->id_host.c_str(), st->job_number, st->step_number);
}

// Gives one reason at most: the tests run in a fixed order and the first match returns. The order
// is therefore the priority, and moving a test changes what users see for steps with several bits
// set.
string GetNegotiatorMessage(const QXQ_STEP* st) {
    using namespace qxqmsg;
    if (!st) return "\n";
    unsigned f = flag_word(st);
    const char* owner = owner_of(st);
    const char* group = st->group.c_str();
    const char* cls = st->job_class.c_str();
    // A flag word of 0x40000020 in this state holds both the dependency and the user-queue bit;
    // the dependency is tested first, so the user limit is not mentioned.
    if (st->state == 19) {
        if (f & QXQ_R_SCHEDD_DOWN) return text_of(RScheddDown);
        if (f & QXQ_R_DEPENDENCY) return text_of(RDependency);
        if (has_dstg_dependency(st)) return text_of(RDstgDependency);
        if (f & QXQ_R_USER_QUEUE) return text_of(RUserQueue, owner);
        if (f & QXQ_R_GROUP_QUEUE) return text_of(RGroupQueue, group);
        if (f & QXQ_R_USER_CLASS_QUEUE) return text_of(RUserClassQueue, owner, cls);
        if (f & QXQ_R_USER_GROUP_QUEUE) return text_of(RUserOrGroupQueue, owner, group);
        return "\n";
    }
    // State 0 has its own set of limits. A bit that belongs to state 19, such as QXQ_R_USER_QUEUE,
    // matches nothing here and the result is the bare newline.
    if (st->state == 0) {
        if (f & QXQ_R_MAX_SCHEDULED) return text_of(RMaxScheduled);
        if (f & QXQ_R_CLASS_RUNNING) return text_of(RClassRunning, cls);
        if (f & QXQ_R_USER_RUNNING) return text_of(RUserRunning, owner);
        if (f & QXQ_R_GROUP_RUNNING) return text_of(RGroupRunning, group);
        if (f & QXQ_R_USER_CLASS_STEPS) return text_of(RUserClassSteps, owner, cls);
        if (f & QXQ_R_CLASS_TASKS) return text_of(RClassTasks, cls);
        if (f & QXQ_R_USER_TASKS) return text_of(RUserTasks, owner);
        if (f & QXQ_R_GROUP_TASKS) return text_of(RGroupTasks, group);
        if (f & QXQ_R_USER_CLASS_TASKS) return text_of(RUserClassTasks, owner, cls);
    }
    return "\n";
}

int NegotiatorFlagCheck(const QXQ_STEP* st) {
    using namespace qxqmsg;
    if (!st) return -1;
    // The state line comes out before any reason is looked for, so it appears even when the
    // function returns 0.
    state_line(st);
    unsigned f = flag_word(st);
    const unsigned kQueueReasons = QXQ_R_SCHEDD_DOWN | QXQ_R_DEPENDENCY | QXQ_R_USER_QUEUE | QXQ_R_GROUP_QUEUE |
                                   QXQ_R_USER_CLASS_QUEUE | QXQ_R_USER_GROUP_QUEUE;
    if (!(f & kQueueReasons) && preempt_wait_size(st) == 0) return 0;
    string msg = GetNegotiatorMessage(st);
    // A bare newline is the marker for no reason, not text to print; it can come back although a
    // queue bit is set, for instance when the step is in state 0.
    if (!(msg == "\n")) {
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", msg.c_str());
        // The general dependency text has no arguments, so the step's own expression follows on a
        // separate line when it is known.
        if ((f & QXQ_R_DEPENDENCY) && !st->dependency.empty()) print_msg(SDependencyExpr, st->dependency.c_str());
        if (has_dstg_dependency(st)) print_msg(SDstgExpr, st->step->stepVars()->dstg_dependency.c_str());
        return 1;
    }
    if (preempt_wait_size(st) == 0) return 1;
    print_msg(SPreemptWait);
    // st->step cannot be null here: preempt_wait_size gives 0 without a Step, and that case has
    // already returned.
    const Vector<string>& list = st->step->preempt_wait_list;
    for (int i = 0; i < list.size(); ++i) dprintfx(D_ALWAYS | D_NOHEADER, 0, "\t%s\n", list[i].c_str());
    return 1;
}

// The return value tells qxq_analyse_job whether the notice was printed; on 0 nothing has been
// written and the caller must still print its own diagnosis.
int PrintConsResModifyHold(const QXQ_STEP* st) {
    using namespace qxqmsg;
    if (!st || !(flag_word(st) & QXQ_R_RESOURCE_HOLD)) return 0;
    print_msg(SStatusIs, GetStepStatus(st->state, st->flags, 1, nullptr, nullptr, st->preemption_initiator).c_str());
    NewLine();
    print_msg(SEnforce);
    NewLine();
    return 1;
}

void ShowDeferredDiag(const QXQ_STEP* st) {
    if (!st) return;
    state_line(st);
    // Both sides are widened to 64 bits before comparing. A zero, negative or already passed hold
    // time is no explanation for the wait, so those cases fall to the unknown-reason text.
    if (st->hold_until > 0 && static_cast<int64_t>(st->hold_until) > static_cast<int64_t>(time(nullptr)))
        print_msg(qxqmsg::SHeldUntil, NLS_Time_r(st->hold_until).c_str());
    else
        print_msg(qxqmsg::SUnknownReason);
}

void ShowErrorDiag(const QXQ_STEP* st) {
    if (!st) return;
    state_line(st);
    print_msg(qxqmsg::SUnknownReason);
}

void ShowNonWaitingDiag(const QXQ_STEP* st) {
    if (!st) return;
    state_line(st);
    print_msg(qxqmsg::SNotWaiting);
}

void qxq_analyse_job(QXQ_JOB* job, int long_flag) {
    using namespace qxqmsg;
    if (!job) return;
    for (const auto& slot : job->steps) {
        QXQ_STEP* st = slot.get();
        if (!st) break;
        // State 18 counts as waiting but leaves at the next test for the deferred diagnosis;
        // states 0 and 19 go on to the negotiator's reasons.
        bool waits = st->state == 0 || st->state == 18 || st->state == 19;
        if (long_flag) DisplayStepLong(4, st, 4, job->job_object);
        Print_QXQDS_SimpleBanner(st);
        if (waits && st->state == 18) {
            ShowDeferredDiag(st);
        } else if (waits) {
            // Process_QXQDS_Query sets this global from its argument before it analyses a job.
            if (scheduler_is_api) {
                NewLine();
                print_msg(SApiScheduler);
                NewLine();
            }
            string messages;
            // Without a Step the text stays empty, so the else branch below, which uses st->step
            // without a test, is reached only when there is one.
            if (st->step) st->step->getMessages(messages);
            // Called even when stored messages exist, because it also prints the state line that
            // must stand above them.
            int checked = NegotiatorFlagCheck(st);
            if (messages.empty()) {
                // A requested reservation is reported ahead of an attached one. The general
                // waiting text is the last resort, used only if neither is set and
                // NegotiatorFlagCheck returned 0.
                if (!st->requested_reservation_id.empty()) {
                    dprintfx(D_ALWAYS | D_NOHEADER, 0, "Requested reservation ID         : %s\n", st->requested_reservation_id.c_str());
                    dprintfx(D_ALWAYS | D_NOHEADER, 0,
                             "The reservation does not exist or cannot be used by the step due to permission or "
                             "resource type mismatch related to Torrix.\n");
                } else if (!st->reservation_id.empty()) {
                    dprintfx(D_ALWAYS | D_NOHEADER, 0, "Reservation ID                   : %s\n", st->reservation_id.c_str());
                    dprintfx(D_ALWAYS | D_NOHEADER, 0, "The step can only start after the reservation becomes active.\n");
                } else if (checked == 0) {
                    print_msg(SWaiting);
                }
            } else {
                dprintfx(D_ALWAYS | D_NOHEADER, 0, "Considered for scheduling at     : %s\n", NLS_Time_r(st->step->consideredAt()).c_str());
                if (st->step->top_dog)
                    dprintfx(D_ALWAYS | D_NOHEADER, 0, "Top dog estimated start time     : %s\n",
                             NLS_Time_r(st->step->estimatedStartTime()).c_str());
                dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n%s\n", messages.c_str());
            }
        } else if ((st->flags & QXQ_SYSTEM_HOLD) && PrintConsResModifyHold(st) != 0) {
            // The notice says it all.
        } else {
            // System-held steps also arrive here when PrintConsResModifyHold returned 0, since it
            // printed nothing for them.
            ShowNonWaitingDiag(st);
            // Why a held or not run step is where it is (a start that failed for the job's own reason).
            string messages;
            // Only states 17 and 13 look up stored messages; for other states the string stays
            // empty and nothing follows the diagnosis.
            if (st->step && (st->state == 17 || st->state == 13)) st->step->getMessages(messages);
            if (!messages.empty()) dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n%s\n", messages.c_str());
        }
    }
}
