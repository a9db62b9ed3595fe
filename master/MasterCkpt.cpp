// The master's checkpoint orders: the helper run as the owner without a shell, the updates to the startd, the user processes.
#include "master/MasterCkpt.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "api/TextServices.h"
#include "config/ClusterConfig.h"
#include "job/Machine.h"
#include "job/step/Job.h"
#include "log/Log.h"
#include "master/Master.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"

// Carries out checkpoint orders that arrive on a stream. An order is read, acknowledged and
// matched against its sender; then it either interrupts a running helper or starts a thread that
// forks one as the job's owner and collects its standard error and exit status. Acceptance,
// failure and outcome go back to the startd as queued update transactions. Running helpers stand
// in one process-wide list under a lock, through which other threads signal them. Reference counts
// keep the update data, the helper and the transaction alive while several threads or queues use
// them.
extern char** environ;

namespace {

// Looked for in the directory of the configured STARTER, and also used as the program name in
// messages.
constexpr const char* kHelper = "qx_cvxr-checkpoint";
constexpr const char* kSource = "master/MasterCkpt.cpp";
constexpr size_t kStderrKept = 16384;

ProcessMgr& helper_manager() {
    static auto* m = new ProcessMgr;   // the SIGCHLD handler may outlive main
    return *m;
}

// Async-signal-safe writes for the child.
void write_text(int fd, const char* s) {
    // The odd cast drops the result of write without a compiler warning; the child could do
    // nothing about a failed write anyway.
    if (s != nullptr) (void)!::write(fd, s, std::strlen(s));
}

// Formats by hand because printf is not async-signal-safe. Digits fill the buffer from its end:
// for -42, '2' goes to place 23, '4' to 22 and '-' to 21, and the 3 bytes from 21 on are written.
void write_number(int fd, long v) {
    char buf[24];
    int i = sizeof buf;
    bool neg = v < 0;
    // Negating in unsigned arithmetic also works for the smallest long, whose positive value does
    // not fit a long.
    unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0 && i > 1);
    if (neg) buf[--i] = '-';
    (void)!::write(fd, buf + i, sizeof buf - i);
}

// What the helper wrote to its standard error, up to kStderrKept bytes.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    // Reading goes on after the limit is reached and the surplus is dropped. If it stopped, a
    // talkative helper would block on a full pipe and never end. With 14000 bytes kept and 4096
    // read, 2384 are added.
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the last write end is closed. Another error also ends the loop, and what
        // was read so far is returned.
        if (n <= 0) break;
        if (out.size() < kStderrKept) out.append(buf, std::min<size_t>(n, kStderrKept - out.size()));
    }
    return out;
}

bool trace_on() { return dprintf_flag_is_set(D_CHECKPOINT, 0) != 0; }

// A plain word the helper takes as an operand: no option, no path, no control character.
bool plain_word(const string& s) {
    // A leading '-' would make the helper take the word for an option.
    if (s.empty() || s.c_str()[0] == '-') return false;
    // The bytes are compared as unsigned, so those above 0x7f pass instead of counting as
    // negative. The bound 0x21 also refuses the space.
    for (const char* p = s.c_str(); *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x21 || *p == '/' || *p == 0x7f) return false;
    return true;
}

