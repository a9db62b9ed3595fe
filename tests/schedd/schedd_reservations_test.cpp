// The schedd's reservations: kept in the spool beside the jobs (acknowledged = durable, replayed, a torn tail cut), and the orders that change them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "job/model/ModelFactory.h"
#include "job/reservation/Reservation.h"
#include "job/step/Job.h"
#include "schedd/ScheddReservations.h"
#include "schedd/SpoolStore.h"
#include "support/TempDir.h"

namespace {

// Runs while the program's globals are set up, before any test, so that loading a spool can build
// its objects. The comma yields true, which SetUp checks.
const bool kRegistered = (register_model_allocators(), true);

// A reservation with one reference for the caller.
Reservation* make_reservation(const char* id, int update_count, int recurring = 0) {
    // The caller owns the one reference taken at the end and drops it with rel_ref("test"). The
    // update count is what the tests later compare to tell one version of a reservation from
    // another.
    auto* r = new Reservation;
    r->reservation_id = id;
    r->owner = "alice";
    r->schedd_host = "localhost";
    r->start_time = 2000000000;
    r->duration = 600;
    r->update_count = update_count;
    r->recurring = recurring;
    r->reserved_nodes.insert(string("sim1"));
    // A recurring reservation carries its first occurrence as an object of its own, numbered 0 and
    // named after its parent: "r.1.r" gets "r.1.r.0".
    if (recurring) {
        auto* first = new Reservation;
        first->reservation_id = string::format("%s.0", id);
        first->occurrence = true;
        first->occurrence_id = 0;
        r->setFirstOccurrence(first);
    }
    r->get_ref("test");
    return r;
}

// id -> update count of what the spool gives back.
std::map<std::string, int> counts(std::vector<Reservation*> loaded) {
    // Uses up the loaded objects: each reference is dropped once the id and count are copied out,
    // so the caller must not touch the reservations afterwards.
    std::map<std::string, int> out;
    for (Reservation* r : loaded) {
        out[r->reservation_id.c_str()] = r->update_count;
        r->rel_ref("SpoolStore");
    }
    return out;
}

// The highest-numbered of log.1 to log.4 that exists and is not empty, or an empty string when
// there is none. Peeking for the end of file is what passes over the empty ones.
std::string newest_log(const std::string& dir) {
    std::string log;
    for (int n = 1; n <= 4; ++n) {
        const std::string path = dir + "/log." + std::to_string(n);
        std::ifstream in(path, std::ios::binary);
        if (in && in.peek() != std::ifstream::traits_type::eof()) log = path;
    }
    return log;
}

class ScheddReservationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kRegistered);
        ASSERT_FALSE(scratch_.dir().empty());
    }
    const qxtest::TempDir scratch_{"resv"};
    // A subdirectory of the scratch directory, so a test can remove the whole spool between cases.
    // It is built from scratch_, which must stay declared before it.
    const std::string dir_ = scratch_.dir() + "/spool";
};

