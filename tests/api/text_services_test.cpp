// Tests of the runtime's small text services: the ASCII check, strtok_rx,
// dprintfToBuf and host-name adjustment.
#include "api/TextServices.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/HostName.h"
#include "log/Printer.h"

namespace {

// Checks small text helpers through their return values and the text they leave behind, mostly
// with tables of cases. The formatting and host-name tests also touch state that outlives a call,
// namely the default printer's catalogue and the installed host resolver. They therefore use a log
// capture or put the old value back.
TEST(NlsVerifyString, RefusesBytesAbove127) {
    struct Case {
        const char* name;
        const char* word;
        int want;
    };
    // The limit lies between 127, which passes, and 128. Where char is signed, bytes from 128 up
    // are negative, so a plain comparison with 127 would miss them.
    const Case kCases[] = {
        {"plain", "node1.12", 0},
        {"all of ASCII's top", "\x7f~", 0},
        {"empty", "", 0},
        {"byte 128", "ab\x80", 1},
        {"UTF-8 letter", "caf\xc3\xa9", 1},
        {"byte 255 first", "\xff", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nls_verify_string("qxq", c.word), c.want);
    }
    EXPECT_EQ(nls_verify_string("qxq", nullptr), 0);
}

TEST(StrtokRx, TokensAndSaveState) {
    struct Case {
        const char* name;
        const char* text;
        const char* delim;
        std::vector<std::string> want;
    };
    const Case kCases[] = {
        {"cluster part", "node1.12.3@clusterB", "@", {"node1.12.3", "clusterB"}},
        {"leading and repeated delimiters", "@@a@@b@", "@", {"a", "b"}},
        {"several delimiters", "a, b,c", ", ", {"a", "b", "c"}},
        {"only delimiters", "@@", "@", {}},
        {"empty", "", "@", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The tokenizer takes a char pointer, so it gets a writable copy and not the literal.
        std::string buf = c.text;
        char* save = nullptr;
        std::vector<std::string> got;
        for (char* t = strtok_rx(buf.data(), c.delim, &save); t; t = strtok_rx(nullptr, c.delim, &save))
            got.push_back(t);
        EXPECT_EQ(got, c.want);
        // Asking again after the last token must keep giving null, also for texts that had no
        // token at all.
        EXPECT_EQ(strtok_rx(nullptr, c.delim, &save), nullptr);
    }
    // Two texts tokenized in turn keep their own places.
    char a[] = "1@2", b[] = "x@y";
    char *sa = nullptr, *sb = nullptr;
    EXPECT_STREQ(strtok_rx(a, "@", &sa), "1");
    EXPECT_STREQ(strtok_rx(b, "@", &sb), "x");
    EXPECT_STREQ(strtok_rx(nullptr, "@", &sa), "2");
    EXPECT_STREQ(strtok_rx(nullptr, "@", &sb), "y");
    // With neither a text nor a place to go on from, the answer is null.
    EXPECT_EQ(strtok_rx(nullptr, "@", nullptr), nullptr);
}

TEST(DprintfToBuf, ReplacesTheContent) {
    string buf("old text that is longer than the inline room");
    // The precision cuts the word to 5 characters and the bar makes 6, the length returned.
    EXPECT_EQ(dprintfToBuf(buf, 3, "%-5.5s|", "abcdefgh"), 6);
    EXPECT_STREQ(buf.c_str(), "abcde|");
    std::string big(1000, 'x');
    EXPECT_EQ(dprintfToBuf(buf, 3, "%s", big.c_str()), 1000);
    EXPECT_EQ(std::string(buf.c_str()), big);
    EXPECT_EQ(dprintfToBuf(buf, 3, "%2$s-%1$s", "a", "b"), 3);
    EXPECT_STREQ(buf.c_str(), "b-a");
}

TEST(DprintfToBuf, CatalogueFormUsesTheDefaultPrintersCatalogue) {
    string buf;
    {
        // The block ends this capture before the second one below begins.
        ScopedLogCapture cap;
        dprintfToBuf(buf, 0x83, 1, 73, "%1$s: default\n", "qxt");
        EXPECT_STREQ(buf.c_str(), "qxt: default\n");
    }
    // mkdtemp writes the final name over the X's, so this must be an array and not a pointer to a
    // literal.
    char dir[] = "/tmp/qxcatXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/t.cat";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded. The escaped \\n reaches the file as two characters and comes back
    // as a newline in the message.
    std::ofstream(path) << "1 73 %1$s: from the catalogue\\n\n";
    ScopedLogCapture cap;
    ASSERT_TRUE(Printer::defPrinter()->catalog(path.c_str(), "qxt"));
    dprintfToBuf(buf, 0x83, 1, 73, "%1$s: default\n", "qxt");
    EXPECT_STREQ(buf.c_str(), "qxt: from the catalogue\n");
    // The catalogue has no entry 1 74, so the text given in the call is used.
    dprintfToBuf(buf, 0x83, 1, 74, "%1$s: not there\n", "qxt");
    EXPECT_STREQ(buf.c_str(), "qxt: not there\n");
    EXPECT_EQ(cap.text(), "");   // nothing printed
    // The file goes first because rmdir removes only an empty directory.
    remove(path.c_str());
    rmdir(dir);
}

// Compares the name exactly, so "  node1 " can be completed only if its blanks are stripped before
// the resolver is asked.
bool fake_resolver(const char* name, string& full) {
    if (strcmp(name, "node1") == 0) {
        full = "node1.lab.example";
        return true;
    }
    return false;
}

TEST(AdjustHostName, CompletesKnownNamesAndKeepsOthers) {
    // The resolver stays installed after the test body, so the previous one is kept and set again
    // at the end.
    HostResolver old = set_host_resolver(fake_resolver);
    struct Case {
        const char* name;
        const char* in;
        const char* want;
    };
    const Case kCases[] = {
        {"known", "node1", "node1.lab.example"},
        {"blanks around", "  node1 ", "node1.lab.example"},
        {"unknown kept as typed", "Other", "Other"},
        {"empty", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        string s(c.in);
        adjustHostName(s);
        EXPECT_STREQ(s.c_str(), c.want);
    }
    set_host_resolver(old);
}

}  // namespace
