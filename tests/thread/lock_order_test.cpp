// The lock-order table and its check on every acquire.
#include "thread/LockOrder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "thread/LockGuard.h"
#include "thread/Semaphore.h"
#include "thread/SemaphoreConfig.h"

namespace {

// The names are listed outermost first, so a lock may be taken while the ones to its left are
// held. Moving a row in the table without moving its name here fails this test.
TEST(LockOrder, TableRisesInTheNegotiatorsOrder) {
    const char* const kOrder[] = {"Configuration", "serverpath",      "Update Queues", "new_jobs_list",
                                  "global_steppath", "jobpath", "JobStartPreemptCollection", "step",
                                  "MachineSync", "machine",    "queue_dirty_flags"};
    // Starting from kRankNone makes the first name prove that it is in the table at all. An
    // unlisted name also yields kRankNone, which is never above the previous rank, so a missing
    // row fails just as a misplaced one does.
    int previous = kRankNone;
    for (const char* name : kOrder) {
        SCOPED_TRACE(name);
        // The comparison is strict: two neighbouring names that shared a rank would fail too.
        EXPECT_GT(lock_rank_of(name), previous);
        previous = lock_rank_of(name);
    }
    // "Cloudserverpath" sits where the configuration takes it: before "Update Queues".
    EXPECT_GT(lock_rank_of("Cloudserverpath"), lock_rank_of("serverpath"));
    // Together with the check against "serverpath" this pins the row from both sides, which the
    // loop cannot do because the name is not in kOrder.
    EXPECT_LT(lock_rank_of("Cloudserverpath"), lock_rank_of("Update Queues"));
    EXPECT_EQ(lock_rank_of("no such lock"), kRankNone);
    EXPECT_EQ(lock_rank_of(nullptr), kRankNone);
}

// A lock taken for `write` (or read) by name, or by family rank when `rank` is set.
struct Take {
    // Chooses how take_all builds the lock: "Configuration" gives a SemaphoreConfig, an empty name
    // an unnamed Semaphore, anything else a named one. It must not be null, since it is turned
    // into a std::string.
    const char* name;
    // The case lists write 0 for a lock ranked by its name, while take_all compares with
    // kRankNone, so the two have to stay equal.
    int rank;
    // True takes the lock with p(), false with pr(). Both go back through the same v().
    bool write;
};

// Takes the locks in order, runs `while_held` (if any) and gives them back.
void take_all(const std::vector<Take>& takes, void (*while_held)() = nullptr) {
    // Held through pointers so that each Semaphore stays at one address while the vector grows. A
    // lock must not move while it is held.
    std::vector<std::unique_ptr<Semaphore>> locks;
    // Kept apart because its p(), pr() and v() take the caller's text. One list may name
    // "Configuration" once, since a second entry would replace the object that is still held.
    std::unique_ptr<SemaphoreConfig> config;
    for (const Take& t : takes) {
        // Compares the characters, not the pointers, as the literals come from different tables.
        if (std::string(t.name) == "Configuration") {
            config = std::make_unique<SemaphoreConfig>();
            t.write ? config->p("test") : config->pr("test");
            continue;
        }
        // A family member carries its own name and the family's rank; "" is an unnamed lock.
        if (t.rank != kRankNone)
            locks.push_back(std::make_unique<Semaphore>(1, 0, 0)), locks.back()->set_family(t.rank, t.name);
        else if (*t.name == '\0')
            locks.push_back(std::make_unique<Semaphore>(1, 0, 0));
        else
            locks.push_back(std::make_unique<Semaphore>(1, 0, 0, t.name));
        // Each Semaphore is new and free, so this never waits. In a list that breaks the order,
        // the process ends at the acquire, here or in the Configuration branch above, before
        // while_held runs.
        t.write ? locks.back()->p() : locks.back()->pr();
    }
    // Runs with the whole list held, so a precondition check passed in here sees all of the locks
    // at once.
    if (while_held) while_held();
    // Innermost first, with the Configuration lock last, which mirrors the lists that start with
    // it.
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->v();
    if (config) config->v("test");
}

// One list of locks, outermost first. The name is shown when the case fails.
struct OrderCase {
    const char* name;
    std::vector<Take> takes;
};

// Most rows simply rise in rank, but some pass through an exception. With "Update Queues" held for
// write, a step may be followed by "global_steppath", by "jobpath" under a machine, or by a second
// step of equal rank. With "Configuration" held for write, "Cloudserverpath" may follow
// "MachineSync". kOutOfOrder repeats several of these without the write hold, so a change to an
// exception should be reflected in both tables.
const OrderCase kInOrder[] = {
    {"the whole road",
     {{"Configuration", 0, false}, {"serverpath", 0, true}, {"Update Queues", 0, true},
      {"new_jobs_list", 0, true}, {"global_steppath", 0, false}, {"jobpath", 0, false},
      {"JobStartPreemptCollection", 0, true}, {"step 1.0", kRankStep, true}, {"MachineSync", 0, false},
      {"cm_machine node1", kRankMachine, true}, {"queue_dirty_flags", 0, true}}},
    {"the intake binds inside the step index",
     {{"Update Queues", 0, true}, {"global_steppath", 0, true}, {"jobpath", 0, true}, {"step 1.0", kRankStep, true}}},
    {"a finished step leaves the index under its own lock",
     {{"Update Queues", 0, true}, {"step 1.0", kRankStep, true}, {"global_steppath", 0, true}}},
    {"a lookup in the job index under a machine's lock",
     {{"Update Queues", 0, true}, {"cm_machine n", kRankMachine, true}, {"jobpath", 0, false}}},
    {"a completing step and its dependent",
     {{"Update Queues", 0, true}, {"step 1.0", kRankStep, true}, {"step 1.1", kRankStep, true},
      {"cm_machine n", kRankMachine, true}}},
    {"gaps are fine", {{"Configuration", 0, false}, {"Update Queues", 0, true}, {"MachineNumber", 0, true}}},
    {"configuration takes the cloud list before the queues",
     {{"Configuration", 0, true}, {"Cloudserverpath", 0, true}, {"Update Queues", 0, true},
      {"MachineSync", 0, false}, {"cm_machine n", kRankMachine, true}}},
    {"reconfiguration takes the cloud list after MachineSync",
     {{"Configuration", 0, true}, {"MachineSync", 0, false}, {"Cloudserverpath", 0, true},
      {"cm_machine n", kRankMachine, true}}},
    {"unnamed private locks are not checked", {{"step 1.0", kRankStep, true}, {"", 0, true}, {"", 0, true}}},
    {"a startd report marks its machine pending in its group",
     {{"cm_machine n", kRankMachine, true}, {"MachineGroup", 0, true}}},
    {"the grouping walks the group table under the machine",
     {{"cm_machine n", kRankMachine, true}, {"globalMachineGroup_lock", 0, false}, {"MachineGroup", 0, true}}},
    {"the system priority reads the fair-share table under a step; a dropped entry lets its contributions go",
     {{"Update Queues", 0, true}, {"step 1.0", kRankStep, true}, {"FairShareTable", 0, true},
      {"FairShareContributions", 0, true}}},
};

TEST(LockOrder, LocksTakenInOrderPass) {
    // Without the check compiled in, held_count() would have nothing to prove and the death tests
    // would not die, so the tests that depend on it skip themselves.
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    for (const OrderCase& c : kInOrder) {
        SCOPED_TRACE(c.name);
        take_all(c.takes);
        // Every acquire must have been matched by a release in the record. A leftover entry would
        // count against the locks of the next case, which runs in the same process.
        EXPECT_EQ(lock_order::held_count(), 0);
    }
}

// In each row just the last take may be at fault, because the test builds the expected message
// from the last two entries. For example, Configuration read, MachineSync, Cloudserverpath must
// die taking "Cloudserverpath" while holding "MachineSync". A fault earlier in a row would name
// other locks and fail the match.
const OrderCase kOutOfOrder[] = {
    {"serverpath inside Update Queues", {{"Update Queues", 0, true}, {"serverpath", 0, true}}},
    {"Configuration inside a step", {{"step 1.0", kRankStep, true}, {"Configuration", 0, false}}},
    {"two machines at once", {{"cm_machine a", kRankMachine, true}, {"cm_machine b", kRankMachine, true}}},
    {"the cloud list after MachineSync without the write lock",
     {{"Configuration", 0, false}, {"MachineSync", 0, false}, {"Cloudserverpath", 0, true}}},
    {"a leaf inside a leaf", {{"MachineNumber", 0, true}, {"queue_dirty_flags", 0, true}}},
    {"a step inside a machine", {{"Update Queues", 0, true}, {"cm_machine n", kRankMachine, true},
                                 {"step 1.0", kRankStep, true}}},
    {"the step index under a step without the queues",
     {{"step 1.0", kRankStep, true}, {"global_steppath", 0, false}}},
    {"the step index under a step with the queues only read",
     {{"Update Queues", 0, false}, {"step 1.0", kRankStep, true}, {"global_steppath", 0, false}}},
    {"two steps without the queues", {{"step 1.0", kRankStep, true}, {"step 1.1", kRankStep, true}}},
    {"two machine groups at once", {{"MachineGroup", 0, true}, {"MachineGroup", 0, true}}},
    {"the group table inside a group", {{"MachineGroup", 0, true}, {"globalMachineGroup_lock", 0, false}}},
};

TEST(LockOrderDeathTest, OutOfOrderAbortsNamingBothLocks) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    // In this style googletest starts the test binary afresh for the child instead of continuing
    // from a bare fork, which matters once a process may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const OrderCase& c : kOutOfOrder) {
        SCOPED_TRACE(c.name);
        // The lock whose acquire has to abort.
        const Take& inner = c.takes.back();
        // The outermost of the others is the highest-ranked one held.
        const Take& held = c.takes[c.takes.size() - 2];
        // Names both locks in the order the message gives them, with room for text in between.
        // Family members appear under their own names, such as "cm_machine b", not under the
        // family's. The text is a regular expression, so a new name holding brackets would need
        // escaping; the dot in "step 1.0" matches itself.
        std::string pattern = std::string("Lock order violation: taking \"") + inner.name +
                              "\".*while holding \"" + held.name + "\"";
        // The locks are taken in the child process, so the parent's record stays empty for the
        // next row.
        EXPECT_DEATH(take_all(c.takes), pattern);
    }
}

