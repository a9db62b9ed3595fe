// The start order of a step to its schedd (3; 109 and 110 for scale-across steps).
#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/cmTransactions.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/protocol/ProtocolSupport.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "job/model/LockForms.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxTypes.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"

namespace {

// The names of the start orders, by number.
const char* start_order_name(int number) {
    // A number outside the three cases is reported as "JobStart", so the name is fit for log lines
    // but does not prove which order was sent.
    switch (number) {
    case kJobStart: return "JobStart";
    case kRemoteJobStart: return "RemoteJobStart";
    case kScaleAcrossJobStart: return "ScaleAcrossJobStart";
    default: return "JobStart";
    }
}

// Gives an empty string when there is no own cluster or it has no QxMCluster; the caller must test
// for that. The reference from getMCluster is adopted, so it is given back when the block ends.
string own_cluster() {
    string name;
    QxCluster* c = QxCluster::thisCluster();
    if (Ref<QxMCluster> m = Ref<QxMCluster>::adopt(c ? c->getMCluster() : nullptr, "JobStartCommand own cluster"))
        name = m->name;
    return name;
}

const char* schedd_name(Step* s) {
    auto* cs = dynamic_cast<cmStep*>(s);
    return cs && cs->schedd_machine ? cs->schedd_machine->name().c_str() : "";
}

}  // namespace

// The dispatch time is copied when the order is built. reInit compares it with the step's current
// one to tell whether the order still belongs to the step's latest placement.
JobStartCommand::JobStartCommand(int number, Step* step)
    : OutboundStepTransAction(number, 1, step), name(start_order_name(number)),
      dispatch_time(step ? step->dispatch_time : 0) {}

JobStartCommand::~JobStartCommand() { delete run_clusters; }

void JobStartCommand::do_command() {
    static const char* const fn = "virtual void JobStartCommand::do_command()";
    auto* step = dynamic_cast<cmStep*>(this->step());
    if (stream == nullptr || step == nullptr) {
        status = 0;
        return;
    }
    QxStream& s = *stream;
    s.encode();
    const int number = transactionNumber();
    string id;
    // One write lock covers the id, the dispatch time and the step's element form, so the record
    // describes a single state of the step. It is released before the record is ended and the ack
    // awaited.
    Step::writeLock(step, fn, __LINE__);
    id = step->id;
    if (status) status = s.route(id);
    if (status && number == kRemoteJobStart) {
        string cluster = own_cluster();
        if (cluster.empty())
            dprintfx(D_ALWAYS, 0,
                     "%s: Unable to find local cluster information to send with transaction %s for step %s to schedd "
                     "at %s.\n",
                     fn, name.c_str(), id.c_str(), schedd_name(step));
        int when = step->dispatch_time;
        status = s.route(cluster) && s.route(when);
    }
    if (status && number == kScaleAcrossJobStart) {
        // A list that was never set is sent as an empty one, so the field is present in the record
        // either way.
        if (run_clusters == nullptr) run_clusters = new Vector<string>(0, 5);
        status = run_clusters->route(s);
    }
    if (status) {
        // What the start carries of a Calvex step's adapters; the start goes whatever it found.
        (void)step->calvexAddWyxWzdAdapterInfo();
        // The low 24 bits carry the transaction number and the top byte is 0x32, so order 3
        // encodes under 0x32000003 and 109 under 0x3200006d. The flag goes back to 0 right after
        // the step, so it does not apply to what follows on the stream.
        s.route_flag = (number & 0xffffff) | 0x32000000;
        status = Element::route_encode(s, step);
        s.route_flag = 0;
    }
    Step::unlock(step, fn, __LINE__);
    if (!status || !s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "Cannot send %s command to schedd on %s for step %s.\n", name.c_str(),
                 schedd_name(step), id.c_str());
        status = 0;
        return;
    }
    dprintfx(D_QUEUES, 0, "Sent %s (%d) to schedd on %s for step %s, dispatched at %s.\n", name.c_str(), number,
             schedd_name(step), id.c_str(), protocol::time_text(dispatch_time).c_str());
    s.decode();
    int ack = -1;
    if (!s.route(ack) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, 0, "Error receiving %s ack from %s\n", name.c_str(), schedd_name(step));
        status = 0;
        return;
    }
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", s.get_fd());
    dprintfx(D_QUEUES, 0, "Received ack=%d from %s for %s\n", ack, name.c_str(), id.c_str());
    if (ack != 1) {
        // A schedd that did not take the start: the step is not left Pending
        // for good, reInit retries or gives the start up.
        status = 0;
        return;
    }
    // Only the plain start moves the step on; 109 and 110 leave its state alone here. The state is
    // tested again because the lock was free during the exchange, and a step that has left Pending
    // meanwhile must not be pulled to Starting.
    if (number == kJobStart) {
        Step::writeLock(step, fn, __LINE__);
        if (step->state == Step::PENDING) cmStep::change_state(step, Step::STARTING);
        Step::unlock(step, fn, __LINE__);
    }
}

