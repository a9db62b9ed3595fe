// Moving a fenced schedd's job and its steps to the schedd that took it over.
#include "cm/protocol/MoveSpoolJobs.h"

#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

// Handles a request to move one job, with its steps, from a fenced schedd to another. do_command
// reads the three strings, checks both machines, then rebinds the job under the queue guard and
// the job's write lock, and each step under its own lock. The host checks come before the queue
// guard is taken and the answer goes out after it is released, so a slow peer does not hold up the
// queues.
MoveSpoolJobsInboundTransaction::MoveSpoolJobsInboundTransaction(QxStream& s, Machine* peer)
    : InboundScheddTransAction(s, peer) {}

void MoveSpoolJobsInboundTransaction::do_command() {
    static const char* const fn = "virtual void MoveSpoolJobsInboundTransaction::do_command()";
    if (refused()) return;
    dprintfx(D_TREES, 0, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", peerName());
    dprintfx(0, D2_TRANSACTION, "@@@ MoveSpoolJobsCmd machine %s\n", peerName());
    QxStream& s = *stream;
    s.decode();
    string job_id, old_host, new_host;
    if (!(status = s.route(job_id))) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving job_id. \n", fn);
        return;
    }
    if (!(status = s.route(old_host))) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving orig_schedd_host. \n", fn);
        return;
    }
    if (!(status = s.route(new_host))) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving schedd_host. \n", fn);
        return;
    }
    auto answer = [&](int code) {
        s.encode();
        if (s.route(code) && s.endofrecord(1))
            dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    };
    // An old host that find does not know passes this check: 4 is sent only for a machine that is
    // found and is not fenced.
    if (Ref<Machine> old = cmMachine::find(old_host, fn)) {
        auto* om = dynamic_cast<cmMachine*>(old.get());
        const bool fenced = om && om->fenced;
        old.reset();
        if (!fenced) {
            dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", fn, old_host.c_str());
            dprintfx(D_TREES, 0, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, 4);
            answer(4);
            return;
        }
    }
    // This reference keeps nm valid through the step loop, so it is dropped only after the queue
    // guard is gone.
    Ref<cmMachine> new_machine = cmMachine::hold(new_host, fn);
    cmMachine* nm = new_machine.get();
    if (nm == nullptr) {
        dprintfx(D_TREES, 0, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
                 new_host.c_str());
        answer(3);
        return;
    }
    if (nm->fenced) {
        dprintfx(D_ALWAYS, 0, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", fn, new_host.c_str());
        dprintfx(D_TREES, 0, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", fn, 5);
        answer(5);
        return;
    }
    ProcessView* p = ProcessView::current();
    // Stays 2 unless the job is found and its steps have been walked.
    int code = 2;
    {
        UpdateQueuesGuard q("MoveSpoolJobsInboundCommand::do_command", "MoveSpoolJobsInboundTransaction::do_command");
        Ref<cmJob> job = Ref<cmJob>::adopt(p->jobs().find(&job_id), fn);
        if (!job) {
            dprintfx(D_TREES, 0, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", job_id.c_str());
        } else {
            WriteGuard jl(job->jobLock(), fn);
            job->schedd_host = new_host;
            // The ids are gathered first and each step is then looked up again, so the walk over
            // the job's step list is finished before a step changes queues. A step that is no
            // longer found is skipped.
            std::vector<string> ids;
            UiLink<Step>* c = nullptr;
            for (Step* st = job->getFirstStep(c); st; st = job->getNextStep(c)) ids.push_back(st->id);
            for (string& id : ids) {
                Ref<cmStep> step_ref = Ref<cmStep>::adopt(p->steps().find_r(&id), fn);
                cmStep* step = step_ref.get();
                if (step == nullptr) continue;
                {
                    StepWriteGuard g(step, fn, __LINE__);
                    p->dequeueStep(step);
                    if (step->schedd_machine) step->schedd_machine->schedd_steppath.dequeue(step);
                    // Read before removeFromClassQueues, so the choice below rests on the state
                    // the step came with. Only a step that was not queued loses its HELD_MASK
                    // bits.
                    const bool queued = (step->step_flags & cmStep::QUEUED_STEP) != 0;
                    step->removeFromClassQueues();
                    if (!queued) step->flags &= ~cmStep::HELD_MASK;
                    step->flags &= ~Step::SCHEDD_DOWN;
                    // The old reference is moved out and released only after the field names the
                    // new machine.
                    Ref<cmMachine> old_m = std::move(step->schedd_machine);
                    step->schedd_machine = Ref<cmMachine>(nm, fn, cmStep::kOwnHolds);
                    old_m.reset(fn);
                    nm->schedd_steppath.enqueue(step, step);
                    p->addToUser(step);
                    p->enqueueStep(step);
                }
            }
            // The lock belongs to the job, so it is opened before dropping a reference that may be
            // the last one.
            jl.unlock();
            job.reset();
            code = 1;
        }
    }
    new_machine.reset();
    answer(code);
}
