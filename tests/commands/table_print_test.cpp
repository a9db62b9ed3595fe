// Tests of table printing: column widening, cells, separators, the bounds
// of narrow columns and the exit status.
#include "support/TablePrint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "log/Printer.h"

namespace {

TEST(TablePrint, GetRcStartsAtZero) {
    // Runs first in this program: nothing has set the status yet.
    EXPECT_EQ(get_rc(), 0);
    set_rc(1);
    EXPECT_EQ(get_rc(), 1);
    set_rc(0);
}

TEST(TablePrint, ResizeKeepsTheSignAndGrowsTheMagnitude) {
    struct Case {
        const char* name;
        int width;
        const char* text;
        int want;
    };
    const Case kCases[] = {
        {"positive grows", 10, "fourteen chars", 14},
        {"negative keeps a wider width", -11, "four", -11},
        {"negative grows", -11, "twenty characters...", -20},
        {"zero counts as positive", 0, "Owner", 5},
        {"null text", 7, nullptr, 7},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DISPLAY_RECORD r;
        EXPECT_EQ(set_disp_rec(&r, "Hdr", 14, 3, c.width), c.width);
        EXPECT_EQ(resize_disp_rec(&r, c.text), c.want);
        EXPECT_EQ(r.width, c.want);
        EXPECT_STREQ(r.header, "Hdr");
    }
    struct NCase {
        int width, n, want;
    };
    const NCase kNCases[] = {{10, 12, 12}, {10, -12, 12}, {-11, 20, -20}, {-11, -4, -11}, {0, -3, 3}, {5, INT_MIN, INT_MAX}};
    for (const NCase& c : kNCases) {
        SCOPED_TRACE(std::to_string(c.width) + " by " + std::to_string(c.n));
        DISPLAY_RECORD r = {"h", 0, 0, c.width};
        resize_disp_rec(&r, c.n);
        EXPECT_EQ(r.width, c.want);
    }
}

TEST(TablePrint, CellsAndSeparators) {
    struct Case {
        const char* name;
        int width;
        const char* text;
        int right;
        const char* want;
    };
    const Case kCases[] = {
        {"cut to the width", 5, "eightlet", 0, "eight"},
        {"never cut with a negative width", -5, "eightlet", 0, "eightlet"},
        {"padded on the right", 5, "ab", 0, "ab   "},
        {"right-justified", 5, "ab", 1, "   ab"},
        {"right-justified and cut", 3, "abcdef", 1, "abc"},
        {"negative right-justified", -4, "ab", 1, "  ab"},
        {"no width", 0, "as it is", 0, "as it is"},
        {"no width right", 0, "as it is", 7, "as it is"},
        {"null text", 3, nullptr, 0, "   "},
        {"percent signs are text", 4, "%s%d", 0, "%s%d"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DISPLAY_RECORD r = {"h", 0, 0, c.width};
        string cell("previous content");
        print_with_width(cell, &r, c.text, c.right);
        EXPECT_STREQ(cell.c_str(), c.want);
    }
    struct SCase {
        int width;
        const char* piece;
        std::string want;
    };
    const SCase kSeps[] = {{0, "-", "-"}, {1, "-", "-"}, {-12, "-", std::string(12, '-')}, {3, "=+", "=+=+=+"}};
    for (const SCase& c : kSeps) {
        SCOPED_TRACE(c.width);
        DISPLAY_RECORD r = {"h", 0, 0, c.width};
        string cell("x");
        print_separator(cell, &r, c.piece);
        EXPECT_EQ(std::string(cell.c_str()), c.want);
    }
}

TEST(TablePrint, WideningFirstKeepsLongValuesWhole) {
    DISPLAY_RECORD r = {"Id", 0, 0, 4};
    const char* rows[] = {"n1.1.0", "node12.lab.33.0"};
    for (const char* row : rows) resize_disp_rec(&r, row);
    resize_disp_rec(&r, r.header);
    string cell;
    print_with_width(cell, &r, rows[1], 0);
    EXPECT_STREQ(cell.c_str(), "node12.lab.33.0");
    print_with_width(cell, &r, rows[0], 0);
    EXPECT_STREQ(cell.c_str(), "n1.1.0         ");
}

TEST(TablePrint, Bounds) {
    EXPECT_EQ(z_imax(-3, 5), -1);
    EXPECT_EQ(z_imax(7, 5), 5);
    EXPECT_EQ(z_imax(2, 5), 2);
    EXPECT_EQ(p_imax(-3, 5), 0);
    EXPECT_EQ(p_imax(7, 5), 5);
    EXPECT_EQ(p_dmax(2.5, 1.0), 1.0);
    EXPECT_EQ(p_dmax(-0.5, 1.0), 0.0);
    EXPECT_EQ(p_dmax(0.25, 1.0), 0.25);
    EXPECT_EQ(x_imax(-20, 100), -10);
    EXPECT_EQ(x_imax(-5, 100), -5);
    EXPECT_EQ(x_imax(3, 100), 3);
    EXPECT_EQ(x_imax(300, 100), 100);
    EXPECT_EQ(x_imax(-20, 15), -1);   // -(15/10) truncates to -1
}

TEST(TablePrint, LinesAndHeadersThroughTheCatalogue) {
    {
        ScopedLogCapture cap;
        print_line("Id   Owner");
        NewLine();
        EXPECT_EQ(cap.text(), "Id   Owner\n\n");
        DISPLAY_RECORD r = {"Owner", 14, 500, 8};
        EXPECT_STREQ(disp_rec_header(&r), "Owner");
    }
    char dir[] = "/tmp/qxtblXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/quorx.cat";
    std::ofstream(path) << "14 500 Besitzer\n15 6 > %1$s\\n\n";
    ScopedLogCapture cap;
    ASSERT_TRUE(Printer::defPrinter()->catalog(path.c_str(), "qxt"));
    DISPLAY_RECORD r = {"Owner", 14, 500, 8};
    EXPECT_STREQ(disp_rec_header(&r), "Besitzer");
    print_line("row");
    EXPECT_EQ(cap.text(), "> row\n");
    remove(path.c_str());
    rmdir(dir);
}

}  // namespace
