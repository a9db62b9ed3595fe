// Network usages of a step and the preempted-window bookkeeping of its machines' switch adapters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/PreemptFixture.h"
#include "cm/steps/PreemptedWindows.h"
#include "cm/steps/cmStep.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

using preempt_fixture::PreemptCluster;

namespace {

// Checks how a step's adapter requirements become network usages, and how the windows of
// suspended, released and resumed steps move through the counts kept for preemption. The window
// tests hang switch adapters on machines of the cluster, give a step usages, call the step's
// methods and read the counts back by machine and adapter name. Those counts live in one
// PreemptedWindows object shared by the whole process, so the fixture clears it around its own
// life. In the suspend tests, adapters and usages must be in place before windows are lent.
constexpr unsigned long long kNone = QxNetworkUsage::NO_NETWORK;

struct AdapterSpec {
    const char* name;
    unsigned long long network_id;
    bool ready;
};

// The backfill negotiator with r1..r4 running on m1..m4; the machines'
// switch adapters are given per test, each with 16 windows.
class WindowCluster : public PreemptCluster {
public:
    // The instance outlives the fixture and its counts are keyed by names such as m1 and sw0,
    // which the tests reuse. Clearing here and in the destructor keeps one case's counts out of
    // the next.
    WindowCluster() { PreemptedWindows::instance().clear(); }
    ~WindowCluster() { PreemptedWindows::instance().clear(); }

    // Appends the adapters under the machine's write lock, which is held until the return. The
    // order of the specs is kept both in the result and on the machine, and the "first adapter"
    // cases depend on it.
    std::vector<QxSwitchAdapter*> give(const char* m, const std::vector<AdapterSpec>& specs) {
        std::vector<QxSwitchAdapter*> out;
        cmMachine* mm = machine(m);
        MachineWriteGuard g(mm, "test");
        for (const AdapterSpec& s : specs) {
            auto* a = new QxSwitchAdapter();
            a->name = s.name;
            a->network_id = s.network_id;
            a->state = s.ready ? QxAdapter::UP : QxAdapter::DOWN;
            a->total_windows = a->free_windows = 16;
            mm->adapters.append(a);
            out.push_back(a);
        }
        return out;
    }
    // A usage as the start gives it: `wpi` windows per instance, `instances` per task.
    static void use(cmStep* s, unsigned long long id, int wpi, int instances, int ip_only = 0) {
        // Only these four fields are set; the others keep the defaults of QxNetworkUsage. A step
        // with one task on a machine lends wpi times instances there, so 2 and 3 make 6 windows.
        auto* u = new QxNetworkUsage;
        u->network_id = id;
        u->windows_per_instance = wpi;
        u->instances = instances;
        u->ip_only = ip_only;
        s->network_usages.insert_last(u);
    }
    // Hands out a reference to the live record, so a test can preset counts through it and later
    // see what the step's methods did to the same record.
    static QxWindowIds& ids(const char* m, const char* a) { return PreemptedWindows::instance().of(m, a); }
    static int free_on(const char* m, const char* a) { return ids(m, a).freePreemptedWindowCount(); }
};

struct Req {
    const char* name;
    bool user_space;
    int sharing;
    int instances;
};
// The fields expected of one built usage. The index is the position of the requirement it came
// from, which is also its position in the output.
struct Want {
    unsigned long long id;
    int kind;
    int ip_only;
    int windows_per_instance;
    int instances;
    int exclusive;
    int index;
    const char* protocol;
};

}  // namespace

