// Manager failover: the failover thread that runs each family's role (ManagerRole), the timers' ticks, and the queues to the active managers.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/ClusterConfig.h"
#include "config/Stanza.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "master/CMRTimer.h"
#include "master/DaemonProcess.h"
#include "master/ManagerTransactions.h"
#include "master/Master.h"
#include "thread/LockGuard.h"

// Runs manager failover as a queue of events worked off by one thread. Timer ticks and other
// callers post an event with a family and a name; failover_loop takes them in order and passes
// them to that family's ManagerRole, or to all three roles for Setup and Reconfig. Counts of
// posted and finished events let runFailover wait for its own. The rest queues transactions to the
// current managers, starts and stops a manager's slot in the daemon table, and keeps the small
// files that record a manager's name.
void CMRTimer::IntervalAction() {
    if (Master::theMaster) Master::theMaster->postFailover(Master::FailoverEvent::Tick);
}

void RESDRTimer::IntervalAction() {
    if (Master::theMaster) Master::theMaster->postFailover(ManagerFamily::Resource, Master::FailoverEvent::Tick);
}

void RegMgrRTimer::IntervalAction() {
    if (Master::theMaster) Master::theMaster->postFailover(ManagerFamily::Region, Master::FailoverEvent::Tick);
}

void Master::postFailover(FailoverEvent e, const string& name) { postFailover(ManagerFamily::Central, e, name); }

void Master::postFailover(ManagerFamily f, FailoverEvent e, const string& name) {
    std::lock_guard<std::mutex> g(failover_mu_);
    if (failover_stop_) return;
    // The thread starts with the first event. As this happens under failover_mu_, two posters
    // cannot both start one, and after failover_stop_ none is started.
    if (!failover_thread_.joinable()) failover_thread_ = std::thread([this] { failover_loop(); });
    failover_events_.push_back(FailoverPost{e, name, f});
    ++failover_posted_;
    failover_cv_.notify_all();
}

// Posts the event and waits until it has been handled. The count serves as a ticket: if 4 events
// were posted before, mine is 5, and the wait ends when failover_done_ reaches 5, so the earlier
// ones are finished too. A stop also ends the wait, even if the event never ran. It must not be
// called on the failover thread, which would wait for itself.
void Master::runFailover(FailoverEvent e) {
    uint64_t mine;
    {
        std::lock_guard<std::mutex> g(failover_mu_);
        if (failover_stop_) return;
        if (!failover_thread_.joinable()) failover_thread_ = std::thread([this] { failover_loop(); });
        failover_events_.push_back(FailoverPost{e, string(), ManagerFamily::Central});
        mine = ++failover_posted_;
        failover_cv_.notify_all();
    }
    std::unique_lock<std::mutex> g(failover_mu_);
    failover_cv_.wait(g, [&] { return failover_stop_ || failover_done_ >= mine; });
}

