// The query helper's shared all-jobs answers: one encoding per copy and reader kind, shared by every asker meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cm/requests/AllJobsAnswers.h"

namespace {

// An encoding that takes a while, so that the askers overlap it.
AllJobsAnswers::Made slow_encoding(AllJobsAnswers& a, std::atomic<int>& made, uint8_t tag) {
    AllJobsAnswers::Made m;
    m.copy = a.copy();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m.bytes = std::make_shared<std::vector<uint8_t>>(4, tag);
    made.fetch_add(1);
    return m;
}

}  // namespace

TEST(AllJobsAnswers, OneEncodingPerCopyAndKeySharedByAllAskers) {
    struct Case {
        const char* name;
        bool new_copy_first;
        const char* key;
        int made_after;   // encodings so far, the first round's included
    };
    const Case kCases[] = {
        {"same copy, same key: shared", false, "31 212 0 alice", 1},
        {"another reader: its own", false, "31 212 0 bob", 2},
        {"a new copy: encoded again", true, "31 212 0 alice", 3},
    };
    AllJobsAnswers a;
    std::atomic<int> made{0};
    auto ask_together = [&](const char* key, uint8_t tag) -> AllJobsAnswers::Bytes {
        std::vector<std::thread> askers;
        std::vector<AllJobsAnswers::Bytes> got(8);
        for (size_t i = 0; i < got.size(); ++i)
            askers.emplace_back([&, i] { got[i] = a.get(key, [&] { return slow_encoding(a, made, tag); }); });
        for (auto& t : askers) t.join();
        for (auto& b : got) {
            EXPECT_NE(b, nullptr);
            EXPECT_EQ(b.get(), got[0].get()) << "every asker has the same bytes";
        }
        return got[0];
    };
    AllJobsAnswers::Bytes first = ask_together("31 212 0 alice", 1);
    EXPECT_EQ(made.load(), 1);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.new_copy_first) a.newCopy();
        AllJobsAnswers::Bytes b = ask_together(c.key, static_cast<uint8_t>(made.load() + 1));
        EXPECT_EQ(made.load(), c.made_after);
        EXPECT_EQ(b == first, c.made_after == 1);
    }
}

// An encoding that fails leaves nothing behind: the next asker encodes.
TEST(AllJobsAnswers, AFailedEncodingIsNotShared) {
    AllJobsAnswers a;
    int made = 0;
    auto failing = [&] {
        ++made;
        AllJobsAnswers::Made m;
        m.copy = a.copy();
        return m;
    };
    EXPECT_EQ(a.get("k", failing), nullptr);
    EXPECT_EQ(a.get("k", failing), nullptr);
    EXPECT_EQ(made, 2);
}
