// The window records of a start that preempts steps: its need filled from its victims' windows, the surplus freed, all given back later.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/PreemptFixture.h"
#include "cm/process/cm.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "cm/scheduler/preempt/PreemptCollection.h"
#include "cm/scheduler/preempt/PreemptWindowRecords.h"
#include "cm/steps/PreemptedWindows.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "thread/LockGuard.h"

using preempt_fixture::PreemptCluster;

namespace {

// r1..r4 run on m1..m4, each holding `victim_windows` windows of the one
// switch adapter "sw0" (16 windows) of its machine.
class RecordCluster : public PreemptCluster {
public:
    // The base class is built first and supplies the runners; the adapters and the window usages
    // are then added to what it made.
    explicit RecordCluster(int victim_windows, const std::string& extra = "", int method = 0)
        : PreemptCluster(1, method, 4, extra) {
        // The window records live in one instance shared by the whole process. They are cleared
        // here and in the destructor, so counts left by one case cannot show up in the next.
        PreemptedWindows::instance().clear();
        for (const char* n : {"m1", "m2", "m3", "m4"}) {
            auto* a = new QxSwitchAdapter();
            a->name = "sw0";
            // With 16 windows and at most 3 held by a runner, the adapter itself has plenty left;
            // the tests look at the records of preempted windows instead.
            a->total_windows = a->free_windows = 16;
            cmMachine* m = machine(n);
            MachineWriteGuard g(m, "test");
            m->adapters.append(a);
        }
        // The usages are needed before a preemption is recorded, because the windows a victim
        // frees are taken from them.
        for (cmStep* r : runners) use(r, victim_windows);
    }
    ~RecordCluster() { PreemptedWindows::instance().clear(); }

    // The number of windows is instances times windows per instance, so a call with 3 gives 3
    // instances of 1 window.
    static void use(cmStep* s, int windows, unsigned long long id = 0) {
        auto* u = new QxNetworkUsage;
        u->network_id = id;
        u->windows_per_instance = 1;
        u->instances = windows;
        s->network_usages.insert_last(u);
    }
    // Records are kept per machine and adapter name. The result is a reference, so a test can hold
    // it across cycles and read the current counts.
    static QxWindowIds& ids(const std::string& m) { return PreemptedWindows::instance().of(m, "sw0"); }
    // Takes the first machine, which is enough for the runners, as they run on one machine each.
    static std::string machineOf(cmStep* s) { return s->machine_names[0].c_str(); }
};

}  // namespace