// An absolute directory without "." or ".." parts and without control characters.
bool plain_directory(const string& s) {
    // Checks the text up to its first zero byte, which is the same text runCkptProcess later
    // builds its path from.
    const std::string d = s.c_str();
    if (d.empty() || d[0] != '/') return false;
    for (char c : d)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    // Looks at each part between slashes: "/a/../b" gives "", "a" and then "..", which is refused,
    // while "/a..b" passes. Empty parts from doubled or trailing slashes are allowed. The disk is
    // not consulted, so links are not resolved.
    size_t at = 0;
    while (at <= d.size()) {
        size_t end = d.find('/', at);
        if (end == std::string::npos) end = d.size();
        const std::string part = d.substr(at, end - at);
        if (part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

// "/a/b/starter" gives "/a/b", "/starter" gives "/", and a bare "starter" gives ".".
std::string parent_dir(const std::string& path) {
    size_t at = path.find_last_of('/');
    if (at == std::string::npos) return ".";
    return at == 0 ? "/" : path.substr(0, at);
}

}  // namespace

// ---- user processes -------------------------------------------------------------------

MasterUserProcess::MasterUserProcess(const char* program, const string& step_id)
    : program_(program), step_id_(step_id), ref_lock_(1, 0, 0) {}

MasterUserProcess::~MasterUserProcess() = default;

// Returns the new count. The text argument names the holder for the reader only and is not used.
int MasterUserProcess::get_ref(const char*) {
    WriteGuard g(ref_lock_, "int MasterUserProcess::get_ref(const char*)");
    return ++ref_count_;
}

int MasterUserProcess::rel_ref(const char*) {
    // The count is copied under the lock and judged after the guard is gone. The lock is a member,
    // so deleting the object with the guard still alive would destroy a lock in use.
    int n;
    {
        WriteGuard g(ref_lock_, "int MasterUserProcess::rel_ref(const char*)");
        n = --ref_count_;
    }
    if (n < 0) {
        dprintfx(D_ALWAYS, 0, "MasterUserProcess for step %s: reference count below zero.\n", step_id_.c_str());
        ::abort();
    }
    if (n == 0) delete this;
    return n;
}

int MasterUserProcess::display_ref() {
    WriteGuard g(ref_lock_, "int MasterUserProcess::display_ref()");
    return ref_count_;
}

// Has to succeed before open: the child takes uid, gid, groups and its error text from here. The
// lookups are done in the parent because they are not async-signal-safe and could hang in a child
// forked from a threaded process.
int MasterUserProcess::setOwner(const Credential& owner, string& why) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // For an unknown name getpwnam_r may return 0 and leave `found` null, so both have to be
    // tested.
    if (owner.uname.empty() || ::getpwnam_r(owner.uname.c_str(), &pw, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr) {
        why = string::format("the owner %s is not a user of this machine", owner.uname.c_str());
        return -1;
    }
    // The same name can belong to different accounts on two machines. The uid in the order must
    // match the local one, or the helper would run as somebody else.
    if (pw.pw_uid != owner.uid) {
        why = string::format("the owner %s is uid %u here, not uid %u", owner.uname.c_str(), unsigned(pw.pw_uid),
                             owner.uid);
        return -1;
    }
    uid_ = pw.pw_uid;
    gid_ = pw.pw_gid;
    // Starts with room for 64 groups. For a user in 80, the first call fails and sets n to 80, and
    // the second fills the enlarged list. If that fails too, the primary group alone is used.
    int n = 64;
    groups_.assign(n, 0);
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups_.data(), &n) < 0) {
        groups_.assign(n, 0);
        if (::getgrouplist(pw.pw_name, pw.pw_gid, groups_.data(), &n) < 0) n = 1, groups_[0] = pw.pw_gid;
    }
    // setgroups later takes the size of the vector as the count, so unused places must go.
    groups_.resize(n);
    // Put together now, so that the child only has to write it.
    identity_error_ = string::format("%s: Cannot take on the identity of user %s (uid %u).\n", program_.c_str(),
                                     owner.uname.c_str(), owner.uid)
                          .c_str();
    return 0;
}

// Everything execve needs is laid out before the fork, since the child must not allocate. strings_
// owns the text and argv_ and envp_ only point into it, so it must stay unchanged until the child
// has run.
int MasterUserProcess::open(ProcessMgr& mgr, const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::string>& env, int stderr_fd) {
    strings_.clear();
    strings_.reserve(args.size() + env.size() + 2);
    strings_.push_back(path);
    for (const std::string& a : args) strings_.push_back(a);
    // Splits arguments from environment: the path and two arguments give 3, the index of the first
    // variable.
    const size_t first_env = strings_.size();
    for (const std::string& e : env) strings_.push_back(e);
    argv_.clear();
    envp_.clear();
    // Pointers are taken only after the last push_back; growth of the vector could move short
    // strings and leave them dangling.
    for (size_t i = 0; i < first_env; ++i) argv_.push_back(strings_[i].data());
    argv_.push_back(nullptr);
    // Stays null when no variable ends in the 20 places, and the child then writes no pid.
    log_slot_ = nullptr;
    for (size_t i = first_env; i < strings_.size(); ++i) {
        std::string& e = strings_[i];
        envp_.push_back(e.data());
        // The slot is the run of '#' that closes "QX_CVXR_LOG=...ckptlog.".
        if (e.rfind("QX_CVXR_LOG=", 0) == 0 && e.size() >= 20 && e.compare(e.size() - 20, 20, std::string(20, '#')) == 0)
            log_slot_ = e.data() + e.size() - 20;
    }
    envp_.push_back(nullptr);
    stderr_fd_ = stderr_fd;
    // The result is passed on as it is; runCkptProcess treats a negative one as a negated errno.
    return mgr.fork(this);
}

