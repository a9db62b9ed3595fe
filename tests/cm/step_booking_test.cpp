// What a step holds of consumable resources, booked by the cycle and given back by the reports that end its run.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cm/ProtoExchange.h"
#include "cm/SchedCluster.h"
#include "cm/StartdReport.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Adapter.h"
#include "job/machine/QxMachine.h"
#include "job/machine/Resource.h"
#include "job/step/AdapterReq.h"
#include "log/Printer.h"
#include "stream/Element.h"

using proto::record;
using proto::report;
using proto::run;

namespace {

// A step's request: per task unless `per_machine`.
struct Ask {
    const char* resource;
    int64_t amount;
    bool per_machine = false;
};

// The default scheduler's test cluster with the protocol handlers, so that
// steps end through the schedd's and startd's transactions.
class BookingCluster : public SchedCluster {
public:
    explicit BookingCluster(const std::string& extra = "") : SchedCluster(extra) {}

    // The machine's stanza resource, as its configuration would give it.
    void offer(const char* machine_name, const char* resource, int64_t total) {
        cmMachine* m = machine(machine_name);
        MachineWriteGuard g(m, "BookingCluster::offer");
        m->resources.append(new QxResource(resource, total));
    }

    // A one-machine step (or `min`..`max` machines) asking for `asks`; its id.
    std::string ask(const std::string& job, std::vector<Ask> asks, int min = 1, int max = 1) {
        submitShaped(job, {min, max}, "bob", [&](Step* s) {
            Node* n = s->nodes.at(0);
            for (const Ask& a : asks) {
                auto* r = new QxResourceReq(a.resource, a.amount);
                if (a.per_machine)
                    n->resource_reqs.append(r);
                else
                    n->tasks.at(0)->resource_reqs.append(r);
            }
        });
        return job + ".0";
    }

    int64_t used(const char* machine_name, const char* resource) {
        QxResource* r = machine(machine_name)->resources.find(resource);
        return r ? r->used : -1;
    }
    static int64_t floating(const char* resource) {
        QxResource* r = QxCluster::thisCluster()->floating_resources.find(resource);
        return r ? r->used : -1;
    }

    // The schedd reports the step running.
    void reportStarted(cmStep* s) {
        run<JobStartedCommand>(9, machine("m1"), report(s->id.c_str(), {s->dispatch_time}));
        process().processPendingWork();
    }
    void reportCompleted(cmStep* s) {
        run<JobCompletedCommand>(10, machine("m1"), report(s->id.c_str(), {s->dispatch_time, 0}));
        process().processPendingWork();
    }

    std::string messages(cmStep* s) {
        string m;
        s->getMessages(m);
        return m.c_str();
    }
};

// A startd's report of `name`: its CPUs, and for each resource the amount
// its running steps use, with the ids of those steps.
std::vector<uint8_t> startd_report(const char* name, int cpus,
                                   const std::vector<std::pair<const char*, std::pair<int64_t, int64_t>>>& resources,
                                   const std::vector<std::string>& steps) {
    return record([&](QxStream& w) {
        QxMachine m;
        m.set_name(name);
        m.init(m.name());   // what the stanza says, as the startd sends it
        m.set_startd_state(steps.empty() ? "Idle" : "Busy");
        m.cpus = cpus;
        for (const auto& [resource, amounts] : resources) {
            auto* r = new QxResource(resource, amounts.first);
            r->used = amounts.second;
            m.resources.append(r);
        }
        for (const std::string& s : steps) m.append_step(s.c_str());
        write_machine_group_instance(w, m);
        EXPECT_TRUE(Element::route_encode(w, &m));
    });
}

const char* const kLicences = "FLOATING_RESOURCES = License(3)\n";

}  // namespace