// The usages built from a step's requirements: the network id and kind each
// name asks for, windows and exclusivity from the mode, and the one IP usage
// of a parallel step without requirements.
TEST(NetworkUsage, BuiltFromTheAdapterRequirements) {
    struct Case {
        const char* name;
        std::vector<Req> reqs;
        int mode;
        bool mpich;
        std::vector<Want> want;
    };
    const int S = QxNetworkUsage::SWITCH, I = QxNetworkUsage::IP, M = QxNetworkUsage::MULTILINK;
    // Kind and id follow the name, while windows and ip_only follow the mode. The name sn_single
    // takes the id 7 passed to the builder, and SN_ALL takes 0. In user space ib0 gets one window
    // per instance and ip_only 0 although its kind is IP. In IP mode ib_fabric gets no window,
    // ip_only 1 and, with sharing 2, exclusive 1.
    const Case kCases[] = {
        {"names pick id and kind",
         {{"sn_single", true, 0, 2}, {"ib0", true, 0, 1}, {"ib_fabric", false, 2, 3}, {"ml0", false, 0, 1}},
         Step::SERIAL, false,
         {{7, S, 0, 1, 2, 0, 0, "MPI"}, {kNone, I, 0, 1, 1, 0, 1, "MPI"}, {7, S, 1, 0, 3, 1, 2, "MPI"},
          {kNone, M, 1, 0, 1, 0, 3, "MPI"}}},
        {"any network, in any letter case", {{"SN_ALL", true, 0, 1}, {"multilink", true, 0, 1}}, Step::SERIAL, false,
         {{0, S, 0, 1, 1, 0, 0, "MPI"}, {kNone, M, 0, 1, 1, 0, 1, "MPI"}}},
        {"a longer name that is not a fabric", {{"ethernet0", true, 0, 1}}, Step::SERIAL, false,
         {{kNone, I, 0, 1, 1, 0, 0, "MPI"}}},
        {"a parallel step without requirements", {}, Step::PARALLEL, false, {{kNone, I, 1, 0, 1, 0, 0, "mpi"}}},
        {"a serial step without requirements", {}, Step::SERIAL, false, {}},
        {"the step-variables bit 0x40 builds nothing", {{"sn_all", true, 0, 1}}, Step::PARALLEL, true, {}},
    };
    WindowCluster c;
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        // One cluster serves the whole table, so the job name is made from the case's index, u0,
        // u1 and so on, to keep the steps apart.
        cmStep* s = c.idle(std::string("u") + std::to_string(&k - kCases), 1)[0];
        s->mode = k.mode;
        if (k.mpich) s->stepVars()->flags |= SV_MPICH;
        for (const Req& r : k.reqs) {
            auto* a = new AdapterReq();
            a->name = r.name;
            // Upper case on purpose: a usage built from a requirement must carry this text, while
            // the usage made without requirements says "mpi" in lower case.
            a->comm = "MPI";
            a->subsystem = r.user_space ? AdapterReq::US : AdapterReq::IP;
            a->sharing = r.sharing;
            a->instances = r.instances;
            s->adapter_reqs.append(a);
        }
        Vector<QxNetworkUsage*> out(0, 5);
        // The capture has to be open before the build, because the log text is examined afterwards
        // to see which branch was taken.
        ScopedLogCapture log(D_QUEUES, 0);
        // The builder fills the vector it is given and returns that same vector, so the addresses
        // are compared. The 7 is the network id for names that ask for a single network.
        EXPECT_EQ(&cmStep::buildNetworkUsage(s, out, 7), &out);
        // This has to stop the test on a mismatch, since the loop below indexes the expected list
        // by the position in the output.
        ASSERT_EQ(out.size(), static_cast<int>(k.want.size()));
        for (int i = 0; i < out.size(); i++) {
            SCOPED_TRACE(i);
            const QxNetworkUsage& u = *out[i];
            const Want& w = k.want[static_cast<size_t>(i)];
            EXPECT_EQ(u.network_id, w.id);
            EXPECT_EQ(u.network_kind, w.kind);
            EXPECT_EQ(u.ip_only, w.ip_only);
            EXPECT_EQ(u.windows_per_instance, w.windows_per_instance);
            EXPECT_EQ(u.instances, w.instances);
            EXPECT_EQ(u.exclusive, w.exclusive);
            EXPECT_EQ(u.requirement_index, w.index);
            EXPECT_STREQ(u.protocol.c_str(), w.protocol);
            EXPECT_EQ(u.spare, 0);
            // The built usages are never attached to the step here, so the test deletes them
            // itself.
            delete out[i];
        }
        const std::string text = log.text();
        // Three outcomes are told apart: nothing built and nothing logged, one usage built without
        // requirements, and usages built from requirements.
        if (k.want.empty()) {
            EXPECT_EQ(text.find("Build network usage"), std::string::npos) << text;
        } else if (k.reqs.empty()) {
            EXPECT_NE(text.find("no adapter requirement. Build network usage, "), std::string::npos) << text;
        } else {
            EXPECT_NE(text.find("has adapter requirement. Build network usage, "), std::string::npos) << text;
        }
    }
}