// Through whole cycles: b needs 2 windows, its victim holds 3. The record
// shows b using 2 of them and 1 free; when b completes all 3 are free, and
// the victim's resume takes them back.
TEST(PreemptWindowRecords, AVictimsWindowsAreUsedByItsPreemptorAndComeBackOnResume) {
    RecordCluster c(3);
    cmStep* b = c.preemptor("b");
    // The need must be on b before the cycle, since the cycle that preempts for b also records the
    // windows.
    RecordCluster::use(b, 2);
    // Capturing starts before the cycle because the record's log line is written during it.
    ScopedLogCapture log(D_QUEUES, 0);
    c.cycle();
    ASSERT_EQ(c.suspended().size(), 1u);
    // Which runner is suspended is left to the scheduler, so the victim and its machine are read
    // from the result and not assumed.
    cmStep* victim = c.step(c.suspended()[0]);
    const std::string m = RecordCluster::machineOf(victim);
    QxWindowIds& w = RecordCluster::ids(m);
    EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount(b->id, victim->id), 2);
    EXPECT_EQ(w.freePreemptedWindowCount(), 1);
    EXPECT_EQ(w.pendingNeed(), 0);
    // The link is kept on both sides: b lists the victim among its waiting steps, and the victim
    // names b as the holder of its windows.
    ASSERT_EQ(b->waiting_steps.size(), 1);
    EXPECT_STREQ(b->waiting_steps[0].c_str(), victim->id.c_str());
    EXPECT_STREQ(victim->window_holder_id.c_str(), "b.0");
    EXPECT_TRUE(b->window_handover_pending);
    EXPECT_NE(log.text().find("Record Preemption:: Step " + std::string(victim->id.c_str()) +
                              " free 3 window count on network sw0, Preemptor b.0 used 2 from it.\n"),
              std::string::npos)
        << log.text();

    // The schedd's report that the victim is preempted is what lets the waiting b move on to
    // PENDING.
    c.reportOf<JobPreemptedInboundTransaction>(98, victim);
    ASSERT_EQ(b->state, Step::PENDING);
    // Started has to come before completed, and both reports carry the dispatch time of b's
    // current start.
    c.reportOf<JobStartedCommand>(9, b, {b->dispatch_time});
    c.reportOf<JobCompletedCommand>(10, b, {b->dispatch_time, 0});
    // The 2 windows b used join the 1 that was already free.
    EXPECT_EQ(w.freePreemptedWindowCount(), 3) << "what b used is free again";
    EXPECT_EQ(w.getUsingPreemptedWindowCount("b.0"), 0);

    {
        // The inner block ends the write lock on the machine before the next cycle runs.
        cmMachine* mach = c.machine(m.c_str());
        MachineWriteGuard g(mach, "test");
        mach->clearRunClassScanMarks();
    }
    c.cycle();
    EXPECT_EQ(victim->state, Step::RESUME_PENDING);
    // All 3 free windows go back to the victim, leaving 0.
    EXPECT_EQ(w.freePreemptedWindowCount(), 0) << "the resumed victim holds its windows again";
}

// A waiting start that is refused when its victim's report sends it no
// longer uses the victim's windows: they are all free for others.
TEST(PreemptWindowRecords, ARefusedStartGivesBackTheWindowsRecordedForIt) {
    RecordCluster c(3);
    cmStep* b = c.preemptor("b");
    RecordCluster::use(b, 2);
    c.cycle();
    ASSERT_EQ(c.suspended().size(), 1u);
    cmStep* victim = c.step(c.suspended()[0]);
    QxWindowIds& w = RecordCluster::ids(RecordCluster::machineOf(victim));
    ASSERT_EQ(w.getPreemptingUsingPreemptedWindowCount("b.0", victim->id), 2);
    // This is a reference to the hook itself, so assigning to it replaces the function that starts
    // a waiting step.
    std::function<bool(cmStep*)>& starter = PreemptCollection::instance().hooks().starter;
    // A copy of the real function, needed to put it back. The collection is shared by the process,
    // so a replaced hook would otherwise stay in place for later tests.
    const std::function<bool(cmStep*)> kept = starter;
    starter = [](cmStep*) { return false; };
    // The report makes the collection try to start b, and the hook refuses. b returns to IDLE and
    // its 2 windows join the 1 free one.
    c.reportOf<JobPreemptedInboundTransaction>(98, victim);
    starter = kept;
    EXPECT_EQ(b->state, Step::IDLE);
    EXPECT_EQ(w.getUsingPreemptedWindowCount("b.0"), 0);
    EXPECT_EQ(w.freePreemptedWindowCount(), 3);
    // Both sides of the link are undone as well: the victim names no holder, and b has no handover
    // pending.
    EXPECT_STREQ(victim->window_holder_id.c_str(), "");
    EXPECT_FALSE(b->window_handover_pending);
}

