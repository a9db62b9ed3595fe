// Tests of the central-manager record file, the ASCII check of a command
// line and the fatal exits.
#include "support/CommandChecks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api/CommandGlobals.h"
#include "api/QxPrinter.h"
#include "commands/ListArgv.h"

namespace {

// Exercises the reading and creation of the Quorx_CM record, the search for non-ASCII words in a
// command line and two exits that report an error. The fixture gives each of its tests a new
// temporary directory and removes it afterwards, so ReadCmRec and OpenCmFile work on real files.
// The command-line check runs under a log capture, and the exits run in children whose messages go
// to standard error.
class CmFile : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place with the name it picked.
        char tmpl[] = "/tmp/qxcmXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The file goes first, since rmdir removes only an empty directory. In tests that made no
        // file this call simply fails.
        remove((dir_ + "/Quorx_CM").c_str());
        rmdir(dir_.c_str());
    }
    // Opening truncates, so each case replaces the one before. The temporary stream is closed at
    // the end of the statement, and the text is on file before the reader opens it.
    void write(const std::string& text) { std::ofstream(dir_ + "/Quorx_CM", std::ios::binary) << text; }
    std::string dir_;
};

TEST_F(CmFile, ReadsTheRecordAsItIs) {
    struct Case {
        const char* name;
        std::string content;
        std::string want;
    };
    // An empty file gives an empty string, not null. Of the 300 bytes in the last case, the 256
    // a's come back and the 44 b's do not.
    const Case kCases[] = {
        {"newline stays", "cm1.lab.example\n", "cm1.lab.example\n"},
        {"blanks stay", " cm1 ", " cm1 "},
        {"empty file", "", ""},
        {"only the first 256 bytes", std::string(256, 'a') + std::string(44, 'b'), std::string(256, 'a')},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        char* rec = ReadCmRec(dir_.c_str());
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(std::string(rec), c.want);
        // The returned buffer belongs to the caller and is released with free.
        free(rec);
    }
}

TEST_F(CmFile, NoRecordWithoutAFile) {
    // Set up before the calls, so the empty text at the end shows that a missing file, a missing
    // directory and a null directory are all passed over in silence.
    ScopedLogCapture cap;
    EXPECT_EQ(ReadCmRec(dir_.c_str()), nullptr);
    EXPECT_EQ(ReadCmRec((dir_ + "/missing").c_str()), nullptr);
    EXPECT_EQ(ReadCmRec(nullptr), nullptr);
    EXPECT_EQ(cap.text(), "");
}

TEST_F(CmFile, DirectoryTooLongForAPathIsRefused) {
    // Nothing may be written past the path buffer; the reader just finds no file.
    std::string deep = dir_ + "/" + std::string(5000, 'd');
    // Reset first, so that ENAMETOOLONG can only come from the call below.
    errno = 0;
    EXPECT_EQ(OpenCmFile(deep.c_str(), "rb"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(ReadCmRec(deep.c_str()), nullptr);
}

TEST_F(CmFile, NewFileGetsAtMost0644WhateverTheCallersMask) {
    // With nothing masked, a plain fopen would create the file as 0666; the 0644 found below must
    // therefore come from OpenCmFile.
    mode_t old = umask(0);
    FILE* fp = OpenCmFile(dir_.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_EQ(umask(old), 0);   // the caller's mask is back
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/Quorx_CM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(NlsCommandLineCheck, FirstOffendingWord) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int count;
        bool refused;
    };
    // The literal is split after \xf6 because a hex escape takes in every hex digit that follows,
    // and the letter b is one. With a count of 2 the bad word at index 2 is not looked at; with a
    // count of 5 the scan must end at the end of the one-word list.
    const Case kCases[] = {
        {"count 0", {"caf\xc3\xa9"}, 0, false},
        {"plain", {"qxq", "-u", "bob"}, 3, false},
        {"third word", {"qxq", "-u", "b\xf6""b"}, 3, true},
        {"beyond the count", {"qxq", "-u", "b\xf6""b"}, 2, false},
        {"count past the end", {"qxq"}, 5, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ListArgv argv(c.words);
        ScopedLogCapture cap;
        EXPECT_EQ(NLS_CommandLineCheck(c.count, argv.begin(), "qxq") != 0, c.refused);
        // The check reports through its result alone, even when it refuses.
        EXPECT_EQ(cap.text(), "");
    }
    EXPECT_EQ(NLS_CommandLineCheck(3, nullptr, "qxq"), 0);
}

void print_to_stderr() {
    MyName = "qxt";
    Printer::setDefPrinter(QxPrinter::toStderr());
}

TEST(FatalExitsDeathTest, PrintAndExitWithOne) {
    EXPECT_EXIT((print_to_stderr(), OutOfMemory()), testing::ExitedWithCode(1),
                "^qxt: 2512-010 Unable to allocate memory.\n$");
    EXPECT_EXIT((print_to_stderr(), InternalErrors()), testing::ExitedWithCode(1),
                "^qxt: 2512-176 Internal errors detected. Exiting.\n$");
}

}  // namespace
