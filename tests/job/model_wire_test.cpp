// Model objects over the wire: round trips, truncated input and refused values.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <initializer_list>

#include "ModelSamples.h"
#include "ModelTest.h"
#include "job/cluster/CkptParms.h"
#include "job/cluster/ModifyParms.h"
#include "job/machine/MachineGroup.h"
#include "job/model/ModelFields.h"
#include "job/reservation/ReservationRequests.h"

namespace {

// A named builder. Each call makes a new object, which the test takes over and releases.
struct RoundTripCase {
    const char* name;
    std::function<Context*()> make;
};

// Every routed model class, populated away from its defaults.
const RoundTripCase kRoundTrips[] = {
    {"job of three steps", [] { return sample_job(); }},
    {"step", [] { return sample_step("h.1", 0); }},
    {"step variables",
     [] {
         auto* v = new StepVars;
         fill_stepvars(*v, 1);
         return v;
     }},
    {"node", [] { return sample_node(1); }},
    {"task", [] { return sample_task(3); }},
    {"adapter request", [] { return sample_adapter_req("ib0"); }},
    {"process limit",
     [] {
         auto* l = new ProcessLimit(QX_LIMIT_NOFILE);
         l->hard = 1024;
         l->where = 2;
         return l;
     }},
    {"limit",
     [] {
         auto* l = new QxLimit(QX_LIMIT_WALL_CLOCK);
         l->soft = 60;
         return l;
     }},
    {"machine", [] { return sample_machine(); }},
    {"cluster",
     [] {
         auto* c = new QxCluster;
         c->init("east");
         c->multicluster = 1;
         c->scale_across_timeout = 600;
         c->set_networkid_list([] {
             // 2^63 does not fit a signed 64-bit integer, so this list shows whether network ids
             // stay unsigned on the way.
             Vector<unsigned long long> v(0, 5);
             v.insert(1ULL << 63);
             v.insert(7);
             return v;
         }());
         c->set_machine_lists(texts({"east1", "east2", "gate"}), texts({"gate"}));
         return c;
     }},
    {"multicluster",
     [] {
         auto* m = new QxMCluster;
         m->name = "west";
         m->setFlags(QxMCluster::MAIN | QxMCluster::UP);
         m->inbound_schedds = texts({"in1"});
         return m;
     }},
    {"cluster information",
     [] {
         auto* c = new ClusterInfo;
         c->submitting_user = "bob";
         c->outbound_schedds = texts({"o1", "o2"});
         c->transfer_count = 2;
         return c;
     }},
    {"fair-share entry",
     [] {
         auto* f = new FairShareData("USER_alice", "alice");
         f->cpu_share = 12.5;
         f->zb_share = 0.25;
         f->time_stamp = 1700000000;
         return f;
     }},
    {"checkpoint report",
     [] {
         auto* c = new CkptUpdateData;
         c->step_id = "h.1.0";
         c->event = CkptUpdateData::CKPT_END;
         c->error = "none";
         return c;
     }},
    {"checkpoint order",
     [] {
         auto* c = new CalvexCkptParms(94);
         c->step_id = "h.1.0";
         c->kind = CkptParms::CKPT_AND_HOLD;
         c->return_address = "h:4000";
         c->requesting_machine = "h";
         c->calvex_job_id = "h.1.0";
         c->ckpt_dir = "/ckpt";
         c->limit_mark = 1;
         c->limit_name = "ckpt_time";
         c->soft_limit = 60;
         // Wider than 32 bits, next to a soft limit that is not, so a hard limit cut to an int
         // would change the bytes.
         c->hard_limit = 1LL << 40;
         // A nested object, so the round trip also covers a context inside a context.
         c->credential = new Credential;
         c->credential->uname = "alice";
         c->credential->uid = 1000;
         return c;
     }},
    {"query parameters",
     [] {
         auto* q = new QueryParms(147);
         q->query_flags = 0x10;
         q->users = texts({"alice"});
         q->int3 = 7;
         q->numbers = ints({1, 2});
         return q;
     }},
    {"start parameters",
     [] {
         auto* p = new StartParms(64);
         p->step_id = "h.1.0";
         p->node_machines = texts({"m1", "m2"});
         p->windows.insert(1ULL << 40);
         p->flags = ints({3});
         return p;
     }},
    {"modify parameters",
     [] {
         auto* p = new QxModifyParms;
         p->types = ints({21, 0x100000});
         // The value list mixes a 64-bit integer, a negative integer and a text, because each
         // entry is an element with its own type. The record holds the elements by pointer.
         p->values.insert(Element::allocate_int64(int64_t(1) << 40));
         p->values.insert(Element::allocate_int(-5));
         p->values.insert(Element::allocate_string("ConsumableCpus(2)"));
         p->steps = texts({"h.1.0"});
         p->text = "kept";
         return p;
     }},
    {"fair-share parameters",
     [] {
         auto* p = new QxFairShareParms;
         p->operation = 1;
         p->has_save_dir = 1;
         p->save_dir = "/var/fs";
         p->save_file = "snap";
         return p;
     }},
    {"machine-group instance",
     [] {
         auto* i = new QxMachineGroupInstance;
         i->name = "default.1";
         i->arch = "x86_64";
         i->opsys = "Linux";
         i->cpus = 8;
         i->real_memory = 1LL << 34;
         i->swap = 4096;
         return i;
     }},
    {"make-reservation request",
     [] {
         auto* p = new QxMakeReservationParms;
         p->start_time = 1924351200;
         p->duration = 3600;
         p->data_type = 6;
         p->node_list = texts({"n1", "n2"});
         p->mode = 1 | 8;
         p->users = texts({"bob"});
         p->qx_group = "g1";
         p->submit_host = "h";
         p->expiration = 1924400000;
         p->recurrence = "*/2 * * * *";
         p->reservation_number = 7;
         p->schedd_host = "h";
         p->isQXadmin = 1;
         p->owner = "alice";
         p->provision_flag = 1;
         p->machine_type = "big";
         return p;
     }},
    {"change-reservation request",
     [] {
         auto* p = new QxChangeReservationParms;
         p->reservation_id = "h.7.r";
         p->start_code = 1;
         // A negative value, so the sign has to survive as well.
         p->start_value = -600;
         p->node_code = 7;
         p->node_list = texts({"n3"});
         p->users_code = 13;
         p->user_list = texts({"bob"});
         p->shared = 0;
         p->binding_method = 8;
         p->first_occurrence = 1;
         p->recurrence = "0 8 * * 1-5";
         return p;
     }},
    {"remove-reservation request",
     [] {
         auto* p = new QxRemoveReservationParms;
         p->reservation_ids = texts({"h.7.r.3"});
         p->hosts = texts({"all"});
         p->begin_time = 1924351200;
         p->end_time = 1924365600;
         return p;
     }},
    {"bind request",
     [] {
         auto* p = new QxBindParms;
         p->jobs = texts({"h.12"});
         p->steps = texts({"h.13.0"});
         p->reservation_id = "h.7.r";
         p->binding_method = 4;
         return p;
     }},
    {"recurring reservation with its first occurrence", [] { return sample_reservation(); }},
    {"Torrix partition", [] { return sample_zb_partition("QX-part"); }},
    {"Torrix switch", [] { return sample_zb_switch("S9"); }},
};

TEST(ModelWire, EveryClassRoundTripsOverMemoryAndSocketPair) {
    for (const RoundTripCase& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        Owned<Context> obj(c.make());
        // Objects are compared through their encoded bytes, which spares an equality test for each
        // class. The received object is encoded again and must give the same record.
        Bytes want = wire_of(*obj);
        for (auto& ch : all_channels()) {
            SCOPED_TRACE(ch->name());
            Owned<Context> got(send_and_receive<Context>(*ch, *obj));
            ASSERT_TRUE(got);
            // The object arrives as a Context pointer. Dereferencing it makes typeid report the
            // actual class, so a decoder that built a different class is caught even if the bytes
            // agree.
            EXPECT_EQ(typeid(*got), typeid(*obj));
            EXPECT_EQ(hex(wire_of(*got)), hex(want));
        }
    }
}

TEST(ModelWire, ThreeStepJobKeepsItsStructure) {
    Owned<Job> job(sample_job());
    Owned<Job> got(send_and_receive<Job>(*all_channels()[1], *job));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->stepList()->size(), 3);
    // Cursor for walking the step list. Both calls take it and move it on, so the list should not
    // be walked with it for another purpose inside the loop.
    UiLink<Step>* c = nullptr;
    int n = 0;
    for (Step* s = got->getFirstStep(c); s; s = got->getNextStep(c), ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(s->number, n);
        // The back pointer must lead to the received job, not to the one that was sent.
        EXPECT_EQ(s->job(), got.get());
        EXPECT_EQ(s->display_ref(), 1);   // the job's step list holds it
        ASSERT_EQ(s->nodes.size(), 2);
        // 2^32 has 32 zero low bits, so an amount cut to 32 bits would arrive as 0 and be noticed.
        EXPECT_EQ(s->nodes.at(1)->tasks.at(1)->resource_reqs.at(0)->amount, int64_t(1) << 32);
        EXPECT_EQ(s->adapter_reqs.at(1)->name, "ib0");
        EXPECT_EQ(s->stepVars()->wall_clock_limit.hard, 7200);
        EXPECT_EQ(s->stepVars()->core_limit.hard, int64_t(1) << 33);
        EXPECT_STREQ(s->stepVars()->cpu_limit.name_label.c_str(), "cpu");
        string m;
        EXPECT_STREQ(s->getMessages(m).c_str(), "not enough machines");
        EXPECT_EQ(s->consideredAt(), 1700000200);
    }
    Step* first = got->getFirstStep(c);
    // The step sends a reference to an environment rather than the texts. Equal texts here show
    // that the reference was tied to the environments of the received job.
    EXPECT_EQ(first->stepVars()->env_ref.texts(), got->environment(0));
    // Above INT32_MAX, 2147483647, so a user id handled as a signed int would come back negative.
    EXPECT_EQ(got->credential->uid, 4000000000u);
    EXPECT_EQ(got->cluster_info->schedd_history.size(), 2);
}

