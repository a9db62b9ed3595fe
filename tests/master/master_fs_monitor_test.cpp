// The file-system monitor: the hysteresis of one threshold, the grouping of directories by file system, and the
// master with its real daemons on a directory whose free space the test feeds.
#include <gtest/gtest.h>
#include <sys/vfs.h>

#include "daemon/DaemonTestUtil.h"
#include "master/FileSystemMonitor.h"
#include "master/MasterSandbox.h"
#include "master/Threshhold.h"

using master_test::MasterSandbox;
using master_test::read_file;
using master_test::wait_until;

namespace {

// Records which action each reading ran.
class Recorder : public Threshhold {
public:
    Recorder(int64_t low, int64_t high) : Threshhold(nullptr, "File System Size", "B", low, high) {}
    void lowAction(string&) override { actions += "L"; }
    void highAction(string&) override { actions += "H"; }
    // Grows over the recorder's whole life; the test compares its length before and after a
    // reading to see what that reading ran.
    std::string actions;
};

}   // namespace

TEST(Threshhold, HysteresisBetweenTheLowAndTheHighValue) {
    // The LL suffix makes the products below 64-bit: 10 * GB would overflow an int.
    constexpr int64_t GB = 1LL << 30;
    struct Case {
        const char* name;
        int64_t low, high;
        std::vector<int64_t> readings;
        const char* actions;   // one letter per reading: L low, H high, - nothing
    };
    // With 60 and 120, a reading of 50 runs the low action, a second 50 runs nothing, and 100 and
    // 110 change nothing; 121 then runs the high action. The limits themselves do not count as
    // crossed: 60 and 120 give "-", 59 and 121 act. A high first reading runs nothing, as the 12
    // GB in the last row shows, because the high action needs a low one before it. Cut to 32
    // unsigned bits, 12 GB would be 0 and run the low action at once.
    const Case kCases[] = {
        {"down, stay, up", 60, 120, {100, 50, 50, 150}, "-L-H"},
        {"equal values run nothing", 60, 120, {60, 59, 120, 121}, "-L-H"},
        {"first reading below", 60, 120, {10, 130}, "LH"},
        {"between the values after a low", 60, 120, {50, 100, 110, 50, 121}, "L---H"},
        {"beyond 32 bits", 10 * GB, 11 * GB, {12 * GB, 9 * GB, 12 * GB}, "-LH"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, since a threshold remembers which side it last acted on.
        Recorder t(c.low, c.high);
        std::string got;
        string d("description");
        for (int64_t r : c.readings) {
            size_t before = t.actions.size();
            t.check(r, d);
            // Takes every letter the reading added, so a reading that ran both actions would
            // lengthen the string and fail the comparison.
            got += t.actions.size() > before ? t.actions.substr(before) : "-";
        }
        EXPECT_EQ(got, c.actions);
    }
}

TEST(FileSystemMonitor, DirectoriesOfOneFileSystemShareOneMonitor) {
    char a[] = "/tmp/qx-fsmon-XXXXXX";
    // mkdtemp replaces the X's in place, so the name has to be a writable array; the later paths
    // are built from the result.
    ASSERT_NE(::mkdtemp(a), nullptr);
    const std::string sub = std::string(a) + "/spool";
    ::mkdir(sub.c_str(), 0755);
    // Both create calls return the same object, so the cleanup deletes what the list holds, once
    // per entry, and not m1 and m2.
    UiList<FileSystemMonitor> sizes;
    string d1(a), d2(sub.c_str()), missing("/nonexistent/qx-dir");
    FileSystemMonitor* m1 = FileSystemSizeMonitor::create(d1, sizes);
    FileSystemMonitor* m2 = FileSystemSizeMonitor::create(d2, sizes);
    // A directory that does not exist gives no monitor and adds nothing to the list, which the
    // count of 1 below confirms.
    EXPECT_EQ(FileSystemSizeMonitor::create(missing, sizes), nullptr);
    ASSERT_NE(m1, nullptr);
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(sizes.count, 1);
    EXPECT_NE(std::string(m1->description().c_str()).find(std::string("Directory(ies) =") + a + ", " + sub),
              std::string::npos)
        << m1->description().c_str();
    while (FileSystemMonitor* m = sizes.delete_first()) delete m;
    ::rmdir(sub.c_str());
    ::rmdir(a);
}

namespace {

constexpr long long MB = 1LL << 20;

// Runs the master with a real negotiator, schedd and startd in one sandbox directory. A test
// writes a free-space figure with feed, then waits for the mails and log lines that the monitor's
// next passes cause.
class MasterFsMonitor : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        // Written before the master starts, so the figure is in place for the first pass; 100 MB
        // is above all the limits below.
        feed(100 * MB);
        box_.program(QX_FS_MASTER_BIN);
        box_.real_daemons(QX_NEGOTIATOR_BIN, QX_SCHEDD_BIN, QX_STARTD_BIN, daemon_test::PrivateMunge::get().socket());
        box_.set("MASTER", QX_FS_MASTER_BIN);
        box_.set("SPOOL", box_.dir());
        box_.set("EXECUTE", box_.dir());
        box_.set("FS_INTERVAL", "1");
        // The three ranges do not overlap, so one figure can cross one threshold alone: 28 MB is
        // below Notify's 30 but above Suspend's 20, and 32 MB is above Suspend's 25 but below
        // Notify's 40.
        box_.set("FS_NOTIFY", "30MB, 40MB");
        box_.set("FS_SUSPEND", "20MB, 25MB");
        box_.set("FS_TERMINATE", "5MB, 10MB");
        // Far below the 1000000 that feed writes after the byte count, so the inode thresholds
        // stay out of the test.
        for (const char* k : {"INODE_NOTIFY", "INODE_SUSPEND", "INODE_TERMINATE"}) box_.set(k, "1, 2");
        box_.start({"-f", "-t"});
        // The test lowers the figure after the negotiator has seen the schedd, so that a drain
        // does not meet a cluster still starting.
        ASSERT_TRUE(wait_until(
            [&] { return log("NEGOTIATORLog").find("Schedd on machine localhost is up") != std::string::npos; },
            30000))
            << box_.out();
    }
    // GoogleTest runs this after a failed ASSERT too, so a test that stops half way still has its
    // master ended.
    void TearDown() override {
        box_.signal(SIGTERM);
        box_.wait_exit(30000);
    }
    // The monitor's next pass reads this many free bytes in the sandbox.
    void feed(long long bytes) {
        // The temporary stream closes at the end of this statement, so the text is complete before
        // the rename. The rename swaps the file in one step, and a pass reads the old line or the
        // new one, not half of one.
        std::ofstream(box_.dir() + "/.qx_fs_free.tmp") << bytes << " 1000000\n";
        ::rename((box_.dir() + "/.qx_fs_free.tmp").c_str(), (box_.dir() + "/.qx_fs_free").c_str());
    }
    std::string log(const std::string& name) const { return read_file(box_.dir() + "/" + name); }
    int mails_with(const std::string& subject) const {
        int n = 0;
        // The newline ends the match at the end of the subject, so a longer subject with the same
        // beginning is not counted.
        for (const std::string& m : box_.mails())
            if (m.find("Subject: " + subject + "\n") != std::string::npos) ++n;
        return n;
    }
    // Counts all mails since the start, not those since the last feed: waiting for a second mail
    // of one subject needs n = 2.
    bool mailed(const std::string& subject, int n = 1) {
        return wait_until([&] { return mails_with(subject) >= n; }, 15000);
    }
    // Gives the first match, or an empty string, in which the callers' searches then fail.
    std::string mail_of(const std::string& subject) const {
        for (const std::string& m : box_.mails())
            if (m.find("Subject: " + subject + "\n") != std::string::npos) return m;
        return "";
    }

    MasterSandbox box_;
};

}   // namespace

