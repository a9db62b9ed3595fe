// qxstatus's table cells and order: state abbreviations, load formats, width flags, -f/-r cells, summaries.
#include "qxstatus_fixture.h"

using namespace qxstatus_test;

namespace {

// The three texts are heap copies, and a null argument stays null, which the sorting test uses for
// a nameless machine. The other fields start at zero, except startd_avail, which is 1 so that a
// name carries no down mark unless a test clears it.
MACH_STATUS_SHORT* record(const char* name, const char* arch, const char* opsys) {
    auto* r = new MACH_STATUS_SHORT{};
    r->name = name ? strdup(name) : nullptr;
    r->arch = arch ? strdup(arch) : nullptr;
    r->opsys = opsys ? strdup(opsys) : nullptr;
    r->startd_avail = 1;
    return r;
}

// Owns the records of one test. FreeMachStatusShort has to run before delete because it still
// reads the struct. The destructor frees through raw pointers, so copying a Records would free
// each record twice.
struct Records {
    std::vector<MACH_STATUS_SHORT*> v;
    ~Records() {
        for (MACH_STATUS_SHORT* r : v) {
            FreeMachStatusShort(r);
            delete r;
        }
    }
};

// The one row that DisplayShortFormat prints for `r`, after the flags.
std::string standard_row(MACH_STATUS_SHORT* r) {
    // The order matters: the flags are worked out from the records to be shown, the display
    // records are set up after them, and only then is the row printed. The capture opens last, so
    // it holds the row alone.
    MACH_STATUS_SHORT* one[] = {r};
    Set_ShortFormat_Flags(one, 1);
    init_default_disp_recs();
    ScopedLogCapture cap;
    DisplayShortFormat(kModeRow, r);
    return cap.text();
}

TEST(QxstatusTables, ShortenState) {
    struct Case {
        const char* state;
        const char* shown;
    };
    // Case is ignored but the whole word has to match: "RUNNING" gives "Run", while "Drain" is not
    // taken for "Draining". Null gives the same mark as an unknown word. The backslashes between
    // the question marks keep a compiler from reading a trigraph in the text.
    const Case kCases[] = {
        {"running", "Run"},     {"RUNNING", "Run"},     {"Suspend", "Suspnd"}, {"Checkpointing", "Ckpt"},
        {"Drained", "Drned"},   {"Draining", "Drning"}, {"Reserved", "Resrvd"}, {"Drain", "(?\?\?)"},
        {"Unknown", "(?\?\?)"},   {"Flushing", "(?\?\?)"},  {nullptr, "(?\?\?)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.state ? c.state : "null");
        EXPECT_STREQ(ShortenState(c.state), c.shown);
    }
}

TEST(QxstatusTables, StandardRowCells) {
    struct Case {
        const char* name;
        double load;
        int jobs;
        int idle;
        const char* row;
    };
    // The load loses decimals as it grows so that it keeps to five characters: 5.5 gives 5.50,
    // 150.26 gives 150.3, 2500 has no decimals and 123456 stops at 99999. 99.99 already takes the
    // one-decimal form and rounds to 100.0. Negative counts show as 0. A count of 10000 widens the
    // count columns, and 5000000 is cut to 999999.
    const Case kCases[] = {
        {"small load", 5.5, 1, 9999, "n1                        (?\?\?)     1   0 (?\?\?)    0 5.50  9999 x86       Linux    \n"},
        {"tenths", 150.26, 0, 0, "n1                        (?\?\?)     0   0 (?\?\?)    0 150.3    0 x86       Linux    \n"},
        {"whole", 2500, 0, 0, "n1                        (?\?\?)     0   0 (?\?\?)    0 2500     0 x86       Linux    \n"},
        {"exactly 99.99", 99.99, 0, 0, "n1                        (?\?\?)     0   0 (?\?\?)    0 100.0    0 x86       Linux    \n"},
        {"capped", 123456, 0, 0, "n1                        (?\?\?)     0   0 (?\?\?)    0 99999    0 x86       Linux    \n"},
        {"negative count", 0, -4, -1, "n1                        (?\?\?)     0   0 (?\?\?)    0 0.00     0 x86       Linux    \n"},
        {"wide counts", 0, 10000, 0,
         "n1                        (?\?\?)   10000      0 (?\?\?)       0 0.00     0 x86       Linux    \n"},
        {"count cap", 0, 5000000, 0,
         "n1                        (?\?\?)  999999      0 (?\?\?)       0 0.00     0 x86       Linux    \n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Options and column widths are shared state, so each case starts from a reset; otherwise
        // the wide columns of one case could show up in the next.
        reset_qxstatus_state();
        Records rs;
        rs.v.push_back(record("n1", "x86", "Linux"));
        rs.v[0]->load_avg = c.load;
        rs.v[0]->total_jobs = c.jobs;
        rs.v[0]->keyboard_idle = c.idle;
        EXPECT_EQ(standard_row(rs.v[0]), c.row);
    }
}

TEST(QxstatusTables, MarkedNames) {
    struct Case {
        const char* name;
        int length;
        int startd_avail;
        int wide;
        std::string shown;
    };
    const std::string a35(35, 'a');
    // A name cell holds 30 characters, marks included. With 35 letters, 29 remain before "-", or
    // 28 before "-#" when the startd is down. 29 letters and "#" just fit, and so do 30 letters
    // without a mark. With the wide option the result is 36 characters long.
    const Case kCases[] = {
        {"long name, startd up", 35, 1, 0, std::string(29, 'a') + "-"},
        {"long name, startd down", 35, 0, 0, std::string(28, 'a') + "-#"},
        {"29 characters, startd down", 29, 0, 0, std::string(29, 'a') + "#"},
        {"30 characters, startd up", 30, 1, 0, std::string(30, 'a')},
        {"-W never cuts", 35, 0, 1, a35 + "#"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        reset_qxstatus_state();
        qxs.W_option = c.wide;
        Records rs;
        rs.v.push_back(record(std::string(c.length, 'a').c_str(), "x", "y"));
        rs.v[0]->startd_avail = c.startd_avail;
        EXPECT_STREQ(marked_name(rs.v[0]).c_str(), c.shown.c_str());
    }
}

TEST(QxstatusTables, FieldCellsAndWidthFlags) {
    struct Case {
        const char* name;
        int64_t swap;
        double load;
        const char* state;
        const char* f_row;
        const char* r_row;
    };
    // 5000000000 does not fit in 32 bits, and its -f cell grows from 13 to 21 characters. A load
    // of 999.99 keeps two decimals, while 1500 turns to exponent form. The -f row shortens the
    // state to "Drning"; the -r row keeps "Draining" and puts "!" between values without padding.
    const Case kCases[] = {
        {"32-bit amounts", 4096, 0.25, "Draining", "4096         0.25    Drning  \n", "4096!0.25!Draining\n"},
        {"64-bit swap", 5000000000LL, 999.99, "Idle", "5000000000           999.99  Idle    \n",
         "5000000000!999.99!Idle\n"},
        {"large load", -1, 1500, "Idle", "-1           1.50e+03    Idle    \n", "-1!1.50e+03!Idle\n"},
    };
    // The order of these codes is the order of the cells in both kinds of row.
    int codes[] = {qxstatus_category("v"), qxstatus_category("l"), qxstatus_category("scs")};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        reset_qxstatus_state();
        Records rs;
        rs.v.push_back(record("n1", "x", "y"));
        rs.v[0]->virtual_memory = c.swap;
        rs.v[0]->load_avg = c.load;
        rs.v[0]->schedd_state = strdup(c.state);
        Set_F_FORMAT_Flags(rs.v.data(), 1);
        init_default_disp_recs();
        ScopedLogCapture cap;
        DisplayUser_F_Format(kModeRow, codes, 3, rs.v[0]);
        EXPECT_EQ(cap.text(), c.f_row);
        // Drops the -f row, so that the next comparison sees only what the -r call prints.
        cap.clear();
        DisplayUser_R_Format(codes, 3, rs.v[0]);
        EXPECT_EQ(cap.text(), c.r_row);
    }
    EXPECT_EQ(qxstatus_category("N"), -1);
    EXPECT_EQ(qxstatus_category("X"), 524288);
}

TEST(QxstatusTables, RecordOrder) {
    Records rs;
    rs.v.push_back(record("b", "x86", "Linux"));
    rs.v.push_back(record("a", "x86", "Linux"));
    rs.v.push_back(record("c", "ppc", "Linux"));
    rs.v.push_back(record("d", "x86", "AIX"));
    rs.v.push_back(record(nullptr, "x86", "AIX"));
    qsort(rs.v.data(), rs.v.size(), sizeof(MACH_STATUS_SHORT*), Name_Comp);
    std::string order;
    for (MACH_STATUS_SHORT* r : rs.v) order += r->name ? r->name : "-";
    // The architecture decides first (ppc before x86), then the system (AIX before Linux), then
    // the name. The nameless record ties on the first two with "d", and either order of that pair
    // is accepted.
    EXPECT_TRUE(order == "cd-ab" || order == "c-dab") << order;
}

TEST(QxstatusTables, ArchitectureSummaryOrder) {
    // Only a machine with both words empty counts as unknown; an empty architecture with a system
    // keeps an entry of its own, "/Linux".
    const std::pair<const char*, const char*> kMachines[] = {
        {"x86", "Linux"}, {"", ""}, {"ppc", "Linux"}, {"x86", "Linux"}, {"", ""}, {"x86", "Linux"}, {"", "Linux"}};
    ArchSummary arch;
    // Keeps the machines alive until the summary has been checked, as the summary is built from
    // raw pointers to them.
    std::vector<std::unique_ptr<QxMachine>> keep;
    for (const auto& [a, o] : kMachines) {
        keep.push_back(make_machine({"m", a, o, "Idle", 1, 0, 2, 0, 0}));
        EXPECT_EQ(AppendToArchOpsysSummary(keep.back().get(), arch), 0);
    }
    // The loop below indexes kExpect by the size of arch, so a larger summary must stop the test
    // here. The unknown entry comes first although it was met second.
    ASSERT_EQ(arch.size(), 4u);
    const std::pair<const char*, int> kExpect[] = {{"Unknown Arch", 2}, {"x86/Linux", 3}, {"ppc/Linux", 1}, {"/Linux", 1}};
    for (size_t i = 0; i < arch.size(); ++i) {
        SCOPED_TRACE(kExpect[i].first);
        EXPECT_STREQ(arch[i].name.c_str(), kExpect[i].first);
        EXPECT_EQ(arch[i].machines, kExpect[i].second);
        // Each machine is made with 2 jobs, so x86/Linux with 3 machines has to show 6.
        EXPECT_EQ(arch[i].jobs, 2 * kExpect[i].second);
    }
}

TEST(QxstatusTables, SameMachine) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // Case is ignored, and a short name matches the same host with a domain. Two different domains
    // do not match, and neither does a mere prefix such as n1 of n10. Only b may be null, because
    // the trace label builds a string from a unchecked.
    const Case kCases[] = {
        {"n1", "n1", true},     {"n1", "N1", true},          {"n1", "n1.lab", true},
        {"n1.lab", "n1.other", false}, {"n1", "n10", false}, {"n1", nullptr, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " " + (c.b ? c.b : "null"));
        EXPECT_EQ(same_machine(c.a, c.b), c.same);
    }
}

}  // namespace
