// The failover of a master for each kind of manager: set-up, heartbeat check, take-over, stand-down, notices.
#include "master/ManagerRole.h"

#include <strings.h>

#include <algorithm>

#include "api/TextServices.h"
#include "config/ClusterConfig.h"
#include "config/RegionManagers.h"
#include "daemon/DaemonSettings.h"
#include "daemon/ZVXErrorLog.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "master/CMRTimer.h"
#include "master/DaemonProcess.h"
#include "master/ManagerTransactions.h"
#include "master/Master.h"
#include "thread/LockGuard.h"

// Runs the failover of the central, resource and region managers through one set of rules;
// ManagerFamilyInfo holds what differs between them. init() builds the list of candidates in
// configured order, the first being the primary, and must run before the other steps. The active
// machine sends heartbeats to the entries after its own. A stand-by notes them in heartbeat() and
// looks for silence in tick() and check_on(), which leads to enter_state(); word from an earlier
// entry leads through notify() to exit_state(). mu_ guards the names, the region and the current
// manager, which the accessors return as copies.
struct ManagerFamilyInfo {
    // Also the bit position of the daemon in the master's table_slots() and in local_daemons.
    int daemon_index;
    const char* list_keyword;
    // Flags in roles_. init() sets at most one of the two, and neither on a machine outside the
    // list or one whose daemon does not validate.
    int primary_bit, alternate_bit;
    const char* record_file;
    unsigned error_code;
    // Message number for mail(), paired with the text that follows it; the stand-down pair works
    // the same way.
    int mail_takeover_no;
    const char* mail_takeover;
    int mail_standdown_no;
    const char* mail_standdown;
    // The _fmt, _log, _err and similar texts go to the log as format strings, so a changed text
    // must keep the number, order and type of its placeholders.
    const char* current_fmt;
    const char* primary_fmt;
    const char* alternate_fmt;
    const char* unable_log;
    const char* unable_err;
    const char* unable_mail;
    const char* adding_fmt;
    const char* standby_check;
    const char* not_receiving;
    const char* become_log;
    const char* become_err;
    const char* return_log;
    const char* retiring_send;
    const char* notify_recv;
    const char* switching;
    const char* timeout_recv;
    const char* timeout_mismatch;
    const char* active_here;
    const char* unable_connect;
    const char* requests_count;
    const char* request_to;
    const char* retiring_recv;
    const char* recycling;   // null: the daemon restarts without a line
    const char* notify_list;
    const char* notify_other;
    const char* word;           // the manager, as the end of a hold names it
    const char* hold_fmt;       // null: the hold starts without a line
    const char* started_fmt;
    const char* return_err;     // null: the stand-down writes no error-log entry
    const char* timer_action;
    // A bit set by daemon index: sendLocalNotifications() tells a daemon only if its bit is set
    // here and its slot in the master is taken.
    unsigned local_daemons;     // the daemons of this machine told of the manager
    // Reference and lock trace labels.
    const char* init_label;
    const char* queue_label;
    const char* retiring_label;
};