// Steps and jobs built by the decoders are counted, so a failed decode can
// be seen to leave none behind.
struct CountedStep : Step {
    // One counter for the class. Tests compare it with 0 after releasing their objects, so a step
    // left behind by one decode also shows in the checks that follow.
    static inline int live = 0;
    CountedStep() { ++live; }
    // Overrides a virtual destructor, so the count also falls when the object is deleted through a
    // Step pointer.
    ~CountedStep() override { --live; }
};
struct CountedJob : Job {
    static inline int live = 0;
    CountedJob() { ++live; }
    ~CountedJob() override { --live; }
};

// Makes the decoders build counted steps and jobs by installing allocation functions. Tests that
// look at the live counters have to use this fixture, because otherwise the counters stay at 0 and
// the checks prove nothing.
class CountingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The cast gives the lambda the base pointer as its return type.
        Step::_allocFcn = [] { return static_cast<Step*>(new CountedStep); };
        Job::_allocFcn = [] { return static_cast<Job*>(new CountedJob); };
    }
    void TearDown() override {
        // The hooks are static and outlast the test. GoogleTest runs TearDown after a fatal
        // assertion too, so later tests get the ordinary classes back.
        Step::_allocFcn = nullptr;
        Job::_allocFcn = nullptr;
    }
};

