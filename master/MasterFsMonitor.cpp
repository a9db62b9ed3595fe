// The master's file-system monitor: building the monitors from the configuration, and the switches of logs, save-logs and accounting.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "config/ClusterConfig.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "master/DaemonProcess.h"
#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "master/MasterDaemonOrders.h"
#include "master/Threshhold.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"

namespace {

// "750MB" and the like: a whole number and an optional unit of 1024s.
bool parse_amount(const std::string& word, int64_t& out) {
    // strtoll reports an overflow through errno and never clears it, so an old value would spoil
    // the test below.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(word.c_str(), &end, 10);
    // Refuses a word without leading digits, a number too large for long long and a negative one.
    if (end == word.c_str() || errno != 0 || v < 0) return false;
    std::string unit(end);
    static const char* const kUnits[][2] = {{"", ""}, {"K", "KB"}, {"M", "MB"}, {"G", "GB"}, {"T", "TB"}};
    // The row number is the power of 1024. "750MB" gives v = 750 and row 2, so it is multiplied
    // twice: 768000, then 786432000. A bare number or "B" takes row 0 and stays as it is. The unit
    // must follow the digits directly, for "750 MB" leaves " MB", which matches no row.
    for (int i = 0; i < 5; ++i) {
        if (::strcasecmp(unit.c_str(), kUnits[i][0]) != 0 && ::strcasecmp(unit.c_str(), kUnits[i][1]) != 0 &&
            !(i == 0 && ::strcasecmp(unit.c_str(), "B") == 0))
            continue;
        long long scaled = v;
        for (int k = 0; k < i; ++k) {
            // Tested before multiplying, because a signed overflow would be undefined behaviour.
            if (scaled > INT64_MAX / 1024) return false;
            scaled *= 1024;
        }
        out = scaled;
        return true;
    }
    return false;
}

struct Range {
    int64_t low = 0;
    int64_t high = 0;
};

// A "low, high" keyword; the default of the keyword's table row when it
// does not read as two amounts with low <= high.
Range range_of(const ClusterConfig& cfg, const char* keyword, Range fallback) {
    const std::vector<string>& words = cfg.get_list(keyword);
    Range r;
    // r is filled while the test runs. If the second amount fails, the half-filled r is discarded
    // and both bounds come from the fallback. Equal bounds are accepted.
    if (words.size() == 2 && parse_amount(words[0].c_str(), r.low) && parse_amount(words[1].c_str(), r.high) &&
        r.low <= r.high)
        return r;
    dprintfx(D_ALWAYS, 0, "%s must be two amounts \"low, high\" with low <= high; the default %lld, %lld is used.\n",
             keyword, static_cast<long long>(fallback.low), static_cast<long long>(fallback.high));
    return fallback;
}

// The directory part of a file path: up to and including its last "/".
string directory_of(const string& file) {
    // "/var/spool/history" gives "/var/spool/", a bare "history" gives "." and an empty path stays
    // empty, which start_fs_monitor takes as nothing to watch.
    if (file.empty()) return string();
    const char* s = file.c_str();
    const char* slash = std::strrchr(s, '/');
    if (slash == nullptr) return string(".");
    return string(std::string(s, static_cast<size_t>(slash - s + 1)).c_str());
}

// The two words set separate bits: both give 9, A_RES alone gives 8. In that last case reservation
// history is watched on a schedd machine, but plain history is not.
int accounting_flags(const ClusterConfig& cfg) {
    int flags = 0;
    for (const string& w : cfg.get_list("ACCT")) {
        if (::strcasecmp(w.c_str(), "A_ON") == 0) flags |= 1;
        if (::strcasecmp(w.c_str(), "A_RES") == 0) flags |= 8;
    }
    return flags;
}

}   // namespace

bool Master::savelogsEnabled() {
    std::lock_guard<std::mutex> g(fs_mu_);
    return savelogs_on_;
}

bool Master::takeSavelogMailFlag() {
    // Reading and clearing happen under one lock, so of several callers just one gets true after
    // reconfigCmd has set the flag.
    std::lock_guard<std::mutex> g(fs_mu_);
    bool was = savelog_mail_flag_;
    savelog_mail_flag_ = false;
    return was;
}

