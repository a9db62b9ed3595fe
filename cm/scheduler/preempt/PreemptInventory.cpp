// PreemptResourcesTracker: the prints of the tracked amounts, the check of the machines' counts and the step path with each step's part in waiting starts.
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/TopDog.h"
#include "cm/scheduler/staging/SchedWindow.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"
#include "job/NodeMachineUsage.h"
#include "job/machine/Adapter.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// States in which a step holds what it was given.
bool holds(int st) {
    // The first test is a range and relies on the order of the state values from PENDING to
    // VACATE_PENDING; the two states outside that range are named one by one.
    return (st >= Step::PENDING && st <= Step::VACATE_PENDING) || st == Step::PREEMPT_PENDING ||
           st == Step::RESUME_PENDING;
}

// A consumable resource keeps one amount, which every space reads.
string usedToString(int64_t used) {
    // The one amount is written for the real column and then once per space, so the line has as
    // many columns as those of the other amounts. A use of 5 with two spaces gives three fives.
    string out = string::format("%2lld", static_cast<long long>(used));
    for (int i = 0; i < virtual_spaces().count; ++i) out += string::format(", %2lld", static_cast<long long>(used));
    return out;
}

// The format must take the amounts first and the name second.
void printResources(const QxResourceList& list, const char* line) {
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = list.getFirstResource(c); r; r = list.getNextResource(c))
        dprintfx(D_ALWAYS, 0, line, usedToString(r->used).c_str(), r->name.c_str());
}

// The amounts a user and a group record share.
void printLimitRec(const char* head, const LimitRec& r) {
    // The head is a format too and receives the record's name, so that user and group records can
    // share the rest.
    dprintfx(D_ALWAYS, 0, head, r.name);
    dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n",
             PreemptResourcesTracker::resourceAmountToString(r.steps_running, 1).c_str());
    dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n",
             PreemptResourcesTracker::resourceAmountToString(r.cur_total_tasks, 1).c_str());
}

void printRecords() {
    ProcessView* p = ProcessView::current();
    // Without a process view there are no records to walk, and the caller goes on to the machines.
    if (p == nullptr) return;
    {
        // The lock covers the whole walk, because locate_first and locate_next keep their position
        // in the path itself. The block ends before the groups and users, so it is not held for
        // them.
        ReadGuard g(p->classes().lock, "void PreemptResourcesTracker::printInventory()");
        for (ClassRec* c = p->classes().path.locate_first(); c; c = p->classes().path.locate_next()) {
            dprintfx(D_ALWAYS, 0, "BF PR: inventory, ClassRec ::name                      = [%s]\n", c->className());
            const struct {
                const char* line;
                // A reference, so that the table does not copy the amounts; it is valid only while
                // the lock on the classes is held.
                const ResourceAmount<int>& amount;
            } rows[] = {
                {"BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n", c->steps_running},
                {"BF PR: inventory,          ::num_node_avail  (r,v0,v1) = %s\n", c->num_node_avail},
                {"BF PR: inventory,          ::num_init_avail  (r,v0,v1) = %s\n", c->num_init_avail},
                {"BF PR: inventory,          ::cur_total_tasks (r,v0,v1) = %s\n", c->cur_total_tasks},
            };
            for (const auto& r : rows)
                dprintfx(D_ALWAYS, 0, r.line, PreemptResourcesTracker::resourceAmountToString(r.amount, 1).c_str());
        }
    }
    BTreePath<GroupRec, char>& groups = p->groups();
    for (GroupRec* g = groups.locate_first(); g; g = groups.locate_next())
        printLimitRec("BF PR: inventory, GroupRec ::name                      = [%s]\n", *g);
    BTreePath<UserRec, char>& users = p->users();
    for (UserRec* u = users.locate_first(); u; u = users.locate_next())
        printLimitRec("BF PR: inventory, UserRec  ::name                      = [%s]\n", *u);
}

// What the machine holds beyond its counts: run classes, consumables,
// adapters and the plans placed on it. The model keeps no per-adapter
// use or window-memory amounts, so those lines are not written.
void printMachineHoldings(cmMachine* m) {
    for (RunClassRec* r = m->run_classes.path.locate_first(); r; r = m->run_classes.path.locate_next())
        dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::RCR->count(r,v0,v1), name = %s [%s]\n",
                 PreemptResourcesTracker::resourceAmountToString(r->count, 1).c_str(), r->className());
    printResources(m->resources, "BF PR: inventory,          ::QXR->used (r,v0,v1), name = %s [%s]\n");
    UiLink<QxAdapter>* ac = nullptr;
    for (QxAdapter* a = m->adapters.next(ac); a; a = m->adapters.next(ac)) {
        dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::adapter->name,type,isCur? = [%s,%s,%d]\n",
                 a->name.c_str(), a->network_type.c_str(), a->state);
        // Only switch adapters have windows. The model keeps one count of free windows, so the
        // real and the virtual column show the same number.
        if (auto* sw = dynamic_cast<QxSwitchAdapter*>(a))
            dprintfx(D_ALWAYS, 0, "BF PR: inventory,          ::       ->avail.windows r,v= %2d, %2d\n",
                     sw->free_windows, sw->free_windows);
    }
    for (TopDog* d : m->top_dogs)
        dprintfx(D_ALWAYS, 0, "BF PR: inventory, TopDog=%s VS=V%d start=%d end=%d\n", d->step->id.c_str(),
                 d->virtual_space, static_cast<int>(d->getStartTime()), static_cast<int>(d->expectedEndTime()));
    for (SchedWindowAllocation* a : m->sched_window_allocations) {
        SchedWindow* w = a->window;
        // The label is the id of the step the window was made for, else the window's own name, and
        // empty if the allocation has no window.
        const char* text = w == nullptr ? "" : w->step ? w->step->id.c_str() : w->name.c_str();
        // An allocation without a window has no start time of its own, so the current time is
        // printed.
        const long start = w ? w->start_time : static_cast<long>(time(nullptr));
        dprintfx(D_ALWAYS, 0, "BF PR: inventory, SchedWindowAllocation=%s VS=V%d start=%d end=%d\n", text,
                 a->virtual_space, static_cast<int>(start), static_cast<int>(a->expectedEndTime()));
    }
}

