// The scheduler base: the operations the process core calls on every scheduler.
#include "cm/Scheduler.h"

#include "cm/cm.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

// The base has empty operations that a derived scheduler may replace, and two that do real work on
// the process object cm::thecm. processNewJobs drains the shared list of new jobs, and
// manage_wallclockqueue keeps the two limit queues in line with a step's state. The constructor
// only stores its arguments.
Scheduler::Scheduler(int type, int bitmap_length, int counter1, int counter2, int flag)
    : type_(type), bitmap_length_(bitmap_length), counter1_(counter1), counter2_(counter2), flag_(flag) {
    (void)counter1_;
    (void)counter2_;
    (void)flag_;
}

Scheduler::~Scheduler() = default;

void Scheduler::do_dispatching() {}

void Scheduler::scheduler_init() {}

void Scheduler::addMachine(int, cmMachine*) {}

void Scheduler::processNewJobs(std::vector<cmJob*>* jobs) {
    static const char* const fn = "virtual void Scheduler::processNewJobs(std::vector<cmJob*>*)";
    dprintfx(0, D2_NEWJOBS, "processNewJobs: Entered\n");
    cm* p = cm::thecm;
    {
        WriteGuard g(p->new_jobs_list_lock, fn);
        // Runs before the loop and gets the list itself, so the loop works on whatever entries it
        // leaves there.
        p->process_received_steps(&p->new_jobs_list);
        for (int i = 0; i < p->new_jobs_list.size(); ++i) {
            cmJob* job = p->new_jobs_list[i];
            if (job == nullptr) continue;
            // Exactly one of two things happens to a job's reference: it passes to the caller
            // along with the pointer, or it is released here.
            if (jobs)
                jobs->push_back(job);
            else
                job->rel_ref("int cm::receive_steps(QxStream&, Vector<cmJob*>*, int)");
        }
        // Cleared under the same lock as the loop, so no job can slip in between and be dropped
        // unseen.
        p->new_jobs_list.clear();
    }
    dprintfx(0, D2_NEWJOBS, "processNewJobs: Exiting\n");
}

void Scheduler::manage_wallclockqueue(cmStep* step) {
    cm* p = cm::thecm;
    StepVars* v = step->stepVars();
    if (v == nullptr || p == nullptr) return;
    int state = step->state;
    // A state in neither group leaves both queues as they are.
    bool leave = state == Step::IDLE || state == Step::COMPLETED || state == Step::REMOVED;
    bool enter = state == Step::PENDING || state == Step::RUNNING;
    // A limit of -1 means none. The two limits are tested apart, so a step with only a soft limit
    // enters only the soft queue.
    if (v->wall_clock_limit.hard != -1) {
        if (leave) {
            p->wallclockhardqueue.dequeue(step);
            dprintfx(D_NEGOTIATE, 0,
                     "Scheduler::manage_wallclockqueue:: removed Step %s removed from wallclockhardqueue\n",
                     step->id.c_str());
        } else if (enter) {
            p->wallclockhardqueue.enqueue(step);
            dprintfx(D_NEGOTIATE, 0,
                     "Scheduler::manage_wallclockqueue::added Step %s with end_time of %d to wallclockhardqueue\n",
                     step->id.c_str(), step->expected_end_time);
        }
    }
    if (v->wall_clock_limit.soft != -1) {
        if (leave) {
            p->wallclocksoftqueue.dequeue(step);
            dprintfx(D_NEGOTIATE, 0, "Scheduler::manage_wallclockqueue:: removed Step %s from wallclocksoftqueue\n",
                     step->id.c_str());
        } else if (enter) {
            p->wallclocksoftqueue.enqueue(step);
            dprintfx(D_NEGOTIATE, 0,
                     "Scheduler::manage_wallclockqueue::Step %s with end_time of %d to wallclocksoftqueue\n",
                     step->id.c_str(), step->soft_limit_end_time);
        }
    }
}