namespace {

constexpr const char* kSource = "master/Master";
// How long the primary holds its daemon back after its set-up while an
// alternate that took over may still be standing down: the interval, kept
// within these bounds.
constexpr int kMinHoldS = 5;
constexpr int kMaxHoldS = 10;
// An alternate looks at the heartbeats every second, so it takes over
// within a second of the timeout.
constexpr int kStandbyTickMs = 1000;

// The tables are initialised by position, so a field added to or moved in the struct needs the
// same change in all three. Many neighbours are plain strings, and a swap of two would compile
// without complaint.
const ManagerFamilyInfo kCentral = {
    Master::NEGOTIATOR,
    "CENTRAL_MANAGER_LIST",
    0x1,
    0x40,
    "Quorx_CM",
    0xEF583C1A,
    40,
    "Central manager recovery took place",
    42,
    "Alternate central manager returned to stand-by state",
    "CentralManager = %s\n",
    "Primary CM machine is %s\n",
    "%s is an alternate CM machine \n",
    "%s is unable to serve as alternate central manager\n",
    "%s is unable to serve as alternate Central Manager",
    "Machine is unable to serve as an alternate central manager",
    "Adding machine %s to cmr_list\n",
    "Checking for heartbeat.\n",
    "NOT receiving heartbeat from central manager %s\n",
    "Alternate central manager %s will become an active central manager\n",
    "Alternate Central Manager %s will become an active Central Manager.",
    "Alternate central manager %s will return to stand-by state\n",
    "Master::exit_CM_state - about to send CM_RETIRING to %s\n",
    "Received CM_NOTIFY from machine = %s\n",
    "Switching central manager to %s\n",
    "Received timeout on central manager \"%s\"\n",
    "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
    "This machine is an active central manager\n",
    "A local Quorix daemon was unable to connect to the central manager on %s.\n",
    "Sending CM_REQUEST to %d potential central managers\n",
    "Sending central manager request to %s\n",
    "Received CM_retiring from machine = %s\n",
    "Recycling %s due to retiring alternate central manager %s\n",
    "Notifying %s, that central manager is %s\n",
    "Notifying %s, that central manager is %s\n",
    "central manager",
    "The negotiator starts once no alternate runs one (at the latest in %d s).\n",
    "The negotiator is started: %s.\n",
    "Alternate Central Manager %s will return to stand-by state",
    "virtual void CMRTimer::IntervalAction()",
    1u << Master::STARTD | 1u << Master::SCHEDD,
    "void Master::cmr_init()",
    "queue_to_master",
    "void Master::cm_retiring(const string&)",
};

// The null recycling text makes retiring() restart the daemon silently. Its retiring_label is null
// as well, which works because the label is used only in the branch that recycling opens; giving
// one a value calls for the other.
const ManagerFamilyInfo kResource = {
    Master::RESMGR,
    "RESOURCE_MANAGER_LIST",
    0x800,
    0x1000,
    "Quorx_RESD",
    0xE0C3C6F7,
    50,
    "Resource manager recovery took place",
    52,
    "Alternate resource manager returned to stand-by state",
    "ResourceManager = %s\n",
    "Primary RESD machine is %s\n",
    "%s is an alternate RESD machine \n",
    "%s is unable to serve as alternate resource manager\n",
    "%s is unable to serve as alternate Resource Manager",
    "Machine is unable to serve as an alternate resource manager",
    "Adding machine %s to resdr_list\n",
    "Checking for resource manager heartbeat.\n",
    "NOT receiving heartbeat from resource manager %s\n",
    "Alternate resource manager %s will become an active resource manager\n",
    "Alternate Resource Manager %s will become an active Resource Manager.",
    "Alternate resource manager %s will return to stand-by state\n",
    "Master::exit_RESD_state - about to send RESD_RETIRING to %s\n",
    "Received RESD_NOTIFY from machine = %s\n",
    "Switching resource manager to %s\n",
    "Received timeout on resource manager \"%s\"\n",
    "A daemon's resource manager \"%s\" does not match master's \"%s\"\n",
    "This machine is an active resource manager\n",
    "A local Quorix daemon was unable to connect to the resource manager on %s.\n",
    "Sending RESD_REQUEST to %d potential resource managers\n",
    "Sending resource manager request to %s\n",
    "Received resd_retiring from machine = %s\n",
    nullptr,
    " Notifying %s, resource manager is %s\n",
    "Notifying %s, that resource manager is %s\n",
    "resource manager",
    nullptr,
    "The resource manager is started: %s.\n",
    nullptr,
    "virtual void RESDRTimer::IntervalAction()",
    1u << Master::STARTD | 1u << Master::SCHEDD | 1u << Master::REGMGR,
    "ManagerRole::init",
    "ManagerRole queue_to_master",
    nullptr,
};

// Only the local STARTD is told of a region manager, unlike the other two families, which also
// tell the SCHEDD.
const ManagerFamilyInfo kRegion = {
    Master::REGMGR,
    "REGION_MANAGER_LIST",
    0x200,
    0x400,
    "Quorx_RegMgr",
    0x3AD5F53E,
    49,
    "Region manager recovery took place",
    51,
    "Alternate region manager returned to stand-by state",
    "Primary region manager machine is %s\n",
    "Primary Region Manager machine is %s\n",
    "%s is an Alternate Region Manager machine \n",
    "%s is unable to serve as alternate region manager\n",
    "%s is unable to serve as alternate Region Manager",
    "Machine is unable to serve as an alternate region manager",
    "Adding machine %s to regmgrr_list\n",
    "Checking for heartbeat.\n",
    "NOT receiving heartbeat from region manager %s\n",
    "Alternate region manager %s will become an active region manager\n",
    "Alternate Region Manager %s will become an active Region Manager.",
    "Alternate region manager %s will return to stand-by state\n",
    "Master::exit_RegMgr_state - about to send REGMGR_RETIRING to %s\n",
    "Received REGMGR_NOTIFY from machine = %s\n",
    "Switching region manager to %s\n",
    "Received timeout on region manager \"%s\"\n",
    "A daemon's region manager \"%s\" does not match master's \"%s\"\n",
    "This machine is an active region manager\n",
    "A local Quorix daemon was unable to connect to the region manager on %s.\n",
    "Sending REGMGR_REQUEST to %d potential region managers\n",
    "Sending region manager request to %s\n",
    "Received REGMGR_retiring from machine = %s\n",
    "Recycling %s due to retiring alternate region manager %s\n",
    "Notifying %s, region manager is %s\n",
    "Notifying %s, that region manager is %s\n",
    "region manager",
    nullptr,
    "The region manager is started: %s.\n",
    nullptr,
    "virtual void RegMgrRTimer::IntervalAction()",
    1u << Master::STARTD,
    "ManagerRole::init",
    "ManagerRole queue_to_master",
    "void Master::regmgr_retiring(char*)",
};

// Takes over the transaction: it is deleted here when the machine is unknown, otherwise passed to
// that machine's queue for its master. Callers must not use it afterwards. The reference that came
// with the lookup is dropped under the given label.
void queue_to_master(const string& machine, OutboundTransAction* t, const char* label) {
    Machine* m = Machine::get_machine(machine.c_str());
    if (m == nullptr) {
        delete t;
        return;
    }
    m->queueTransaction(DaemonKind::Master, t);
    m->rel_ref(label);
}

// Puts the comma before every element but the first, so "a" and "b" give "a,b" and an empty list
// gives an empty string.
string joined(const std::vector<string>& v) {
    string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out;
}

}   // namespace

