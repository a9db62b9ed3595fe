// The schedd's queue reporter: a burst of changes gives one report after the gap, and no change is lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "schedd/QueueReporter.h"

namespace {

// Whether `n` reports have been sent within `ms`.
bool reports_reach(const std::atomic<int>& sent, int n, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (sent.load() < n && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sent.load() >= n;
}

// The first report goes at once; changes made while it is sent or during
// the gap after it give exactly one more, and a change after that one
// still gives the next.
TEST(QueueReporterTest, ABurstGivesOneReportAndNoChangeIsLost) {
    std::atomic<int> sent{0};
    QueueReporter r([&] { sent.fetch_add(1); }, 3600);
    ASSERT_TRUE(reports_reach(sent, 1, 5000));
    for (int i = 0; i < 1000; ++i) r.changed();
    ASSERT_TRUE(reports_reach(sent, 2, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * QueueReporter::kMinGapMs));
    EXPECT_EQ(sent.load(), 2);
    r.changed();
    EXPECT_TRUE(reports_reach(sent, 3, 5000));
    r.stop();
}

}  // namespace
