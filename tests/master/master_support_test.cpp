// The master's helpers: administrator mail files, log tails and helper programs run without a shell.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon/LocalMailer.h"
#include "master/LogTail.h"
#include "master/MasterSandbox.h"
#include "master/ProgramRunner.h"

namespace {

// A directory of its own for each test, removed with all its contents when the object goes out of
// scope, also when an ASSERT leaves the test early.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qx-master-support-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    // The `!` uses the result of system; a plain cast to void does not silence the unused-result
    // warning in GCC.
    ~TempDir() { (void)!std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }
    // A missing directory, or a name that is not a directory, gives an empty list, since opendir
    // fails. A link to a directory is followed. The order is whatever readdir returns, so tests
    // compare counts or take a sole entry.
    std::vector<std::string> entries(const std::string& sub) const {
        std::vector<std::string> out;
        if (DIR* d = ::opendir((path_ + "/" + sub).c_str())) {
            while (dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") out.push_back(n);
            }
            ::closedir(d);
        }
        return out;
    }

private:
    std::string path_;
};

}   // namespace

TEST(LocalMailer, EachMailIsOneWholeFileInTheSpool) {
    TempDir t;
    std::string spool = t.path() + "/mail";
    LocalMailer m{string(spool.c_str())};
    // The trailing space of the recipients and the line break in the subject are both absent from
    // the expected header, and the empty sender yields no From line.
    m.initialize("alice bob ", "", "Quorix Problem\n");
    m.append_line("%s", "\"Quorx_schedd\" on \"n1\" died due to signal 11\n\n");
    m.append_line("%d lines\n", 2);
    ASSERT_EQ(m.send(), 0);
    std::vector<std::string> files = t.entries("mail");
    ASSERT_EQ(files.size(), 1u);   // no temporary file is left behind
    EXPECT_EQ(
        master_test::read_file(spool + "/" + files[0]),
        "To: alice bob\nSubject: Quorix Problem\n\n\"Quorx_schedd\" on \"n1\" died due to signal 11\n\n2 lines\n");
    // A second mail is a second file.
    m.initialize("alice", "master@n1", "Other");
    m.append_line("no line break");
    ASSERT_EQ(m.send(), 0);
    ASSERT_EQ(t.entries("mail").size(), 2u);
    // With two files in the spool their listing order is unknown, so sent_path picks out the
    // newest mail. Its text holds nothing of the first mail, and the body has gained the final
    // line break it lacked.
    EXPECT_EQ(master_test::read_file(m.sent_path()), "To: alice\nFrom: master@n1\nSubject: Other\n\nno line break\n");
}

TEST(LocalMailer, UnsendableMailsFailWithoutLeavingFiles) {
    enum Spool { kNone, kFile, kLink, kDanglingLink };
    struct Case {
        const char* name;
        const char* recipients;
        Spool spool;
    };
    const Case kCases[] = {{"no recipients", "", kNone},
                           {"spool is a file", "alice", kFile},
                           {"spool links to another directory", "alice", kLink},
                           {"spool is a dangling link", "alice", kDanglingLink}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        std::string spool = t.path() + "/mail";
        std::string elsewhere = t.path() + "/elsewhere";
        if (c.spool == kFile) std::ofstream(spool) << "x";
        if (c.spool == kLink) {
            ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
        }
        if (c.spool == kLink || c.spool == kDanglingLink) {
            ASSERT_EQ(::symlink(elsewhere.c_str(), spool.c_str()), 0);
        }
        LocalMailer m{string(spool.c_str())};
        m.initialize(c.recipients, "", "S");
        m.append_line("body\n");
        EXPECT_EQ(m.send(), -1);
        EXPECT_TRUE(t.entries("mail").empty());
        // Nothing is written through the link.
        EXPECT_TRUE(t.entries("elsewhere").empty());
        // The directory exists only where the test made it, so a send through the dangling link
        // must not create its target.
        EXPECT_EQ(::access(elsewhere.c_str(), F_OK) == 0, c.spool == kLink);
    }
    // Without a spool of its own or a default one nothing is sent.
    LocalMailer::set_default_spool("");
    LocalMailer none;
    none.initialize("alice", "", "S");
    EXPECT_EQ(none.send(), -1);
}

