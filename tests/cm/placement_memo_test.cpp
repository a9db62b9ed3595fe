// What placement keeps between the steps of a cycle: machine maps, refused walks and their shared texts per step shape, parsed START expressions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "cm/PlacementCluster.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/PlacedSteps.h"
#include "cm/reservation/cmReservation.h"
#include "job/machine/Resource.h"
#include "job/step/Task.h"
#include "thread/LockGuard.h"
#include "log/Printer.h"

namespace {

// The seconds this program's clock reads while a test pins it (0: the real
// clock). Runs that are to decide alike read the same seconds: a step
// backfilled before a top dog's start in one second ends past it in the next.
std::atomic<time_t> g_pinned_clock{0};

class PinnedClock {
public:
    explicit PinnedClock(time_t at) { g_pinned_clock.store(at); }
    ~PinnedClock() { g_pinned_clock.store(0); }
    PinnedClock(const PinnedClock&) = delete;
    PinnedClock& operator=(const PinnedClock&) = delete;
    void advance(int seconds) { g_pinned_clock.fetch_add(seconds); }
};

}  // namespace

// Every reader of the seconds in this program, the negotiator's libraries
// too, reads them here and not from the C library.
extern "C" time_t time(time_t* out) noexcept {
    time_t now = g_pinned_clock.load();
    if (now == 0) {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out) *out = now;
    return now;
}

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// What a map build leaves on the step, in a comparable form.
struct MapView {
    std::vector<int> entries;
    std::vector<std::string> bits;
    std::string reasons;
    int usable = 0;
    bool operator==(const MapView&) const = default;
};

MapView viewOf(cmStep* s) {
    MapView v;
    for (int i = 0; i < s->max_machine_tasks.size(); ++i) v.entries.push_back(s->max_machine_tasks[i]);
    for (int i = 0; i < s->node_machines.size(); ++i)
        if (s->node_machines[i]) v.bits.push_back(s->node_machines[i]->to_string().c_str());
    v.reasons = s->static_reason_text.c_str();
    v.usable = s->machines_with_tasks;
    return v;
}

// A second step of a shape gets a map built from what the machines are
// when it is built: the map of an earlier step of the shape is reused only
// while no machine changed in the cycle, and never for another shape. Each
// case's map is compared with the one the full build (traces on, nothing
// reused) makes for a twin step.
// One cycle; with traces on, nothing is kept or given again, so the
// placement takes the full path.
void run_cycle(PlacementCluster& tc, bool traced) {
    if (traced) {
        ScopedLogCapture traces(D_NEGOTIATE, 0);
        tc.cycle();
    } else {
        tc.cycle();
    }
}

TEST(PlacementMemo, AMapIsReusedOnlyForItsShapeAndUnchangedMachines) {
    struct Case {
        const char* name;
        std::vector<NodeShape> second;
        std::function<void(PlacementCluster&)> between;   // after the first step's map
        int m2_entry;                                      // m2's entry in the second map
    };
    const Case kCases[] = {
        {"same shape, nothing changed", {{1, 1}}, nullptr, 8},
        {"same shape, m2 reported a change",
         {{1, 1}},
         [](PlacementCluster& tc) {
             tc.slots("m2", 0);
             tc.hard().inform_changes(tc.machine("m2"));
         },
         -5},
        {"same shape, the next cycle",
         {{1, 1}},
         [](PlacementCluster& tc) {
             tc.slots("m2", 0);
             tc.process().dispatch_cycle_number++;
         },
         -5},
        {"four tasks a machine", {{1, 1, 4}}, nullptr, -5},
        {"two machines at least", {{2, 2}}, nullptr, 8},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PlacementCluster tc;
        // m2 takes two tasks of the class from the start in the shape case.
        if (c.second[0].tasks > 1) tc.slots("m2", 2);
        cmStep* first = tc.shaped("a" + std::to_string(n), {{1, 1}});
        tc.map(first);
        EXPECT_EQ(first->max_machine_tasks[tc.machine("m2")->machine_index], c.second[0].tasks > 1 ? 2 : 8);
        if (c.between) c.between(tc);
        cmStep* second = tc.shaped("b" + std::to_string(n), c.second);
        cmStep* twin = tc.shaped("t" + std::to_string(n), c.second);
        tc.map(second);
        {
            ScopedLogCapture traces(D_NEGOTIATE, 0);
            tc.map(twin);
        }
        EXPECT_EQ(second->max_machine_tasks[tc.machine("m2")->machine_index], c.m2_entry);
        EXPECT_EQ(viewOf(second), viewOf(twin)) << second->static_reason_text.c_str();
        ++n;
    }
}

