// The scheduler base: domain numbering, change times, wall-clock queues and the filing of new jobs.
#include "cm/cycle/Scheduler.h"

#include <atomic>
#include <climits>
#include <ctime>
#include <vector>

#include "cm/limits/RunClassRec.h"
#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/limits/ClassRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "thread/TimeDelayQueue.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// Supplies what the schedulers share: the pointer to the current scheduler, class domain numbers,
// change stamps, the intake of new jobs and the wall-clock queues. scheduler_init numbers the
// classes and then merges the numbers of classes that meet on a machine. inform_changes stamps the
// scheduler, the changed machine and a process-wide epoch. processNewJobs and
// manage_wallclockqueue work on lists owned by the process view and rely on the caller holding
// "Update Queues".
Scheduler* g_current = nullptr;   // dispatch thread and "Update Queues" holders only

}  // namespace

Scheduler::Scheduler(int type, int bitmap_length, int counter1, int counter2, int flag)
    : type_(type), bitmap_length_(bitmap_length), counter1_(counter1), counter2_(counter2), flag_(flag) {
    (void)counter1_;
    (void)counter2_;
    (void)flag_;
    // The scheduler built last becomes the current one.
    g_current = this;
}

Scheduler::~Scheduler() {
    // Clears the pointer only if it still names this object, so destroying an older scheduler does
    // not hide a newer one.
    if (g_current == this) g_current = nullptr;
}

Scheduler* Scheduler::current() { return g_current; }

// Empty so that a scheduler without a cycle of its own can still be called; the others override
// it.
void Scheduler::do_dispatching() {}
namespace {
const LockTraceForm kInitMachineLock = {
    .request_write = " LOCK: Requested lock for cm_machine for machine {id} in Scheduler::scheduler_init\n",
    .grant_write = " LOCK: Acquired lock for cm_machine for machine {id} in Scheduler::scheduler_init\n",
    .release = " LOCK: Released lock for cm_machine for machine {id} in ::scheduler_init\n",
    .release_after = true,
    .inner = &lock_trace::kNamed,
};
}  // namespace


void Scheduler::scheduler_init() {
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    BTreeManager<cmMachine, cmMachine>& serverpath = p->machines();
    BTreeManager<ClassRec, char>& classpath = p->classes();
    QX_REQUIRE_READ(serverpath.lock, "virtual void Scheduler::scheduler_init()");
    ProcessView::requireQueues("virtual void Scheduler::scheduler_init()");
    {
        WriteGuard g(classpath.lock, "virtual void Scheduler::scheduler_init()");
        // Numbers start at 1 and follow tree order, so each class begins as a domain of its own.
        int number = 0;
        for (ClassRec* c = classpath.path.locate_first(); c; c = classpath.path.locate_next())
            c->domain_number = ++number;
    }
    // Domain numbers handed out so far; its size becomes the number of domains.
    std::vector<int> domains;
    for (cmMachine* m = serverpath.path.locate_first(); m; m = serverpath.path.locate_next()) {
        const char* name = m->name().c_str();
        WriteGuard ml(m->lock(), "virtual void Scheduler::scheduler_init()", kInitMachineLock, name);
        // Start value of the search for the lowest class number on this machine.
        int domain = 99999999;
        bool found = false;
        for (RunClassRec* r = m->run_classes.path.locate_first(); r; r = m->run_classes.path.locate_next()) {
            if (r->class_rec == nullptr) continue;
            int d = r->class_rec->domain_number;
            bool known = false;
            for (int x : domains) known = known || x == d;
            // A class already in a known domain decides for the whole machine and ends the search.
            // Say a, b and c have numbers 1, 2 and 3. A first machine with a and c gives both 1
            // and records domain 1. A second with b and c finds c in domain 1, so b becomes 1 too
            // and no domain is added.
            if (known) {
                domain = d;
                found = true;
                break;
            }
            if (d < domain) domain = d;
        }
        // Writing the result back into the shared class records is what lets later machines
        // recognise the domain.
        for (RunClassRec* r = m->run_classes.path.locate_first(); r; r = m->run_classes.path.locate_next())
            if (r->class_rec) r->class_rec->domain_number = domain;
        if (!found) domains.push_back(domain);
        dprintfx(D_NEGOTIATE, 0, "For machine %s, existing domain is %d, its domain is %d\n", name, found ? 1 : 0,
                 domain);
        ml.unlock();
    }
    number_of_domains_ = static_cast<int>(domains.size());
    dprintfx(D_NEGOTIATE, 0, "Number of domains is %d\n", number_of_domains_);
}

