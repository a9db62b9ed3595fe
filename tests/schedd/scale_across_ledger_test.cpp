// The scale-across ledger: shares and owed ends kept through a restart, bad lines skipped, words sent till taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "job/model/ModelFactory.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "schedd/ScaleAcrossLedger.h"
#include "schedd/SpoolStore.h"
#include "stream/TransactionNumbers.h"
#include "support/TempDir.h"

namespace {

const bool kRegistered = (register_model_allocators(), true);

ScaleAcrossLedger::Word word(int number, const std::string& step, const std::string& cluster, int state = 0,
                             int wait_status = 0) {
    ScaleAcrossLedger::Word w;
    w.number = number;
    w.step_id = step;
    w.cluster = cluster;
    w.state = state;
    w.wait_status = wait_status;
    return w;
}

class ScaleAcrossLedgerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kRegistered);
        ASSERT_FALSE(dir_.empty());
    }
    // The ledger as a restart finds it: the spool loaded, then the file read.
    std::string reloaded() {
        SpoolStore spool(dir_);
        std::string why;
        EXPECT_TRUE(spool.open(why)) << why;
        ScaleAcrossLedger again(&spool);
        std::vector<std::string> problems;
        for (Job* j : spool.load(problems)) j->rel_ref("SpoolStore");
        EXPECT_TRUE(problems.empty()) << problems.front();
        EXPECT_TRUE(again.load(why)) << why;
        return again.text();
    }

    const qxtest::TempDir scratch_{"ledger"};
    const std::string dir_ = scratch_.dir();
};

// Shares set, changed and dropped and words owed (one owed again) are
// what a restart finds, each once; a spool without the file has none.
TEST_F(ScaleAcrossLedgerTest, WhatIsKeptIsWhatARestartFinds) {
    EXPECT_EQ(reloaded(), "");
    {
        SpoolStore spool(dir_);
        std::string why;
        ASSERT_TRUE(spool.open(why)) << why;
        ScaleAcrossLedger ledger(&spool);
        ScaleAcrossLedger::Shares both;
        both.pending = {"east", "west"};
        (void)ledger.set_shares("hub.1.0", both);
        (void)ledger.set_shares("hub.2.0", both);
        ScaleAcrossLedger::Shares west = both;
        west.pending.erase("east");
        west.removed = true;
        west.wait_status = 0x100;
        (void)ledger.set_shares("hub.1.0", west);
        (void)ledger.drop_shares("hub.2.0");
        (void)ledger.owe(word(kCopyEnded, "hub.2.0", "east"));
        (void)ledger.owe(word(kShareEnded, "hub.3.0", "hub", Step::COMPLETED, 0x100));
        const SpoolStore::Ticket t = ledger.owe(word(kCopyEnded, "hub.2.0", "east"));
        ASSERT_TRUE(spool.wait(t, why)) << why;
    }
    EXPECT_EQ(reloaded(), "shares hub.1.0 1 256 west\n"
                          "word 308 hub.3.0 hub " + std::to_string(Step::COMPLETED) + " 256\n"
                          "word 309 hub.2.0 east\n");
}

// A line that cannot be read is skipped and said so; the others load.
TEST_F(ScaleAcrossLedgerTest, ALineThatCannotBeReadIsSkipped) {
    struct Case {
        const char* name;
        const char* line;
    };
    constexpr Case kCases[] = {
        {"unknown kind", "share hub.1.0 0 0 east"},
        {"removed not 0 or 1", "shares hub.1.0 2 0 east"},
        {"no wait status", "shares hub.1.0 0"},
        {"unknown number", "word 307 hub.1.0 east"},
        {"308 without its state", "word 308 hub.1.0 hub"},
        {"309 with more", "word 309 hub.1.0 east 1"},
        {"not a number", "word x hub.1.0 east"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir_ + "/" + ScaleAcrossLedger::kFileName)
            << "shares hub.5.0 0 0 east\n" << c.line << "\nword 309 hub.6.0 west\n";
        SpoolStore spool(dir_);
        std::string why;
        ASSERT_TRUE(spool.open(why)) << why;
        ScaleAcrossLedger ledger(&spool);
        EXPECT_FALSE(ledger.load(why));
        EXPECT_NE(why.find("1 line(s)"), std::string::npos) << why;
        EXPECT_EQ(ledger.text(), "shares hub.5.0 0 0 east\nword 309 hub.6.0 west\n");
    }
}

// A word is sent once durable and goes once taken; one its receiver did
// not take stays owed, for the next try and for a restart.
TEST_F(ScaleAcrossLedgerTest, AWordStaysOwedUntilTaken) {
    std::atomic<int> east_tries{0}, west_tries{0};
    {
        SpoolStore spool(dir_);
        std::string why;
        ASSERT_TRUE(spool.open(why)) << why;
        ScaleAcrossLedger ledger(&spool);
        (void)ledger.owe(word(kCopyEnded, "hub.1.0", "east"));
        (void)ledger.owe(word(kCopyEnded, "hub.1.0", "west"));
        ledger.start([&](const ScaleAcrossLedger::Word& w) {
            if (w.cluster == "east") {
                ++east_tries;
                return ScaleAcrossLedger::Sent::Done;
            }
            ++west_tries;
            return ScaleAcrossLedger::Sent::Again;
        });
        const std::string west_only = "word 309 hub.1.0 west\n";
        for (int i = 0; i < 500 && (ledger.text() != west_only || west_tries == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ledger.stop();
        ASSERT_EQ(ledger.text(), west_only);
        spool.wait_all();
    }
    EXPECT_EQ(east_tries, 1);
    EXPECT_GE(west_tries, 1);
    EXPECT_EQ(reloaded(), "word 309 hub.1.0 west\n");
}

}  // namespace