ManagerRole::ManagerRole(Master& master, ManagerFamily family) : master_(master), family_(family) {}

ManagerRole::~ManagerRole() { stop_timer(); }

// Region is what remains after the switch, so a new family without a case of its own would get the
// region table.
const ManagerFamilyInfo& ManagerRole::info() const {
    switch (family_) {
        case ManagerFamily::Central: return kCentral;
        case ManagerFamily::Resource: return kResource;
        case ManagerFamily::Region: break;
    }
    return kRegion;
}

// The name matters only for Notify. In each family the last return stands for Retiring, so a new
// kind needs its own test above it or it would go out as a retiring notice.
OutboundTransAction* ManagerRole::make_out(Out kind, const string& name) const {
    switch (family_) {
        case ManagerFamily::Central:
            if (kind == Out::Notify) return new CMnotifyStreamCommandOut(name);
            if (kind == Out::Heartbeat) return new CMheartbeatCommandOut();
            if (kind == Out::Request) return new CMrequestCommandOut();
            return new CMretiringCommandOut();
        case ManagerFamily::Resource:
            if (kind == Out::Notify) return new RESDnotifyStreamCommandOut(name);
            if (kind == Out::Heartbeat) return new RESDheartbeatCommandOut();
            if (kind == Out::Request) return new RESDrequestCommandOut();
            return new RESDretiringCommandOut();
        case ManagerFamily::Region: break;
    }
    if (kind == Out::Notify) return new RegMgrnotifyStreamCommandOut(name);
    if (kind == Out::Heartbeat) return new RegMgrheartbeatCommandOut();
    if (kind == Out::Request) return new RegMgrrequestCommandOut();
    return new RegMgrretiringCommandOut();
}

void ManagerRole::send_to_master(const string& machine, Out kind, const string& name) {
    queue_to_master(machine, make_out(kind, name), info().queue_label);
}

// Names match without regard to case. For regions two different names also match when both lead to
// the same Machine object; a name that leads to none matches nothing here. Each lookup that
// succeeded holds a reference, released before the return.
bool ManagerRole::same(const string& a, const string& b) const {
    if (::strcasecmp(a.c_str(), b.c_str()) == 0) return true;
    if (family_ != ManagerFamily::Region || a.empty() || b.empty()) return false;
    // Region managers are matched by machine, so an alias names the same one.
    Machine* ma = Machine::find_machine(a.c_str());
    Machine* mb = Machine::find_machine(b.c_str());
    const bool same_object = ma != nullptr && ma == mb;
    if (ma) ma->rel_ref("ManagerRole::same");
    if (mb) mb->rel_ref("ManagerRole::same");
    return same_object;
}

string ManagerRole::current() {
    std::lock_guard<std::mutex> g(mu_);
    return current_;
}

string ManagerRole::region() {
    std::lock_guard<std::mutex> g(mu_);
    return region_;
}

// Works on a copy so that mu_ is not held while same() looks machines up.
bool ManagerRole::isListed(const string& name) {
    std::vector<string> names;
    {
        std::lock_guard<std::mutex> g(mu_);
        names = names_;
    }
    return std::any_of(names.begin(), names.end(), [&](const string& n) { return same(n, name); });
}

// The timer exists only after init() has got far enough to make one.
void ManagerRole::stop_timer() {
    if (timer_) timer_->stop();
}