// A job of one step with one node of one task: every part of the job
// model, small enough to cut at every byte.
Job* small_job() {
    Job* j = Job::allocate();
    j->id = "h.1";
    j->credential = new Credential;
    j->environments.insert(texts({"A=1"}));
    Step* s = Step::allocate();
    s->id = "h.1.0";
    Node* n = new Node;
    n->tasks.append(sample_task(2));
    n->machines.append(new NodeMachineUsage("m1", 1));
    s->nodes.append(n);
    s->adapter_reqs.append(sample_adapter_req("ib0"));
    // Index 0 names the single environment inserted above. A step naming an environment its job
    // does not have is refused on decoding, so the two must be changed together.
    s->stepVars()->env_ref.bind(0, nullptr);
    j->addStep(s);
    return j;
}

TEST_F(CountingTest, EveryTruncatedPrefixFailsAndLeavesNoObject) {
    Bytes full;
    {
        // The inner block destroys the source job before the counters are checked, so what is
        // counted from here on comes from the decoder.
        Owned<Job> j(small_job());
        full = wire_of(*j);
    }
    ASSERT_EQ(CountedStep::live, 0);
    ASSERT_EQ(CountedJob::live, 0);
    // Starts with the empty record and stops one byte short of the full one. The complete record
    // is decoded after the loop.
    for (size_t n = 0; n < full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + long(n));
        Element* e = decode_payload(cut);
        // A fatal check stops at the first bad prefix and gives its length, instead of repeating
        // the failure for thousands of cuts.
        ASSERT_EQ(e, nullptr) << "prefix of " << n << " bytes decoded";
        // Checked after every cut, so a partly built step that was not released is tied to the
        // exact length that caused it.
        ASSERT_EQ(CountedStep::live, 0) << n;
        ASSERT_EQ(CountedJob::live, 0) << n;
    }
    // Without this, a decoder that refused everything would pass the loop above.
    Owned<Job> whole(dynamic_cast<Job*>(decode_payload(full)));
    ASSERT_TRUE(whole);
    EXPECT_EQ(hex(wire_of(*whole)), hex(full));
}

