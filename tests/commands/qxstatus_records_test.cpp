// qxstatus's machine records and cells: state texts, class lists, fabrics, resources, bounded joins and formats.
#include <algorithm>
#include <cstring>

#include "qxstatus_fixture.h"
#include "support/MachineStatusLong.h"

using namespace qxstatus_test;

namespace {

// The braces zero the record, so its first filling and the destructor both start from defined
// values. The destructor releases the texts when a loop row ends, which lets each row use a new
// record without cleanup of its own.
struct ShortRec {
    MACH_STATUS_SHORT r{};
    ~ShortRec() { FreeMachStatusShort(&r); }
};
struct LongRec {
    MACH_STATUS_LONG r{};
    ~LongRec() { FreeMachStatusLong(&r); }
};

// Gives each test an unremarkable machine with zeros for its numbers, so a row has to set just the
// field it is about. The name m1 reappears in the heading of the adapter listing.
std::unique_ptr<QxMachine> plain(const char* startd = "Idle", int running = 0) {
    return make_machine({"m1", "x86", "Linux", startd, running, 0, 0, 0.0, 0});
}

TEST(QxstatusRecords, ShortRecordDerivations) {
    struct Case {
        const char* name;
        const char* startd;
        int running;
        int schedd_code;
        const char* schedd_text;
        int schedd_avail;
        const char* startd_text;
        int startd_avail;
    };
    // "Drain" is shown as Drained with no running step and as Draining with 2. The schedd codes
    // are turned into words, and one outside the known range, such as 42, reads Unknown. Unknown
    // and drained daemons still count as available; in these rows only a Down one gives 0.
    const Case kCases[] = {
        {"drained startd", "Drain", 0, 0, "Avail", 1, "Drained", 1},
        {"draining startd", "Drain", 2, 1, "Drained", 1, "Draining", 1},
        {"schedd unknown", "Idle", 0, 6, "Unknown", 1, "Idle", 1},
        {"schedd down", "Down", 0, 7, "Down", 0, "Down", 0},
        {"schedd code out of range", "Busy", 0, 42, "Unknown", 1, "Busy", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The commands keep state in a shared object, so each row starts by clearing what an
        // earlier one may have left.
        reset_qxstatus_state();
        auto m = plain(c.startd, c.running);
        m->schedd_state = c.schedd_code;
        ShortRec s;
        CreateMachStatusShort(m.get(), &s.r, string("east"));
        EXPECT_STREQ(s.r.schedd_state, c.schedd_text);
        EXPECT_EQ(s.r.schedd_avail, c.schedd_avail);
        EXPECT_STREQ(s.r.startd_state, c.startd_text);
        EXPECT_EQ(s.r.startd_avail, c.startd_avail);
        EXPECT_STREQ(s.r.cluster_name, "east");
    }

    // Values that need correcting. The negative starting count is taken as zero, so 2 + 0 + 3 + 1
    // makes 6 active jobs; adding it as it stands would give 5. The idle time is capped at 9999
    // and the negative load is raised to 0.
    auto m = plain();
    m->schedd_pending = 2;
    m->schedd_starting = -1;
    m->schedd_running = 3;
    m->schedd_remove_pending = 1;
    m->set_keyboard_idle(12000);
    m->set_load_average(-0.5);
    ShortRec s;
    CreateMachStatusShort(m.get(), &s.r, string());
    EXPECT_EQ(s.r.active_jobs, 6);
    EXPECT_EQ(s.r.keyboard_idle, 9999);
    EXPECT_EQ(s.r.load_avg, 0.0);
    EXPECT_EQ(s.r.max_starters, -1) << "no run policy";
    // Filling the same record again replaces every text.
    m->set_startd_state("Busy");
    CreateMachStatusShort(m.get(), &s.r, string("x"));
    EXPECT_STREQ(s.r.startd_state, "Busy");
}

TEST(QxstatusRecords, ClassLists) {
    struct Case {
        const char* name;
        int startd_runs_here;
        const char* startd;
        int max_starters;
        // A function and not a ready list, so that a row's classes are created when the row runs
        // and go straight to that row's machine.
        std::vector<QxRunclass*> (*classes)();
        const char* configured;
        const char* available;
        const char* draining;
        const char* drained;
    };
    // In the first row 2 starters limit B's maximum of 3 to B(2). One step of A is running, so 1
    // starter is free, and both classes show 1 available. A max_starters of -1 sets no limit. With
    // no startd on the machine the class with maximum 2 disappears, while a maximum of -1 is still
    // printed. A drained class leaves the available list and is shown as draining or drained,
    // depending on its running steps. Each entry ends with a space, the last one too.
    const Case kCases[] = {
        {"free starters bound the classes", 1, "Idle", 2,
         [] { return std::vector<QxRunclass*>{run_class("A", 2, 1), run_class("B", 3, 0)}; }, "A(2) B(2) ", "A(1) B(1) ",
         "", ""},
        {"no startd here", 0, "Idle", 2,
         [] { return std::vector<QxRunclass*>{run_class("A", 2, 0)}; }, "", "", "", ""},
        {"a negative maximum is shown", 0, "Idle", -1,
         [] { return std::vector<QxRunclass*>{run_class("A", -1, 0)}; }, "A(-1) ", "", "", ""},
        {"draining while steps run", 1, "Busy", -1,
         [] { return std::vector<QxRunclass*>{run_class("A", 2, 1, QxRunclass::DRAINED)}; }, "A(2) ", "", "A ", ""},
        {"drained once they end", 1, "Idle", -1,
         [] { return std::vector<QxRunclass*>{run_class("A", 2, 0, QxRunclass::DRAINED)}; }, "A(2) ", "", "", "A "},
        {"a down startd shows neither", 1, "Down", -1,
         [] { return std::vector<QxRunclass*>{run_class("A", 2, 0, QxRunclass::DRAINED)}; }, "A(2) ", "", "", ""},
        {"a draining startd has no free starters", 1, "Drain", -1,
         [] { return std::vector<QxRunclass*>{run_class("A", 2, 0)}; }, "A(2) ", "", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto m = plain(c.startd);
        m->startd_runs_here = c.startd_runs_here;
        m->runpolicy = new QxRunpolicy();
        m->runpolicy->max_starters = c.max_starters;
        for (QxRunclass* rc : c.classes()) m->runpolicy->runclasses.append(rc);
        LongRec l;
        CreateMachStatusLong(m.get(), &l.r, string(), MachineStatusCluster{});
        EXPECT_STREQ(l.r.configured_classes, c.configured);
        EXPECT_STREQ(l.r.available_classes, c.available);
        EXPECT_STREQ(l.r.draining_classes, c.draining);
        EXPECT_STREQ(l.r.drained_classes, c.drained);
        EXPECT_EQ(l.r.max_starters, c.max_starters);
    }

    // Steps are collected over all classes. s2 belongs to both A and B but is listed once, at its
    // first place.
    auto m = plain();
    m->runpolicy = new QxRunpolicy();
    m->runpolicy->runclasses.append(run_class("A", 1, 1, 0, {"s1", "s2"}));
    m->runpolicy->runclasses.append(run_class("B", 1, 1, 0, {"s2", "s3"}));
    m->runpolicy->max_dstg_starters = -1;
    LongRec l;
    CreateMachStatusLong(m.get(), &l.r, string(), MachineStatusCluster{});
    EXPECT_STREQ(l.r.running_steps, "s1 s2 s3");
    // A negative limit for these starters becomes the largest int, whereas max_starters keeps its
    // -1 in the rows above.
    EXPECT_EQ(l.r.max_dstg_starters, 2147483647);
}

TEST(QxstatusRecords, FabricConnectivity) {
    struct Case {
        const char* name;
        void (*build)(QxMachine&);
        const char* text;
    };
    // The expected text is a list of network:state pairs. A network counts as connected, 1, as
    // soon as one of its adapters has one connected entry: {0, 1} gives 9:1. An adapter without
    // entries gives 0, not an omission, as 34:0 shows.
    const Case kCases[] = {
        {"one fabric, one adapter connected",
         [](QxMachine& m) {
             m.adapters.append(switch_adapter("ib0", 7, {1}));
             m.adapters.append(switch_adapter("ib1", 7, {0}));
         },
         "7:1"},
        {"two fabrics in order",
         [](QxMachine& m) {
             m.adapters.append(switch_adapter("ib0", 7, {0, 0}));
             m.adapters.append(switch_adapter("ib1", 9, {0, 1}));
         },
         "7:0,9:1"},
        {"adapters without fabric connection",
         [](QxMachine& m) {
             QxSwitchAdapter* a = switch_adapter("ib0", 7, {1});
             // The object is still a switch adapter with a connected entry; changing its kind is
             // enough to exclude it from the text.
             a->kind = 70;
             m.adapters.append(a);
             m.adapters.append(adapter("eth0", "10.0.0.1"));
         },
         ""},
        {"only the aggregate's members count",
         [](QxMachine& m) {
             // This adapter stands outside the aggregate and is connected, yet network 3 must not
             // appear once an aggregate is present.
             m.adapters.append(switch_adapter("ib9", 3, {1}));
             auto* agg = new QxAggregateAdapter();
             agg->name = "agg0";
             agg->members.append(switch_adapter("ib0", 12, {1}));
             agg->members.append(switch_adapter("ib1", 34, {}));
             m.adapters.append(agg);
         },
         "12:1,34:0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto m = plain();
        c.build(*m);
        // The old content must be replaced, not extended. The row that expects an empty text would
        // otherwise still show it.
        string text("old");
        MachineConnectivityInfo(m.get(), text);
        EXPECT_STREQ(text.c_str(), c.text);
    }
}

TEST(QxstatusRecords, ConsumableResourceTexts) {
    struct Case {
        const char* name;
        int rset;
        int ib_kind;   // kind of the machine's one adapter, 0 for none
        const char* text;
        int flag1, startd, generated;
    };
    // An entry reads name(available,total), so gpu with 2 in total and 1 in use is gpu(1,2). The
    // star marks names absent from the scheduling list. With rset 1 the cpu figures come from the
    // cpu manager, 4, and carry no star; with rset 2 they come from the resource itself, 6, and
    // are marked like the others. RDMA is left out when the adapter has kind 144 or 145.
    const Case kCases[] = {
        {"cpus with the cpu manager's text", 1, 0, "ConsumableCpus(4,4) RDMA(2,2)* gpu(1,2)", 1, 0, 0},
        {"cpus as any resource", 2, 0, "ConsumableCpus(6,6)* RDMA(2,2)* gpu(1,2)", 1, 0, 0},
        {"RDMA hidden on InfiniBand", 2, 144, "ConsumableCpus(6,6)* gpu(1,2)", 1, 0, 0},
        {"RDMA hidden on the other InfiniBand kind", 2, 145, "ConsumableCpus(6,6)* gpu(1,2)", 1, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        reset_qxstatus_state();
        // Entered in capitals while the resource is gpu, so the missing star in the result shows
        // that case is ignored.
        qxs.schedule_by_resources_list.insert(string("GPU"));
        auto m = plain();
        m->rset_support_type = c.rset;
        m->cpuManager()->cpu_count = 4;
        if (c.ib_kind) {
            QxAdapter* a = adapter("ib0", "");
            a->kind = c.ib_kind;
            m->adapters.append(a);
        }
        m->resources.append(resource("ConsumableCpus", 6, 0));
        m->resources.append(resource("RDMA", 2, 0));
        m->resources.append(resource("gpu", 2, 1));
        // The same resource a second time; the expected texts contain it once.
        m->resources.append(resource("gpu", 2, 1));
        ShortRec s;
        CreateMachStatusShort(m.get(), &s.r, string());
        EXPECT_STREQ(s.r.consumable_resources, c.text);
        EXPECT_EQ(qxs.schedule_by_resources_flag1, c.flag1);
    }

    // The rows above leave flag1 at 1, so without this reset the check for 0 below would fail.
    reset_qxstatus_state();
    auto m = plain();
    // Both names are in the list, so neither gets a star. A plus sign marks the resource from the
    // startd and a less-than sign the generated one, and each of these marks sets its own flag.
    m->resources.append(resource("a", 1, 0, QxResource::FROM_STARTD));
    m->resources.append(resource("b", 1, 0, QxResource::GENERATED));
    qxs.schedule_by_resources_list.insert(string("a"));
    qxs.schedule_by_resources_list.insert(string("b"));
    ShortRec s;
    CreateMachStatusShort(m.get(), &s.r, string());
    EXPECT_STREQ(s.r.consumable_resources, "a(1,1)+ b(1,1)<");
    EXPECT_EQ(qxs.schedule_by_resources_flag1, 0);
    EXPECT_EQ(qxs.resources_from_startd, 1);
    EXPECT_EQ(qxs.resource_generated, 1);
}

TEST(QxstatusRecords, JoinsAreBoundedAndMarkedWhenCut) {
    Vector<string> items(0, 5);
    for (int i = 0; i < 400; ++i) items.insert(string::format("item%026d", i));
    char* joined = VectorStringToChar3(&items, 1);
    // A std::string must not be built from a null pointer, so the test stops here if there is no
    // result.
    ASSERT_NE(joined, nullptr);
    const std::string text(joined);
    // The joined text belongs to the caller and comes from the C allocator, hence free and not
    // delete.
    free(joined);
    EXPECT_LE(text.size(), static_cast<size_t>(kJoinLimit));
    // 30 + 153 x 53 = 8139 characters hold 154 items; the mark follows.
    EXPECT_EQ(text.size(), 8139u + strlen(kCutMark));
    EXPECT_EQ(text.substr(text.size() - strlen(kCutMark)), kCutMark);
    // Numbering starts at 0, so the 154th and last item that fits is number 153.
    EXPECT_NE(text.find("item00000000000000000000000153"), std::string::npos);
    EXPECT_EQ(text.find("item00000000000000000000000154"), std::string::npos);

    // A cut that leaves no room for the mark drops the last item whole.
    Vector<string> tight(0, 5);
    // With an indent of 0 nothing is put between the items, so both together have 8189 + 2 = 8191
    // characters, which is over the limit. The first item alone fits but leaves too little room
    // for the mark, so it goes too and the mark stands alone.
    tight.insert(string(std::string(8189, 'a').c_str()));
    tight.insert(string("bb"));
    joined = VectorStringToChar3(&tight, 0);
    EXPECT_STREQ(joined, kCutMark);
    free(joined);

    struct Case {
        const char* name;
        std::vector<const char*> words;
        int indent;
        const char* text;
    };
    // With an indent of 1 each item after the first follows a line break and 22 spaces, the width
    // of a label such as "VirtualMemory       = " in the long listing, so the values line up. No
    // separator follows the last item.
    const Case kCases[] = {
        {"concatenated", {"a\n", "b\n"}, 0, "a\nb\n"},
        {"one per line", {"a", "b"}, 1, "a\n                      b"},
        {"empty list", {}, 1, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Vector<string> v(0, 5);
        for (const char* w : c.words) v.insert(string(w));
        char* t = VectorStringToChar3(&v, c.indent);
        EXPECT_STREQ(t, c.text);
        free(t);
    }
    // A missing list gives a null pointer, while the empty list above gives an empty text that
    // still has to be freed.
    EXPECT_EQ(VectorStringToChar3(nullptr, 0), nullptr);

    // This join takes its separator and limit from the caller. Each item has 14 characters, so 200
    // of them with 199 spaces make 2999, the 200 x 15 - 1 expected below. A limit of 2048 has to
    // cover the mark as well, and 0 means no limit.
    Vector<string> res(0, 5);
    for (int i = 0; i < 200; ++i) res.insert(string::format("r%08d(1,1)", i));
    char* bounded = VectorStringToChar4(&res, " ", 2048);
    EXPECT_LE(strlen(bounded), 2048u);
    EXPECT_EQ(std::string(bounded).substr(strlen(bounded) - strlen(kCutMark)), kCutMark);
    free(bounded);
    char* whole = VectorStringToChar4(&res, " ", 0);
    EXPECT_EQ(strlen(whole), 200u * 15 - 1);
    free(whole);
}

TEST(QxstatusRecords, AdapterRecord) {
    auto m = plain();
    // The repeated eth0 is listed once and the adapter without a name is skipped. The aggregate
    // gets its own line, followed by one for each of its members. An adapter without an address
    // keeps the empty place between its commas.
    m->adapters.append(adapter("eth0", "10.0.0.1"));
    m->adapters.append(adapter("eth0", "10.0.0.1"));
    m->adapters.append(adapter("", "10.0.0.9"));
    auto* agg = new QxAggregateAdapter();
    agg->name = "agg0";
    agg->interface_address = "10.1.0.1";
    agg->members.append(switch_adapter("ib0", 1, {1}));
    agg->members.append(switch_adapter("ib1", 2, {1}));
    m->adapters.append(agg);
    ADAPTER_STATUS_LONG a{};
    CreateAdapterStatusLong(m.get(), &a);
    EXPECT_STREQ(a.adapters,
                 "eth0(ethernet,10.0.0.1,READY)\n"
                 "agg0(ethernet,10.1.0.1,READY)\n"
                 "ib0(infiniband,,READY,12/16 windows,network 1)\n"
                 "ib1(infiniband,,READY,12/16 windows,network 2)\n");

    auto bare = plain();
    bare->adapters.append(adapter("", "10.0.0.9"));
    // Fills the record a second time. The new machine has just a nameless adapter, so the listing
    // must say that none was found and show nothing of the four lines from before.
    CreateAdapterStatusLong(bare.get(), &a);
    ScopedLogCapture cap;
    // A null record prints nothing: the captured text holds one heading, from the next call.
    DisplayAdapterLongFormat(nullptr);
    DisplayAdapterLongFormat(&a);
    EXPECT_EQ(cap.text(), std::string(79, '=') + "\nm1\nNo adapter found\n\n");
    // The adapter record has no holder type like the other two, so it is released by hand, once,
    // after its last use.
    FreeAdapterStatusLong(&a);
}

TEST(QxstatusRecords, LongListingValues) {
    struct Case {
        const char* name;
        void (*set)(QxMachine&);
        const char* line;
    };
    // Each row changes at most one aspect of the plain machine and looks for a fragment of the
    // listing. A fragment starting with a line break fixes the label to the start of its line, and
    // the Mcms row spans three labels to show where the extra line belongs. A page count of 9
    // without a page size yields 0 b, as there is nothing to multiply it by.
    const Case kCases[] = {
        {"negative swap", [](QxMachine& m) { m.swap_space = -1; }, "VirtualMemory       = 0 kb\n"},
        {"memory", [](QxMachine& m) { m.real_memory = 2048; }, "Memory              = 2048 mb\n"},
        {"no large pages", [](QxMachine& m) { m.large_page_count = 9; }, "LargePageSize       = undefined\n"
                                                                           "LargePageMemory     = 0 b\n"},
        {"negative page size", [](QxMachine& m) { m.large_page_size = -4; }, "LargePageSize       = undefined\n"},
        {"huge page product saturates",
         [](QxMachine& m) {
             // 2^40 pages of 2^40 bytes would be 2^80, beyond a signed 64-bit integer. The product
             // stops at that type's maximum, just under 2^63, which is printed as 8.000 eb because
             // one eb here is 2^60.
             m.large_page_size = int64_t{1} << 40;
             m.large_page_count = int64_t{1} << 40;
         },
         "LargePageMemory     = 8.000 eb\n"},
        {"reservations permitted", [](QxMachine& m) { m.reservation_permitted = 5; }, "ReservationPermitted= T\n"},
        {"reservations refused", [](QxMachine& m) { m.reservation_permitted = 0; }, "ReservationPermitted= F\n"},
        {"no START", [](QxMachine&) {}, "\nSTART               = \n"},
        {"keyboard idle capped", [](QxMachine& m) { m.set_keyboard_idle(12000); }, "KeyboardIdle        = 9999\n"},
        {"Mcms line for MCM affinity", [](QxMachine& m) { m.rset_support_type = 0; },
         "RSetSupportType     = RSET_MCM_AFFINITY\nMcms                = \nSpeed"},
        {"SMT", [](QxMachine& m) { m.smt_state = 3; }, "SMT                 = Enabled\n"},
        {"provision node", [](QxMachine& m) { m.provision_node = 2; }, "ProvisionNode       = SHARE\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto m = plain();
        c.set(*m);
        LongRec l;
        CreateMachStatusLong(m.get(), &l.r, string(), MachineStatusCluster{});
        ScopedLogCapture cap;
        DisplayLongFormat(&l.r);
        EXPECT_NE(cap.text().find(c.line), std::string::npos) << cap.text();
    }
    // 68 lines, 69 with the Mcms line.
    auto m = plain();
    LongRec l;
    CreateMachStatusLong(m.get(), &l.r, string(), MachineStatusCluster{});
    ScopedLogCapture cap;
    DisplayLongFormat(&l.r);
    const std::string t = cap.text();
    // Counting line breaks catches a line that was added or lost, which the fragment searches
    // above would not notice.
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 68);
}

}  // namespace
