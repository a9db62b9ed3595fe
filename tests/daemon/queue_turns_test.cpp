// QueueTurns::AskAfter: the turns a thread asks for inside the scope are handed a thread only when it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "daemon/QueueTurns.h"
#include "support/Eventually.h"

namespace {

class CountedTurn : public QueueTurns::Turn {
public:
    explicit CountedTurn(std::string peer) : peer_(std::move(peer)) {}
    std::string peer() override { return peer_; }
    int64_t run() override {
        ++runs;
        return -1;
    }
    void not_run() override {}
    std::atomic<int> runs{0};

private:
    std::string peer_;
};

// Two peers' turns asked for in one scope (nested, as a caller inside a
// caller would): neither runs while any scope lives; both run once after.
TEST(QueueTurnsAskAfter, TurnsAskedInTheScopeRunOnceWhenTheLastScopeEnds) {
    auto east = std::make_shared<CountedTurn>("ask-after east");
    auto west = std::make_shared<CountedTurn>("ask-after west");
    const auto none_ran_for = [&](std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            if (east->runs > 0 || west->runs > 0) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    {
        QueueTurns::AskAfter outer;
        QueueTurns::instance().ask(east);
        {
            QueueTurns::AskAfter inner;
            QueueTurns::instance().ask(west);
        }
        EXPECT_TRUE(none_ran_for(std::chrono::milliseconds(200)));
    }
    EXPECT_TRUE(qxtest::eventually([&] { return east->runs == 1 && west->runs == 1; }, 10));
    // Done, either may be asked for again as usual.
    QueueTurns::instance().ask(east);
    EXPECT_TRUE(qxtest::eventually([&] { return east->runs == 2; }, 10));
    EXPECT_EQ(west->runs, 1);
}

}  // namespace
