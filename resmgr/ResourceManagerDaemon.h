// The stand-in resource manager: tells its master it is up and answers which schedds are active.
#pragma once

#include <string>
#include <vector>

#include "daemon/QxNetProcess.h"

// Options beyond the framework's ("-f", "-c DIR", "-C DIR"): "-n NAME", the
// machine it stands for (default: the local one). Listens on TCP at
// RESOURCE_MGR_PORT. A schedd counts as active while it takes connections
// on its port.
class ResourceManagerDaemon : public QxNetProcess {
public:
    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void handleSighup() override;
    const char* myName() override { return "Quorx_resource_mgr"; }
    int netprocessStreamPort() override { return port_; }

    // The configured machines whose schedd answers now, in configuration order.
    std::vector<std::string> activeSchedds();

private:
    std::string own_name_;
    std::string comm_dir_;
    int port_ = 0;
};
