// The active schedd list hands out its public schedds starting one further on each request, and the request timer
// backs off to ten minutes.
#include <gtest/gtest.h>

#include "master/ActiveScheddList.h"

namespace {

std::string joined(const std::vector<string>& v) {
    std::string out;
    for (const string& s : v) out += (out.empty() ? "" : ",") + std::string(s.c_str());
    return out;
}

}   // namespace

TEST(ActiveScheddList, EachAnswerStartsAtTheNextPublicSchedd) {
    struct Case {
        const char* what;
        std::vector<ActiveScheddList::Schedd> list;
        std::vector<std::string> answers;   // in order
        std::vector<int> cursors;           // after each
    };
    const Case cases[] = {
        {"all public", {{"A", true}, {"B", true}, {"C", true}}, {"A,B,C", "B,C,A", "C,A,B", "A,B,C"}, {0, 1, 2, 0}},
        {"first not public", {{"A", false}, {"B", true}, {"C", true}}, {"B,C", "C,B", "B,C"}, {1, 2, 1}},
        {"none public", {{"A", false}, {"B", false}}, {"", ""}, {-1, -1}},
        {"empty", {}, {"", ""}, {-1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActiveScheddList l;
        l.setActiveSchedds(c.list);
        for (size_t i = 0; i < c.answers.size(); ++i) {
            EXPECT_EQ(joined(l.getActivePublicSchedds()), c.answers[i]) << "answer " << i;
            EXPECT_EQ(l.cursor(), c.cursors[i]) << "answer " << i;
        }
    }
}

TEST(ActiveScheddList, TheRequestIntervalDoublesUpToTenMinutes) {
    std::vector<int> seen;
    for (int ms = ScheddHostTimer::kFirstMs, i = 0; i < 10; ++i, ms = ScheddHostTimer::next_interval(ms))
        seen.push_back(ms / 1000);
    EXPECT_EQ(seen, (std::vector<int>{5, 10, 20, 40, 80, 160, 320, 600, 600, 600}));
    EXPECT_EQ(ScheddHostTimer::next_interval(599999), 600000);
    EXPECT_EQ(ScheddHostTimer::next_interval(600000), 600000);
}
