// Jobs of other users on loopback: whom they run as, their file modes, and a cluster run by an ordinary user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "daemon/DaemonTestUtil.h"
#include "e2e/ClusterPrograms.h"

namespace {

using road::eventually;
using road::free_port;
using road::read_file;

struct User {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string name;
};

User user(const char* name) {
    User u;
    if (passwd* pw = ::getpwnam(name)) {
        u.uid = pw->pw_uid;
        u.gid = pw->pw_gid;
        u.name = name;
    }
    return u;
}

// One machine, localhost, in a directory every user may write to; the
// programs are copied there, since the checkout may be out of other users'
// reach. `nobody` submits, `daemon` is another ordinary user.
class OtherUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running programs as other users needs root: skipped";
        REQUIRE_MUNGE();
        nobody_ = user("nobody");
        other_ = user("daemon");
        if (nobody_.name.empty() || other_.name.empty()) GTEST_SKIP() << "no users nobody and daemon here: skipped";
        char tmpl[] = "/tmp/qx-users-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 01777);
        programs_ = std::make_unique<road::ClusterPrograms>(dir_, daemon_test::PrivateMunge::get().socket());
        ::mkdir((dir_ + "/bin").c_str(), 0755);
        for (const std::string& p : {std::string(QX_NEGOTIATOR_BIN), std::string(QX_SCHEDD_BIN),
                                     std::string(QX_STARTD_BIN), std::string(QX_QXSUBMIT_BIN)})
            ASSERT_EQ(std::system(("cp '" + p + "' '" + dir_ + "/bin/'").c_str()), 0) << p;
        std::ofstream(dir_ + "/who.sh") << "#!/bin/sh\nid -u\necho err >&2\n";
        ::chmod((dir_ + "/who.sh").c_str(), 0755);
    }

    void TearDown() override {
        programs_.reset();
        if (!dir_.empty() && !HasFailure()) std::system(("rm -rf '" + dir_ + "'").c_str());
        if (HasFailure()) std::fprintf(stderr, "files kept in %s\n", dir_.c_str());
    }

    // The cluster's files, its daemons running as `daemons`.
    void configure(const std::string& daemons) {
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxUserid = " << daemons << "\nQuorxConfig = cluster.cfg\n";
        std::ofstream(dir_ + "/cluster.cfg")
            << "COMM = " << dir_ << "\nLOG = " << dir_ << "\nCENTRAL_MANAGER_LIST = localhost\n"
            << "QUORX_ADMIN = root\n"
            << "NEGOTIATOR_STREAM_PORT = " << free_port() << "\nNEGOTIATOR_COLLECTOR_PORT = " << free_port() << "\n"
            << "SCHEDD_STREAM_PORT = " << free_port() << "\nSTARTD_STREAM_PORT = " << free_port() << "\n"
            << "NEGOTIATOR_LOG = " << dir_ << "/NegotiatorLog\nNEGOTIATOR_DEBUG = D_ALWAYS D_QUEUES\n"
            << "SCHEDD_LOG = " << dir_ << "/ScheddLog\nSCHEDD_DEBUG = D_ALWAYS\n"
            << "STARTD_LOG = " << dir_ << "/StartdLog\nSTARTD_DEBUG = D_ALWAYS\n"
            << "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
            << "default: type = machine\n    class = small(4)\nsmall: type = class\nlocalhost: type = machine\n";
    }

    void job_file(const std::string& name) {
        std::ofstream(dir_ + "/" + name + ".cmd")
            << "#QX job_name = " << name << "\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
            << "#QX shell = /bin/sh\n#QX executable = " << dir_ << "/who.sh\n"
            << "#QX output = " << dir_ << "/" << name << ".out\n#QX error = " << dir_ << "/" << name << ".err\n"
            << "#QX queue\n";
        ::chmod((dir_ + "/" + name + ".cmd").c_str(), 0644);
    }

    // The daemons, as `u`; true once the schedd and the startd are known.
    bool start_cluster(const User& u) {
        programs_->run_as(u.uid, u.gid);
        programs_->start({bin("Quorx_negotiator"), "-c", dir_}, "negotiator.out");
        programs_->start({bin("Quorx_startd"), "-f", "-c", dir_, "-n", "localhost", "-M", "", "-u", "1"},
                         "startd.out");
        programs_->start({bin("Quorx_schedd"), "-f", "-c", dir_}, "schedd.out");
        return eventually([&] { return ::access((dir_ + "/schedd.localhost").c_str(), F_OK) == 0; }, 10) &&
               eventually([&] { return log().find("Marking startd available in machine object for localhost") !=
                                       std::string::npos; },
                          15);
    }

    // Runs a command as `u` with `mask`; its status and output.
    int run_as(const User& u, mode_t mask, std::vector<std::string> args, std::string& out) {
        programs_->run_as(u.uid, u.gid, mask);
        // One file per user: in this sticky directory no user may reopen another's.
        const std::string file = "command." + std::to_string(static_cast<int>(u.uid)) + ".out";
        int st = programs_->run(std::move(args), file);
        out = read_file(dir_ + "/" + file);
        return st;
    }
    // The job id qxsubmit reports, empty (and the output in `out`) when it failed.
    std::string submit(const User& u, mode_t mask, const std::string& name, std::string& out) {
        int st = run_as(u, mask, {bin("qxsubmit"), dir_ + "/" + name + ".cmd"}, out);
        size_t a = out.find("The job \""), b = a == std::string::npos ? a : out.find('"', a + 9);
        if (st != 0 || b == std::string::npos) return "";
        return out.substr(a + 9, b - a - 9);
    }

    std::string bin(const std::string& program) { return dir_ + "/bin/" + program; }
    std::string log() { return read_file(dir_ + "/NegotiatorLog"); }
    static mode_t mode_of(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    User nobody_, other_;
    std::string dir_;
    std::unique_ptr<road::ClusterPrograms> programs_;
};