// The record's cases on one start with direct preemptees: what the start
// uses of each, what goes to the free count, who lists whom.
TEST(PreemptWindowRecords, NeedFilledFromThePreempteesInOrder) {
    struct Case {
        const char* name;
        const char* config;
        int need;
        int victim_windows;
        int victims;
        std::vector<int> want_used;   // per victim, in order
        int want_free;
        int want_listed;
    };
    // In the first row r1 gives all its 3 windows and v the 1 still missing, so 6 - 4 = 2 stay
    // free. In the last row 8 are needed but only 6 are freed: both victims are used up and
    // nothing is left over.
    const Case kCases[] = {
        {"4 needed of 3 + 3: 3 and 1 used, 2 free", "", 4, 3, 2, {3, 1}, 2, 2},
        {"windows are not lent: nothing", "PREEMPTION_SUPPORT = NO_ADAPTER\n", 4, 3, 2, {0, 0}, 0, 0},
        {"the need exceeds what is freed: all used", "", 8, 3, 2, {3, 3}, 0, 2},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        RecordCluster c(k.victim_windows, k.config);
        cmStep* b = c.preemptor("b");
        RecordCluster::use(b, k.need);
        // b runs on m1, where r1 and an extra victim v run too.
        b->nodes.at(0)->machines.append(new NodeMachineUsage("m1", 1));
        // The order of this list decides who is drawn on first, so r1 comes before v.
        std::vector<cmStep*> victims{c.runners[0]};
        if (k.victims > 1) {
            cmStep* v = c.running("v", {"m1"}, 2000);
            RecordCluster::use(v, k.victim_windows);
            victims.push_back(v);
        }
        std::vector<cmStep*> also, follow;
        {
            // The queue guard, the collection's lock and the step's lock are taken in this order
            // before the call. The block releases them before the counts are read.
            UpdateQueuesGuard q("test");
            JobStartPreemptCollection* jc = JobStartPreemptCollection::theInstance();
            WriteGuard g(jc->lock, "test");
            StepWriteGuard sg(b, "test", __LINE__);
            PreemptCollection::instance().addStartingCMStep(b, victims, also, follow);
        }
        QxWindowIds& w = RecordCluster::ids("m1");
        for (size_t i = 0; i < victims.size(); ++i)
            EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount("b.0", victims[i]->id), k.want_used[i]) << i;
        EXPECT_EQ(w.freePreemptedWindowCount(), k.want_free);
        // This holds even when the need was not met: a shortage of 8 against 6 is not carried on
        // as an open need.
        EXPECT_EQ(w.pendingNeed(), 0);
        // A victim is listed if its windows were recorded; with NO_ADAPTER none is.
        EXPECT_EQ(b->waiting_steps.size(), k.want_listed);
    }
}

