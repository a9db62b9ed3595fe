// The manager roles of a master, one per family (central, resource and region manager): heartbeats, take-over and stand-down.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "util/String.h"

class IntervalTimer;
class Master;
class OutboundTransAction;

// The three kinds of manager that masters fail over between.
enum class ManagerFamily : int { Central = 0, Resource = 1, Region = 2 };

// What differs between the families: the list, the daemon, the role bits,
// the record file, the error code and the texts.
struct ManagerFamilyInfo;

// A record file of the active manager in `dir`, written by root: never
// through a link, mode 0644, whole or not at all.
void write_manager_record(const string& dir, const char* file, const string& name);
void remove_manager_record(const string& dir, const char* file);

// One family's state on this master. The operations run on the master's
// failover thread, one at a time; the getters may be called from any
// thread.
class ManagerRole {
public:
    ManagerRole(Master& master, ManagerFamily family);
    ~ManagerRole();
    ManagerRole(const ManagerRole&) = delete;
    ManagerRole& operator=(const ManagerRole&) = delete;

    // The failover thread's operations.
    void init();
    void tick();
    void check_on(time_t now);
    void enter_state();
    void exit_state(int index);
    void heartbeat(const string& sender);
    void notify(const string& name);
    void timeout(const string& name);
    void request(const string& requester);
    void retiring(const string& sender);
    void sendNotifications();
    void sendLocalNotifications();
    void send_requests();
    void send_heartbeats();
    void changeLastKnown(const string& name);
    void updateEntry(int index);
    // An active alternate hands back before the configuration is read again.
    void leave_before_reconfig();
    // When the primary's hold ends (0: no hold), and its end: early on a
    // retiring notice, or once it is due.
    time_t holdUntil() const { return hold_until_; }
    void end_hold(const char* why);
    void end_hold_if_due(time_t now);
    void stop_timer();

    // Any thread.
    ManagerFamily family() const { return family_; }
    int state() const { return state_.load(); }
    int roles() const { return roles_.load(); }
    // The family's daemon runs here: the primary once its hold is over, or
    // an alternate that took over.
    bool runsHere() const { return runs_here_.load(); }
    string current();
    // `name` is in the family's list (for the region manager: this
    // machine's region's list).
    bool isListed(const string& name);
    // This machine's region; empty without one.
    string region();

private:
    struct Entry {
        string name;
        time_t last_heard = 0;
        int alive = 1;
    };
    enum class Out { Notify, Heartbeat, Request, Retiring };
    const ManagerFamilyInfo& info() const;
    // The family's transaction of that kind (the notice carries `name`).
    OutboundTransAction* make_out(Out kind, const string& name) const;
    void send_to_master(const string& machine, Out kind, const string& name = string());
    bool same(const string& a, const string& b) const;
    void start_daemon();
    void stop_daemon();
    void mail(int subject_no, const char* subject, int text_no, const char* text, int lines);

    Master& master_;
    const ManagerFamily family_;
    std::mutex mu_;   // guards the three below (a leaf)
    std::vector<string> names_;
    string current_;
    string region_;
    std::atomic<int> state_{0};
    std::atomic<int> roles_{0};
    std::atomic<bool> runs_here_{false};
    std::unique_ptr<IntervalTimer> timer_;
    // The failover thread's alone.
    std::vector<Entry> list_;
    int primary_ = 0;
    int own_index_ = 0;
    int last_known_ = 0;
    time_t state_changed_ = 0;
    time_t hold_until_ = 0;
    time_t last_sent_ = 0;
    time_t last_check_ = 0;
    string record_dir_;
};
