// qxctl: the administrator's control of the daemons of this machine, of one machine or of the whole cluster.
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/CommandGlobals.h"
#include "api/HostName.h"
#include "api/QxControl.h"
#include "config/ClusterConfig.h"
#include "job/Machine.h"
#include "job/cluster/CtlParms.h"
#include "job/model/ModelFactory.h"
#include "log/Log.h"
#include "support/CommandChecks.h"
#include "support/CommandFrame.h"
#include "support/CtlMessages.h"
#include "support/SupportMessages.h"

namespace {

constexpr const char* kConfigurator = "/usr/bin/Quorx_configurator";
constexpr const char* kResMgrCtl = "/opt/zepqx/Quorx/resmgr/full/bin/qxrctl";

bool silent = false;
std::string keyword;

void usage() {
    if (!silent) print_msg(ctlmsg::LongUsage, MyName);
}
void short_usage() { print_msg(ctlmsg::ShortUsage, MyName); }

void sigint_handler(int) {}

void pause_a_tenth() {
    timespec t{0, 100000000};
    while (::nanosleep(&t, &t) != 0) {
    }
}

bool is_code(int code, std::initializer_list<int> codes) {
    for (int c : codes)
        if (c == code) return true;
    return false;
}

// What one run knows: the command object, the machines and the words it hands on.
struct Run {
    QxControlCommand* ctl = nullptr;
    CtlParms* parms = nullptr;
    std::string local;     // L
    std::string target;    // T
    std::string rsh = "/usr/bin/rsh";
    std::string quiet_word, drained_word;
    bool all = false;
    int errors = 0;
    int argc = 0;
    char** argv = nullptr;

    bool here(const std::string& host) const { return host == local; }

    std::string lang() const {
        const char* l = std::getenv("LANG");
        return qx_shell_assignment("LANG", l ? l : "");
    }
    // rsh host [-n] word... with every word after the host quoted for the
    // remote shell (the LANG assignment is quoted already).
    std::vector<std::string> remote(const std::string& host, bool dash_n, const std::vector<std::string>& words,
                                    bool with_lang = false) const {
        std::vector<std::string> v{rsh, host};
        if (dash_n) v.push_back("-n");
        if (with_lang) v.push_back(lang());
        for (const std::string& w : words) v.push_back(qx_shell_quote(w));
        return v;
    }

    // Runs the remote form on `host`; its wait status, or -1 when it could
    // not be started. A host name the remote shell would take for one of
    // its options is refused (said to be unreachable): -2.
    int run_remote(const std::string& host, bool dash_n, const std::vector<std::string>& words,
                   bool with_lang = false) const {
        if (host.empty() || host[0] == '-') {
            print_msg(ctlmsg::Unreachable, "qxctl", host.c_str());
            return -2;
        }
        return qx_run_program(remote(host, dash_n, words, with_lang), true);
    }

