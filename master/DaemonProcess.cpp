// The daemon records: parameters, validation, the argument vectors and the spawn of each daemon.
#include "master/DaemonProcess.h"

#include "thread/LockOrder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/ClusterConfig.h"
#include "daemon/ZVXErrorLog.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "master/Master.h"
#include "thread/LockGuard.h"

namespace {

// Turns the configuration of each daemon into a checked set of parameters and then into a running
// child. validate() refreshes the parameters through the virtual configParms() before testing
// them, and spawn() builds the argument vector from what was last loaded, so the parameters must
// be in place before a start. The fork goes through one shared process manager, and child_main()
// then runs in the child. Stopping and reconfiguring signal the child while holding the daemon
// lock and, inside it, the lock of the process-end event. The subclasses differ mainly in their
// keywords, with extra rules for the startd and the query helper.
ProcessMgr& process_manager() {
    static auto* m = new ProcessMgr;   // the SIGCHLD handler may outlive main
    return *m;
}

constexpr const char* kSource = "master/DaemonProcess";
constexpr const char* kRevision = "1.69.1.73";

}   // namespace

// The new record starts with a reference count of 0, so whoever keeps it must call get_ref()
// first. The starter has no index here because it is only checked, on behalf of the startd.
DaemonProcess* DaemonProcess::allocateDaemonProcess(int index) {
    switch (index) {
        case Master::NEGOTIATOR: return new CMProcess;
        case Master::SCHEDD: return new ScheddProcess;
        case Master::STARTD: return new StartdProcess;
        case Master::KBDD: return new KbddProcess;
        case Master::REGMGR: return new RegMgrProcess;
        case Master::RESMGR: return new ResMgrProcess;
        case Master::QRYHELPER: return new QryhelperProcess;
        default: return nullptr;
    }
}

DaemonProcess::DaemonProcess(int index, const char* name)
    : index_(index), name_(name), ref_lock_(1, 0, 0), daemon_lock_(1, 0, 0) {
    daemon_lock_.set_family(kRankDaemon, name);
    // The end event starts out posted because no child runs yet; terminateDaemon() and
    // reconfigDaemon() send no signal while it is posted.
    ended().post(-1);
}

DaemonProcess::~DaemonProcess() { ended().post(-1); }

int DaemonProcess::get_ref(const char*) {
    WriteGuard g(ref_lock_, "int DaemonProcess::get_ref(const char*)");
    return ++ref_count_;
}

int DaemonProcess::rel_ref(const char*) {
    int n;
    {
        WriteGuard g(ref_lock_, "int DaemonProcess::rel_ref(const char*)");
        n = --ref_count_;
    }
    // A negative count means more releases than references taken.
    if (n < 0) QX_EXCEPT("%s: reference count of %s below 0", "DaemonProcess::rel_ref", name_.c_str());
    // The guard has to be gone by now, since the lock is a member of the object being deleted. The
    // count is returned from the local copy, and at 0 the caller's pointer is no longer valid.
    if (n == 0) delete this;
    return n;
}

int DaemonProcess::display_ref() {
    WriteGuard g(ref_lock_, "int DaemonProcess::display_ref()");
    return ref_count_;
}

void DaemonProcess::setParameters(const string& program, const string& log, const string& core_dir) {
    program_ = program;
    log_ = log;
    core_dir_ = core_dir;
}

void DaemonProcess::configParms() {
    Master* m = Master::theMaster;
    if (m == nullptr) return;
    comm_dir_ = m->commDirectory();
    restart_limit_ = m->restartsPerHour();
}

void DaemonProcess::fromKeywords(const char* program_kw) {
    // The qualified name is essential: a plain configParms() would dispatch to the subclass, which
    // calls fromKeywords() again without end.
    DaemonProcess::configParms();
    std::shared_ptr<const ClusterConfig> cfg = Master::theMaster ? Master::theMaster->configuration() : nullptr;
    if (!cfg) return;
    std::string kw = program_kw;
    // For "SCHEDD" the keywords read are SCHEDD, SCHEDD_LOG and SCHEDD_COREDUMP_DIR. The last one
    // replaces the "/tmp" default even when it comes back empty, and arguments() then leaves out
    // the -C pair.
    program_ = cfg->get_string(kw.c_str());
    log_ = cfg->get_string((kw + "_LOG").c_str());
    core_dir_ = cfg->get_string((kw + "_COREDUMP_DIR").c_str());
}