// Free space falls through Notify and Suspend and comes back: each crossing
// mails once, the Suspend drains the startd and stops the logs and resumes
// both, readings between the two values change nothing; Terminate ends the
// master.
TEST_F(MasterFsMonitor, ThresholdsFireBothWaysWithTheirMailsDrainsAndLogs) {
    feed(28 * MB);
    ASSERT_TRUE(mailed("File System Size Low")) << box_.out();
    EXPECT_NE(mail_of("File System Size Low").find("has fallen below the specified lower Notify threshhold of 30.00 MB"),
              std::string::npos)
        << mail_of("File System Size Low");

    feed(15 * MB);
    ASSERT_TRUE(mailed("Quorix suspended")) << box_.out();
    const std::string suspended = mail_of("Quorix suspended");
    for (const char* line : {"\nQuorix logs are being stopped", "\nSchedd is being drained", "\nStartd is being drained"})
        EXPECT_NE(suspended.find(line), std::string::npos) << line << suspended;
    EXPECT_TRUE(box_.wait_for_log("Logs being turned off")) << box_.out();
    EXPECT_TRUE(wait_until([&] { return log("STARTDLog").find("Drain: running steps go on") != std::string::npos; },
                           15000))
        << log("STARTDLog");

    // Between the Suspend values: still suspended, nothing mailed.
    feed(22 * MB);
    // Long enough for a pass with FS_INTERVAL at 1; without the wait the checks below could run
    // before 22 MB was read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(mails_with("Quorix resumed"), 0);
    EXPECT_EQ(box_.out().find("Resuming logs"), std::string::npos);

    // Above Suspend's 25 MB but not Notify's 40 MB: the daemons resume while the recovery mail
    // waits for the 50 MB below.
    feed(32 * MB);
    ASSERT_TRUE(mailed("Quorix resumed")) << box_.out();
    EXPECT_NE(mail_of("Quorix resumed").find("\nStartd is being resumed"), std::string::npos);
    EXPECT_TRUE(box_.wait_for_log("Resuming logs")) << box_.out();
    EXPECT_TRUE(wait_until([&] { return log("STARTDLog").find("Resume: steps may start again") != std::string::npos; },
                           15000))
        << log("STARTDLog");
    // The resume's body is written before the logs come back: it is mailed,
    // not logged.
    const std::string out = box_.out();
    // The order means something when both texts are present, which the two wait_for_log calls
    // above check.
    EXPECT_LT(out.find("Logs being turned off"), out.find("Resuming logs"));
    EXPECT_EQ(out.find("has risen above the upper Suspend threshhold"), std::string::npos) << out;

    feed(50 * MB);
    ASSERT_TRUE(mailed("Filesystem Space recovered")) << box_.out();
    // Counted before the next feed, because 3 MB falls below the Notify and Suspend limits as
    // well.
    EXPECT_EQ(mails_with("File System Size Low"), 1);
    EXPECT_EQ(mails_with("Quorix suspended"), 1);

    feed(3 * MB);
    ASSERT_TRUE(mailed("Quorix terminated")) << box_.out();
    EXPECT_NE(mail_of("Quorix terminated").find("Quorix is being terminated because Filesystem ID = "),
              std::string::npos);
    // The test has sent no signal, so the master ended by itself, with status 0.
    EXPECT_EQ(box_.wait_exit(30000), 0) << box_.out();
    EXPECT_EQ(mails_with("Quorix terminated"), 1);
}

// Thresholds that do not read as "low, high" are reported and the defaults
// used; the master runs on.
TEST(MasterFsMonitorConfig, UnreadableThresholdsAreReportedAndTheDefaultsUsed) {
    MasterSandbox box;
    box.program(QX_FS_MASTER_BIN);
    box.set("MASTER", QX_FS_MASTER_BIN);
    box.set("LOG", box.dir());
    // Three ways to be unreadable: one amount where two are needed, a low above its high, and
    // words that are not amounts.
    box.set("FS_NOTIFY", "1GB");
    box.set("FS_SUSPEND", "2GB, 1GB");
    box.set("INODE_TERMINATE", "many, more");
    box.start({"-f", "-t"});
    ASSERT_TRUE(box.wait_starts(3)) << box.out();
    for (const char* k : {"FS_NOTIFY", "FS_SUSPEND", "INODE_TERMINATE"})
        EXPECT_TRUE(box.wait_for_log(std::string(k) + " must be two amounts \"low, high\" with low <= high")) << k;
    // FS_TERMINATE was not set, so its default draws no report; the check comes after the three
    // expected reports have been waited for.
    EXPECT_EQ(box.out().find("FS_TERMINATE must be"), std::string::npos);
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(), 0) << box.out();
}
