// The master's bootstrap: version listing, installation and daemon checks, port check, detaching.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/ClusterConfig.h"
#include "config/QxConfig.h"
#include "daemon/DaemonSettings.h"
#include "daemon/ZVXErrorLog.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "master/Master.h"
#include "master/ProgramRunner.h"

namespace {

// A daemon already holds `port` when it cannot be bound.
// On the daemons' own address when they bind to one (BIND_ADDRESS): another
// cluster of this host holds the same ports on its address.
int daemon_running(int port, const string& address) {
    // A port of zero or below counts as free, and so does the case where no socket can be made.
    // The answer is 1 only when the bind itself proves the port is held.
    if (port <= 0) return 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // With SO_REUSEADDR, connections of an ended daemon still in TIME_WAIT do not make the bind
    // fail, while a socket that is listening still does. Without it a quick restart would find its
    // own old ports busy.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Text that is not a dotted IPv4 address falls back to all addresses, so the probe still runs.
    if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Only EADDRINUSE counts; a bind refused for another reason, such as EACCES on a low port,
    // leaves the port reported as free. errno is read before close, which could overwrite it.
    int busy = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return busy;
}

// The first line of a file (without its line break); false when there is none.
bool first_line(const char* path, std::string& line) {
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char buf[8192];
    bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    // On failure the caller's string keeps its old content. An empty file counts as having no
    // line, just like a missing one.
    if (ok) line = buf;
    return ok;
}

// Keeps the two heading messages of check_ports to one printing per process; the line for each
// busy port is not held back by it.
bool g_first_listing = true;

}   // namespace

// The startup checks run first, while messages still go to the startup printer. The configured log
// is opened only if they did not end in a shutdown and no terminal log was asked for.
void Master::init_printer() {
    write_to_stderr();
    if (shuttingDown()) return;
    if (terminal_log_count_ == 0) {
        std::shared_ptr<const ClusterConfig> cfg = configuration();
        if (cfg) openConfiguredLog(*cfg, "MASTER_LOG", "MASTER_DEBUG");
        if (QxConfig::global_config_count == 1) {
            int null = ::open("/dev/null", O_RDWR);
            // If descriptor 2 was closed beforehand, open may return 2 itself. Closing it then
            // would undo the redirection, so that case is left alone.
            if (null >= 0 && null != 2) {
                ::dup2(null, 2);
                ::close(null);
            }
        }
    }
}

// An empty name is skipped, so callers can pass a configuration value without testing whether it
// is set.
void Master::run_version(const std::string& program) {
    if (program.empty()) return;
    // The program writes to the same standard output, so text still buffered here has to go out
    // first or the listing would come out of order.
    std::fflush(stdout);
    int status = 0;
    // Only a failed start is reported. The exit status of the program is collected but not looked
    // at.
    if (run_program({program, "-v"}, nullptr, &status) != 0)
        dprintfx(D_ALWAYS, 0, "%s -v could not be started.\n", program.c_str());
}