// Both texts are looked up by number in message set 20, with the given string passed along as the
// text for that number.
void ManagerRole::mail(int subject_no, const char* subject, int text_no, const char* text, int lines) {
    string s, t;
    dprintfToBuf(s, D_CATALOG | 0x2, 20, subject_no, subject);
    dprintfToBuf(t, D_CATALOG | 0x2, 20, text_no, text);
    master_.mail_to_admin(s.c_str(), t.c_str(), lines);
}

// Rebuilds the whole role from the configuration and may be called again: lists, flags and times
// are reset, while an existing timer is kept and only gets a new interval. Without a configuration
// it returns before it changes anything.
void ManagerRole::init() {
    const ManagerFamilyInfo& fi = info();
    const time_t now = ::time(nullptr);
    std::shared_ptr<const ClusterConfig> cfg = master_.configuration();
    if (!cfg) return;
    const string me = master_.localName();
    int interval;
    {
        // The heartbeat settings are shared with the rest of the master, so each method copies the
        // value under params_mu_ and works with the copy.
        std::lock_guard<std::mutex> g(master_.params_mu_);
        interval = master_.cm_heartbeat_;
    }
    // 0 means the machine takes no part, 1 stand-by, 2 active. Stand-by and active are set further
    // down, once the role is known.
    state_ = 0;
    own_index_ = 0;
    // The index of the entry believed to be active, which starts as the primary.
    last_known_ = 0;
    roles_ = 0;
    primary_ = 0;
    hold_until_ = 0;
    std::vector<string> names;
    string region;
    if (family_ == ManagerFamily::Central) {
        names = cfg->central_managers();
    } else if (family_ == ManagerFamily::Resource) {
        names = cfg->get_list(fi.list_keyword);
    } else {
        region = machine_region(*cfg, me);
        names = region_managers(*cfg, region);
        // Without managers for the region the role is switched off: state_ and roles_ stay 0 and
        // the list is empty, so tick() does nothing and no path leads to a take-over. A timer left
        // from an earlier call is set to interval 0.
        if (names.empty()) {
            dprintfx(D_ALWAYS, 0, "No region definition.\n");
            runs_here_ = false;
            std::lock_guard<std::mutex> g(mu_);
            names_.clear();
            current_ = string();
            region_ = region;
            list_.clear();
            if (timer_) timer_->update_interval(0);
            return;
        }
        dprintfx(D_ALWAYS, 0, "This machine is in region %s.\n", region.c_str());
    }
    const string first = names.empty() ? string() : names.front();
    {
        std::lock_guard<std::mutex> g(mu_);
        names_ = names;
        region_ = region;
        current_ = first;
    }
    // -q keeps the start-up quiet about the central manager.
    if (family_ == ManagerFamily::Central)
        dprintfx(quietmode ? D_QUEUES : D_ALWAYS, 0, fi.current_fmt, first.c_str());
    else if (!names.empty())
        dprintfx(family_ == ManagerFamily::Region ? D_ALWAYS : D_QUEUES, 0, fi.current_fmt, first.c_str());
    record_dir_ = cfg->get_string("LOG");
    // The record is written only when the manager changes, in changeLastKnown(). A leftover from
    // before would contradict the primary just assumed.
    remove_manager_record(record_dir_, fi.record_file);
    if (family_ == ManagerFamily::Central) master_.cmChange(first);
    if (!names.empty() && same(names.front(), me)) {
        roles_ |= fi.primary_bit;
        state_ = 2;
        state_changed_ = now;
        primary_ = 1;
        dprintfx(D_QUEUES, 0, fi.primary_fmt, me.c_str());
    } else {
        for (const string& n : names) {
            if (!same(n, me)) continue;
            roles_ |= fi.alternate_bit;
            dprintfx(D_QUEUES, 0, fi.alternate_fmt, me.c_str());
            break;
        }
    }
    if (roles_ & fi.alternate_bit) {
        // Stays -1 when there is no daemon record, so a missing daemon and one that fails to
        // validate are both refused below.
        int v = -1;
        if (DaemonProcess* d = DaemonProcess::allocateDaemonProcess(fi.daemon_index)) {
            d->get_ref(fi.init_label);
            v = d->validate();
            d->rel_ref(fi.init_label);
        }
        if (v != 1) {
            dprintfx(D_ALWAYS, 0, fi.unable_log, me.c_str());
            ZVXErrorLog(fi.error_code, kSource, 0, "1", fi.unable_err, me.c_str());
            string subject;
            dprintfToBuf(subject, D_CATALOG | 0x2, 20, 32, "Quorix Problem\n");
            master_.mail_to_admin(subject.c_str(), fi.unable_mail, 5);
            // The machine stays in the list, so it still counts in the order, but with state_ at 0
            // it never checks for silence or takes over.
            roles_ &= ~fi.alternate_bit;
        } else {
            state_ = 1;
            state_changed_ = now;
        }
    }
    list_.clear();
    for (size_t i = 0; i < names.size(); ++i) {
        Entry e;
        e.name = names[i];
        // Everyone starts as just heard and alive, which gives each earlier machine a full timeout
        // to send its first heartbeat before an alternate acts.
        e.last_heard = now;
        e.alive = 1;
        list_.push_back(e);
        // The own position sets the rank: heartbeats go to later entries, silence is watched for
        // in earlier ones. A machine not in the list keeps index 0.
        if (same(names[i], me)) own_index_ = static_cast<int>(i);
        dprintfx(D_QUEUES, 0, fi.adding_fmt, names[i].c_str());
    }
    last_check_ = now;
    // Made once per role, with the timer class of its family; later calls reuse it.
    if (!timer_) {
        if (family_ == ManagerFamily::Central) timer_ = std::make_unique<CMRTimer>();
        else if (family_ == ManagerFamily::Resource) timer_ = std::make_unique<RESDRTimer>();
        else timer_ = std::make_unique<RegMgrRTimer>();
    }
    if (primary_) {
        // A primary that comes back while an alternate runs the daemon starts
        // its own only once that one has stood down: its heartbeats go out
        // now, and the alternate's retiring notice ends the hold.
        const bool running = (master_.table_slots() & (1u << fi.daemon_index)) != 0;
        // A hold makes sense only if there is an alternate that may have taken over, the daemon is
        // not already running here, and daemons are started at all.
        if (names.size() > 1 && !running && master_.no_daemons_count_ == 0) {
            // An interval of 3 s gives a hold of 5 s, 7 s stays 7 s, and 300 s is cut to 10 s.
            hold_until_ = now + std::clamp(interval, kMinHoldS, kMaxHoldS);
            runs_here_ = false;
            if (fi.hold_fmt != nullptr) dprintfx(D_ALWAYS, 0, fi.hold_fmt, static_cast<int>(hold_until_ - now));
        } else {
            runs_here_ = true;
        }
        last_sent_ = now;
        send_heartbeats();
        timer_->update_interval(interval * 1000);
    } else if (roles_ & fi.alternate_bit) {
        runs_here_ = false;
        timer_->update_interval(kStandbyTickMs);
    } else {
        runs_here_ = false;
        // The central manager's timer keeps its period on a machine that is
        // neither primary nor alternate.
        if (family_ != ManagerFamily::Central) timer_->update_interval(0);
    }
}