// A map given again is shared by the steps of its shape: when one step's
// map is built again after m2 lost its slots, only that step's entry for
// m2 changes; the others keep the entries they were given.
TEST(PlacementMemo, AGivenMapWrittenByOneStepStaysForTheOthers) {
    PlacementCluster tc;
    cmStep* first = tc.shaped("a", {{1, 1}});
    cmStep* second = tc.shaped("b", {{1, 1}});
    cmStep* third = tc.shaped("c", {{1, 1}});
    for (cmStep* s : {first, second, third}) tc.map(s);
    const MapView given = viewOf(second);
    const int m2 = tc.machine("m2")->machine_index;
    ASSERT_EQ(second->max_machine_tasks.get(m2), 8);
    tc.slots("m2", 0);
    tc.hard().inform_changes(tc.machine("m2"));
    tc.map(first);
    EXPECT_EQ(first->max_machine_tasks.get(m2), -5);
    EXPECT_EQ(viewOf(second), given);
    EXPECT_EQ(viewOf(third), given);
}

// Steps alike but for their consumable asks get maps of their own: one
// that asks more memory than m2 has must not be given the map of one that
// fits there, and one asking the same is given the same map. Each map is
// compared with the full build's for a twin step.
TEST(PlacementMemo, AConsumableAskIsPartOfTheShape) {
    PlacementCluster tc;
    for (const char* name : PlacementCluster::names()) {
        cmMachine* m = tc.machine(name);
        MachineWriteGuard g(m, "AConsumableAskIsPartOfTheShape");
        m->resources.append(new QxResource("ConsumableMemory", std::string(name) == "m2" ? 100 : 1000));
    }
    auto asking = [&](const std::string& id, int64_t amount) {
        return tc.shaped(id, {{1, 1}}, [amount](Step* s) {
            s->nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("ConsumableMemory", amount));
        });
    };
    cmStep* fits = asking("a", 50);
    tc.map(fits);
    const int m2 = tc.machine("m2")->machine_index;
    EXPECT_GT(fits->max_machine_tasks[m2], 0);
    struct Case {
        const char* name;
        int64_t amount;
        bool m2_usable;
    };
    const Case kCases[] = {{"more than m2 has", 500, false}, {"the same ask", 50, true}};
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        cmStep* second = asking("b" + std::to_string(n), c.amount);
        cmStep* twin = asking("t" + std::to_string(n), c.amount);
        tc.map(second);
        {
            ScopedLogCapture traces(D_NEGOTIATE, 0);
            tc.map(twin);
        }
        EXPECT_EQ(second->max_machine_tasks[m2] > 0, c.m2_usable);
        EXPECT_EQ(viewOf(second), viewOf(twin)) << second->static_reason_text.c_str();
        ++n;
    }
}

// Through whole cycles: machines that became interactive-only between two
// cycles without a report are left out of the map of a step of a shape
// whose map the first cycle kept (placement itself does not test the mode).
TEST(PlacementMemo, ANewCycleBuildsTheMapAgain) {
    PlacementCluster tc;
    cmStep* a = tc.shaped("a", {{1, 1}});
    tc.cycle();
    ASSERT_EQ(a->machine_names.size(), 1);
    const std::string keep = std::string(a->machine_names[0].c_str()) == "m6" ? "m5" : "m6";
    for (const char* m : PlacementCluster::names())
        if (keep != m) tc.machine(m)->runpolicy->machine_mode = "interactive";
    cmStep* b = tc.shaped("b", {{1, 1}});
    tc.cycle();
    ASSERT_EQ(b->machine_names.size(), 1) << b->id.c_str();
    EXPECT_EQ(std::string(b->machine_names[0].c_str()), keep);
}

