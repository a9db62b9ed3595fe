// Tests of the command-side process object: configuration, start-up check
// and what a command's process answers for the framework operations.
#include "api/ApiProcess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "log/Printer.h"

namespace {

// The process object is static and outlives a test unless destroyed, so the fixture gives each
// test a fresh directory and tears the object down afterwards.
class ApiProcessTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxapiXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // mkdtemp writes the real name over the six X's, so the template must be a writable array
        // and is copied only after the call.
        dir_ = tmpl;
    }
    void TearDown() override {
        // create() hands back an existing object, so without this the next test would get this
        // test's configuration and descriptor.
        ApiProcess::destroy();
        unsetenv("QUORX_CONFIG");
        // rmdir removes only an empty directory, so the files recorded by write() have to go
        // first.
        for (const std::string& f : files_) remove(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string write(const char* name, const char* text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(ApiProcessTest, MissingConfigurationLeavesNone) {
    setenv("QUORX_CONFIG", (dir_ + "/none.cfg").c_str(), 1);
    ScopedLogCapture cap;
    ApiProcess* p = ApiProcess::create(1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ApiProcess::theApiProcess, p);
    EXPECT_EQ(p->theConfig(), nullptr);
    EXPECT_EQ(ApiProcess::create(1), p);   // one per process
}

TEST_F(ApiProcessTest, ReadsTheConfigurationTheMasterFileNames) {
    write("a.cfg", "MAX_TOP_DOGS = 3\n");
    // The master file names a.cfg without a directory; both files lie in dir_, and the 3 expected
    // below is the one written there.
    setenv("QUORX_CONFIG", write("Quorx.cfg", "QuorxConfig = a.cfg\n").c_str(), 1);
    ApiProcess* p = ApiProcess::create(1);
    ASSERT_NE(p->theConfig(), nullptr);
    EXPECT_EQ(p->theConfig()->max_top_dogs(), 3);
    EXPECT_FALSE(p->hostName().empty());
}

TEST_F(ApiProcessTest, CreateWithoutReadingLeavesNoConfiguration) {
    EXPECT_EQ(ApiProcess::create(0)->theConfig(), nullptr);
}

TEST_F(ApiProcessTest, NothingListensInACommand) {
    ApiProcess* p = ApiProcess::create(0);
    EXPECT_EQ(p->netprocessStreamPort(), 0);
    EXPECT_EQ(p->netprocessService(), nullptr);
    EXPECT_EQ(p->netprocessUnixPath(), nullptr);
    EXPECT_EQ(p->transactionOrigin(), 0);
    EXPECT_EQ(p->get_max_log_size(), 65536);
    EXPECT_STREQ(p->myName(), "QxNetProcess");
}

TEST_F(ApiProcessTest, OwnsItsDescriptorAndCheck) {
    struct Check : ApiProcess::StartupCheck {
        // The flag belongs to the test body and outlives the process object, so the destructor may
        // still write to it.
        explicit Check(bool* gone) : gone_(gone) {}
        ~Check() override { *gone_ = true; }
        int check() override { return -1; }
        bool* gone_;
    };
    bool gone = false;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ApiProcess* p = ApiProcess::create(0);
    p->setStartupCheck(std::make_unique<Check>(&gone));
    p->setDescriptor(fds[0]);
    EXPECT_EQ(p->startupCheck()->check(), -1);
    ApiProcess::destroy();
    EXPECT_TRUE(gone);
    // F_GETFD fails on a closed number; the test opens nothing in between that could take the
    // number again.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);   // closed with the process object
    close(fds[1]);
}

}  // namespace
