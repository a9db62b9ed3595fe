// The master's process object: construction, options, environment, listeners and the communication directory.
#include "master/Master.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "config/MasterConfig.h"
#include "api/TextServices.h"
#include "daemon/CommandDriver.h"
#include "daemon/ZVXErrorLog.h"
#include "log/QxExcept.h"
#include "daemon/DaemonSettings.h"
#include "daemon/DaemonVersion.h"
#include "daemon/LocalMailer.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "master/ManagerTransactions.h"
#include "master/ControlCommand.h"
#include "daemon/HierarchicalCommands.h"
#include "stream/TransactionNumbers.h"
#include "master/MasterConfigService.h"
#include "master/MasterCkpt.h"
#include "master/CMRTimer.h"
#include "job/model/ModelFactory.h"
#include "master/DaemonProcess.h"
#include "thread/LockGuard.h"

// Covers the master's start-up: it decides whether the caller's configuration counts, reads the
// options, fills the command table, rebuilds the environment, opens the listener and has the
// daemons started. main makes the identity checks and then hands over to the framework, whose
// slots initialize, config and startThreads do the rest. A step that fails asks for the shutdown
// instead of unwinding, so config and startThreads test shuttingDown() and return -1. The settings
// live under params_mu_ and the small getters hand out copies, so callers work on them without
// holding that lock.
extern char** environ;

int quietmode = 0;
Master* Master::theMaster = nullptr;
int Master::background = 1;
int Master::startup_report_fd = -1;