// Follow steps, a Torrix start, a vacated preemptee that used windows
// itself, and a preempted step resumed by preemption; all on m1 (and m2).
TEST(PreemptWindowRecords, FollowStepsVacatedPreempteesAndResumes) {
    // One expected count: how many windows of the step the preemptor uses. A 0 states that no such
    // use may be on record.
    struct Want {
        std::string preemptor, step;
        int used;
    };
    struct Case {
        const char* name;
        int method;   // of the preemption rule: 0 suspend, 1 vacate
        // Arranges the cluster; gives the start, its preemptees and its follow steps.
        std::function<cmStep*(RecordCluster&, std::vector<cmStep*>&, std::vector<cmStep*>&)> arrange;
        std::vector<Want> want_used;
        int want_free_m1, want_free_m2;
        std::vector<std::string> want_listed;
        std::string follow_preemptor;   // r2's preemptor text afterwards, when checked
    };
    // Gives a new start b that needs windows and runs on m1. The last case does without it, since
    // its start is a step that ran before.
    auto fresh = [](RecordCluster& c, int need) {
        cmStep* b = c.preemptor("b");
        RecordCluster::use(b, need);
        b->nodes.at(0)->machines.append(new NodeMachineUsage("m1", 1));
        return b;
    };
    const Case kCases[] = {
        {"only follow steps: used and named as preemptor", 0,
         [&](RecordCluster& c, std::vector<cmStep*>&, std::vector<cmStep*>& follow) {
             // b needs 2 windows and runs on m2 too, where the follow step r2 held 3. So 2 are
             // used, 1 is free on m2, and m1 has nothing to record.
             cmStep* b = fresh(c, 2);
             b->nodes.at(0)->machines.append(new NodeMachineUsage("m2", 1));
             c.runners[1]->state = Step::PREEMPTED;
             follow.push_back(c.runners[1]);
             return b;
         },
         {{"b.0", "r2.0", 2}}, 0, 1, {"r2.0"}, "b.0"},
        {"a Torrix start records nothing", 0,
         [&](RecordCluster& c, std::vector<cmStep*>& victims, std::vector<cmStep*>&) {
             cmStep* b = fresh(c, 2);
             // The need and the victim are the same kind as elsewhere; the mode alone makes the
             // record stay empty.
             b->mode = Step::TORRIX;
             victims.push_back(c.runners[0]);
             return b;
         },
         {{"b.0", "r1.0", 0}}, 0, 0, {}, ""},
        {"a vacated preemptee hands on the windows it used", 1,
         [&](RecordCluster& c, std::vector<cmStep*>& victims, std::vector<cmStep*>&) {
             cmStep* b = fresh(c, 4);
             // The next lines build the state left by an earlier preemption, in which r1 used 2
             // windows of r2. The two links and the count describe the same fact, so they must
             // agree.
             cmStep* r1 = c.runners[0];
             r1->window_handover_pending = true;
             r1->waiting_steps.insert("r2.0");
             c.runners[1]->window_holder_id = "r1.0";
             RecordCluster::ids("m1").setPreemptingStepUsedPreemptedWindow("r1.0", "r2.0", 2);
             // When r1 is vacated, its 2 borrowed windows pass to b and r2 names b as holder. r1's
             // own 3 are neither used by b nor counted as free, although b needs 4.
             victims.push_back(r1);
             return b;
         },
         {{"b.0", "r2.0", 2}, {"b.0", "r1.0", 0}, {"r1.0", "r2.0", 0}}, 0, 0, {"r2.0"}, "b.0"},
        {"a preempted step resumed: its follow step and preemptee lend their windows", 0,
         [&](RecordCluster& c, std::vector<cmStep*>& victims, std::vector<cmStep*>& follow) {
             // The start is r4, itself preempted. The 3 windows of r1 on m1 and the 3 of r2 on m2
             // all become free, and r4 lists neither step.
             cmStep* b = c.runners[3];
             b->state = Step::PREEMPTED;
             c.runners[1]->state = Step::PREEMPTED;
             follow.push_back(c.runners[1]);
             victims.push_back(c.runners[0]);
             return b;
         },
         {}, 3, 3, {}, ""},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        RecordCluster c(3, "", k.method);
        std::vector<cmStep*> victims, also, follow;
        cmStep* b = k.arrange(c, victims, follow);
        {
            UpdateQueuesGuard q("test");
            JobStartPreemptCollection* jc = JobStartPreemptCollection::theInstance();
            WriteGuard g(jc->lock, "test");
            StepWriteGuard sg(b, "test", __LINE__);
            PreemptCollection::instance().addStartingCMStep(b, victims, also, follow);
        }
        QxWindowIds& w1 = RecordCluster::ids("m1");
        // The counts of both machines are added, because the first case has its use on m2 and the
        // third on m1.
        for (const Want& u : k.want_used)
            EXPECT_EQ(w1.getPreemptingUsingPreemptedWindowCount(u.preemptor.c_str(), u.step.c_str()) +
                          RecordCluster::ids("m2").getPreemptingUsingPreemptedWindowCount(u.preemptor.c_str(),
                                                                                          u.step.c_str()),
                      u.used)
                << u.preemptor << " uses of " << u.step;
        EXPECT_EQ(w1.freePreemptedWindowCount(), k.want_free_m1);
        EXPECT_EQ(RecordCluster::ids("m2").freePreemptedWindowCount(), k.want_free_m2);
        std::vector<std::string> listed;
        for (int i = 0; i < b->waiting_steps.size(); i++) listed.push_back(b->waiting_steps[i].c_str());
        EXPECT_EQ(listed, k.want_listed);
        // An empty text means that the case makes no statement about r2's holder, not that the
        // holder must be empty.
        if (!k.follow_preemptor.empty()) {
            EXPECT_STREQ(c.runners[1]->window_holder_id.c_str(), k.follow_preemptor.c_str());
        }
    }
}