// Returns 1 to have the order sent again and 0 when it is finished with. A stale order ends
// without touching the step, while an order given up on puts a step that is still waiting for it
// back to Idle.
int JobStartCommand::reInit(int) {
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc JobStartCommand::reInit(int)";
    auto* step = dynamic_cast<cmStep*>(this->step());
    if (step == nullptr) return 0;
    bool give_up = false;
    // Every step has a bounded number of tries, not only distributed ones.
    ++retry_count;
    // The count was raised just before, so with a retry_limit of 3 the third failure may still be
    // retried and the fourth gives up.
    if (retry_count > retry_limit) {
        dprintfx(0, D2_ORDERS, "%s: Failed to send %s transaction to Schedd on %s for step %s, %d times, Giving up.\n", fn,
                 name.c_str(), schedd_name(step), stepId().c_str(), retry_count);
        give_up = true;
    } else if (cmMachine* schedd = step->schedd_machine.get()) {
        bool up;
        {
            // The machine's lock covers just this flag and is gone before any step lock is taken
            // below.
            ReadGuard g(schedd->lock(), fn, lock_forms::kMachineNamed, schedd->name().c_str());
            up = schedd->flagSet(cmMachine::SCHEDD_UP);
        }
        if (!up) {
            dprintfx(D_ALWAYS, 0,
                     "%s: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be "
                     "retried.\n",
                     name.c_str(), stepId().c_str(), schedd->name().c_str());
            give_up = true;
        }
    }
    // A retry needs both tests. If the order was built for dispatch time 1000 and the step now
    // shows 1060, it has been placed anew, and resending would start it on behalf of the old
    // placement.
    if (!give_up) {
        Step::readLock(step, fn, __LINE__);
        const bool pending = step->state == Step::PENDING;
        const bool same = step->dispatch_time == dispatch_time;
        Step::unlock(step, fn, __LINE__);
        if (pending && same) {
            dprintfx(D_ALWAYS, 0,
                     "%s: Failed to send %s transaction to Schedd on %s for step %s, will retry. Retry count = %d.\n",
                     fn, name.c_str(), schedd_name(step), stepId().c_str(), retry_count);
            return 1;
        }
        string reason = !pending ? string("Step ") + stepId() + " is no longer in Step::STATE_PENDING state."
                                 : string("The step dispatch time has changed for step ") + stepId() + ".";
        dprintfx(D_ALWAYS, 0, "%s: %s Job Start will not be retried.\n", name.c_str(), reason.c_str());
        return 0;
    }
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return 0;
    // "Update Queues" is taken before the step's write lock, and both stay held until the step is
    // filed again.
    UpdateQueuesGuard q("JobStartCommand::reInit");
    StepWriteGuard g(step, fn, __LINE__);
    // Tested under the write lock, because the giving-up path has not looked at the state or
    // dispatch time yet. A step that moved on keeps its new state.
    if (step->state == Step::PENDING && step->dispatch_time == dispatch_time) {
        // The step leaves the queues while still Pending and is enqueued once it is Idle, so each
        // queue operation sees a settled state.
        p->dequeueStep(step);
        step->removeFromClassQueues();
        cmStep::change_state(step, Step::IDLE);
        p->addToUser(step);
        if (Scheduler* sc = p->scheduler()) sc->manage_wallclockqueue(step);
        p->enqueueStep(step);
        step->dispatched(0);
        // The next placement starts from no machines (the enqueue gave back their bookings).
        step->machine_names.clear();
        step->first_run_machine = nullptr;
        dprintfx(D_NEGOTIATE, 0, "%s: requests NEGOTIATOR CYCLE\n", fn);
        // The step can be placed again, so a new cycle is asked for.
        p->requestNegotiation();
        p->requestCycleFromQueue();
    } else {
        dprintfx(D_ALWAYS, 0, "Step %s is not pending when %s command aborted.\n", stepId().c_str(), name.c_str());
    }
    return 0;
}
