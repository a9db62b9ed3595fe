// The schedd transactions' base and the job arrivals: peer check, schedd up, decoding, filing and answering.
#include "cm/protocol/ScheddTransactions.h"

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/ReservationRef.h"
#include "cm/base/Services.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/multicluster/DistributeTransactions.h"
#include "cm/protocol/ProtocolSupport.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/model/LockForms.h"
#include "log/Log.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"

namespace {

// Does nothing when the caller does not run on a Thread of the runtime.
void lose_control() {
    if (Thread* t = Thread::current()) t->loseControl();
}

// Gives back every job of the list, each after its line, and empties it.
void release_jobs(JobRefList& list, const char* why, const char* label) {
    // `why` is used as a format and must hold exactly one %s, for the job's id. The line is logged
    // before the reference goes back, because the id belongs to the job, which may not outlive it.
    for (int i = 0; i < list.size(); ++i) {
        cmJob* j = list[i];
        if (j == nullptr) continue;
        dprintfx(D_QUEUES, 0, why, j->id.c_str());
        list.give_back(i, label);
    }
    list.clear();
}

}  // namespace

InboundScheddTransAction::InboundScheddTransAction(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

InboundScheddTransAction::~InboundScheddTransAction() {
    // The tap depends neither on status nor on a refusal; it needs only a current ProcessView.
    if (ProcessView* v = ProcessView::current()) v->tapNegotiatorThread();
    jobs.give_back_all("InboundScheddTransAction::~InboundScheddTransAction");
}

const char* InboundScheddTransAction::peerName() const { return schedd_ ? schedd_->name().c_str() : ""; }

// Must run before do_command: it finds the peer and decides the refusal. After a refusal schedd_
// may be null, so a handler has to test refused() before it touches the schedd or the stream.
void InboundScheddTransAction::log_trans_start() {
    TransAction::log_trans_start();
    schedd_ = protocol::peer_machine(*this);
    if (schedd_ == nullptr) {
        // A connection the framework could not tie to a machine: no schedd to speak for.
        dprintfx(D_ALWAYS, 0, "InboundScheddTransAction created with qxmachine NULL.\n");
        refused_ = true;
        status = 0;
        return;
    }
    if (!protocol::runs_schedd(schedd_->name().c_str())) {
        protocol::log_refusal("Schedd transaction", schedd_->name().c_str(), "the machine's stanza runs no schedd");
        refused_ = true;
        status = 0;
        return;
    }
    bool fenced = false;
    {
        // A startd report writes the fenced mark under the machine's lock.
        ReadGuard ml(schedd_->lock(), "virtual void InboundScheddTransAction::log_trans_start()");
        // Copied under the lock, which is released before schedd_up is called.
        fenced = schedd_->fenced;
    }
    // A fenced machine is not refused: its transaction goes on, but does not mark the schedd up.
    if (fenced) return;
    const int n = number();
    // Numbers from kRemoteJobRejected to kRemoteStartingJob, both included, do not mark the schedd
    // up either.
    if (n < kRemoteJobRejected || n > kRemoteStartingJob) schedd_->schedd_up();
}

namespace {

// On a scale-across local cluster the schedd of a distributed copy keeps the
// copy's job map and credential map, to give them back with the job (181).
void send_job_maps(JobRefList& list) {
    QxCluster* c = QxCluster::thisCluster();
    if (c == nullptr || !c->isScaleAcrossLocal()) return;
    for (int i = 0; i < list.size(); ++i) {
        cmJob* job = list[i];
        if (job == nullptr) continue;
        UiLink<Step>* cur = nullptr;
        Step* first = job->getFirstStep(cur);
        // The first step stands for the whole job; a job without a step or step variables yields 0
        // and is skipped by the test below.
        const int vflags = first && first->stepVars() ? first->stepVars()->flags : 0;
        if ((vflags & cmStep::VARS_SCALE_ACROSS) == 0 || (vflags & cmStep::VARS_DISTRIBUTED) == 0) continue;
        datum* job_map = job->prepareMap(kJobMapRoute);
        datum* credential_map = job->prepareMap(kCredentialMapRoute);
        // The maps are sent as a pair or not at all. If one is missing, the other is released and
        // deleted here, since no transaction takes it over.
        if (job_map == nullptr || credential_map == nullptr) {
            for (datum* d : {job_map, credential_map})
                if (d != nullptr) {
                    d->release();
                    delete d;
                }
            continue;
        }
        // The receiver is looked up by the job's own schedd_host, not taken from the peer of this
        // connection. If no such machine is known, the unqueued transaction is deleted below.
        Ref<Machine> schedd = cmMachine::get(job->schedd_host, "send_job_maps");
        auto* t = new SendJobMapOutboundTransaction(job, job_map, credential_map);
        if (schedd)
            schedd->queueTransaction(DaemonKind::Schedd, t);
        else
            delete t;
    }
}

}  // namespace

void InboundScheddTransAction::receive_steps(bool recurring) {
    static const char* const fn = "virtual void InboundScheddTransAction::receive_steps(bool)";
    // The method takes the machine, new-jobs and "Update Queues" locks itself, so the caller must
    // not come in holding one.
    QX_REQUIRE_NO_LOCK(fn);
    ProcessView* p = ProcessView::current();
    JobRefList list;
    // Without a ProcessView status is 0 and the method returns just below, which is why p is used
    // unchecked from there on. A failed receive also returns without an answer to the schedd.
    status = p ? p->receiveSteps(*stream, &list, recurring ? kRecurringJobArrived : kJobNew) : 0;
    if (status != 1) {
        // What was decoded before the failure goes with the stream.
        list.give_back_all(fn);
        return;
    }
    bool up = false;
    {
        WriteGuard g(schedd_->lock(), fn, lock_forms::kMachineNamed, peerName());
        // Read once and kept, so all jobs of this transaction are treated alike even if the
        // schedd's flag changes meanwhile.
        up = schedd_->flagSet(cmMachine::SCHEDD_UP);
    }

    if (recurring && up) {
        int occurrence = -1;
        services::Reservations& access = *Services::current().reservations;
        for (int i = 0; i < list.size(); ++i) {
            cmJob* job = list[i];
            occurrence = -1;
            string text;
            UiLink<Step>* c = nullptr;
            Step* first = job->getFirstStep(c);
            // The first step's reservation decides for all steps of the job. If it is not found,
            // `text` stays empty, the steps lose their reservation id and the occurrence stays -1.
            string rid = first ? first->reservation_id : string();
            ReservationRef r;
            if (!rid.empty()) r = p->findReservation(rid, fn);
            if (r) {
                // The occurrence numbers live with the reservations; the
                // first occurrence is the reservation itself here.
                text = access.present() ? access.id(r.get()) : rid;
                occurrence = 0;
                // With a reservation id "r.12", state 0 gives occurrence 0 and the reservation's
                // own id, while any other state gives occurrence 1 and "r.12.1".
                if (access.present() && access.state(r.get()) != 0) {
                    occurrence = 1;
                    text = rid + "." + string::format("%d", occurrence);
                }
                r.reset();
            } else {
                dprintfx(D_QUEUES, 0, "receive_steps: Can not find Reservation: %s for job %s \n", rid.c_str(),
                         job->id.c_str());
            }
            // The cursor was moved by the first lookup and is cleared so that the walk starts at
            // the first step again.
            c = nullptr;
            for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) {
                s->reservation_id = text;
                s->requested_reservation_id = string();
            }
        }
        // Sent once, after the loop, and the record is left open so that the 1 below follows in
        // it. A failed write is only logged, and the jobs are still filed.
        stream->encode();
        if (!stream->route(occurrence)) dprintfx(D_QUEUES, 0, "receive_steps: Get error occurrence_id.\n");
    }

    // Has to come before the loop below, which takes the jobs out of the list.
    if (up && !recurring) send_job_maps(list);
    if (up) {
        for (int i = 0; i < list.size(); ++i) {
            WriteGuard g(p->newJobsLock(), fn);
            // take() moves the list's reference to the new-jobs list, so the cleanup at the end
            // does not give it back a second time.
            p->newJobs().push(list.take(i));
        }
    }
    // Under the API scheduler the new jobs are filed at once. This works on the whole shared list,
    // not just this transaction's jobs, and takes "Update Queues" before the new-jobs lock; keep
    // that order.
    if (p->schedulerType() == Scheduler::API) {
        UpdateQueuesGuard q("InboundScheddTransAction::receive_steps");
        WriteGuard g(p->newJobsLock(), fn);
        p->processReceivedSteps(&p->newJobs());
        p->newJobs().give_back_all(fn);
    }

    stream->encode();
    int one = 1;
    if (stream->route(one) && stream->endofrecord(1))
        dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    if (!up) release_jobs(list, "receive_steps:Deleting cm job %s because schedd is down\n", fn);
    list.clear();
}

JobNewCommand::JobNewCommand(QxStream& s, Machine* peer) : InboundScheddTransAction(s, peer) {}

void JobNewCommand::set_thread_control() { lose_control(); }

void JobNewCommand::do_command() {
    // Keeps receive_steps from running with a null schedd_, which it dereferences without a test.
    if (refused()) return;
    dprintfx(D_QUEUES, 0, "Got JobNewCmd command from %s\n", peerName());
    receive_steps(false);
}

RecurringJobArrivedCommand::RecurringJobArrivedCommand(QxStream& s, Machine* peer)
    : InboundScheddTransAction(s, peer) {}

void RecurringJobArrivedCommand::set_thread_control() { lose_control(); }

void RecurringJobArrivedCommand::do_command() {
    if (refused()) return;
    dprintfx(0, D2_TRANSACTION, "@@@ RecurringJobArrived machine %s\n", peerName());
    dprintfx(D_QUEUES, 0, "Got RecurringJobArrivedInboundTransaction command from %s\n", peerName());
    // When the schedd is not marked up, the occurrence part is skipped and the answer holds the 1
    // alone.
    receive_steps(true);
}