void Master::failover_loop() {
    for (;;) {
        FailoverPost ev{FailoverEvent::Tick, string(), ManagerFamily::Central};
        bool hold_due = false;
        // The earliest hold of the three families; only this thread sets them.
        time_t hold = 0;
        // A holdUntil() of 0 means no hold. With holds of 0, 500 and 300 the loop passes over the
        // first, takes 500 and ends with 300.
        for (ManagerRole* r : {&cm_role_, &resd_role_, &regmgr_role_})
            if (r->holdUntil() != 0 && (hold == 0 || r->holdUntil() < hold)) hold = r->holdUntil();
        {
            std::unique_lock<std::mutex> g(failover_mu_);
            auto ready = [&] { return failover_stop_ || !failover_events_.empty(); };
            if (hold != 0) {
                auto until = std::chrono::system_clock::from_time_t(hold);
                // With a predicate, wait_until returns false only if the time is up and nothing is
                // ready. A queued event therefore goes before an expired hold, which is dealt with
                // once the queue is empty.
                if (!failover_cv_.wait_until(g, until, ready)) hold_due = true;
            } else {
                failover_cv_.wait(g, ready);
            }
            // Events still queued are dropped at a stop.
            if (failover_stop_) return;
            if (!hold_due) {
                ev = failover_events_.front();
                failover_events_.erase(failover_events_.begin());
            }
        }
        if (hold_due) {
            const time_t now = ::time(nullptr);
            for (ManagerRole* r : {&cm_role_, &resd_role_, &regmgr_role_}) r->end_hold_if_due(now);
            // An ended hold was never posted, so it must not reach the count below: that would
            // release a runFailover waiter one event too early.
            continue;
        }
        // The event is handled with failover_mu_ free, so code called from here can post further
        // events; posting takes that mutex, which is not recursive.
        if (ev.event == FailoverEvent::Setup) {
            for (ManagerRole* r : {&cm_role_, &resd_role_, &regmgr_role_}) r->init();
        } else if (ev.event == FailoverEvent::Reconfig) {
            for (ManagerRole* r : {&cm_role_, &resd_role_, &regmgr_role_}) r->leave_before_reconfig();
        } else if (ev.event == FailoverEvent::ScheddTimer) {
            resd_schedd_timer();
        } else if (ev.event == FailoverEvent::ScheddRequest) {
            queueResourceManager(new GetActiveScheddsOutboundTransaction(schedd_list_));
        } else {
            ManagerRole& r = role(ev.family);
            switch (ev.event) {
                case FailoverEvent::Tick: r.tick(); break;
                case FailoverEvent::Heartbeat: r.heartbeat(ev.name); break;
                case FailoverEvent::Notify: r.notify(ev.name); break;
                case FailoverEvent::Timeout: r.timeout(ev.name); break;
                case FailoverEvent::Request: r.request(ev.name); break;
                case FailoverEvent::Retiring: r.retiring(ev.name); break;
                case FailoverEvent::LocalUp: r.sendNotifications(); break;
                default: break;
            }
        }
        std::lock_guard<std::mutex> g(failover_mu_);
        ++failover_done_;
        failover_cv_.notify_all();
    }
}

void Master::stop_failover() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(failover_mu_);
        failover_stop_ = true;
        failover_cv_.notify_all();
        // The handle is moved out so that the join happens without failover_mu_, which the loop
        // needs in order to see the stop. A second caller finds nothing to join.
        t.swap(failover_thread_);
    }
    // A thread cannot join itself, so a stop made on the failover thread detaches it instead.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
    // The timers belong to the failover thread until it has ended; their
    // ticks are ignored from here on.
    for (ManagerRole* r : {&cm_role_, &resd_role_, &regmgr_role_}) r->stop_timer();
    if (schedd_timer_) schedd_timer_->stop();
}