// The steps come as counted references, so they stay alive while the caller walks them; without a
// process view the list is empty.
std::vector<Ref<cmStep>> allSteps() {
    return ProcessView::current() ? stepsOf(ProcessView::current()->steps()) : std::vector<Ref<cmStep>>{};
}
}  // namespace

string PreemptResourcesTracker::resourceAmountToString(const ResourceAmount<int>& amount, int padded) {
    // The real amount comes first, followed by the virtual amount of each space. A real amount of
    // 3 with 2 and 4 in two spaces gives "3,2,4", or the same numbers in columns of two when
    // padded is 1; any other value means unpadded.
    string out = string::format(padded == 1 ? "%2d" : "%d", amount.getReal());
    for (int i = 0; i < virtual_spaces().count; ++i)
        out += string::format(padded == 1 ? ", %2d" : ",%d", amount.getVirtual(i));
    return out;
}

// Counts again, from the steps themselves, what each machine should have in use and compares it
// with the machine's real amounts. Returns true if any count differs. It only reports: the amounts
// are not corrected.
bool PreemptResourcesTracker::printAnalysis() {
    const char* fn = "bool PreemptResourcesTracker::printAnalysis()";
    ProcessView::requireQueues(fn);
    // The lock can only be checked if the collection exists.
    if (JobStartPreemptCollection* c = JobStartPreemptCollection::me()) QX_REQUIRE_READ(c->lock, fn);
    // The steps are collected once, before the machines are gathered, and serve for every machine.
    std::vector<Ref<cmStep>> steps = allSteps();
    HeldMachines machines = cmMachine::inNameOrder(fn);
    bool mismatch = false;
    for (cmMachine* m : machines) {
        int count = 0, tasks = 0, dstg = 0;
        for (const Ref<cmStep>& s : steps) {
            // A preempted step whose resources were released no longer counts on its machines,
            // even if its state is one that normally holds them.
            if (!holds(s->state) || s->preempted_resources_released) continue;
            const int vflags = s->stepVars() ? s->stepVars()->flags : 0;
            const bool staging = (vflags & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) != 0;
            UiLink<Node>* nc = nullptr;
            for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
                UiLink<NodeMachineUsage>* uc = nullptr;
                for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
                    if (u->machine_name != m->name()) continue;
                    // Counted once per usage and not once per step, so a step with two nodes on
                    // this machine adds 2. Its tasks are instances times tasks per node, for
                    // example 2 times 4 gives 8, and go to the staging count if the step stages
                    // data.
                    ++count;
                    (staging ? dstg : tasks) += u->count() * n->totalTasks();
                }
            }
        }
        // Locked only now, when the machine's own amounts are read; the walk over the steps above
        // does without it.
        MachineWriteGuard g(m, fn);
        const struct {
            const char* line;
            const char* error;
            int computed, real;
        } rows[] = {
            {"BF PR:   steps_running  (computed, real) = (%d, %d)\n", "BF PR: ERROR!!! steps_running mismatch!\n", count,
             m->steps_running.getReal()},
            {"BF PR:   tasks_running  (computed, real) = (%d, %d)\n", "BF PR: ERROR!!! tasks_running mismatch!\n", tasks,
             m->tasks_running.getReal()},
            {"BF PR:   dstg_tasks_running  (computed, real) = (%d, %d)\n",
             "BF PR: ERROR!!! dstg_tasks_running mismatch!\n", dstg, m->dstg_tasks_running.getReal()},
        };
        dprintfx(D_ALWAYS, 0, "BF PR: Analysis for machine %s:\n", m->name().c_str());
        for (const auto& r : rows) {
            dprintfx(D_ALWAYS, 0, r.line, r.computed, r.real);
            // A difference does not stop the loop, so the log shows all mismatches of all
            // machines.
            if (r.computed != r.real) {
                dprintfx(D_ALWAYS, 0, "%s", r.error);
                mismatch = true;
            }
        }
        dprintfx(D_ALWAYS, 0, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", static_cast<int>(m->virtuallyPreemptedStepCount));
    }
    // The machines are let go before the steps, the reverse of the order in which they were taken.
    machines.clear();
    steps.clear();
    return mismatch;
}

