// The record of accepted cancels: what a restarted negotiator reads back from the file an earlier one left.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cm/steps/PendingRemovals.h"
#include "support/Files.h"
#include "support/TempDir.h"

namespace {

std::vector<std::string> ids(const std::vector<PendingRemovals::Entry>& entries) {
    std::vector<std::string> out;
    for (const PendingRemovals::Entry& e : entries) out.push_back(e.step_id);
    return out;
}

}  // namespace

// One negotiator keeps two cancels and sees one acknowledged; the next
// reads the other back, not yet ordered by itself, and the file goes once
// that one is acknowledged too.
TEST(PendingRemovals, WhatIsNotAcknowledgedOutlivesTheProcessAndTheFileGoesWhenNothingIsLeft) {
    qxtest::TempDir dir("removals");
    const std::string path = dir.path("negotiator.removals");
    {
        PendingRemovals first(path);
        ASSERT_TRUE(first.note({{"h.1.0", "h", "alice"}, {"h.2.0", "h", "alice"}, {"h.1.0", "h", "alice"}}));
        first.forget("h.1.0");
    }
    PendingRemovals second(path);
    const std::vector<PendingRemovals::Entry> back = second.of_schedd("h");
    ASSERT_EQ(ids(back), std::vector<std::string>{"h.2.0"});
    EXPECT_EQ(back[0].requester, "alice");
    EXPECT_FALSE(back[0].ordered_here);
    EXPECT_TRUE(second.of_schedd("other").empty());
    second.forget("h.2.0");
    EXPECT_FALSE(std::ifstream(path).good());
}

// A negotiator killed in the middle of a write leaves a torn last line: that
// cancel was never answered and is dropped, as is a line not understood;
// the file is rewritten with what is pending.
TEST(PendingRemovals, ATornLastLineAndLinesNotUnderstoodAreSkipped) {
    qxtest::TempDir dir("removals");
    const std::string path = dir.write("negotiator.removals",
                                       "remove h.1.0 h alice\n"
                                       "remove h.2.0 h\n"
                                       "garbage\n"
                                       "remove h.3.0 h bob\n"
                                       "done h.3.0\n"
                                       "remove h.4.0 h bo");
    PendingRemovals back(path);
    EXPECT_EQ(ids(back.all()), std::vector<std::string>{"h.1.0"});
    EXPECT_EQ(qxtest::read_file(path), "remove h.1.0 h alice\n");
}

// One cancel whose schedd stays away while many others are acknowledged:
// the file is rewritten now and then instead of growing with every one.
TEST(PendingRemovals, TheFileStaysSmallWhileOneCancelWaitsForLong) {
    qxtest::TempDir dir("removals");
    const std::string path = dir.path("negotiator.removals");
    PendingRemovals kept(path);
    ASSERT_TRUE(kept.note({{"h.1.0", "away", "alice"}}));
    for (int i = 2; i < 2000; ++i) {
        const std::string id = "h." + std::to_string(i) + ".0";
        ASSERT_TRUE(kept.note({{id, "h", "bob"}}));
        kept.forget(id);
    }
    const std::string text = qxtest::read_file(path);
    EXPECT_LT(std::count(text.begin(), text.end(), '\n'), 600);
    EXPECT_EQ(ids(PendingRemovals(path).all()), std::vector<std::string>{"h.1.0"});
}