// A suspended step's windows go to the free preempted counts of the adapters
// that serve its usages and come out again when it starts.
TEST(PreemptedWindowCount, SuspendedStepsLendTheWindowsOfTheAdaptersThatServeThem) {
    struct Case {
        const char* name;
        std::vector<AdapterSpec> adapters;
        unsigned long long id;
        int ip_only;
        int want_sw0, want_sw1;
    };
    // r1 has one task on m1 and 2 x 3 windows per task.
    const Case kCases[] = {
        {"any network: every ready adapter in full", {{"sw0", 5, true}, {"sw1", 6, true}}, 0, 0, 6, 6},
        {"any network skips an adapter that is down", {{"sw0", 5, false}, {"sw1", 6, true}}, 0, 0, 0, 6},
        {"one network: its first adapter only", {{"sw0", 7, true}, {"sw1", 7, true}}, 7, 0, 6, 0},
        {"one network whose first adapter is down: none", {{"sw0", 7, false}, {"sw1", 7, true}}, 7, 0, 0, 0},
        {"IP only: nothing", {{"sw0", 5, true}, {"sw1", 6, true}}, 0, 1, 0, 0},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        // Each case gets its own cluster, so r1 runs again, its usages start afresh and the counts
        // of sw0 and sw1 begin at zero.
        WindowCluster c;
        c.give("m1", k.adapters);
        cmStep* r1 = c.runners[0];
        WindowCluster::use(r1, k.id, 2, 3, k.ip_only);
        ScopedLogCapture log(D_QUEUES | D_ADAPTER_WINDOWS, 0);
        r1->userSuspendStep();
        EXPECT_EQ(WindowCluster::free_on("m1", "sw0"), k.want_sw0);
        EXPECT_EQ(WindowCluster::free_on("m1", "sw1"), k.want_sw1);
        // Lends the same windows a second time, as nothing here stops a repeat: the count on sw0
        // goes from 6 to 12, or stays at 0 where the adapter serves no usage.
        r1->emptyPreemptedStep();
        EXPECT_EQ(WindowCluster::free_on("m1", "sw0"), 2 * k.want_sw0);
        // Two lendings need two starts. After the pair, both adapters must be back at zero, with
        // nothing left over and nothing taken below it.
        r1->preemptedStepStarted();
        r1->preemptedStepStarted();
        EXPECT_EQ(WindowCluster::free_on("m1", "sw0"), 0);
        EXPECT_EQ(WindowCluster::free_on("m1", "sw1"), 0);
        const std::string text = log.text();
        // An IP-only usage must leave no step line in the log. Cases that lend nothing on sw1 are
        // not checked against the log.
        if (k.ip_only) {
            EXPECT_EQ(text.find("cmStep::"), std::string::npos) << "nothing is logged: " << text;
        } else if (k.want_sw1 > 0) {
            EXPECT_NE(text.find("cmStep::userSuspendStep: Step r1.0, free 6 window to free preempted list on network "
                                "sw1\n"),
                      std::string::npos)
                << text;
        }
    }
}

