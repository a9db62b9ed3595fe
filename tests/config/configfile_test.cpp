// Configuration file syntax: continuations, headers and bad lines with their lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "util/CString.h"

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

// The file is read through a window; what it yields must not depend on where
// the window's edges fall.
std::string read_through_file(const std::string& text, ConfigFile& f, ConfigStatus& st, const ConfigReadScope* scope) {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qx-configfile.XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return "cannot make a file";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    const bool read = written && ConfigFile::read(path.c_str(), f, st, nullptr, scope);
    std::remove(path.c_str());
    return read ? "" : "not read";
}

std::string summary(const ConfigFile& f, const ConfigStatus& st) {
    std::string out = std::string(st.text().c_str()) + "|";
    for (const ConfigAssignment& a : f.globals)
        out += std::string(a.keyword.c_str()) + "[" + a.subscript.c_str() + "]=" + a.value.c_str() + "@" +
               std::to_string(a.line) + ";";
    for (const ConfigStanzaBlock& b : f.stanzas) {
        out += std::string("{") + b.name.c_str() + ":" + b.kind.c_str() + "/" + b.owner_class.c_str() + "@" +
               std::to_string(b.line);
        for (const ConfigAssignment& a : b.fields)
            out += std::string(" ") + a.keyword.c_str() + "=" + a.value.c_str() + "@" + std::to_string(a.line);
        out += "}";
    }
    return out;
}

TEST(ConfigFile, ReadingAFileYieldsWhatParsingItsTextYields) {
    std::string stanzas;   // well past one window, so lines and continuations straddle its edges
    for (int i = 0; i < 3000; ++i)
        stanzas += "node" + std::to_string(i) + ": type = machine\n   alias = n" + std::to_string(i) +
                   " \\\n     m" + std::to_string(i) + "\n   bad line " + std::to_string(i % 7) + "\n";
    const std::string long_value(200 * 1024, 'x');
    struct Case {
        const char* name;
        std::string text;
    };
    const Case kCases[] = {
        {"many stanzas, a bad line in each", "A = 1\r\n" + stanzas + "localhost: type = machine\n class = c"},
        {"a line longer than the window", "LONG = " + long_value + "\nB = 2\n" + stanzas},
        {"a continuation left open at the end", stanzas + "C = 3 \\\n"},
        {"a NUL byte deep in the file", stanzas + std::string("D = \0\n", 6) + stanzas},
    };
    ConfigReadScope lean{[](std::string_view name) { return name == "localhost"; }};
    for (const Case& c : kCases) {
        for (const ConfigReadScope* scope : std::vector<const ConfigReadScope*>{nullptr, &lean}) {
            SCOPED_TRACE(std::string(c.name) + (scope ? ", lean" : ""));
            ConfigStatus parsed_st;
            ConfigFile parsed = ConfigFile::parse("t.cfg", c.text.data(), c.text.size(), parsed_st, scope);
            ConfigStatus read_st;
            ConfigFile read;
            ASSERT_EQ(read_through_file(c.text, read, read_st, scope), "");
            // The same but for the file's name.
            std::string from_file = summary(read, read_st);
            for (size_t at; (at = from_file.find(read.name.c_str())) != std::string::npos;)
                from_file.replace(at, read.name.length(), "t.cfg");
            EXPECT_EQ(from_file, summary(parsed, parsed_st));
        }
    }
}

// A lean read must keep of the other machines exactly what a whole read keeps
// of their aliases, report the same bad lines on the same lines, and keep the
// wanted stanzas whole, whatever the lines look like and wherever they fall.
TEST(ConfigFile, ALeanReadKeepsWhatAWholeReadKeepsOfTheMachinesItDoesNotWant) {
    const std::vector<std::string> kHeaders = {
        "node#: type = machine", "  node#   :type=Machine  ", "NODE#: type = MACHINE\r", "node#: type = machine",
        "node#: type = machine, class = c", "localhost: type = machine", "default: type = machine", "c#: type = class",
        "x#: type = ", ": type = machine", "node#: type = machine, junk",
    };
    const std::vector<std::string> kLines = {
        "", "   ", " \t\f\v\r", "# a comment", "  # a comment that ends in \\", "    schedd_runs_here = false",
        "    startd_host = localhost", "    class = mix(1)\r", "\tresources = ConsumableCpus(4)  ",
        "    wall = 0:10:00", "x=y", "    path = /a[b]", "    alias = n#", "Alias = m#", "ALIAS=k#", "  arch = x86",
        "  aliases = 3", "    resources = \\", "      ConsumableCpus(2)", "  alias = a# \\", "   b#",
        "  bad line", "oops : here", "  alias[x] = y", "  key[ = 1",
        "    resources = " + std::string(90, 'r'), "  " + std::string(70, ' ') + "class = wide",
    };
    auto fill = [](std::string s, int n) {
        for (size_t at; (at = s.find('#')) != std::string::npos && s.find_first_not_of(" \t") != at;)
            s.replace(at, 1, std::to_string(n));
        return s;
    };
    auto wanted = [](std::string_view name) { return name == "localhost"; };
    const ConfigReadScope lean{wanted};
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string text = round % 2 ? "A = 1\n" : "";
        const int stanzas = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < stanzas; ++i) {
            text += fill(kHeaders[rng() % kHeaders.size()], static_cast<int>(rng() % 100000)) + "\n";
            for (int n = static_cast<int>(rng() % 7); n > 0; --n)
                text += fill(kLines[rng() % kLines.size()], static_cast<int>(rng() % 1000)) + "\n";
        }
        if (round % 3 == 0) text += "    alias = last";   // a last line without its line break
        SCOPED_TRACE(text);

        ConfigStatus whole_st, lean_st;
        ConfigFile whole = ConfigFile::parse("t.cfg", text.data(), text.size(), whole_st);
        const ConfigFile got = ConfigFile::parse("t.cfg", text.data(), text.size(), lean_st, &lean);
        ConfigFile expected;
        expected.globals = whole.globals;
        for (ConfigStanzaBlock& b : whole.stanzas) {
            const bool left_out = strcasecmpx(b.kind.c_str(), "machine") == 0 && b.owner_class.empty() &&
                                  strcasecmpx(b.name.c_str(), "default") != 0 && !wanted(b.name.c_str());
            if (left_out) {
                std::erase_if(b.fields,
                              [](const ConfigAssignment& a) { return strcasecmpx(a.keyword.c_str(), "alias") != 0; });
                if (b.fields.empty()) continue;
            }
            expected.stanzas.push_back(b);
        }
        ASSERT_EQ(summary(got, lean_st), summary(expected, whole_st));

        ConfigStatus read_st;
        ConfigFile read;
        ASSERT_EQ(read_through_file(text, read, read_st, &lean), "");
        std::string from_file = summary(read, read_st);
        for (size_t at; (at = from_file.find(read.name.c_str())) != std::string::npos;)
            from_file.replace(at, read.name.length(), "t.cfg");
        ASSERT_EQ(from_file, summary(got, lean_st));
    }
}

}  // namespace
