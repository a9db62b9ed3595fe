// The startd's host readings: the kernel's texts, well formed and not.
#include <gtest/gtest.h>

#include "startd/HostReadings.h"

namespace {

TEST(HostReadings, Meminfo) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        // The text counts in kB. Memory is expected in MB, divided by 1024, and swap stays in kB:
        // 16384000 kB gives 16000 and MemAvailable's 8192000 gives 8000, winning over the MemFree
        // of 100. A missing SwapFree reads as 0.
        int64_t memory_mb, free_mb, swap_kb;
    };
    const Case kCases[] = {
        {"full", "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\nSwapFree: 2048 kB\n",
         true, 16000, 8000, 2048},
        {"no MemAvailable: MemFree", "MemTotal: 2048 kB\nMemFree: 1024 kB\n", true, 2, 1, 0},
        {"no MemTotal", "MemFree: 1024 kB\n", false, 0, 0, 0},
        {"garbage number", "MemTotal: lots kB\n", false, 0, 0, 0},
        {"negative", "MemTotal: -5 kB\n", false, 0, 0, 0},
        {"out of range", "MemTotal: 99999999999999999999999 kB\n", false, 0, 0, 0},
        {"empty", "", false, 0, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        HostReadings r;
        EXPECT_EQ(HostReadings::parse_meminfo(c.text, r), c.ok);
        // After a refusal the test makes no claim about what the fields of r hold.
        if (!c.ok) continue;
        EXPECT_EQ(r.memory_mb, c.memory_mb);
        EXPECT_EQ(r.free_memory_mb, c.free_mb);
        EXPECT_EQ(r.swap_kb, c.swap_kb);
    }
}

TEST(HostReadings, Loadavg) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        // The first field is the load. It may end the text, as in "3.5", or be followed by a
        // space, but "1.5x" is refused whole rather than read as 1.5.
        double value;
    };
    const Case kCases[] = {
        {"usual", "0.52 0.40 0.33 1/234 5678\n", true, 0.52},
        {"alone", "3.5", true, 3.5},
        {"empty", "", false, 0},
        {"negative", "-1.0 0 0", false, 0},
        {"not a number", "abc 0 0", false, 0},
        {"junk after the number", "1.5x 0 0", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A value no case expects from a good parse, so the last check shows that a refused text
        // leaves the caller's variable untouched.
        double v = -7;
        EXPECT_EQ(HostReadings::parse_loadavg(c.text, v), c.ok);
        EXPECT_DOUBLE_EQ(v, c.ok ? c.value : -7);
    }
}

// Reads the machine the test runs on, so it can check bounds but no exact values.
TEST(HostReadings, ThisHost) {
    HostReadings r = HostReadings::read("/tmp");
    EXPECT_GE(r.cpus, 1);
    EXPECT_GT(r.memory_mb, 0);
    EXPECT_GE(r.load_avg, 0.0);
    EXPECT_GT(r.disk_kb, 0);
    // A path that does not exist gives -1, which keeps a failed reading apart from a full disk's
    // 0.
    EXPECT_EQ(HostReadings::free_kb("/nonexistent/dir"), -1);
}

}  // namespace
