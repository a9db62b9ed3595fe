// The administrator's daemon control: its checks, the machines it reaches, the requests it sends and the programs it runs.
#pragma once

#include <string>
#include <vector>

#include "util/String.h"

class ApiProcess;
class CtlParms;
class ClusterConfig;
enum class DaemonKind : int;

// The command object of the daemon-control command. Made once per run, after
// the command line is read; its constructor makes the process object, which
// reads the configuration (may throw QxError).
class QxControlCommand {
public:
    // with_machines: every machine stanza is read (the whole cluster, or a
    // machine other than this one is named); else only this machine's.
    QxControlCommand(const char* program, bool with_machines);

    // 0 when the requester may go on; -1 no configuration, -2 no
    // administrator list, -3 the requester is no administrator, -8 the
    // master program the configuration names is missing (missingFile()).
    int verifyConfig();
    const string& missingFile() const { return missing_; }

    // The class list of a class drain or resume against the configuration:
    // every class must be configured, and with `hosts` (a null-terminated
    // array) offered by each of those machines. 1 when they are, else -1 (a
    // class not configured) or -2 (not on a machine named), with a message.
    int verifyClasses(const CtlParms& parms, int which, char** hosts);

    // Sends `parms` to the daemon of that kind on `host`: the master takes
    // transaction 71, a schedd a purge. 0 when it could not be sent or
    // answered; the reply status then says how it was answered: 0 accepted,
    // -3 refused (the daemon's -1), another value failed.
    int sendTransaction(CtlParms& parms, DaemonKind daemon, const char* host);
    int replyStatus() const { return reply_; }
    void setReplyStatus(int status) { reply_ = status; }

    // The cluster's machines: with `own_daemons` 1 only those that run their
    // own daemons (a machine another host's startd stands for has no master
    // to ask), with 0 every machine stanza.
    void getClusterMachineNames(std::vector<string>& names, int own_daemons) const;
    // This machine as the configuration names it, by the daemons' rule
    // (ApiProcess::machineName), else its host name.
    string localName() const;
    // True when a machine stanza of that name is configured.
    bool inMachineList(const char* host) const;
    // The record of that machine (made when missing) is marked out of date:
    // its config count goes to 0, so it is read again when next used.
    void expireMachine(const char* host) const;

    // Where the configuration comes from, as the master file chooses: kDatabase
    // (QuorxDB), kFiles (QuorxConfig), kConfigHosts (QuorxConfigHosts), or 0.
    static constexpr int kDatabase = 1, kFiles = 2, kConfigHosts = 4;
    int sourceFlags() const;
    // The hosts registered in the configuration database, in the order they
    // registered: their number, or -1 with the reason when they cannot be
    // read (no database here, or it does not answer).
    int getRegisteredHostNames(std::vector<string>& names, std::string& why) const;

    // The master program this machine's configuration names.
    const string& masterPath() const { return master_; }
    // A helper program: the fixed path when it is there, else the copy of
    // that name beside the cluster's programs (BIN, then where the master
    // program lies, then the configurator's folder next to it).
    std::string programPath(const char* fixed) const;

    ApiProcess* process() const { return process_; }
    const ClusterConfig* config() const;

private:
    ApiProcess* process_ = nullptr;
    string master_;
    string missing_;
    int reply_ = 0;
};

// Runs argv[0] with argv (no shell), waits for it and returns its wait
// status; -1 when it could not be started. close_descriptors closes 3 to
// 255 in the child first.
int qx_run_program(const std::vector<std::string>& argv, bool close_descriptors);

// A word quoted for a POSIX shell so that it arrives as one word, whatever it
// holds.
std::string qx_shell_quote(const std::string& word);
// NAME="value" with the characters special inside double quotes escaped.
std::string qx_shell_assignment(const std::string& name, const std::string& value);