// Without a hold, or before its last second is reached, nothing happens. Otherwise the primary
// stops waiting for a retiring notice and starts its daemon.
void ManagerRole::end_hold_if_due(time_t now) {
    if (hold_until_ == 0 || hold_until_ > now) return;
    const string why = string("no alternate claimed to be the ") + info().word;
    end_hold(why.c_str());
}

// Clears the hold first, so a second call, whether from the deadline or from a retiring notice,
// does not start the daemon again. If the machine is no longer the active primary, the hold ends
// without a start.
void ManagerRole::end_hold(const char* why) {
    if (hold_until_ == 0) return;
    hold_until_ = 0;
    if (!primary_ || state_ != 2) return;
    dprintfx(D_ALWAYS, 0, info().started_fmt, why);
    runs_here_ = true;
    start_daemon();
}

// The two states are tested one after the other, not as alternatives, because check_on() may turn
// a stand-by active. enter_state() has then just sent heartbeats and set last_sent_, so with an
// interval of 2 s or more the second part sends no further round.
void ManagerRole::tick() {
    const ManagerFamilyInfo& fi = info();
    const time_t now = ::time(nullptr);
    int interval;
    {
        std::lock_guard<std::mutex> g(master_.params_mu_);
        interval = master_.cm_heartbeat_;
    }
    dprintfx(D_QUEUES, 0, "Entering %s at %d.\n", fi.timer_action, static_cast<int>(now));
    if (state_ == 1) {
        dprintfx(D_QUEUES, 0, "In stand-by state, Last heartbeat check was at %d.\n", static_cast<int>(last_check_));
        dprintfx(D_QUEUES, 0, "%s", fi.standby_check);
        last_check_ = now;
        check_on(now);
    }
    if (state_ == 2) {
        dprintfx(D_QUEUES, 0, "In active state, Last heartbeat was sent at %d.\n", static_cast<int>(last_sent_));
        // A tick may come a little early; a beat per tick keeps the later
        // entries' view within one interval.
        if (now - last_sent_ >= interval - 1) {
            dprintfx(D_QUEUES, 0, "Queuing heartbeats.\n");
            last_sent_ = now;
            send_heartbeats();
        }
    }
}