// The refusals of a walk that placed nothing are given again to a step
// that would see every machine the same way, and to no other: a machine
// freed or changed after the first walk is offered, and a step that needs
// less than the refused one is placed, on the machines the full walk takes
// (a walk that places passes over the machines without starters), and a
// step whose own map leaves a machine out is refused without it. Each
// case's step is compared with a twin placed by the full walk (traces on,
// nothing given again or passed over).
TEST(PlacementMemo, ARefusedWalkIsGivenAgainOnlyWhileNothingChanged) {
    struct Case {
        const char* name;
        std::vector<NodeShape> second;
        std::function<void(PlacementCluster&)> between;   // after the first step's walk
        bool placed;
        bool without_m3;   // m3 is taken out of the second step's map (and its twin's)
    };
    auto free_m3 = [](PlacementCluster& tc) { tc.machine("m3")->tasks_running.decreaseReal(7); };
    const Case kCases[] = {
        {"same shape, nothing changed", {{1, 1, 2}}, nullptr, false, false},
        {"same shape, m3 freed", {{1, 1, 2}}, free_m3, true, false},
        {"same shape, m3 reported more starters",
         {{1, 1, 2}},
         [](PlacementCluster& tc) {
             tc.machine("m3")->max_starters = 16;
             tc.hard().inform_changes(tc.machine("m3"));
         },
         true, false},
        {"one task a machine", {{1, 1, 1}}, nullptr, true, false},
        // m1 is passed over for the first record and taken for the second.
        {"two records, m3 freed", {{1, 1, 2}, {1, 1, 1}}, free_m3, true, false},
        // Nothing changed but the step's own map: its walk says nothing of m3.
        {"same shape, another map", {{1, 1, 2}}, nullptr, false, true},
    };
    int n = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PlacementCluster tc;
        // Seven of the eight starters of every machine are taken.
        for (const char* m : PlacementCluster::names()) tc.machine(m)->tasks_running.setReal(7);
        cmStep* first = tc.shaped("a" + std::to_string(n), {{1, 1, 2}});
        Accumulator* none = tc.place(first);
        EXPECT_EQ(none, nullptr);
        if (none) none->rel_ref("test");
        EXPECT_EQ(PlacementCluster::reason_count(
                      "Machine m1 cannot be used: MAX_STARTERS = 8, 7 is in use, 7 is reserved, 2 is needed\n"),
                  1);
        if (c.between) c.between(tc);
        const std::string id = "b" + std::to_string(n), twin_id = "t" + std::to_string(n);
        cmStep* second = tc.shaped(id, c.second);
        cmStep* twin = tc.shaped(twin_id, c.second);
        auto place = [&](cmStep* s) {
            if (!c.without_m3) return tc.place(s);
            SchedulingReasons::reasons.clear();
            tc.map(s);
            for (int k = 0; k < s->node_machines.size(); ++k) s->node_machines[k]->clear(tc.machine("m3")->machine_index);
            return tc.placeMapped(s);
        };
        Accumulator* got = place(second);
        const std::vector<std::string> said = PlacementCluster::reasons();
        Accumulator* want = nullptr;
        std::vector<std::string> twin_said;
        {
            ScopedLogCapture traces(D_NEGOTIATE, 0);
            want = place(twin);
            twin_said = PlacementCluster::reasons();
        }
        if (c.without_m3) {
            for (const std::string& r : said) EXPECT_EQ(r.find("m3 "), std::string::npos) << r;
        }
        EXPECT_EQ(got != nullptr, c.placed);
        EXPECT_EQ(want != nullptr, c.placed);
        for (int k = 0; got && want && k < static_cast<int>(c.second.size()); ++k)
            EXPECT_EQ(PlacementCluster::runlist(got, k), PlacementCluster::runlist(want, k)) << k;
        for (std::string& r : twin_said)
            for (size_t p = r.find(twin_id + ".0"); p != std::string::npos; p = r.find(twin_id + ".0"))
                r.replace(p, twin_id.size(), id);
        // A placed step shows no reasons; one that is not shows all of them.
        if (!c.placed) {
            EXPECT_EQ(said, twin_said);
        }
        if (got) got->rel_ref("test");
        if (want) want->rel_ref("test");
        ++n;
    }
}

