// The dispatch loop's cycle rule on a scripted clock, cycle requests, and the pending work between cycles.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cm/ServicesScope.h"
#include "cm/TestCluster.h"
#include "cm/process/cm.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

namespace {

struct NoMorePosts : std::runtime_error {
    NoMorePosts() : std::runtime_error("the loop waits for a post that never comes") {}
};

// Virtual time: a timed wait ends at the next scripted request before its
// deadline (interrupted) or at the deadline (timed out); a wait without a
// limit ends at the next request.
class ScriptedClock : public CycleClock {
public:
    time_t t = 1000;
    std::vector<time_t> requests;   // virtual times of posts, ascending

    time_t now() override { return t; }
    int timed_wait(Event& ev, int64_t ms) override {
        if (ms <= 0) return kNotArmed;
        if (posted(ev)) return 1;
        time_t deadline = t + static_cast<time_t>(ms / 1000);
        if (!requests.empty() && requests.front() < deadline) {
            t = std::max(t, requests.front());
            requests.erase(requests.begin());
            return 1;
        }
        t = deadline;
        return 0;
    }
    int wait(Event& ev) override {
        if (posted(ev)) return 1;
        if (requests.empty()) throw NoMorePosts();
        t = std::max(t, requests.front());
        requests.erase(requests.begin());
        return 1;
    }

private:
    static bool posted(Event& ev) {
        WriteGuard g(ev.lock(), "ScriptedClock");
        return ev.is_posted();
    }
};

// A scheduler whose cycle takes `length` virtual seconds and records when it began.
class ScriptedScheduler : public Scheduler {
public:
    ScriptedScheduler(ScriptedClock& clock, int length, int type = BACKFILL)
        : Scheduler(type, 32, 0, 0, 1), clock(clock), length(length) {}
    int check_adapter_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int unused) override {
        return Scheduler::check_adapter_usage(s, n, a, when, unused);
    }
    int check_rset_usage(cmStep* s, Node* n, Machine_Allocation* a, int when, int& slots) override {
        return Scheduler::check_rset_usage(s, n, a, when, slots);
    }
    void do_dispatching() override {
        starts.push_back(clock.t);
        if (during) during(static_cast<int>(starts.size()));
        clock.t += length;
    }
    ScriptedClock& clock;
    int length;
    std::vector<time_t> starts;
    std::function<void(int)> during;
};

struct Loop {
    TestCluster tc;
    ScriptedClock clock;
    ScriptedScheduler* sched;
    Loop(int max, int min, int length, int type = Scheduler::BACKFILL, const std::string& stanzas = "")
        : tc("", stanzas) {
        cm& p = tc.process();
        delete p.scheduler;
        sched = new ScriptedScheduler(clock, length, type);
        p.scheduler = sched;
        p.Max_CM_cycle_delay = max;
        p.Min_CM_cycle_delay = min;
        p.setCycleClock(&clock);
    }
    std::vector<time_t> run(int cycles) {
        tc.process().dispatchLoop(cycles);
        return sched->starts;
    }
};

}  // namespace