// The settlement when a step's usages leave a machine, by [P, R, U]: P the
// windows of the step its preemptor uses, R its own windows there, U those
// it uses of steps it preempted. The free count starts at 10.
TEST(ReleaseNetwork, SettlesTheWindowsOfTheStepItsPreemptorAndTheStepsItPreempted) {
    // The three want_ counts after want_free are what x.0 still uses of s.0, what x.0 now uses of
    // v.0, and what s.0 still uses of its victims. A null trace means the log must not mention the
    // free count.
    struct Case {
        const char* name;
        int P, R, U;
        bool exclusive_release;
        bool preempted_before;   // its previous state is Preempted, windows not booked
        int want_free;
        int want_preemptor_uses_step, want_preemptor_uses_victim, want_step_uses;
        const char* trace;
        bool lent = false;   // still booked, but its windows are in the free count
    };
    // In the first case 5 - 2 = 3 windows that the preemptor did not use leave the count and 3 - 2
    // = 1 comes back from the victim, so 10 - 3 + 1 = 8. The other 2 become windows of v.0 used by
    // x.0. With [1,3,0] only 3 - 1 = 2 leave, which also gives 8. With P at 0, R leaves the count
    // only if the step had lent its windows.
    const Case kCases[] = {
        {"[2,5,3]: 2 handed on, the count falls by 2", 2, 5, 3, false, false, 8, 0, 2, 0,
         "on network sw0, increase -2 in free preempted window count, transfer 2 window count to x.0"},
        {"[4,3,0]: the count stays, the step leaves its preemptor's list", 4, 3, 0, false, false, 10, 0, 0, 0,
         "on network sw0, decrease 0 in free preempted window count, erase step s.0 from preemptor x.0 list."},
        {"[1,3,0]: the windows its preemptor did not use leave the count", 1, 3, 0, false, false, 8, 0, 0, 0,
         "decrease 2 in free preempted window count, erase step s.0"},
        {"[0,3,2]: what it used of its victims is free again", 0, 3, 2, false, false, 12, 0, 0, 0,
         "increase 2 in free preempted window count, remove step s.0 from preempting using window list."},
        {"[0,3,0] of a preempted step: its lent windows leave the count", 0, 3, 0, false, true, 7, 0, 0, 0,
         "on network sw0, decrease 3 in free preempted window count."},
        {"[0,3,0] of a running step: nothing", 0, 3, 0, false, false, 10, 0, 0, 0, nullptr},
        {"[0,3,0] of a suspended step that lent its booked windows: they leave the count", 0, 3, 0, false, true, 7, 0, 0,
         0, "on network sw0, decrease 3 in free preempted window count.", true},
        {"exclusive release settles as well", 2, 5, 3, true, false, 8, 0, 2, 0, "transfer 2 window count to x.0"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        WindowCluster c;
        QxSwitchAdapter* sw0 = c.give("m1", {{"sw0", 0, true}})[0];
        cmStep* s = c.running("s", {"m1"}, 600);
        // One window per instance and one task on m1 make the step's own need exactly R.
        WindowCluster::use(s, 0, 1, k.R);
        QxWindowIds& w = WindowCluster::ids("m1", "sw0");
        // Starting at 10 leaves room for a decrease to show; the lowest expected result is 7.
        w.addFreePreemptedWindowCount(10);
        // The arguments are the preemptor, the step it preempted and the number of windows. No
        // steps x.0 or v.0 are created here, so the settlement has to work from the ids alone.
        if (k.P) w.setPreemptingStepUsedPreemptedWindow("x.0", "s.0", k.P);
        if (k.U) {
            w.setPreemptingStepUsedPreemptedWindow("s.0", "v.0", k.U);
            s->waiting_steps.insert("v.0");
        }
        // Set in every case, also where P is 0, so a named preemptor alone must not change the
        // count.
        s->window_holder_id = "x.0";
        // The booking is separate from R: 4 of the 16 windows are taken, which leaves the 12 set
        // on the adapter. A normal release brings it back to 16, and an exclusive one leaves both
        // the booking and the 12 alone.
        s->window_bookings.push_back({"m1", "sw0", 4});
        sw0->free_windows = 12;
        // Off only for a preempted step that did not lend booked windows. The lent case keeps its
        // booking and is marked in windows_lent, yet must settle to the same 7.
        s->adapter_windows_booked = !k.preempted_before || k.lent;
        s->windows_lent = k.lent;
        if (k.preempted_before) s->prev_state = Step::PREEMPTED;
        ScopedLogCapture log(D_QUEUES, 0);
        {
            cmMachine* m1 = c.machine("m1");
            MachineWriteGuard g(m1, "test");
            cmStep::releaseNetwork(s, m1, 1, k.exclusive_release);
        }
        EXPECT_EQ(w.freePreemptedWindowCount(), k.want_free);
        EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount("x.0", "s.0"), k.want_preemptor_uses_step);
        EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount("x.0", "v.0"), k.want_preemptor_uses_victim);
        EXPECT_EQ(w.getUsingPreemptedWindowCount("s.0"), k.want_step_uses);
        EXPECT_EQ(sw0->free_windows, k.exclusive_release ? 12 : 16) << "the booked windows go back, unless exclusive";
        EXPECT_EQ(s->window_bookings.empty(), !k.exclusive_release);
        const std::string text = log.text();
        EXPECT_NE(text.find("cmStep::releaseNetwork step(s.0) on machine(m1) release task num(1), exclusive_release("),
                  std::string::npos)
            << text;
        if (k.trace) {
            EXPECT_NE(text.find(k.trace), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("free preempted window count"), std::string::npos) << text;
        }
    }
}

