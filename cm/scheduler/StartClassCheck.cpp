// START_CLASS checks of the backfill scheduler: may a step start beside the tasks of other classes on a machine.
#include <cstring>

#include "cm/base/ProcessView.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/HotChecks.h"

namespace {
// Decides whether a step may start on a machine, given how many tasks of other classes, or of all
// classes together, are there. The step form walks the machines of each node and stops at the
// first refusal; the machine form tests the rules of the step's own class first, then the
// cluster-wide ones. Both return 0 when nothing objects and -1 on refusal, and both need the
// queues held, as they read shared class and machine records.
const char* const kAllClasses = "allclasses";

// The machine's run-class record of the class named `name`, or null.
RunClassRec* runclass_named(cmMachine* m, const char* name) {
    // Records without a class are passed over before className() is asked for.
    for (RunClassRec* r = m->run_classes.path.locate_first(); r; r = m->run_classes.path.locate_next())
        if (r->class_rec && strcmp(r->className(), name) == 0) return r;
    return nullptr;
}

int running_of(const ResourceAmount<int>& a) { return a.getVirtual(); }
// Without the requirement only the running count is weighed: at a limit of 3 with 2 running and a
// requirement of 1, the test 2 + 1 >= 3 refuses, while 2 + 0 >= 3 lets the step pass.
int req_of(const ResourceAmount<int>& a, bool with_requirement) {
    return with_requirement ? a.getAmountRequirement() : 0;
}

// The rules that apply to the steps of every class: those of the class
// stanza "allclasses", when the cluster has one.
StartClassRec* cluster_allclasses_rules() {
    ProcessView* p = ProcessView::current();
    // With no process view there are no cluster rules, which callers treat like a missing stanza.
    if (p == nullptr) return nullptr;
    ClassRec* all = p->classes().do_find(const_cast<char*>(kAllClasses));
    return all ? all->start_class : nullptr;
}
}  // namespace

int Hard::checkStartClass(cmStep* step, cmMachine* machine, bool with_requirement) {
    QX_REQUIRE_HOT(ProcessView::requireQueues("int Hard::checkStartClass(cmStep*, cmMachine*, bool)"));
    // A missing step, machine or class counts as no objection.
    if (step == nullptr || machine == nullptr || step->class_rec == nullptr) return 0;
    ClassRec* cls = step->class_rec;
    const char* cname = cls->className();
    string text;
    if (StartClassRec* rules = cls->start_class) {
        // The first rule that refuses fills text, which ends the loop and keeps later rules from
        // replacing the reason.
        for (int i = 0; i < rules->count() && text.empty(); ++i) {
            const char* c = rules->names[i].c_str();
            const int n = rules->counts[i];
            if (strcmp(c, kAllClasses) != 0) {
                RunClassRec* r = runclass_named(machine, c);
                // A class with no record on this machine cannot refuse the step, whatever its
                // limit.
                if (r == nullptr) continue;
                const int running = running_of(r->count);
                const int req = req_of(r->count, with_requirement);
                if (running + req >= n)
                    text = string::format("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint "
                                          "of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                                          step->id.c_str(), machine->name().c_str(), cname, n, c, c, running, req);
            } else {
                int excluded = 0;
                for (int k = 0; k < rules->leave_out.size(); ++k)
                    if (RunClassRec* r = runclass_named(machine, rules->leave_out[k].c_str()))
                        excluded += running_of(r->count);
                // Left-out classes lower the running total only: with 10 tasks running and 4 of
                // them excluded, 6 count against the limit, while req still comes from the
                // machine's whole total.
                const int running = running_of(machine->tasks_running) - excluded;
                const int req = req_of(machine->tasks_running, with_requirement);
                if (running + req >= n)
                    text = string::format("Step %s cannot run on machine %s because of the START_CLASS[%s] constraint "
                                          "of %d for \"allclasses\". Total tasks running = %d, req = %d.\n",
                                          step->id.c_str(), machine->name().c_str(), cname, n, running, req);
            }
        }
    }
    // Cluster rules are consulted only once the class's own rules have passed.
    if (text.empty()) {
        StartClassRec* all = cluster_allclasses_rules();
        for (int i = 0; all && i < all->count() && text.empty(); ++i) {
            const char* c = all->names[i].c_str();
            // The step's own class is skipped, so these rules limit it only against other classes;
            // an "allclasses" entry inside the stanza is skipped too.
            if (strcmp(c, cname) == 0 || strcmp(c, kAllClasses) == 0) continue;
            RunClassRec* r = runclass_named(machine, c);
            if (r == nullptr) continue;
            const int n = all->counts[i];
            const int running = running_of(r->count);
            const int req = req_of(r->count, with_requirement);
            if (running + req >= n)
                text = string::format("Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] "
                                      "constraint of %d for class %s. Class %s tasks running = %d, req = %d.\n",
                                      step->id.c_str(), machine->name().c_str(), n, c, c, running, req);
        }
    }
    if (text.empty()) return 0;
    add_scheduling_reason(text);
    dprintfx(D_NEGOTIATE, 0, "%s", text.c_str());
    return -1;
}

int Hard::checkStartClass(cmStep* step, bool with_requirement) {
    ProcessView::requireQueues("int Hard::checkStartClass(cmStep*, bool)");
    if (step == nullptr) return 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            // The adopted reference is held for one pass of the loop, so the machine stays valid
            // during its check.
            Ref<cmMachine> m = Ref<cmMachine>::adopt(usage_machine(*u), "int Hard::checkStartClass(cmStep*, bool)");
            if (!m) continue;
            if (int rc = checkStartClass(step, m.get(), with_requirement); rc < 0) return rc;
        }
    }
    // Also reached by a step with no machines assigned.
    return 0;
}