void PreemptResourcesTracker::printMachineList(cmStep* step) {
    // The lines below are written with D_ALWAYS, so this test alone keeps them out of the log; it
    // also saves the walk over the nodes.
    if (!dprintf_flag_is_set(0x100000, 0)) return;
    dprintfx(D_ALWAYS, 0, "BF PR: VR Machine List for %s\n", step->id.c_str());
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc))
            dprintfx(D_ALWAYS, 0, "BF PR: VR    %s has %d tasks wind={%s}\n", u->machine_name.c_str(),
                     u->count() * n->totalTasks(), "");
    }
}

void PreemptResourcesTracker::printGlobalStepPath() {
    (void)JobStartPreemptCollection::theInstance();
    PreemptCollection& pc = PreemptCollection::instance();
    dprintfx(D_ALWAYS, 0, "BF PR: global_step_path:\n");
    std::vector<Ref<cmStep>> steps = allSteps();
    for (const Ref<cmStep>& held : steps) {
        cmStep* s = held.get();
        // The mark is s for a step on the starting list, p for one that is preempt-pending and r
        // for all others, whatever their state. The starting list is asked first, so a step found
        // in both is shown as s.
        const char* mark = pc.findStartingStep(s) ? "s" : pc.findPreemptPendingStep(s) ? "p" : "r";
        dprintfx(D_ALWAYS, 0, "BF PR:   - %s(%s) %s\n", s->id.c_str(), mark, Step::stateName(s->state));
        printMachineList(s);
    }
    steps.clear();
    dprintfx(D_ALWAYS, 0, "BF PR: end of global_step_path\n");
}

// Prints the limit records, then each machine with its holdings, then the cluster's floating
// resources and the virtual spaces. Only the machine part takes machine locks, one machine at a
// time.
void PreemptResourcesTracker::printInventory() {
    const char* fn = "void PreemptResourcesTracker::printInventory()";
    dprintfx(D_ALWAYS, 0, "BF PR: inventory, START\n");
    printRecords();
    // Holds the machines for the length of the loop and walks them by name, so that two prints can
    // be compared line by line.
    HeldMachines machines = cmMachine::inNameOrder(fn);
    for (cmMachine* m : machines) {
        // Covers the counts and the holdings of one machine, so that its lines show a single
        // moment.
        MachineWriteGuard g(m, fn);
        dprintfx(D_ALWAYS, 0, "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [%s]\n", m->name().c_str());
        const struct {
            const char* line;
            const ResourceAmount<int>& amount;
        } rows[] = {
            {"BF PR: inventory,          ::steps_scheduled (r,v0,v1) = %s\n", m->steps_scheduled},
            {"BF PR: inventory,          ::steps_running   (r,v0,v1) = %s\n", m->steps_running},
            {"BF PR: inventory,          ::tasks_running   (r,v0,v1) = %s\n", m->tasks_running},
            {"BF PR: inventory,          ::dstg_tasks_run  (r,v0,v1) = %s\n", m->dstg_tasks_running},
            {"BF PR: inventory,          ::exclusive_use   (r,v0,v1) = %s\n", m->exclusive_use},
        };
        for (const auto& r : rows) dprintfx(D_ALWAYS, 0, r.line, resourceAmountToString(r.amount, 1).c_str());
        printMachineHoldings(m);
    }
    machines.clear();
    if (QxCluster* c = QxCluster::thisCluster())
        printResources(c->floating_resources, "BF PR: inventory, QxCluster::QXR->used (r,v0,v1), name = %s [%s]\n");
    if (torrix::enabled()) printTorrixInventory();
    const VirtualSpaces& vs = virtual_spaces();
    // A space finds its time through the map and not by its own number: if vsMap[2] is 5, V2 is
    // printed with slotTimes[5].
    for (int i = 0; i < vs.count; ++i)
        dprintfx(D_ALWAYS, 0, "BF PR: inventory, V%d: TIME = %d vsMap[%d] = %d\n", i,
                 static_cast<int>(vs.slotTimes[vs.vsMap[i]]), i, vs.vsMap[i]);
    dprintfx(D_ALWAYS, 0, "BF PR: inventory, virtual space = V%d..%d\n", vs.currentSpace, vs.lastSpace);
}

// Writes the whole state of the preemption support to the log: the check of the counts, the
// collection's containers, all steps with their marks, and the inventory. The caller must hold the
// queues and, if the collection exists, at least a read lock on it. The result of the check is
// dropped, since each mismatch has its own line in the log.
void printPreemptionInventory() {
    ProcessView::requireQueues("void printPreemptionInventory()");
    if (JobStartPreemptCollection* c = JobStartPreemptCollection::me()) QX_REQUIRE_READ(c->lock, "void printPreemptionInventory()");
    (void)PreemptResourcesTracker::printAnalysis();
    PreemptCollection::instance().print();
    PreemptResourcesTracker::printGlobalStepPath();
    PreemptResourcesTracker::printInventory();
}
