// The query helper's fetch of every job from the negotiator of its machine.
#include "cm/qryhelper/GetJobsFromCM.h"

#include "job/cluster/CmdParms.h"
#include "job/step/Job.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/QxTypes.h"
#include "stream/TransactionNumbers.h"
#include "thread/Event.h"

// Sends the query parameters over the transaction's stream and collects the reply, a run of jobs
// closed by an integer, into the caller's list. do_command encodes and flushes the request, turns
// the stream round to decode, and ends with status zero when a step fails, so a list filled before
// a failure is partial. The destructor posts the event, and from then on the waiting refresh loop
// may use the list.
GetJobsFromCM::GetJobsFromCM(QueryParms* parms, FetchedJobs* jobs, Event* done)
    : OutboundTransAction(kQueryJobs, 1), parms_(parms), jobs_(jobs), done_(done) {}

GetJobsFromCM::~GetJobsFromCM() {
    dprintfx(D_LOCKING, 0, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n",
             "virtual GetJobsFromCM::~GetJobsFromCM()", "GetJobsFromCM lock", "Shared", 1);
    // Posted as the last act, because the waiter may read the list and start another transaction
    // at once.
    if (done_) done_->post(0);
}

void GetJobsFromCM::do_command() {
    dprintfx(0, D2_TRANSACTION, "GetJobsFromCM::do_command: Enter.\n");
    auto leave = [](int where) { dprintfx(0, D2_TRANSACTION, "GetJobsFromCM::do_command: Exiting(%d)\n", where); };
    // A retried attempt starts over: what a failed one read is not the reply.
    jobs_->clear();
    if (stream == nullptr) {
        status = 0;
        leave(12057);
        return;
    }
    stream->encode();
    status = Element::route_encode(*stream, parms_);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "GetJobsFromCM cannot route QueryParms.\n");
        leave(12057);
        return;
    }
    status = stream->endofrecord(1);
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    if (!status) {
        dprintfx(D_ALWAYS, 0, "GetJobsFromCM cannot route endofrecord.\n");
        leave(12063);
        return;
    }
    stream->decode();
    for (;;) {
        Element* e = nullptr;
        status = Element::route_decode(*stream, e);
        if (!status) {
            dprintfx(D_ALWAYS, 0, "GetJobsFromCM error receiving data from CM.\n");
            leave(12075);
            return;
        }
        // A good status with no element is passed over, not taken as the end of the reply.
        if (e == nullptr) continue;
        if (e->type() == QX_INTEGER) {
            e->deallocate();
            break;
        }
        Job* job = dynamic_cast<Job*>(e);
        if (job == nullptr) {
            // Only jobs and the ending integer make a reply.
            Element::dispose(e);
            continue;
        }
        jobs_->emplace_front(job, kLabel);
    }
    // This result becomes the status of the whole transaction, so even a fully read list can end
    // with a failed one.
    status = stream->skiprecord();
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", stream->get_fd());
    leave(12094);
}