// Runs the installed programs with -v after the master's own version. Its paths end in exit: 1
// when the directory needed for the chosen mode is unknown or absent, 0 after a full listing.
void Master::version_listing() {
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    dprintfx(D_CATALOG | 0x3, 0, 21, 2, "***********************************************\n");
    dprintfx(D_CATALOG | 0x3, 0, 21, 3, "%s\n", localName().c_str());
    print_version();
    // Without a configuration this stays empty, which skips the region manager here and ends mode
    // 1 further down.
    std::string bin = cfg ? cfg->get_string("BIN").c_str() : "";
    if (!bin.empty()) run_version(bin + "/Quorx_region_mgr");
    for (const char* kw : {"RESOURCE_MGR", "SCHEDD", "STARTD", "STARTER", "KBDD"})
        if (cfg) run_version(cfg->get_string(kw).c_str());
    static const char* const kCommands[] = {
        "qxacctmrg", "qxacctval",     "qxbind",   "qxcancel", "qxcheckpriv", "qxchres",
        "qxclass",   "qxclusterauth", "qxconfig", "qxctl",    "qxfavorjob",  "qxfavoruser",
        "qxfs",      "qxhold",        "qxmkres",  "qxmodify", "qxmovejob",   "qxmovespool",
        "qxpreempt", "qxprio",        "qxq",      "qxqres",   "qxrmres",     "qxrunscheduler",
        "qxspawn",   "qxspawn.stdio", "qxstatus", "qxsubmit", "qxsummary",   "qxuserproxy"};
    static const char* const kResMgrCommands[] = {"qxracctmrg",   "qxrclusterauth", "qxrconfig", "qxrctl",
                                                  "qxrmovespool", "qxrq",           "qxrstatus"};
    std::string dir;
    // Mode 1 lists the commands under BIN; any other value that got here lists those of the
    // resource manager's fixed directory.
    if (version_mode_ == 1) {
        if (cfg) run_version(cfg->get_string("NEGOTIATOR").c_str());
        dir = bin;
        if (dir.empty()) {
            // The default printer writes to standard output during the listing, so it is switched
            // back for the error message.
            Printer::setDefPrinter(startup_printer_.get());
            dprintfx(D_ALWAYS, 0, "BIN not specified in config file; version option cannot complete.\n");
            exit(1);
            return;
        }
        // A command that is not installed is passed over silently. With BIN set to /x/bin, "qxq"
        // is run as /x/bin/qxq only if that file exists.
        for (const char* c : kCommands) {
            std::string p = dir + "/" + c;
            if (::access(p.c_str(), F_OK) == 0) run_version(p);
        }
    } else {
        dir = "/opt/zepqx/Quorx/resmgr/full/bin";
        struct stat st;
        if (::stat(dir.c_str(), &st) != 0) {
            Printer::setDefPrinter(startup_printer_.get());
            dprintfx(D_ALWAYS, 0, "%s does not exist; version option cannot complete.\n", dir.c_str());
            exit(1);
            return;
        }
        for (const char* c : kResMgrCommands) run_version(dir + "/" + c);
    }
    std::fflush(stdout);
    exit(0);
}

// Returns 1 if at least one port is held, else 0, and keeps the same value in ports_in_use_.
int Master::check_ports() {
    std::shared_ptr<const DaemonSettings> s = DaemonSettings::current();
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    struct Entry {
        const char* name;
        int port;
        int slot;   // the daemon holding it, -1 for the master
    };
    // Daemons with two ports have two rows with one slot: an adopted negotiator exempts its
    // collector port too. The master's -1 is tested before adopted_ is indexed, so its own port is
    // always probed.
    const Entry entries[] = {
        {"Quorx_startd", s->port(DaemonKind::Startd), STARTD},
        {"Quorx_negotiator", s->port(DaemonKind::Negotiator), NEGOTIATOR},
        {"Quorx_negotiator_collector", s->port(DaemonKind::Collector), NEGOTIATOR},
        {"Quorx_schedd", s->port(DaemonKind::Schedd), SCHEDD},
        {"Quorx_schedd_status", cfg ? cfg->get_int("SCHEDD_STATUS_PORT") : 9606, SCHEDD},
        {"Quorx_master", s->port(DaemonKind::Master), -1},
    };
    ports_in_use_ = 0;
    for (const Entry& e : entries) {
        // An adopted daemon holds its own ports.
        if (e.slot >= 0 && adopted_[e.slot] > 0) continue;
        if (!daemon_running(e.port, s->bind_address)) continue;
        // The loop goes on after a hit so that the operator sees all the busy ports at once.
        ports_in_use_ = 1;
        if (g_first_listing) {
            g_first_listing = false;
            dprintfx(D_CATALOG | 0x1, 0, 21, 5,
                     "Quorix daemons are already running on this machine or the ports they require are already in "
                     "use.\n");
            dprintfx(D_CATALOG | 0x1, 0, 21, 6,
                     "The following daemons must be killed, or the corresponding ports made available, before "
                     "startup can continue:\n");
        }
        dprintfx(D_ALWAYS, 0, "\t%s, port %d\n", e.name, e.port);
    }
    return ports_in_use_;
}

