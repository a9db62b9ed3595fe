// The steps as the machines see them: their base, schedd and run machines, marks, requirements and windows.
#include "cm/steps/MachineStepView.h"

#include "cm/base/QueueOrder.h"
#include "cm/steps/PreemptedWindows.h"
#include "cm/steps/cmStep.h"
#include "job/model/BitVector.h"

// Answers the machines' questions about steps by reading and changing cmStep fields directly, so
// that machine code needs only the PlacedSteps interface. Simple answers come straight from the
// step; window booking and rebuilds are passed on to the step or to preempt_windows. The object
// holds no state and takes no lock itself. Rebuilds come in two calls: deferMachineRebuild()
// queues them and runDeferredRebuilds() carries them out on the same thread.
MachineStepView& MachineStepView::instance() {
    static MachineStepView view;
    return view;
}

Step* MachineStepView::base(cmStep* s) { return s; }
int (*MachineStepView::idOrder())(void*, void*) { return step_compare; }
// Null when the step is null or is not a cmStep.
cmStep* MachineStepView::of(Step* s) { return dynamic_cast<cmStep*>(s); }
cmMachine* MachineStepView::scheddMachine(cmStep* s) { return s->schedd_machine.get(); }
int MachineStepView::runMachineCount(cmStep* s) { return s->run_mach_count; }
// The index is not checked here; the caller keeps it within the step's run machines.
cmMachine* MachineStepView::runMachine(cmStep* s, int i) { return s->run_mach[i]; }
ClassRec* MachineStepView::classOf(cmStep* s) { return s->class_rec; }
bool MachineStepView::queued(cmStep* s) { return (s->step_flags & cmStep::QUEUED_STEP) != 0; }
bool MachineStepView::verify(cmStep* s) { return (s->step_flags & cmStep::STEP_VERIFY) != 0; }

void MachineStepView::setVerify(cmStep* s, bool on) {
    if (on)
        s->step_flags |= cmStep::STEP_VERIFY;
    else
        s->step_flags &= ~cmStep::STEP_VERIFY;
}

void MachineStepView::terminate(cmStep* s) { s->changeState(Step::TERMINATED); }
int MachineStepView::expectedEndTime(cmStep* s) { return s->expected_end_time; }

PlacedSteps::Requirements MachineStepView::requirements(cmStep* s) {
    // A missing text is handed on as an empty string; the last field is true when the step has
    // recorded an expression error.
    return Requirements{s->usable_machines, s->requirements_expr, s->requirements_text ? s->requirements_text : "",
                        !s->expression_error.empty()};
}

void MachineStepView::requirementsUnmet(cmStep* s, int machine_index, int code) {
    s->max_machine_tasks[machine_index] = code;
    s->quiet_key = 0;
    // With a task geometry only the first machine set is cleared and the machine is marked -1 in
    // node_qualified; otherwise the machine's bit goes from the set of each node.
    if (s->task_geometry_indicator > 0) {
        s->node_qualified[machine_index] = -1;
        if (s->node_machines.size() > 0 && s->node_machines[0]) s->node_machines[0]->clear(machine_index);
    } else {
        // Bounded by both counts, since node_machines may hold fewer sets than the step has nodes;
        // an empty slot is passed over.
        for (int i = 0; i < s->nodeCount() && i < s->node_machines.size(); ++i)
            if (s->node_machines[i]) s->node_machines[i]->clear(machine_index);
    }
    s->static_reason_text = "";
}

void MachineStepView::bookWindowsOn(cmStep* s, cmMachine* m, int tasks) { s->book_windows_on(m, tasks); }
void MachineStepView::deferMachineRebuild(cmStep* s, cmMachine* m) { preempt_windows::defer_machine_rebuild(s, m); }
void MachineStepView::runDeferredRebuilds() { preempt_windows::run_deferred_rebuilds(); }
