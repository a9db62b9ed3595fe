// Daemon lifecycle transactions: the machine state changes when schedds and startds start, stop or are cleaned.
#include "cm/protocol/DaemonLifecycle.h"

#include <ctime>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/preempt/PreemptResourcesTracker.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "job/model/LockForms.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"

namespace {

// The machine's lock for write with the "qxmachine" traces of these handlers.
class QxMachineLock : public WriteGuard {
public:
    // The machine must not be null, since its lock and name are read right here. The base class
    // holds the lock until the object's scope ends.
    QxMachineLock(cmMachine* m, const char* fn) : WriteGuard(m->lock(), fn, lock_forms::kQxMachine, m->name().c_str()) {}
};

// False when there is no cluster or no multicluster, as the adopted reference is then empty.
bool scale_across_main() {
    QxCluster* c = QxCluster::thisCluster();
    Ref<QxMCluster> m = Ref<QxMCluster>::adopt(c ? c->getMCluster() : nullptr, "ScheddResetCommand::do_command");
    return m && m->flagIsSet(QxMCluster::MAIN);
}

}  // namespace

ScheddResetCommand::ScheddResetCommand(QxStream& s, Machine* peer) : InboundColTransAction(s, peer) {}

void ScheddResetCommand::do_command() {
    static const char* const fn = "ScheddResetCommand::do_command";
    if (!require_schedd("ScheddReset")) return;
    const int n = number();
    const char* name = n == 180 ? "RemoteSendAllJobsCmd" : "ScheddReset";
    dprintfx(D_QUEUES, 0, "Got %s command from %s\n", name, machineName());
    dprintfx(0, D2_TRANSACTION, "@@@ %s machine %s\n", name, machineName());
    // Only number 180 is refused on a scale-across main; a kScheddReset goes on there as
    // elsewhere.
    if (n == 180 && scale_across_main()) {
        dprintfx(D_ALWAYS, 0,
                 "The scale-across main CM unexpectedly received the %s command from %s. There is likely to be an "
                 "error in the QX configuration. The transaction is ignored.\n",
                 name, machineName());
        return;
    }
    cmMachine* m = machine();
    bool fenced;
    {
        // A startd report decodes the machine, this field with it, under its lock.
        ReadGuard g(m->lock(), fn);
        // Copied out so that the read lock ends with this block. "Update Queues" is taken next,
        // and it comes before a machine's lock in these handlers; holding the machine's lock here
        // would turn that order round and could deadlock.
        fenced = m->fenced != 0;
    }
    if (fenced) {
        dprintfx(D_ALWAYS, 0, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", machineName());
        return;
    }
    UpdateQueuesGuard q(fn);
    QxMachineLock ml(m, fn);
    m->schedd_state = 0;
    // For number 180 the connection mark is not touched here, while the state reset above and
    // schedd_reset below apply to both numbers.
    if (n == kScheddReset) m->set_connected(1);
    m->schedd_reset(n);
    // Frees the queues before the machine: left to the destructors, the order would be the
    // reverse, because ml was declared last.
    q.unlock();
}

ScheddShutdownCommand::ScheddShutdownCommand(QxStream& s, Machine* peer) : InboundColTransAction(s, peer) {}

void ScheddShutdownCommand::do_command() {
    static const char* const fn = "ScheddShutdownCommand::do_command";
    if (!require_schedd("ScheddShutdown")) return;
    dprintfx(D_ALWAYS, D2_TRANSACTION, "@@@ ScheddShutdown machine %s\n", machineName());
    cmMachine* m = machine();
    UpdateQueuesGuard q(fn);
    QxMachineLock ml(m, fn);
    m->last_update = static_cast<int>(::time(nullptr));
    m->set_connected(0);
    // A machine whose SCHEDD_UP flag is already clear only gets the new time and connection mark,
    // so schedd_down does not run for it.
    if (m->flagSet(cmMachine::SCHEDD_UP)) m->schedd_down();
    q.unlock();
}

StartdShutdownCommand::StartdShutdownCommand(QxStream& s, Machine* peer) : InboundColTransAction(s, peer) {}

void StartdShutdownCommand::do_command() {
    static const char* const fn = "StartdShutdownCommand::do_command";
    if (!require_startd("StartdShutdown")) return;
    dprintfx(D_ALWAYS, D2_TRANSACTION, "@@@ StartdShutdown machine %s\n", machineName());
    cmMachine* m = machine();
    // Unlike the schedd handlers, this one takes the machine's lock alone, without "Update
    // Queues".
    QxMachineLock ml(m, fn);
    m->last_update = static_cast<int>(::time(nullptr));
    m->set_startd_running(0);
    m->clearFlag(cmMachine::STARTD_AVAIL);
    m->set_startd_state(string("Down"));
    // Comes last, after the startd's new state and flags are in place, and still under the
    // machine's lock.
    m->update_serverpath();
}

CleanMachCommand::CleanMachCommand(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

CleanMachCommand::~CleanMachCommand() {
    // Runs however do_command ended, so a routing error asks for a dispatch cycle too. Without a
    // current process view nothing is asked.
    if (ProcessView* v = ProcessView::current()) v->tapNegotiatorThread();
}

void CleanMachCommand::do_command() {
    static const char* const fn = "virtual void CleanMachCommand::do_command()";
    dprintfx(D_ALWAYS, 0, "Got CleanMach command\n");
    dprintfx(0, D2_TRANSACTION, "@@@ CleanMachCmd\n");
    stream->decode();
    Element* e = nullptr;
    status = Element::route_decode(*stream, e);
    // Decoding can report success and still yield no element; both cases count as a routing error,
    // and status is set to 0 for either.
    if (!status || e == nullptr) {
        dprintfx(D_ALWAYS, 0, "CleanMachCommand: routing error\n");
        if (e) Element::dispose(e);
        status = 0;
        return;
    }
    Vector<string> names(0, 5);
    // The names are taken out before the element is disposed of, and only the vector is used from
    // here on.
    e->to_vector(names);
    Element::dispose(e);
    dprintfx(D_QUEUES, 0, "CleanMachCommand: number of machines to check = %d\n", names.size());
    // Held over the whole loop and the notifications, so it is taken before each machine's lock.
    UpdateQueuesGuard q("CleanMachCommand");
    std::vector<Ref<cmStep>> notify;
    for (int i = 0; i < names.size(); ++i) {
        Ref<cmMachine> held = cmMachine::hold(names[i], fn);
        cmMachine* m = held.get();
        if (m == nullptr) {
            dprintfx(D_ALWAYS, 0, "Machine %s not found\n", names[i].c_str());
            continue;
        }
        bool startd_up;
        int running;
        {
            // The flag and the count are read under the lock and kept in locals, because the lock
            // is let go before the steps are collected and taken again for machine_down.
            MachineWriteGuard g(m, fn);
            startd_up = m->flagSet(cmMachine::STARTD_AVAIL);
            running = m->running_steps.count();
            dprintfx(D_QUEUES, 0, "CleanMachCommand: checking machine =%s with %d steps running\n",
                     m->name().c_str(), running);
        }
        // Steps are collected before machine_down changes the machine. Given one unknown name, one
        // machine without STARTD_AVAIL and one with it, the first is skipped, the other two go
        // through machine_down, and only the last adds steps to notify.
        if (startd_up) protocol::collect_down_steps(m, notify, true);
        {
            MachineWriteGuard g(m, fn);
            m->machine_down();
        }
    }
    // Sent once for all machines, with no machine lock of this handler held. The references in
    // notify keep the steps alive until then.
    protocol::notify_down_steps(notify, D_ALWAYS, "Queued MachineDownCommand for step %s to %s\n");
}

SendCMDaemonsRunsHereInboundTransaction::SendCMDaemonsRunsHereInboundTransaction(QxStream& s, Machine* peer)
    : InboundTransAction(&s, peer) {}

void SendCMDaemonsRunsHereInboundTransaction::do_command() {
    static const char* const fn = "virtual void SendCMDaemonsRunsHereInboundTransaction::do_command()";
    dprintfx(0, D2_TRANSACTION, "@@@ SendDaemonsRunsHere\n");
    cmMachine* peer_m = protocol::peer_machine(*this);
    const char* peer_name = peer_m ? peer_m->name().c_str() : "";
    stream->decode();
    int startd = -1, schedd = -1;
    status = stream->route(startd);
    if (!status) dprintfx(D_ALWAYS, 0, "Could not receive startd_runs_here from %s\n", peer_name);
    status = stream->route(schedd);
    if (!status) dprintfx(D_ALWAYS, 0, "Could not receive schedd_runs_here from %s\n", peer_name);
    // Tested only after both values were read, so they are off the stream even when the peer is
    // unknown.
    if (peer_m == nullptr) {
        dprintfx(D_ALWAYS, 0, "Cannot find machine %s to set startd/schedd runs here!\n", peer_name);
        return;
    }
    // Both fields are set under one hold, so a reader that takes this lock sees the pair from one
    // message.
    MachineWriteGuard g(peer_m, fn);
    if (startd != peer_m->startd_runs_here) peer_m->startd_runs_here = startd;
    if (schedd != peer_m->schedd_runs_here) peer_m->schedd_runs_here = schedd;
}

DaemonInfoInboundTransaction::DaemonInfoInboundTransaction(QxStream& s, Machine* peer)
    : InboundTransAction(&s, peer) {}

void DaemonInfoInboundTransaction::do_command() {
    dprintfx(0, D2_TRANSACTION, "@@@ DaemonInfo\n");
    stream->decode();
    Element* params = nullptr;
    status = Element::route_decode(*stream, params);
    if (!status) {
        dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Cannot receive command parameters.\n");
        return;
    }
    // The type has to be read before the element is disposed of; a missing element counts as
    // unknown.
    const bool known = params != nullptr && params->type() == QX_CONTEXT;
    if (params) Element::dispose(params);
    if (!known) {
        dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Request for unknown data type.\n");
        return;
    }
    dprintfx(D_ALWAYS, 0, "DAEMON_INFO: Got request for daemon info.\n");
    // The amounts printed change only under "Update Queues".
    UpdateQueuesGuard q("DaemonInfoInboundTransaction::do_command");
    // Makes the collection if there is none, so c is not null and a request before any start
    // prints zero for both counts.
    JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
    ReadGuard g(c->lock, "DaemonInfoInboundTransaction::do_command");
    dprintfx(D_ALWAYS, 0, "DAEMON_INFO: %d starting steps, %d pending preemptions.\n", c->starting_steps.size(),
             c->pending_preemptions.size());
    // Runs with "Update Queues" and the collection's read lock still held, so it must not ask for
    // that lock for write.
    printPreemptionInventory();
}