// START is parsed once per text; a changed text is read at once, and a
// text that does not parse is logged at every check, as without the memo.
TEST(PlacementMemo, StartExpressionsAreParsedOncePerText) {
    struct Case {
        const char* start;
        int result;
        int errors;   // lines logged by two checks: the parse errors
    };
    const Case kCases[] = {{"T", 0, 0}, {"F", -1, 0}, {"(((", -1, 2}, {"T", 0, 0}};
    PlacementCluster tc;
    cmStep* s = tc.shaped("m1.1", {{1, 1}});
    cmMachine* m = tc.machine("m2");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.start);
        m->runpolicy->start_expr = c.start;
        ScopedLogCapture log(D_ALWAYS, 0);
        EXPECT_EQ(tc.checkMachine(s, m, false), c.result);
        EXPECT_EQ(tc.checkMachine(s, m, false), c.result);
        EXPECT_EQ(count(log.text(), "\n"), c.errors) << log.text();
    }
}

// Through whole cycles, the messages of steps refused by walks given again,
// which share the walk's texts, read byte for byte as those the full path
// writes (traces on, nothing given again) for the same steps.
TEST(PlacementMemo, RefusedStepsSayWhatTheFullPathSays) {
    struct Case {
        const char* name;
        std::vector<std::vector<NodeShape>> steps;
        int max_top_dogs;
    };
    const std::vector<NodeShape> two = {{1, 1, 2}}, pair = {{2, 2, 2}}, seven = {{7, 7, 1}};
    const Case kCases[] = {
        {"one shape", {two, two, two, two}, 1},
        {"two shapes in turn", {two, pair, two, pair, two}, 1},
        {"more machines than there are, no top dog allowed", {seven, seven, two, seven}, 0},
        {"more machines than there are, top-dog search", {seven, seven, seven}, 3},
    };
    auto messagesOf = [](const Case& c, bool traced) {
        PlacementCluster tc;
        tc.hard().max_top_dogs = c.max_top_dogs;
        // Seven of the eight starters of every machine are taken.
        for (const char* m : PlacementCluster::names()) tc.machine(m)->tasks_running.setReal(7);
        std::vector<cmStep*> steps;
        for (size_t i = 0; i < c.steps.size(); ++i) steps.push_back(tc.shaped("s" + std::to_string(i), c.steps[i]));
        run_cycle(tc, traced);
        std::vector<std::string> out;
        for (cmStep* s : steps) {
            string m;
            out.push_back(s->getMessages(m).c_str());
        }
        return out;
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> got = messagesOf(c, false), want = messagesOf(c, true);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], want[i]) << "step " << i;
            // The step's static reasons, its minimum line first, then the cycle's texts.
            EXPECT_EQ(got[i].rfind("Minimum initiators needed: ", 0), 0u) << got[i];
            EXPECT_NE(got[i].find(" total.\nNot enough resources to start now.\n"), std::string::npos) << got[i];
        }
    }
}

