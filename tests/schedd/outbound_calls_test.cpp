// The schedd's own connections to its peers: its stop cuts a call that a peer holds, and no call opens after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "daemon/NetSockets.h"
#include "schedd/OutboundCalls.h"
#include "support/Eventually.h"

namespace {

// A peer that took the connection and never answers, or one that never
// takes it (its backlog is full): the call ends soon after stop(), not
// after its 60 s time-outs, and a call opened afterwards fails at once.
TEST(OutboundCallsTest, TheStopCutsACallThatAPeerHolds) {
    struct Case {
        const char* name;
        bool backlog_full;
    };
    constexpr Case kCases[] = {{"the peer does not answer", false}, {"the peer does not take the connection", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string error;
        int port = 0;
        const int listener = net::listen_tcp(0, 0, port, error, "127.0.0.1");
        ASSERT_GE(listener, 0) << error;
        // One connection fills a backlog of 0; the connects after it are not answered.
        const int filler = c.backlog_full ? net::connect_tcp("127.0.0.1", port, 2000, error) : -1;
        if (c.backlog_full) {
            ASSERT_GE(filler, 0) << error;
        }
        OutboundCalls calls;
        std::atomic<bool> opened{false};
        std::promise<std::string> ended;
        std::thread caller([&] {
            OutboundCalls::Call call(calls);
            std::string why;
            if (call.open("127.0.0.1", port, 60000, 60000, why)) {
                opened = true;
                char b;
                why = call.conn().read(&b, 1) > 0 ? "a byte came" : "cut";
            }
            ended.set_value(why);
        });
        if (c.backlog_full)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        else
            EXPECT_TRUE(qxtest::eventually([&] { return opened.load(); }, 10));
        calls.stop();
        std::future<std::string> outcome = ended.get_future();
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(outcome.get(), c.backlog_full ? "this schedd is stopping" : "cut");
        EXPECT_EQ(opened.load(), !c.backlog_full);
        caller.join();
        OutboundCalls::Call late(calls);
        EXPECT_FALSE(late.open("127.0.0.1", port, 60000, 60000, error));
        EXPECT_EQ(error, "this schedd is stopping");
        if (filler >= 0) ::close(filler);
        ::close(listener);
    }
}

}  // namespace