namespace {
// Starts at 1 because 0 is kept to mean "not stamped".
std::atomic<unsigned> g_machine_epoch{1};
}  // namespace

unsigned Scheduler::machineEpoch() { return g_machine_epoch.load(); }

void Scheduler::bumpMachineEpoch() {
    // fetch_add returns the value before the addition. When that was the largest unsigned value,
    // adding 1 wraps to 0, and 1 is stored in its place.
    if (g_machine_epoch.fetch_add(1) + 1 == 0) g_machine_epoch.store(1);
}

void Scheduler::inform_changes(cmMachine* machine) {
    int now = static_cast<int>(time(nullptr));
    // Times have a resolution of one second, so two changes within the same second share a time;
    // the count and the epoch still tell them apart.
    change_time_ = now;
    ++change_count_;
    bumpMachineEpoch();
    // A null machine still moves the scheduler's time, count and epoch; only the machine's own
    // stamp is skipped.
    if (machine == nullptr) return;
    // The same value as change_time_, so the two can be compared directly.
    machine->changed_time = now;
    dprintfx(D_QUEUES, 0, "inform_changes: machine %s has changes which cause bit map to be refreshed, time is %d\n",
             machine->name().c_str(), now);
}

void Scheduler::addMachine(int, cmMachine*) {}

int Scheduler::checkStartClass(cmStep*, bool) { return 0; }

int Scheduler::checkStartClass(cmStep*, cmMachine*, bool) { return 0; }

void Scheduler::processNewJobs(JobRefList* jobs) {
    static const char* const fn = "virtual void Scheduler::processNewJobs(std::vector<cmJob*>*)";
    ProcessView::requireQueues(fn);
    dprintfx(0, D2_NEWJOBS, "processNewJobs: Entered\n");
    ProcessView* p = ProcessView::current();
    {
        // One lock spans processing and emptying, so a job cannot slip into the list between the
        // two steps and leave it unprocessed.
        WriteGuard g(p->newJobsLock(), fn);
        JobRefList& new_jobs_list = p->newJobs();
        p->processReceivedSteps(&new_jobs_list);
        // The list is emptied either way: its references move to the caller's list or, without
        // one, are given back here.
        if (jobs)
            new_jobs_list.hand_over(*jobs);
        else
            new_jobs_list.give_back_all(fn);
    }
    dprintfx(0, D2_NEWJOBS, "processNewJobs: Exiting(%d)\n", __LINE__);
}

void Scheduler::manage_wallclockqueue(cmStep* step) {
    holds::queues_and_step(step, "void Scheduler::manage_wallclockqueue(cmStep*)");
    ProcessView* p = ProcessView::current();
    StepVars* v = step->stepVars();
    // A step without its variables is left out of both queues.
    if (v == nullptr || p == nullptr) return;
    int state = step->state;
    // States in neither group leave the queues as they are.
    bool leave = state == Step::IDLE || state == Step::COMPLETED || state == Step::REMOVED;
    bool enter = state == Step::PENDING || state == Step::RUNNING;
    // The hard and soft limits are handled independently, and an unlimited one has no moment to
    // wait for. A step that starts with a hard limit of 3600 and no soft limit enters only the
    // hard queue.
    if (!cmStep::unlimitedWallClock(step->hardWallClockLimit())) {
        if (leave) {
            p->wallClockQueue(true).dequeue(step);
            dprintfx(D_NEGOTIATE, 0,
                     "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n",
                     step->id.c_str());
        } else if (enter) {
            p->wallClockQueue(true).enqueue(step);
            dprintfx(D_NEGOTIATE, 0,
                     "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
                     step->id.c_str(), step->expected_end_time);
        }
    }
    if (!cmStep::unlimitedWallClock(step->softWallClockLimit())) {
        if (leave) {
            p->wallClockQueue(false).dequeue(step);
            dprintfx(D_NEGOTIATE, 0, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n",
                     step->id.c_str());
        } else if (enter) {
            p->wallClockQueue(false).enqueue(step);
            dprintfx(D_NEGOTIATE, 0,
                     "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
                     step->id.c_str(), step->soft_limit_end_time);
        }
    }
}
