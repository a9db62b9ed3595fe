// The stand-in region manager: tells its master it is up and follows the resource manager its master names.
#pragma once

#include <string>

#include "daemon/QxNetProcess.h"

// Options beyond the framework's ("-f", "-c DIR", "-C DIR"): "-n NAME", the
// machine it stands for (default: the local one). Listens on TCP at
// REGION_MGR_PORT.
class RegionManagerDaemon : public QxNetProcess {
public:
    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void handleSighup() override;
    const char* myName() override { return "Quorx_region_mgr"; }
    int netprocessStreamPort() override { return port_; }

private:
    std::string own_name_;
    std::string comm_dir_;
    int port_ = 0;
};
