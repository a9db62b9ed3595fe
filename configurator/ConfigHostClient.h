// ConfigHostClient: the configurator's side of the configuration service (raw configuration 79, deregistration 224).
#pragma once

#include <vector>

#include "config/MasterConfig.h"
#include "config/QxShmConfig.h"

// Each transaction opens a connection to a configuration host of the
// master file's QuorxConfigHosts ("host" or "host:port", port 9618 when left
// out), in order, with the credential of the caller for that transaction
// number; QUORX_MUNGE_SOCKET names the credential daemon's socket.
namespace ConfigHostClient {

// Transaction 79: the configuration files of the first host that answers
// with them, tried `attempts` times over the list. False when none did
// (each failure logged with the host).
bool fetch(const MasterConfig& master, int attempts, std::vector<QxShmConfig::FileText>& files);

// Transaction 224 to the first host that takes it: the host removes this
// machine's registration. Nothing is read back.
void deregister(const MasterConfig& master);

// The limits a 79 answer is held to.
constexpr int kMaxFiles = 64;

}  // namespace ConfigHostClient