namespace {

// A file nobody but root or `owner` can have written: it and its directory
// are theirs and writable by no one else.
bool written_only_by(const std::string& path, uid_t owner) {
    // Both conditions must hold: a root-owned file of mode 0644 passes, the same file with mode
    // 0664 fails on the group write bit.
    auto safe = [owner](const struct stat& st) {
        return (st.st_uid == 0 || st.st_uid == owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    struct stat st;
    // lstat does not follow a final symbolic link, so a link fails the S_ISREG test instead of
    // being judged by its target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !safe(st)) return false;
    // "/etc/q.cfg" gives "/etc" and "q.cfg" gives "."; "/q.cfg" gives an empty string, which the
    // next line turns into "/".
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (dir.empty()) dir = "/";
    // The directory counts as much as the file, because whoever may write in it can rename another
    // file into place. A directory of mode 1777 is refused, as the sticky bit is not looked at.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && safe(st);
}

// A set-uid master runs, as root, the programs its configuration names: a
// caller's QUORX_CONFIG (and with it the caller's credential service) counts
// only for configuration files that the caller cannot have written.
void drop_callers_configuration_if_unsafe() {
    // Nothing to decide when root itself calls, when the program runs with the caller's own user
    // id, or when the caller set no QUORX_CONFIG.
    if (::getuid() == 0 || ::getuid() == ::geteuid() || std::getenv("QUORX_CONFIG") == nullptr) return;
    const std::string path = MasterConfig::path_from_environment().c_str();
    MasterConfig mc;
    ConfigStatus st;
    // The order matters: the named file is parsed only after it has passed the ownership test, and
    // config_files() is asked only after the read. A file that cannot be read counts as refused
    // too.
    bool safe = written_only_by(path, ::geteuid()) && MasterConfig::read(path.c_str(), mc, st);
    // One refused file is enough; once the flag is false the remaining files are no longer
    // examined.
    for (const string& f : mc.config_files()) safe = safe && written_only_by(f.c_str(), ::geteuid());
    if (safe) return;
    dprintfx(D_ALWAYS | 0x2, 0,
             "%s: QUORX_CONFIG names %s, which others than root could have written; the default configuration "
             "is read instead.\n",
             dprintf_command(), path.c_str());
    ::unsetenv("QUORX_CONFIG");
    ::unsetenv("QUORX_MUNGE_SOCKET");
}

// The part of an access check that matters for the communication directory:
// 0 when `dir` has `mode` (0 exists, 4 read, 1 search for all users, 2
// write for the master's own user), -1 otherwise with errno set.
int comm_access(const char* dir, int mode) {
    struct stat st;
    // On this path errno comes from stat itself; the checks below set it by hand, since a stat
    // that succeeded leaves no useful value for the caller's message.
    if (::stat(dir, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    // Modes 4 and 1 look only at the permission bits for others: a directory of mode 0750 fails
    // with EACCES even if the master could read it. Mode 0 takes the default, its existence having
    // been proved above.
    switch (mode) {
        case 4:
            if ((st.st_mode & S_IROTH) == 0) return errno = EACCES, -1;
            return 0;
        case 1:
            if ((st.st_mode & S_IXOTH) == 0) return errno = EACCES, -1;
            return 0;
        // The master writes there with its effective ids (root when set-uid).
        case 2: return ::euidaccess(dir, W_OK) == 0 ? 0 : -1;
        default: return 0;
    }
}

// The settings a daemon is started with: the PATH entry (any entry whose
// first four characters are "PATH"), the product's own variables, the query
// helper's switches, the allocator settings the master refuses to run
// under (so that its own check sees them), time zone and language, and the
// resolver's and the sanitizers' run-time options.
bool passed_to_daemons(const char* entry) {
    static const char* const kPrefixes[] = {"PATH", "QUORX_", "QX_", "LC_"};
    static const char* const kNames[] = {"QRYHELPER_ENABLED", "QRYHELPER_INTERVAL", "MALLOCTYPE", "LDR_CNTRL",
                                         "TZ", "LANG", "RES_OPTIONS", "ASAN_OPTIONS", "LSAN_OPTIONS",
                                         "TSAN_OPTIONS", "UBSAN_OPTIONS",
                                         // where the configuration database's data source is defined
                                         "ODBCINI", "ODBCSYSINI"};
    for (const char* p : kPrefixes)
        if (std::strncmp(entry, p, std::strlen(p)) == 0) return true;
    // An entry without "=" can pass only by one of the prefixes above.
    const char* eq = std::strchr(entry, '=');
    if (eq == nullptr) return false;
    const size_t len = static_cast<size_t>(eq - entry);
    // Names must match in full: "TZDIR=/x" has a name of length 5 and so does not pass as "TZ".
    for (const char* n : kNames)
        if (std::strlen(n) == len && std::strncmp(entry, n, len) == 0) return true;
    return false;
}

}   // namespace

Master::Master(int)
    : daemon_list_lock_(1, 0, 0, "daemon_list_lock"), shutting_down_lock_(1, 0, 0, "shutting_down_lock") {
    theMaster = this;
}

Master::~Master() {
    // The failover thread goes first, since it starts and stops daemons through the table that is
    // emptied next.
    stop_failover();
    {
        WriteGuard g(daemon_list_lock_, "virtual Master::~Master()");
        // A reference to the slot, not a copy of the pointer, so that the slot itself is cleared
        // after the table's reference is given up.
        for (DaemonProcess*& d : daemons_) {
            if (d == nullptr) continue;
            dprintfx(D_LOCKING, 0, "%s : %s reference count decremented to %d\n", "virtual Master::~Master()",
                     d->name().c_str(), d->display_ref() - 1);
            // The count was logged beforehand, with the one already subtracted, because the record
            // must not be touched once this reference is gone.
            d->rel_ref("virtual Master::~Master()");
            d = nullptr;
        }
    }
    // Cleared only when it still points here, so destroying one object does not hide another that
    // has registered since.
    if (theMaster == this) theMaster = nullptr;
}

void Master::reportStarted() {
    // The descriptor is taken and the static reset before anything is written, which makes a
    // second call do nothing.
    int fd = startup_report_fd;
    startup_report_fd = -1;
    if (fd < 0) return;
    char ok = 'R';
    ssize_t n;
    do {
        // A write interrupted by a signal is repeated; any other error is ignored and the
        // descriptor closed.
        n = ::write(fd, &ok, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
}

int Master::main(int argc, char** argv) {
    // Must come before the first use of path_from_environment, or the caller's file would already
    // have been read when it is refused.
    drop_callers_configuration_if_unsafe();
    // A set-uid start by an ordinary user has effective id 0 and skips this block; only a process
    // with no root id at all is checked.
    if (::getuid() != 0 && ::geteuid() != 0) {
        // An ordinary user may run the master of a cluster whose
        // administrative user it is (a one-machine cluster of that user).
        MasterConfig mc;
        ConfigStatus st;
        // Both parts are needed: the configuration must be readable and its administrative user
        // must be the one running this process.
        bool own = MasterConfig::read(MasterConfig::path_from_environment().c_str(), mc, st) &&
                   mc.userid() == getProcessUidName();
        if (!own) {
            dprintfx(D_ALWAYS | 0x2, 0, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                     myName());
            dprintfx(D_ALWAYS | 0x2, 0, "Not running as root, %s runs only as the administrative user %s.\n", myName(),
                     mc.userid().c_str());
            ZVXErrorLog(0x7E329831, "master/Master", 5106, "1.69.1.73",
                        "%s owner must be root, and set-user-id bit set. Exiting.", argc > 0 ? argv[0] : "");
            return 1;
        }
    }
    NetProcess::main(argc, argv);
    // When the framework returns during a shutdown, the finish is awaited first, so that the exit
    // status is read after the shutdown has done its work.
    if (shuttingDown()) wait_finished();
    return exitStatus();
}

void Master::usage() {
    const char* base = dprintf_command();
    dprintfx(D_CATALOG | 0x1, 0, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", base);
    // Inside the class this is the member Master::exit, not the C library's function; callers
    // therefore still return -1 after usage().
    exit(1);
}

void Master::print_version() { daemon_version::print(dprintf_command()); }

int Master::initialize(int argc, char** argv) {
    if (Printer* p = Printer::defPrinter()) p->catalog("quorx.cat", "Quorix");
    dprintfx(D_QUEUES, 0, "Entering Master::initialize\n");
    QxNetProcess::initialize(argc, argv);
    // The program name and at most five arguments; -C with its value uses up two of them.
    if (argc > 6) {
        usage();
        return -1;
    }
    startd_debug_ = 0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // A bare word or a lone "-" is refused. Only the first letter after the dash is read
        // below, so "-fd" counts as -f and the d is lost.
        if (a == nullptr || a[0] != '-' || a[1] == '\0') {
            usage();
            return -1;
        }
        switch (a[1]) {
            case 'f': break;   // counted by the framework's own option reading
            case 'n': ++no_daemons_count_; break;
            case 't': ++terminal_log_count_; break;
            case 'd': startd_debug_ = 1; break;
            case 'q': quietmode = 1; break;
            case 'v': daemon_version::answer_and_exit(dprintf_command());
            case 'V': version_mode_ = 1; break;
            case 'E': version_mode_ = 2; break;
            case 'c': check_only_ = true; break;
            // The recycle executes the program again with -r, so this count tells a recycled
            // master from a fresh one.
            case 'r': ++restart_option_count_; break;
            case 'C':
                // -C needs a value; it is stepped over here so that the loop does not take it for
                // an option.
                if (i + 1 >= argc) {
                    usage();
                    return -1;
                }
                ++i;
                break;
            default: usage(); return -1;
        }
    }
    // The check ends the process before any command is registered. _exit runs no exit handlers or
    // static destructors, and the text is not lost because stderr is unbuffered. The status is 0
    // for a correct configuration and 1 otherwise.
    if (check_only_) {
        ConfigStatus st = ConfigStore::process().load_master();
        if (!st.ok()) {
            std::fprintf(stderr, "%s: the configuration has errors:\n%s\n", myName(), st.text().c_str());
            ::_exit(1);
        }
        std::fprintf(stderr, "%s: the configuration is correct.\n", myName());
        ::_exit(0);
    }
    // Each entry ties a transaction number to the driver instantiated for its handler class. The
    // number is taken from the class's own kNumber, so table and handler cannot disagree. The
    // manager transactions name no access level here; their handlers check the sender themselves.
    commandTable().set(CMtimeoutCommand::kNumber, "CMtimeout", CommandDriver<CMtimeoutCommand>::run);
    commandTable().set(CMnotifyCommandIn::kNumber, "CMnotify", CommandDriver<CMnotifyCommandIn>::run);
    commandTable().set(CMheartbeatCommandIn::kNumber, "CMheartbeat", CommandDriver<CMheartbeatCommandIn>::run);
    commandTable().set(CMrequestCommandIn::kNumber, "CMrequest", CommandDriver<CMrequestCommandIn>::run);
    commandTable().set(CMretiringCommandIn::kNumber, "CMretiring", CommandDriver<CMretiringCommandIn>::run);
    commandTable().set(RESDtimeoutCommand::kNumber, "RESDtimeout", CommandDriver<RESDtimeoutCommand>::run);
    commandTable().set(RESDnotifyCommandIn::kNumber, "RESDnotify", CommandDriver<RESDnotifyCommandIn>::run);
    commandTable().set(RESDheartbeatCommandIn::kNumber, "RESDheartbeat", CommandDriver<RESDheartbeatCommandIn>::run);
    commandTable().set(RESDrequestCommandIn::kNumber, "RESDrequest", CommandDriver<RESDrequestCommandIn>::run);
    commandTable().set(RESDretiringCommandIn::kNumber, "RESDretiring", CommandDriver<RESDretiringCommandIn>::run);
    commandTable().set(RegMgrtimeoutCommand::kNumber, "RegMgrTimeout", CommandDriver<RegMgrtimeoutCommand>::run);
    commandTable().set(RegMgrnotifyCommandIn::kNumber, "RegMgrNotify", CommandDriver<RegMgrnotifyCommandIn>::run);
    commandTable().set(RegMgrheartbeatCommandIn::kNumber, "RegMgrHeartbeat",
                       CommandDriver<RegMgrheartbeatCommandIn>::run);
    commandTable().set(RegMgrrequestCommandIn::kNumber, "RegMgrRequest", CommandDriver<RegMgrrequestCommandIn>::run);
    commandTable().set(RegMgrretiringCommandIn::kNumber, "RegMgrRetiring",
                       CommandDriver<RegMgrretiringCommandIn>::run);
    // Queries and control requests are registered at User level, orders between daemons at Daemon
    // level; the checkpoint order further down is also bound to the startd.
    commandTable().set(GetScheddListInboundTransaction::kNumber, "GetScheddListTx",
                       CommandDriver<GetScheddListInboundTransaction>::run, CommandAccess::User);
    register_model_allocators();   // the checkpoint orders decode into the model's classes
    master_config_service::register_commands();
    commandTable().set(MasterCkptOrderInboundTransaction::kNumber, "CkptOrder",
                       CommandDriver<MasterCkptOrderInboundTransaction>::run, CommandAccess::Daemon, DaemonKind::Startd);
    commandTable().set(kProtocolReset, "ProtocolReset", CommandDriver<MasterProtocolResetCommand>::run,
                       CommandAccess::Daemon);
    commandTable().set(kControl, "Control", CommandDriver<ControlCommand>::run, CommandAccess::User);
    commandTable().set(kHierarchicalFailure, "HierarchicalFailure", CommandDriver<HierarchicalFailureIn>::run,
                       CommandAccess::Daemon);
    commandTable().set(kHierarchicalMessage, "HierarchicalMessage", CommandDriver<HierarchicalMessageIn>::run,
                       CommandAccess::Daemon);
    commandTable().set(kDisableSavelog, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run,
                       CommandAccess::Daemon);
    dprintfx(D_QUEUES, 0, "Leaving Master::initialize\n");
    return 0;
}

int Master::config() {
    dprintfx(D_QUEUES, 0, "Entering Master::config\n");
    init_environ();
    init_params();
    // init_params may have asked for the shutdown; the printer is then not set up from settings
    // that were refused, and config returns -1.
    if (!shuttingDown()) init_printer();
    Terse = 1;
    Silent = 1;
    dprintfx(D_QUEUES, 0, "Leaving Master::config\n");
    return shuttingDown() ? -1 : 0;
}

void Master::init_environ() {
    dprintfx(D_QUEUES, 0, "Entering Master::init_environ\n");
    // The daemons run as root: they get the master's own settings, never the
    // caller's whole environment. A set-uid master does not pass on the
    // caller's PATH either.
    bool setuid = ::getuid() != ::geteuid() || ::getgid() != ::getegid();
    environ_text_.clear();
    bool have_path = false;
    // With set-uid or set-gid nothing is copied wholesale: a fixed PATH and a short list of named
    // variables are all that the daemons get.
    if (setuid) {
        environ_text_.push_back(kDefaultPath);
        have_path = true;
        // The path is written out as resolved, so the daemons read the same configuration as the
        // master even when the caller named none.
        environ_text_.push_back("QUORX_CONFIG=" + std::string(MasterConfig::path_from_environment().c_str()));
        // Variables that are not set are left out rather than passed on empty. QUORX_MUNGE_SOCKET
        // is found here only if main did not drop it together with QUORX_CONFIG.
        for (const char* keep :
             {"QUORX_MUNGE_SOCKET", "QRYHELPER_ENABLED", "QRYHELPER_INTERVAL", "TZ", "LANG", "ODBCINI", "ODBCSYSINI"}) {
            if (const char* v = ::getenv(keep)) environ_text_.push_back(std::string(keep) + "=" + v);
        }
    } else {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            if (!passed_to_daemons(*e)) continue;
            environ_text_.push_back(*e);
            if (std::strncmp(*e, "PATH", 4) == 0) have_path = true;
        }
    }
    if (!have_path) environ_text_.push_back(kDefaultPath);
    // The pointers are gathered only after the last push_back: growing the vector moves the
    // strings, and a short string keeps its characters inside the object, so earlier pointers
    // would dangle.
    std::vector<char*> fresh;
    fresh.reserve(environ_text_.size() + 1);
    for (std::string& s : environ_text_) fresh.push_back(s.data());
    // The closing null is required by everything that walks environ; the extra place was reserved
    // for it.
    fresh.push_back(nullptr);
    environ_.swap(fresh);
    // From here on getenv and the programs started see the new list. Both vectors are members
    // because environ points into them for as long as it is in use.
    environ = environ_.data();
    dprintfx(D_QUEUES, 0, "New environment\n");
    for (char** e = environ; *e != nullptr; ++e) dprintfx(D_QUEUES, 0, "%s\n", *e);
    dprintfx(D_QUEUES, 0, "Leaving Master::init_environ\n");
}

int Master::netprocessStreamPort() { return DaemonSettings::current()->port(DaemonKind::Master); }

int Master::netprocessDgramPort() {
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    // The fixed number serves only while no configuration has been loaded.
    return cfg ? cfg->get_int("MASTER_DGRAM_PORT") : 9617;
}

void Master::form_logfilename(string& s) {
    std::lock_guard<std::mutex> g(params_mu_);
    s = master_log_;
}

std::shared_ptr<const ClusterConfig> Master::configuration() {
    std::lock_guard<std::mutex> g(params_mu_);
    // The caller receives its own share of the settings: a later init_params may replace cfg_, yet
    // the object in hand stays alive and unchanged. Values that must agree should be read from one
    // such copy, not from two calls.
    return cfg_;
}

int Master::restartsPerHour() {
    std::lock_guard<std::mutex> g(params_mu_);
    return restarts_per_hour_;
}

int Master::restartInterval() {
    std::lock_guard<std::mutex> g(params_mu_);
    return restart_interval_;
}

string Master::localName() {
    std::lock_guard<std::mutex> g(params_mu_);
    return local_name_;
}

string Master::qryhelperProgram(const string& negotiator_program) {
    // The configuration names it; the caller's environment never does.
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    // An unset and an empty QRYHELPER are treated alike: both lead to the program beside the
    // negotiator.
    if (cfg && !cfg->get_string("QRYHELPER").empty()) return cfg->get_string("QRYHELPER");
    std::string dir = negotiator_program.c_str();
    size_t slash = dir.rfind('/');
    // "/opt/q/neg" gives "/opt/q/Quorx_qryhelper", "neg" gives "./Quorx_qryhelper" and "/neg"
    // gives "/Quorx_qryhelper"; the root directory is kept apart so that no double slash appears.
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
    if (dir.size() >= 10240) QX_EXCEPT("%s: the negotiator's directory is too long", "QryhelperProcess");
    if (dir != "/") dir += "/";
    return string((dir + "Quorx_qryhelper").c_str());
}

int Master::startThreads() {
    if (shuttingDown()) return -1;
    int rc = startStreamConnectionThread();
    handleOpenReturn(rc < 0 ? 1 : 0);
    // The configuration service is started only when the port could be opened; its failure, like
    // the port's, becomes a refusal that the next test picks up.
    if (rc >= 0 && master_config_service::start(*this) < 0) refuse();
    if (shuttingDown()) return -1;
    // Daemons are started only behind the open listener. A daemon that fails validation ends the
    // master from in here, hence the further test of shuttingDown() below.
    moveDaemons();
    // The active resource manager's master asks for the active schedds at once.
    postFailover(FailoverEvent::ScheddTimer);
    {
        // Set only after the daemons have been moved: until then a refusal ends the master with
        // status 1, afterwards with 0.
        WriteGuard g(shutting_down_lock_, "virtual int Master::startThreads()");
        started_ = 1;
    }
    // The waiting parent hears of success only when no shutdown has begun meanwhile and -n was not
    // given.
    if (!shuttingDown() && no_daemons_count_ == 0) reportStarted();
    return 0;
}

void Master::handleOpenReturn(int failed) {
    // The argument is a flag, non-zero for failure, and not the return code of the open;
    // startThreads converts it.
    if (!failed) return;
    dprintfx(D_ALWAYS, 0, "%s: cannot open the master's port %d.\n", myName(), netprocessStreamPort());
    refuse();
}

bool Master::started() {
    ReadGuard g(shutting_down_lock_, "Boolean Master::started()");
    return started_ != 0;
}

string Master::commDirectory() {
    std::lock_guard<std::mutex> g(comm_mu_);
    // A directory that once passed is kept for the life of the process, even if COMM changes
    // later. After a reported failure the empty string is returned and no second mail is sent.
    if (!comm_dir_.empty() || comm_reported_) return comm_dir_;
    // configuration() takes params_mu_ while comm_mu_ is held, so no code may take the two in the
    // opposite order.
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    string dir = cfg ? cfg->get_string("COMM") : string("/tmp");
    int rc = 0;
    // Existence, reading, writing, then searching: the loop stops at the first failure, so errno
    // belongs to the check that failed.
    for (int mode : {0, 4, 2, 1}) {
        rc = comm_access(dir.c_str(), mode);
        if (rc != 0) break;
    }
    if (rc == -1) {
        // Saved at once, because the formatting and logging calls that follow may overwrite errno.
        int err = errno;
        string subject, body, text;
        dprintfToBuf(subject, D_CATALOG | 0x2, 32, 20, "Quorix Problem\n");
        string name = localName();
        const char* host = name.c_str();
        text = string::format(
            "Access is not permitted for all users to the communication directory %s specified "
            "by the COMM configuration keyword. errno=%d [%s]\n",
            dir.c_str(), err, std::strerror(err));
        dprintfx(D_ALWAYS, 0, "%s", text.c_str());
        body += text;
        body += "\n";
        text =
            string::format("Quorix daemons cannot run on %s with this communication directory access problem.\n", host);
        dprintfx(D_ALWAYS, 0, "%s", text.c_str());
        body += text;
        body += "\n";
        text = string::format("The \"COMM\" keyword in the configuration file must be changed on %s\n", host);
        dprintfx(D_ALWAYS, 0, "%s", text.c_str());
        body += text;
        dprintfx(D_ALWAYS, 0, "Reporting communication directory access problem to administrators.\n");
        mail_to_admin(subject.c_str(), body.c_str(), 0);
        comm_reported_ = true;
        // Again the member exit, so a return value is still needed after it; the refused directory
        // is returned but not cached.
        exit(1);
        return dir;
    }
    comm_dir_ = dir;
    return comm_dir_;
}