// A root cluster runs nobody's job as nobody, with the umask it was
// submitted with (077: files 0600; they were 0644 whatever the umask).
TEST_F(OtherUsers, AsRootAJobOfNobodyRunsAsNobodyWithItsUmask) {
    configure("root");
    job_file("who");
    ASSERT_TRUE(start_cluster(User{})) << log();
    std::string out;
    const std::string job = submit(nobody_, 077, "who", out);
    ASSERT_FALSE(job.empty()) << out;
    ASSERT_TRUE(eventually([&] { return !read_file(dir_ + "/who.out").empty(); }, 20)) << log();
    EXPECT_EQ(read_file(dir_ + "/who.out"), std::to_string(nobody_.uid) + "\n");
    EXPECT_EQ(mode_of(dir_ + "/who.out"), 0600u);
    EXPECT_EQ(mode_of(dir_ + "/who.err"), 0600u);
}

// Daemons of an ordinary user cannot run anybody else's job as its owner:
// the submission is refused with the reason; the user's own jobs run.
TEST_F(OtherUsers, AClusterOfAnOrdinaryUserRefusesOtherUsersJobs) {
    configure(other_.name);
    job_file("who");
    ASSERT_TRUE(start_cluster(other_)) << log();
    std::string out;
    EXPECT_EQ(submit(nobody_, 022, "who", out), "");
    EXPECT_NE(out.find("runs only the jobs of " + other_.name + ", not those of nobody"), std::string::npos) << out;
    EXPECT_TRUE(read_file(dir_ + "/who.out").empty());

    const std::string job = submit(other_, 022, "who", out);
    ASSERT_FALSE(job.empty()) << out;
    ASSERT_TRUE(eventually([&] { return !read_file(dir_ + "/who.out").empty(); }, 20)) << log();
    EXPECT_EQ(read_file(dir_ + "/who.out"), std::to_string(other_.uid) + "\n");
}

}  // namespace
