// Logging: flag masks, catalogue texts, fatal errors.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log/Catalog.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "log/QxExcept.h"

// Each row sets the printer's two flag words and the line's two, then checks that the text written
// and the answer of dprintf_flag_is_set agree. One common bit in the same word is enough, D_ALWAYS
// needs none, and D_CATALOG does not count even when both sides have it.
TEST(Dprintfx, MaskSelectsLines) {
    struct Case {
        const char* name;
        unsigned on1, on2;      // printer flags
        unsigned f1, f2;        // line flags
        bool written;
    };
    const Case kCases[] = {
        {"always is always written", 0, 0, D_ALWAYS, 0, true},
        {"first word bit off", 0, 0, D_LOCKING, 0, false},
        {"first word bit on", D_LOCKING, 0, D_LOCKING, 0, true},
        {"second word bit on", 0, D2_REFCOUNT, 0, D2_REFCOUNT, true},
        {"second word other bit", 0, D2_FAIRSHARE, 0, D2_REFCOUNT, false},
        {"either bit of a mask", D_QUEUES, 0, 0x2020000, 0, true},
        {"catalogue bit alone enables nothing", D_CATALOG, 0, D_CATALOG, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture cap(c.on1, c.on2);
        dprintfx(c.f1, c.f2, "x=%d\n", 7);
        EXPECT_EQ(cap.text(), c.written ? "x=7\n" : "");
        EXPECT_EQ(dprintf_flag_is_set(c.f1, c.f2), c.written ? 1 : 0);
    }
}

TEST(Dprintfx, NoPrinterDropsLines) {
    // setDefPrinter hands back the previous printer, which must be put back at the end or later
    // tests would run without one. With no printer even D_ALWAYS reports 0.
    Printer* old = Printer::setDefPrinter(nullptr);
    dprintfx(D_ALWAYS, 0, "dropped\n");
    EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS, 0), 0);
    Printer::setDefPrinter(old);
}

TEST(Dprintfx, DisabledPrintingWritesNothing) {
    ScopedLogCapture cap(0, 0);
    // Lines printed while printing is off are dropped, not held back: "gone" does not appear once
    // it is on again.
    Printer::disablePrint();
    dprintfx(D_ALWAYS, 0, "gone\n");
    Printer::enablePrint();
    dprintfx(D_ALWAYS, 0, "back\n");
    EXPECT_EQ(cap.text(), "back\n");
}

// The flag test follows the default printer: its swap, its flag changes,
// printing turned off.
TEST(Dprintfx, TheFlagTestFollowsTheDefaultPrinter) {
    ScopedLogCapture outer(0, 0);
    EXPECT_EQ(dprintf_flag_is_set(D_LOCKING, 0), 0);
    Printer::defPrinter()->set_debug_flags(D_LOCKING, D2_REFCOUNT);
    EXPECT_EQ(dprintf_flag_is_set(D_LOCKING, 0), 1);
    EXPECT_EQ(dprintf_flag_is_set(0, D2_REFCOUNT), 1);
    {
        // The inner capture becomes the default printer with D_QUEUES alone, so the answer for
        // D_LOCKING falls from 1 to 0. When it ends, the outer one is the default again with the
        // flags set above, and "here" reaches it.
        ScopedLogCapture inner(D_QUEUES, 0);
        EXPECT_EQ(dprintf_flag_is_set(D_LOCKING, 0), 0);
        dprintfx(D_LOCKING, 0, "not here\n");
        EXPECT_EQ(inner.text(), "");
    }
    dprintfx(D_LOCKING, 0, "here\n");
    EXPECT_EQ(outer.text(), "here\n");
    Printer other(std::make_unique<PrinterToBuffer>(), D_LOCKING);
    other.set_debug_flags(0, 0);   // not the default: the gate stays
    EXPECT_EQ(dprintf_flag_is_set(D_LOCKING, 0), 1);
    // Turning printing off overrides the flags, D_ALWAYS included. It must be turned on again, as
    // the switch is not tied to either capture.
    Printer::disablePrint();
    EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS, 0), 0);
    Printer::enablePrint();
    EXPECT_EQ(dprintf_flag_is_set(D_ALWAYS, 0), 1);
}

