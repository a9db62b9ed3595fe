// The command-side process object: configuration, host and user of a command.
#pragma once

#include <memory>

#include "config/ClusterConfig.h"
#include "util/String.h"

// One per command process, made through create() and kept in theApiProcess.
// A command is short-lived and single-threaded: its process object starts no
// listener, installs no signal handler and listens on no port; the
// framework operations below answer so.
//
// Owns: the optional start-up check object and an optional descriptor
// (closed when greater than 0). The configuration is shared with the
// process's configuration store.
class ApiProcess {
public:
    // What a process verifies before a command goes on; a negative result
    // ends the command with status 1 and no message.
    class StartupCheck {
    public:
        virtual ~StartupCheck() = default;
        virtual int check() = 0;
    };

    static ApiProcess* theApiProcess;
    static constexpr int kMachineList = 2;
    // Every machine stanza, for a command that reads other machines' (qxctl).
    static constexpr int kWholeConfiguration = 3;

    // Makes the process object once (later calls return the same one); with
    // read_config 1 it reads the configuration of QUORX_CONFIG (or
    // /etc/Quorx.cfg) with only this host's machine stanza, so that a
    // command's start costs the same in any size of cluster; with
    // kMachineList the same and the list of every configured machine (a
    // command that lists them), which the configuration segment holds ready,
    // so that start too costs the same in any size of cluster (without a
    // segment every machine stanza is read). theConfig() is null when none
    // could be obtained.
    // A process object of a subclass (a command object's) may throw QxError
    // while it is made.
    static ApiProcess* create(int read_config);
    // Deletes theApiProcess (the end of a command, and tests).
    static void destroy();

    virtual ~ApiProcess();
    ApiProcess(const ApiProcess&) = delete;
    ApiProcess& operator=(const ApiProcess&) = delete;

    // The configuration read by create(); null when none was obtained.
    const ClusterConfig* theConfig() const { return config_.get(); }
    std::shared_ptr<const ClusterConfig> configuration() const { return config_; }
    // This machine's official name, looked up when first asked for.
    const string& hostName() const;
    // The name the configuration gives this machine, as its daemons take it
    // (docs/config.md): what job, step and reservation ids without a host
    // and "this machine" mean. The host's name without a configuration.
    const string& machineName() const;
    // The user running the command ("" when the system knows no name).
    const char* getProcessUidName() const { return user_.c_str(); }
    unsigned getUid() const { return uid_; }

    StartupCheck* startupCheck() const { return check_.get(); }
    void setStartupCheck(std::unique_ptr<StartupCheck> c) { check_ = std::move(c); }
    void setDescriptor(int fd) { fd_ = fd; }

    // Framework operations, as a command answers them.
    void startThreads() {}
    void set_sigs() {}
    const char* netprocessService() const { return nullptr; }
    const char* netprocessUnixPath() const { return nullptr; }
    int netprocessStreamPort() const { return 0; }
    unsigned* get_debugflags() { return &debug_flags_; }
    int get_max_log_size() const { return 65536; }
    int get_max_logbuffer_size() const { return 0; }
    int get_trunc_on_open() const { return 0; }
    int transactionOrigin() const { return 0; }
    const char* myName() const { return "QxNetProcess"; }
    const char* myDebugName() const { return "qxnetprocess_debug"; }
    const char* myDCEName() const { return "QxNetProcess_DCE"; }
    void handleSigint() {}
    void handleSigterm() {}
    void handleSighup() {}

protected:
    ApiProcess() = default;
    virtual void initialize();
    // Reads the configuration (with the list of every machine when
    // `machine_list`); leaves it null when it cannot be read.
    virtual void config(bool machine_list = false, bool whole = false);
    virtual void init_userid();

private:
    std::shared_ptr<const ClusterConfig> config_;
    std::unique_ptr<StartupCheck> check_;
    int fd_ = -1;
    mutable string host_;
    mutable bool host_known_ = false;
    mutable string machine_;
    mutable bool machine_known_ = false;
    string user_;
    unsigned uid_ = 0;
    unsigned debug_flags_ = 0;
};
