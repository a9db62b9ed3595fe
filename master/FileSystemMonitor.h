// The file-system monitor: one size and one inode monitor per file system that holds a daemon directory, checked by an interval timer.
#pragma once

#include <sys/vfs.h>

#include <cstdint>

#include "thread/IntervalTimer.h"
#include "util/String.h"
#include "util/UiList.h"
#include "stream/Vector.h"

class Threshhold;

// Where the monitor's file-system statistics come from: statfs, unless a
// test program installs its own source (tests/master), which keeps the real
// statistics but feeds the free figures.
using FsStatSource = int (*)(const char* path, struct statfs* out);
void set_fs_stat_source(FsStatSource source);
int fs_stat(const char* path, struct statfs* out);
// Milliseconds per minute of the monitor interval (60000; a test program
// shortens it).
void set_fs_minute_ms(int ms);
int fs_minute_ms();

class FileSystemMonitor {
public:
    explicit FileSystemMonitor(const string& dir);
    virtual ~FileSystemMonitor() = default;
    virtual void check() = 0;

    void addDir(const string& dir);
    void addThreshhold(Threshhold* t) { thresholds_.insert_last(t); }
    // 1 when the statistics of directory 0 could be read again.
    int refresh();

    void setLogs(int on);
    void setSavelogs(int on);
    void setSchedd(int on);
    void setStartd(int on);
    void setHistory(int on);
    void setReservationHistory(int on);

    const string& directory() const { return dirs_[0]; }
    const string& description();
    bool same_file_system(const struct statfs& st) const;
    const struct statfs& stats() const { return stats_; }
    // Frees the thresholds (the list only points at them).
    void delete_thresholds();

protected:
    // One pass: the reading tested by every threshold, in list order.
    void test(int64_t reading);

    Vector<string> dirs_{0, 5};
    UiList<Threshhold> thresholds_;
    string description_;
    struct statfs stats_ {};
};

class FileSystemSizeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    void check() override;
    // The monitor of `list` that watches dir's file system (dir added to
    // it), else a new one appended to the list; null when statfs fails.
    static FileSystemMonitor* create(string& dir, UiList<FileSystemMonitor>& list);
};

class FileSystemInodeMonitor : public FileSystemMonitor {
public:
    using FileSystemMonitor::FileSystemMonitor;
    void check() override;
    // As the size monitor's; also null on a file system without an inode limit.
    static FileSystemMonitor* create(string& dir, UiList<FileSystemMonitor>& list);
};

// Runs one pass at construction, then one per interval on its own thread.
// It owns its monitors and their thresholds.
class FileSystemIntervalTimer : public IntervalTimer {
public:
    FileSystemIntervalTimer(UiList<FileSystemMonitor>& monitors, int minutes);
    ~FileSystemIntervalTimer() override;
    void IntervalAction() override { work(); }
    void work();
    // Stops the timer, waits for a running pass, deletes it.
    void destroy();
    static void destroy(void* timer);

private:
    int interval_ms_;
    FileSystemMonitor** monitors_ = nullptr;
    int count_ = 0;
};
