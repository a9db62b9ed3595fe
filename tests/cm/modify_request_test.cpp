// The modify request in process: codes and reply arrays per type, what each change does to the step and what it sends on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JobListFixture.h"
#include "cm/ReservationFixture.h"
#include "cm/machines/cmMachine.h"
#include "cm/requests/ModifyRequest.h"
#include "job/cluster/ModifyParms.h"
#include "job/machine/Resource.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "stream/ArrayElement.h"
#include "stream/PeerVersion.h"
#include "stream/ValueElement.h"

namespace {

// The four-machine negotiator with kAdmin as its administrator and extra stanzas.
class ModifyCluster : public TestCluster {
public:
    // The base class is built first with the keywords and stanzas, so there are current settings
    // to copy in the body.
    explicit ModifyCluster(const std::string& keywords = "", const std::string& stanzas = "")
        : TestCluster(keywords, stanzas) {
        // Works on a copy and installs it as a whole, so every setting other than the
        // administrator list keeps the value the keywords gave it.
        DaemonSettings s = *DaemonSettings::current();
        s.administrators = {kAdmin};
        DaemonSettings::install(s);
    }
};

// What the request answered: nothing, 0, or -1 with its three arrays.
struct ModifyAnswer {
    // Stays false when the transaction wrote nothing or the first integer could not be read.
    bool answered = false;
    // Is 0 both for an accepted change and for no reply at all, so it tells the two apart only
    // together with answered.
    int value = 0;
    std::vector<int> codes;
    std::vector<std::string> steps;
    std::vector<std::string> messages;
    // Tells a third array that arrived empty from one that was not sent; messages is empty in both
    // cases.
    bool has_messages = false;
    std::string log;
};

// Gives the transaction a peer of a chosen protocol version, which decides whether the reply has a
// message array.
class FixedVersion : public PeerVersionSource {
public:
    explicit FixedVersion(int v) : v_(v) {}
    int lastKnownVersion() override { return v_; }

private:
    int v_;
};

// One modify order. The elements are made with new by the caller, and run() puts the pointers
// themselves, not copies, into the parms, so each request is used for one run.
struct Request {
    int type = 0;
    std::vector<Element*> values;
    // The first step of job m1.1, which most tests submit. Requests that leave it out therefore
    // address a step that exists there.
    std::string step = "m1.1.0";
};

// Encodes the order into memory, lets the inbound transaction read it and write its answer, then
// decodes that answer in the order it was sent. The same user goes into the parms and the peer
// identity, so the two agree in each test.
ModifyAnswer run(const Request& rq, const char* user, int version = kCurrentProtocolVersion) {
    // Declared outside the block so that the bytes outlive the stream and the parms that produced
    // them.
    MemoryFileDesc encoded;
    {
        QxModifyParms p;
        p.types.insert(rq.type);
        for (Element* e : rq.values) p.values.insert(e);
        p.steps.insert(string(rq.step.c_str()));
        p.user_name = user;
        QxStream s(&encoded);
        s.encode();
        EXPECT_TRUE(Element::route_encode(s, &p));
        // The record has to be ended before the bytes are taken over below, or the receiving side
        // would not find a complete one.
        EXPECT_TRUE(s.endofrecord(1));
    }
    // A second descriptor takes the request as its input, so its output holds nothing but the
    // reply, and an empty output means that no answer was given.
    MemoryFileDesc io(encoded.output());
    QxStream s(&io);
    PeerIdentity id;
    id.user = user;
    FixedVersion peer(version);
    ModifyAnswer a;
    {
        // Lives as long as the inner block, so the log covers the transaction and not the encoding
        // before it or the decoding after it. The text is copied out before the capture ends.
        ScopedLogCapture cap(D_ALWAYS | D_QUEUES | D_TREES, D2_TRANSACTION);
        auto* t = new ModifyJobInboundTransaction(s, nullptr);
        // The transaction is reference counted. This reference is held across do_command() and
        // given back only afterwards, while id and peer, whose addresses it keeps, still exist.
        t->get_ref(nullptr);
        t->argument = &id;
        t->peer = &peer;
        t->do_command();
        t->rel_ref(nullptr);
        a.log = cap.text().c_str();
    }
    MemoryFileDesc back(io.output());
    QxStream in(&back);
    in.decode();
    // The empty check comes first, so that no read is tried on a reply that does not exist.
    if (io.output().empty() || !in.route(a.value)) return a;
    a.answered = true;
    // An accepted change is answered by the 0 alone; there are no arrays to read after it.
    if (a.value == 0) return a;
    // The arrays are in the record after the one with the value, so the stream must move on before
    // they can be decoded.
    EXPECT_TRUE(in.skiprecord());
    // Decodes the next element and returns it if it is an array of the wanted entry type, else
    // null. An element of another kind is disposed of here; an array that is returned must be
    // deallocated by the caller.
    auto array = [&](int type) -> ArrayElement* {
        Element* e = nullptr;
        if (!Element::route_decode(in, e)) return nullptr;
        auto* arr = dynamic_cast<ArrayElement*>(e);
        if (arr == nullptr || arr->entry_type() != type) {
            if (e) Element::dispose(e);
            return nullptr;
        }
        return arr;
    };
    // The order of the three reads is fixed: codes, steps, messages. The last two are both string
    // arrays, so only their position tells them apart.
    if (ArrayElement* c = array(QX_INTEGER)) {
        for (int i = 0; i < c->ints.size(); ++i) a.codes.push_back(c->ints[i]);
        c->deallocate();
    }
    if (ArrayElement* st = array(QX_STRING)) {
        for (int i = 0; i < st->strings.size(); ++i) a.steps.emplace_back(st->strings[i].c_str());
        st->deallocate();
    }
    if (ArrayElement* m = array(QX_STRING)) {
        // Set as soon as the array has been decoded, before its entries are looked at, so an empty
        // array counts as well.
        a.has_messages = true;
        for (int i = 0; i < m->strings.size(); ++i) a.messages.emplace_back(m->strings[i].c_str());
        m->deallocate();
    }
    return a;
}

// The helper chosen fixes the element type that is sent: the tests give minutes, priorities and
// CPU counts as int, wall clock limits and memory amounts as 64-bit values.
Element* I(int v) { return new IntElement(v); }
Element* L(int64_t v) { return new Int64Element(v); }
Element* S(const char* v) { return new StringElement(string(v)); }

// The forwarded modify orders (35) of the test, in order.
std::vector<ModifyJobOutboundTransaction*> forwarded() {
    // Filters what the cluster recorded by transaction number and keeps the sending order, so
    // index 0 is the first order passed on.
    std::vector<ModifyJobOutboundTransaction*> v;
    for (const SentTransaction& t : TestCluster::sent())
        if (t.number == 35) v.push_back(dynamic_cast<ModifyJobOutboundTransaction*>(t.t));
    return v;
}

// A class "big" that only bob may use, and one nobody in physics may use.
const char* const kClasses =
    "big: type = class\n    priority = 70\n    include_users = bob\n"
    "noskill: type = class\n    exclude_groups = physics\n";

}  // namespace