int MasterUserProcess::child_main() {
    // A blocked or ignored signal stays so across execve. Without this reset the helper could miss
    // the SIGINT of an abort or the SIGTERM of a shutdown.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
    }
    // The pipe is close-on-exec, but the copy made by dup2 is not, so the helper keeps it as
    // standard error. This comes before initialize so that its error text reaches the parent too.
    if (stderr_fd_ >= 0) ::dup2(stderr_fd_, 2);
    int rc = initialize();
    if (rc != 0) return rc;
    ::execve(argv_[0], argv_.data(), envp_.data());
    // Reached only when execve failed. 127 is the status shells use for a command that cannot be
    // found.
    exec_failure(errno);
    return 127;
}

// Gives the helper its own process group, so signals sent to the master's group do not hit it,
// then fills in the log name and changes identity. Returns 0, or 1 when the identity could not be
// taken on.
int MasterUserProcess::initialize() {
    ::setpgid(0, 0);
    if (log_slot_ != nullptr) {
        // The pid, then the end of the string, within the 20 places.
        char digits[21];
        // For pid 4321 the digits land in places 16 to 19, and 5 bytes including the zero are
        // copied. The name then ends in ".4321" and the remaining '#' lie behind the end of the
        // string.
        int i = 20;
        digits[i] = '\0';
        long pid = ::getpid();
        do {
            digits[--i] = static_cast<char>('0' + pid % 10);
            pid /= 10;
        } while (pid != 0 && i > 0);
        std::memcpy(log_slot_, digits + i, 21 - i);
    }
    bool ok;
    // The order matters: setgroups and setgid need root, which setuid gives up for good. Left out,
    // setgroups would let the helper keep root's groups.
    if (::geteuid() == 0)
        ok = ::setgroups(groups_.size(), groups_.data()) == 0 && ::setgid(gid_) == 0 && ::setuid(uid_) == 0;
    else
        ok = ::getuid() == uid_;   // an unprivileged master runs helpers of its own user only
    // Asks the kernel for the ids once more, whichever branch was taken, so the helper is not
    // started under a uid other than the owner's.
    if (!ok || ::getuid() != uid_ || ::geteuid() != uid_) {
        write_text(2, identity_error_.c_str());
        return 1;
    }
    return 0;
}

// Writes to descriptor 2, the pipe when one was given, so the text becomes the error that the
// startd is told.
void MasterUserProcess::exec_failure(int err) {
    write_text(2, program_.c_str());
    write_text(2, ": Unable to exec. errno=");
    write_number(2, err);
    write_text(2, " [");
    write_text(2, std::strerror(err));
    write_text(2, "].\n");
}

MasterUserCvxrCheckpointProcess::MasterUserCvxrCheckpointProcess(const string& step_id)
    : MasterUserProcess(kHelper, step_id) {}

MasterUserProcesses::MasterUserProcesses() : lock_(1, 0, 0, "user_process_list_lock") {}

MasterUserProcesses& MasterUserProcesses::the() {
    static auto* list = new MasterUserProcesses;   // helper threads may outlive main
    return *list;
}

// The list holds a reference of its own, which remove gives back.
void MasterUserProcesses::add(MasterUserProcess* p) {
    WriteGuard g(lock_, "void MasterUserProcesses::add(MasterUserProcess*)");
    p->get_ref("user process list");
    list_.push_back(p);
}

// The caller needs its own reference, because p is read before the search. Returns whether an
// abort marked the helper for an exceeded limit, even if p was not in the list.
bool MasterUserProcesses::remove(MasterUserProcess* p) {
    bool mark = false, found = false;
    {
        WriteGuard g(lock_, "bool MasterUserProcesses::remove(MasterUserProcess*)");
        mark = p->abort_mark;
        auto it = std::find(list_.begin(), list_.end(), p);
        if (it != list_.end()) {
            list_.erase(it);
            found = true;
        }
    }
    // Dropped only if p was found, so a repeated call cannot release the list's reference twice.
    if (found) p->rel_ref("user process list");
    return mark;
}

