// The master's configuration service: the handlers of 79, 13 and 224 and the registrations.
#include "master/MasterConfigService.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "config/ConfigFile.h"
#include "config/ConfigStore.h"
#include "config/QxConfig.h"
#include "config/RegisteredHosts.h"
#include "daemon/CommandDriver.h"
#include "daemon/NetProcess.h"
#include "daemon/PeerIdentity.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "master/Master.h"
#include "stream/QxStream.h"

namespace {

// The handlers call this before peer_allowed(), so it must cope with any peer: dynamic_cast gives
// null both for a null pointer and for a peer that is no Machine, and both become "(unknown)".
string peer_name(PeerVersionSource* peer) {
    auto* m = dynamic_cast<Machine*>(peer);
    return m ? m->name() : string("(unknown)");
}

// Served only to an authenticated daemon of a machine the configuration names.
bool peer_allowed(PeerVersionSource* peer, const char* fn) {
    // Two separate things must hold: the identity has to carry a configured machine, and the
    // connection's peer has to be a Machine that is itself configured. A missing identity or a
    // peer of another type falls through to the refusal.
    const PeerIdentity* id = PeerIdentity::current();
    auto* m = dynamic_cast<Machine*>(peer);
    if (id && id->configured_machine && m && m->configured()) return true;
    dprintfx(D_ALWAYS, 0, "%s: refused %s: not a machine of this cluster.\n", fn,
             id ? id->describe().c_str() : "an unknown peer");
    return false;
}

string my_machine() {
    char buf[256] = "";
    // The size passed is one less than the zeroed buffer, so the last byte stays 0 and a name cut
    // off at 255 characters is still terminated.
    if (gethostname(buf, sizeof buf - 1) != 0) return string("localhost");
    return string(buf);
}

// A configuration kept in the database keeps its registrations there too,
// where the administrator's command finds them.
void registered_in_database(const ClusterConfig& cfg, const string& host, const string& served_by, bool add) {
    // Without a master section or a database name the registration lives only in
    // ConfigHostRegistry, and there is nothing to do here.
    if (!cfg.master() || cfg.master()->database().empty()) return;
    const std::string dsn = cfg.master()->database().c_str();
    std::string why;
    const bool ok = add ? RegisteredHosts::register_host(dsn, host.c_str(), served_by.c_str(), why)
                        : RegisteredHosts::deregister_host(dsn, host.c_str(), why);
    // A database failure is logged and goes no further: the caller is not told, and the entry in
    // ConfigHostRegistry stands as the handler left it.
    if (!ok)
        dprintfx(D_ALWAYS, 0, "%s: cannot %s %s in the configuration database %s: %s\n", dprintf_command(),
                 add ? "register" : "deregister", host.c_str(), dsn.c_str(), why.c_str());
}

bool end_record(QxStream& s) {
    const bool ok = s.endofrecord(1) != 0;
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s.get_fd());
    return ok;
}

}  // namespace

// The static local is built once, on first use, even when several threads arrive together. It
// lives in memory only, so a master that has executed itself again starts with an empty map.
ConfigHostRegistry& ConfigHostRegistry::instance() {
    static ConfigHostRegistry r;
    return r;
}

void ConfigHostRegistry::registerHost(const string& host, const string& served_by) {
    std::lock_guard<std::mutex> g(mu_);
    // Assignment replaces an earlier entry, so a host that asks for its configuration twice is
    // still counted once.
    hosts_[host] = served_by;
}

void ConfigHostRegistry::deregisterHost(const string& host) {
    std::lock_guard<std::mutex> g(mu_);
    // Erasing a host that was never registered does nothing, so a repeated deregistration is
    // harmless.
    hosts_.erase(host);
}

int ConfigHostRegistry::count() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(hosts_.size());
}

bool ConfigHostRegistry::registered(const string& host) {
    std::lock_guard<std::mutex> g(mu_);
    return hosts_.count(host) > 0;
}

InboundRawConfiguratorTransAction::InboundRawConfiguratorTransAction(QxStream& s, Machine* peer)
    : InboundTransAction(&s, peer) {}