// Every row names a lock once, at a rank of its own that finds the row again.
TEST(LockOrder, EveryRowHasItsOwnNameAndRank) {
    for (const LockOrderEntry& e : kLockOrder) {
        SCOPED_TRACE(e.name);
        // From name to rank. If two rows shared a name but had different ranks, the lookup could
        // match just one of them.
        EXPECT_EQ(lock_rank_of(e.name), e.rank);
        // An ASSERT, because the next line reads through the pointer.
        ASSERT_NE(lock_order_entry(e.rank), nullptr);
        // And back from rank to name: if two rows with different names shared a rank, one of them
        // would get the other's name here.
        EXPECT_STREQ(lock_order_entry(e.rank)->name, e.name);
    }
}

// A name missing from the table (here a misspelling) ends the process when
// the lock is taken, whatever else is held.
TEST(LockOrderDeathTest, UnrankedNamedLockAborts) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        const char* lock;
        // Covers both ways in, so that a missing rank is caught by pr() as well as by p().
        bool write;
    };
    const Case kCases[] = {
        {"misspelt queues lock", "Update Queue", true},
        {"misspelt index taken for read", "global_stepath", false},
        {"a new lock never added", "brand new lock", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string pattern = std::string("Unranked lock: \"") + c.lock + "\" has no rank";
        // The child holds nothing else, so the abort can come from the missing rank and not from
        // the order.
        EXPECT_DEATH(
            {
                Semaphore s(1, 0, 0, c.lock);
                c.write ? s.p() : s.pr();
            },
            pattern);
    }
}

