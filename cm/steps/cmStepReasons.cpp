// cmStep top-dog data and the reasons a step finds no machine.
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
#include "stream/ArrayElement.h"
#include "util/CString.h"

using namespace cmstep;

// ---- top-dog data ----------------------------------------------------------------------------

void cmStep::setTopDogData(TopDog* d) {
    services::Scheduling& a = *Services::current().scheduling;
    top_dog = 1;
    // The record is kept only if flag() holds for it, while the start time is taken from d either
    // way. So top_dog can be 1 with top_dog_rec null, and readers must test the pointer. A null d
    // still marks the step, with start time 0.
    top_dog_rec = (d && a.flag(d)) ? d : nullptr;
    estimatedStartTime(d ? a.start_time(d) : 0);
}

// Resets the mark, the record and the start time together, so no pointer to a former TopDog stays
// behind on a step that is no longer marked.
void cmStep::clearTopDogData() {
    top_dog = 0;
    top_dog_rec = nullptr;
    estimatedStartTime(0);
}

// Has to run before setTopDogData for the same d: it tells a new top dog from a remaining one by
// the old top_dog mark and compares d's start time with the stored one. Called afterwards, it
// would report no change.
void cmStep::printTopDogData(TopDog* d) {
    if (!dprintf_flag_is_set(D_NEGOTIATE, 0)) return;
    time_t s = d ? Services::current().scheduling->start_time(d) : 0;
    // The messages carry no newline of their own because the text from ctime_r ends in one; the
    // initial value keeps the line ended should ctime_r write nothing.
    char text[64] = "\n";
    ctime_r(&s, text);
    if (!top_dog) {
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s is a new top dog. Start time is %s", id.c_str(), text);
        return;
    }
    // With 1000 stored and 940 in d, the log says decreased by 60 seconds. The differences are
    // taken in 64 bits and clamped to fit the %d.
    time_t e = estimatedStartTime();
    if (s == e)
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s remains a top dog, no change in start time. Start time is %s", id.c_str(),
                 text);
    else if (s < e)
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s remains a top dog, start time decreased by %d seconds. Start time is %s",
                 id.c_str(), clamp_int(int64_t{e} - s), text);
    else
        dprintfx(D_NEGOTIATE, 0, "TD: Step %s remains a top dog, start time increased by %d seconds. Start time is %s",
                 id.c_str(), clamp_int(int64_t{s} - e), text);
}

// Blocks the calling thread until no arrival report is pending or the timer has stopped. A step
// without scale-across data returns at once.
void cmStep::waitForDistribute() {
    static const char* const fn = "void cmStep::waitForDistribute()";
    ScaleAcrossStepData* d = _scale_across_step_data;
    if (!d) return;
    // Waits for the arrival reports as long as the distribution's timer
    // runs; the transaction threads post them into the arrival table.
    for (;;) {
        {
            // The lock covers only the check and is dropped before the wait below. Holding it
            // while asleep would shut out code that needs it to change the arrival table.
            WriteGuard g(_scale_across_lock, fn);
            // Tested before the timer, so a complete set of reports counts as success even if the
            // timer has run out meanwhile.
            if (!d->isPending()) {
                dprintfx(D_QUEUES, 0, "SA: Distribute: step %s all StepArrived responses received\n", id.c_str());
                break;
            }
            if (!d->timer_active || !d->timer.armed()) {
                dprintfx(D_QUEUES, 0, "SA: Distribute: step %s timeout waiting for StepArrived\n", id.c_str());
                d->timeout();
                break;
            }
        }
        // Waking proves nothing by itself; the loop goes back and checks the table and the timer
        // again under the lock.
        d->arrival.wait();
    }
    {
        // Both ways out of the loop come through here, so the timer is no longer active and
        // event_posted is false before the step is reported ready.
        WriteGuard g(_scale_across_lock, fn);
        if (d->timer_active) {
            d->timer.cancel();
            d->timer_active = false;
            dprintfx(D_QUEUES, 0, "SA: Timer canceled for %s.\n", id.c_str());
        }
        d->event_posted = false;
    }
    dprintfx(D_QUEUES, 0, "SA: Distribute: step %s is ready\n", id.c_str());
}

