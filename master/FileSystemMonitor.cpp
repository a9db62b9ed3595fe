// The file-system monitors: finding a directory's file system, the readings, the passes of the timer.
#include "master/FileSystemMonitor.h"

#include <cerrno>
#include <cstring>

#include "log/Log.h"
#include "master/Threshhold.h"
#include "thread/Thread.h"

namespace {

// Watches the free space and free inodes of the file systems behind a set of directories. The
// create() functions map each directory to a monitor by file-system id, so directories on one file
// system share a monitor and its thresholds. A FileSystemIntervalTimer then takes the monitors
// over and calls check() on each per pass, which reads fresh statistics and hands one number to
// test() for the thresholds. Directories and thresholds belong in place before the timer is built,
// because its constructor already runs the first pass.
constexpr long kReiserMagic = 0x52654973;

FsStatSource g_source = nullptr;
// Read when a timer is constructed, so a later change does not affect a timer that already exists.
int g_minute_ms = 60000;

// Copies the id out bytewise, because the members of f_fsid are not portably accessible; i must be
// 0 or 1.
unsigned fsid_word(const struct statfs& st, int i) {
    unsigned words[2];
    static_assert(sizeof st.f_fsid >= sizeof words);
    std::memcpy(words, &st.f_fsid, sizeof words);
    return words[i];
}

// Looks dir's file system up in `list`, or makes a monitor for it.
template <class M>
FileSystemMonitor* find_or_create(string& dir, UiList<FileSystemMonitor>& list, bool inode, const char* fn) {
    struct statfs st {};
    if (fs_stat(dir.c_str(), &st) != 0) {
        // Saved at once, since the logging call may overwrite errno before strerror sees it.
        int err = errno;
        dprintfx(D_ALWAYS, 0, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", fn,
                 inode ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor", dir.c_str(), std::strerror(err));
        return nullptr;
    }
    if (inode && static_cast<long>(st.f_type) == kReiserMagic) {
        dprintfx(D_ALWAYS, 0,
                 "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does not "
                 "limit the number of inodes.\n",
                 dir.c_str());
        return nullptr;
    }
    if (inode)
        dprintfx(D_QUEUES, 0, "%s: FileSystem id for %s is %x-%x.  Type is %lx\n", fn, dir.c_str(), fsid_word(st, 0),
                 fsid_word(st, 1), static_cast<long>(st.f_type));
    else
        dprintfx(D_QUEUES, 0, "%s: FileSystem id for %s is %x-%x\n", fn, dir.c_str(), fsid_word(st, 0),
                 fsid_word(st, 1));
    UiLink<FileSystemMonitor>* c = nullptr;
    for (FileSystemMonitor* m = list.next(c); m != nullptr; m = list.next(c)) {
        // Compares against the statistics the monitor read last, not against its directory names,
        // so two paths on one mount meet here.
        if (m->same_file_system(st)) {
            m->addDir(dir);
            return m;
        }
    }
    dprintfx(D_QUEUES, 0, "%s: creating new %s\n", fn, inode ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor");
    auto* m = new M(dir);
    list.insert_last(m);
    return m;
}

}   // namespace

void set_fs_stat_source(FsStatSource source) { g_source = source; }

int fs_stat(const char* path, struct statfs* out) { return g_source ? g_source(path, out) : ::statfs(path, out); }

// Zero or a negative value restores the normal minute.
void set_fs_minute_ms(int ms) { g_minute_ms = ms > 0 ? ms : 60000; }

int fs_minute_ms() { return g_minute_ms; }

FileSystemMonitor::FileSystemMonitor(const string& dir) {
    dirs_.insert(dir);
    (void)refresh();
}

// Ignores a directory already present, so it appears once in the description.
void FileSystemMonitor::addDir(const string& dir) {
    for (int i = 0; i < dirs_.size(); ++i)
        if (dirs_[i] == dir) return;
    dirs_.insert(dir);
}

// Only the first directory is asked, as the others lie on the same file system. On failure errno
// is left for the caller to report.
int FileSystemMonitor::refresh() { return fs_stat(dirs_[0].c_str(), &stats_) == 0 ? 1 : 0; }

bool FileSystemMonitor::same_file_system(const struct statfs& st) const {
    return fsid_word(st, 0) == fsid_word(stats_, 0) && fsid_word(st, 1) == fsid_word(stats_, 1);
}

// Built at the first call and kept from then on; a directory added later does not show up in it.
const string& FileSystemMonitor::description() {
    if (description_.empty()) {
        description_ = string::format("Filesystem ID = %x %x\nDirectory(ies) =", fsid_word(stats_, 0),
                                      fsid_word(stats_, 1));
        for (int i = 0; i < dirs_.size(); ++i) {
            if (i > 0) description_ += ", ";
            description_ += dirs_[i];
        }
    }
    return description_;
}

// A null cursor starts the walk at the head of the list. The do-while makes the expansion a single
// statement, and the argument is pasted as a member call on each threshold.
#define FOR_EACH_THRESHOLD(call)                                                  \
    do {                                                                          \
        UiLink<Threshhold>* c = nullptr;                                          \
        for (Threshhold* t = thresholds_.next(c); t; t = thresholds_.next(c)) t->call; \
    } while (0)

void FileSystemMonitor::setLogs(int on) { FOR_EACH_THRESHOLD(setLogs(on)); }
void FileSystemMonitor::setSavelogs(int on) { FOR_EACH_THRESHOLD(setSavelogs(on)); }
void FileSystemMonitor::setSchedd(int on) { FOR_EACH_THRESHOLD(setSchedd(on)); }
void FileSystemMonitor::setStartd(int on) { FOR_EACH_THRESHOLD(setStartd(on)); }
void FileSystemMonitor::setHistory(int on) { FOR_EACH_THRESHOLD(setHistory(on)); }
void FileSystemMonitor::setReservationHistory(int on) { FOR_EACH_THRESHOLD(setReservationHistory(on)); }

void FileSystemMonitor::test(int64_t reading) {
    string d = description();
    FOR_EACH_THRESHOLD(check(reading, d));
}

#undef FOR_EACH_THRESHOLD

// The destructor does not do this, so whoever deletes a monitor calls it first, as the timer's
// destructor does.
void FileSystemMonitor::delete_thresholds() {
    while (Threshhold* t = thresholds_.delete_first()) delete t;
}

FileSystemMonitor* FileSystemSizeMonitor::create(string& dir, UiList<FileSystemMonitor>& list) {
    return find_or_create<FileSystemSizeMonitor>(
        dir, list, false, "static FileSystemMonitor* FileSystemSizeMonitor::create(String&, UiList<FileSystemMonitor>&)");
}

FileSystemMonitor* FileSystemInodeMonitor::create(string& dir, UiList<FileSystemMonitor>& list) {
    return find_or_create<FileSystemInodeMonitor>(
        dir, list, true,
        "static FileSystemMonitor* FileSystemInodeMonitor::create(String&, UiList<FileSystemMonitor>&)");
}

void FileSystemSizeMonitor::check() {
    static const char* const fn = "virtual void FileSystemSizeMonitor::check()";
    if (!refresh()) {
        int err = errno;
        dprintfx(D_ALWAYS, 0, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n", fn,
                 directory().c_str(), std::strerror(err));
        return;
    }
    // Blocks reserved for the superuser count as free.
    const uint64_t free_bytes = static_cast<uint64_t>(stats_.f_bfree) * static_cast<uint64_t>(stats_.f_bsize);
    // Capped because the thresholds take a signed number: 1000 free blocks of 4096 bytes give
    // 4096000, while a product above INT64_MAX would turn negative in the cast.
    const int64_t reading = free_bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(free_bytes);
    dprintfx(D_QUEUES, 0, "%s: FileSystemMonitor for %s is %s bytes\n", fn, description().c_str(),
             scaled_number(reading, "B").c_str());
    test(reading);
}

void FileSystemInodeMonitor::check() {
    static const char* const fn = "virtual void FileSystemInodeMonitor::check()";
    if (!refresh()) {
        int err = errno;
        dprintfx(D_ALWAYS, 0, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n", fn,
                 directory().c_str(), std::strerror(err));
        return;
    }
    // A plain count of free inodes, so it is logged without a unit.
    const int64_t reading = static_cast<int64_t>(stats_.f_ffree);
    dprintfx(D_QUEUES, 0, "%s: FileSystemMonitor for %s is %s\n", fn, description().c_str(),
             scaled_number(reading, "").c_str());
    test(reading);
}

FileSystemIntervalTimer::FileSystemIntervalTimer(UiList<FileSystemMonitor>& monitors, int minutes)
    : interval_ms_(minutes * fs_minute_ms()) {
    // At least one slot is allocated even for an empty list. Only the pointers are copied, but the
    // timer deletes the monitors from here on, so the caller's list must not free them too.
    monitors_ = new FileSystemMonitor*[monitors.count > 0 ? monitors.count : 1];
    UiLink<FileSystemMonitor>* c = nullptr;
    for (FileSystemMonitor* m = monitors.next(c); m != nullptr; m = monitors.next(c)) monitors_[count_++] = m;
    // The first pass runs on the constructing thread before the interval is set, so it cannot
    // overlap with a timed one.
    work();
    update_interval(interval_ms_);
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
    // Comes first, because a pass still running would use the monitors freed below.
    stop();
    for (int i = 0; i < count_; ++i) {
        monitors_[i]->delete_thresholds();
        delete monitors_[i];
    }
    delete[] monitors_;
}

// The calling thread gives up control for the whole pass, as the file-system calls may block, and
// takes it back afterwards. Without a current Thread there is nothing to give up.
void FileSystemIntervalTimer::work() {
    Thread* self = Thread::current();
    if (self) self->loseControl();
    for (int i = 0; i < count_; ++i) monitors_[i]->check();
    if (self) self->gainControl();
}

// The timer must have been made with new, and nothing may touch it after this call. Waiting before
// the delete lets a running pass finish with its monitors.
void FileSystemIntervalTimer::destroy() {
    update_interval(0);
    wait_till_inactive();
    delete this;
}

void FileSystemIntervalTimer::destroy(void* timer) { static_cast<FileSystemIntervalTimer*>(timer)->destroy(); }