// Captures come and go while other threads print: every line reaches one
// printer whole, and no printer is used after its capture ended.
TEST(Dprintfx, CapturesMayBeSwappedWhileThreadsPrint) {
    // The default printer between rounds. Its flags are zero, so the threads' D_LOCKING lines are
    // dropped there and its text must still be empty at the end. It is declared before the threads
    // and outlives them.
    ScopedLogCapture quiet(0, 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> printers;
    for (int t = 0; t < 3; ++t)
        printers.emplace_back([&stop] {
            while (!stop.load()) {
                dprintfx(D_LOCKING, 0, "tick %d\n", 1);
                // With D_CATALOG the set and message numbers come before the default text; here
                // both are 1, and the line comes out as "tock 2".
                dprintfx(D_LOCKING | D_CATALOG, 0, 1, 1, "tock %1$d\n", 2);
            }
        });
    for (int round = 0; round < 200; ++round) {
        ScopedLogCapture cap(D_LOCKING, 0);
        // The test's own line makes sure that each round has something to check, even if no thread
        // prints in time.
        dprintfx(D_LOCKING, 0, "tick %d\n", 1);
        const std::string text = cap.text();
        for (size_t at = 0; at < text.size();) {
            // Walks the captured text line by line. A missing newline, or a line that is neither
            // of the two expected, means that output of two threads was mixed or cut.
            size_t nl = text.find('\n', at);
            ASSERT_NE(nl, std::string::npos);
            std::string line = text.substr(at, nl - at);
            ASSERT_TRUE(line == "tick 1" || line == "tock 2") << line;
            at = nl + 1;
        }
    }
    // The threads loop until they see this flag, so it must be set before the joins; the quiet
    // capture is read only after them.
    stop = true;
    for (std::thread& t : printers) t.join();
    EXPECT_EQ(quiet.text(), "");
}

class CatalogFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time from sharing a
        // file.
        path_ = ::testing::TempDir() + "/quorx_test_" + std::to_string(getpid()) + ".cat";
        std::ofstream out(path_);
        // An entry is a set number, a message number and the text. The doubled backslash puts a
        // literal \n into the file, which loading turns into a newline, while the plain \n ends
        // the entry. Message 3 is left out on purpose, for the test of a text that is not found.
        out << "# test catalogue\n"
            << "28 1 %1$s: Filter (from catalogue) stopped it.\\n\n"
            << "\n"
            << "28 2 second %2$d then %1$s\\n\n"
            << "28 4 %1$s: text %2$s\\n\n"
            << "28 5 %1$s: %3$s past the arguments\\n\n"
            << "28 6 only %2$s\\n\n"
            << "28 7 %1$s: torn %\n";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_F(CatalogFile, CatalogueTextReplacesDefault) {
    ScopedLogCapture cap(0, 0);
    // The catalogue is loaded into the current default printer, so the capture has to exist first.
    ASSERT_TRUE(Printer::defPrinter()->catalog(path_.c_str(), "Quorix"));
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 1, "%1$s: Filter prevented transaction from executing.\n", "cmd");
    // The catalogue text may take the arguments in another order: %2$d reads 5 and %1$s reads "a",
    // giving "second 5 then a".
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 2, "default %1$s %2$d\n", "a", 5);
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 3, "%1$s: not in catalogue %2$d\n", "cmd", 9);
    EXPECT_EQ(cap.text(),
              "cmd: Filter (from catalogue) stopped it.\n"
              "second 5 then a\n"
              "cmd: not in catalogue 9\n");
}

// A site's catalogue may be wrong: a text reading other arguments than the
// program passes (a letter taken for a text ended the program) gives way to
// the default text; one reading fewer of the same kinds is used.
TEST_F(CatalogFile, ATextAskingForOtherArgumentsGivesWayToTheDefault) {
    ScopedLogCapture cap(0, 0);
    ASSERT_TRUE(Printer::defPrinter()->catalog(path_.c_str(), "Quorix"));
    // Message 4 reads argument 2 as a string where a character is passed, message 5 reads a third
    // argument where two are passed, and message 7 ends in a lone percent sign; all three fall
    // back. Message 6 skips argument 1 but reads argument 2 with the right kind, so it is used.
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 4, "%1$s: letter -%2$c\n", "cmd", 'x');
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 5, "%1$s: %2$s default\n", "cmd", "two");
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 6, "%1$s then %2$s\n", "one", "two");
    dprintfx(D_ALWAYS | D_CATALOG, 0, 28, 7, "%1$s: whole\n", "cmd");
    EXPECT_EQ(cap.text(), "cmd: letter -x\ncmd: two default\nonly two\ncmd: whole\n");
}