// ---- why-no-machine reasons --------------------------------------------------------------

namespace {
bool interactive_job(cmStep* s) {
    Job* j = s->job();
    // A step without a job counts as batch.
    return j && j->job_type != 0;
}
}  // namespace

void cmStep::add_static_reason_for_machine(cmMachine* m, static_reasons* r) {
    if (!m || !r) return;
    int idx = m->machine_index;
    // Negative entries of max_machine_tasks are reason codes, not task counts. An index outside
    // the vector becomes 0, which lands in the default branch instead of reading past the end.
    int code = (idx >= 0 && idx < max_machine_tasks.size()) ? max_machine_tasks.get(idx) : 0;
    const char* mn = m->name().c_str();
    const char* cls = class_name_of(this);
    auto first_line = [&](int& counter, const string& line) {
        // Every machine is counted, but only the first one per reason adds a line. Three machines
        // with code -3 give one line naming the first and leave no_consumables at 3, from which
        // summarize_static_reasons writes "3 machines do not have enough consumable resources."
        if (counter++ == 0) static_reason_text += line;
    };
    switch (code) {
        case -1:
            first_line(r->no_class, string::format("Machine %s does not support job class %s.\n", mn, cls));
            break;
        case -2:
            first_line(r->wrong_job_kind, interactive_job(this)
                                              ? string::format("Machine %s cannot run a interactive job.\n", mn)
                                              : string::format("Machine %s cannot run a batch job.\n", mn));
            break;
        case -3:
            first_line(r->no_consumables,
                       string::format("Machine %s does not have enough consumable resources.\n", mn));
            break;
        case -4:
            first_line(r->max_starters,
                       string::format("Machine %s cannot be used: MAX_STARTERS value is not large enough.\n", mn));
            break;
        case -5:
            first_line(r->no_initiators,
                       string::format("Machine %s cannot be used: not enough class initiators in job class %s.\n",
                                      mn, cls));
            break;
        case -6:
            first_line(r->affinity,
                       string::format("Machine %s cannot be used: cannot meet the affinity requirement.\n", mn));
            break;
        case -7:
            first_line(r->adapter,
                       string::format("Machine %s cannot be used: cannot meet the adapter requirement.\n", mn));
            break;
        case -8:
            // This code raises two counters; the summary reads only requirements_undetermined.
            r->undetermined_for_remap++;
            first_line(r->requirements_undetermined,
                       string::format("Machine %s cannot be used: REQUIREMENTS cannot be determined.\n", mn));
            dprintfx(D_NEGOTIATE, 0, "\tRequirements cannot yet be determined for step %s on machine %s\n",
                     id.c_str(), mn);
            break;
        case -9:
            first_line(r->requirements_not_met,
                       string::format("Machine %s cannot be used: REQUIREMENTS not met.\n", mn));
            dprintfx(D_NEGOTIATE, 0, "\tRequirements fails for step %s on machine %s\n", id.c_str(), mn);
            break;
        default:
            // Reached by 0, positive values and codes below -9. It only logs, so such a machine
            // appears in no counter and adds no text.
            dprintfx(D_ALWAYS, 0, "%s: Warning: machine %s max_total_tasks = %d\n",
                     "void cmStep::add_static_reason_for_machine(cmMachine*, cmStep::static_reasons*)", mn, code);
            break;
    }
}