// Signals the first matching helper and returns true, or false if the step has none. It does not
// wait; the helper's own thread notices the end and removes it from the list.
bool MasterUserProcesses::abort(const string& step_id, bool limit) {
    // Written under the lock for write: the helper's thread reads the mark under it.
    WriteGuard g(lock_, "bool MasterUserProcesses::abort(const string&, bool)");
    for (MasterUserProcess* p : list_) {
        if (p->type() != 1 || p->stepId() != step_id) continue;
        dprintfx(D_CHECKPOINT, 0, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n", step_id.c_str(),
                 int(p->pid()));
        // With this mark, an exit status of 1 is later reported as an exceeded limit and not with
        // the helper's own text.
        if (limit) p->abort_mark = true;
        // A pid of 0 would send the signal to the master's own process group, and -1 to nearly
        // every process.
        if (p->pid() > 0) ::kill(p->pid(), SIGINT);
        return true;
    }
    return false;
}

// A read lock is enough, since neither the list nor a mark changes. The entries stay until their
// threads remove them.
void MasterUserProcesses::terminate_all() {
    ReadGuard g(lock_, "void Master::terminateUserProcesses()");
    for (MasterUserProcess* p : list_) {
        dprintfx(D_ALWAYS, 0, "%s: Sending SIGTERM to pid %lld.\n", "void Master::terminateUserProcesses()",
                 static_cast<long long>(p->pid()));
        if (p->pid() > 0) ::kill(p->pid(), SIGTERM);
    }
}

void Master::terminateUserProcesses() { MasterUserProcesses::the().terminate_all(); }

// ---- the update to the startd -------------------------------------------------------------

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* data, int first, int second, int third)
    : OutboundTransAction(kCkptUpdate, 1), data_(data), first_(first), second_(second), third_(third) {
    // The transaction is sent later from a queue, when the creator has already dropped its own
    // reference.
    data_->get_ref("CkptUpdateOutboundTransaction");
    set_origin(9, 4);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() { data_->rel_ref("CkptUpdateOutboundTransaction"); }

// Sends the data, the three numbers and the end of the record, then waits for the answer. status
// ends up true only if every step worked and the answer was exactly 1.
void CkptUpdateOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    Element* e = data_;
    int a = first_, b = second_, c = third_;
    status = Element::route_encode(*stream, e) && stream->route(a) && stream->route(b) && stream->route(c) &&
             stream->endofrecord(TRUE);
    // After a failed send there is no answer to wait for.
    if (!status) return;
    stream->decode();
    int ack = 0;
    status = stream->route(ack) && stream->skiprecord() && ack == 1;
}

// ---- the order ------------------------------------------------------------------------------

MasterCkptOrderInboundTransaction::MasterCkptOrderInboundTransaction(QxStream& s, Machine* peer)
    : InboundTransAction(&s, peer), parms_(kCkptOrder), peer_(peer) {}

// Releases the machine obtained from find_machine; null means there was none or it was given back
// already.
MasterCkptOrderInboundTransaction::~MasterCkptOrderInboundTransaction() {
    if (requesting_) requesting_->rel_ref("MasterCkptOrderInboundTransaction");
}

// Without a requesting machine the update is dropped. `second` is -1 for the acceptance and 3 for
// the end.
void MasterCkptOrderInboundTransaction::queue_update(CkptUpdateData* data, int second) {
    if (requesting_ == nullptr) return;
    dprintfx(D_CHECKPOINT, 0, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s.\n",
             CkptUpdateData::eventName(data->event), requesting_->name().c_str());
    requesting_->queueTransaction(DaemonKind::Startd, new CkptUpdateOutboundTransaction(data, 0, second, 0));
}