    void start(const std::string& host);
    void send(int daemon_kind_is_schedd, const std::string& host, int code);
    int reconfigureRegisteredHosts(int code);
    void execCommand(const std::string& host, const std::vector<std::string>& command);
};

// With the configuration in the database, the configurator of each machine
// refreshes its segment and signals its master. The outcome of one host
// changes nothing for the others, nor the exit status; the registrations
// that cannot be read at all are reported, since nothing was done.
int Run::reconfigureRegisteredHosts(int code) {
    static const char* fn = "int reconfigureRegisteredHosts(int, int, String)";
    std::vector<std::string> command{ctl->programPath(kConfigurator)};
    switch (code) {
    case CtlParms::RECONFIG: command.insert(command.end(), {"-u", "reconfig"}); break;
    case CtlParms::RECYCLE: command.insert(command.end(), {"-u", "recycle"}); break;
    case CtlParms::RMSHM: command.push_back("-d"); break;
    default: command.insert(command.end(), {"-u", "stop"}); break;
    }
    if (!all) {
        execCommand(target, command);
        return 0;
    }
    std::vector<string> hosts;
    std::string why;
    const int n = ctl->getRegisteredHostNames(hosts, why);
    if (n < 0) {
        print_msg(ctlmsg::NoRegisteredHosts, MyName, why.c_str());
        return 1;
    }
    if (n == 0) dprintfx(D_QUEUES, 0, "%s No registered hosts were found in the database\n", fn);
    else dprintfx(D_QUEUES, 0, "%s Received %d registered hosts from the database\n", fn, n);
    for (const string& h : hosts) execCommand(h.c_str(), command);
    return 0;
}

void Run::execCommand(const std::string& host, const std::vector<std::string>& command) {
    // Registered under the host's official name; named as the configuration names this machine.
    if (host == ctl->process()->hostName().c_str() || here(host)) {
        qx_run_program(command, false);
        if (!silent) print_msg(ctlmsg::Sent, MyName, keyword.c_str(), host.c_str());
        return;
    }
    dprintfx(D_QUEUES, 0, "Sending %s command to node %s\n", keyword.c_str(), host.c_str());
    const int status = run_remote(host, true, command);
    if (status == -2) return;
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        print_msg(ctlmsg::Unreachable, "qxctl", host.c_str());
    else if (!silent)
        print_msg(ctlmsg::Sent, MyName, keyword.c_str(), host.c_str());
}

void Run::start(const std::string& host) {
    if (!ctl->inMachineList(host.c_str())) {
        print_msg(ctlmsg::NotInMachineList, "qxctl", host.c_str());
        print_msg(ctlmsg::NotStarting, "qxctl", host.c_str());
        return;
    }
    if (here(host)) {
        if (!silent) print_msg(ctlmsg::Attempting, MyName, host.c_str());
        std::vector<std::string> v{ctl->masterPath().c_str()};
        if (!quiet_word.empty()) v.push_back(quiet_word);
        if (!drained_word.empty()) v.push_back(drained_word);
        const ClusterConfig* cfg = ctl->config();
        const std::string dir = cfg ? cfg->get_string("COMM").c_str() : "";
        if (!dir.empty() && dir != "/tmp") {
            v.push_back("-C");
            v.push_back(dir);
        }
        if (qx_run_program(v, false) < 0) print_msg(ctlmsg::NotStarting, "qxctl", host.c_str());
        return;
    }
    const ClusterConfig* cfg = ctl->config();
    std::vector<std::string> words{std::string(cfg ? cfg->get_string("BIN").c_str() : "") + "/qxrctl"};
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "-g") continue;
        if (w == "-h") {
            ++i;
            continue;
        }
        if (w.compare(0, 2, "-h") == 0 && w.size() > 2) continue;   // -hNAME
        words.push_back(w);
    }
    if (run_remote(host, true, words) < 0) print_msg(ctlmsg::NotStarting, "qxctl", host.c_str());
    pause_a_tenth();
}

void Run::send(int to_schedd, const std::string& host, int code) {
    const int sent = ctl->sendTransaction(*parms, to_schedd ? DaemonKind::Schedd : DaemonKind::Master, host.c_str());
    const int reply = ctl->replyStatus();
    if (sent && reply == 0) {
        if (!silent) print_msg(ctlmsg::Sent, MyName, keyword.c_str(), host.c_str());
    } else if (sent && reply == -3 && !to_schedd) {
        const ClusterConfig* cfg = ctl->config();
        if (cfg && ::strcasecmp(cfg->get_string("SEC_ENABLEMENT").c_str(), "KWSEC") == 0)
            print_msg(ctlmsg::NotInGroup, MyName, "KWSEC", "UNIX", cfg->get_string("SEC_ADMIN_GROUP").c_str());
        else
            print_msg(ctlmsg::NotAdmin, MyName);
        ++errors;
        ctl->setReplyStatus(0);
    } else {
        print_msg(ctlmsg::SendError, MyName, keyword.c_str(), host.c_str());
        ++errors;
        ctl->setReplyStatus(0);
    }
    if (code == CtlParms::RECYCLE || code == CtlParms::RECONFIG) pause_a_tenth();
}