// A signal semaphore is waited on and posted, never held: its name needs no rank.
TEST(LockOrder, NamedSignalsAreNotRanked) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    // The initial value 0 makes this a signal. With the value 1 the same kind of unlisted name
    // would abort, as in the cases above.
    Semaphore signal(0, 0, 0, "some signal");
    // Posted before the wait, since on a single thread p() would otherwise block for good.
    signal.v();
    signal.p();
    // The p() above has succeeded, yet it must leave no entry in the record.
    EXPECT_EQ(lock_order::held_count(), 0);
}

// The macro gets the lock itself and the text that the failure message will print as the
// function's name.
void needs_queues_for_write(Semaphore& queues) { QX_REQUIRE_WRITE(queues, "void needs_queues_for_write()"); }
void needs_queues_for_read(Semaphore& queues) { QX_REQUIRE_READ(queues, "void needs_queues_for_read()"); }

TEST(LockOrder, CallerHoldsIsMetByTheRightHold) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    Semaphore queues(1, 0, 0, "Update Queues");
    {
        // The inner scope ends the write hold before the read guard below takes the same lock
        // again.
        WriteGuard g(queues, "test");
        needs_queues_for_write(queues);
        needs_queues_for_read(queues);   // a write hold serves a reader
    }
    ReadGuard g(queues, "test");
    needs_queues_for_read(queues);
}