// Marks the silent machines ahead of this one, then moves at most one step per call. With own
// index 2 and entries 0 and 1 both past the timeout, the first call moves last_known_ from 0 to 1
// and the next one takes over. If entry 1 is still alive, the walk stops there and this machine
// stays on stand-by.
void ManagerRole::check_on(time_t now) {
    int timeout;
    {
        std::lock_guard<std::mutex> g(master_.params_mu_);
        timeout = master_.cm_timeout_;
    }
    for (int i = 0; i < own_index_ && i < static_cast<int>(list_.size()); ++i)
        if (now - list_[i].last_heard >= timeout) list_[i].alive = 0;
    if (last_known_ < 0 || last_known_ >= static_cast<int>(list_.size())) return;
    // As long as the machine believed active is heard from, silence from the others changes
    // nothing.
    if (list_[last_known_].alive) return;
    dprintfx(D_ALWAYS, 0, info().not_receiving, list_[last_known_].name.c_str());
    if (last_known_ + 1 == own_index_)
        enter_state();
    else
        ++last_known_;
}

// Makes this alternate the active manager. The steps run from the daemon to the outside: start it,
// name this machine as the manager, then announce it to the later entries by heartbeat.
void ManagerRole::enter_state() {
    const ManagerFamilyInfo& fi = info();
    const string me = master_.localName();
    dprintfx(D_ALWAYS, 0, fi.become_log, me.c_str());
    ZVXErrorLog(fi.error_code, kSource, 0, "1", fi.become_err, me.c_str());
    int interval;
    {
        std::lock_guard<std::mutex> g(master_.params_mu_);
        interval = master_.cm_heartbeat_;
    }
    // Set before the daemon is started, as in end_hold(); exit_state() likewise clears it before
    // the stop.
    runs_here_ = true;
    start_daemon();
    changeLastKnown(me);
    updateEntry(own_index_);
    // Replaces the one-second tick of the stand-by; from here the timer paces the sending of
    // heartbeats.
    timer_->update_interval(interval * 1000);
    last_sent_ = ::time(nullptr);
    send_heartbeats();
    // Set only after changeLastKnown(), so request(), which answers in the active state alone,
    // does not name the previous manager.
    state_ = 2;
    state_changed_ = ::time(nullptr);
    if (family_ == ManagerFamily::Central) {
        // An alternate that took over as central manager keeps the active
        // schedds.
        if (!master_.schedd_timer_) master_.schedd_timer_ = std::make_unique<ScheddHostTimer>(master_.schedd_list_);
        master_.schedd_timer_->update_interval(ScheddHostTimer::kFirstMs);
    }
    mail(32, "Quorix Problem\n", fi.mail_takeover_no, fi.mail_takeover, 20);
}

// Gives the role back to the entry at index, which must be valid; otherwise nothing changes and
// the daemon keeps running. It leaves current_ alone: notify() sets the new manager after this
// returns.
void ManagerRole::exit_state(int index) {
    const ManagerFamilyInfo& fi = info();
    const string me = master_.localName();
    if (index < 0 || index >= static_cast<int>(list_.size())) return;
    dprintfx(D_ALWAYS, 0, fi.return_log, me.c_str());
    if (fi.return_err != nullptr) ZVXErrorLog(fi.error_code, kSource, 0, "1", fi.return_err, me.c_str());
    state_ = 1;
    state_changed_ = ::time(nullptr);
    // Makes the returning machine the one to watch and counts it as heard now, so the stand-by
    // allows it a full timeout before taking over again.
    updateEntry(index);
    runs_here_ = false;
    // The daemon is gone before the one that is back hears of it, so the
    // two never serve at the same time.
    stop_daemon();
    const string back = list_[index].name;
    dprintfx(D_QUEUES, 0, fi.retiring_send, back.c_str());
    // On the receiving side retiring() ends a primary's hold, so this notice is what lets its
    // daemon start early.
    send_to_master(back, Out::Retiring);
    last_check_ = ::time(nullptr);
    timer_->update_interval(kStandbyTickMs);
    // The active schedds are kept only while this machine is central manager; the timer object
    // remains for the next take-over.
    if (family_ == ManagerFamily::Central && master_.schedd_timer_) master_.schedd_timer_->update_interval(0);
    mail(41, "Quorix Information\n", fi.mail_standdown_no, fi.mail_standdown, 20);
}

// Only an alternate that has taken over needs this, since init() would reset state_ while its
// daemon is still running. It hands back to entry 0, the primary.
void ManagerRole::leave_before_reconfig() {
    if ((roles_ & info().alternate_bit) && state_ == 2) exit_state(0);
}