// A reservation cut anywhere (its first occurrence, its bound steps and
// alternates included) is refused and leaves nothing behind.
TEST(ModelWire, EveryTruncatedReservationIsRefused) {
    Bytes full;
    {
        Owned<Context> r(sample_reservation());
        full = wire_of(*r);
    }
    for (size_t n = 0; n < full.size(); ++n) {
        Bytes cut(full.begin(), full.begin() + long(n));
        Element* e = decode_payload(cut);
        ASSERT_EQ(e, nullptr) << "prefix of " << n << " bytes decoded";
    }
    Owned<Reservation> whole(dynamic_cast<Reservation*>(decode_payload(full)));
    ASSERT_TRUE(whole);
    EXPECT_EQ(std::string(whole->reservation_id.c_str()), "h.3.r");
    ASSERT_NE(whole->first_occurrence, nullptr);
    // The first occurrence is a reservation nested in the recurring one, with an id of its own
    // that extends the outer id.
    EXPECT_EQ(std::string(whole->first_occurrence->reservation_id.c_str()), "h.3.r.2");
    ASSERT_EQ(whole->bound_steps.size(), 2);
    EXPECT_EQ(whole->bound_steps[1].second, 2);
    ASSERT_EQ(whole->alternate_hosts.size(), 2u);
    EXPECT_EQ(std::string(whole->alternate_hosts[1][0].c_str()), "m3");
    EXPECT_EQ(whole->state, RESERVATION_ACTIVE_SHARED);
    EXPECT_EQ(std::string(whole->schedule.text().c_str()), "0 9 * * 1-5");
    // The schedule means 9:00 from Monday to Friday. Searching from 60 seconds after occurrence 0
    // steps past that minute, so the next hit must be occurrence 1.
    EXPECT_EQ(whole->schedule.timeAtIndex(1), whole->schedule.nextOccurrence(whole->schedule.timeAtIndex(0) + 60));
}

