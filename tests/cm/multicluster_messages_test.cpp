// The multicluster messages and allocation records: their stream forms at each peer version, and bad input.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "cm/multicluster/MetaData.h"
#include "stream/ContextList.h"
#include "stream/PeerVersion.h"
#include "stream/Ref.h"
#include "support/WireTest.h"

namespace {

// Tests in this suite run under the default peer version unless they make a ScopedPeerVersion of
// their own, and what encode_one and decode produce depends on the version in force.
class MulticlusterMessages : public ::testing::Test {
protected:
    // gtest runs this once, before the first test of the suite, so the registration is in place
    // before any list is read back.
    static void SetUpTestSuite() { multicluster::register_allocators(); }
};

// Each triple is node count, tasks per node, node set id, in that order, and the sets keep the
// order given. The object comes back with no reference taken, so a caller that goes on using it
// takes one itself or hands it to an owner.
MetaResourceAllocation* allocation(int start, int index, std::vector<std::array<int, 3>> sets) {
    auto* a = new MetaResourceAllocation;
    a->_start_time_delta = start;
    a->_index_start_time_delta = index;
    for (auto [count, tasks, id] : sets) {
        auto* n = new TaskNodeAllocation;
        n->_node_count = count;
        n->_tasks_per_node = tasks;
        n->_node_set_id = id;
        a->_task_allocations.insert_last(n);
    }
    return a;
}

// Every field of a message as text, inner messages and allocations included.
std::string describe(const Context* c);

// The text for allocation(30, 20, {{2, 4, 4}}) is "alloc(30,20,'' set(2x4 id 4 machines 0))". The
// round trip test compares such texts, so a field left out here is not compared by value after
// reading.
std::string describe_allocation(const MetaResourceAllocation* a) {
    std::string out = "alloc(" + std::to_string(a->_start_time_delta) + "," +
                      std::to_string(a->_index_start_time_delta) + ",'" + a->cluster_name.c_str() + "'";
    for (auto* l = a->_task_allocations.list.first_link(); l; l = l->next) {
        // The list may hold elements that are not node sets. Those print only as " task", so their
        // number and position are compared but not their content.
        if (auto* n = dynamic_cast<TaskNodeAllocation*>(l->elem))
            out += " set(" + std::to_string(n->_node_count) + "x" + std::to_string(n->_tasks_per_node) + " id " +
                   std::to_string(n->_node_set_id) + " machines " + std::to_string(n->machines.size()) + ")";
        else
            out += " task";
    }
    return out + ")";
}

// Commas go before every element but the first: 0 and 600 give "[0,600]", and an empty vector
// gives "[]".
std::string ints(const Vector<int>& v) {
    std::string out = "[";
    for (int i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return out + "]";
}

// Null and anything that is not a MetaData both fail the cast and give "?". The checks below are
// independent ifs, not an else chain, so each type that matches adds its own part after the common
// type number and step id.
std::string describe(const Context* c) {
    auto* m = dynamic_cast<const MetaData*>(c);
    if (m == nullptr) return "?";
    std::string out = std::to_string(m->sub_type()) + " '" + m->_step_id.c_str() + "'";
    // A wrapper describes its inner message by recursion, so the 162 row around a 166 reads "162
    // 'h.1.0' inner{166 'h.1.0' [0,600]}". A wrapper with nothing inside prints "inner{none}",
    // which keeps the two apart.
    if (auto* o = dynamic_cast<const MetaOrderForScheduling*>(m))
        out += " inner{" + (o->_meta_data.get() ? describe(o->_meta_data.get()) : std::string("none")) + "}";
    if (auto* o = dynamic_cast<const MetaResponseForScheduling*>(m))
        out += " inner{" + (o->_meta_data.get() ? describe(o->_meta_data.get()) : std::string("none")) + "}";
    if (auto* o = dynamic_cast<const MetaOrderAssignResources*>(m))
        out += " " + (o->_meta_resource_allocation ? describe_allocation(o->_meta_resource_allocation) : "none");
    if (auto* o = dynamic_cast<const MetaOrderStartStep*>(m)) out += " dispatch " + std::to_string(o->_dispatch_time);
    if (auto* o = dynamic_cast<const MetaOrderScheduleMaxSubStep*>(m)) out += " " + ints(o->_proposed_start_time_deltas);
    if (auto* o = dynamic_cast<const MetaOrderSchedulingAid*>(m))
        out += " prior " + std::to_string(o->_time_delta_to_prior_T_NOW);
    if (auto* o = dynamic_cast<const MetaResponseMaxSubStep*>(m))
        for (auto* l = o->_max_sub_steps.list.first_link(); l; l = l->next) out += " " + describe_allocation(l->elem);
    if (auto* o = dynamic_cast<const MetaResponseSchedulingAid*>(m))
        out += " " + ints(o->_resource_consume_time_deltas) + ints(o->_resource_release_time_deltas) + " flags " +
               std::to_string(o->_flags);
    return out;
}

// Returns the concrete type rather than MetaData*, so that a row can go on to set the fields of
// its own message.
template <class T>
T* with_id(T* m, const char* id) {
    m->_step_id = id;
    return m;
}

// A row holds a factory and not a message, because the round trip test needs a fresh object for
// each peer version.
struct Case {
    const char* name;
    std::function<MetaData*()> make;
};

const Case kCases[] = {
    {"160 MetaData", [] { return with_id(new MetaData, "h.1.0"); }},
    {"161 MetaOrder", [] { return with_id(new MetaOrder, "h.1.0"); }},
    {"162 order around 166",
     [] {
         auto* w = with_id(new MetaOrderForScheduling, "h.1.0");
         auto* in = with_id(new MetaOrderScheduleMaxSubStep, "h.1.0");
         in->_proposed_start_time_deltas.insert(0);
         in->_proposed_start_time_deltas.insert(600);
         w->_meta_data.set(in);
         return w;
     }},
    {"162 without inner message", [] { return with_id(new MetaOrderForScheduling, "h.1.0"); }},
    {"163 MetaOrderUnassignResources", [] { return with_id(new MetaOrderUnassignResources, "h.2.0"); }},
    {"164 MetaOrderAssignResources",
     [] {
         auto* o = with_id(new MetaOrderAssignResources, "h.1.0");
         // The two sets differ in all three numbers, so swapped sets or a set read twice would
         // show up in the text.
         o->setAllocation(allocation(30, 20, {{2, 4, 4}, {1, 2, 2}}));
         return o;
     }},
    {"165 MetaOrderStartStep",
     [] {
         auto* o = with_id(new MetaOrderStartStep, "h.1.0");
         o->_dispatch_time = 1767000000;
         return o;
     }},
    {"166 MetaOrderScheduleMaxSubStep",
     [] {
         auto* o = with_id(new MetaOrderScheduleMaxSubStep, "h.1.0");
         for (int t : {0, 60, 3600}) o->_proposed_start_time_deltas.insert(t);
         return o;
     }},
    {"167 synchronize the dispatch cycle", [] { return new MetaOrderSynchronize; }},
    {"168 MetaOrderUnSynchronize", [] { return with_id(new MetaOrderUnSynchronize, "h.1.0"); }},
    {"169 MetaOrderSchedulingAid",
     [] {
         auto* o = with_id(new MetaOrderSchedulingAid, "h.1.0");
         // A negative delta checks that the sign survives the stream.
         o->_time_delta_to_prior_T_NOW = -45;
         return o;
     }},
    {"170 MetaResponse", [] { return with_id(new MetaResponse, "h.1.0"); }},
    {"171 response around 174",
     [] {
         auto* w = with_id(new MetaResponseForScheduling, "h.1.0");
         auto* in = with_id(new MetaResponseSchedulingAid, "h.1.0");
         in->_resource_consume_time_deltas.insert(10);
         // The flags must stay 0 in this table: they are not sent at peer version 180 and read
         // back as 0 there, so any other value would make the texts differ.
         // SchedulingAidFlagsTravelOnlyAbove180 covers a value that is not zero.
         in->_flags = 0;
         w->_meta_data.set(in);
         return w;
     }},
    {"172 MetaResponseStepArrived", [] { return with_id(new MetaResponseStepArrived, "h.1.0"); }},
    {"173 MetaResponseMaxSubStep",
     [] {
         auto* o = with_id(new MetaResponseMaxSubStep, "h.1.0");
         // One allocation with a node set is followed by one with none, so an empty inner list is
         // read in the middle of the message and what follows it must still line up.
         o->_max_sub_steps.insert_last(allocation(0, 0, {{3, 1, 1}}));
         o->_max_sub_steps.insert_last(allocation(600, 540, {}));
         return o;
     }},
    {"174 MetaResponseSchedulingAid",
     [] {
         auto* o = with_id(new MetaResponseSchedulingAid, "h.1.0");
         for (int t : {5, 50}) o->_resource_consume_time_deltas.insert(t);
         o->_resource_release_time_deltas.insert(500);
         // Zero for the same reason as in the 171 row: the round trip also runs at version 180,
         // where flags are not carried.
         o->_flags = 0;
         return o;
     }},
    {"175 MetaResponseSynchronize", [] { return new MetaResponseSynchronize; }},
};

// The payload of one record holding the list form of `m`.
Bytes encode_one(MetaData* m) {
    ContextList<MetaData> out;
    make_counting(out);
    out.insert_last(m);
    MemWriter w;
    // A failed route is reported with EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(out.routeFastPath(w.s));
    return w.record();
}

// Reads `payload` into `in`; the route's result.
int decode(const Bytes& payload, ContextList<MetaData>& in) {
    MemReader r(payload);
    return in.routeFastPath(r.s);
}

TEST_F(MulticlusterMessages, EveryTypeRoundTripsAtBothPeerVersions) {
    // One version from each side of 200, where the list form changes.
    for (int version : {180, 212}) {
        ScopedPeerVersion peer(version);
        for (const Case& c : kCases) {
            SCOPED_TRACE(std::string(c.name) + " at peer version " + std::to_string(version));
            // Keeps the message alive past encode_one, since its sub_type is read again after the
            // decode.
            Ref<MetaData> held(c.make(), "test");
            MetaData* m = held.get();
            const std::string before = describe(m);
            const Bytes payload = encode_one(m);
            ContextList<MetaData> in;
            make_counting(in);
            // These two are ASSERTs because the next line dereferences the first link, which a
            // failed or empty read would not provide.
            ASSERT_TRUE(decode(payload, in));
            ASSERT_EQ(in.count(), 1);
            MetaData* got = in.list.first_link()->elem;
            EXPECT_EQ(got->sub_type(), m->sub_type());
            EXPECT_EQ(describe(got), before);
            EXPECT_EQ(got->source(), nullptr);
            // The form read writes the same bytes again.
            EXPECT_EQ(hex(encode_one(got)), hex(payload));
            // Every cut short record fails cleanly.
            for (size_t n = 0; n < payload.size(); ++n) {
                // A new list for each prefix, so nothing left by one failed read can affect the
                // next. The lengths run from 0, the empty record, to one byte short of the whole
                // payload.
                ContextList<MetaData> part;
                make_counting(part);
                EXPECT_FALSE(decode(Bytes(payload.begin(), payload.begin() + long(n)), part)) << "prefix " << n;
            }
        }
    }
}

TEST_F(MulticlusterMessages, SchedulingAidFlagsTravelOnlyAbove180) {
    auto make = [] {
        auto* o = with_id(new MetaResponseSchedulingAid, "h.1.0");
        o->_flags = 7;
        return o;
    };
    // 180 and 181 share the list form of peers below 200.
    size_t old_size = 0, new_size = 0;
    for (int version : {180, 181, 212}) {
        ScopedPeerVersion peer(version);
        const Bytes payload = encode_one(make());
        // Only the sizes below 200 are kept. Version 212 uses another list form, so its size would
        // differ for reasons other than the flags.
        if (version < 200) (version == 180 ? old_size : new_size) = payload.size();
        ContextList<MetaData> in;
        make_counting(in);
        ASSERT_TRUE(decode(payload, in));
        auto* got = dynamic_cast<MetaResponseSchedulingAid*>(in.list.first_link()->elem);
        ASSERT_NE(got, nullptr);
        // The sender always sets 7. At 180 the reader is left with 0, while at 181 and 212 it gets
        // the 7.
        EXPECT_EQ(got->_flags, version == 180 ? 0 : 7) << version;
    }
    // The four bytes are the one XDR integer that carries the flags.
    EXPECT_EQ(new_size, old_size + 4);
}

TEST_F(MulticlusterMessages, AssignWithoutAllocationSendsAnEmptyOne) {
    // No setAllocation call is made. The reader must still end up with an allocation object, with
    // zero deltas, no name and no sets, and not with a null pointer.
    auto* o = with_id(new MetaOrderAssignResources, "h.1.0");
    ContextList<MetaData> in;
    make_counting(in);
    ASSERT_TRUE(decode(encode_one(o), in));
    auto* got = dynamic_cast<MetaOrderAssignResources*>(in.list.first_link()->elem);
    ASSERT_NE(got, nullptr);
    ASSERT_NE(got->_meta_resource_allocation, nullptr);
    EXPECT_EQ(describe_allocation(got->_meta_resource_allocation), "alloc(0,0,'')");
}

TEST_F(MulticlusterMessages, CountsOverTheNodeSets) {
    MetaResourceAllocation* a = allocation(0, 0, {{2, 4, 4}, {1, 2, 2}});
    // The reference is taken before the first use and dropped after the last, which leaves the
    // object to its reference count instead of a delete.
    a->get_ref("test");
    EXPECT_EQ(a->getNodeCount(), 3);
    // Tasks are nodes times tasks per node, summed over the sets: 2 * 4 + 1 * 2 = 10, while the
    // node count is 2 + 1 = 3.
    EXPECT_EQ(a->computeTotalTasks(), 10);
    a->rel_ref("test");
    MetaResourceAllocation empty;
    EXPECT_EQ(empty.getNodeCount(), 0);
    EXPECT_EQ(empty.computeTotalTasks(), 0);
}

// A wrapper whose inner type is no message, or an element of an unknown
// type, leaves bytes unread: the whole list fails instead of going on
// out of step.
TEST_F(MulticlusterMessages, UnknownTypesFailTheList) {
    struct Bad {
        const char* name;
        Bytes payload;
    };
    // List header: reference flag, owner, update mode; then key, type, body.
    auto head = [] { return Xdr().i(0).i(0).i(1); };
    // The first two rows are sound up to the inner type of a 162 wrapper; the last two fail on the
    // type of the list element itself. 158 is the allocation record, a known type that is no
    // message, while 199 and 999 lie outside the message types 160 to 175 used above.
    const Bad kBad[] = {
        {"inner type of an allocation record",
         head().int_elem(0).i(162).s("h.1.0").i(158).i(0).i(0).raw(Xdr().i(0).i(0).i(1).end_key()).end_key()},
        {"inner type unknown", head().int_elem(0).i(162).s("h.1.0").i(999).i(5).end_key()},
        {"list element of an unknown type", head().int_elem(0).i(199).s("h.1.0").end_key()},
        {"list element that is no message", head().int_elem(0).i(158).i(0).i(0).raw(Xdr().i(0).i(0).i(1).end_key()).end_key()},
    };
    for (const Bad& b : kBad) {
        SCOPED_TRACE(b.name);
        ContextList<MetaData> in;
        make_counting(in);
        EXPECT_FALSE(decode(b.payload, in));
    }
}

}  // namespace

namespace {

TEST_F(MulticlusterMessages, FormatPrintsTheRecordAndGrowsTheIndent) {
    struct Case {
        const char* name;
        std::vector<std::array<int, 3>> sets;
        const char* text;   // after the header, with indent "I"
    };
    // The sets are given as count, tasks, id but printed as id, tasks, count, so {2, 4, 4} shows
    // NodeSetId 4, TasksPerNode 4 and NodeCount 2. A blank line closes each set.
    const Case kCases[] = {
        {"an empty received record", {}, "ICluster Name          = \nIStart time            = 7\nIIndex start time      = 3\n"},
        {"two node sets, no machines here",
         {{2, 4, 4}, {1, 2, 2}},
         "ICluster Name          = \nIStart time            = 7\nIIndex start time      = 3\n"
         "I\t>>>NodeSetId    = 4\nI\t>>>TasksPerNode = 4\nI\t>>>NodeCount    = 2\n\n"
         "I\t>>>NodeSetId    = 2\nI\t>>>TasksPerNode = 2\nI\t>>>NodeCount    = 1\n\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Ref<MetaResourceAllocation> a(allocation(7, 3, c.sets), "test");
        // Both strings are made anew for each row because format changes the indent it is given; a
        // reused one would start the second row at "I\t>>>".
        string out, indent("I");
        a->format(out, indent);
        EXPECT_EQ(std::string(out.c_str()),
                  std::string("I>>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n") + c.text);
        // The caller's indent has grown by one level on return, even for the record without node
        // sets.
        EXPECT_EQ(std::string(indent.c_str()), "I\t>>>");
    }
}

}  // namespace
