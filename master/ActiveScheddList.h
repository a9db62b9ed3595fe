// The active schedds that a master which acts as central manager keeps, handed out in turn (transactions 14 and 15).
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"
#include "thread/IntervalTimer.h"
#include "util/String.h"

class Machine;
class QxStream;

// The list as the last non-empty answer gave it, and where the last
// rotation started. Every answer moves the cursor, so the list and the
// cursor change under one lock.
class ActiveScheddList {
public:
    struct Schedd {
        string name;
        bool is_public = false;
    };
    // Replaces the list as a whole.
    void setActiveSchedds(const std::vector<Schedd>& schedds);
    // The public schedds' names, starting one public schedd further on each
    // call and wrapping; empty (and the cursor back at -1) without one.
    std::vector<string> getActivePublicSchedds();
    int cursor();

private:
    std::mutex mu_;   // guards the two below (a leaf)
    std::vector<Schedd> schedds_;
    int cursor_ = -1;
};

// 14: asks for the active schedds; an element of type 29 ends the names.
// Not sent again after a failure: the next tick asks anew.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    explicit GetActiveScheddsOutboundTransaction(ActiveScheddList& list)
        : OutboundTransAction(kGetActiveSchedds, 1), list_(list) {}
    void do_command() override;
    int reInit(int) override { return 0; }

private:
    ActiveScheddList& list_;
};

// 15 "GetScheddListTx": the public schedds in turn, one string array.
class GetScheddListInboundTransaction : public InboundTransAction {
public:
    static constexpr int kNumber = kGetScheddList;
    GetScheddListInboundTransaction(QxStream& s, Machine* peer);
    void do_command() override;
};

// Asks for the list, then doubles its interval up to ten minutes.
class ScheddHostTimer : public IntervalTimer {
public:
    static constexpr int kFirstMs = 5000;
    static constexpr int kMaxMs = 600000;
    explicit ScheddHostTimer(ActiveScheddList& list) : list_(list) {}
    ~ScheddHostTimer() override { stop(); }
    int lock_needed() override { return 1; }
    void IntervalAction() override;
    // The interval after one at `ms`.
    static int next_interval(int ms) { return ms >= kMaxMs ? ms : std::min(2 * ms, kMaxMs); }

private:
    ActiveScheddList& list_;
};
