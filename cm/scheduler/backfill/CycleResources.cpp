// The picture of what is free now at the start of a backfill cycle: V0 alone, idle machines, free initiators per class.
#include <algorithm>

#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/ReservationVirtualTime.h"
#include "cm/scheduler/preempt/StepResources.h"
#include "cm/scheduler/TorrixSupport.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// Into `out`, which the pass over the machines reuses: a list made per
// machine costs an allocation for each.
void runClasses(cmMachine* m, std::vector<RunClassRec*>& out, BTreeManager<RunClassRec, RunClassRec>::PathVector& pv) {
    // Clearing keeps the capacity, so later machines seldom need a new allocation.
    out.clear();
    m->run_classes.do_scan(
        pv, [](RunClassRec* r, void* v, void*) { static_cast<std::vector<RunClassRec*>*>(v)->push_back(r); }, &out,
        nullptr);
}
}  // namespace

void BackfillPlan::initializeResources(long now, int& free_init_machines, int& free_dstg_machines, int domains,
                                       bool skip_persistent, string* skip_reservation) {
    (void)JobStartPreemptCollection::theInstance();
    dprintfx(0, D2_NEWJOBS, "initializeResources: Entered\n");
    // The spaces are reset first, because all V0 amounts below are read from space 0.
    resetVirtualSpaces(now);
    // The Torrix machine's picture of this cycle; nothing while Torrix is off.
    if (hard_) hard_->initializeTorrixResources(skip_reservation);
    {
        std::vector<ClassRec*> classes;
        BTreeManager<ClassRec, char>::PathVector pv(0, 5);
        // The scan alone would do with a read lock; the write lock covers the resetting of the
        // counters.
        WriteGuard g(process_.classes().lock, "void Hard::initializeResources()");
        process_.classes().do_scan(
            pv, [](ClassRec* c, void* v, void*) { static_cast<std::vector<ClassRec*>*>(v)->push_back(c); }, &classes,
            nullptr);
        for (ClassRec* c : classes) {
            // The machine loop below adds to these totals, so they must start at 0 or the amounts
            // of the last cycle would be counted again.
            c->num_node_avail.setReal(0, 0);
            c->num_init_avail.setReal(0, 0);
            c->top_dogs = 0;
        }
    }
    free_init_machines = 0;
    free_dstg_machines = 0;
    // Without a scheduler the idle counts are left out and logged as 0; everything else is still
    // computed.
    ResourceAmount<int>* idle = process_.scheduler() ? &process_.scheduler()->idle_machines : nullptr;
    if (idle) idle->setReal(0, 0);
    int running_real = 0, running_v0 = 0;
    const char* fn = "void Hard::initializeResources()";
    HeldMachines machines = cmMachine::inNameOrder(fn);
    std::vector<RunClassRec*> classes;
    BTreeManager<RunClassRec, RunClassRec>::PathVector pv(0, 5);
    for (cmMachine* m : machines) {
        MachineWriteGuard g(m, fn);
        dprintfx(D_NEGOTIATE, 0, "Machine %s with index number %d\n", m->name().c_str(), m->machine_index);
        m->top_dogs.clear();
        StepResources::startCycle(m);
        // Each amount is taken twice, as it really is now and as space 0 sees it; the two may
        // differ.
        const int free_r = m->max_starters - m->tasks_running.getReal();
        const int free_v = m->max_starters - m->tasks_running.getVirtual(0);
        const int dstg_r = m->dstg_max_starters - m->dstg_tasks_running.getReal();
        const int dstg_v = m->dstg_max_starters - m->dstg_tasks_running.getVirtual(0);
        // A machine is idle separately in each view: with one step really running and none in V0,
        // it adds to the running count of the first and to the idle count of the second.
        if (m->steps_running.getReal() != 0)
            running_real += m->steps_running.getReal();
        else if (idle)
            idle->increaseReal(1, -1);
        if (m->steps_running.getVirtual(0) != 0)
            running_v0 += m->steps_running.getVirtual(0);
        else if (idle)
            idle->increaseVirtual(1, 0, 0);
        // Both totals look at the real amounts only, so a machine free in V0 alone is not counted.
        if (free_r > 0) free_init_machines++;
        if (dstg_r > 0) free_dstg_machines++;
        runClasses(m, classes, pv);
        for (RunClassRec* rc : classes) {
            ClassRec* c = rc->class_rec;
            if (!c) continue;
            const bool dstg = c->isDataStage();
            // Data staging classes draw on the machine's own limit for staging tasks, other
            // classes on the general one.
            const int fr = dstg ? dstg_r : free_r;
            const int fv = dstg ? dstg_v : free_v;
            // A machine with no real free starter adds nothing to the class, even if V0 would have
            // room.
            if (fr <= 0) continue;
            const int class_r = rc->max_initiators - rc->count.getReal();
            const int class_v = rc->max_initiators - rc->count.getVirtual(0);
            if (class_r > 0) {
                c->num_node_avail.increaseReal(1, 0);
                // The node was just counted as available; it is taken back from V0 if the machine
                // or the class has no room there.
                if (fv <= 0 || class_v <= 0) c->num_node_avail.decreaseVirtual(1, 0, 0);
            }
            // A class over its maximum gives a negative difference, which is raised to 0 so that
            // it does not reduce the class's total.
            const int gain = std::min(fr, std::max(0, class_r));
            const int v = std::max(0, std::min(fv, class_v));
            // The machine's limit and the class's limit both apply, and V0 gets the difference on
            // top of the real gain. With 3 starters really free and 5 in V0, and class room of 2
            // and 4, gain is 2 and v is 4, so 2 more are added to V0. A negative difference lowers
            // it.
            c->num_init_avail.increaseReal(gain, 0);
            c->num_init_avail.increaseVirtual(v - gain, 0, 0);
        }
    }
    // The machines are let go once the counts are complete, before the passes that lock steps.
    machines.clear();
    StepResources::startFloatingCycle();
    initializeStepJustArrived();
    dprintfx(D_ALWAYS, 0, "\t\t# of idle machines available (R, V0): (%d, %d) \n", idle ? idle->getReal() : 0,
             idle ? idle->getVirtual(0) : 0);
    dprintfx(D_ALWAYS, 0, "\t\t# of machines which have free initiators: %d \n", free_init_machines);
    dprintfx(D_ALWAYS, 0, "\t\t# of machines which have free dstg initiators: %d \n", free_dstg_machines);
    dprintfx(D_ALWAYS, 0, "\t\t# of running steps (R, V0): (%d, %d)\n", running_real, running_v0);
    dprintfx(D_ALWAYS, 0, "QX: Resource inventory completed\n");
    dprintfx(D_NEGOTIATE, 0, "num_domains is %d, NumberOfBits %d\n", domains,
             process_.scheduler() ? process_.scheduler()->bitmapLength() : 0);
    deleteClusterAvailabilityVSpace();
    reservation_planning::planning_started(*this);
    computeLongestWallClockLimit();
    // The caller can leave out the persistent top dogs; the horizon and the preemption
    // dependencies are computed in either case.
    if (!skip_persistent) initializePersistentTopDogs();
    initializeStepPreemptDependencies();
    dprintfx(0, D2_NEWJOBS, "initializeResources: Exiting(%d)\n", 2648);
}
