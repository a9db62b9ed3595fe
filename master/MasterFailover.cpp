// Manager failover: the primary and its alternates heartbeat, an alternate takes over when those before it fall silent and stands down when one comes back; the central manager's here, the others' in ManagerRole.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "api/TextServices.h"
#include "config/ClusterConfig.h"
#include "config/Stanza.h"
#include "daemon/DaemonSettings.h"
#include "daemon/ZVXErrorLog.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "master/CMRTimer.h"
#include "master/DaemonProcess.h"
#include "master/ManagerTransactions.h"
#include "master/Master.h"
#include "thread/LockGuard.h"

namespace {

constexpr const char* kSource = "master/Master";
constexpr unsigned kCmErrorCode = 0xEF583C1A;
constexpr const char* kCmRecordFile = "Quorx_CM";
// How long the primary holds its negotiator back after its set-up while an
// alternate that took over may still be standing down: the interval, kept
// within these bounds.
constexpr int kMinHoldS = 5;
constexpr int kMaxHoldS = 10;
// An alternate looks at the heartbeats every second, so it takes over
// within a second of the timeout.
constexpr int kStandbyTickMs = 1000;

bool same_machine(const string& a, const string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

void queue_to_master(const string& machine, OutboundTransAction* t) {
    Machine* m = Machine::get_machine(machine.c_str());
    if (m == nullptr) {
        delete t;
        return;
    }
    m->queueTransaction(DaemonKind::Master, t);
    m->rel_ref("queue_to_master");
}

}   // namespace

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
    if (!failover_thread_.joinable()) failover_thread_ = std::thread([this] { failover_loop(); });
    failover_events_.push_back(FailoverPost{e, name, f});
    ++failover_posted_;
    failover_cv_.notify_all();
}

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
        for (time_t h : {cm_hold_until_, resd_role_.holdUntil(), regmgr_role_.holdUntil()})
            if (h != 0 && (hold == 0 || h < hold)) hold = h;
        {
            std::unique_lock<std::mutex> g(failover_mu_);
            auto ready = [&] { return failover_stop_ || !failover_events_.empty(); };
            if (hold != 0) {
                auto until = std::chrono::system_clock::from_time_t(hold);
                if (!failover_cv_.wait_until(g, until, ready)) hold_due = true;
            } else {
                failover_cv_.wait(g, ready);
            }
            if (failover_stop_) return;
            if (!hold_due) {
                ev = failover_events_.front();
                failover_events_.erase(failover_events_.begin());
            }
        }
        if (hold_due) {
            const time_t now = ::time(nullptr);
            if (cm_hold_until_ != 0 && cm_hold_until_ <= now)
                end_hold("no alternate claimed to be the central manager");
            if (resd_role_.holdUntil() != 0 && resd_role_.holdUntil() <= now)
                resd_role_.end_hold("no alternate claimed to be the resource manager");
            if (regmgr_role_.holdUntil() != 0 && regmgr_role_.holdUntil() <= now)
                regmgr_role_.end_hold("no alternate claimed to be the region manager");
            continue;
        }
        if (ev.event == FailoverEvent::Setup) {
            cmr_init();
            resdr_init();
            regmgrr_init();
        } else if (ev.event == FailoverEvent::Reconfig) {
            // An active alternate hands back before the configuration is read again.
            if ((cm_roles_ & 0x40) && cm_state_ == 2) exit_CM_state(0);
            resd_role_.leave_before_reconfig();
            regmgr_role_.leave_before_reconfig();
        } else if (ev.event == FailoverEvent::ScheddTimer) {
            resd_schedd_timer();
        } else if (ev.event == FailoverEvent::ScheddRequest) {
            queueResourceManager(new GetActiveScheddsOutboundTransaction(schedd_list_));
        } else if (ev.family != ManagerFamily::Central) {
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
        } else {
            switch (ev.event) {
                case FailoverEvent::Tick: cmrTick(); break;
                case FailoverEvent::Heartbeat: cm_heartbeat(ev.name); break;
                case FailoverEvent::Notify: cm_notify(ev.name); break;
                case FailoverEvent::Timeout: cm_timeout(ev.name); break;
                case FailoverEvent::Request: cm_request(ev.name); break;
                case FailoverEvent::Retiring: cm_retiring(ev.name); break;
                case FailoverEvent::LocalUp: sendCMnotifications(); break;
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
        t.swap(failover_thread_);
    }
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
    // The timers belong to the failover thread until it has ended; their
    // ticks are ignored from here on.
    if (cmr_timer_) cmr_timer_->stop();
    resd_role_.stop_timer();
    regmgr_role_.stop_timer();
    if (schedd_timer_) schedd_timer_->stop();
}