// Appends one total per reason with a nonzero count, and so needs the counters of a finished pass
// over the machines.
void cmStep::summarize_static_reasons(static_reasons* r) {
    if (!r) return;
    const char* cls = class_name_of(this);
    // The two word forms: " does"/"s do" and ""/"s".
    auto does = [](int c) { return c == 1 ? " does" : "s do"; };
    auto plural = [](int c) { return c == 1 ? "" : "s"; };
    string& t = static_reason_text;
    if (r->no_class > 0)
        t += string::format("%d machine%s not support job class %s.\n", r->no_class, does(r->no_class), cls);
    if (r->wrong_job_kind > 0)
        t += interactive_job(this)
                 ? string::format("%d machine%s cannot run a interactive job.\n", r->wrong_job_kind,
                                  plural(r->wrong_job_kind))
                 : string::format("%d machine%s cannot run a batch job.\n", r->wrong_job_kind, plural(r->wrong_job_kind));
    if (r->no_consumables > 0)
        t += string::format("%d machine%s not have enough consumable resources.\n", r->no_consumables,
                            does(r->no_consumables));
    if (r->max_starters > 0)
        t += string::format("%d machine%s cannot be used: MAX_STARTERS value is not large enough.\n", r->max_starters,
                            plural(r->max_starters));
    if (r->no_initiators > 0)
        t += string::format("%d machine%s not have enough initiators for class %s.\n", r->no_initiators,
                            does(r->no_initiators), cls);
    if (r->affinity > 0)
        t += string::format("%d machine%s cannot meet the affinity requirement.\n", r->affinity, plural(r->affinity));
    if (r->adapter > 0)
        t += string::format("%d machine%s cannot meet the adapter requirement.\n", r->adapter, plural(r->adapter));
    if (r->requirements_undetermined > 0)
        t += string::format("%d machine%s cannot be used: REQUIREMENTS cannot be evaluated.\n",
                            r->requirements_undetermined, plural(r->requirements_undetermined));
    if (r->requirements_not_met > 0)
        t += string::format("%d machine%s cannot be used: REQUIREMENTS not met.\n", r->requirements_not_met,
                            plural(r->requirements_not_met));
}

// The text is built on first use and kept while static_reason_text is non-empty, so changed task
// codes show up only after that text has been emptied. The piece is remade only when its content
// differs from the text.
const TextPieces::Piece& cmStep::staticReasonPiece() {
    if (static_reason_text.empty()) build_static_reasons();
    if (!static_reason_piece_ || static_reason_piece_->view() != static_reason_text.view())
        static_reason_piece_ = TextPieces::piece(static_reason_text);
    return static_reason_piece_;
}

void cmStep::build_static_reasons() {
    // One record serves the whole pass, which is what lets the counters span all machines.
    static_reasons record;
    int per_machine = 0;
    int64_t total = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = nodes.next(nc); n; n = nodes.next(nc)) {
        per_machine = n->totalTasks();
        // Nodes of 2 instances with 4 tasks and 3 instances with 2 tasks need 2*4 + 3*2 = 14 in
        // total. The sum is 64-bit and clamped when printed.
        total += int64_t{n->min_instances} * n->totalTasks();
    }
    // Assigns rather than appends, dropping any earlier text; it must precede the loop, whose
    // calls append to the same string.
    static_reason_text = string::format("Minimum initiators needed: %d per machine, %d total.\n", per_machine,
                                        clamp_int(total));
    machines_with_tasks = 0;
    int64_t sum = 0;
    ProcessView* view = ProcessView::current();
    // Without a current view, negative codes cannot be tied to a machine and are passed over,
    // while the positive counts below still work.
    Vector<cmMachine*>* index = view ? &view->machineIndex() : nullptr;
    for (int i = 0; i < max_machine_tasks.size(); i++) {
        int v = max_machine_tasks.get(i);
        // The sign splits the entries: below zero a reason code, above zero a task count. Zero
        // adds neither a reason nor a usable machine.
        if (v < 0) {
            cmMachine* m = nullptr;
            // The machine index may be shorter than the task vector or hold a null slot; such
            // entries are left out of the reasons.
            if (index && i < index->size()) m = (*index)[i];
            if (m) add_static_reason_for_machine(m, &record);
        } else if (v > 0) {
            sum += v;
            machines_with_tasks++;
        }
    }
    summarize_static_reasons(&record);
    if (machines_with_tasks == 0) {
        static_reason_text += "No machine can be used to run this job step.\n";
    } else {
        // The cluster-wide limit caps the sum: machines offering 40 tasks under a
        // max_cluster_tasks of 32 are reported as 32.
        int64_t tasks = sum < max_cluster_tasks ? sum : max_cluster_tasks;
        static_reason_text += string::format("%d machine%s can run at least %d tasks per machine, %d tasks total.\n",
                                             machines_with_tasks, machines_with_tasks == 1 ? "" : "s", per_machine,
                                             clamp_int(tasks));
    }
}