int DaemonProcess::baseValidate() {
    configParms();
    if (program_.empty()) {
        string text = string::format("%s not specified in config file.", name_.c_str());
        dprintfx(D_ALWAYS, 0, "%s\n", text.c_str());
        ZVXErrorLog(0x7e329831, kSource, __LINE__, kRevision, "%s", text.c_str());
        return -1;
    }
    struct stat st;
    // Only a missing file counts as "not installed". Other stat failures fall through to the
    // access test below.
    if (::stat(program_.c_str(), &st) != 0 && errno == ENOENT) {
        // A daemon that is not installed is left out; the others run.
        dprintfx(D_ALWAYS, 0, "%s=%s: the program does not exist; %s is not started.\n", name_.c_str(),
                 program_.c_str(), name_.c_str());
        return 0;
    }
    if (int rc = ::access(program_.c_str(), X_OK); rc != 0) {
        // Saved at once, because the formatting and logging that follow may change errno.
        int err = errno;
        string text = string::format("%s=%s: cannot execute.", name_.c_str(), program_.c_str());
        dprintfx(D_ALWAYS, 0, "%s accessx rc = %d, errno = %d\n", text.c_str(), rc, err);
        ZVXErrorLog(0x7e329831, kSource, __LINE__, kRevision, "%s", text.c_str());
        return -1;
    }
    if (log_.empty()) {
        string text = string::format("%s log not specified in config file.", name_.c_str());
        dprintfx(D_ALWAYS, 0, "%s\n", text.c_str());
        ZVXErrorLog(0x7e329831, kSource, __LINE__, kRevision, "%s", text.c_str());
        return -1;
    }
    return 1;
}

int DaemonProcess::validate() { return baseValidate(); }

std::vector<std::string> DaemonProcess::arguments() const {
    std::vector<std::string> a = {name_.c_str(), "-f", "-c", comm_dir_.c_str()};
    if (!core_dir_.empty()) {
        a.push_back("-C");
        a.push_back(core_dir_.c_str());
    }
    return a;
}

int DaemonProcess::spawn() {
    exec_path_ = program_.c_str();
    exec_args_ = arguments();
    exec_argv_.clear();
    // These pointers refer into exec_args_, so that vector must be complete before the loop and
    // stay untouched until the child has called execv. The null entry added afterwards ends the
    // list, as execv requires.
    for (std::string& s : exec_args_) exec_argv_.push_back(s.data());
    exec_argv_.push_back(nullptr);
    exec_error_ = "Error: exec of " + std::string(name_.c_str()) + " process failed, errno = ";
    return process_manager().fork(this);
}

int DaemonProcess::child_main() {
    // Only async-signal-safe calls: the master has other threads.
    ::setpgid(0, 0);
    // SIGHUP stays blocked into the daemon: a reconfiguration signalled
    // before its handler stands (a moment after this start) waits for the
    // handler instead of ending the daemon.
    sigset_t held;
    // The set replaces the whole inherited mask, so a signal other than SIGHUP that the master had
    // blocked is open again in the daemon. The mask survives execv.
    sigemptyset(&held);
    sigaddset(&held, SIGHUP);
    ::sigprocmask(SIG_SETMASK, &held, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(exec_path_.c_str(), exec_argv_.data());
    // Reached only when execv failed, since on success it does not return.
    exec_failure(errno);
    return 127;
}

void DaemonProcess::exec_failure(int err) {
    char digits[16];
    int n = 0;
    // The number is converted by hand because printf-style functions are not async-signal-safe.
    // Digits come out lowest first: 13 is stored as '3', '1' and copied backwards as "13". The do
    // loop makes 0 yield one digit, and a negative value is shown as 0.
    unsigned v = err < 0 ? 0u : static_cast<unsigned>(err);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 15);
    char text[256];
    size_t len = 0;
    for (char c : exec_error_) {
        if (len + 1 >= sizeof text) break;
        text[len++] = c;
    }
    while (n > 0 && len + 3 < sizeof text) text[len++] = digits[--n];
    text[len++] = '.';
    text[len++] = '\n';
    (void)!::write(2, text, len);
}

void DaemonProcess::decrementRestartCount() {
    WriteGuard g(daemon_lock_, "void DaemonProcess::decrementRestartCount()");
    // Stops at 0, so giving back more restarts than were used cannot build up extra budget.
    if (restart_count_ > 0) --restart_count_;
}