// The machines are offered in the index's order of the moment: a start
// moves its machine in the index (its load goes up), and a machine that
// got a virtually preempted step comes first. Each placement is compared
// with that of a twin step placed with the order made afresh (traces on).
TEST(PlacementMemo, MachinesAreOfferedInTheOrderOfTheMoment) {
    // Each start re-files its machines in the index; the kept order follows
    // them, and must offer what an order made fresh (traces on) offers.
    struct Case {
        const char* name;
        std::vector<NodeShape> shapes;   // one step each, in queue order
    };
    const Case cases[] = {
        {"three starts of one task", {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}}},
        {"loads that land mid-order",
         {{1, 1, 3}, {1, 1, 1}, {2, 2, 2}, {1, 1, 1}, {1, 1, 5}, {3, 3, 1}, {1, 1, 2}, {1, 1, 1}, {2, 2, 3}, {1, 1, 1}}},
    };
    auto cycle = [](const Case& c, bool traced) {
        PlacementCluster tc;
        std::vector<cmStep*> steps;
        for (size_t i = 0; i < c.shapes.size(); ++i) steps.push_back(tc.shaped("s" + std::to_string(i), {c.shapes[i]}));
        run_cycle(tc, traced);
        std::vector<std::string> out;
        for (cmStep* s : steps) {
            std::string names;
            for (int k = 0; k < s->machine_names.size(); ++k) names += std::string(s->machine_names[k].c_str()) + " ";
            out.push_back(names.empty() ? "-" : names);
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cycle(c, false), cycle(c, true));
    }

    PlacementCluster tc;
    Accumulator* first = tc.place(tc.shaped("a", {{1, 1, 1}}));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(PlacementCluster::runlist(first, 0), "m1:1");
    first->rel_ref("test");
    tc.machine("m6")->virtuallyPreemptedStepCount = 1;
    Accumulator* got = tc.place(tc.shaped("b", {{1, 1, 1}}));
    // Again with the order kept: m6 still first.
    Accumulator* again = tc.place(tc.shaped("b2", {{1, 1, 1}}));
    ASSERT_NE(again, nullptr);
    Accumulator* want = nullptr;
    {
        ScopedLogCapture traces(D_NEGOTIATE, 0);
        want = tc.place(tc.shaped("t", {{1, 1, 1}}));
    }
    ASSERT_NE(got, nullptr);
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(PlacementCluster::runlist(got, 0), "m6:1");
    EXPECT_EQ(PlacementCluster::runlist(got, 0), PlacementCluster::runlist(want, 0));
    EXPECT_EQ(PlacementCluster::runlist(again, 0), "m6:1");
    got->rel_ref("test");
    again->rel_ref("test");
    want->rel_ref("test");

    // m6 has none again: the order is the index's once more, m6 no longer first.
    tc.machine("m6")->virtuallyPreemptedStepCount = 0;
    got = tc.place(tc.shaped("c", {{1, 1, 1}}));
    {
        ScopedLogCapture traces(D_NEGOTIATE, 0);
        want = tc.place(tc.shaped("u", {{1, 1, 1}}));
    }
    ASSERT_NE(got, nullptr);
    ASSERT_NE(want, nullptr);
    EXPECT_NE(PlacementCluster::runlist(got, 0), "m6:1");
    EXPECT_EQ(PlacementCluster::runlist(got, 0), PlacementCluster::runlist(want, 0));
    got->rel_ref("test");
    want->rel_ref("test");
}

}  // namespace