// Replaces the file-system timer with one built from the current configuration. Without a
// configuration it returns at once and the old timer stays. Otherwise the old one is removed
// before the interval is read, so an interval below 1 ends the monitoring. The directories that
// apply are then turned into size and inode monitors with their thresholds, and the finished timer
// is stored.
void Master::start_fs_monitor() {
    static const char* const fn = "void Master::start_fs_monitor()";
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    if (!cfg) {
        dprintfx(D_ALWAYS, 0, "%s: Filesystem monitor cannot be started because cluster does not exist\n", fn);
        return;
    }
    FileSystemIntervalTimer* old = nullptr;
    {
        // The pointer is taken and cleared in one step, so two callers cannot both destroy the
        // same timer. The destruction runs outside fs_mu_, normally on a thread of its own.
        std::lock_guard<std::mutex> g(fs_mu_);
        old = fs_timer_;
        fs_timer_ = nullptr;
    }
    if (old != nullptr) {
        int rc = Thread::start(Thread::default_attrs, &FileSystemIntervalTimer::destroy, old, 0,
                               "FileSystemIntervalTimer::destroy");
        // Without the thread the old timer is stopped here.
        if (rc < 0) old->destroy();
    }
    const int interval = cfg->get_int("FS_INTERVAL");
    if (interval < 1) {
        dprintfx(D_QUEUES, 0, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n", fn,
                 interval);
        return;
    }

    // The directories in the order they are watched.
    StanzaRef m = cfg->find_stanza(localName().c_str(), StanzaKind::Machine);
    // Without a machine stanza both are false, which leaves the log and save-log directories as
    // candidates.
    const bool schedd_here = m && m->get_bool("schedd_runs_here");
    const bool startd_here = m && m->get_bool("startd_runs_here");
    const int acct = accounting_flags(*cfg);
    // One candidate directory. role is the setter that marks a monitor as serving this purpose, so
    // a monitor shared by several directories can collect several marks. An empty path skips the
    // entry if skipped has a text; LOG has none and always goes on to create.
    struct Dir {
        string path;
        void (FileSystemMonitor::*role)(int);
        const char* what;        // X of the creation messages
        const char* init;        // "Initializing file system monitor for %s: %s"
        const char* skipped;     // null: never skipped
    };
    // An entry that does not apply here gets an empty path, so the loop below needs a single test.
    // savelogsEnabled() locks fs_mu_, so this must not be reached with that mutex held.
    Dir dirs[] = {
        {cfg->get_string("LOG"), &FileSystemMonitor::setLogs, "log files", "log directory", nullptr},
        {savelogsEnabled() ? cfg->get_string("SAVELOGS") : string(), &FileSystemMonitor::setSavelogs,
         "savelog files", "savelogs directory", "savelogs is empty -- will not monitor\n"},
        {schedd_here ? cfg->get_string("SPOOL") : string(), &FileSystemMonitor::setSchedd, "spool",
         "spool directory", "Schedd not running here -- will not monitor spool\n"},
        {startd_here ? cfg->get_string("EXECUTE") : string(), &FileSystemMonitor::setStartd, "executable files",
         "execute directory", "Startd not running here -- will not monitor execute directory\n"},
        {schedd_here && (acct & 1) ? directory_of(cfg->get_string("HISTORY")) : string(),
         &FileSystemMonitor::setHistory, "history directory", "history directory",
         "Accounting not enabled here -- will not monitor history file\n"},
        {schedd_here && (acct & 8) ? directory_of(cfg->get_string("RESERVATION_HISTORY")) : string(),
         &FileSystemMonitor::setReservationHistory, "reservation history directory", "reservation history directory",
         "Reservation accounting not enabled here -- will not monitor reservation history file\n"},
    };

    // The fallbacks are in bytes: 750LL << 20 is 786432000, just what parse_amount makes of
    // "750MB". The inode ranges further down are plain counts.
    const Range size_notify = range_of(*cfg, "FS_NOTIFY", {750LL << 20, 1LL << 30});
    const Range size_suspend = range_of(*cfg, "FS_SUSPEND", {500LL << 20, 750LL << 20});
    const Range size_terminate = range_of(*cfg, "FS_TERMINATE", {100LL << 20, 200LL << 20});
    const Range inode_notify = range_of(*cfg, "INODE_NOTIFY", {1000, 1500});
    const Range inode_suspend = range_of(*cfg, "INODE_SUSPEND", {500, 750});
    const Range inode_terminate = range_of(*cfg, "INODE_TERMINATE", {50, 100});
    auto b = [](int64_t v) { return scaled_number(v, "B"); };
    auto n = [](int64_t v) { return scaled_number(v, ""); };
    dprintfx(D_QUEUES, 0,
             "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n"
             "\tFilesystem Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes "
             "to %s bytes \n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes "
             "to %s bytes \n\tInode Size Terminate range = %s bytes to %s bytes \n",
             fn, interval, interval == 1 ? "" : "s", b(size_notify.low).c_str(), b(size_notify.high).c_str(),
             b(size_suspend.low).c_str(), b(size_suspend.high).c_str(), b(size_terminate.low).c_str(),
             b(size_terminate.high).c_str(), n(inode_notify.low).c_str(), n(inode_notify.high).c_str(),
             n(inode_suspend.low).c_str(), n(inode_suspend.high).c_str(), n(inode_terminate.low).c_str(),
             n(inode_terminate.high).c_str());

    // Size and inode monitors are gathered apart, because create looks for an existing monitor in
    // the list it is given, and the counts are compared per list.
    UiList<FileSystemMonitor> sizes, inodes;
    for (Dir& d : dirs) {
        if (d.path.empty() && d.skipped) {
            dprintfx(D_QUEUES, 0, "%s", d.skipped);
            continue;
        }
        dprintfx(D_QUEUES, 0, "Initializing file system monitor for %s: %s\n", d.init, d.path.c_str());
        // create may return a monitor already in the list, and the count tells which it was. If
        // log and spool share one, the count goes from 0 to 1 and then stays at 1: the second turn
        // adds no thresholds, which would otherwise act twice, but still sets its own role.
        int before = sizes.count;
        if (FileSystemMonitor* fm = FileSystemSizeMonitor::create(d.path, sizes)) {
            if (sizes.count > before) {
                fm->addThreshhold(new TerminateThreshhold(this, "File System Size", "B", size_terminate.low,
                                                          size_terminate.high));
                fm->addThreshhold(new SuspendThreshhold(this, "File System Size", "B", size_suspend.low,
                                                        size_suspend.high));
                fm->addThreshhold(new NotifyThreshhold(this, "File System Size", "B", size_notify.low,
                                                       size_notify.high));
                dprintfx(D_QUEUES, 0, "Create filesystem object for %s\n", d.what);
            } else {
                dprintfx(D_QUEUES, 0, "Found existing filesystem object for %s\n", d.what);
            }
            (fm->*d.role)(1);
        }
        before = inodes.count;
        if (FileSystemMonitor* fm = FileSystemInodeMonitor::create(d.path, inodes)) {
            if (inodes.count > before) {
                fm->addThreshhold(new TerminateThreshhold(this, "Available Inodes", "", inode_terminate.low,
                                                          inode_terminate.high));
                fm->addThreshhold(new SuspendThreshhold(this, "Available Inodes", "", inode_suspend.low,
                                                        inode_suspend.high));
                fm->addThreshhold(new NotifyThreshhold(this, "Available Inodes", "", inode_notify.low,
                                                       inode_notify.high));
                dprintfx(D_QUEUES, 0, "Create inode object for %s\n", d.what);
            } else {
                dprintfx(D_QUEUES, 0, "Found existing inode object for %s\n", d.what);
            }
            (fm->*d.role)(1);
        }
    }
    while (FileSystemMonitor* fm = inodes.delete_first()) sizes.insert_last(fm);
    // The timer gets both kinds in one list. Emptying that list afterwards unlinks the entries
    // without deleting the monitors, which the timer goes on using.
    auto* timer = new FileSystemIntervalTimer(sizes, interval);
    while (sizes.delete_first() != nullptr) {
    }
    // The mutex is taken just to store the finished timer; the building above runs without it.
    std::lock_guard<std::mutex> g(fs_mu_);
    fs_timer_ = timer;
}