// Everything is gathered before the first byte goes out, because the acknowledgement leads the
// answer and a file that fails later could no longer be reported. With two files the peer reads 0,
// 2, name, text, name, text, then the end of the record.
void InboundRawConfiguratorTransAction::do_command() {
    static const char* fn = "virtual void InboundRawConfiguratorTransAction::do_command()";
    const string host = peer_name(peer);
    dprintfx(0, D2_TRANSACTION, "@@@ InboundRawConfiguratorTransAction::do_command\n");
    dprintfx(D_QUEUES, 0, "%s: inbound raw trans action from machine %s.\n", fn, host.c_str());
    QxStream& s = *stream;
    int ack = 0;
    std::vector<std::pair<string, string>> files;
    // The shared pointer keeps this configuration alive to the end of the handler, even if another
    // thread puts a new one in place meanwhile.
    std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config();
    if (!peer_allowed(peer, fn) || !cfg || !cfg->master() || master_config_service::configured_port() == 0) {
        ack = -1;
    } else if (!cfg->master()->database().empty()) {
        // The configuration the database keeps, file by file, as it stands now.
        std::vector<ConfigSource> sources;
        std::string why;
        if (!ConfigStore::database_sources(cfg->master()->database().c_str(), sources, why)) {
            dprintfx(D_ALWAYS, 0, "%s: cannot read the configuration database: %s\n", fn, why.c_str());
            ack = -2;
        }
        for (const ConfigSource& src : sources) files.emplace_back(src.path, src.text);
    } else {
        for (const string& path : cfg->master()->config_files()) {
            std::ifstream in(path.c_str());
            std::stringstream ss;
            ss << in.rdbuf();
            // The test is on the file stream and not on ss: inserting an empty file sets the fail
            // bit of ss, yet an empty file is valid and is served with empty text. A file of
            // exactly kMaxFileBytes still passes; one byte more gives -2.
            if (!in || ss.str().size() > static_cast<size_t>(ConfigFile::kMaxFileBytes)) {
                dprintfx(D_ALWAYS, 0, "%s: cannot read %s.\n", fn, path.c_str());
                ack = -2;
                // One bad file spoils the whole answer. If the second of three cannot be read, the
                // first is already in the list, but only -2 is sent, so a peer never takes a
                // partial configuration for a full one.
                break;
            }
            files.emplace_back(path, string(ss.str().c_str(), static_cast<int>(ss.str().size())));
        }
    }
    s.encode();
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to send acknowledgment to %s.\n", fn, host.c_str());
        status = 0;
        return;
    }
    // A refusal is the acknowledgement alone, closed as a record of its own, with no count after
    // it. Having been answered, it ends with status 1, unlike a failed route.
    if (ack != 0) {
        if (!end_record(s)) dprintfx(D_ALWAYS, 0, "%s: Unable to send data to %s\n", fn, host.c_str());
        status = 1;
        return;
    }
    dprintfx(D_QUEUES, 0, "%s: Writing count of raw buffers to configurator.\n", fn);
    int count = static_cast<int>(files.size());
    if (!s.route(count)) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to send data to %s\n", fn, host.c_str());
        status = 0;
        return;
    }
    bool sent = true;
    for (auto& f : files)
        if (!s.route(f.first) || !s.route(f.second)) {
            sent = false;
            break;
        }
    if (!sent || !end_record(s)) dprintfx(D_ALWAYS, 0, "%s: Unable to send data to %s\n", fn, host.c_str());
    // Only a request with acknowledgement 0 gets this far, so a refused peer, or one whose files
    // could not be read, is not registered.
    ConfigHostRegistry::instance().registerHost(host, my_machine());
    if (ack == 0) registered_in_database(*cfg, host, my_machine(), true);
    status = sent ? 1 : 0;
}