TEST(Catalog, MissingOrMalformedFileKeepsDefaults) {
    Catalog c;
    std::string err;
    EXPECT_FALSE(c.load("/nonexistent/quorx.cat", &err));
    EXPECT_NE(err.find("cannot open"), std::string::npos);

    // The stream that writes this file is a temporary, destroyed at the end of its statement, so
    // the text is on disk before load reads it.
    std::string bad = ::testing::TempDir() + "/bad_" + std::to_string(getpid()) + ".cat";
    { std::ofstream(bad) << "28 x text\n"; }
    EXPECT_FALSE(c.load(bad.c_str(), &err));
    EXPECT_NE(err.find(":1:"), std::string::npos);
    EXPECT_EQ(c.size(), 0u);
    std::remove(bad.c_str());
}

TEST(Catalog, Unescape) {
    // Known escapes are translated, while an unknown one such as \q keeps its backslash.
    EXPECT_EQ(Catalog::unescape("a\\nb\\tc\\\\d\\\"e\\q"), "a\nb\tc\\d\"e\\q");
}

TEST(DebugFlags, ParseNamesAndNumbers) {
    unsigned f1, f2;
    std::string bad;
    // Names match in either case, a bare number goes to the first word and the prefix 2: sends one
    // to the second. D_REFCOUNT also lands in the second word, so the results are 0x20021 and
    // 0x202.
    EXPECT_TRUE(parse_debug_flags("D_ALWAYS d_locking 0x20000 2:0x200 D_REFCOUNT", &f1, &f2, &bad));
    EXPECT_EQ(f1, 0x1u | 0x20u | 0x20000u);
    EXPECT_EQ(f2, 0x200u | 0x2u);
    // Bad words are collected with a space between them while the good ones still count. The first
    // word is then 0x20 alone, so nothing is left over from the call before.
    EXPECT_FALSE(parse_debug_flags("D_LOCKING D_NOSUCH 12zz", &f1, &f2, &bad));
    EXPECT_EQ(bad, "D_NOSUCH 12zz");
    EXPECT_EQ(f1, 0x20u);
}

TEST(LogFile, LinesAreStampedAndAppended) {
    std::string path = ::testing::TempDir() + "/log_" + std::to_string(getpid());
    {
        Printer p(std::make_unique<PrinterToFile>(path.c_str(), true), 0);
        Printer* old = Printer::setDefPrinter(&p);
        // The stamp belongs to a line, not to a call: "two " opens the second line and the next
        // call finishes it without another stamp.
        dprintfx(D_ALWAYS, 0, "one\ntwo ");
        dprintfx(D_ALWAYS, 0, "still two\n");
        // The printer dies at the end of this block, so the old default must be back before then.
        // The file is read only after that.
        Printer::setDefPrinter(old);
    }
    std::ifstream in(path);
    std::string l1, l2;
    std::getline(in, l1);
    std::getline(in, l2);
    // The prefix is 15 characters long: 6 for the date with its space and 9 for the time with its
    // space.
    EXPECT_EQ(l1.substr(15), "one");          // "MM/DD HH:MM:SS " prefix
    EXPECT_EQ(l2.substr(15), "two still two");
    std::remove(path.c_str());
}

TEST(QxExceptDeath, StoresFileAndLineAndEnds) {
    // The statement runs in a child process, and only its standard error is matched, so the
    // message must get there although a capture is the default printer. The line number is left
    // open in the pattern so that edits above do not break the test.
    EXPECT_DEATH(
        {
            ScopedLogCapture cap(0, 0);
            QX_EXCEPT("No storage for creation of ClassRec %s", "small");
        },
        "internal error at .*log_test.cpp:[0-9]+: No storage for creation of ClassRec small");
}
