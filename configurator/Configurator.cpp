// Configurator: options, the caller's check, and the build, delete and signal jobs.
#include "configurator/Configurator.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api/HostName.h"
#include "api/QxGetOpt.h"
#include "config/ConfigBuilder.h"
#include "config/ShmSegment.h"
#include "configurator/ConfigurationSource.h"
#include "log/Log.h"
#include "master/DaemonRecord.h"
#include "stream/FileDesc.h"
#include "stream/NetStream.h"
#include "stream/PeerVersion.h"

namespace {

constexpr const char* kRelease = "4.1.1.14";
constexpr const char* kBuildId = "qx-configurator";
constexpr const char* kBuildDate = "2013/02/04";
constexpr const char* kBuildOs = "RHEL  5.0";
// Bounds the search in refreshShm(): pass 1 uses the configured key, passes 2 to 254 generated
// ones.
constexpr int kMaxKeyAttempts = 254;

// Prints one line per error, under the fixed command name and not the name the program was started
// by.
void print_errors(const ConfigStatus& status) {
    for (const ConfigError& e : status.errors()) fprintf(stderr, "%s: %s\n", Configurator::kCmdName, e.text().c_str());
}

}  // namespace

// Collects the options into mode_, which starts as kBuild. Letters add bits, so -r -s gives 1 + 2
// + 8 = 11, and run() later picks one job from them.
bool Configurator::initialize(int argc, char** argv, int& status) {
    if (argc > 0 && argv[0]) {
        const char* slash = strrchr(argv[0], '/');
        // Only the last path component is used in messages; without argv[0] the default name
        // stays.
        program_ = slash ? slash + 1 : argv[0];
    }
    QxGetOpt opt(argc, argv, "crdpsvu:");
    if (opt.check_valid_optlist() != 0) {
        status = usage();
        return false;
    }
    int letter = 0;
    while (opt.next(&letter) != -1) {
        switch (letter) {
        case 'c': mode_ |= kBuild; break;
        case 'r': mode_ |= kRaw; break;
        case 'd': mode_ |= kDelete; break;
        case 'p': mode_ |= kForce; break;
        case 's': mode_ |= kRegister; break;
        case 'u': {
            const char* word = opt.value();
            if (!word) {
                status = usage();
                return false;
            }
            // Assigned, not added: -u clears what came before it, so "-r -u stop" leaves 32.
            // Options after it add their bits again.
            mode_ = kSignal;
            // The numbers are matched against the codes in updateShm()'s table; -1, for any other
            // word, matches no row.
            keyword_ = strcmp(word, "stop") == 0 ? 1 : strcmp(word, "recycle") == 0 ? 2 : strcmp(word, "reconfig") == 0 ? 3 : -1;
            break;
        }
        // Ends the run before config(), so the version can be printed without a readable master
        // file and by any user.
        case 'v':
            printf("%-16s %s  %s  %s  %s  %d\n", program_.c_str(), kRelease, kBuildId, kBuildDate, kBuildOs,
                   kCurrentProtocolVersion);
            fflush(stdout);
            status = kOk;
            return false;
        // Echoes the whole command line ahead of the usage text, which shows how the calling
        // process invoked the program.
        default: {
            string line;
            for (int i = 0; i < argc; ++i) line += string(argv[i]) + " ";
            fprintf(stderr, "%s\n", line.c_str());
            status = usage();
            return false;
        }
        }
    }
    return true;
}

// Returns the exit status so that callers can print and set it in one statement.
int Configurator::usage() {
    fprintf(stderr, "Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", program_.c_str());
    fprintf(stderr, "This binary should only ever be invoked from a Quorix process. \n");
    return kUsage;
}