QxConfigStatsInboundTx::QxConfigStatsInboundTx(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void QxConfigStatsInboundTx::do_command() {
    static const char* fn = "virtual void QxConfigStatsInboundTx::do_command()";
    const string host = peer_name(peer);
    dprintfx(D_QUEUES, 0, "%s: Received ConfigStats request from machine = %s\n", fn, host.c_str());
    dprintfx(0, D2_TRANSACTION, "@@@ ConfigStatsCmd  machine = %s\n", host.c_str());
    QxStream& s = *stream;
    std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config();
    int ack = 0;
    // The peer is checked before the files are, so a machine that is refused cannot make the
    // master reconfigure.
    if (!peer_allowed(peer, fn) || master_config_service::configured_port() == 0) {
        dprintfx(D_ALWAYS, 0, "%s: Quorix does not serve its configuration to %s.\n", fn, host.c_str());
        ack = -1;
    } else if (cfg && cfg->files_changed() && Master::theMaster) {
        // Statistics of files that changed since they were read would be
        // stale: the master reads them again first.
        dprintfx(D_ALWAYS, 0, "%s: the configuration files changed since they were read; reconfiguring.\n", fn);
        Master::theMaster->reconfigCmd();
        // The pointer taken above still holds the configuration from before the reread; without
        // fetching it again the answer would carry the old generation.
        cfg = QxConfig::process_config();
        // The files just read may no longer set MASTER_CONFIG_PORT, in which case this master has
        // stopped serving and the peer gets -1 after all.
        if (master_config_service::configured_port() == 0) {
            dprintfx(D_ALWAYS, 0, "%s: Quorix does not serve its configuration to %s.\n", fn, host.c_str());
            ack = -1;
        }
    }
    if (ack == 0 && !cfg) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to get QxConfigDBStats object.\n", fn);
        ack = -2;
    }
    s.encode();
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, 0, "%s: Unable to send acknowledgment to %s.\n", fn, host.c_str());
        status = 0;
        return;
    }
    // Stays true for a refusal, which has no figures to send, so that the record is still closed
    // and the status is 1. With generation 5 and three hosts the peer reads 0, 5, 3; a refused one
    // reads only -1.
    bool sent = true;
    if (ack == 0) {
        int generation = cfg->generation();
        int hosts = ConfigHostRegistry::instance().count();
        sent = s.route(generation) && s.route(hosts);
    }
    if (!sent || !end_record(s)) dprintfx(D_ALWAYS, 0, "%s: Unable to send data to %s\n", fn, host.c_str());
    status = sent ? 1 : 0;
}

DeregisterHostCommandIn::DeregisterHostCommandIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

// The peer gets no acknowledgement, so a refusal shows only in this master's log and the status is
// 1 either way.
void DeregisterHostCommandIn::do_command() {
    const string host = peer_name(peer);
    dprintfx(D_QUEUES, D2_TRANSACTION, "@@@ DeregisterHostCommandIn::do_command from %s\n", host.c_str());
    if (peer_allowed(peer, "virtual void DeregisterHostCommandIn::do_command()")) {
        ConfigHostRegistry::instance().deregisterHost(host);
        // The memory entry goes first and needs no configuration; the database is touched only
        // when there is one to name it. The empty string stands in for served_by, which a
        // deregistration does not use.
        if (std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config())
            registered_in_database(*cfg, host, string(), false);
    }
    status = 1;
}

namespace master_config_service {

// NetProcess::theNetProcess is used unchecked, so the process object must exist before this is
// called. Each entry takes its number from the handler class, which keeps table and class in step.
void register_commands() {
    CommandTable& t = NetProcess::theNetProcess->commandTable();
    t.set(QxConfigStatsInboundTx::kNumber, "ConfigStats", CommandDriver<QxConfigStatsInboundTx>::run);
    t.set(InboundRawConfiguratorTransAction::kNumber, "RawCfgCmd", CommandDriver<InboundRawConfiguratorTransAction>::run);
    t.set(DeregisterHostCommandIn::kNumber, "DeregisterHostCmd", CommandDriver<DeregisterHostCommandIn>::run);
}

int start(NetProcess& process) {
    // Being static, it is one object for all calls: a second start() would change the port of a
    // listener already handed to the connection thread.
    static InetListenInfo listener;   // lives as long as the process
    const int port = configured_port();
    // Serving no configuration is not an error: the caller gets 0 and only a negative value means
    // that the port failed.
    if (port == 0) return 0;
    listener.port = port;
    listener.set_service("MasterConfigService");
    const int rc = process.startStreamConnectionThread(&listener);
    if (rc < 0) dprintfx(D_ALWAYS, 0, "%s: cannot open the master-configuration port %d.\n", dprintf_command(), port);
    return rc;
}

// Reads the current configuration on each call, so the handlers follow a reconfiguration without
// being told. A port set explicitly to 0 counts as no service, just like an unset one.
int configured_port() {
    std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config();
    if (!cfg || !cfg->is_set("MASTER_CONFIG_PORT")) return 0;
    return cfg->get_int("MASTER_CONFIG_PORT");
}

}  // namespace master_config_service
