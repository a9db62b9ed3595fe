// The forwarded commands' runner: words passed as they are without a shell, output drained, outcomes told apart.
#include "cm/requests/ForwardedCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ForwardRunner, RunsWithoutAShellAndTellsTheOutcomes) {
    const ForwardRunner run = set_forward_runner(nullptr);
    ASSERT_NE(run, nullptr);
    // A step id or cluster name with blanks or shell characters is one word.
    const std::string odd = "a b;$(touch /nonexistent)`x`";
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int status;
    };
    const Case kCases[] = {
        {"one word each",
         {"/bin/sh", "-c", "[ $# = 2 ] && [ \"$1\" = '" + odd + "' ] && [ \"$2\" = '|' ]", "sh", odd, "|"},
         0},
        {"its own exit status", {"/bin/sh", "-c", "exit 3"}, 3},
        // More than a pipe holds, on both streams: read to the end, never blocking.
        {"much output", {"/bin/sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; exit 0"}, 0},
        {"no such program", {"/nonexistent/bin/qxcancel", "-X", "main", "1.0"}, -1},
        {"killed", {"/bin/sh", "-c", "kill -9 $$"}, -2},
        {"nothing to run", {}, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.argv), c.status);
    }
}

}  // namespace