TEST(LogTail, LastLinesOfAFile) {
    TempDir t;
    std::string big;
    // About 319,000 bytes: 30000 times 6 for "line " and the line break, plus 138,890 digits.
    for (int i = 0; i < 30000; ++i) big += "line " + std::to_string(i) + "\n";   // several read blocks
    struct Case {
        const char* name;
        std::string text;
        int lines;
        std::vector<std::string> expected;
    };
    const Case kCases[] = {
        {"fewer lines than asked", "a\nb\n", 5, {"a", "b"}},
        {"last two", "a\nb\nc\n", 2, {"b", "c"}},
        {"no final line break", "a\nb\nc", 2, {"b", "c"}},
        {"empty lines count", "a\n\n\n", 2, {"", ""}},
        {"none asked", "a\n", 0, {}},
        {"empty file", "", 3, {}},
        {"across blocks", big, 3, {"line 29997", "line 29998", "line 29999"}},
        {"long line in pieces", "x\n" + std::string(10, 'y') + "\n", 1, {"yyyy", "yyyy", "yy"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string path = t.path() + "/log";
        std::ofstream(path, std::ios::trunc) << c.text;
        std::vector<std::string> out;
        // The piece length caps one entry of the result, not one line: ten y's cut at 4 give 4 + 4
        // + 2. A single requested line can thus fill several entries.
        size_t piece = std::string(c.name) == "long line in pieces" ? 4 : 8191;
        ASSERT_TRUE(log_tail(path.c_str(), c.lines, out, piece));
        EXPECT_EQ(out, c.expected);
    }
    std::vector<std::string> out;
    EXPECT_FALSE(log_tail((t.path() + "/missing").c_str(), 3, out));
}

TEST(LogTail, ReadsABoundedTailOfRegularFilesOnly) {
    TempDir t;
    // A large log without line breaks (sparse: no disk cost) gives its last
    // MiB, not the whole file.
    std::string huge = t.path() + "/huge";
    int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The hole reads as zero bytes, so the only line break in the 64 MiB is the last byte of
    // "end\n" written next.
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
    ASSERT_EQ(::pwrite(fd, "end\n", 4, (64 << 20) - 4), 4);
    ::close(fd);
    std::vector<std::string> out;
    ASSERT_TRUE(log_tail(huge.c_str(), 5, out));
    // The tail is one long line that may come back in several pieces, so their lengths are added:
    // 1048576 - 1 = 1048575.
    size_t total = 0;
    for (const std::string& l : out) total += l.size();
    EXPECT_EQ(total, (1u << 20) - 1);   // the last MiB less its final line break
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().substr(out.back().size() - 3), "end");

    // Anything but a regular file fails, and a FIFO does not block.
    std::string fifo = t.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);   // so that no open can wait
    ASSERT_GE(writer, 0);
    // With a line waiting in the FIFO, a log_tail that did read it would return "x", so an empty
    // result shows a refusal and not just a lack of data.
    ASSERT_EQ(::write(writer, "x\n", 2), 2);
    for (const std::string& p : {fifo, t.path()}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(log_tail(p.c_str(), 3, out));
        // `out` still holds the pieces of the huge file on the first pass, so this also checks
        // that a failing call empties it.
        EXPECT_TRUE(out.empty());
    }
    ::close(writer);
}

TEST(ProgramRunner, RunsWithoutAShell) {
    TempDir t;
    std::string marker = t.path() + "/marker";
    int status = -1;
    // A shell would run the second command; exec gives echo one argument.
    ASSERT_EQ(run_program({"/bin/echo", "x; touch " + marker}, nullptr, &status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    // The return value 0 says only that the program was run and waited for. Its own result is in
    // the wait status, which has to be read through WEXITSTATUS.
    ASSERT_EQ(run_program({"/bin/sh", "-c", "exit 7"}, nullptr, &status), 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // A program that cannot be executed still returns 0 here and shows up as exit status 127, so
    // callers must look at both values.
    ASSERT_EQ(run_program({t.path() + "/missing"}, nullptr, &status), 0);
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(ProgramRunner, RootRunsItAsTheGivenUser) {
    passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    // mkdtemp creates the directory with mode 0700 for root; it is opened up next so that the
    // other user can create a file in it.
    TempDir t;
    ::chmod(t.path().c_str(), 0777);
    std::string file = t.path() + "/made";
    RunAsUser as{nobody->pw_uid, nobody->pw_gid, "nobody"};
    int status = -1;
    ASSERT_EQ(run_program({"/usr/bin/touch", file}, &as, &status), 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // touch would succeed as root too, so the owner of the new file is what proves the change of
    // user.
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
}