// Moves last_known_ as well as the entry's own marks, so calling it for a machine that is merely
// alive would redirect the watch of check_on().
void ManagerRole::updateEntry(int index) {
    if (index < 0 || index >= static_cast<int>(list_.size())) return;
    last_known_ = index;
    list_[index].alive = 1;
    list_[index].last_heard = ::time(nullptr);
}

// Stamps the first entry that matches and ignores senders outside the list. A beat from a machine
// marked dead also counts as its announcement: if entry 0 was given up and its heartbeat arrives
// at the alternate now active, notify() makes that alternate stand down.
void ManagerRole::heartbeat(const string& sender) {
    dprintfx(D_QUEUES, 0, "Received heartbeat from machine = %s\n", sender.c_str());
    for (Entry& e : list_) {
        if (!same(e.name, sender)) continue;
        // Read before the mark is set, as it decides whether the sender has just come back.
        const int was = e.alive;
        e.alive = 1;
        e.last_heard = ::time(nullptr);
        if (!was) notify(sender);
        return;
    }
}

// Handles word that the named machine is the manager. The primary ignores it, an alternate weighs
// it by rank, and a machine with neither role simply follows it.
void ManagerRole::notify(const string& name) {
    const ManagerFamilyInfo& fi = info();
    dprintfx(D_QUEUES, 0, fi.notify_recv, name.c_str());
    if (roles_ & fi.primary_bit) return;
    if (roles_ & fi.alternate_bit) {
        int pos = -1;
        for (size_t i = 0; i < list_.size(); ++i)
            if (same(list_[i].name, name)) {
                pos = static_cast<int>(i);
                break;
            }
        // A machine at or behind the own position has no claim over this one. An unlisted name
        // keeps pos at -1 and goes on to the lines after this block.
        if (pos >= own_index_) return;
        if (pos >= 0) {
            if (state_ == 2)
                exit_state(pos);
            else if (pos < last_known_)
                updateEntry(pos);
        }
    }
    changeLastKnown(name);
    sendLocalNotifications();
}

// Changes current_ and the record file, not last_known_, despite the name; the index moves in
// updateEntry() and check_on().
void ManagerRole::changeLastKnown(const string& name) {
    // The master's queue to this family's daemon follows current(); for the
    // central manager the runtime's follows too.
    if (family_ == ManagerFamily::Central) master_.cmChange(name);
    {
        std::lock_guard<std::mutex> g(mu_);
        current_ = name;
    }
    dprintfx(D_ALWAYS, 0, info().switching, name.c_str());
    write_manager_record(record_dir_, info().record_file, name);
}

// Handles a report that the named manager could not be reached, in three cases: the name is out of
// date, so the local daemons are told the current one; the manager runs here, so the administrator
// is informed; otherwise the listed machines are asked who is active.
void ManagerRole::timeout(const string& name) {
    const ManagerFamilyInfo& fi = info();
    dprintfx(D_QUEUES, 0, fi.timeout_recv, name.c_str());
    const string cur = current();
    if (!same(name, cur)) {
        dprintfx(D_QUEUES, 0, fi.timeout_mismatch, name.c_str(), cur.c_str());
        sendLocalNotifications();
        return;
    }
    if (state_ == 2) {
        dprintfx(D_QUEUES, 0, "%s", fi.active_here);
        // An active machine whose daemon slot is empty falls through to the requests; this covers
        // a primary still in its hold.
        if (master_.table_slots() & (1u << fi.daemon_index)) {
            string subject;
            dprintfToBuf(subject, D_CATALOG | 0x2, 20, 32, "Quorix Problem\n");
            const string text = string::format(fi.unable_connect, master_.localName().c_str());
            master_.mail_to_admin(subject.c_str(), text.c_str(), 0);
            // The text goes through "%s" because it already contains a machine name and must not
            // be read as a format again.
            dprintfx(D_ALWAYS, 0, "%s", text.c_str());
            return;
        }
    }
    send_requests();
}

// Asks every entry, this machine's own included. Only an active one replies, and its answer
// arrives as a notice in notify().
void ManagerRole::send_requests() {
    const ManagerFamilyInfo& fi = info();
    dprintfx(D_QUEUES, 0, fi.requests_count, static_cast<int>(list_.size()));
    for (const Entry& e : list_) {
        dprintfx(D_QUEUES, 0, fi.request_to, e.name.c_str());
        send_to_master(e.name, Out::Request);
    }
}

// Silence is the answer of a machine that is not active, so the requester hears only from one that
// claims the role.
void ManagerRole::request(const string& requester) {
    if (state_ != 2) return;
    send_to_master(requester, Out::Notify, current());
}