// A store that is killed after its changes were acknowledged leaves them in
// its log only; the next store replays them, cuts a torn last record and
// checkpoints them into files, and a job of the same group is back too.
TEST_F(ScheddReservationsTest, AcknowledgedChangesSurviveSigkillAndATornTailIsCut) {
    struct Case {
        const char* name;
        bool torn;
    };
    for (const Case& c : {Case{"clean", false}, Case{"torn last record", true}}) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + dir_ + "'").c_str());
        std::string err;
        {
            // The inner scope closes this store before the fork, so the child and later the
            // reopened store work on a directory no other store here has open.
            SpoolStore store(dir_);
            ASSERT_TRUE(store.open(err)) << err;
            for (const char* id : {"a.1.r", "b.1.r"}) {
                Reservation* r = make_reservation(id, 1);
                // Staging gives a ticket; wait() returns true once the change is durable, which is
                // the promise this test checks.
                ASSERT_TRUE(store.wait(store.stage_reservation(*r, err), err)) << err;
                r->rel_ref("test");
            }
        }   // closed: both are in their files
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child loads what the first store left and drops the references it gets, as a
            // restarted schedd would begin with it.
            SpoolStore w(dir_);
            std::vector<std::string> none;
            w.load(none);
            for (Reservation* r : w.take_reservations()) r->rel_ref("SpoolStore");
            std::string e;
            // Update count 7 against the 1 already in a file: after the replay a 7 shows that the
            // log's version won.
            Reservation* a = make_reservation("a.1.r", 7);
            Reservation* n = make_reservation("n.1.r", 1);
            Job* j = Job::allocate();
            j->number = 5;
            j->id = "sched.5";
            j->get_ref("test");
            // One group: a job and two reservation changes.
            const SpoolStore::Ticket t1 = w.stage_reservation(*a, e);
            const SpoolStore::Ticket t2 = w.stage_reservation_remove("b.1.r");
            const SpoolStore::Ticket t3 = w.stage(*j, e);
            // If any change is not acknowledged the child exits with 2, which the parent's
            // WIFSIGNALED check reports as a failure.
            if (!w.wait(t1, e) || !w.wait(t2, e) || !w.wait(t3, e)) _exit(2);
            // Staged after the first group was waited for, so the log also holds a later change.
            // The SIGKILL that follows runs no destructor, so the store cannot close in good
            // order.
            if (!w.wait(w.stage_reservation(*n, e), e)) _exit(2);
            ::kill(::getpid(), SIGKILL);
        }
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st)) << st;
        // Taken before the reopening, because the replay removes the log and its path is needed
        // afterwards to check that.
        const std::string log = newest_log(dir_);
        ASSERT_FALSE(log.empty()) << "the killed store's log";
        if (c.torn) {
            // Appends the first half of the log's own bytes: a log of 400 bytes grows to 600, its
            // whole records followed by a piece that breaks off. The bytes are read completely
            // before the file is opened for appending.
            std::ifstream in(log, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::ofstream(log, std::ios::binary | std::ios::app) << bytes.substr(0, bytes.size() / 2);
        }

        SpoolStore reopened(dir_);
        ASSERT_TRUE(reopened.open(err)) << err;
        std::vector<std::string> problems;
        std::vector<Job*> jobs = reopened.load(problems);
        // A torn tail is an expected result of a kill, so it must not be reported as a problem.
        EXPECT_TRUE(problems.empty()) << problems.front();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0]->number, 5);
        for (Job* j : jobs) j->rel_ref("SpoolStore");
        // a.1.r has the replayed count, b.1.r stays removed although it had a file, and n.1.r is
        // there from the second group.
        EXPECT_EQ(counts(reopened.take_reservations()), (std::map<std::string, int>{{"a.1.r", 7}, {"n.1.r", 1}}));
        EXPECT_NE(::access(log.c_str(), F_OK), 0) << "a replayed log is checkpointed and goes";
        // With the log gone, a further store can take the two reservations only from the files.
        SpoolStore again(dir_);
        for (Job* j : again.load(problems)) j->rel_ref("SpoolStore");
        EXPECT_EQ(counts(again.take_reservations()).size(), 2u) << "the checkpoint's files hold them";
    }
}

// A file that is not the reservation its name says is set aside; the
// others load.
TEST_F(ScheddReservationsTest, ADamagedReservationFileIsSetAside) {
    std::string err;
    {
        SpoolStore store(dir_);
        ASSERT_TRUE(store.open(err)) << err;
        Reservation* r = make_reservation("a.1.r", 1);
        ASSERT_TRUE(store.wait(store.stage_reservation(*r, err), err)) << err;
        r->rel_ref("test");
    }
    std::ofstream(dir_ + "/res.622e312e72", std::ios::binary) << "not a reservation";   // "b.1.r"
    SpoolStore store(dir_);
    std::vector<std::string> problems;
    store.load(problems);
    // Exactly one problem: the intact a.1.r beside it must not be reported.
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("is not a spooled reservation"), std::string::npos) << problems[0];
    // The damaged file is renamed with .bad at its end and not deleted, so its content can still
    // be looked at.
    EXPECT_EQ(::access((dir_ + "/res.622e312e72.bad").c_str(), F_OK), 0);
    EXPECT_EQ(counts(store.take_reservations()), (std::map<std::string, int>{{"a.1.r", 1}}));
}

