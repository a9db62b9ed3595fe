// The master's configuration service: raw configuration (79), statistics (13) and deregistration (224).
#pragma once

#include <map>
#include <mutex>

#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"
#include "util/String.h"

class Machine;
class NetProcess;
class QxStream;

// A master whose configuration sets MASTER_CONFIG_PORT is a configuration
// host: it listens there and hands its configuration files to the
// configurators of the machines that take theirs from it. Only an
// authenticated daemon of a machine its configuration lists is answered,
// and a machine registers or deregisters only itself (the peer of the
// connection, never a name it sends).
//
// The registrations: machine name -> this master's machine, guarded by a
// short lock of their own.
class ConfigHostRegistry {
public:
    static ConfigHostRegistry& instance();
    void registerHost(const string& host, const string& served_by);
    void deregisterHost(const string& host);
    int count();
    bool registered(const string& host);

private:
    std::mutex mu_;
    std::map<string, string> hosts_;
};

// 79: acknowledgement 0, the file count and each file (name, text: the
// database's, when the configuration is kept there, and the peer is then
// registered in the database too); -1 to a peer that is not an
// authenticated daemon of a configured machine, or when this master serves
// no configuration; -2 when its files cannot be read.
class InboundRawConfiguratorTransAction : public InboundTransAction {
public:
    static constexpr int kNumber = kRawConfig;
    InboundRawConfiguratorTransAction(QxStream& s, Machine* peer);
    void do_command() override;
};

// 13: acknowledgement 0, the configuration's generation and the number of
// registered hosts; -1 as for 79. When a file the configuration was read
// from (the master file among them) changed since, the master reconfigures
// first and answers with the new generation.
class QxConfigStatsInboundTx : public InboundTransAction {
public:
    static constexpr int kNumber = kConfigStats;
    QxConfigStatsInboundTx(QxStream& s, Machine* peer);
    void do_command() override;
};

// 224: the peer's registration is removed (in the database too); nothing is
// sent back.
class DeregisterHostCommandIn : public InboundTransAction {
public:
    static constexpr int kNumber = kDeregisterHost;
    DeregisterHostCommandIn(QxStream& s, Machine* peer);
    void do_command() override;
};

namespace master_config_service {

// Enters the three handlers in the master's command table.
void register_commands();
// Starts the listener on the configured port (nothing when none is set);
// -1 when the port cannot be opened.
int start(NetProcess& process);
// The port to serve on: MASTER_CONFIG_PORT when a file sets it, else 0 (no
// service).
int configured_port();

}  // namespace master_config_service