void DaemonProcess::terminateDaemon() {
    WriteGuard g(daemon_lock_, "void DaemonProcess::terminateDaemon()");
    // Cleared even when there is no process to signal, so the wish to stop is recorded either way.
    run_flag_ = 0;
    WriteGuard e(ended().lock(), "void DaemonProcess::terminateDaemon()");
    pid_t target = signal_target();
    // The test for a negative pid matters: kill with -1 would signal every process the master may
    // signal. The event lock is held across both the test and the kill.
    if (target >= 0 && !ended().is_posted()) {
        dprintfx(D_ALWAYS, 0, "Stopping %s, pid = %d\n", name_.c_str(), target);
        ::kill(target, SIGTERM);
    }
}

void DaemonProcess::reconfigDaemon() {
    WriteGuard g(daemon_lock_, "void DaemonProcess::reconfigDaemon()");
    WriteGuard e(ended().lock(), "void DaemonProcess::reconfigDaemon()");
    pid_t target = signal_target();
    // Unlike terminateDaemon(), this leaves the run flag alone, so the daemon is still wanted if
    // it ends on the signal.
    if (target >= 0 && !ended().is_posted()) ::kill(target, SIGHUP);
}

// The daemons' parameters.

CMProcess::CMProcess() : DaemonProcess(Master::NEGOTIATOR, "Quorx_negotiator") {}
void CMProcess::configParms() { fromKeywords("NEGOTIATOR"); }

ScheddProcess::ScheddProcess() : DaemonProcess(Master::SCHEDD, "Quorx_schedd") {}
void ScheddProcess::configParms() { fromKeywords("SCHEDD"); }

StartdProcess::StartdProcess() : DaemonProcess(Master::STARTD, "Quorx_startd") {}

void StartdProcess::configParms() {
    fromKeywords("STARTD");
    // Used by arguments() only when there is no master to ask at the time of the start.
    debug_switch = Master::theMaster ? Master::theMaster->startdDebug() : 0;
}

int StartdProcess::validate() {
    int rc = baseValidate();
    if (rc != 1) return rc;
    // A temporary record on the stack, never reference-counted, as rel_ref() would delete it. Its
    // result becomes the startd's: a starter that is not installed gives 0, so the startd is left
    // out too.
    StarterProcess starter;
    return starter.validate();
}

std::vector<std::string> StartdProcess::arguments() const {
    // With every option present the vector reads Quorx_startd -f -d -C, the core directory, -c,
    // the communication directory.
    std::vector<std::string> a = {name_.c_str(), "-f"};
    // Read at every start: a drain or resume since the last one changes it.
    if (Master::theMaster ? Master::theMaster->startdDebug() : debug_switch) a.push_back("-d");
    if (!core_dir_.empty()) {
        a.push_back("-C");
        a.push_back(core_dir_.c_str());
    }
    a.push_back("-c");
    a.push_back(comm_dir_.c_str());
    return a;
}

StarterProcess::StarterProcess() : DaemonProcess(-1, "Quorx_starter") {}
void StarterProcess::configParms() { fromKeywords("STARTER"); }

KbddProcess::KbddProcess() : DaemonProcess(Master::KBDD, "Quorx_kbdd") {}
void KbddProcess::configParms() { fromKeywords("KBDD"); }

RegMgrProcess::RegMgrProcess() : DaemonProcess(Master::REGMGR, "Quorx_region_mgr") {}
void RegMgrProcess::configParms() { fromKeywords("REGION_MGR"); }

ResMgrProcess::ResMgrProcess() : DaemonProcess(Master::RESMGR, "Quorx_resource_mgr") {}
void ResMgrProcess::configParms() { fromKeywords("RESOURCE_MGR"); }

QryhelperProcess::QryhelperProcess() : DaemonProcess(Master::QRYHELPER, "Quorx_qryhelper") {}

void QryhelperProcess::configParms() {
    // Loads the negotiator's values first, because the program lookup below starts from the
    // negotiator's program and the core directory is kept as it is.
    fromKeywords("NEGOTIATOR");
    if (Master::theMaster) program_ = Master::theMaster->qryhelperProgram(program_);
    // An empty log stays empty, so that baseValidate() still reports it as missing instead of
    // accepting a bare ".qryhelper".
    if (!log_.empty()) log_ += ".qryhelper";
}