// A schedule that can never occur (30 February) is refused on decoding,
// the reservation with it.
TEST(ModelWire, AReservationWithANeverOccurringScheduleIsRefused) {
    Bytes full;
    {
        Owned<Context> r(sample_reservation());
        full = wire_of(*r);
    }
    // The three texts are 11 characters each, the last padded with a trailing space. They can
    // therefore be written over one another in the record without touching its length fields.
    const std::string good = "0 9 * * 1-5", other = "0 8 * * 1-4", bad = "0 0 30 2 * ";
    auto at = std::search(full.begin(), full.end(), good.begin(), good.end());
    ASSERT_NE(at, full.end());
    // The harmless change goes first. It proves that the bytes at this place are the schedule the
    // decoder reads, so the refusal below can be put down to the impossible date and not to a
    // damaged record.
    std::copy(other.begin(), other.end(), at);
    Owned<Reservation> changed(dynamic_cast<Reservation*>(decode_payload(full)));
    ASSERT_TRUE(changed);
    EXPECT_EQ(std::string(changed->schedule.text().c_str()), other);
    // The iterator is still valid, because overwriting bytes does not resize the buffer.
    std::copy(bad.begin(), bad.end(), at);
    EXPECT_EQ(decode_payload(full), nullptr);
}

// A modify record cut anywhere is refused; so is one whose value list
// holds more than the record may carry or something that is not a value.
TEST(ModelWire, ModifyRecordsCutOrOverfullAreRefused) {
    QxModifyParms p;
    p.types = ints({4});
    p.values.insert(Element::allocate_string("big"));
    p.steps = texts({"h.1.0"});
    const Bytes full = wire_of(p);
    for (size_t n = 0; n < full.size(); ++n) {
        // Nothing is released in the loop, since a cut record must give null.
        Element* e = decode_payload(Bytes(full.begin(), full.begin() + long(n)));
        ASSERT_EQ(e, nullptr) << "prefix of " << n << " bytes decoded";
    }
    Owned<Context> whole(dynamic_cast<Context*>(decode_payload(full)));
    EXPECT_NE(dynamic_cast<QxModifyParms*>(whole.get()), nullptr);

    QxModifyParms many;
    // The loop runs up to and including kMaxValues, so the list holds one value more than a record
    // may carry. Encoding still succeeds; it is the decoder that refuses.
    for (int i = 0; i <= QxModifyParms::kMaxValues; ++i) many.values.insert(Element::allocate_int(i));
    EXPECT_EQ(decode_payload(wire_of(many)), nullptr);
    QxModifyParms nested;
    // A limit is a context with fields of its own, not a plain value, so it may not stand in the
    // value list.
    nested.values.insert(new QxLimit(QX_LIMIT_WALL_CLOCK));
    EXPECT_EQ(decode_payload(wire_of(nested)), nullptr);
}

TEST_F(CountingTest, ThreeStepJobDecodesFromRecordsSplitAnywhere) {
    Bytes payload;
    {
        Owned<Job> j(sample_job());
        payload = wire_of(*j);
    }
    Bytes framed = frame(payload);
    // Steps of 97 bytes (1, 98, 195 and so on) move the split through the whole record without
    // decoding it once per byte.
    for (size_t split = 1; split < framed.size(); split += 97) {
        SCOPED_TRACE(split);
        // Each pass needs a fresh descriptor and stream, as reading uses up the framed bytes.
        MemoryFileDesc fd(framed);
        fd.set_split(static_cast<unsigned>(split));
        QxStream s(&fd);
        s.decode();
        // A null element asks route_decode to build the object itself, unlike an update into a
        // known one.
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(s, e));
        Owned<Job> j(dynamic_cast<Job*>(e));
        ASSERT_TRUE(j);
        EXPECT_EQ(j->stepList()->size(), 3);
    }
    // Each job is released at the end of its pass, and its steps must have gone with it.
    EXPECT_EQ(CountedStep::live, 0);
}

// A record written by hand and whether decoding it must give an object. Accepted neighbours stand
// beside the refused ones, so a check that is too strict fails as well as one that is too loose.
struct CorruptCase {
    const char* name;
    Bytes payload;
    bool decodes;
};

