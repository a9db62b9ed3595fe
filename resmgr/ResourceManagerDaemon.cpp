// The stand-in resource manager's start, its up-notice and its answer to the request for the active schedds.
#include "resmgr/ResourceManagerDaemon.h"

#include <unistd.h>

#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "daemon/CommandDriver.h"
#include "daemon/DaemonSettings.h"
#include "daemon/DaemonUpTxOut.h"
#include "daemon/NetSockets.h"
#include "daemon/StandinStart.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/TransactionNumbers.h"

namespace {

// How long a schedd has to take the probe's connection.
constexpr int kProbeMs = 1000;

// 14 from a master: the active schedds' names, each a routed string
// element, then an integer element that ends them.
class GetActiveScheddsInbound : public InboundTransAction {
public:
    GetActiveScheddsInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}
    void do_command() override {
        if (stream == nullptr) {
            status = 0;
            return;
        }
        auto* d = dynamic_cast<ResourceManagerDaemon*>(QxNetProcess::theQxNetProcess);
        const std::vector<std::string> names = d ? d->activeSchedds() : std::vector<std::string>();
        stream->encode();
        status = 1;
        for (const std::string& n : names) {
            Element* e = Element::allocate_string(string(n.c_str()));
            status = e != nullptr && Element::route_encode(*stream, e);
            if (e != nullptr) Element::dispose(e);
            if (!status) return;
        }
        Element* end = Element::allocate_int(0);
        status = end != nullptr && Element::route_encode(*stream, end);
        if (end != nullptr) Element::dispose(end);
        if (status) status = stream->endofrecord(1) ? 1 : 0;
        dprintfx(D_QUEUES, 0, "%d active schedd(s) sent.\n", static_cast<int>(names.size()));
    }
};

}   // namespace

int ResourceManagerDaemon::initialize(int argc, char** argv) {
    int rc = QxNetProcess::initialize(argc, argv);
    if (!read_standin_arguments(argc, argv, myName(), "Usage: Quorx_resource_mgr [-f] [-c commdir] [-C dir] [-n name]",
                                {"-f"}, own_name_, [](const std::string&, const char*) { return false; }))
        return -1;
    commandTable().set(kGetActiveSchedds, "GetActiveSchedds", CommandDriver<GetActiveScheddsInbound>::run,
                       CommandAccess::Daemon, DaemonKind::Master);
    return rc;
}

int ResourceManagerDaemon::config() {
    std::shared_ptr<const ClusterConfig> cfg =
        load_standin_configuration(*this, "RESOURCE_MGR_LOG", "RESOURCE_MGR_DEBUG", own_name_, comm_dir_);
    if (!cfg) return -1;
    port_ = DaemonSettings::current()->port(DaemonKind::ResourceMgr);
    return 0;
}

int ResourceManagerDaemon::startThreads() {
    if (startStreamConnectionThread() < 0) {
        dprintfx(D_ALWAYS, 0, "%s: cannot listen; ending.\n", myName());
        request_exit(1);
        return -1;
    }
    dprintfx(D_ALWAYS, 0, "%s: %s listening on port %d\n", myName(), own_name_.c_str(), streamListener().port);
    // The master of this machine announces it to the cluster.
    if (Machine* self = Machine::get_machine(DaemonSettings::current()->local_machine.c_str())) {
        self->queueTransaction(DaemonKind::Master, new DaemonUpTxOut(kResdNotify));
        self->rel_ref("ResourceManagerDaemon::startThreads");
    }
    return 0;
}

void ResourceManagerDaemon::handleSighup() {
    if (loadConfiguration()) dprintfx(D_ALWAYS, 0, "%s: configuration read again.\n", myName());
}

std::vector<std::string> ResourceManagerDaemon::activeSchedds() {
    std::vector<std::string> out;
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    std::shared_ptr<const DaemonSettings> s = DaemonSettings::current();
    if (!cfg) return out;
    const int port = s->port(DaemonKind::Schedd);
    for (const ConfiguredMachine& m : s->machines) {
        StanzaRef st = cfg->get_stanza(m.name.c_str(), StanzaKind::Machine, "ResourceManagerDaemon::activeSchedds");
        if (!st || !st->get_bool("schedd_runs_here")) continue;
        std::string err;
        int fd = net::connect_tcp(m.name.c_str(), port, kProbeMs, err, s->bind_address.c_str());
        if (fd < 0) continue;
        ::close(fd);
        out.push_back(m.name.c_str());
    }
    return out;
}