// A starting step that was to use preempted windows is unassigned: what it
// used goes back to the free count and the steps it preempted name no
// preemptor any more.
TEST(ReleaseNetwork, UnassignedStartingStepGivesBackWhatItWasToUse) {
    WindowCluster c;
    c.give("m1", {{"sw0", 0, true}});
    cmStep* s = c.idle("s", 1)[0];
    // Puts one task of the step on m1, the machine whose counts are checked below.
    s->nodes.at(0)->machines.append(new NodeMachineUsage("m1", 1));
    WindowCluster::use(s, 0, 1, 2);
    cmStep* v1 = c.runners[1];
    cmStep* v2 = c.runners[2];
    // The relation is recorded in three places that must agree: the step lists its victims, each
    // victim names its preemptor, and the adapter's record holds the windows used per pair. One
    // window from each victim covers the usage of 1 x 2.
    for (cmStep* v : {v1, v2}) {
        s->waiting_steps.insert(v->id);
        v->window_holder_id = s->id;
        WindowCluster::ids("m1", "sw0").setPreemptingStepUsedPreemptedWindow(s->id, v->id, 1);
    }
    s->window_handover_pending = true;
    s->removeStartingPreemptingStep(nullptr);
    // Starts at 0 and gets 1 window back for each of the two victims.
    EXPECT_EQ(WindowCluster::free_on("m1", "sw0"), 2);
    EXPECT_EQ(WindowCluster::ids("m1", "sw0").getUsingPreemptedWindowCount(s->id), 0);
    EXPECT_STREQ(v1->window_holder_id.c_str(), "");
    EXPECT_STREQ(v2->window_holder_id.c_str(), "");
    EXPECT_EQ(s->waiting_steps.size(), 0);
    EXPECT_FALSE(s->window_handover_pending);
}

// co.0 and co.1, one coscheduled job suspended on m1 and m2, lent 2 windows
// each; the collection resumes co.0 first: the job's windows come back on
// both machines at once, and co.1's own resume takes nothing a second time.
TEST(PreemptedWindowCount, ACoscheduledJobTakesItsWindowsBackOnceForAllItsSteps) {
    WindowCluster c;
    c.give("m1", {{"sw0", 5, true}});
    c.give("m2", {{"sw0", 5, true}});
    std::vector<cmStep*> co = c.runningCoscheduled("co", {"m1", "m2"});
    // Held to the end of the test, since steps are moved between queues here and resumed below.
    // The step locks are taken inside it.
    UpdateQueuesGuard q("test");
    for (cmStep* s : co) {
        StepWriteGuard g(s, "test", __LINE__);
        // The step leaves its present queue before its state changes, and joins the preempted
        // queue only afterwards.
        c.process().dequeue_step(s);
        s->state = Step::PREEMPTED;
        c.process().enqueue_step_system_preempted(s);
        WindowCluster::use(s, 5, 1, 2);
        s->emptyPreemptedStep();
    }
    // Without windows lent on both machines, the zeros expected after the resume would prove
    // nothing.
    ASSERT_EQ(WindowCluster::free_on("m1", "sw0"), 2);
    ASSERT_EQ(WindowCluster::free_on("m2", "sw0"), 2);
    PreemptCollection::Hooks& h = PreemptCollection::instance().hooks();
    {
        // Only the step being resumed is locked, and the lock is dropped before the next step's
        // turn, yet this one call must also settle co.1's machine.
        StepWriteGuard g(co[0], "test", __LINE__);
        (void)h.resume(co[0]);
    }
    EXPECT_EQ(WindowCluster::free_on("m1", "sw0"), 0);
    EXPECT_EQ(WindowCluster::free_on("m2", "sw0"), 0) << "co.1's windows come back with its job";
    {
        StepWriteGuard g(co[1], "test", __LINE__);
        (void)h.resume(co[1]);
    }
    EXPECT_EQ(WindowCluster::free_on("m2", "sw0"), 0) << "taken once, not again by co.1's resume";
    // co.1's own resume must not leave the mark set, even though its windows had already come back
    // with co.0.
    EXPECT_FALSE(co[1]->preempted_start_mark);
}