// With reservations held the memo stays on: a cycle decides, step by step,
// as the full path (traces on, nothing given again) does. m1 and m2 are in
// bob's active reservation, m3 in a shared active one, m4 in one waiting
// to start within the steps' wall clock; the steps, alike, fill the rest.
TEST(PlacementMemo, WithReservationsACycleDecidesAsTheFullPath) {
    struct Held {
        const char* id;
        std::vector<const char*> machines;
        Reservation_State_t state;
        int mode;
        int start_in;
    };
    const Held kHeld[] = {
        {"m1.1.r", {"m1", "m2"}, RESERVATION_ACTIVE, Reservation::FIRM_BINDING, -10},
        {"m1.2.r", {"m3"}, RESERVATION_ACTIVE_SHARED, Reservation::SHARED, -10},
        {"m1.3.r", {"m4"}, RESERVATION_WAITING, 0, 1800},
    };
    const std::vector<NodeShape> one = {{1, 1, 1}}, two = {{1, 1, 2}};
    auto decisionsOf = [&](bool traced) {
        PlacementCluster tc;
        cm& p = tc.process();
        const time_t now = ::time(nullptr);
        {
            UpdateQueuesGuard q("test");
            for (const Held& h : kHeld) {
                auto* r = new cmReservation();
                r->reservation_id = h.id;
                r->owner = "alice";
                r->group = "physics";
                r->mode = h.mode;
                r->start_time = now + h.start_in;
                r->setup_time = r->start_time - 300;
                r->duration = 7200;
                string key = r->reservation_id;
                p.global_reservation_path.enqueue(r, &key);
                for (const char* m : h.machines) r->addMachine(tc.machine(m));
                if (h.state != RESERVATION_WAITING) p.active_reservation_path.enqueue(r, r);
                r->setReservationStatus(h.state);
            }
        }
        std::vector<cmStep*> steps;
        for (int i = 0; i < 8; ++i) steps.push_back(tc.shaped("s" + std::to_string(i), i % 3 == 2 ? two : one));
        run_cycle(tc, traced);
        std::vector<std::string> out;
        for (cmStep* s : steps) {
            string m;
            out.push_back(std::to_string(s->state) + " " + s->getMessages(m).c_str());
        }
        return out;
    };
    const std::vector<std::string> got = decisionsOf(false), want = decisionsOf(true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "step " << i;
}

// Two cycles with reservations held: maps given again to steps that have
// one, and walks whose refusals are not kept, decide and say, cycle after
// cycle, what the full path (traces on) decides and says. Between the
// cycles m5 reports a change (it takes no more of the class) and new steps
// arrive; the machines' last change is a minute old, as in a running
// negotiator, so that only a reported change makes a map look again. Both
// runs of a case read the same pinned clock; the cases move it a second on
// after the first cycle or after m5's report, or not at all: s15, one task,
// ends on m6 before the top dog's start there only when it starts in the
// second the first cycle's steps started.
TEST(PlacementMemo, CycleAfterCycleWithReservationsDecidesAsTheFullPath) {
    struct Held {
        const char* id;
        std::vector<const char*> machines;
        Reservation_State_t state;
        int mode;
        int start_in;
    };
    const Held kHeld[] = {
        {"m1.1.r", {"m1", "m2"}, RESERVATION_ACTIVE, Reservation::FIRM_BINDING, -10},
        {"m1.2.r", {"m3"}, RESERVATION_ACTIVE_SHARED, Reservation::SHARED, -10},
        {"m1.3.r", {"m4"}, RESERVATION_WAITING, 0, 1800},
    };
    const std::vector<NodeShape> kShapes[] = {{{1, 1, 1}}, {{1, 1, 2}}, {{2, 2, 3}}, {{1, 1, 8}}, {{5, 5, 1}}};
    struct Clock {
        const char* name;
        int after_first;     // seconds from the first cycle to m5's report
        int before_second;   // seconds from m5's report to the second cycle
        bool backfilled;     // s15 starts on m6 in the second cycle
    };
    const Clock kClocks[] = {
        {"all in one second", 0, 0, true},
        {"a second after the first cycle", 1, 0, false},
        {"a second after m5's report", 0, 1, false},
    };
    auto decisionsOf = [&](const Clock& c, time_t start, bool traced) {
        PinnedClock clock(start);
        PlacementCluster tc;
        cm& p = tc.process();
        const time_t now = ::time(nullptr);
        for (const char* m : PlacementCluster::names()) tc.machine(m)->changed_time = now - 60;
        {
            UpdateQueuesGuard q("test");
            for (const Held& h : kHeld) {
                auto* r = new cmReservation();
                r->reservation_id = h.id;
                r->owner = "alice";
                r->group = "physics";
                r->mode = h.mode;
                r->start_time = now + h.start_in;
                r->setup_time = r->start_time - 300;
                r->duration = 7200;
                string key = r->reservation_id;
                p.global_reservation_path.enqueue(r, &key);
                for (const char* m : h.machines) r->addMachine(tc.machine(m));
                if (h.state != RESERVATION_WAITING) p.active_reservation_path.enqueue(r, r);
                r->setReservationStatus(h.state);
            }
        }
        std::vector<cmStep*> steps;
        auto submit = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const size_t k = steps.size();
                steps.push_back(tc.shaped("s" + std::to_string(k), kShapes[k % std::size(kShapes)]));
            }
        };
        std::vector<std::string> out;
        int started = 0, refused = 0;
        auto record = [&](const char* when) {
            for (cmStep* s : steps) {
                string m;
                std::string names;
                for (int k = 0; k < s->machine_names.size(); ++k) names += std::string(s->machine_names[k].c_str()) + " ";
                out.push_back(std::string(when) + " " + s->id.c_str() + " " + std::to_string(s->state) + " " + names +
                              "| " + s->getMessages(m).c_str());
                started += !names.empty();
                refused += out.back().find("would overlap with reservation") != std::string::npos;
            }
        };
        submit(14);
        run_cycle(tc, traced);
        record("first");
        clock.advance(c.after_first);
        tc.slots("m5", 0);
        tc.hard().inform_changes(tc.machine("m5"));
        submit(6);
        clock.advance(c.before_second);
        run_cycle(tc, traced);
        record("second");
        run_cycle(tc, traced);
        record("third");
        // Steps were started and steps refused for the reservations: both roads were taken.
        EXPECT_GT(started, 0);
        EXPECT_GT(refused, 0);
        return out;
    };
    for (const Clock& c : kClocks) {
        SCOPED_TRACE(c.name);
        const time_t start = ::time(nullptr);
        const std::vector<std::string> got = decisionsOf(c, start, false), want = decisionsOf(c, start, true);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
        EXPECT_EQ(std::count(got.begin(), got.end(), "second s15.0 1 m6 | "), c.backfilled ? 1 : 0);
    }
}

