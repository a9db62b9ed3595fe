// The status fan-out to the machines.
#include "cm/cycle/StatusFanOut.h"

#include "cm/base/cmTransactions.h"
#include "cm/machines/cmMachine.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
const LockTraceForm kSendStatusLock = {
    .request_read = " LOCK: Requested shared lock for cm_machine for machine {id} in cm::send_status\n",
    .grant_read = " LOCK: Acquired shared lock for cm_machine for machine {id} in cm::send_status\n",
    .release = " LOCK: Released shared lock for cm_machine for machine {id} in cm::send_status\n",
    .release_after = true,
    .inner = &lock_trace::kNamed,
};
}  // namespace

// A machine without DAEMON_CONTACT leaves `result` as it was, which is never 0 at that point, so a
// skipped machine cannot end the loop: answers 5, skipped, 0 give 0.
int StatusFanOut::send_status(int (*callback)(cmMachine*, void*), void* arg) {
    static const char* const fn = "int cm::send_status(int (*)(cmMachine*, void*), void*)";
    HeldMachines machines = cmMachine::inNameOrder(fn, true);
    int result = 1;
    int i = 0;
    for (; i < machines.size(); ++i) {
        cmMachine* m = machines[i];
        {
            ReadGuard g(m->lock(), fn, kSendStatusLock, m->name().c_str());
            // The callback runs with the machine's shared lock held; the break on 0 comes after
            // the guard has let go.
            if (m->flagSet(cmMachine::DAEMON_CONTACT)) result = callback(m, arg);
        }
        if (result == 0) break;
    }
    return result;
}

int StatusFanOut::send_cluster_status(int (*callback)(cmMachine*, void*), void* arg) {
    // The cast from void* checks nothing, so `arg` must really point to a cmMachine.
    return callback(static_cast<cmMachine*>(arg), arg);
}

int StatusFanOut::sendRefetchTx(cmMachine* machine, void* cluster) {
    // Answering 1 here too lets send_status go on to the next machine.
    if (machine == nullptr || machine->schedd_state != 0) return 1;
    Vector<string> names(0, 5);
    // With a null cluster no name is inserted, and the transaction is still queued.
    if (auto* c = static_cast<QxMCluster*>(cluster)) names.insert(c->name);
    machine->queueTransaction(DaemonKind::Schedd, new RefetchJobsOutboundTx(names));
    return 1;
}