// Reports an order that could not be carried out. With a step id and a machine at hand the startd
// gets an ORDER_FAILED update with return code -1; otherwise the text is only logged.
void MasterCkptOrderInboundTransaction::fail(const char* reason, int line) {
    const char* step = parms_.step_id.empty() ? "<unknown>" : parms_.step_id.c_str();
    string text;
    dprintfToBuf(text, D_CATALOG | 0x1, 6, 30,
                 "%1$s: 2512-753 Checkpoint of job step %2$s failed due to an internal error (\"%3$s\", File: %4$s, "
                 "Line: %5$d).\n",
                 dprintf_command(), step, reason, kSource, line);
    // A failed abort order ends here, with neither a log line nor an update.
    if (parms_.kind == CkptParms::CKPT_ABORT) return;
    if (!parms_.step_id.empty() && requesting_ != nullptr) {
        auto* data = new CkptUpdateData;
        data->get_ref("MasterCkptOrderInboundTransaction::fail");
        data->event = CkptUpdateData::ORDER_FAILED;
        data->step_id = parms_.step_id;
        data->error = data->error + text;
        data->return_code = -1;
        dprintfx(D_ALWAYS, 0, "CKPT: Queueing CkptUpdateOutboundTransaction(%s) to Startd on %s. Error is:\n%s",
                 CkptUpdateData::eventName(data->event), requesting_->name().c_str(), text.c_str());
        requesting_->queueTransaction(DaemonKind::Startd, new CkptUpdateOutboundTransaction(data, 0, -1, 0));
        // The queued transaction holds its own reference, so the data outlives this one.
        data->rel_ref("MasterCkptOrderInboundTransaction::fail");
    } else {
        dprintfx(D_ALWAYS, 0, "CKPT: CkptOrder: Unable to send CkptUpdate to Startd.  Error is:\n%s", text.c_str());
    }
}

void MasterCkptOrderInboundTransaction::do_command() {
    static const char* const fn = "virtual void MasterCkptOrderInboundTransaction::do_command()";
    dprintfx(D_CHECKPOINT, 0, "CKPT: Received CkptOrder.\n");
    dprintfx(0, D2_TRANSACTION, "@@@ CkptOrder\n");
    stream->decode();
    Element* e = &parms_;
    // An order that cannot be read gets no acknowledgement.
    if (!Element::route_decode(*stream, e) || !stream->skiprecord()) {
        status = 0;
        return fail("Unable to receive CkptParms object.", __LINE__);
    }
    // The answer only says the order was read; the outcome comes as updates.
    stream->encode();
    int ack = 1;
    status = stream->route(ack) && stream->endofrecord(TRUE);
    // The step id and the machine come first because fail needs both to reach the startd. status
    // is left alone from here on, so a refused order still counts as read.
    if (parms_.step_id.empty()) return fail("Unable to receive job step id.", __LINE__);
    requesting_ = Machine::find_machine(parms_.requesting_machine.c_str());
    if (requesting_ == nullptr) return fail("Unable to receive requesting machine.", __LINE__);
    // Only the startd of the named machine may have its updates sent there.
    if (peer_ == nullptr || peer_->name() != requesting_->name()) {
        // Set to null after the release, or the destructor would release the machine a second
        // time.
        requesting_->rel_ref("MasterCkptOrderInboundTransaction");
        requesting_ = nullptr;
        dprintfx(D_ALWAYS, 0, "CKPT: CkptOrder for step %s refused: it came from %s, not from %s.\n",
                 parms_.step_id.c_str(), peer_ ? peer_->name().c_str() : "?", parms_.requesting_machine.c_str());
        return;
    }
    if (parms_.calvex_job_id.empty()) return fail("Unable to receive Calvex jobid.", __LINE__);
    dprintfx(D_CHECKPOINT, 0, "CKPT: CkptOrder: step=%s, startd=%s.\n", parms_.step_id.c_str(),
             requesting_->name().c_str());
    // Handled at once, without a thread or an update. For a step with no running helper it does
    // nothing.
    if (parms_.kind == CkptParms::CKPT_ABORT) {
        (void)MasterUserProcesses::the().abort(parms_.step_id, parms_.limit_mark != 0);
        return;
    }
    auto* data = new CkptUpdateData;
    data->get_ref(fn);
    data->event = CkptUpdateData::ORDER_ACCEPTED;
    data->step_id = parms_.step_id;
    // Kept in the member so that the closing update carries the same start time.
    start_time_ = static_cast<int>(::time(nullptr));
    data->start_time = start_time_;
    // Queued before the thread exists, so the acceptance is in the queue ahead of the end.
    queue_update(data, -1);
    data->rel_ref(fn);
    // This reference belongs to the thread. It is taken before the start, since the thread may
    // finish and release it before this method goes on.
    get_ref(fn);
    dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", fn, static_cast<void*>(this),
             display_ref());
    if (Thread::start(Thread::default_attrs, &MasterCkptOrderInboundTransaction::ckptProcessThread, this, 0,
                      "MasterCkptOrderInboundTransaction::ckptProcessThread") < 0) {
        dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn,
                 static_cast<void*>(this), display_ref() - 1);
        // No thread was started to give the reference back, so it is done here.
        rel_ref(fn);
    }
}