// Each scenario is a story of cycles and reports on the fixture.
TEST(StepBooking, CyclesBookWhatTheyHandOut) {
    struct Case {
        const char* name;
        const char* config;
        std::function<void(BookingCluster&)> story;
    };
    const Case kCases[] = {
        // Two steps want 800 of m2's 1000 of memory: the first starts and
        // holds 800, the second waits and says why.
        {"two memory steps on one machine", "",
         [](BookingCluster& tc) {
             tc.ready({"m2"});
             tc.offer("m2", "ConsumableMemory", 1000);
             cmStep* a = tc.step(tc.ask("m1.1", {{"ConsumableMemory", 800}}));
             cmStep* b = tc.step(tc.ask("m1.2", {{"ConsumableMemory", 800}}));
             // The machine takes one step a cycle; the second cycle tries b.
             tc.cycle();
             tc.cycle();
             EXPECT_EQ(a->state, Step::PENDING);
             EXPECT_EQ(b->state, Step::IDLE);
             EXPECT_EQ(tc.used("m2", "ConsumableMemory"), 800);
             EXPECT_EQ(tc.messages(b), "Not enough resources to start now.\n"
                                       "Not enough ConsumableMemory on machine m2 to start step m1.2.0, available = 200, "
                                       "needed = 800\n");
             EXPECT_NE(b->consideredAt(), 0);
             EXPECT_EQ(tc.messages(a), "");
         }},
        // Three steps hold the cluster's three licences; the fourth waits
        // until one of them ends, then starts in the next cycle.
        {"floating licence of three", kLicences,
         [](BookingCluster& tc) {
             tc.ready({"m1", "m2", "m3", "m4"});
             std::vector<cmStep*> s;
             for (int i = 1; i <= 4; ++i) s.push_back(tc.step(tc.ask("m1." + std::to_string(i), {{"License", 1}})));
             tc.cycle();
             int started = 0;
             cmStep* waiting = nullptr;
             for (cmStep* x : s) {
                 if (x->state == Step::PENDING) ++started;
                 if (x->state == Step::IDLE) waiting = x;
             }
             ASSERT_EQ(started, 3);
             ASSERT_NE(waiting, nullptr);
             EXPECT_EQ(BookingCluster::floating("License"), 3);
             EXPECT_NE(tc.messages(waiting).find(" to start step " + std::string(waiting->id.c_str()) +
                                                 ", available = 0, needed = 1\n"),
                       std::string::npos);
             EXPECT_EQ(tc.messages(waiting).find("Not enough License on machine "), 35u) << "after the head line";
             {
                 // The cycle's inventory shows the cluster's licences and who holds them.
                 ScopedLogCapture cap(D_QUEUES, 0x4);
                 tc.cycle();
                 EXPECT_EQ(waiting->state, Step::IDLE);
                 const std::string log = cap.text();
                 EXPECT_NE(log.find("CONS| Consumable Resource inventory for cluster:\n"
                                    "CONS| \tLicense:  avail=0, total=3 (NOT scheduling by)\n"
                                    "CONS| License:"),
                           std::string::npos)
                     << log;
             }
             cmStep* done = s[0] == waiting ? s[1] : s[0];
             tc.reportStarted(done);
             tc.reportCompleted(done);
             EXPECT_EQ(done->state, Step::COMPLETED);
             EXPECT_EQ(BookingCluster::floating("License"), 2);
             tc.cycle();
             EXPECT_EQ(waiting->state, Step::PENDING);
             EXPECT_EQ(tc.messages(waiting), "") << "a started step no longer waits for resources";
             EXPECT_EQ(BookingCluster::floating("License"), 3);
         }},
        // A step on two machines books its task's memory and its
        // per-machine scratch on each, and a licence for each task.
        {"task and per-machine amounts on two machines", kLicences,
         [](BookingCluster& tc) {
             tc.ready({"m2", "m3"});
             tc.offer("m2", "ConsumableMemory", 1000);
             tc.offer("m3", "ConsumableMemory", 1000);
             tc.offer("m2", "Scratch", 10);
             tc.offer("m3", "Scratch", 10);
             cmStep* a = tc.step(
                 tc.ask("m1.1", {{"ConsumableMemory", 100}, {"Scratch", 4, true}, {"License", 1}}, 2, 2));
             tc.cycle();
             tc.cycle();
             ASSERT_EQ(a->state, Step::PENDING);
             EXPECT_EQ(tc.used("m2", "ConsumableMemory"), 100);
             EXPECT_EQ(tc.used("m3", "ConsumableMemory"), 100);
             EXPECT_EQ(tc.used("m2", "Scratch"), 4);
             EXPECT_EQ(tc.used("m3", "Scratch"), 4);
             EXPECT_EQ(BookingCluster::floating("License"), 2);
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        BookingCluster tc(c.config);
        c.story(tc);
    }
}

// Whatever way a step leaves its machines, what it held comes back.
TEST(StepBooking, EveryRoadOffTheMachinesGivesBack) {
    struct Case {
        const char* name;
        int min;   // machines the step needs; 2 leaves it holding one
        std::function<void(BookingCluster&, cmStep*)> leave;
        int state_after;
    };
    auto by = [](int number, std::vector<int> extra, std::vector<std::string> strings = {}) {
        return [number, extra, strings](BookingCluster& tc, cmStep* s) {
            tc.reportStarted(s);
            std::vector<int> ints{s->dispatch_time};
            ints.insert(ints.end(), extra.begin(), extra.end());
            std::vector<uint8_t> r = report(s->id.c_str(), ints, strings);
            Machine* schedd = tc.machine("m1");
            if (number == 8) run<JobRemovedCommand>(8, schedd, report(s->id.c_str(), {0}));
            if (number == 10) run<JobCompletedCommand>(10, schedd, r);
            if (number == 11) run<JobRejectedCommand>(11, schedd, r);
            if (number == 12) run<JobVacatedCommand>(12, schedd, r);
            tc.process().processPendingWork();
        };
    };
    const Case kCases[] = {
        {"completed", 1, by(10, {0}), Step::COMPLETED},
        {"removed while running", 1, by(8, {}), Step::REMOVED},
        {"vacated", 1, by(12, {0}), Step::IDLE},
        {"rejected by its machine", 1, by(11, {}, {"m2"}), Step::IDLE},
        // Holds one of its two machines until the parallel hold expires.
        // What the timer thread does when the hold expires.
        {"hold expired", 2,
         [](BookingCluster& tc, cmStep* s) {
             AssignedQueue& q = tc.process().assignedqueue;
             q.hold(s);
             EXPECT_EQ(q.process(s), 0);
             q.drop(s);
         },
         Step::IDLE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        BookingCluster tc(kLicences);
        tc.ready({"m2"});
        tc.offer("m2", "ConsumableMemory", 1000);
        cmStep* s = tc.step(tc.ask("m1.1", {{"ConsumableMemory", 800}, {"License", 2}}, c.min, c.min));
        tc.cycle();
        ASSERT_EQ(tc.used("m2", "ConsumableMemory"), 800);
        ASSERT_EQ(BookingCluster::floating("License"), 2);
        c.leave(tc, s);
        EXPECT_EQ(s->state, c.state_after);
        EXPECT_EQ(tc.used("m2", "ConsumableMemory"), 0);
        EXPECT_EQ(BookingCluster::floating("License"), 0);
        EXPECT_EQ(tc.machine("m2")->tasks_running.getReal(), 0);
    }
}

// A negotiator that starts while steps run learns them from the schedd's
// resend and the startd's report, in either order, and holds what the
// first one held: the startd's amount covers the steps it lists, a booked
// step it does not list yet counts on top.
TEST(StepBooking, RestartedNegotiatorBooksTheSameAmountsFromTheReports) {
    int64_t before = 0;
    std::vector<std::string> ids;
    {
        BookingCluster tc;
        tc.ready({"m2"});
        tc.offer("m2", "ConsumableMemory", 1000);
        ids = {tc.ask("m1.1", {{"ConsumableMemory", 300}}), tc.ask("m1.2", {{"ConsumableMemory", 500}})};
        tc.cycle();
        tc.cycle();
        for (const std::string& id : ids) tc.reportStarted(tc.step(id));
        before = tc.used("m2", "ConsumableMemory");
    }
    ASSERT_EQ(before, 800);

    struct Case {
        const char* name;
        bool startd_first;
        std::vector<std::string> listed;   // what the startd runs already
        int64_t reported;
        int64_t expected;
    };
    const Case kCases[] = {
        {"startd report, then the schedd's resend", true, {"m1.1.0", "m1.2.0"}, 800, 800},
        {"the schedd's resend, then the startd report", false, {"m1.1.0", "m1.2.0"}, 800, 800},
        {"one step not running at the startd yet", false, {"m1.1.0"}, 300, 800},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        BookingCluster tc;
        tc.ready({"m2"});
        tc.offer("m2", "ConsumableMemory", 1000);
        auto startd = [&] {
            run<StartdInfoInboundTransaction>(
                20, tc.machine("m2"), startd_report("m2", 8, {{"ConsumableMemory", {1000, c.reported}}}, c.listed));
        };
        auto resend = [&] {
            std::vector<StepSpec> specs(1);
            specs[0].state = Step::RUNNING;
            specs[0].machines = {"m2"};
            specs[0].dispatch_time = static_cast<int>(::time(nullptr));
            for (int i = 1; i <= 2; ++i) {
                cmJob* job = TestCluster::makeJob("m1." + std::to_string(i), specs);
                UiLink<Step>* sc = nullptr;
                Step* s = job->getFirstStep(sc);
                s->nodes.at(0)->tasks.append(new Task());
                s->nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("ConsumableMemory", i == 1 ? 300 : 500));
                std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
                job->rel_ref("TestCluster::makeJob");
                JobRefList got;
                EXPECT_NE(tc.receive(bytes, got), 0);
                tc.deliver(got);
            }
        };
        if (c.startd_first) {
            startd();
            resend();
        } else {
            resend();
            startd();
        }
        EXPECT_EQ(tc.used("m2", "ConsumableMemory"), c.expected);
        // The next report lists both: still the same amount.
        run<StartdInfoInboundTransaction>(
            20, tc.machine("m2"), startd_report("m2", 8, {{"ConsumableMemory", {1000, 800}}}, {"m1.1.0", "m1.2.0"}));
        EXPECT_EQ(tc.used("m2", "ConsumableMemory"), before);
    }
}

// A startd report made before a step's end may reach the negotiator after
// the schedd's report of that end: the step has not left the negotiator's
// view of the machine unseen. One it never placed there is still told.
TEST(StepBooking, AReportMadeBeforeAStepEndedIsNotTakenForAStepNeverPlaced) {
    BookingCluster tc;
    tc.ready({"m2"});
    cmStep* s = tc.step(tc.ask("m1.1", {}));
    tc.cycle();
    tc.reportStarted(s);
    auto listing = [&](std::vector<std::string> steps) {
        ScopedLogCapture cap(D_ALWAYS, 0);
        run<StartdInfoInboundTransaction>(20, tc.machine("m2"), startd_report("m2", 8, {}, steps));
        return cap.text();
    };
    const char* const kUnplaced = "which the negotiator has not placed there";
    EXPECT_EQ(listing({"m1.1.0"}).find(kUnplaced), std::string::npos);
    tc.reportCompleted(s);
    ASSERT_EQ(s->state, Step::COMPLETED);
    EXPECT_EQ(listing({"m1.1.0"}).find(kUnplaced), std::string::npos);
    EXPECT_NE(listing({"m1.1.0", "m1.9.0"}).find("The startd of m2 runs step m1.9.0, " + std::string(kUnplaced)),
              std::string::npos);
}

// With fair share on, a machine's first startd report adds its CPUs to the
// processor count, so a user's used time turns into used shares.
TEST(StepBooking, FirstStartdReportFeedsFairShare) {
    cmFairShare::reset();
    {
        BookingCluster tc("FAIR_SHARE_TOTAL_SHARES = 1000\nFAIR_SHARE_INTERVAL = 24\nSYSPRIO = UserUsedShares\n");
        tc.ready({"m2"});
        tc.submitShaped("m1.1", {}, "alice");
        cmStep* s = tc.step("m1.1.0");
        cmFairShareHashtable report("report");
        FairShareData* e = fairshare::makeEntry("alice", 18500, static_cast<long>(time(nullptr)), 0, 0);
        {
            // Filled under its lock, as a received report is.
            cmFairShareHashtable::Guard g(report, "test", true);
            report.do_insert(e->key_name, e, "test");
        }
        ASSERT_NE(tc.process().fairShareTable, nullptr);
        tc.process().fairShareTable->receiveNewData("m1", &report, "test");
        EXPECT_EQ(s->calculate_sysprio(), 0) << "no processors counted yet";

        run<StartdInfoInboundTransaction>(20, tc.machine("m2"), startd_report("m2", 8, {}, {}));
        EXPECT_EQ(cmFairShare::number_of_processors, 8);
        // 8 x 24 x 1200 / 1000 = 230.4 s per share; 18500 s are 80 shares.
        EXPECT_EQ(s->calculate_sysprio(), 80);
        EXPECT_EQ(s->UserUsedShares, 80);

        run<StartdInfoInboundTransaction>(20, tc.machine("m2"), startd_report("m2", 8, {}, {}));
        EXPECT_EQ(cmFairShare::number_of_processors, 8) << "only the first report counts";
    }
    cmFairShare::reset();
}

// ConsumableCpus configured with ALL takes the CPU count of each report.
TEST(StepBooking, ConsumableCpusOfAllFollowsTheReportedCpus) {
    BookingCluster tc;
    tc.offer("m2", "ConsumableCpus", 1);
    tc.machine("m2")->resources.find("ConsumableCpus")->all_cpus = true;
    for (int cpus : {6, 4}) {
        run<StartdInfoInboundTransaction>(20, tc.machine("m2"), startd_report("m2", cpus, {}, {}));
        EXPECT_EQ(tc.machine("m2")->resources.find("ConsumableCpus")->total, cpus);
        EXPECT_EQ(tc.machine("m2")->consumable_cpus_initial, cpus);
    }
}

// Two user-space steps each want the one window of m2's adapter: the first
// takes it when it starts and gives it back when it completes, and the
// second then starts on it.
TEST(StepBooking, StartedStepsHoldTheirAdapterWindows) {
    BookingCluster tc;
    tc.ready({"m2"});
    // The startd has reported, so what starts there books its windows now.
    run<StartdInfoInboundTransaction>(20, tc.machine("m2"), startd_report("m2", 4, {}, {}));
    auto* a = new QxSwitchAdapter();
    a->name = "sw0";
    a->network_type = "netA";
    a->total_windows = a->free_windows = 1;
    {
        cmMachine* m2 = tc.machine("m2");
        MachineWriteGuard g(m2, "test");
        m2->adapters.append(a);
    }
    std::vector<cmStep*> s;
    for (const char* job : {"m1.1", "m1.2"}) {
        tc.submitShaped(job, {}, "bob", [](Step* st) {
            auto* r = new AdapterReq();
            r->name = "netA";
            r->subsystem = AdapterReq::US;
            st->adapter_reqs.append(r);
        });
        s.push_back(tc.step(std::string(job) + ".0"));
    }
    tc.cycle();
    tc.cycle();
    ASSERT_EQ(s[0]->state, Step::PENDING);
    EXPECT_EQ(s[1]->state, Step::IDLE);
    EXPECT_EQ(a->free_windows, 0);
    EXPECT_TRUE(s[0]->adapter_windows_booked);
    tc.reportStarted(s[0]);
    tc.reportCompleted(s[0]);
    EXPECT_EQ(a->free_windows, 1);
    {
        cmMachine* m2 = tc.machine("m2");
        MachineWriteGuard g(m2, "test");
        m2->clearRunClassScanMarks();
    }
    tc.cycle();
    EXPECT_EQ(s[1]->state, Step::PENDING);
    EXPECT_EQ(a->free_windows, 0);
}