// Runs the checks from cheap to costly and leaves at the first failure. Standard input and output
// are given up only after all of them have passed, so earlier messages can still reach the
// terminal.
void Master::write_to_stderr() {
    // A re-executed master tells the process that re-executed itself that
    // it runs; that process ends then.
    if (restart_option_count_ != 0) reportStarted();
    // A reconfiguration, a re-execution or a run without daemons skips the checks, the banner and
    // the detaching alike.
    if (reconfig_count_ != 0 || restart_option_count_ != 0 || no_daemons_count_ != 0) return;
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    std::string primary;
    if (cfg && !cfg->central_managers().empty()) primary = cfg->central_managers().front().c_str();
    if (primary.empty()) {
        dprintfx(D_ALWAYS, 0, "Cannot get name of Primary Central Manager. Cannot continue.\n");
        refuse();
        return;
    }
    // This printer serves the version listing and the banner only. It is installed by raw pointer,
    // so the startup printer must be the default again before `out` is destroyed, also on the
    // early returns below.
    auto out = std::make_unique<Printer>(std::make_unique<PrinterToStdout>(), D_ALWAYS);
    out->catalog("quorx.cat", myName());
    Printer* err = startup_printer_.get();
    Printer::setDefPrinter(out.get());
    if (version_mode_ != 0) {
        version_listing();
        Printer::setDefPrinter(err);
        return;
    }
    Printer::setDefPrinter(err);

    std::string sched, resmgr;
    // The versions are compared only when both files yield a line; a machine with just one of the
    // two packages passes.
    if (first_line("/opt/zepqx/Quorx/resmgr/vrmfFile", resmgr) &&
        first_line("/opt/zepqx/Quorx/scheduler/vrmfFile", sched) && sched != resmgr) {
        dprintfx(D_CATALOG | 0x3, 0, 1, 8,
                 "Quorix cannot start because different versions of the scheduler and resource manager are "
                 "installed on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
                 sched.c_str(), resmgr.c_str());
        refuse();
        return;
    }
    SimpleVector<int> wanted(0, 5);
    if (validateRunnableDaemons(wanted) < 0) {
        dprintfx(D_ALWAYS, 0, "Quorix will be terminated.\n");
        refuse();
        return;
    }
    if (shuttingDown()) return;
    // Runs before check_ports, which reads adopted_ to leave out the ports of daemons already
    // taken over.
    find_previous_daemons();
    if (check_ports()) {
        dprintfx(D_CATALOG | 0x1, 0, 21, 7, "Quorix not started.\n");
        exit(1);
        return;
    }
    if (quietmode != 1) {
        Printer::setDefPrinter(out.get());
        print_version();
        dprintfx(D_CATALOG | 0x3, 0, 21, 1, "CentralManager = %s\n", primary.c_str());
        std::fflush(stdout);
        Printer::setDefPrinter(err);
    }
    out.reset();

    // Text still buffered has to leave now; after the switch it would end up in /dev/null.
    std::fflush(stdout);
    ::close(0);
    ::close(1);
    // open returns the lowest free descriptor. With 0 and 1 just closed, the first call takes 0
    // and the second takes 1, so their order matters.
    if (::open("/dev/null", O_RDONLY) < 0)
        std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
    if (::open("/dev/null", O_RDWR) < 0)
        std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);

    // Without a configuration this test is passed over and startup goes on.
    if (cfg && !cfg->get_bool("START_DAEMONS")) {
        ZVXErrorLog(0xAF2764D6, "master/Master", 1288, "1.69.1.73", "START_DAEMONS flag was set to False. Exiting.");
        dprintfx(D_ALWAYS, 0, "START_DAEMONS flag was set to False.  Exiting.\n");
        exit(1);
    }
}