// ---- the common checks and the reply ---------------------------------------------------------

TEST(ModifyRequest, RefusalsAnswerTheirCodeAndTheStep) {
    struct Case {
        const char* name;
        int state;
        Request rq;
        const char* user;
        int code;
        const char* who;   // the reply's step entry
    };
    // Each row is set up to meet one refusal. For "noskill" the group is excluded, so the entry
    // names physics; for "big" and "nosuch" it names the user. The limit row asks for the 3600 the
    // step already has, which is no raise.
    const Case kCases[] = {
        {"unknown step", Step::IDLE, {ACCOUNT_NO, {S("a")}, "m1.9.0"}, "bob", -15, "m1.9.0"},
        {"owner asks for an administrator type", Step::IDLE, {SYSPRIO, {I(5)}}, "bob", -13, "m1.1.0"},
        {"stranger asks for an owner type", Step::IDLE, {ACCOUNT_NO, {S("a")}}, "carol", -14, "m1.1.0"},
        {"completed step", Step::COMPLETED, {ACCOUNT_NO, {S("a")}}, "bob", -20, "m1.1.0"},
        {"running step and an idle-only type", Step::RUNNING, {ACCOUNT_NO, {S("a")}}, "bob", -12, "m1.1.0"},
        {"Torrix attribute of a serial step", Step::IDLE, {ZB_SIZE, {I(4)}}, "bob", -23, "m1.1.0"},
        {"wall clock of a vacate-pending step", Step::VACATE_PENDING, {WCLIMIT_ADD_MIN, {I(1)}}, kAdmin, -16, "m1.1.0"},
        {"class from nobody's reach", Step::IDLE, {JOB_CLASS, {S("noskill")}}, "bob", -18, "physics"},
        {"class the user may not use", Step::IDLE, {JOB_CLASS, {S("big")}}, "alice", -17, "alice"},
        {"class that does not exist", Step::IDLE, {JOB_CLASS, {S("nosuch")}}, "bob", -17, "bob"},
        {"into data_stage", Step::IDLE, {JOB_CLASS, {S("data_stage")}}, "bob", -33, "m1.1.0"},
        {"limit not raised", Step::IDLE, {WALL_CLOCK_LIMIT, {L(3600), L(-1)}}, kAdmin, -35, "m1.1.0"},
        {"checkpointable made preemptable", Step::IDLE, {PREEMPTABLE, {I(1)}}, kAdmin, -34, "m1.1.0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new cluster for each case, so that neither the step nor the list of sent transactions
        // carries over from the case before.
        ModifyCluster tc("", kClasses);
        StepSpec spec;
        spec.state = c.state;
        // A step that is running or vacate-pending has to be on a machine; idle and completed ones
        // are submitted without any.
        if (c.state != Step::IDLE && c.state != Step::COMPLETED) spec.machines = {"m2"};
        // Alice must own the step in her own case. On bob's step she would be a stranger like
        // carol and get -14 before her class could matter.
        const char* owner = strcmp(c.user, "alice") == 0 ? "alice" : "bob";
        tc.submit("m1.1", {spec}, owner);
        // Set on the step directly after submission; only the case expecting -34 needs a
        // checkpointable step.
        if (c.code == -34) tc.step("m1.1.0")->stepVars()->checkpoint = StepVars::CHECKPOINT_YES;
        // Kept as copies, since the step itself is what a wrongly applied change would alter.
        const std::string class_before = tc.step("m1.1.0")->stepVars()->job_class.c_str();
        const int64_t hard_before = tc.step("m1.1.0")->stepVars()->wall_clock_limit.hard;
        ModifyAnswer a = run(c.rq, c.user);
        ASSERT_TRUE(a.answered);
        EXPECT_EQ(a.value, -1);
        EXPECT_EQ(a.codes, std::vector<int>{c.code});
        EXPECT_EQ(a.steps, std::vector<std::string>{c.who});
        EXPECT_TRUE(a.has_messages);
        EXPECT_TRUE(forwarded().empty());
        const StepVars* v = tc.step("m1.1.0")->stepVars();
        EXPECT_EQ(std::string(v->job_class.c_str()), class_before);
        EXPECT_EQ(v->wall_clock_limit.hard, hard_before);
    }
}

TEST(ModifyRequest, RecordsWithoutAnAnswer) {
    ModifyCluster tc;
    tc.submit("m1.1", {StepSpec{}});
    for (int type : {0, 22}) {
        SCOPED_TRACE(type);
        // The step is the default one and exists, so the silence comes from the type and not from
        // an unknown step.
        ModifyAnswer a = run({type, {S("x")}}, "bob");
        EXPECT_FALSE(a.answered);
        EXPECT_TRUE(has(a.log, "Unknown modify command type\n")) << a.log;
    }
}

TEST(ModifyRequest, OldPeersGetNoMessageArray) {
    ModifyCluster tc;
    // No job is submitted: an unknown step is enough to get a -1 reply. Versions 149 and 150 lie
    // on either side of the change, so the pair fixes the exact boundary.
    ModifyAnswer old = run({ACCOUNT_NO, {S("a")}, "m1.9.0"}, "bob", 149);
    EXPECT_EQ(old.codes, std::vector<int>{-15});
    EXPECT_EQ(old.steps, std::vector<std::string>{"m1.9.0"});
    EXPECT_FALSE(old.has_messages);
    ModifyAnswer now = run({ACCOUNT_NO, {S("a")}, "m1.9.0"}, "bob", 150);
    EXPECT_TRUE(now.has_messages);
    // The array is sent even though this refusal has no text to put in it.
    EXPECT_TRUE(now.messages.empty());
}

// ---- applied changes ---------------------------------------------------------------------------

// Bob's idle step moves from "small" (priority 10) to "big" (70): it is
// queued again under its new class records with the new system priority,
// and the schedd is told.
TEST(ModifyRequest, ClassChangeRequeuesAndRecomputesSysprio) {
    // With this keyword the system priority is the priority of the class alone, so the expected
    // numbers are simply 10 and 70.
    ModifyCluster tc("SYSPRIO = ClassSysprio\n", kClasses);
    tc.submit("m1.1", {StepSpec{}});
    cmStep* s = tc.step("m1.1.0");
    // Checks the starting value, without which the later 70 and the saved 10 would prove nothing.
    ASSERT_EQ(s->sysprio, 10);
    ModifyAnswer a = run({JOB_CLASS, {S("big")}}, "bob");
    EXPECT_TRUE(a.answered);
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(std::string(s->stepVars()->job_class.c_str()), "big");
    EXPECT_EQ(std::string(s->class_rec->name), "big");
    EXPECT_EQ(s->sysprio, 70);
    EXPECT_EQ(s->prev_sysprio, 10);
    EXPECT_NE(s->step_flags & cmStep::QUEUED_STEP, 0u);
    EXPECT_TRUE(has(a.log, "Step m1.1.0 enqueued")) << a.log;
    EXPECT_TRUE(has(a.log, "Tapping the negotiator thread.\n")) << a.log;
    ASSERT_EQ(forwarded().size(), 1u);
}

TEST(ModifyRequest, AdministratorTypesAndOwnerTypesApplied) {
    struct Case {
        const char* name;
        Request rq;
        const char* user;
        // A plain function pointer, so the checks in the table must be lambdas without captures.
        bool (*check)(cmStep*);
    };
    // The last row shows that an administrator may use an owner type on a step that is not his.
    // The negative priority shows that values below zero are taken as they are, and that setting
    // one also marks it as fixed.
    const Case kCases[] = {
        {"account by the owner", {ACCOUNT_NO, {S("acct9")}}, "bob",
         [](cmStep* s) { return s->stepVars()->account == "acct9"; }},
        {"fixed system priority", {SYSPRIO, {I(-7)}}, kAdmin,
         [](cmStep* s) { return s->sysprio == -7 && (s->flags & cmStep::SYSPRIO_FIXED) != 0; }},
        {"start date", {STARTDATE, {I(2000000000)}}, kAdmin,
         [](cmStep* s) { return s->stepVars()->start_date == 2000000000; }},
        {"not preemptable", {PREEMPTABLE, {I(0)}}, kAdmin, [](cmStep* s) { return s->preemptable == 0; }},
        {"an administrator changes bob's account", {ACCOUNT_NO, {S("adm")}}, kAdmin,
         [](cmStep* s) { return s->stepVars()->account == "adm"; }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ModifyCluster tc;
        tc.submit("m1.1", {StepSpec{}});
        ModifyAnswer a = run(c.rq, c.user);
        EXPECT_EQ(a.value, 0);
        EXPECT_TRUE(c.check(tc.step("m1.1.0")));
        // Exactly one holds for every row because each has its own cluster and so its own list of
        // sent transactions.
        EXPECT_EQ(forwarded().size(), 1u);
    }
}

// A running step with hard 3600 and soft 1800 gets ten more minutes: both
// limits and both end times move by 600, the step stays in both wall-clock
// queues, and the forwarded type carries both change marks.
TEST(ModifyRequest, RunningStepWallClockExtension) {
    ModifyCluster tc;
    StepSpec spec;
    spec.state = Step::RUNNING;
    spec.machines = {"m2"};
    spec.soft_limit = 1800;
    spec.dispatch_time = static_cast<int>(::time(nullptr));
    tc.submit("m1.1", {spec});
    cmStep* s = tc.step("m1.1.0");
    // Far ahead: the queues' timer must not act on them meanwhile. Out of
    // the queues while they change, as the timer reads them there.
    const int end = static_cast<int>(::time(nullptr)) + 100000;
    tc.process().wallclockhardqueue.dequeue(s);
    tc.process().wallclocksoftqueue.dequeue(s);
    s->expected_end_time = end;
    // The limits are 3600 and 1800, so the soft end lies 1800 seconds before the hard one.
    s->soft_limit_end_time = end - 1800;
    tc.process().wallclockhardqueue.enqueue(s);
    tc.process().wallclocksoftqueue.enqueue(s);

    ModifyAnswer a = run({WCLIMIT_ADD_MIN, {I(10)}}, kAdmin);
    EXPECT_EQ(a.value, 0) << a.log;
    // Ten minutes are 600 seconds: 3600 becomes 4200, and the soft limit goes from 1800 to 2400.
    EXPECT_EQ(s->stepVars()->wall_clock_limit.hard, 4200);
    EXPECT_EQ(s->stepVars()->wall_clock_limit.soft, 2400);
    EXPECT_EQ(s->stepVars()->wall_clock_limit_submitted.hard, -1) << "an unspecified original stays so";
    EXPECT_EQ(s->expected_end_time, end + 600);
    EXPECT_EQ(s->soft_limit_end_time, end - 1800 + 600);
    // A nonzero result shows that the step was still in the queue. The call also takes it out, so
    // it can be checked this way only once.
    EXPECT_NE(tc.process().wallclockhardqueue.dequeue(s), 0);
    EXPECT_NE(tc.process().wallclocksoftqueue.dequeue(s), 0);
    ASSERT_EQ(forwarded().size(), 1u);
    // For added minutes both marks sit in the one type entry, whereas a new WALL_CLOCK_LIMIT pair
    // carries the soft mark in a second entry.
    EXPECT_EQ(forwarded()[0]->parms()->types[0], WCLIMIT_ADD_MIN | HARD_LIMIT_CHANGED | SOFT_LIMIT_CHANGED);
    // No dispatch cycle for a running step.
    EXPECT_EQ(tc.process().negotiation_wanted.load(), 0);
}

// A running step on m2 may neither grow into a reservation of m2 nor become
// nonpreemptable while it would run into one: -19 and -21, the step as it
// was and nothing forwarded; a reservation of other machines lets both through.
TEST(ModifyRequest, ARunningStepMayNotGrowIntoAReservation) {
    struct Case {
        const char* name;
        std::vector<std::string> hosts;
        int start;   // the reservation's start after the step's end
        Request rq;
        int code;
    };
    // The extension is 600 seconds. A start 300 after the old end is passed by the new one, a
    // start 700 after it is not. With -300 the reservation begins before the step ends, so the
    // conflict is there without any extension and matters once the step cannot be preempted.
    const Case cases[] = {
        {"longer, into it", {"m2"}, 300, {WCLIMIT_ADD_MIN, {I(10)}}, -19},
        {"longer, elsewhere", {"m3"}, 300, {WCLIMIT_ADD_MIN, {I(10)}}, 0},
        {"longer, not far enough", {"m2"}, 700, {WCLIMIT_ADD_MIN, {I(10)}}, 0},
        {"nonpreemptable, into it", {"m2"}, -300, {PREEMPTABLE, {I(0)}}, -21},
        {"nonpreemptable, elsewhere", {"m3", "m4"}, -300, {PREEMPTABLE, {I(0)}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModifyCluster tc;
        StepSpec spec;
        spec.state = Step::RUNNING;
        spec.machines = {"m2"};
        spec.dispatch_time = static_cast<int>(::time(nullptr));
        tc.submit("m1.1", {spec});
        cmStep* s = tc.step("m1.1.0");
        const int end = static_cast<int>(::time(nullptr)) + 100000;
        // The end time is changed while the step is out of the queue, as the queue's timer reads
        // it there.
        tc.process().wallclockhardqueue.dequeue(s);
        s->expected_end_time = end;
        tc.process().wallclockhardqueue.enqueue(s);
        // Makes the change to 0 a real one, and lets the check after a refusal show that the flag
        // was left alone.
        s->preemptable = 1;
        // Registered only after the end time has been moved, since the start is given relative to
        // that end.
        reservation_fixture::registered(tc, "m1.2.r", c.hosts, end + c.start, 600);
        ModifyAnswer a = run(c.rq, kAdmin);
        ASSERT_TRUE(a.answered) << a.log;
        if (c.code == 0) {
            EXPECT_EQ(a.value, 0) << a.log;
            // The checks below describe an untouched step and hold for refusals only.
            continue;
        }
        EXPECT_EQ(a.value, -1);
        EXPECT_EQ(a.codes, std::vector<int>{c.code});
        EXPECT_EQ(s->stepVars()->wall_clock_limit.hard, 3600);
        EXPECT_EQ(s->expected_end_time, end);
        EXPECT_EQ(s->preemptable, 1);
        EXPECT_TRUE(forwarded().empty());
    }
}

TEST(ModifyRequest, IdleWallClockLimits) {
    struct Case {
        const char* name;
        int64_t hard, soft;   // the step's
        Request rq;
        int64_t new_hard, new_soft;
        bool forwarded;
        // The expected first and second forwarded types; -1 in marks1 means that the second is not
        // checked.
        int marks0, marks1;
    };
    // In the unlimited row the request is accepted with 0 yet nothing is forwarded, as nothing
    // changed. In the last row 2147483647 minutes plus 3600 seconds make 128849022420 seconds,
    // which is cut to 2147483647.
    const Case kCases[] = {
        {"new hard limit, no soft one", 3600, -1, {WALL_CLOCK_LIMIT, {L(7200), L(-1)}}, 7200, -1, true,
         WALL_CLOCK_LIMIT | HARD_LIMIT_CHANGED, -1},
        {"both raised", 3600, 1800, {WALL_CLOCK_LIMIT, {L(7200), L(3600)}}, 7200, 3600, true,
         WALL_CLOCK_LIMIT | HARD_LIMIT_CHANGED, SOFT_LIMIT_CHANGED},
        {"unlimited is left alone", 2147483647, -1, {WCLIMIT_ADD_MIN, {I(5)}}, 2147483647, -1, false, 0, 0},
        // 64-bit arithmetic: a huge count saturates, it never wraps to a cut.
        {"minutes that overflow 32 bits", 3600, -1, {WCLIMIT_ADD_MIN, {I(2147483647)}}, 2147483647, -1, true,
         WCLIMIT_ADD_MIN | HARD_LIMIT_CHANGED, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ModifyCluster tc;
        StepSpec spec;
        spec.hard_limit = c.hard;
        spec.soft_limit = c.soft;
        tc.submit("m1.1", {spec});
        ModifyAnswer a = run(c.rq, kAdmin);
        EXPECT_EQ(a.value, 0);
        cmStep* s = tc.step("m1.1.0");
        EXPECT_EQ(s->stepVars()->wall_clock_limit.hard, c.new_hard);
        EXPECT_EQ(s->stepVars()->wall_clock_limit.soft, c.new_soft);
        ASSERT_EQ(forwarded().size(), c.forwarded ? 1u : 0u);
        if (!c.forwarded) continue;
        const Vector<int>& types = forwarded()[0]->parms()->types;
        EXPECT_EQ(types[0], c.marks0);
        if (c.marks1 >= 0) {
            // Must hold before index 1 is read.
            ASSERT_EQ(types.size(), 2);
            EXPECT_EQ(types[1], c.marks1);
        }
    }
}

// ---- consumables -------------------------------------------------------------------------------

namespace {
// Bob's step with one task asking for `amount` of `name` on every machine of its node.
cmStep* with_request(ModifyCluster& tc, int state, const char* name, int64_t amount) {
    // The task is added to the node after submission, so nothing has been booked for its request
    // on a machine; a test that needs a booking makes it itself.
    StepSpec spec;
    spec.state = state;
    if (state == Step::RUNNING) spec.machines = {"m2"};
    tc.submit("m1.1", {spec});
    cmStep* s = tc.step("m1.1.0");
    Node* n = s->nodes.at(0);
    auto* t = new Task();
    t->resource_reqs.append(new QxResourceReq(string(name), amount));
    n->tasks.append(t);
    return s;
}
// Looks at the first task of the first node only. The result is -1 if there is no request of that
// name, which keeps a missing request apart from one for 0.
int64_t requested(cmStep* s, const char* name) {
    Task* t = s->nodes.at(0)->tasks.at(0);
    UiLink<QxResourceReq>* c = nullptr;
    for (QxResourceReq* r = t->resource_reqs.next(c); r; r = t->resource_reqs.next(c))
        if (r->name == name) return r->amount;
    return -1;
}
}  // namespace

TEST(ModifyRequest, ConsumableChanges) {
    struct Case {
        const char* name;
        int state;
        int type;
        // For memory the value is a change: 300 with -100 leaves 200. For CPUs it is the new
        // amount: 4 with 8 leaves 8.
        int64_t have, value;
        int code;                // 0 accepted
        const char* says;        // the refusal's message
        int64_t after;           // the request afterwards
    };
    const Case kCases[] = {
        {"running step bound to a resource set", Step::RUNNING, CONSUMABLE_CPUS, 4, 2, -37, "", 4},
        {"memory down by 100", Step::IDLE, CONSUMABLE_MEMORY, 300, -100, 0, "", 200},
        {"memory down to zero while running", Step::RUNNING, CONSUMABLE_MEMORY, 300, -300, -28, "can't be set to zero", 300},
        {"memory down by more than held", Step::IDLE, CONSUMABLE_MEMORY, 300, -400, -28, "less than to be decreased", 300},
        {"cpus unchanged while running", Step::RUNNING, CONSUMABLE_CPUS, 4, 4, -28, "not changed", 4},
        {"cpus raised while running", Step::RUNNING, CONSUMABLE_CPUS, 4, 8, -28, "less than to be decreased", 4},
        {"cpus set while idle", Step::IDLE, CONSUMABLE_CPUS, 4, 8, 0, "", 8},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ModifyCluster tc;
        const char* res = c.type == CONSUMABLE_CPUS ? "ConsumableCpus" : "ConsumableMemory";
        cmStep* s = with_request(tc, c.state, res, c.have);
        // The resource set is what brings the refusal: a running step without one may go from 4
        // CPUs to 2, as a later test shows.
        if (c.code == -37) s->rset_name = "rset1";
        Element* v = c.type == CONSUMABLE_CPUS ? I(static_cast<int>(c.value)) : L(c.value);
        ModifyAnswer a = run({c.type, {v}}, "bob");
        // Checked for accepted and refused changes alike; after a refusal the amount equals the
        // one before.
        EXPECT_EQ(requested(s, res), c.after);
        if (c.code == 0) {
            EXPECT_EQ(a.value, 0);
            ASSERT_EQ(forwarded().size(), 1u);
            // The schedd gets the absolute amount.
            int64_t sent = 0;
            // For the memory row this is 200, not the -100 that was asked for.
            ASSERT_TRUE(forwarded()[0]->parms()->value(0)->to_int64(sent));
            EXPECT_EQ(sent, c.after);
        } else if (c.code == -37) {
            EXPECT_EQ(a.codes, std::vector<int>{c.code});
        } else {
            EXPECT_EQ(a.codes, std::vector<int>{c.code});
            ASSERT_EQ(a.messages.size(), 1u);
            EXPECT_NE(a.messages[0].find(c.says), std::string::npos) << a.messages[0];
        }
    }
}

// A refusal in a later node keeps nothing of what an earlier node would
// have received.
TEST(ModifyRequest, ConsumableRefusalKeepsNothing) {
    ModifyCluster tc;
    cmStep* s = with_request(tc, Step::IDLE, "ConsumableMemory", 300);
    // The first node could give up 100 of its 300, but this one holds only 50, so the order fails
    // after the first node has already passed.
    auto* second = new Node();
    auto* t = new Task();
    t->resource_reqs.append(new QxResourceReq(string("ConsumableMemory"), 50));
    second->tasks.append(t);
    s->nodes.append(second);
    ModifyAnswer a = run({CONSUMABLE_MEMORY, {L(-100)}}, "bob");
    EXPECT_EQ(a.codes, std::vector<int>{-28});
    // Still 300 and not 200: the first node's new amount must not be stored before all nodes are
    // accepted.
    EXPECT_EQ(requested(s, "ConsumableMemory"), 300);
}

// A running step gives up 2 of its 4 CPUs on its machine, and the machine
// is told the new amount.
TEST(ModifyRequest, RunningCpuDecreaseGivesBackAndTellsTheMachine) {
    // CPUs are named as an enforced resource here, and the test expects the machine to be sent an
    // update for them.
    ModifyCluster tc("RQM_ENFORCE = ConsumableCpus\n");
    cmMachine* m2 = tc.machine("m2");
    m2->resources.append(new QxResource(string("ConsumableCpus"), 8));
    cmStep* s = with_request(tc, Step::RUNNING, "ConsumableCpus", 4);
    {
        // The booking changes the machine, so it is made under its write lock. The block ends
        // before run(), so the lock is not held while the request is handled.
        MachineWriteGuard g(m2, "test");
        s->book_resources_on(m2);
    }
    // 8 less the 4 booked. After the decrease to 2, the machine must have 6 available.
    ASSERT_EQ(m2->resources.find("ConsumableCpus")->available(), 4);
    ModifyAnswer a = run({CONSUMABLE_CPUS, {I(2)}}, "bob");
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(requested(s, "ConsumableCpus"), 2);
    EXPECT_EQ(m2->resources.find("ConsumableCpus")->available(), 6);
    int updates = 0;
    for (const SentTransaction& t : TestCluster::sent())
        if (t.number == 260) {
            auto* u = dynamic_cast<UpdateRQMCommand*>(t.t);
            ASSERT_NE(u, nullptr);
            EXPECT_EQ(t.machine, "m2");
            EXPECT_EQ(std::string(u->stepId().c_str()), "m1.1.0");
            EXPECT_EQ(u->type(), CONSUMABLE_CPUS);
            EXPECT_EQ(u->amount(), 2);
            ++updates;
        }
    // Needed besides the checks in the loop, which would pass without any update having been sent.
    EXPECT_EQ(updates, 1);
}

TEST(ModifyRequest, ResourceStatements) {
    // Licenses is declared as a floating resource of the cluster, while CPUs and memory belong to
    // a machine; the second request below depends on this difference.
    ModifyCluster tc("FLOATING_RESOURCES = Licenses(4)\n",
                     "m5: type = machine\n    resources = ConsumableCpus(8) ConsumableMemory(1 gb)\n");
    cmStep* s = with_request(tc, Step::IDLE, "ConsumableCpus", 1);
    // One statement both changes the existing CPU request from 1 to 2 and adds a memory request
    // the task did not have. The memory amount is kept in megabytes, so 64 mb reads back as 64.
    ModifyAnswer a = run({RESOURCES, {S("ConsumableCpus(2) ConsumableMemory(64 mb)")}}, "bob");
    EXPECT_EQ(a.value, 0);
    EXPECT_EQ(requested(s, "ConsumableCpus"), 2);
    EXPECT_EQ(requested(s, "ConsumableMemory"), 64);
    // Asks for the floating resource as a node resource, which is refused with a message.
    a = run({NODE_RESOURCES, {S("Licenses(1)")}}, "bob");
    EXPECT_EQ(a.codes, std::vector<int>{-28});
    ASSERT_EQ(a.messages.size(), 1u);
    EXPECT_NE(a.messages[0].find("2512-589"), std::string::npos) << a.messages[0];
    // The parenthesis is not closed, so the statement cannot be parsed. The CPU request must still
    // be the 2 set by the first request, as all three act on the same step.
    a = run({RESOURCES, {S("ConsumableCpus(")}}, "bob");
    EXPECT_EQ(a.codes, std::vector<int>{-28});
    EXPECT_EQ(requested(s, "ConsumableCpus"), 2);
}
