// Configurator: the short-lived program that builds, refreshes and removes this machine's configuration segment.
#pragma once

#include <sys/types.h>

#include <vector>

#include "config/ConfigError.h"
#include "config/MasterConfig.h"
#include "config/QxShmConfig.h"
#include "util/String.h"

// One run does one job, chosen by the options: build or refresh the segment
// (the default), remove the cluster's segments (-d), or tell the local
// master to stop, reconfigure or recycle (-u). Only root or the cluster's
// administrator (QuorxUserid) may run it; a set-user-id run reads only
// /etc/Quorx.cfg, whatever the environment says.
class Configurator {
public:
    // Mode bits.
    static constexpr int kBuild = 1, kRaw = 2, kDelete = 4, kRegister = 8, kForce = 16, kSignal = 32;
    // Exit statuses.
    static constexpr int kOk = 0, kNotAllowed = 1, kUsage = 2, kFailed = 8;

    static constexpr const char* kCmdName = "Quorx_configurator";

    // Parses the command line; false with the exit status in `status` when
    // the run ends here (usage, -v).
    bool initialize(int argc, char** argv, int& status);
    // Reads the master configuration file and checks the caller; false with
    // the exit status when no job may run.
    bool config(int& status);
    // The job the options chose; its exit status.
    int run();

    int mode() const { return mode_; }
    int keyword() const { return keyword_; }

private:
    int usage();
    int refreshShm();
    int deleteShm();
    int updateShm();
    // Removes every configuration segment of this cluster but `keep` (0
    // keeps none), counting what went.
    void removeSegments(key_t keep, int* semaphores, int* segments);
    // Writes "QuorxConfigShmKey = key" into the master file in place of its
    // old key line; an unreadable file is left alone.
    bool saveShmKey(key_t key, const string& path);
    // Takes this machine's registration back at its source
    // (ConfigurationSource); false, with the reason printed, when it could not.
    bool deregisterLocalHost();
    bool sendRawConfigBuffs(const std::vector<QxShmConfig::FileText>& texts);
    // The local master's pid from its record in COMM; 0 when none runs, -1
    // (the errors printed) when the configuration does not load.
    pid_t masterPid();

    int mode_ = kBuild;
    int keyword_ = -1;
    string program_ = kCmdName;
    string master_path_;
    MasterConfig master_;
};