// Cycle after cycle with the only free machines held: m1 and m2 are in
// alice's active reservation, and steps of eight tasks fill m3..m6 in the
// first cycle. The steps behind them, and the new ones of the next cycles,
// find only m1 and m2 free: they are decided, state, machines and text, as
// the full path (traces on) decides them, and none lands on m1 or m2.
TEST(PlacementMemo, CycleAfterCycleWithOnlyReservedMachinesFreeDecidesAsTheFullPath) {
    auto decisionsOf = [](bool traced) {
        PlacementCluster tc;
        cm& p = tc.process();
        const time_t now = ::time(nullptr);
        for (const char* m : PlacementCluster::names()) tc.machine(m)->changed_time = now - 60;
        {
            UpdateQueuesGuard q("test");
            auto* r = new cmReservation();
            r->reservation_id = "m1.1.r";
            r->owner = "alice";
            r->group = "physics";
            r->mode = Reservation::FIRM_BINDING;
            r->start_time = now - 10;
            r->setup_time = r->start_time - 300;
            r->duration = 7200;
            string key = r->reservation_id;
            p.global_reservation_path.enqueue(r, &key);
            for (const char* m : {"m1", "m2"}) r->addMachine(tc.machine(m));
            p.active_reservation_path.enqueue(r, r);
            r->setReservationStatus(RESERVATION_ACTIVE);
        }
        const std::vector<NodeShape> kShapes[] = {{{1, 1, 8}}, {{1, 1, 8}}, {{1, 1, 4}}, {{2, 2, 8}}};
        std::vector<cmStep*> steps;
        auto submit = [&](int n) {
            for (int i = 0; i < n; ++i) {
                const size_t k = steps.size();
                steps.push_back(tc.shaped("s" + std::to_string(k), kShapes[k % std::size(kShapes)]));
            }
        };
        std::vector<std::string> out;
        int none_free = 0;
        auto record = [&](const char* when) {
            for (cmStep* s : steps) {
                string m;
                std::string names;
                for (int k = 0; k < s->machine_names.size(); ++k) names += std::string(s->machine_names[k].c_str()) + " ";
                const std::string text = s->getMessages(m).c_str();
                EXPECT_TRUE(names.find("m1 ") == std::string::npos && names.find("m2 ") == std::string::npos)
                    << s->id.c_str() << " on " << names;
                out.push_back(std::string(when) + " " + s->id.c_str() + " " + std::to_string(s->state) + " " + names +
                              "| " + text);
                none_free += text.find("Global MAX_TOP_DOGS limit") != std::string::npos &&
                             text.find("would overlap with reservation") == std::string::npos;
            }
        };
        submit(10);
        run_cycle(tc, traced);
        record("first");
        submit(4);
        run_cycle(tc, traced);
        record("second");
        run_cycle(tc, traced);
        record("third");
        // Steps met the cluster as having no free initiator.
        EXPECT_GT(none_free, 0);
        return out;
    };
    const std::vector<std::string> got = decisionsOf(false), want = decisionsOf(true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
}

// A refused step's map read again cycle after cycle keeps the text its
// entries give, and only while they stay: s0 wants four machines of two
// tasks and only m1 and m2 take two; s1, alike, is given s0's map; the next
// cycle reads both maps quietly; then m1 finds s0's requirements not met and
// m2 s1's, and the cycle after says so, as the full path (traces on) does
// each time.
TEST(PlacementMemo, AQuietMapSaysWhatItsEntriesSayCycleAfterCycle) {
    auto viewsOf = [](bool traced) {
        PlacementCluster tc;
        const time_t now = ::time(nullptr);
        for (const char* m : PlacementCluster::names()) {
            tc.machine(m)->changed_time = now - 60;
            tc.slots(m, 1);
        }
        tc.slots("m1", 8);
        tc.slots("m2", 8);
        cmStep* s = tc.shaped("s0", {{4, 4, 2}});
        cmStep* twin = tc.shaped("s1", {{4, 4, 2}});
        std::vector<std::pair<MapView, std::string>> out;
        auto record = [&] {
            for (cmStep* x : {s, twin}) {
                string m;
                out.emplace_back(viewOf(x), x->getMessages(m).c_str());
            }
        };
        run_cycle(tc, traced);
        record();
        run_cycle(tc, traced);
        record();
        // The look was kept, and is read by the next cycle.
        if (!traced) {
            EXPECT_NE(s->quiet_key, 0u);
            EXPECT_NE(twin->quiet_key, 0u);
        }
        run_cycle(tc, traced);
        record();
        {
            UpdateQueuesGuard q("test");
            StepWriteGuard g(s, "test", __LINE__);
            PlacedSteps::current()->requirementsUnmet(s, tc.machine("m1")->machine_index, -9);
        }
        {
            UpdateQueuesGuard q("test");
            StepWriteGuard g(twin, "test", __LINE__);
            PlacedSteps::current()->requirementsUnmet(twin, tc.machine("m2")->machine_index, -9);
        }
        run_cycle(tc, traced);
        record();
        EXPECT_EQ(s->state, Step::IDLE);
        EXPECT_EQ(twin->state, Step::IDLE);
        EXPECT_EQ(out[out.size() - 2].first.usable, 1);
        EXPECT_EQ(out.back().first.usable, 1);
        return out;
    };
    const auto got = viewsOf(false), want = viewsOf(true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "cycle " << i / 2 << " step " << i % 2;
        EXPECT_EQ(got[i].second, want[i].second) << "cycle " << i / 2 << " step " << i % 2;
    }
    EXPECT_NE(got.back().first.reasons, got.front().first.reasons);
    EXPECT_NE(got[got.size() - 2].first.reasons, got.front().first.reasons);
}

// Steps of one shape that ask different machine counts share one map: s0
// wants four machines of two tasks, s1 three, and only m1 and m2 take two.
// Each says its own minimum, cycle after cycle, and each has a quiet look
// of its own kept, as the full path (traces on) says; s2, asking four
// again, is given s0's look.
TEST(PlacementMemo, OneMapServesEveryMachineCountOfItsShape) {
    auto viewsOf = [](bool traced) {
        PlacementCluster tc;
        for (const char* m : PlacementCluster::names()) tc.slots(m, 1);
        tc.slots("m1", 8);
        tc.slots("m2", 8);
        std::vector<cmStep*> steps = {tc.shaped("s0", {{4, 4, 2}}), tc.shaped("s1", {{3, 3, 2}}),
                                      tc.shaped("s2", {{4, 4, 2}})};
        std::vector<std::pair<MapView, std::string>> out;
        for (int cycle = 0; cycle < 3; ++cycle) {
            run_cycle(tc, traced);
            for (cmStep* s : steps) {
                EXPECT_EQ(s->state, Step::IDLE) << s->id.c_str();
                string m;
                out.emplace_back(viewOf(s), s->getMessages(m).c_str());
            }
        }
        if (!traced) {
            EXPECT_NE(steps[0]->quiet_key, 0u);
            EXPECT_NE(steps[1]->quiet_key, 0u);
            EXPECT_NE(steps[0]->quiet_key, steps[1]->quiet_key);
            EXPECT_EQ(steps[0]->quiet_key, steps[2]->quiet_key);
        }
        return out;
    };
    const auto got = viewsOf(false), want = viewsOf(true);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << "cycle " << i / 3 << " step " << i % 3;
        EXPECT_EQ(got[i].second, want[i].second) << "cycle " << i / 3 << " step " << i % 3;
    }
    EXPECT_EQ(count(got[0].first.reasons, "8 total"), 1) << got[0].first.reasons;
    EXPECT_EQ(count(got[1].first.reasons, "6 total"), 1) << got[1].first.reasons;
}
