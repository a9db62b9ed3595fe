// A negotiator that starts asks the schedds it knows for their jobs, so that its queue is right without waiting for them.
#include <unistd.h>

#include "cm/process/cm.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/cmTransactions.h"
#include "config/ClusterConfig.h"
#include "config/QxConfig.h"
#include "config/Stanza.h"
#include "daemon/DaemonSettings.h"
#include "daemon/NetSockets.h"
#include "log/Log.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"

namespace {

constexpr int kProbeTimeoutMs = 1000;

// The schedd of `machine` takes a connection (its local socket on this host, else its port).
bool schedd_answers(const std::string& comm, const std::string& machine, int port) {
    std::string error;
    int fd = -1;
    const std::string local = comm.empty() ? std::string() : local_daemon_socket(comm, DaemonKind::Schedd, machine);
    if (!local.empty() && ::access(local.c_str(), F_OK) == 0) fd = net::connect_unix(local.c_str(), kProbeTimeoutMs, error);
    if (fd < 0 && port > 0) fd = net::connect_tcp(machine.c_str(), port, kProbeTimeoutMs, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}   // namespace

void cm::resyncKnownSchedds(void* arg) {
    static const char* const fn = "static void cm::resyncKnownSchedds(void*)";
    auto* self = static_cast<cm*>(arg);
    std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config();
    if (self == nullptr || !cfg) return;
    const std::string comm = self->commDirectory().c_str();
    const int port = DaemonSettings::current()->port(DaemonKind::Schedd);
    for (const string& name : cfg->stanza_names(StanzaKind::Machine)) {
        if (name == "default") continue;
        StanzaRef st = cfg->find_stanza(name.c_str(), StanzaKind::Machine, fn);
        if (!st) continue;
        // A startd asked to verify its jobs reports its machines at once.
        if (st->get_bool("startd_runs_here")) {
            if (Ref<Machine> m = cmMachine::get(name, fn)) {
                // A startd on this host (one may stand for many machines) takes it on its socket.
                if (!comm.empty()) use_local_daemon_socket(m.get(), DaemonKind::Startd, comm, name.c_str());
                m->queueTransaction(DaemonKind::Startd, new VerifyJobsOutboundTransaction());
            }
        }
        if (!st->get_bool("schedd_runs_here")) continue;
        if (!schedd_answers(comm, name.c_str(), port)) continue;
        Ref<Machine> m = cmMachine::get(name, fn);
        auto* cmm = dynamic_cast<cmMachine*>(m.get());
        if (cmm != nullptr) {
            // As a reset from the schedd would: it counts as up and is asked for all its jobs.
            UpdateQueuesGuard q(fn);
            WriteGuard ml(cmm->lock(), fn);
            // A startd report writes the fenced mark under the machine's lock.
            if (!cmm->fenced) {
                dprintfx(D_ALWAYS, 0, "Asking the schedd on %s for its jobs at start-up\n", name.c_str());
                cmm->schedd_state = 0;
                cmm->set_connected(1);
                cmm->schedd_reset(kScheddReset);
            }
        }
    }
}