TEST(LockOrderDeathTest, CallerHoldsViolationAbortsNamingTheFunctionAndLock) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Nothing is held at all here. The doubled backslashes make the brackets literal in the
    // regular expression.
    EXPECT_DEATH(
        {
            Semaphore queues(1, 0, 0, "Update Queues");
            needs_queues_for_write(queues);
        },
        "Lock precondition violated: void needs_queues_for_write\\(\\) needs \"Update Queues\" held for write");
    EXPECT_DEATH(
        {
            Semaphore queues(1, 0, 0, "Update Queues");
            ReadGuard g(queues, "test");
            needs_queues_for_write(queues);   // read is not enough
        },
        "needs \"Update Queues\" held for write");
    // The other lock is even held for write, the stronger mode, so passing would mean that the
    // check looks at the mode without looking at which lock it is.
    EXPECT_DEATH(
        {
            // A hold of another lock does not count.
            Semaphore queues(1, 0, 0, "Update Queues");
            Semaphore other(1, 0, 0, "MachineNumber");
            WriteGuard g(other, "test");
            needs_queues_for_read(queues);
        },
        "needs \"Update Queues\" held for read");
}

// Asks by rank, so holding any one machine of the family breaks the condition, whatever its own
// name is.
void needs_no_machine() { QX_REQUIRE_NOT_HELD(kRankMachine, "void needs_no_machine()"); }
void needs_no_queues() { QX_REQUIRE_NOT_HELD(kRankUpdateQueues, "void needs_no_queues()"); }
void needs_no_lock() { QX_REQUIRE_NO_LOCK("void needs_no_lock()"); }

// Other locks do not count, nor the Configuration lock for "no lock" at all.
TEST(LockOrder, CallerHoldsNoneIsMetByOtherLocks) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    // The locks must themselves be in order, or the acquire would abort before the check is
    // reached.
    take_all({{"Update Queues", 0, true}, {"step 1.0", kRankStep, true}, {"MachineNumber", 0, true}},
             needs_no_machine);
    take_all({{"cm_machine n", kRankMachine, true}}, needs_no_queues);
    // The unnamed lock counts as no lock here, just like the Configuration lock.
    take_all({{"Configuration", 0, false}, {"", 0, true}}, needs_no_lock);
    // With an empty list the callback still runs, so this is the plain case of a thread that holds
    // nothing.
    take_all({}, needs_no_lock);
}

