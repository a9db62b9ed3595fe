// Job arrivals, the send-all resynchronisation, start orders that fail, and the schedds' fair-share tables.
#include <gtest/gtest.h>

#include "cm/ProtoExchange.h"
#include "cm/process/cm.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/protocol/Resync.h"
#include "cm/protocol/StepReports.h"
#include "job/cluster/FairShareData.h"
#include "job/reservation/Reservation.h"
#include "log/Printer.h"
#include "stream/Element.h"

using proto::ProtoCluster;
using proto::record;
using proto::report;
using proto::run;

namespace {

std::vector<uint8_t> one_job(const char* id, int flags = 0) {
    StepSpec spec;
    spec.flags = flags;
    cmJob* job = TestCluster::makeJob(id, {spec});
    std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
    job->rel_ref("TestCluster::makeJob");
    return bytes;
}

// A job record without the end marker: a sender that stopped early.
std::vector<uint8_t> job_without_end(const char* id) {
    StepSpec spec;
    cmJob* job = TestCluster::makeJob(id, {spec});
    std::vector<uint8_t> bytes = record([&](QxStream& w) { EXPECT_TRUE(Element::route_encode(w, job)); });
    job->rel_ref("TestCluster::makeJob");
    return bytes;
}

}  // namespace

// The external scheduler's negotiator files an arrival within the
// transaction; the others leave it to the dispatch thread.
TEST(ProtoResync, JobArrivalsAreFiledOnlyFromAnUpScheddAndWhole) {
    struct Case {
        const char* name;
        const char* config;
        bool schedd_up;
        bool whole;
        bool answered;
        bool filed;
        bool filed_by_the_transaction;
    };
    const Case kCases[] = {
        {"schedd up", "", true, true, true, true, false},
        {"schedd marked down", "", false, true, true, false, false},
        {"stream ends before the end marker", "", true, false, false, false, false},
        {"external scheduler", "SCHEDULER_TYPE = API\n", true, true, true, true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc(c.config);
        cm& p = tc.process();
        if (!c.schedd_up) tc.machine("m1")->clearFlag(cmMachine::SCHEDD_UP);
        ScopedLogCapture cap(D_ALWAYS, 0);
        proto::Answer a = run<JobNewCommand>(7, tc.machine("m1"), c.whole ? one_job("m1.5") : job_without_end("m1.5"));
        EXPECT_EQ(a.first().has_value(), c.answered);
        if (c.answered) {
            EXPECT_EQ(*a.first(), 1);
        }
        EXPECT_EQ(tc.step("m1.5.0") != nullptr, c.filed_by_the_transaction);
        EXPECT_EQ(p.new_jobs_list.size(), c.filed && !c.filed_by_the_transaction ? 1 : 0);
        p.processPendingWork();
        EXPECT_EQ(tc.step("m1.5.0") != nullptr, c.filed);
        EXPECT_EQ(p.new_jobs_list.size(), 0);
    }
}

// Regression: a schedd's job whose step came in a state no queue takes, or
// started on a machine not known here (its record is outside input),
// aborted the negotiator. The job is dropped with a log line; the
// negotiator goes on.
TEST(ProtoResync, AJobTheQueuesCannotFileIsDropped) {
    struct Case {
        const char* name;
        int state;
        const char* machine;
        bool filed;
    };
    const Case kCases[] = {
        {"idle", Step::IDLE, nullptr, true},
        {"running on a known machine", Step::RUNNING, "m2", true},
        {"hold is the negotiator's own", Step::HOLD, nullptr, false},
        {"vacated", Step::VACATED, nullptr, false},
        {"beyond the states", 99, nullptr, false},
        {"negative", -1, nullptr, false},
        {"running on a machine not known here", Step::RUNNING, "nowhere", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc;
        StepSpec spec;
        spec.state = c.state;
        if (c.machine) spec.machines = {c.machine};
        cmJob* job = TestCluster::makeJob("m1.5", {spec});
        std::vector<uint8_t> bytes = TestCluster::encodeJobs({job});
        job->rel_ref("TestCluster::makeJob");
        ScopedLogCapture cap(D_ALWAYS, 0);
        proto::Answer a = run<JobNewCommand>(7, tc.machine("m1"), bytes);
        ASSERT_TRUE(a.first().has_value());
        EXPECT_EQ(*a.first(), 1);
        tc.process().processPendingWork();
        EXPECT_EQ(tc.step("m1.5.0") != nullptr, c.filed);
        EXPECT_EQ(cap.text().find("Job m1.5 is discarded.") != std::string::npos, !c.filed) << cap.text();
    }
}

TEST(ProtoResync, SendAllJobsFilesTheScheddsJobsWhileItIsUp) {
    for (bool up : {true, false}) {
        SCOPED_TRACE(up ? "schedd up" : "schedd went down");
        ProtoCluster tc;
        cmMachine* m1 = tc.machine("m1");
        if (!up) m1->clearFlag(cmMachine::SCHEDD_UP);
        MemoryFileDesc io(one_job("m1.6"));
        QxStream s(&io);
        auto* t = new SendAllJobsCommand(25, m1);
        t->get_ref(nullptr);
        t->stream = &s;
        t->do_command();
        EXPECT_EQ(t->status, 1) << "done either way: no retry";
        t->stream = nullptr;
        t->rel_ref(nullptr);
        tc.process().processPendingWork();
        EXPECT_EQ(tc.step("m1.6.0") != nullptr, up);
        EXPECT_FALSE(io.output().empty()) << "the request went out";
    }
}

// A resend is the schedd's answer on its order queue, after every start
// order before it: a step it has Idle that the negotiator holds Starting lost
// its start there (a schedd killed before the start was spooled), and the
// start is given up. An order not yet answered (Pending), a job record that
// may predate the start (a new-job report), or a step the schedd holds
// changes nothing.
TEST(ProtoResync, AResendThatHasAStartingStepIdleGivesTheStartUp) {
    struct Case {
        const char* name;
        bool starting;   // the schedd's Starting report came
        int number;      // 25 SendAllJobs, 7 JobNew
        int flags;       // of the step the schedd sends
        int state;       // afterwards
    };
    const Case kCases[] = {
        {"resend of a Starting step", true, 25, 0, Step::IDLE},
        {"resend of a step whose order is not answered", false, 25, 0, Step::PENDING},
        {"new-job report of a Starting step", true, 7, 0, Step::STARTING},
        {"resend of a Starting step the schedd holds", true, 25, Step::USER_HOLD, Step::STARTING},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc;
        cm& p = tc.process();
        cmStep* s = tc.started("m1.1");
        ASSERT_NE(s, nullptr);
        if (c.starting) {
            run<JobStartingInboundTransaction>(114, tc.machine("m1"), proto::report("m1.1.0", {}));
            p.processPendingWork();
            ASSERT_EQ(s->state, Step::STARTING);
        }
        ScopedLogCapture cap(D_ALWAYS, 0);
        if (c.number == 25) {
            MemoryFileDesc io(one_job("m1.1", c.flags));
            QxStream st(&io);
            auto* t = new SendAllJobsCommand(25, tc.machine("m1"));
            t->get_ref(nullptr);
            t->stream = &st;
            t->do_command();
            EXPECT_EQ(t->status, 1);
            t->stream = nullptr;
            t->rel_ref(nullptr);
        } else {
            run<JobNewCommand>(7, tc.machine("m1"), one_job("m1.1", c.flags));
        }
        p.processPendingWork();
        EXPECT_EQ(s->state, c.state) << cap.text();
        const bool given_up = c.state == Step::IDLE;
        EXPECT_EQ(cap.text().find("Step m1.1.0: its schedd holds no start of it dispatched at") != std::string::npos,
                  given_up)
            << cap.text();
        if (given_up) {
            EXPECT_EQ(s->dispatch_time, 0);
            EXPECT_EQ(s->rejected_machines.count, 0) << "no machine refused it";
            EXPECT_EQ(tc.machine("m2")->running_steps.count(), 0);
        }
    }
}

// 131: a schedd of protocol 133 or later sends its reservations to their
// end marker; the negotiator registers them and answers with its list,
// ended by -1. A list cut short or holding something else merges nothing
// and fails the order; an older schedd only acknowledges.
TEST(ProtoResync, SendAllReservationsMergesTheScheddsListAndAnswers) {
    struct Case {
        const char* name;
        int version;
        int reservations;
        bool stranger;     // an element that is no reservation before the end marker
        bool end_marker;
        int status;
        int registered;
    };
    const Case kCases[] = {
        {"nothing held", kCurrentProtocolVersion, 0, false, true, 1, 0},
        {"two taken", kCurrentProtocolVersion, 2, false, true, 1, 2},
        {"something else in the list", kCurrentProtocolVersion, 1, true, true, 0, 0},
        {"cut short", kCurrentProtocolVersion, 1, false, false, 0, 0},
        {"an older schedd acknowledges only", 132, 0, false, false, 1, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc;
        tc.machine("m1")->setVersion(c.version);
        std::vector<uint8_t> list = record([&](QxStream& w) {
            if (c.version <= 132) {
                int ack = 1;
                EXPECT_TRUE(w.route(ack));
                return;
            }
            for (int i = 0; i < c.reservations; ++i) {
                auto* r = new Reservation;
                r->reservation_id = string::format("m1.%d.r", i + 1);
                r->schedd_host = "m1";
                r->owner = "bob";
                r->start_time = ::time(nullptr) + 3600;
                r->duration = 60;
                r->reserved_nodes.insert(string(i == 0 ? "m2" : "m3"));
                r->get_ref("test");
                EXPECT_TRUE(Element::route_encode(w, r));
                r->rel_ref("test");
            }
            if (c.stranger) {
                Element* e = Element::allocate_string("reservation");
                EXPECT_TRUE(Element::route_encode(w, e));
                e->deallocate();
            }
            if (c.end_marker) {
                Element* end = Element::allocate_int(0);
                EXPECT_TRUE(Element::route_encode(w, end));
                end->deallocate();
            }
        });
        MemoryFileDesc io(list);
        QxStream s(&io);
        auto* t = new SendAllReservationsOutbound(131, tc.machine("m1"));
        t->get_ref(nullptr);
        t->stream = &s;
        t->do_command();
        EXPECT_EQ(t->status, c.status);
        t->stream = nullptr;
        t->rel_ref(nullptr);
        EXPECT_EQ(tc.process().global_reservation_path.count(), c.registered);
        if (c.status != 1 || c.version <= 132) continue;
        // The output holds the opening record, then the answer: here the end marker alone.
        MemoryFileDesc back(io.output());
        QxStream r(&back);
        r.decode();
        ASSERT_TRUE(r.skiprecord());
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(r, e));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type(), QX_INTEGER);
        string text;
        e->to_string(text);
        EXPECT_STREQ(text.c_str(), "-1");
        Element::dispose(e);
    }
}

// A schedd that answers a start with anything but 1 does not leave the step
// Pending for good: the order is retried, every attempt sending the whole
// step again (regression: retries after the first sent an empty order), and
// then given up.
TEST(ProtoResync, StartOrderRefusedByTheScheddIsResentThenGivenUp) {
    // One attempt as the outbound queue makes it; the step id it sent, if any.
    auto attempt = [](JobStartCommand* order) {
        MemoryFileDesc io(record([](QxStream& w) {
            int zero = 0;
            EXPECT_TRUE(w.route(zero));
        }));
        QxStream st(&io);
        EXPECT_EQ(order->executeCommand(&st), 0);
        order->stream = nullptr;
        MemoryFileDesc sent(io.output());
        QxStream r(&sent);
        r.decode();
        string id;
        return r.route(id) ? std::string(id.c_str()) : std::string();
    };
    for (bool schedd_up : {true, false}) {
        SCOPED_TRACE(schedd_up ? "schedd up" : "schedd down");
        ProtoCluster tc;
        cmStep* s = tc.started("m1.1");
        std::vector<OutboundTransAction*> starts = ProtoCluster::sent_of(3);
        ASSERT_EQ(starts.size(), 1u);
        auto* order = static_cast<JobStartCommand*>(starts[0]);
        EXPECT_EQ(attempt(order), "m1.1.0");
        EXPECT_EQ(s->state, Step::PENDING);
        if (!schedd_up) tc.machine("m1")->clearFlag(cmMachine::SCHEDD_UP);
        int retries = 0;
        while (order->reInit(retries + 1) == 1 && retries < 100) {
            ++retries;
            EXPECT_EQ(attempt(order), "m1.1.0") << "retry " << retries;
        }
        EXPECT_EQ(retries, schedd_up ? order->retry_limit : 0);
        EXPECT_EQ(s->state, Step::IDLE);
        EXPECT_EQ(s->dispatch_time, 0);
    }
}

// Regression: a remove order whose first attempt failed (the schedd did
// not answer) sent nothing on every later attempt, so the step stayed
// Remove Pending. The next attempt sends the order whole and its 1 counts.
TEST(ProtoResync, RemoveOrderIsSentWholeAgainAfterAFailedAttempt) {
    ProtoCluster tc;
    cmStep* s = tc.started("m1.1");
    JobTerminateCommand order(s, 0, string("alice"));
    struct Attempt {
        const char* name;
        bool answered;
        int status;
    };
    for (const Attempt& a : {Attempt{"no answer", false, 0}, Attempt{"answered 1", true, 1}}) {
        SCOPED_TRACE(a.name);
        MemoryFileDesc io(a.answered ? record([](QxStream& w) {
            int one = 1;
            EXPECT_TRUE(w.route(one));
        })
                                     : std::vector<uint8_t>{});
        QxStream st(&io);
        EXPECT_EQ(order.executeCommand(&st), a.status);
        order.stream = nullptr;
        MemoryFileDesc sent(io.output());
        QxStream r(&sent);
        r.decode();
        string id, who;
        int type = -1;
        ASSERT_TRUE(r.route(id) && r.route(who) && r.route(type));
        EXPECT_STREQ(id.c_str(), "m1.1.0");
        EXPECT_STREQ(who.c_str(), "alice");
        EXPECT_EQ(type, 0);
    }
}

// A restarted schedd that finished a removal itself no longer holds the
// step and answers 0 to the order sent again; sent again for good, the order
// stood before every later one to that schedd, whose new steps then stayed
// Pending. The order goes on while the step runs, and stops at its end.
TEST(ProtoResync, ARemoveOrderAnswered0StopsOnceTheScheddReportsTheEnd) {
    ProtoCluster tc;
    cm& p = tc.process();
    cmStep* s = tc.started("m1.1");
    ASSERT_NE(s, nullptr);
    JobTerminateCommand order(s, 0, string("alice"));
    auto attempt = [&order] {
        MemoryFileDesc io(record([](QxStream& w) {
            int zero = 0;
            EXPECT_TRUE(w.route(zero));
        }));
        QxStream st(&io);
        const int status = order.executeCommand(&st);
        order.stream = nullptr;
        return status;
    };
    EXPECT_EQ(attempt(), 0);
    EXPECT_EQ(order.reInit(1), 1) << "the step still runs: the order is sent again";
    EXPECT_EQ(attempt(), 0);
    run<JobRemovedCommand>(8, tc.machine("m1"), report("m1.1.0", {0}));
    p.processPendingWork();
    ASSERT_EQ(s->state, Step::REMOVED);
    EXPECT_EQ(order.reInit(2), 0);
}

TEST(ProtoResync, FairShareTablesAreMergedOnlyWholeAndFromSchedds) {
    struct Case {
        const char* name;
        const char* peer;
        bool cut_short;
        int answer;   // -2: none
        bool merged;
    };
    const Case kCases[] = {
        {"whole table from the schedd", "m1", false, 5, true},
        {"table cut short", "m1", true, -1, false},
        {"machine that runs no schedd", "m2", false, -2, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc;
        cmFairShare::configure(true, 5, 100);
        std::vector<uint8_t> body = record([&](QxStream& w) {
            string name("schedd table");
            EXPECT_TRUE(w.route(name));
            int count = c.cut_short ? 3 : 2;
            EXPECT_TRUE(w.route(count));
            for (const char* user : {"alice", "bob"}) {
                FairShareData d(fairshare::formKey(string(user), 0), string(user));
                d.cpu_share = 10;
                EXPECT_TRUE(Element::route_encode(w, &d));
            }
        });
        ScopedLogCapture cap(D_ALWAYS, 0);
        proto::Answer a = run<SendFairShareDataInboundTransaction>(153, tc.machine(c.peer), body);
        EXPECT_EQ(a.first().value_or(-2), c.answer);
        cmFairShareHashtable* table = tc.process().fairShareTable;
        EXPECT_EQ(table->contributing_schedds.find(string("m1")) != nullptr, c.merged);
        cmFairShare::reset();
    }
}

// What the schedd reads of a start: the step id, then the step itself with
// its dispatch time; its acknowledgement 1 makes the step Starting.
TEST(ProtoResync, StartOrderCarriesTheStepAndItsAcknowledgementStartsIt) {
    ProtoCluster tc;
    cmStep* s = tc.started("m1.1");
    auto* order = static_cast<JobStartCommand*>(ProtoCluster::sent_of(3).at(0));
    MemoryFileDesc io(record([](QxStream& w) {
        int one = 1;
        EXPECT_TRUE(w.route(one));
    }));
    QxStream st(&io);
    order->stream = &st;
    order->do_command();
    order->stream = nullptr;
    EXPECT_EQ(order->status, 1);
    EXPECT_EQ(s->state, Step::STARTING);

    MemoryFileDesc sent(io.output());
    QxStream r(&sent);
    r.decode();
    string id;
    Element* e = nullptr;
    ASSERT_TRUE(r.route(id));
    ASSERT_TRUE(Element::route_decode(r, e));
    auto* step = dynamic_cast<Step*>(e);
    ASSERT_NE(step, nullptr);
    EXPECT_STREQ(id.c_str(), "m1.1.0");
    EXPECT_STREQ(step->id.c_str(), "m1.1.0");
    EXPECT_EQ(step->dispatch_time, s->dispatch_time);
    Element::dispose(e);
}

TEST(ProtoResync, SpoolMoveAnswersByTheSchedds) {
    struct Case {
        const char* name;
        const char* old_schedd;
        const char* new_schedd;
        const char* job;
        int answer;
    };
    const Case kCases[] = {
        {"old schedd never configured", "elsewhere", "m2", "m1.1", 1},
        {"old schedd fenced", "m3", "m2", "m1.1", 1},
        {"old schedd not fenced", "m1", "nowhere", "m1.1", 4},
        {"new schedd unknown", "m3", "nowhere", "m1.1", 3},
        {"new schedd fenced", "m3", "m4", "m1.1", 5},
        {"job unknown", "m3", "m2", "m1.9", 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ProtoCluster tc;
        StepSpec spec;
        tc.submit("m1.1", {spec});
        tc.machine("m3")->fenced = 1;
        tc.machine("m4")->fenced = 1;
        ScopedLogCapture cap(D_ALWAYS, 0);
        proto::Answer a = run<MoveSpoolJobsInboundTransaction>(156, tc.machine("m1"),
                                                               proto::report(c.job, {}, {c.old_schedd, c.new_schedd}));
        EXPECT_EQ(a.first(), c.answer);
        cmStep* s = tc.step("m1.1.0");
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->schedd_machine->name().c_str(), c.answer == 1 ? c.new_schedd : "m1");
        EXPECT_EQ(s->state, Step::IDLE) << "a move re-admits the step, it does not change its state";
    }
}

// A checkpoint that ends pushes the step's end times back by its length, when its own schedd says so.
TEST(ProtoResync, CheckpointEndMovesTheEndTimes) {
    ProtoCluster tc;
    cmStep* s = tc.started("m1.1");
    run<JobStartedCommand>(9, tc.machine("m1"), proto::report("m1.1.0", {s->dispatch_time}));
    tc.process().processPendingWork();
    const int end = s->expected_end_time;
    struct Case {
        const char* name;
        const char* from;
        int length;
    };
    // Each expects the end pushed back once, by the first case.
    const Case cases[] = {
        {"a 60-second checkpoint", "m1", 60},
        {"an end not after its start", "m1", 0},
        {"another schedd's word about the step", "m3", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int length = c.length;
        std::vector<uint8_t> body = record([&](QxStream& w) {
            CkptUpdateData d;
            d.step_id = "m1.1.0";
            d.event = CkptUpdateData::CKPT_END;
            d.start_time = 1000;
            d.end_time = 1000 + length;
            EXPECT_TRUE(Element::route_encode(w, &d));
        });
        run<CmCkptUpdateInboundTransaction>(93, tc.machine(c.from), body);
        EXPECT_EQ(s->expected_end_time, end + 60);
    }
}
