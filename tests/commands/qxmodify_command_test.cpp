// The qxmodify program itself: -?, -H and -v before the configuration is read, and the missing configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qxq_program.h"

namespace {

using qxqtest::Outcome;

std::string program() { return qxqtest::built_program("commands/qxmodify"); }

// Fault: -v and -H read the configuration first, so that without one they
// printed 2512-023 and failed.
TEST(QxmodifyCommand, EarlyOptionsComeBeforeTheConfiguration) {
    ASSERT_EQ(access(program().c_str(), X_OK), 0) << "build the qxmodify target: " << program();
    char tmpl[] = "/tmp/qx-qxmodify-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::vector<std::string> none = {"QUORX_CONFIG=/nonexistent/Quorx.cfg"};
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        const char* says;
    };
    const Case kCases[] = {
        {"-v", {"-v"}, 0, "qxmodify         4.1.1.14  "},
        {"-H among other options", {"-a", "x", "-H", "localhost.1.0"}, 0, "Options:"},
        {"-?", {"-?"}, 0, "Usage: qxmodify"},
        {"a change", {"-a", "x", "localhost.1.0"}, 1, "qxmodify: 2512-023 Could not obtain configuration data.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Outcome r = qxqtest::run_program(program(), c.words, none, dir + "/out.txt");
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        if (c.status == 0) {
            EXPECT_EQ(r.out.find("2512-023"), std::string::npos) << r.out;
        }
    }
    ::unlink((dir + "/out.txt").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