void MasterCkptOrderInboundTransaction::ckptProcessThread(void* transaction) {
    static const char* const fn = "static void MasterCkptOrderInboundTransaction::ckptProcessThread(void*)";
    auto* t = static_cast<MasterCkptOrderInboundTransaction*>(transaction);
    t->runCkptProcess();
    // Logged with the count it is about to have, because rel_ref may delete the transaction.
    dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", fn, transaction,
             t->display_ref() - 1);
    t->rel_ref(fn);
}

// Tells which of ckpt_0 and ckpt_1 is the newer: 0 if ckpt_1 is missing, even if both are, and 1
// if only ckpt_1 exists. The caller writes to the other one, so the latest checkpoint survives a
// failed attempt.
int MasterCkptOrderInboundTransaction::getCalvexCkptTag(const std::string& directory) {
    struct stat one {}, zero {};
    const bool have_one = ::stat((directory + "/ckpt_1").c_str(), &one) == 0;
    const bool have_zero = ::stat((directory + "/ckpt_0").c_str(), &zero) == 0;
    if (!have_one) return 0;
    if (!have_zero) return 1;
    // Equal seconds are decided by the nanoseconds, and a full tie goes to ckpt_1.
    return one.st_mtim.tv_sec > zero.st_mtim.tv_sec ||
                   (one.st_mtim.tv_sec == zero.st_mtim.tv_sec && one.st_mtim.tv_nsec >= zero.st_mtim.tv_nsec)
               ? 1
               : 0;
}

