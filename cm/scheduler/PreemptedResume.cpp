// The default scheduler's resume of the steps waiting in the system-preempted tree.
#include "cm/scheduler/PreemptedResume.h"

#include <map>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/CallerHolds.h"
#include "cm/base/QueueGuards.h"
#include "cm/steps/PreemptOrders.h"
#include "cm/steps/cmStep.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "stream/Ref.h"

namespace hold_and_defer {
namespace {

const char* const kResume = "int hold_and_defer::resume_preempted_steps(cm&)";

// The starters the step's tasks take on each of its machines: the room
// test of the step's own run class does not see other classes' tasks.
bool starters_free(cmStep* step) {
    std::map<cmMachine*, long long> tasks;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc))
            if (Ref<cmMachine> m = usage_machine(*u, kResume))
                tasks[m.get()] += static_cast<long long>(n->totalTasks()) * u->count();
    }
    // The same sum the cycle's busy test compares.
    bool room = true;
    for (const auto& [m, n] : tasks) {
        MachineWriteGuard g(m, kResume);
        const long long used = m->tasks_running.getReal() + m->dstg_tasks_running.getReal();
        if (used + n > static_cast<long long>(m->max_starters) + m->dstg_max_starters) room = false;
    }
    return room;
}

}  // namespace

int resume_preempted_steps(ProcessView& p) {
    QX_REQUIRE_READ(p.machines().lock, kResume);
    ProcessView::requireQueues(kResume);
    BTreeManager<cmStep, cmStep>& preempted = p.systemPreemptedSteps();
    if (preempted.count() == 0) return 0;
    // A snapshot with references: a resume takes the step out of the tree.
    std::vector<Ref<cmStep>> steps;
    SimpleVector<BT_Path::PList> pv(0, 5);
    preempted.scan(
        pv, [](cmStep* s, void* out, void*) { static_cast<std::vector<Ref<cmStep>>*>(out)->emplace_back(s, kResume); },
        &steps, nullptr);
    int resumed = 0;
    for (Ref<cmStep>& r : steps) {
        cmStep* s = r.get();
        StepWriteGuard g(s, kResume, __LINE__);
        if (s->state != Step::PREEMPTED) continue;
        if (!starters_free(s)) {
            dprintfx(D_NEGOTIATE, 0, "Preempted step %s waits for free starters on its machines.\n", s->id.c_str());
            continue;
        }
        if (resume_preempted_step(s)) ++resumed;
    }
    return resumed;
}

}  // namespace hold_and_defer