namespace {

bool same_machine(const string& a, const string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

int queue_to_manager_daemon(const string& machine, DaemonKind kind, OutboundTransAction* t) {
    Machine* m = machine.empty() ? nullptr : Machine::get_machine(machine.c_str());
    if (m == nullptr) {
        // With no machine to send to, a count of 0 means that nobody else will free the
        // transaction, so it is deleted here; otherwise its holders keep it.
        if (t->display_ref() == 0) delete t;
        return 0;
    }
    const int rc = m->queueTransaction(kind, t);
    m->rel_ref("queue_to_manager_daemon");
    return rc;
}

}   // namespace

int Master::queueResourceManager(OutboundTransAction* t) {
    return queue_to_manager_daemon(resd_role_.current(), DaemonKind::ResourceMgr, t);
}

int Master::queueRegionalManager(OutboundTransAction* t) {
    return queue_to_manager_daemon(regmgr_role_.current(), DaemonKind::RegionMgr, t);
}

void Master::resd_schedd_timer() {
    // failover_loop makes this call, so the timer is created on first use without a lock.
    if (!schedd_timer_) schedd_timer_ = std::make_unique<ScheddHostTimer>(schedd_list_);
    if (resd_role_.state() == 2) {
        schedd_timer_->update_interval(ScheddHostTimer::kFirstMs);
        schedd_timer_->wakeup();
    } else if (cm_role_.state() != 2 || !(cm_role_.roles() & 0x40)) {
        // An alternate that took over as central manager keeps asking.
        schedd_timer_->update_interval(0);
    }
}

string Master::currentCM() { return cm_role_.current(); }

bool Master::isListedCM(const string& name) { return cm_role_.isListed(name); }

bool Master::hasOwnMaster(const string& machine) {
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    StanzaRef st = cfg ? cfg->find_stanza(machine.c_str(), StanzaKind::Machine) : StanzaRef();
    const string host = st ? st->get_string("startd_host") : string();
    // No stanza or no startd_host counts as having an own master. The comparison ignores case:
    // "NodeA" for machine "nodea" gives true, a different host false.
    return host.empty() || same_machine(host, machine);
}

void Master::startManagerDaemon(int index) {
    static const char* const fn = "void Master::startCentralManager()";
    // shutting_down_lock_ comes before daemon_list_lock_, as in moveDaemons; taking them the other
    // way round could deadlock. A filled slot is not started twice but validated again and, if
    // that gives 1, reconfigured.
    ReadGuard sg(shutting_down_lock_, fn);
    if (shutting_down_ != 0) return;
    WriteGuard g(daemon_list_lock_, fn);
    DaemonProcess*& slot = daemons_[index];
    if (slot == nullptr) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(index);
        if (d == nullptr) return;
        d->get_ref(fn);
        if (d->validate() == 1) {
            slot = d;
            d->startDaemonThread();
        } else {
            d->rel_ref(fn);
        }
        return;
    }
    int v;
    {
        WriteGuard dl(slot->daemonLock(), fn);
        v = slot->validate();
    }
    if (v == 1) slot->reconfigDaemon();
}

void Master::stopManagerDaemon(int index) {
    static const char* const fn = "void Master::stopCentralManager()";
    DaemonProcess* d = nullptr;
    {
        WriteGuard g(daemon_list_lock_, fn);
        d = daemons_[index];
        // The slot is emptied under the lock, but the wait comes after it, so other users of the
        // table are not held up while the daemon ends.
        daemons_[index] = nullptr;
        if (d != nullptr) d->terminateDaemon();
    }
    if (d == nullptr) return;
    d->ended().wait();
    d->rel_ref(fn);
}

void write_manager_record(const string& dir_name, const char* file, const string& name) {
    if (dir_name.empty()) return;
    // Written by root into a directory others may share: no link is
    // followed, and readers see the old record or the new one, whole.
    int dir = ::open(dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot open the directory %s for %s: %s\n", dir_name.c_str(), file,
                 std::strerror(errno));
        return;
    }
    // A leftover from an interrupted write is removed first, since O_EXCL refuses a name that
    // exists.
    const std::string tmp = std::string(file) + ".new";
    (void)::unlinkat(dir, tmp.c_str(), 0);
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
        const std::string text = std::string(name.c_str()) + "\n";
        // The mode given to openat is cut by the umask (077 would turn 0644 into 0600), so fchmod
        // sets it again. fsync comes before the rename so that the final name does not point to
        // data not yet on disk.
        ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
             ::fsync(fd) == 0;
        // close stands first so that the descriptor is closed even when the write failed.
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::renameat(dir, tmp.c_str(), dir, file) == 0;
        if (!ok) (void)::unlinkat(dir, tmp.c_str(), 0);
    }
    if (!ok) dprintfx(D_ALWAYS, 0, "Cannot write %s/%s: %s\n", dir_name.c_str(), file, std::strerror(errno));
    ::close(dir);
}

void remove_manager_record(const string& dir_name, const char* file) {
    if (dir_name.empty()) return;
    int dir = ::open(dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened, or a file already gone, is passed over silently.
    if (dir < 0) return;
    (void)::unlinkat(dir, file, 0);
    ::close(dir);
}