// The orders as the store takes them, each story on a fresh store reloaded
// from its spool at the end: what the spool holds afterwards.
TEST_F(ScheddReservationsTest, OrdersChangeTheStoreAndItsSpool) {
    // One story and what must remain after it. The story is a plain function pointer, so its
    // lambda cannot capture anything.
    struct Case {
        const char* name;
        void (*story)(ScheddReservations&);
        std::map<std::string, int> kept;   // id -> update count
    };
    // Makes one change, waits until it is durable and drops the caller's reference, so a story can
    // pass a new reservation straight in.
    const auto change = [](ScheddReservations& s, Reservation* r) {
        std::string why;
        EXPECT_TRUE(s.durable(s.change(r, why))) << why;
        r->rel_ref("test");
    };
    // Static, because the lambdas without captures could not use the local `change`.
    static decltype(change) put = change;
    const Case kCases[] = {
        {"a change replaces the whole object",
         [](ScheddReservations& s) {
             put(s, make_reservation("a.1.r", 1));
             put(s, make_reservation("a.1.r", 4));
         },
         {{"a.1.r", 4}}},
        {"a remove order takes it away; one for an unknown id changes nothing",
         [](ScheddReservations& s) {
             put(s, make_reservation("a.1.r", 1));
             put(s, make_reservation("b.1.r", 1));
             std::string why;
             EXPECT_TRUE(s.durable(s.remove("b.1.r", 100, 0, {}, why)));
             // Ticket 0 means that nothing was staged; the reason is then in `why`.
             EXPECT_EQ(s.remove("zz.1.r", 100, 0, {}, why), 0u);
             EXPECT_NE(why.find("no reservation zz.1.r"), std::string::npos) << why;
         },
         {{"a.1.r", 1}}},
        {"an ended occurrence is recorded on its recurring reservation, which stays",
         [](ScheddReservations& s) {
             put(s, make_reservation("r.1.r", 2, 1));
             std::string why;
             // The order names the occurrence, not its parent. Its 100 is the end time found on
             // the occurrence below, and the parent keeps its update count of 2.
             EXPECT_TRUE(s.durable(s.remove("r.1.r.0", 100, 1, {0}, why))) << why;
             // find() hands out a reference of its own, which the story must drop under find's
             // tag.
             Reservation* r = s.find("r.1.r");
             ASSERT_NE(r, nullptr);
             ASSERT_NE(r->first_occurrence, nullptr);
             EXPECT_EQ(r->first_occurrence->state, RESERVATION_COMPLETE);
             EXPECT_EQ(r->first_occurrence->actual_end_time, 100);
             r->rel_ref("ScheddReservations::find");
         },
         {{"r.1.r", 2}}},
        {"a change of one occurrence becomes the recurring reservation's first occurrence",
         [](ScheddReservations& s) {
             put(s, make_reservation("r.1.r", 2, 1));
             // Its update count of 3 must not reach the parent or make an entry of its own: the
             // spool still holds just r.1.r with count 2.
             Reservation* o = make_reservation("r.1.r.1", 3);
             o->occurrence = true;
             o->occurrence_id = 1;
             put(s, o);
             Reservation* r = s.find("r.1.r");
             ASSERT_NE(r, nullptr);
             ASSERT_NE(r->first_occurrence, nullptr);
             EXPECT_EQ(r->first_occurrence->occurrence_id, 1);
             r->rel_ref("ScheddReservations::find");
         },
         {{"r.1.r", 2}}},
        {"the negotiator's copies are taken when newer or unknown, never over a newer one",
         [](ScheddReservations& s) {
             put(s, make_reservation("a.1.r", 5));
             put(s, make_reservation("b.1.r", 1));
             // One copy for each way it can go: a.1.r with 3 loses to the stored 5, b.1.r with 6
             // replaces 1, and c.1.r is unknown and is added.
             std::vector<Reservation*> copies{make_reservation("a.1.r", 3), make_reservation("b.1.r", 6),
                                              make_reservation("c.1.r", 1)};
             EXPECT_TRUE(s.durable(s.take_over(copies)));
             // take_over() leaves the caller's references alone, so they are dropped here.
             for (Reservation* r : copies) r->rel_ref("test");
         },
         {{"a.1.r", 5}, {"b.1.r", 6}, {"c.1.r", 1}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::system(("rm -rf '" + dir_ + "'").c_str());
        std::string err;
        {
            SpoolStore spool(dir_);
            ASSERT_TRUE(spool.open(err)) << err;
            ScheddReservations store(spool);
            c.story(store);
            // Checks the store in memory first; the reload after the scope has closed checks that
            // the spool agrees with it.
            EXPECT_EQ(store.count(), static_cast<int>(c.kept.size()));
        }
        SpoolStore spool(dir_);
        std::vector<std::string> problems;
        spool.load(problems);
        EXPECT_TRUE(problems.empty());
        EXPECT_EQ(counts(spool.take_reservations()), c.kept);
    }
}

}  // namespace