// Returns the earlier state of the master's own log, 1 for on and 0 for off, and 1 if there is no
// default printer. The daemons get the order in any case, even when the master's log is already in
// the wanted state.
int Master::enableLogs(int on) {
    // Bit i stands for table slot i. Each daemon gets an order object of its own, since the object
    // counts its own retries.
    const unsigned slots = table_slots();
    for (int i : {STARTD, SCHEDD, NEGOTIATOR, REGMGR})
        if (slots & (1u << i)) queue_to_daemon(i, new BinaryControlCommand(kLogsSwitch, on));
    if (Printer::defPrinter() == nullptr) return 1;
    // The log is switched by this operation only; the switch and the
    // record of it change together.
    std::lock_guard<std::mutex> g(log_switch_mu_);
    const bool was_on = logs_on_;
    if (was_on && on == 0) {
        // The farewell must be written before printing is disabled, and the resuming line after it
        // is enabled, or neither would reach the log.
        dprintfx(D_ALWAYS, 0, "Logs being turned off\n\n--------------------\n\n");
        Printer::disablePrint();
        logs_on_ = false;
    } else if (!was_on && on != 0) {
        Printer::enablePrint();
        logs_on_ = true;
        dprintfx(D_ALWAYS, 0, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was_on ? 1 : 0;
}

void Master::enableSavelogs(int on) {
    const unsigned slots = table_slots();
    for (int i : {STARTD, SCHEDD, NEGOTIATOR, REGMGR})
        if (slots & (1u << i)) queue_to_daemon(i, new BinaryControlCommand(kSavelogsSwitch, on));
    // The orders have gone out by now, so the daemons hear of the change even when the master has
    // no configuration and leaves its own flag alone.
    if (!configuration()) return;
    dprintfx(D_ALWAYS, 0, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
    std::lock_guard<std::mutex> g(fs_mu_);
    // The running timer is not touched; start_fs_monitor reads the flag when it next builds the
    // monitors.
    savelogs_on_ = on != 0;
}

void Master::enableAccounting(int on) {
    // The master keeps no accounting state of its own, so without a schedd in the table the
    // request has no effect.
    if (table_slots() & (1u << SCHEDD)) queue_to_daemon(SCHEDD, new BinaryControlCommand(kAccountingSwitch, on));
}

void Master::enableReservationAccounting(int on) {
    if (table_slots() & (1u << SCHEDD))
        queue_to_daemon(SCHEDD, new BinaryControlCommand(kReservationAccountingSwitch, on));
}