TEST(CmCycleRule, StartsFollowTheRule) {
    struct Case {
        const char* name;
        int max, min, length;
        std::vector<time_t> requests;
        std::vector<time_t> starts;
    };
    const Case kCases[] = {
        // max 60, min 10, 5 s cycles: the rest of the period, 60 s apart.
        {"timed cycle", 60, 10, 5, {}, {1000, 1060, 1120}},
        // A 55 s cycle leaves 5 s, not above min: min after its end.
        {"long cycle", 60, 10, 55, {}, {1000, 1065}},
        // A request 2 s after the end: the next cycle min after the end.
        {"early request", 60, 10, 5, {1007}, {1000, 1015}},
        // A request 30 s after the end: the moment has passed, at once.
        {"late request", 60, 10, 5, {1035}, {1000, 1035}},
        // min at or above max: every cycle min after the end of the last.
        {"min above max", 10, 20, 5, {}, {1000, 1025, 1050}},
        // Below 0: back to back.
        {"no period", -1, 10, 5, {}, {1000, 1005, 1010}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Loop l(c.max, c.min, c.length);
        l.clock.requests = c.requests;
        EXPECT_EQ(l.run(static_cast<int>(c.starts.size())), c.starts);
    }
}

TEST(CmCycleRule, ImmediateAndFastpathStepsStartTheNextCycleAtOnce) {
    struct Case {
        const char* name;
        bool fastpath;
    };
    const Case kCases[] = {{"fastpath arrived", true}, {"immediate step", false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Loop l(60, 10, 5);
        l.clock.requests = {1007};
        cm& p = l.tc.process();
        l.sched->during = [&](int n) {
            if (n == 1) {
                if (c.fastpath)
                    p.fastpath_arrived = true;
                else
                    p.immediate_steps_list.emplace_back(new cmStep, "immediate_steps_list");
            } else {
                p.immediate_steps_list.clear();
            }
        };
        // The post at 1007 ends the wait; the step starts the next cycle then.
        EXPECT_EQ(l.run(2), (std::vector<time_t>{1000, 1007}));
        EXPECT_FALSE(p.fastpath_arrived);
    }
}

TEST(CmCycleRule, ZeroPeriodRunsOnlyOnPostsAndCollapsesThem) {
    Loop l(0, 10, 5);
    cm& p = l.tc.process();
    l.clock.requests = {1100};
    l.sched->during = [&](int n) {
        if (n != 1) return;
        for (int i = 0; i < 3; ++i) {
            p.negotiation_wanted = 1;
            p.postNegotiatorEvent();
        }
    };
    // The first cycle waits for the post at 1100; the three posts made during
    // it give exactly one more; then the loop waits for a post again.
    EXPECT_THROW(p.dispatchLoop(5), NoMorePosts);
    EXPECT_EQ(l.sched->starts, (std::vector<time_t>{1100, 1105}));
}

// Posts back to back: each cycle follows the last by the spacing, and a post
// made while the loop waits out the spacing is taken by the coming cycle.
TEST(CmCycleRule, CyclesAreSpacedAndPostsInTheSpacingAreTakenByTheNextCycle) {
    struct SpacedClock : ScriptedClock {
        int64_t ms = 0;
        std::vector<int64_t> pauses;
        cm* process = nullptr;
        int64_t now_ms() override { return ms; }
        void pause_ms(int64_t d) override {
            pauses.push_back(d);
            ms += d;
            process->postNegotiatorEvent();   // a report comes meanwhile
        }
    };
    Loop l(0, 0, 0);
    SpacedClock clock;
    cm& p = l.tc.process();
    clock.process = &p;
    clock.requests = {1000, 1000, 1000};
    p.setCycleClock(&clock);
    l.sched->during = [&](int) { clock.ms += 1; };   // a cycle of 1 ms
    // Three requests, three cycles; the posts of the pauses make none more.
    EXPECT_THROW(p.dispatchLoop(10), NoMorePosts);
    EXPECT_EQ(l.sched->starts.size(), 3u);
    EXPECT_EQ(clock.pauses, (std::vector<int64_t>{3, 3}));
    EXPECT_EQ(p.lastCycle().length_ms, 1);
}

// A backfill cycle plans the whole queue: the next one waits as long as the
// last took (3 ms at least, 1 s at most), so a burst of posts meanwhile is one
// cycle; the default scheduler's cycles stay 3 ms apart.
TEST(CmCycleRule, BackfillCyclesAreSpacedByTheirLength) {
    struct Case {
        const char* name;
        int type;
        int64_t cycle_ms;
        int64_t pause_ms;
    };
    const Case kCases[] = {
        {"short backfill cycle", Scheduler::BACKFILL, 1, 3},
        {"backfill cycle", Scheduler::BACKFILL, 40, 40},
        {"very long backfill cycle", Scheduler::BACKFILL, 5000, 1000},
        {"hold-and-defer cycle", Scheduler::HOLD_AND_DEFER, 40, 3},
    };
    struct SpacedClock : ScriptedClock {
        int64_t ms = 0;
        std::vector<int64_t> pauses;
        cm* process = nullptr;
        int64_t now_ms() override { return ms; }
        void pause_ms(int64_t d) override {
            pauses.push_back(d);
            ms += d;
            for (int i = 0; i < 50; ++i) process->postNegotiatorEvent();   // a burst meanwhile
        }
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Loop l(0, 0, 0, c.type);
        SpacedClock clock;
        cm& p = l.tc.process();
        clock.process = &p;
        clock.requests = {1000, 1000, 1000};
        p.setCycleClock(&clock);
        l.sched->during = [&](int) { clock.ms += c.cycle_ms; };
        EXPECT_THROW(p.dispatchLoop(10), NoMorePosts);
        EXPECT_EQ(l.sched->starts.size(), 3u);
        EXPECT_EQ(clock.pauses, (std::vector<int64_t>{c.pause_ms, c.pause_ms}));
    }
}

// A backfill cycle of 10 ms that refused more steps than it started: the
// next one waits 200 ms from its end, unless the step ends reported meanwhile free a
// sixteenth of the 32 machines on the server list (2), as a long job's end
// frees its machines.
TEST(CmCycleRule, RefusingBackfillCyclesWaitLongerUnlessStepEndsFreeManyMachines) {
    struct Case {
        const char* name;
        int refused, started;
        std::vector<int> ended;   // the machines of each step end reported in the longer wait
        int64_t waited_ms;        // from the first cycle's end to the second's start
    };
    const Case kCases[] = {
        {"nothing ends", 3, 2, {}, 200},
        {"a step end frees one machine", 3, 2, {1}, 200},
        {"an idle step is removed", 3, 2, {0, 0}, 200},
        {"a step end frees two", 3, 2, {2}, 15},
        {"two step ends free one each", 3, 2, {1, 1}, 15},
        {"as many started as refused", 2, 2, {}, 10},
    };
    struct SpacedClock : ScriptedClock {
        int64_t ms = 0;
        std::vector<int64_t> pauses;
        std::function<void()> in_wait;
        int64_t now_ms() override { return ms; }
        void pause_ms(int64_t d) override {
            pauses.push_back(d);
            ms += d;
        }
        bool pause_or_cut_ms(int64_t d, Event& cut) override {
            in_wait();
            WriteGuard g(cut.lock(), "SpacedClock");
            const bool posted = cut.is_posted();
            pauses.push_back(posted ? 5 : d);
            ms += posted ? 5 : d;
            return posted;
        }
    };
    std::string machines;
    for (int i = 5; i <= 32; ++i) machines += "m" + std::to_string(i) + ": type = machine\n";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Loop l(0, 0, 0, Scheduler::BACKFILL, machines);
        SpacedClock clock;
        cm& p = l.tc.process();
        clock.requests = {1000, 1000};
        p.setCycleClock(&clock);
        for (int i = 1; i <= 32; ++i) {
            const std::string name = "m" + std::to_string(i);
            if (Machine* known = Machine::get_machine(name.c_str())) known->rel_ref("test");
            cmMachine* m = l.tc.machine(name.c_str());
            ASSERT_NE(m, nullptr) << name;
            WriteGuard sp(p.serverpath.lock, "test");
            p.serverpath.do_enqueue(m, m);
            m->setFlag(cmMachine::ON_SERVERPATH);
        }
        l.sched->during = [&](int) {
            clock.ms += 10;
            l.sched->refusals_timed = c.refused;
            l.sched->starts_timed = c.started;
        };
        std::vector<cm::PendingUpdate> taken;
        clock.in_wait = [&] {
            for (int n : c.ended) {
                auto* s = new cmStep;
                s->run_mach_count = n;
                p.pendingStatusUpdate(Ref<cmStep>(s, "test"), kJobCompleted);
            }
            // Counted as they come; no cycle applies them to these bare steps.
            std::vector<cm::PendingUpdate> more;
            p.pendingStatusUpdates(more);
            for (cm::PendingUpdate& u : more) taken.push_back(std::move(u));
        };
        EXPECT_EQ(p.dispatchLoop(2), 2);
        int64_t waited = 0;
        for (int64_t d : clock.pauses) waited += d;
        EXPECT_EQ(waited, c.waited_ms);
        EXPECT_EQ(taken.size(), c.ended.size());
    }
}

TEST(CmCycleRule, CycleReportKeepsTheCounters) {
    Loop l(60, 10, 5);
    ScopedLogCapture cap(D_NEGOTIATE, 0);
    l.run(1);
    CycleStats s = l.tc.process().lastCycle();
    EXPECT_EQ(s.number, 1);
    EXPECT_EQ(s.start, 1000);
    EXPECT_EQ(s.length, 5);
    EXPECT_EQ(s.next_wait, 55);
    EXPECT_NE(cap.text().find("Enabling dispatching timer for 55 seconds.\n"), std::string::npos);
    EXPECT_NE(cap.text().find("Dispatching event wait timed out.\n"), std::string::npos);
    EXPECT_NE(cap.text().find("Dispatch cycle 1: started at 1000, length 5 seconds"), std::string::npos);
}

TEST(CmTap, OnePostForAWantedCycleAndNoneOtherwise) {
    TestCluster tc("NEGOTIATOR_INTERVAL = 60\n");
    cm& p = tc.process();
    auto posted = [&p] {
        WriteGuard g(p.negotiatorEvent.lock(), "test");
        return p.negotiatorEvent.is_posted();
    };
    p.tapNegotiatorThread();
    EXPECT_FALSE(posted());
    ScopedLogCapture cap(D_NEGOTIATE, 0);
    p.negotiation_wanted = 1;
    p.tapNegotiatorThread();
    p.tapNegotiatorThread();
    EXPECT_TRUE(posted());
    EXPECT_EQ(p.negotiation_wanted.load(), 0);
    std::string log = cap.text();
    const std::string line = "cm::tapNegotiatorThread requests NEGOTIATOR CYCLE\n";
    EXPECT_EQ(log.find(line), log.rfind(line));
}

namespace {

std::vector<std::pair<std::string, int>>& applied() {
    static std::vector<std::pair<std::string, int>> v;
    return v;
}

// Applies reports 9, 10 and 12 by recording them; no handler for the others.
struct RecordingOrders : services::Orders {
    bool status_work(int command, cmStep* s) override {
        if (command != 9 && command != 10 && command != 12) return false;
        applied().push_back({s->id.c_str(), command});
        return true;
    }
};

cmStep* loose_step(const char* id, bool fastpath) {
    auto* s = new cmStep();
    s->id = id;
    s->fastpath = fastpath;
    s->get_ref(nullptr);
    return s;
}

}  // namespace

TEST(CmPendingWork, FastpathReportsFirstThenInOrder) {
    TestCluster tc;
    cm& p = tc.process();
    ServicesScope recording([](Services& s) { s.orders = std::make_unique<RecordingOrders>(); });
    applied().clear();
    cmStep* a = loose_step("m1.1.0", false);
    cmStep* b = loose_step("m1.2.0", true);
    a->get_ref(nullptr);   // a carries two reports
    p.pendingStatusUpdate(Ref<cmStep>::adopt(a, nullptr), static_cast<AllCommands>(9));
    p.pendingStatusUpdate(Ref<cmStep>::adopt(b, nullptr), static_cast<AllCommands>(10));
    p.pendingStatusUpdate(Ref<cmStep>::adopt(a, nullptr), static_cast<AllCommands>(12));
    EXPECT_EQ(p.negotiation_wanted.load(), 1);
    EXPECT_EQ(p.pendingStatusUpdates(), 3);
    p.processPendingWork();
    std::vector<std::pair<std::string, int>> want = {{"m1.2.0", 10}, {"m1.1.0", 9}, {"m1.1.0", 12}};
    EXPECT_EQ(applied(), want);
    EXPECT_EQ(p.pendingStatusUpdates(), 0);
}

TEST(CmPendingWork, UnknownNumberIsLoggedAndItsReferenceGoes) {
    TestCluster tc;
    cm& p = tc.process();
    ServicesScope recording([](Services& s) { s.orders = std::make_unique<RecordingOrders>(); });
    applied().clear();
    cmStep* a = loose_step("m1.3.0", false);
    a->get_ref(nullptr);   // the test's own
    a->get_ref(nullptr);
    p.pendingStatusUpdate(Ref<cmStep>::adopt(a, nullptr), static_cast<AllCommands>(13));
    p.pendingStatusUpdate(Ref<cmStep>::adopt(a, nullptr), static_cast<AllCommands>(9));
    ScopedLogCapture cap(D_ALWAYS, 0);
    p.processPendingWork();
    EXPECT_NE(cap.text().find("ERROR: This function does not process command 13 for step m1.3.0\n"),
              std::string::npos);
    EXPECT_EQ(applied().size(), 1u);
    EXPECT_EQ(a->display_ref(), 1);
    a->rel_ref(nullptr);
}

TEST(CmPendingWork, NothingPendingTakesNoQueueLocks) {
    TestCluster tc;
    cm& p = tc.process();
    ScopedLogCapture cap(D_LOCKING, 0);
    p.processPendingWork();
    EXPECT_EQ(cap.text().find("Update Queues"), std::string::npos);
    EXPECT_EQ(cap.text().find("serverpath"), std::string::npos);
}
