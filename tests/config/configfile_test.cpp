// Configuration file syntax: continuations, headers and bad lines with their lines.
#include <gtest/gtest.h>

#include <string>

#include "config/ConfigFile.h"

void PrintTo(const string& s, std::ostream* os) { *os << '"' << s.c_str() << '"'; }

namespace {

TEST(ConfigFile, CommentsContinuationsAndStanzas) {
    const char* text =
        "# a comment\n"
        "\n"
        "   # an indented comment \\\n"
        "SYSPRIO = (QDate / 60) \\\n"
        "          - UserRunningJobs \\\n"
        "\n"
        "START_CLASS[large] = (large < 2)\n"
        "EMPTY =\n"
        "LOG = /var/log:x = y\r\n"
        "node1: type = machine\n"
        "   class = small(2)   \n"
        "alice: type = user, class = large\n"
        "   maxjobs = 2\n";
    ConfigStatus st;
    ConfigFile f = ConfigFile::parse("t.cfg", text, st);
    ASSERT_TRUE(st.ok()) << st.text().c_str();
    ASSERT_EQ(f.globals.size(), 4u);
    EXPECT_EQ(f.globals[0].keyword, "SYSPRIO");
    EXPECT_EQ(f.globals[0].value, "(QDate / 60) - UserRunningJobs");   // the blank line ends the continuation
    EXPECT_EQ(f.globals[0].line, 4);
    EXPECT_EQ(f.globals[1].keyword, "START_CLASS");
    EXPECT_EQ(f.globals[1].subscript, "large");
    EXPECT_EQ(f.globals[1].line, 7);
    EXPECT_EQ(f.globals[2].value, "");
    EXPECT_EQ(f.globals[3].value, "/var/log:x = y");   // a ':' after the '=' is part of the value

    ASSERT_EQ(f.stanzas.size(), 2u);
    EXPECT_EQ(f.stanzas[0].name, "node1");
    EXPECT_EQ(f.stanzas[0].kind, "machine");
    EXPECT_EQ(f.stanzas[0].line, 10);
    ASSERT_EQ(f.stanzas[0].fields.size(), 1u);
    EXPECT_EQ(f.stanzas[0].fields[0].value, "small(2)");
    EXPECT_EQ(f.stanzas[1].owner_class, "large");
    EXPECT_EQ(f.stanzas[1].fields[0].keyword, "maxjobs");
}

TEST(ConfigFile, BadLinesAreReportedWithLineAndKeyword) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;   // ConfigError::text() of the first error
        int parsed;          // assignments and stanzas that still parsed
    };
    const Case kCases[] = {
        {"no equals sign", "A = 1\nMAX_TOP_DOGS 2\n", "t.cfg:2: MAX_TOP_DOGS: expected \"KEYWORD = value\"", 1},
        {"bad keyword", "1ABC = 2\n", "t.cfg:1: 1ABC: not a valid keyword name", 0},
        {"bad subscript", "START_CLASS[] = (a < 1)\n",
         "t.cfg:1: START_CLASS: a subscript must read \"KEYWORD[name]\"", 0},
        {"header without type", "node1: machine\n", "t.cfg:1: node1: a stanza header must read \"name: type = kind\"",
         0},
        {"header with other attribute", "alice: type = user, group = g\n",
         "t.cfg:1: alice: after the type a stanza header may only name \"class = C\"", 0},
        {"bad stanza name", "no de: type = machine\n", "t.cfg:1: no de: not a valid stanza name", 0},
        {"subscript in stanza", "c: type = class\n x[1] = 2\n", "t.cfg:2: x: stanza fields take no subscript", 1},
        {"continuation at end", "A = 1\nB = 2 \\\n", "t.cfg:2: B: continuation line at the end of the file", 1},
        {"NUL byte", "A = 1\nB = \0\n", "t.cfg:2: line holds a NUL byte", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ConfigStatus st;
        size_t len = std::string(c.text).size();
        if (std::string(c.name) == "NUL byte") len = 12;
        ConfigFile f = ConfigFile::parse("t.cfg", c.text, len, st);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.first(), c.error);
        EXPECT_EQ(static_cast<int>(f.globals.size() + f.stanzas.size()), c.parsed);
    }
}

TEST(ConfigFile, MissingFileIsAnError) {
    ConfigStatus st;
    ConfigFile f;
    EXPECT_FALSE(ConfigFile::read("/nonexistent/quorx.cfg", f, st));
    EXPECT_EQ(st.first(), "/nonexistent/quorx.cfg: cannot read the file: No such file or directory");
    string why;
    ConfigStatus quiet;
    EXPECT_FALSE(ConfigFile::read("/", f, quiet, &why));
    EXPECT_TRUE(quiet.ok());   // reported to the caller instead
    EXPECT_EQ(why, "not a regular file");
}

}  // namespace