// Runs in its own thread and blocks until the helper has ended. Each way out calls finish once, so
// the startd gets one ORDER_ENDED update for the order.
void MasterCkptOrderInboundTransaction::runCkptProcess() {
    static const char* const fn = "void MasterCkptOrderInboundTransaction::runCkptProcess()";
    auto* done = new CkptUpdateData;
    done->get_ref(fn);
    done->event = CkptUpdateData::ORDER_ENDED;
    done->step_id = parms_.step_id;
    done->start_time = start_time_;
    // Fills in the outcome, queues the update and drops the reference to it, so `done` must not be
    // touched afterwards.
    auto finish = [&](int rc, const string& text) {
        done->return_code = rc;
        done->end_time = static_cast<int>(::time(nullptr));
        done->error = done->error + text;
        queue_update(done, 3);
        done->rel_ref(fn);
    };

    Master* m = Master::theMaster;
    std::shared_ptr<const ClusterConfig> cfg = m ? m->configuration() : nullptr;
    const std::string starter = cfg ? cfg->get_string("STARTER").c_str() : "";
    // Outside input never becomes a path or an option of the helper.
    if (!plain_directory(parms_.ckpt_dir) || !plain_word(parms_.calvex_job_id) || starter.empty() ||
        parms_.credential == nullptr) {
        // With several things wrong, the missing owner is named first, then STARTER, then the
        // directory or job id.
        const char* why = parms_.credential == nullptr ? "the order names no owner"
                          : starter.empty()            ? "STARTER is not configured"
                                                       : "the checkpoint directory or job id is not acceptable";
        return finish(-1, string::format("%s: 2512-753 Checkpoint of job step %s failed due to an internal error "
                                         "(\"%s\", File: %s, Line: %d).\n",
                                         dprintf_command(), parms_.step_id.c_str(), why, kSource, __LINE__));
    }
    const std::string dir = parms_.ckpt_dir.c_str();
    // Takes the name not used last: with ckpt_1 the newer, the file is ckpt_0; in an empty
    // directory it is ckpt_1.
    const std::string file = dir + "/ckpt_" + (getCalvexCkptTag(dir) == 0 ? "1" : "0");
    const std::string helper = parent_dir(starter) + "/" + kHelper;
    // Each entry reaches the helper as one argument with no shell between, so nothing needs
    // quoting. The joined line below is for the log only.
    std::vector<std::string> args{parms_.calvex_job_id.c_str(), file};
    if (parms_.kind != CkptParms::CKPT_AND_CONTINUE && parms_.kind != CkptParms::CKPT_AND_TERMINATE)
        args.push_back("-k");
    std::string line = helper;
    for (const std::string& a : args) line += " " + a;
    dprintfx(D_CHECKPOINT, 0, "CKPT: Invoking \"%s\".\n", line.c_str());

    auto* p = new MasterUserCvxrCheckpointProcess(parms_.step_id);
    // Held by this thread until the end, so p stays valid after the list has let go of it.
    p->get_ref(fn);
    string why;
    if (p->setOwner(*parms_.credential, why) != 0) {
        p->rel_ref(fn);
        return finish(-1, string::format("%s: %s: %s.\n", dprintf_command(), kHelper, why.c_str()));
    }
    // The helper gets the master's environment. A QX_CVXR_LOG already there wins; otherwise one is
    // added only while checkpoint tracing is on, ending in 20 '#' where the child puts its pid.
    std::vector<std::string> env;
    bool have_log = false;
    for (char** e = environ; e && *e; ++e) {
        env.emplace_back(*e);
        if (env.back().rfind("QX_CVXR_LOG=", 0) == 0) have_log = true;
    }
    if (!have_log && trace_on() && cfg)
        env.push_back("QX_CVXR_LOG=" + std::string(cfg->get_string("LOG").c_str()) + "/ckptlog." +
                      std::string(20, '#'));
    // Close-on-exec keeps the write end out of programs started by other threads at the same time.
    // One of them holding it open would keep read_all waiting after the helper has ended.
    int pipe_fds[2] = {-1, -1};
    const bool piped = ::pipe2(pipe_fds, O_CLOEXEC) == 0;
    // A failed pipe gives -errno, so it shares the error path of a failed fork.
    int rc = piped ? p->open(helper_manager(), helper, args, env, pipe_fds[1]) : -errno;
    if (rc < 0) {
        if (piped) ::close(pipe_fds[0]), ::close(pipe_fds[1]);
        const int err = -rc;
        char buf[128];
        const char* text = strerror_r(err, buf, sizeof buf);
        string msg;
        dprintfToBuf(msg, D_CATALOG | 0x1, 19, 18, "%1$s: 2512-905 Cannot fork process for %2$s. errno=%3$ld [%4$s]\n",
                     dprintf_command(), kHelper, static_cast<long>(err), text);
        p->rel_ref(fn);
        return finish(rc, msg);
    }
    ::close(pipe_fds[1]);
    // From here on an abort order or terminate_all can find the helper.
    MasterUserProcesses::the().add(p);
    // The parent's own write end is closed by now, or the end of the pipe would never show.
    // Reading comes before the wait because a helper blocked on a full pipe would not exit.
    const std::string err_text = read_all(pipe_fds[0]);
    ::close(pipe_fds[0]);
    const int ws = p->ended().wait();
    const bool aborted = MasterUserProcesses::the().remove(p);
    // Both values are 0 where they do not apply: a helper killed by signal 9 gives exit status 0
    // and sig 9.
    const int exit_status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 0;
    const int sig = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
    dprintfx(D_CHECKPOINT, 0, "CKPT: qx_cvxr-checkpoint exits with rc=%d, termsig=%d, coredump=%d.\n", exit_status, sig,
             ws & 0x80);
    string text;
    int result;
    // Death by signal comes first, with result -1. Exit status 1 with the abort mark set means the
    // limit was exceeded. Anything else, success included, passes on the helper's exit status and
    // its standard error text.
    if (WIFSIGNALED(ws)) {
        dprintfToBuf(text, D_CATALOG | 0x1, 6, 16,
                     "%1$s: 2512-841 Checkpoint operation failed because the process initiating the checkpoint "
                     "terminated abnormally (exit code = %2$d signal = %3$d).\n",
                     dprintf_command(), exit_status, sig);
        result = -1;
    } else if (exit_status == 1 && aborted) {
        dprintfToBuf(text, D_CATALOG | 0x1, 19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                     dprintf_command(), parms_.limit_name.c_str(), static_cast<long long>(parms_.soft_limit),
                     static_cast<long long>(parms_.hard_limit));
        result = 1;
    } else {
        text = err_text.c_str();
        result = exit_status;
    }
    p->rel_ref(fn);
    finish(result, text);
}