namespace {

int queue_to_manager_daemon(const string& machine, DaemonKind kind, OutboundTransAction* t) {
    Machine* m = machine.empty() ? nullptr : Machine::get_machine(machine.c_str());
    if (m == nullptr) {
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
    if (!schedd_timer_) schedd_timer_ = std::make_unique<ScheddHostTimer>(schedd_list_);
    if (resd_role_.state() == 2) {
        schedd_timer_->update_interval(ScheddHostTimer::kFirstMs);
        schedd_timer_->wakeup();
    } else if (cm_state_ != 2 || !(cm_roles_ & 0x40)) {
        // An alternate that took over as central manager keeps asking.
        schedd_timer_->update_interval(0);
    }
}

string Master::currentCM() {
    std::lock_guard<std::mutex> g(failover_mu_);
    return current_cm_;
}

bool Master::isListedCM(const string& name) {
    std::lock_guard<std::mutex> g(failover_mu_);
    return std::any_of(cm_list_.begin(), cm_list_.end(), [&](const string& c) { return same_machine(c, name); });
}

void Master::cmr_init() {
    const time_t now = ::time(nullptr);
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    if (!cfg) return;
    const std::vector<string> list = cfg->central_managers();
    const string me = localName();
    int interval, timeout;
    {
        std::lock_guard<std::mutex> g(params_mu_);
        interval = cm_heartbeat_;
        timeout = cm_timeout_;
    }
    cm_state_ = 0;
    cm_own_index_ = 0;
    cm_last_known_ = 0;
    cm_roles_ = 0;
    cm_primary_ = 0;
    cm_hold_until_ = 0;
    {
        std::lock_guard<std::mutex> g(failover_mu_);
        cm_list_ = list;
        current_cm_ = list.empty() ? string() : list.front();
    }
    // -q keeps the start-up quiet about the central manager.
    dprintfx(quietmode ? D_QUEUES : D_ALWAYS, 0, "CentralManager = %s\n", list.empty() ? "" : list.front().c_str());
    cm_record_dir_ = cfg->get_string("LOG");
    remove_cm_rec();
    QxNetProcess::cmChange(list.empty() ? string() : list.front());
    if (!list.empty() && same_machine(list.front(), me)) {
        cm_roles_ |= 0x1;
        cm_state_ = 2;
        cm_state_changed_ = now;
        cm_primary_ = 1;
        dprintfx(D_QUEUES, 0, "Primary CM machine is %s\n", me.c_str());
    } else {
        for (const string& c : list) {
            if (!same_machine(c, me)) continue;
            cm_roles_ |= 0x40;
            dprintfx(D_QUEUES, 0, "%s is an alternate CM machine \n", me.c_str());
            break;
        }
    }
    if (cm_roles_ & 0x40) {
        int v = -1;
        if (DaemonProcess* d = DaemonProcess::allocateDaemonProcess(NEGOTIATOR)) {
            d->get_ref("void Master::cmr_init()");
            v = d->validate();
            d->rel_ref("void Master::cmr_init()");
        }
        if (v != 1) {
            dprintfx(D_ALWAYS, 0, "%s is unable to serve as alternate central manager\n", me.c_str());
            ZVXErrorLog(kCmErrorCode, kSource, 0, "1", "%s is unable to serve as alternate Central Manager",
                        me.c_str());
            string subject;
            dprintfToBuf(subject, D_CATALOG | 0x2, 20, 32, "Quorix Problem\n");
            mail_to_admin(subject.c_str(), "Machine is unable to serve as an alternate central manager", 5);
            cm_roles_ &= ~0x40;
        } else {
            cm_state_ = 1;
            cm_state_changed_ = now;
        }
    }
    cmr_list_.clear();
    for (size_t i = 0; i < list.size(); ++i) {
        CMRentry e;
        e.name = list[i];
        e.last_heard = now;
        e.alive = 1;
        cmr_list_.push_back(e);
        if (same_machine(list[i], me)) cm_own_index_ = static_cast<int>(i);
        dprintfx(D_QUEUES, 0, "Adding machine %s to cmr_list\n", list[i].c_str());
    }
    cmr_last_check_ = now;
    if (!cmr_timer_) cmr_timer_ = std::make_unique<CMRTimer>();
    if (cm_primary_) {
        // A primary that comes back while an alternate runs the negotiator
        // starts its own only once that one has stood down: its heartbeats
        // go out now, and the alternate's retiring notice ends the hold.
        const bool running = (table_slots() & (1u << NEGOTIATOR)) != 0;
        if (list.size() > 1 && !running && no_daemons_count_ == 0) {
            cm_hold_until_ = now + std::clamp(interval, kMinHoldS, kMaxHoldS);
            cm_runs_here_ = false;
            dprintfx(D_ALWAYS, 0, "The negotiator starts once no alternate runs one (at the latest in %d s).\n",
                     static_cast<int>(cm_hold_until_ - now));
        } else {
            cm_runs_here_ = true;
        }
        cmr_last_sent_ = now;
        send_cm_heartbeats();
        cmr_timer_->update_interval(interval * 1000);
    } else if (cm_roles_ & 0x40) {
        cm_runs_here_ = false;
        cmr_timer_->update_interval(kStandbyTickMs);
    } else {
        cm_runs_here_ = false;
    }
    (void)timeout;
}

void Master::end_hold(const char* why) {
    if (cm_hold_until_ == 0) return;
    cm_hold_until_ = 0;
    if (!cm_primary_ || cm_state_ != 2) return;
    dprintfx(D_ALWAYS, 0, "The negotiator is started: %s.\n", why);
    cm_runs_here_ = true;
    startCentralManager();
}

void Master::cmrTick() {
    const time_t now = ::time(nullptr);
    int interval;
    {
        std::lock_guard<std::mutex> g(params_mu_);
        interval = cm_heartbeat_;
    }
    dprintfx(D_QUEUES, 0, "Entering %s at %d.\n", "virtual void CMRTimer::IntervalAction()", static_cast<int>(now));
    if (cm_state_ == 1) {
        dprintfx(D_QUEUES, 0, "In stand-by state, Last heartbeat check was at %d.\n", static_cast<int>(cmr_last_check_));
        dprintfx(D_QUEUES, 0, "Checking for heartbeat.\n");
        cmr_last_check_ = now;
        check_on_cm(now);
    }
    if (cm_state_ == 2) {
        dprintfx(D_QUEUES, 0, "In active state, Last heartbeat was sent at %d.\n", static_cast<int>(cmr_last_sent_));
        // A tick may come a little early; a beat per tick keeps the later
        // entries' view within one interval.
        if (now - cmr_last_sent_ >= interval - 1) {
            dprintfx(D_QUEUES, 0, "Queuing heartbeats.\n");
            cmr_last_sent_ = now;
            send_cm_heartbeats();
        }
    }
}

void Master::check_on_cm(time_t now) {
    int timeout;
    {
        std::lock_guard<std::mutex> g(params_mu_);
        timeout = cm_timeout_;
    }
    for (int i = 0; i < cm_own_index_ && i < static_cast<int>(cmr_list_.size()); ++i)
        if (now - cmr_list_[i].last_heard >= timeout) cmr_list_[i].alive = 0;
    if (cm_last_known_ < 0 || cm_last_known_ >= static_cast<int>(cmr_list_.size())) return;
    if (cmr_list_[cm_last_known_].alive) return;
    dprintfx(D_ALWAYS, 0, "NOT receiving heartbeat from central manager %s\n", cmr_list_[cm_last_known_].name.c_str());
    if (cm_last_known_ + 1 == cm_own_index_)
        enter_CM_state();
    else
        ++cm_last_known_;
}

void Master::enter_CM_state() {
    const string me = localName();
    dprintfx(D_ALWAYS, 0, "Alternate central manager %s will become an active central manager\n", me.c_str());
    ZVXErrorLog(kCmErrorCode, kSource, 0, "1", "Alternate Central Manager %s will become an active Central Manager.",
                me.c_str());
    int interval;
    {
        std::lock_guard<std::mutex> g(params_mu_);
        interval = cm_heartbeat_;
    }
    cm_runs_here_ = true;
    startCentralManager();
    changeLastKnownCM(me);
    updateCMRentry(cm_own_index_);
    cmr_timer_->update_interval(interval * 1000);
    cmr_last_sent_ = ::time(nullptr);
    send_cm_heartbeats();
    cm_state_ = 2;
    cm_state_changed_ = ::time(nullptr);
    if (!schedd_timer_) schedd_timer_ = std::make_unique<ScheddHostTimer>(schedd_list_);
    schedd_timer_->update_interval(ScheddHostTimer::kFirstMs);
    string subject, text;
    dprintfToBuf(subject, D_CATALOG | 0x2, 20, 32, "Quorix Problem\n");
    dprintfToBuf(text, D_CATALOG | 0x2, 20, 40, "Central manager recovery took place");
    mail_to_admin(subject.c_str(), text.c_str(), 20);
}

void Master::exit_CM_state(int index) {
    const string me = localName();
    if (index < 0 || index >= static_cast<int>(cmr_list_.size())) return;
    dprintfx(D_ALWAYS, 0, "Alternate central manager %s will return to stand-by state\n", me.c_str());
    ZVXErrorLog(kCmErrorCode, kSource, 0, "1", "Alternate Central Manager %s will return to stand-by state",
                me.c_str());
    cm_state_ = 1;
    cm_state_changed_ = ::time(nullptr);
    updateCMRentry(index);
    cm_runs_here_ = false;
    // The negotiator is gone before the one that is back hears of it, so the
    // two never dispatch at the same time.
    stopCentralManager();
    const string back = cmr_list_[index].name;
    dprintfx(D_QUEUES, 0, "Master::exit_CM_state - about to send CM_RETIRING to %s\n", back.c_str());
    queue_to_master(back, new CMretiringCommandOut());
    cmr_last_check_ = ::time(nullptr);
    cmr_timer_->update_interval(kStandbyTickMs);
    if (schedd_timer_) schedd_timer_->update_interval(0);
    string subject, text;
    dprintfToBuf(subject, D_CATALOG | 0x2, 20, 41, "Quorix Information\n");
    dprintfToBuf(text, D_CATALOG | 0x2, 20, 42, "Alternate central manager returned to stand-by state");
    mail_to_admin(subject.c_str(), text.c_str(), 20);
}

void Master::updateCMRentry(int index) {
    if (index < 0 || index >= static_cast<int>(cmr_list_.size())) return;
    cm_last_known_ = index;
    cmr_list_[index].alive = 1;
    cmr_list_[index].last_heard = ::time(nullptr);
}

void Master::cm_heartbeat(const string& sender) {
    dprintfx(D_QUEUES, 0, "Received heartbeat from machine = %s\n", sender.c_str());
    for (CMRentry& e : cmr_list_) {
        if (!same_machine(e.name, sender)) continue;
        const int was = e.alive;
        e.alive = 1;
        e.last_heard = ::time(nullptr);
        if (!was) cm_notify(sender);
        return;
    }
}

void Master::cm_notify(const string& name) {
    dprintfx(D_QUEUES, 0, "Received CM_NOTIFY from machine = %s\n", name.c_str());
    if (cm_roles_ & 0x1) return;
    if (cm_roles_ & 0x40) {
        int pos = -1;
        for (size_t i = 0; i < cmr_list_.size(); ++i)
            if (same_machine(cmr_list_[i].name, name)) {
                pos = static_cast<int>(i);
                break;
            }
        if (pos >= cm_own_index_) return;
        if (pos >= 0) {
            if (cm_state_ == 2)
                exit_CM_state(pos);
            else if (pos < cm_last_known_)
                updateCMRentry(pos);
        }
    }
    changeLastKnownCM(name);
    sendLocalCMnotifications();
}

void Master::changeLastKnownCM(const string& name) {
    QxNetProcess::cmChange(name);
    {
        std::lock_guard<std::mutex> g(failover_mu_);
        current_cm_ = name;
    }
    dprintfx(D_ALWAYS, 0, "Switching central manager to %s\n", name.c_str());
    write_cm_rec(name);
}

void Master::cm_timeout(const string& name) {
    dprintfx(D_QUEUES, 0, "Received timeout on central manager \"%s\"\n", name.c_str());
    const string current = currentCM();
    if (!same_machine(name, current)) {
        dprintfx(D_QUEUES, 0, "A daemon's central manager \"%s\" does not match master's \"%s\"\n", name.c_str(),
                 current.c_str());
        sendLocalCMnotifications();
        return;
    }
    if (cm_state_ == 2) {
        dprintfx(D_QUEUES, 0, "This machine is an active central manager\n");
        if (table_slots() & (1u << NEGOTIATOR)) {
            string subject;
            dprintfToBuf(subject, D_CATALOG | 0x2, 20, 32, "Quorix Problem\n");
            const string text = string::format(
                "A local Quorix daemon was unable to connect to the central manager on %s.\n", localName().c_str());
            mail_to_admin(subject.c_str(), text.c_str(), 0);
            dprintfx(D_ALWAYS, 0, "%s", text.c_str());
            return;
        }
    }
    send_CM_requests();
}

void Master::send_CM_requests() {
    dprintfx(D_QUEUES, 0, "Sending CM_REQUEST to %d potential central managers\n", static_cast<int>(cmr_list_.size()));
    for (const CMRentry& e : cmr_list_) {
        dprintfx(D_QUEUES, 0, "Sending central manager request to %s\n", e.name.c_str());
        queue_to_master(e.name, new CMrequestCommandOut());
    }
}

void Master::cm_request(const string& requester) {
    if (cm_state_ != 2) return;
    queue_to_master(requester, new CMnotifyStreamCommandOut(currentCM()));
}

void Master::cm_retiring(const string& sender) {
    dprintfx(D_QUEUES, 0, "Received CM_retiring from machine = %s\n", sender.c_str());
    if (cm_state_ != 2) return;
    if (cm_hold_until_ != 0) {
        end_hold("the alternate stood down");
        return;
    }
    int interval;
    {
        std::lock_guard<std::mutex> g(params_mu_);
        interval = cm_heartbeat_;
    }
    if (::time(nullptr) - cm_state_changed_ <= interval) return;
    string program;
    if (DaemonProcess* d = daemonRecord(NEGOTIATOR)) {
        {
            ReadGuard g(d->daemonLock(), "void Master::cm_retiring(const string&)");
            program = d->program();
        }
        d->rel_ref("void Master::cm_retiring(const string&)");
    }
    dprintfx(D_ALWAYS, 0, "Recycling %s due to retiring alternate central manager %s\n", program.c_str(),
             sender.c_str());
    stopCentralManager();
    startCentralManager();
}

void Master::send_cm_heartbeats() {
    for (size_t i = cm_own_index_ + 1; i < cmr_list_.size(); ++i) {
        dprintfx(D_QUEUES, 0, "Sending heartbeat to %s.\n", cmr_list_[i].name.c_str());
        queue_to_master(cmr_list_[i].name, new CMheartbeatCommandOut());
    }
}

void Master::sendCMnotifications() {
    if (shuttingDown()) return;
    const string current = currentCM();
    for (size_t i = cm_own_index_ + 1; i < cmr_list_.size(); ++i) {
        dprintfx(D_QUEUES, 0, "Notifying %s, that central manager is %s\n", cmr_list_[i].name.c_str(),
                 current.c_str());
        queue_to_master(cmr_list_[i].name, new CMnotifyStreamCommandOut(current));
    }
    sendLocalCMnotifications();
    const string me = localName();
    for (const ConfiguredMachine& m : DaemonSettings::current()->machines) {
        if (same_machine(m.name, me) || isListedCM(m.name) || !hasOwnMaster(m.name)) continue;
        dprintfx(D_QUEUES, 0, "Notifying %s, that central manager is %s\n", m.name.c_str(), current.c_str());
        queue_to_master(m.name, new CMnotifyStreamCommandOut(current));
    }
}

bool Master::hasOwnMaster(const string& machine) {
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    StanzaRef st = cfg ? cfg->find_stanza(machine.c_str(), StanzaKind::Machine) : StanzaRef();
    const string host = st ? st->get_string("startd_host") : string();
    return host.empty() || same_machine(host, machine);
}

void Master::sendLocalCMnotifications() {
    if (no_daemons_count_ != 0) return;
    const unsigned slots = table_slots();
    const string current = currentCM();
    if (slots & (1u << STARTD)) queue_to_daemon(STARTD, new CMnotifyStreamCommandOut(current));
    if (slots & (1u << SCHEDD)) queue_to_daemon(SCHEDD, new CMnotifyStreamCommandOut(current));
}

void Master::startCentralManager() { startManagerDaemon(NEGOTIATOR); }

void Master::stopCentralManager() { stopManagerDaemon(NEGOTIATOR); }

void Master::startManagerDaemon(int index) {
    static const char* const fn = "void Master::startCentralManager()";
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
        daemons_[index] = nullptr;
        if (d != nullptr) d->terminateDaemon();
    }
    if (d == nullptr) return;
    d->ended().wait();
    d->rel_ref(fn);
}

void Master::write_cm_rec(const string& name) { write_manager_record(cm_record_dir_, kCmRecordFile, name); }

void Master::remove_cm_rec() { remove_manager_record(cm_record_dir_, kCmRecordFile); }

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
    const std::string tmp = std::string(file) + ".new";
    (void)::unlinkat(dir, tmp.c_str(), 0);
    int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
        const std::string text = std::string(name.c_str()) + "\n";
        ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
             ::fsync(fd) == 0;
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
    if (dir < 0) return;
    (void)::unlinkat(dir, file, 0);
    ::close(dir);
}
