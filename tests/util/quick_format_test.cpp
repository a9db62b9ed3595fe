// quick_vsnprintf: the same text and length as vsnprintf, for its own formats and those it passes on.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/QuickFormat.h"
#include "util/String.h"

namespace {

struct Both {
    int quick_n, libc_n;
    std::string quick, libc;
};

Both both(size_t cap, const char* fmt, ...) {
    char q[128], l[128];
    memset(q, 'x', sizeof q);
    memset(l, 'x', sizeof l);
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    const int qn = quick_vsnprintf(q, cap, fmt, ap);
    const int ln = vsnprintf(l, cap, fmt, ap2);
    va_end(ap2);
    va_end(ap);
    // Compare the whole buffer: nothing may be written past what vsnprintf writes.
    return {qn, ln, std::string(q, sizeof q), std::string(l, sizeof l)};
}

#define EXPECT_SAME(cap, ...)                               \
    do {                                                    \
        SCOPED_TRACE(testing::Message() << "cap " << cap);  \
        const Both b = both(cap, __VA_ARGS__);              \
        EXPECT_EQ(b.quick_n, b.libc_n);                     \
        EXPECT_EQ(b.quick, b.libc);                         \
    } while (0)

// Every buffer size from none to more than enough, so that each cut falls
// inside a literal, a string and a number once.
TEST(QuickFormat, GivesTheCLibrarysTextAndLength) {
    for (size_t cap : {0, 1, 2, 5, 9, 17, 30, 128}) {
        EXPECT_SAME(cap, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", "m1.3.0", 12, -4);
        EXPECT_SAME(cap, "%d|%d|%d", INT_MIN, INT_MAX, 0);
        EXPECT_SAME(cap, "100%% of %s%s", "", "x");
        EXPECT_SAME(cap, "no conversion at all");
        EXPECT_SAME(cap, "%s", static_cast<const char*>(nullptr));
        // Passed on: width, flags, other conversions, a trailing %.
        EXPECT_SAME(cap, "%5d|%-4s|%x|%.2f|%ld", 7, "ab", 255, 1.5, 1L << 40);
        EXPECT_SAME(cap, "tail %");
    }
}

TEST(QuickFormat, LongTextsTakeTheHeap) {
    const std::string word(300, 'w');
    const string s = string::format("%s=%d", word.c_str(), 42);
    EXPECT_EQ(s.length(), 303);
    EXPECT_STREQ(s.c_str() + 300, "=42");
}

}  // namespace