// Wraps hand-written fields in a step context. A field is its number followed by an element, and
// nothing is checked here, so a case can write what a real step would not hold.
Bytes step_with(const std::function<void(Xdr&)>& fields) {
    Xdr x;
    ctx_open(x, QX_STEP);
    fields(x);
    return ctx_close(x);
}

// One node with the given fields inside a step's node list.
Bytes step_with_node(const std::function<void(Xdr&)>& fields) {
    return step_with([&](Xdr& x) {
        // The 1 is the list count; the node's context follows as the single entry.
        x.i(Step::kNodes).i(1);
        ctx_open(x, QX_NODE);
        fields(x);
        // The inner context must be closed here, before step_with closes the step around it.
        ctx_close(x);
    });
}

// The same for fields of the step's variables, which are one nested context and so have no list
// count before them.
Bytes step_with_vars(const std::function<void(Xdr&)>& fields) {
    return step_with([&](Xdr& x) {
        x.i(Step::kStepVars);
        ctx_open(x, QX_STEPVARS);
        fields(x);
        ctx_close(x);
    });
}

TEST_F(CountingTest, RefusedAndAcceptedValues) {
    // A 64-bit integer is written as its high word and then its low word. So i(0).i(5) is 5 and
    // fits a 32-bit field, while i(1).i(0) is 2^32 and does not.
    const CorruptCase kCases[] = {
        {"a state above 22 is carried", step_with([](Xdr& x) { x.i(Step::kState).int_elem(30); }), true},
        {"a field this build does not know is skipped", step_with([](Xdr& x) { x.i(49999).int_elem(1); }), true},
        {"a 32-bit field takes a 64-bit element that fits",
         step_with([](Xdr& x) { x.i(Step::kNumber).i(QX_INT64).i(0).i(5); }), true},
        {"a 32-bit field refuses a 64-bit element that does not fit",
         step_with([](Xdr& x) { x.i(Step::kNumber).i(QX_INT64).i(1).i(0); }), false},
        {"step number below 0", step_with([](Xdr& x) { x.i(Step::kNumber).int_elem(-1); }), false},
        {"step mode outside its codes", step_with([](Xdr& x) { x.i(Step::kMode).int_elem(9); }), false},
        {"a text field given an integer", step_with([](Xdr& x) { x.i(Step::kId).int_elem(3); }), false},
        {"a value field given a context",
         step_with([](Xdr& x) {
             // A limit context stands where the step's id expects a text.
             x.i(Step::kId);
             ctx_close(ctx_open(x, QX_LIMIT));
         }),
         false},
        {"an element of no known type", step_with([](Xdr& x) { x.i(Step::kId).i(99); }), false},
        {"a negative list count", step_with([](Xdr& x) { x.i(Step::kNodes).i(-1); }), false},
        {"a list count beyond the record", step_with([](Xdr& x) { x.i(Step::kNodes).i(1 << 20); }), false},
        {"a list entry of another class",
         step_with([](Xdr& x) {
             // The count of 1 is right, but the entry is a task where a node is expected.
             x.i(Step::kNodes).i(1);
             ctx_close(ctx_open(x, QX_TASK));
         }),
         false},
        {"a null list entry", step_with([](Xdr& x) { x.i(Step::kNodes).i(1).i(0); }), false},
        {"a node whose maximum is its minimum",
         step_with_node([](Xdr& x) { x.i(Node::kMinInstances).int_elem(3).i(Node::kMaxInstances).int_elem(3); }),
         true},
        {"a node whose maximum is below its minimum",
         step_with_node([](Xdr& x) { x.i(Node::kMinInstances).int_elem(3).i(Node::kMaxInstances).int_elem(1); }),
         false},
        {"a negative machine usage",
         step_with_node([](Xdr& x) {
             x.i(Node::kMachines).i(1);
             ctx_open(x, QX_NODE_MACHINE_USAGE).i(NodeMachineUsage::kCount).int_elem(-1);
             ctx_close(x);
         }),
         false},
        {"a limit in its own slot",
         step_with_vars([](Xdr& x) {
             // This slot belongs to the core limit, so the resource sent inside it must agree. The
             // next case sends the CPU limit in the same slot and is refused.
             x.i(StepVars::kBase + 34);
             ctx_open(x, QX_PROCESS_LIMIT).i(QxLimit::kResource).int_elem(QX_LIMIT_CORE);
             ctx_close(x);
         }),
         true},
        {"a limit moved into another limit's slot",
         step_with_vars([](Xdr& x) {
             x.i(StepVars::kBase + 34);
             ctx_open(x, QX_PROCESS_LIMIT).i(QxLimit::kResource).int_elem(QX_LIMIT_CPU);
             ctx_close(x);
         }),
         false},
        {"blocking by a factor of 1",
         step_with_vars([](Xdr& x) { x.i(StepVars::kBase + 28).int_elem(1).i(StepVars::kBase + 29).int_elem(2); }),
         true},
        {"blocking by a factor below 1", step_with_vars([](Xdr& x) { x.i(StepVars::kBase + 29).int_elem(2); }),
         false},
        {"a checkpoint setting outside its codes",
         step_with_vars([](Xdr& x) { x.i(StepVars::kBase + 2).int_elem(9); }), false},
        {"a limit below -1",
         step_with_vars([](Xdr& x) {
             x.i(StepVars::kBase + 47);
             // The words -1 and -2 together make the 64-bit value -2, the first one below the
             // lowest limit allowed.
             ctx_open(x, QX_LIMIT).i(QxLimit::kHard).i(QX_INT64).i(-1).i(-2);
             ctx_close(x);
         }),
         false},
        {"a job naming the environment it has",
         [] {
             Xdr x;
             // The environments come before the steps and hold one entry, so the index 0 sent
             // further down has something to refer to.
             ctx_open(x, QX_JOB).i(Job::kEnvironments).i(1).i(5).i(1).i(5).s("A=1").i(Job::kSteps);
             ctx_open(x, QX_STEPLIST).i(StepList::kSteps).i(1);
             ctx_open(x, QX_STEP).i(Step::kStepVars);
             ctx_open(x, QX_STEPVARS).i(StepVars::kBase + 9);
             ctx_open(x, QX_ENVREF).i(EnvRef::kIndex).int_elem(0);
             // Five contexts are open at this point: job, step list, step, step variables and
             // environment reference. Each needs its own close, so the number must follow the
             // nesting above.
             for (int i = 0; i < 5; ++i) ctx_close(x);
             return Bytes(x);
         }(),
         true},
        {"a machine-group instance without swap",
         [] {
             Xdr x;
             ctx_open(x, QX_MACHINE_GROUP_INSTANCE).i(QxMachineGroupInstance::kCpus).int_elem(4);
             // Both words are -1, which makes the 64-bit value -1. It is accepted and stands for
             // an instance without swap, whereas -2 is refused in a later case.
             x.i(QxMachineGroupInstance::kSwap).i(QX_INT64).i(-1).i(-1);
             return ctx_close(x);
         }(),
         true},
        {"a machine-group instance with CPUs below 0",
         [] {
             Xdr x;
             ctx_open(x, QX_MACHINE_GROUP_INSTANCE).i(QxMachineGroupInstance::kCpus).int_elem(-1);
             return ctx_close(x);
         }(),
         false},
        {"a machine-group instance with swap below -1",
         [] {
             Xdr x;
             ctx_open(x, QX_MACHINE_GROUP_INSTANCE).i(QxMachineGroupInstance::kSwap).i(QX_INT64).i(-1).i(-2);
             return ctx_close(x);
         }(),
         false},
        {"a job naming an environment it does not have",
         [] {
             Xdr x;
             ctx_open(x, QX_JOB).i(Job::kSteps);
             ctx_open(x, QX_STEPLIST).i(StepList::kSteps).i(1);
             ctx_open(x, QX_STEP).i(Step::kStepVars);
             ctx_open(x, QX_STEPVARS).i(StepVars::kBase + 9);
             // This job sends no environments at all, so index 3 names nothing. The whole job is
             // refused, not just the reference.
             ctx_open(x, QX_ENVREF).i(EnvRef::kIndex).int_elem(3);
             for (int i = 0; i < 5; ++i) ctx_close(x);
             return Bytes(x);
         }(),
         false},
    };
    for (const CorruptCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Element* e = decode_payload(c.payload);
        EXPECT_EQ(e != nullptr, c.decodes);
        // An accepted object has to be gone before the counters are read, or its own steps would
        // be counted as left behind.
        Element::dispose(e);
        EXPECT_EQ(CountedStep::live, 0);
        EXPECT_EQ(CountedJob::live, 0);
    }
}