TEST(LockOrderDeathTest, CallerHoldsNoneViolationAbortsNamingTheFunctionAndLock) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::vector<Take> takes;
        // Passed to take_all as while_held, so it runs after the last acquire.
        void (*check)();
        const char* pattern;
    };
    // Each list is in a legal order, which leaves the precondition as the cause of death. For a
    // family member the message gives the row's name, then the member's own name in brackets; for
    // a single lock the row's name is enough.
    const Case kCases[] = {
        {"a member of a family, named by its row and its own name",
         {{"Update Queues", 0, true}, {"cm_machine node1", kRankMachine, false}}, needs_no_machine,
         "Lock precondition violated: void needs_no_machine\\(\\) must not hold \"machine\" "
         "\\(\"cm_machine node1\"\\)"},
        {"one lock, held for read", {{"Update Queues", 0, false}}, needs_no_queues,
         "Lock precondition violated: void needs_no_queues\\(\\) must not hold \"Update Queues\""},
        {"any lock but the Configuration lock", {{"Configuration", 0, false}, {"MachineNumber", 0, true}},
         needs_no_lock, "void needs_no_lock\\(\\) must not hold \"MachineNumber\""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(take_all(c.takes, c.check), c.pattern);
    }
}

TEST(LockOrder, ReleaseOutOfNestingOrderForgetsTheRightLock) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    Semaphore queues(1, 0, 0, "Update Queues");
    Semaphore machines(1, 0, 0, "MachineSync");
    queues.p();
    machines.pr();
    queues.v();   // the outer one first
    // The release must remove the entry of the lock it was called on. If it dropped the latest
    // entry instead, the count would still be 1, but the two holds() checks below would come out
    // reversed.
    EXPECT_EQ(lock_order::held_count(), 1);
    EXPECT_TRUE(lock_order::holds(&machines));
    EXPECT_FALSE(lock_order::holds(&queues));
    machines.v();
    // Nothing held: any lock may be taken again.
    Semaphore servers(1, 0, 0, "serverpath");
    // "serverpath" ranks below both earlier locks, so a stale entry for either would abort the
    // process here.
    servers.p();
    servers.v();
    EXPECT_EQ(lock_order::held_count(), 0);
}

TEST(LockOrderDeathTest, ReleaseKeepsWhatIsStillHeld) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The counterpart of the test above: releasing the outer lock must not clear the inner one, so
    // the lower-ranked acquire still has to fail against it.
    EXPECT_DEATH(
        {
            Semaphore queues(1, 0, 0, "Update Queues");
            Semaphore machines(1, 0, 0, "MachineSync");
            Semaphore servers(1, 0, 0, "serverpath");
            queues.p();
            machines.pr();
            queues.v();
            servers.p();   // MachineSync is still held
        },
        "taking \"serverpath\".*while holding \"MachineSync\"");
}

TEST(LockOrder, PromotionKeepsTheHeldRecord) {
    if (!lock_order::kChecked) GTEST_SKIP() << "this build has no lock-order check";
    Semaphore queues(1, 0, 0, "Update Queues");
    PromotableGuard g(queues, "f", true);
    EXPECT_TRUE(lock_order::holds(&queues));
    // A change of mode keeps the lock, so its entry must survive.
    g.demote();
    EXPECT_TRUE(lock_order::holds(&queues));
    // One unlock has to bring the count to zero, which also shows that the mode change added no
    // second entry.
    g.unlock();
    EXPECT_EQ(lock_order::held_count(), 0);
}

}  // namespace