// Must run after initialize() and before run(): it fills master_ and settles the user id that the
// jobs work under. The master file is read before the caller is checked because it names the
// administrator.
bool Configurator::config(int& status) {
    // A set-user-id run takes nothing from its caller's environment.
    const bool setuid_run = getuid() != geteuid();
    // The real and effective ids are compared before seteuid() below makes them equal; afterwards
    // a set-user-id run could no longer be told apart.
    master_path_ = setuid_run ? string(MasterConfig::kDefaultPath) : MasterConfig::path_from_environment();
    ConfigStatus st;
    if (!MasterConfig::read(master_path_.c_str(), master_, st)) {
        print_errors(st);
        fprintf(stderr, "%s: Unable to obtain master configuration data.\n", program_.c_str());
        status = kFailed;
        return false;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    // getpwnam_r() returns 0 with a null `found` when the user does not exist, so both are tested.
    // Without an administrator entry only root passes.
    const bool have_admin = getpwnam_r(master_.userid().c_str(), &pw, buf, sizeof buf, &found) == 0 && found;
    // The real id: in a set-user-id run the effective id is the binary owner's, whoever called.
    const uid_t caller = getuid();
    if (caller != 0 && !(have_admin && caller == found->pw_uid)) {
        fprintf(stderr, "%s: only root or the administrator %s may build or remove the configuration segment.\n",
                program_.c_str(), master_.userid().c_str());
        status = kNotAllowed;
        return false;
    }
    // Segments are made under the caller's own id: root's, or the
    // administrator's (a set-user-id run by the administrator drops root).
    if (geteuid() != caller && seteuid(caller) != 0) {
        fprintf(stderr, "The %s binary must be owned by root and have its set-user-id bit set.\n", kCmdName);
        status = kNotAllowed;
        return false;
    }
    return true;
}

// The tests go by precedence, not by exact mode: -d leaves kBuild set (1 + 4 = 5) and still
// deletes. Whatever has neither kDelete nor kSignal refreshes.
int Configurator::run() {
    if (mode_ & kDelete) return deleteShm();
    if (mode_ & kSignal) return updateShm();
    return refreshShm();
}

// Each pass of the loop tries one key: it locks the key, looks at the segment there and either
// moves on to another key or settles the run. A key in use by others is passed over; a segment of
// this cluster is kept or replaced, and a free key gets a new one.
int Configurator::refreshShm() {
    // With -s the configuration hosts are tried five times instead of twice; the other sources
    // ignore the number.
    std::unique_ptr<ConfigurationSource> source = ConfigurationSource::of(master_, program_, (mode_ & kRegister) ? 5 : 2);
    if (!source) {
        fprintf(stderr, "%s: Wrong source type.\n", "virtual int QxConfigToShm::read()");
        return kFailed;
    }
    key_t key = QxShmConfig::key_for(master_);
    // Set once the loop leaves the configured key. Only then does the master file need a new key
    // line at the end.
    bool changed = false;
    for (int n = 1;; ++n) {
        if (n > kMaxKeyAttempts) {
            fprintf(stderr, "Reach the max retry count of generate shm key!\n");
            fprintf(stderr, "%s: Reach the max retry count of generate shm key!\n", "virtual int QxConfigToShm::read()");
            return kFailed;
        }
        // Declared inside the loop, so a pass holds the lock of its own key only, from the first
        // look at the segment until the new one is complete.
        ShmKeyLock lock(key);
        if (!lock.held()) {
            dprintfx(D_ALWAYS, 0, "Segment key 0x%08x: %s\n", static_cast<unsigned>(key), lock.why().c_str());
            key = ShmSegment::generate_key(master_.path().c_str(), n + 1);
            changed = true;
            continue;
        }
        ShmSegment seg;
        string why;
        // There are three outcomes: attached, not attached with an empty `why` (the key is free),
        // or not attached with a reason. The test below relies on `why` starting out empty.
        bool existing = seg.attach_existing(key, why);
        bool keep = false;
        if (!existing && !why.empty()) {
            // A key whose segment we may not attach belongs to someone else.
            dprintfx(D_ALWAYS, 0, "Segment key 0x%08x: %s\n", static_cast<unsigned>(key), why.c_str());
            key = ShmSegment::generate_key(master_.path().c_str(), n + 1);
            changed = true;
            continue;
        }
        if (existing) {
            // These three verdicts mean that the segment is not ours to replace. Any other verdict
            // but Current falls through to a rebuild under the same key.
            const QxShmConfig::Verdict v = QxShmConfig::check(seg, master_, why);
            if (v == QxShmConfig::Verdict::Foreign || v == QxShmConfig::Verdict::Untrusted ||
                v == QxShmConfig::Verdict::OtherMaster) {
                dprintfx(D_ALWAYS, 0, "Segment key 0x%08x is not this cluster's (%s).\n", static_cast<unsigned>(key),
                         why.c_str());
                key = ShmSegment::generate_key(master_.path().c_str(), n + 1);
                changed = true;
                continue;
            }
            // For the database and the configuration hosts this is false whatever the verdict, so
            // their segments are rebuilt at every run.
            const bool current = v == QxShmConfig::Verdict::Current && source->checks_segment();
            // -s needs no exception here: the source that can be current, FilesSource, keeps no
            // registrations.
            if (current && !(mode_ & (kRaw | kForce))) return kOk;
            // -p or -r: the configuration is read and checked; the segment stays.
            keep = current;
        }
        std::vector<unsigned char> image;
        std::vector<QxShmConfig::FileText> texts;
        ConfigStatus st;
        // The new image is complete before the old segment is touched, so a configuration with
        // errors leaves the existing segment in place.
        if (!source->obtain((mode_ & kRaw) != 0, image, texts, st)) {
            print_errors(st);
            return kFailed;
        }
        // Comes after obtain(), so a machine whose configuration does not load is not registered.
        if (mode_ & kRegister) {
            const string host = local_host_name();
            // Hides the outer `why` on purpose of type: register_local() takes a std::string, the
            // segment calls a string.
            std::string why;
            if (!source->register_local(host, why)) {
                fprintf(stderr, "%s: cannot register %s in the configuration database %s: %s\n", program_.c_str(),
                        host.c_str(), master_.database().c_str(), why.c_str());
                return kFailed;
            }
        }
        // Also ahead of the replacement: if the texts cannot be sent, the old segment stays.
        if ((mode_ & kRaw) && !sendRawConfigBuffs(texts)) return kFailed;
        if (keep) return kOk;
        // The old segment has to go before create() can make a new one under the same key, since
        // the new image may differ in size.
        if (existing && !seg.remove(why)) {
            fprintf(stderr, "%s: cannot replace segment 0x%08x: %s\n", program_.c_str(), static_cast<unsigned>(key),
                    why.c_str());
            return kFailed;
        }
        seg.detach();
        if (!seg.create(key, image.size(), why)) {
            fprintf(stderr, "%s: cannot make segment 0x%08x: %s\n", program_.c_str(), static_cast<unsigned>(key),
                    why.c_str());
            return kFailed;
        }
        QxShmConfig::write(seg, image);
        // The mode is set last because it marks the segment as complete: deleteShm() takes one
        // still in kBuildingMode for unfinished. If it cannot be set, the segment is removed
        // again.
        if (!seg.set_mode(QxShmConfig::kCompleteMode, why)) {
            fprintf(stderr, "%s: %s\n", program_.c_str(), why.c_str());
            (void)seg.remove(why);
            return kFailed;
        }
        seg.detach();
        // A new segment: those of earlier keys of this cluster go.
        if (!existing) removeSegments(key, nullptr, nullptr);
        // Done last, so the master file is pointed at a new key only when that key's segment is
        // complete.
        if (changed && !saveShmKey(key, master_.path())) return kFailed;
        dprintfx(D_QUEUES, 0, "Configuration segment 0x%08x written (%zu bytes).\n", static_cast<unsigned>(key),
                 image.size());
        return kOk;
    }
}

// Goes through the system's segments and looks at each twice: first without a lock, to pass over
// those of others, then again under the key's lock before removing it.
void Configurator::removeSegments(key_t keep, int* semaphores, int* segments) {
    static const char* fn = "virtual int QxConfigToShm::deleteShm(key_t, int*, int*)";
    // Zeroed first so that the counts hold even when nothing is found; a null pointer means the
    // caller wants no count.
    if (semaphores) *semaphores = 0;
    if (segments) *segments = 0;
    for (const ShmSegment::Listed& l : ShmSegment::list_all()) {
        // Skipped before any lock is made, as refreshShm() still holds the lock of the key it
        // keeps. Key 0 is IPC_PRIVATE, so a `keep` of 0 spares no segment that has a real key.
        if (l.key == keep) continue;
        ShmSegment seg;
        string why;
        if (!seg.attach_existing(l.key, why)) continue;
        // Only this cluster's segments, and only complete ones of ours.
        if (!QxShmConfig::is_configuration(seg) || QxShmConfig::master_path_of(seg) != master_.path()) continue;
        seg.detach();
        const int sem = ShmKeyLock::find(l.key);
        dprintfx(D_QUEUES, 0, "key: 0x%08x, sem_id = %d, shm_id = %d\n", static_cast<unsigned>(l.key), sem, l.id);
        ShmKeyLock lock(l.key);
        // Between the first look and the lock another process may have removed the segment or put
        // a different one under the key, so it is attached and its master path compared again.
        if (!seg.attach_existing(l.key, why) || QxShmConfig::master_path_of(seg) != master_.path()) {
            dprintfx(D_QUEUES, 0, "The shm %d/0x%08x is not belong to QX, ignor it.\n", l.id,
                     static_cast<unsigned>(l.key));
            continue;
        }
        (void)seg.set_mode(QxShmConfig::kBuildingMode, why);
        if (!seg.remove(why)) {
            dprintfx(D_ALWAYS, 0, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", fn, errno,
                     why.c_str());
            continue;
        }
        seg.detach();
        if (segments) ++*segments;
        // The removal stands first in the condition so that the semaphore goes even when the
        // caller wants no count. It follows the segment's removal because the lock guards that
        // step.
        if (ShmKeyLock::remove(l.key) && semaphores) ++*semaphores;
    }
}

// Works in three steps: takes back the registration, removes the segment under the configured key,
// then leaves the cluster's other segments to removeSegments(). The counts of the last two are
// added up for the message.
int Configurator::deleteShm() {
    // The segments go even when the registration stays; the status tells.
    const bool deregistered = deregisterLocalHost();
    int semaphores = 0, segments = 0;
    // The configured key's segment even when it is not complete.
    const key_t key = QxShmConfig::key_for(master_);
    {
        ShmSegment seg;
        string why;
        if (seg.attach_existing(key, why)) {
            // Ours by its master path, or a segment that a build left unfinished: not yet
            // recognisable as a configuration, owned by our effective id and in exactly
            // kBuildingMode. The mask 0777 drops the status flags that the system keeps in the
            // same field.
            const bool ours = QxShmConfig::master_path_of(seg) == master_.path() ||
                              (!QxShmConfig::is_configuration(seg) && seg.status().shm_perm.uid == geteuid() &&
                               (seg.status().shm_perm.mode & 0777) == QxShmConfig::kBuildingMode);
            if (ours && seg.remove(why)) {
                ++segments;
                if (ShmKeyLock::remove(key)) ++semaphores;
            }
        }
    }
    int more_sem = 0, more_seg = 0;
    // The segment removed above is not counted twice, because the system's list is read afresh
    // here.
    removeSegments(0, &more_sem, &more_seg);
    semaphores += more_sem;
    segments += more_seg;
    // One byte more than gethostname() is given, and zeroed, so the name is terminated even when
    // it is cut off.
    char host[257] = "";
    gethostname(host, 256);
    printf("%s: %d Quorix configuration semaphores and %d Quorix shared memory segments have been removed from %s.\n",
           "qxctl", semaphores, segments, host);
    fflush(stdout);
    // A registration that could not be taken back shows as status 1, although the segments are
    // gone by then.
    return deregistered ? kOk : kNotAllowed;
}

pid_t Configurator::masterPid() {
    // The master records itself in COMM; nothing is matched by its text.
    std::vector<ConfigSource> sources;
    for (const string& f : master_.config_files()) sources.push_back(ConfigSource::file(f));
    string why;
    QxShmConfig::sources_for(master_, BuildOptions(), sources, why);
    BuildOptions lean;
    // The build serves only to find COMM, so it is limited to the local machine.
    lean.machines = BuildOptions::Machines::Local;
    ConfigStatus st;
    std::unique_ptr<ClusterConfig> cfg = ConfigBuilder::build(sources, lean, st);
    if (!cfg) {
        print_errors(st);
        return -1;
    }
    const string& comm = cfg->get_string("COMM");
    // Without COMM there is no place to look for the record, and that counts as no master running.
    if (comm.empty()) return 0;
    const pid_t pid = daemon_record::live(daemon_record::path(comm.c_str(), "Quorx_master"), "Quorx_master");
    // Folds every non-positive result into 0, since updateShm() reads -1 as a configuration that
    // does not load.
    return pid > 0 ? pid : 0;
}

int Configurator::updateShm() {
    const pid_t pid = masterPid();
    // Without a configuration the master's record cannot be found: a master
    // may well run, so its segment is no more taken for a stale one.
    if (pid < 0) {
        fprintf(stderr,
                "%s: the configuration does not load: Quorx_master is not signalled and the configuration segment "
                "stays.\n",
                kCmdName);
        return kFailed;
    }
    // No master is left to use the segments, so they are removed whichever keyword was given.
    if (pid == 0) {
        printf("Deleting shared memory\n");
        fflush(stdout);
        removeSegments(0, nullptr, nullptr);
        return kOk;
    }
    // `code` is compared with keyword_. `sent` is a format with one %d for the pid and `failed`
    // one with two, pid then errno; a new row must keep to that.
    struct Row {
        int code;
        int sig;
        const char* sent;
        const char* failed;
    };
    static const Row kRows[] = {
        {2, SIGINT, "Sending SIGINT(recycle) to Quorx_master(%d) and other daemons\n",
         "SIGINT to Quorx_master pid %d failed. errno=%d\n"},
        {3, SIGHUP, "Sending SIGHUP(reconfig) to Quorx_master(%d)\n", "SIGHUP to Quorx_master pid %d failed. errno=%d\n"},
        {1, SIGTERM, "Sending SIGTERM(shutdown) to Quorx_master(%d)\n",
         "SIGTERM to Quorx_master pid %d failed. errno=%d\n"},
    };
    for (const Row& r : kRows) {
        if (r.code != keyword_) continue;
        printf(r.sent, static_cast<int>(pid));
        fflush(stdout);
        if (::kill(pid, r.sig) != 0) fprintf(stderr, r.failed, static_cast<int>(pid), errno);
    }
    return kOk;
}

// Drops the first line that sets the key, adds the new one at the end and leaves the other lines
// as they are.
bool Configurator::saveShmKey(key_t key, const string& path) {
    std::ifstream in(path.c_str());
    if (!in) {
        // A file that exists but cannot be opened is refused: its text would read as empty, and
        // the rename would replace it by the key line alone. One that does not exist is created.
        if (::access(path.c_str(), F_OK) == 0) {
            fprintf(stderr, "%s: %s cannot be read; the key 0x%08x is not recorded.\n", program_.c_str(), path.c_str(),
                    static_cast<unsigned>(key));
            return false;
        }
    }
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // The first line that sets the key goes, wherever it is.
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // The end includes the newline, so erasing leaves no blank line. In "a\nb" the first line
        // ends at 2 and the last, without a newline, at 3.
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(at, end - at);
        size_t b = line.find_first_not_of(" \t");
        // 17 is the length of the keyword. Leading blanks and letter case do not matter, but a
        // line that starts with another character, such as a comment sign, is kept.
        if (b != std::string::npos && strncasecmp(line.c_str() + b, "QuorxConfigShmKey", 17) == 0) {
            text.erase(at, end - at);
            break;
        }
        at = end;
    }
    // Without this the key line would be joined to an unfinished last line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    char line[64];
    // Written as a signed decimal, while the messages show hexadecimal: key 0x84000001 appears
    // here as -2080374783.
    snprintf(line, sizeof line, "QuorxConfigShmKey = %d\n", static_cast<int>(key));
    text += line;
    // Whole or not at all: a temporary file beside it, then a rename.
    struct stat st;
    // The new file asks for the permission bits of the old one, or 0644 when there is none.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // In the same directory, because rename() cannot move a file across file systems.
    const std::string tmp = std::string(path.c_str()) + ".qxtmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    // A short write counts as a failure, and fsync() comes before the rename so that the name does
    // not switch to data still on its way to disk.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // close() stands first so that it runs even when the write failed; its own error counts too.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Sends the count as one record and then all path and text pairs as a second, over standard output
// to the parent process. Anything else printed to standard output on this path would end up in the
// stream, so messages go to stderr.
bool Configurator::sendRawConfigBuffs(const std::vector<QxShmConfig::FileText>& texts) {
    static const char* fn = "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)";
    FileDesc out(1, false);
    NetRecordStream s(&out);
    s.encode();
    int count = static_cast<int>(texts.size());
    if (!s.route(count) || !s.endofrecord(1)) {
        fprintf(stderr, "%s: Unable to send count of raw buffers to parent.\n", fn);
        return false;
    }
    for (const QxShmConfig::FileText& t : texts) {
        // Copies, because route() is the same call that receives in fetch_from() and takes a
        // variable it may change, while `texts` is const.
        string path = t.path, text = t.text;
        if (!s.route(path) || !s.route(text)) {
            fprintf(stderr,
                    "%s: Error occurred during transmission of raw config buffer to the parent process.\n", fn);
            return false;
        }
    }
    // Also reached with no texts: the parent then gets the count 0 and an empty second record.
    return s.endofrecord(1) != 0;
}

// Only a source that reports a failure makes this false; the files and the configuration hosts
// answer true, so the message can name the database.
bool Configurator::deregisterLocalHost() {
    std::unique_ptr<ConfigurationSource> source = ConfigurationSource::of(master_, program_, 2);
    if (!source) return true;
    const string host = local_host_name();
    std::string why;
    if (source->deregister(host, why)) return true;
    fprintf(stderr, "%s: cannot deregister %s from the configuration database %s: %s\n", program_.c_str(),
            host.c_str(), master_.database().c_str(), why.c_str());
    return false;
}