TEST(ModelWire, AStepStateAbove22IsKeptAsSent) {
    Owned<Step> s(dynamic_cast<Step*>(decode_payload(step_with([](Xdr& x) { x.i(Step::kState).int_elem(30); }))));
    ASSERT_TRUE(s);
    // Refusing or lowering the number would lose what the sender meant. It is kept as 30, and only
    // the name lookup falls back to "Unknown".
    EXPECT_EQ(s->state, 30);
    EXPECT_STREQ(Step::stateName(s->state), "Unknown");
}

// A field is written straight in its element's form, without the element:
// the bytes must be those of the element it stands for, for each kind of
// value, empty and long ones among them.
template <class V>
void expect_written_as_its_element(const V& v) {
    MemWriter direct;
    // Being fatal inside a helper, a failure here ends this call only; the calling test goes on
    // with its next value.
    ASSERT_TRUE(model::value_traits<V>::write(direct.s, v));
    // get makes a new element for the value, which the helper must dispose of once the bytes are
    // compared.
    Element* e = model::value_traits<V>::get(v);
    EXPECT_EQ(direct.record(), wire_of(*e));
    Element::dispose(e);
}

// Builds a Vector from a braced list. The element type has to be named by the caller when the list
// is empty, since there is then nothing to deduce it from.
template <class X>
Vector<X> vector_of(std::initializer_list<X> items) {
    Vector<X> v(0, 5);
    for (const X& x : items) v.insert(x);
    return v;
}