// The resource manager's control program for a drain or resume of the
// schedds; false when it is not installed.
bool run_resmgr(const QxControlCommand& ctl, bool all, const char* h_value, const char* word) {
    // Only its own path: the remote control program of BIN has its name.
    (void)ctl;
    if (::access(kResMgrCtl, X_OK) != 0) return false;
    std::vector<std::string> v{kResMgrCtl};
    if (all) v.push_back("-g");
    else if (h_value) v.insert(v.end(), {"-h", h_value});
    v.push_back(word);
    qx_run_program(v, false);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxctl", CommandFrame::kStderrPrinter);
    frame.check_arguments(argc, argv);
    for (int i = 0; i < argc; ++i)
        if (std::strncmp(argv[i], "-?", 2) == 0) {
            frame.use_stdout();
            print_msg(ctlmsg::LongUsage, MyName);
            frame.finish(0);
        }

    Run run;
    run.argc = argc;
    run.argv = argv;
    const char* h_value = nullptr;
    std::string h_copy;
    opterr = 0;
    silent = false;
    for (int c; (c = ::getopt(argc, argv, "h:avgqs?H")) != -1;) {
        switch (c) {
        case 'q':
            silent = true;
            run.quiet_word = "-q";
            break;
        case 'g':
            if (h_value) {
                print_msg(ctlmsg::Incompatible, MyName, "-g", "-h");
                short_usage();
                frame.finish(1);
            }
            run.all = true;
            break;
        case 'h':
            if (run.all) {
                print_msg(ctlmsg::Incompatible, MyName, "-h", "-g");
                short_usage();
                frame.finish(1);
            }
            h_copy = optarg;
            h_value = h_copy.c_str();
            break;
        case 'H':
            frame.use_stdout();
            usage();
            frame.finish(0);
        case 'v':
            frame.use_stdout();
            frame.print_version();
            frame.finish(0);
        case '?':
            frame.use_stdout();
            short_usage();
            frame.finish(1);
        default:   // -a, -s
            usage();
            frame.finish(1);
        }
    }
    if (optind >= argc) {
        usage();
        frame.finish(1);
    }
    for (int i = optind; i < argc; ++i)
        if (argv[i][0] == '-') {
            usage();
            frame.finish(1);
        }

    keyword = argv[optind];
    register_model_allocators();
    CtlParms* parms = new CtlParms(0);
    parms->get_ref("qxctl");
    run.parms = parms;
    switch (parms->setCtlParms(argc, argv, optind)) {
    case CtlParms::kNoPurgeList: print_msg(ctlmsg::NoPurgeList, MyName); usage(); frame.finish(1);
    case CtlParms::kUnknownKeyword: print_msg(ctlmsg::BadKeyword, MyName, keyword.c_str()); usage(); frame.finish(1);
    case CtlParms::kNoEventName: print_msg(ctlmsg::NoEventName, MyName); usage(); frame.finish(1);
    case CtlParms::kExtraWord: {
        // The keyword as the usage lists it, whatever case it was typed in.
        std::string listed = keyword;
        for (char& ch : listed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        print_msg(ctlmsg::InvalidInput, MyName, argv[optind + 1], listed.c_str());
        usage();
        frame.finish(1);
    }
    default: break;
    }
    const int code = parms->command;

    if (code == CtlParms::RMSHM && !run.all && h_value == nullptr) {
        QxControlCommand none("qxctl", false);   // the configurator's path only
        qx_run_program({none.programPath(kConfigurator), "-d"}, false);
        frame.finish(0);
    }

    // The whole configuration when other machines are looked at, and before
    // the daemons are told to read it again: one that would not load for
    // them is refused here, not left to their logs.
    std::string t = h_value ? h_value : "";
    if (!t.empty()) {
        string full(t.c_str());
        adjustHostName(full);
        t = full.c_str();
    }
    frame.use_stderr();
    const bool whole = run.all || !t.empty() || is_code(code, {CtlParms::RECONFIG, CtlParms::RECYCLE});
    QxControlCommand* ctl = frame.guarded([&] { return new QxControlCommand("qxctl", whole); }, false);
    frame.use_stdout();
    run.ctl = ctl;
    const ClusterConfig* cfg = ctl->config();

    if (cfg && ::strcasecmp(cfg->get_string("SEC_ENABLEMENT").c_str(), "KWSEC") == 0) {
        for (const char* group : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"})
            if (cfg->get_string(group).empty()) {
                print_msg(ctlmsg::NoGroupValue, MyName, "KWSEC", group);
                frame.finish(1);
            }
    }
    const int verified = ctl->verifyConfig();
    const bool start_word = keyword == "start";
    if (verified != 0 && !(verified == -3 && start_word)) {
        switch (verified) {
        case -1: print_msg(cmdmsg::NoConfig, MyName); break;
        case -2: print_msg(ctlmsg::NoAdminList, MyName); break;
        case -3: print_msg(ctlmsg::NotAdmin, MyName); break;
        case -4: print_msg(ctlmsg::NotInGroup, MyName, "DCE", "DCE", ""); break;
        case -8: print_msg(ctlmsg::FileNotFound, MyName, ctl->missingFile().c_str()); break;
        default: break;
        }
        frame.finish(1);
    }

    run.local = ctl->localName().c_str();
    run.target = t.empty() ? run.local : t;

    if (code == CtlParms::CKCONFIG && run.all) {
        print_msg(ctlmsg::InvalidInput, MyName, "ckconfig", "-g");
        run.all = false;
    }

    if (code == CtlParms::DRAINCLASS || code == CtlParms::RESUMECLASS) {
        if (parms->classes.size() == 0 || parms->classes[0] != "allclasses") {
            char* hosts[2] = {const_cast<char*>(run.target.c_str()), nullptr};
            const int ok = run.all ? ctl->verifyClasses(*parms, 0, nullptr)
                                   : ctl->verifyClasses(*parms, code == CtlParms::RESUMECLASS && h_value ? 1 : 0, hosts);
            if (ok == 0 || ok == -1 || ok == -2) frame.finish(22);
        }
    }

    // A machine the configuration does not list keeps no configuration of
    // its own: its record is marked out of date, to be read again.
    if (code == CtlParms::RECONFIG && !ctl->inMachineList(run.local.c_str())) ctl->expireMachine(run.local.c_str());

    // Unset, the value is the default remote shell, which need not be there
    // until a machine is reached through it.
    const string rsh_value = cfg && cfg->is_set("QX_RSH_COMMAND") ? cfg->get_string("QX_RSH_COMMAND") : string();
    if (!rsh_value.empty() && rsh_value != "default") {
        struct stat st {};
        if (::stat(rsh_value.c_str(), &st) != 0) {
            print_msg(ctlmsg::NoRsh, MyName, "QX_RSH_COMMAND", rsh_value.c_str(), rsh_value.c_str());
            frame.finish(1);
        }
        run.rsh = rsh_value.c_str();
    }

    if (is_code(code, {CtlParms::SHUTDOWN, CtlParms::RECYCLE, CtlParms::RECONFIG, CtlParms::RMSHM}) &&
        (ctl->sourceFlags() & (QxControlCommand::kDatabase | QxControlCommand::kConfigHosts)))
        frame.finish(run.reconfigureRegisteredHosts(code));

    std::vector<string> hosts;
    if (!run.all) {
        hosts.push_back(string(run.target.c_str()));
    } else if (code == CtlParms::START || code == CtlParms::START_DRAINED) {
        ctl->getClusterMachineNames(hosts, 0);
    } else {
        ctl->getClusterMachineNames(hosts, 1);
        if (hosts.empty()) ctl->getClusterMachineNames(hosts, 0);
    }
    if (code == CtlParms::START_DRAINED) run.drained_word = "-d";

    if (!is_code(code, {CtlParms::PURGE, CtlParms::VERSION, CtlParms::START_DRAINED})) {
        struct sigaction sa {};
        sa.sa_handler = sigint_handler;
        sigfillset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
    }

    // Without the resource manager's own program the masters drain and
    // resume their schedds: the request is not lost.
    bool schedds_by_master = false;
    if (is_code(code, {CtlParms::DRAIN, CtlParms::DRAINSCHEDD}))
        schedds_by_master = !run_resmgr(*ctl, run.all, h_value, "drain");
    if (is_code(code, {CtlParms::RESUME, CtlParms::RESUMESCHEDD}))
        schedds_by_master = !run_resmgr(*ctl, run.all, h_value, "resume");

    if (hosts.empty()) frame.finish(0);

    for (const string& h : hosts) {
        const std::string host = h.c_str();
        switch (code) {
        case CtlParms::START:
        case CtlParms::START_DRAINED: run.start(host); break;
        case CtlParms::DRAINSCHEDD:
        case CtlParms::RESUMESCHEDD:
            if (schedds_by_master) run.send(0, host, code);
            break;
        case CtlParms::DRAIN:
        case CtlParms::RESUME: {
            // The master drains or resumes the startd; the schedd too when
            // no control program did, under the same one line.
            const int errors = run.errors;
            run.send(0, host, code);
            if (schedds_by_master && run.errors == errors) {
                const bool was = silent;
                silent = true;
                run.parms->command = code == CtlParms::DRAIN ? CtlParms::DRAINSCHEDD : CtlParms::RESUMESCHEDD;
                run.send(0, host, run.parms->command);
                run.parms->command = code;
                silent = was;
            }
            break;
        }
        case CtlParms::PURGE: run.send(1, host, code); break;
        case CtlParms::VERSION:
        case CtlParms::CKCONFIG: {
            const char* flag = code == CtlParms::VERSION ? "-V" : "-c";
            if (run.here(host)) qx_run_program({ctl->masterPath().c_str(), flag}, false);
            else run.run_remote(host, true, {ctl->masterPath().c_str(), flag}, true);
            break;
        }
        case CtlParms::RMSHM: {
            const std::string program = ctl->programPath(kConfigurator);
            if (run.here(host)) qx_run_program({program, "-d"}, false);
            else run.run_remote(host, false, {program, "-d"});
            break;
        }
        default: run.send(0, host, code); break;
        }
    }
    frame.finish(run.errors > 0 ? 1 : 0);
}