// Takes the notice of an alternate that has stood down, and matters only to the active machine.
// During a hold it starts the daemon at once; otherwise a daemon whose machine has been active
// long enough is stopped and started anew.
void ManagerRole::retiring(const string& sender) {
    const ManagerFamilyInfo& fi = info();
    dprintfx(D_QUEUES, 0, fi.retiring_recv, sender.c_str());
    if (state_ != 2) return;
    if (hold_until_ != 0) {
        end_hold("the alternate stood down");
        return;
    }
    int interval;
    {
        std::lock_guard<std::mutex> g(master_.params_mu_);
        interval = master_.cm_heartbeat_;
    }
    // With an interval of 30 s a notice up to 30 s after this machine became active is ignored,
    // and one from 31 s on restarts the daemon.
    if (::time(nullptr) - state_changed_ <= interval) return;
    if (fi.recycling != nullptr) {
        string program;
        if (DaemonProcess* d = master_.daemonRecord(fi.daemon_index)) {
            {
                // The inner block releases the lock before rel_ref(), after which the record may
                // no longer exist.
                ReadGuard g(d->daemonLock(), fi.retiring_label);
                program = d->program();
            }
            d->rel_ref(fi.retiring_label);
        }
        dprintfx(D_ALWAYS, 0, fi.recycling, program.c_str(), sender.c_str());
    }
    stop_daemon();
    start_daemon();
}

// Heartbeats go down the list only: entry 1 of four sends to 2 and 3. Earlier entries outrank the
// sender and do not watch it.
void ManagerRole::send_heartbeats() {
    for (size_t i = own_index_ + 1; i < list_.size(); ++i) {
        dprintfx(D_QUEUES, 0, "Sending heartbeat to %s.\n", list_[i].name.c_str());
        send_to_master(list_[i].name, Out::Heartbeat);
    }
}

// Tells three groups of the current manager: the later entries of the list, the daemons on this
// machine, and the other configured machines that run a master of their own. Does nothing during a
// shutdown.
void ManagerRole::sendNotifications() {
    const ManagerFamilyInfo& fi = info();
    if (master_.shuttingDown()) return;
    const string cur = current();
    for (size_t i = own_index_ + 1; i < list_.size(); ++i) {
        dprintfx(D_QUEUES, 0, fi.notify_list, list_[i].name.c_str(), cur.c_str());
        send_to_master(list_[i].name, Out::Notify, cur);
    }
    sendLocalNotifications();
    const string me = master_.localName();
    std::shared_ptr<const ClusterConfig> cfg = master_.configuration();
    const string reg = region();
    std::vector<string> told;
    for (const ConfiguredMachine& m : DaemonSettings::current()->machines) {
        // Listed machines are left out here: the later ones were told above, and the earlier ones
        // outrank this machine.
        if (same(m.name, me) || isListed(m.name) || !master_.hasOwnMaster(m.name)) continue;
        if (family_ == ManagerFamily::Region) {
            // Only the machines of this region follow its manager.
            if (!cfg || machine_region(*cfg, m.name) != reg) continue;
        }
        dprintfx(D_QUEUES, 0, fi.notify_other, m.name.c_str(), cur.c_str());
        send_to_master(m.name, Out::Notify, cur);
        told.push_back(m.name);
    }
    if (family_ == ManagerFamily::Resource) {
        dprintfx(D_QUEUES, 0, "sendRESDnotifications end\n");
    } else if (family_ == ManagerFamily::Region) {
        std::vector<string> names;
        {
            std::lock_guard<std::mutex> g(mu_);
            names = names_;
        }
        // The region's machine list is the managers first, then the machines just notified.
        std::vector<string> machines = names;
        machines.insert(machines.end(), told.begin(), told.end());
        dprintfx(D_QUEUES, 0, "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
                 reg.c_str(), cur.c_str(), joined(names).c_str(), joined(machines).c_str());
    }
}

// Sends nothing when daemons are disabled. Otherwise a daemon needs both its bit in the family's
// set and a taken slot: with STARTD and SCHEDD in the set but only the SCHEDD present, one notice
// goes out. Each daemon gets a transaction of its own.
void ManagerRole::sendLocalNotifications() {
    if (master_.no_daemons_count_ != 0) return;
    const unsigned slots = master_.table_slots();
    const string cur = current();
    for (int index : {Master::STARTD, Master::SCHEDD, Master::REGMGR})
        if (info().local_daemons & slots & (1u << index)) master_.queue_to_daemon(index, make_out(Out::Notify, cur));
}

void ManagerRole::start_daemon() { master_.startManagerDaemon(info().daemon_index); }

void ManagerRole::stop_daemon() { master_.stopManagerDaemon(info().daemon_index); }