TEST(ModelWire, AFieldIsWrittenInItsElementsForm) {
    // Both ends of the range are included, along with 0 and a negative number, where a wrong width
    // or sign would show.
    for (int v : {0, -1, 7, INT32_MAX, INT32_MIN}) expect_written_as_its_element(v);
    for (unsigned v : {0u, 1u, 0xffffffffu}) expect_written_as_its_element(v);
    for (int64_t v : {int64_t{0}, int64_t{-5}, INT64_MAX, INT64_MIN}) expect_written_as_its_element(v);
    for (unsigned long long v : {0ULL, 1ULL << 63, ~0ULL}) expect_written_as_its_element(v);
    for (double v : {0.0, -2.5, 1e300}) expect_written_as_its_element(v);
    // XDR pads texts to a multiple of four bytes. "four" needs no padding, "three" needs three
    // bytes and "a" also three, while the empty text has no bytes to pad.
    for (const char* v : {"", "a", "three", "four", "a text of more than one word"})
        expect_written_as_its_element(string(v));
    expect_written_as_its_element(vector_of<string>({}));
    // Lengths 0, 1, 4 and 5 in one list: a padding mistake in one entry would shift the ones after
    // it.
    expect_written_as_its_element(vector_of<string>({"", "x", "abcd", "abcde"}));
    expect_written_as_its_element(vector_of<int>({}));
    expect_written_as_its_element(vector_of<int>({3, -1, INT32_MAX}));
    // INT64_MIN has just the top bit set, so its high and low words differ and swapping them would
    // show.
    expect_written_as_its_element(vector_of<int64_t>({INT64_MIN, 2}));
    expect_written_as_its_element(vector_of<unsigned long long>({~0ULL}));
}

}  // namespace
