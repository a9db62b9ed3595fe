// Jobs of other users on loopback: whom they run as, their file modes, what the job query shows, a cluster run by an ordinary user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "e2e/RoadTest.h"
#include "job/cluster/CmdParms.h"
#include "job/model/ModelFactory.h"
#include "job/step/Job.h"

namespace {

using road::eventually;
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

// A credential of `u` (this process's own for root) for transaction `number`.
std::string credential_of(const User& u, int number) {
    if (u.uid == static_cast<uid_t>(-1)) return daemon_test::own_credential(number);
    return daemon_test::run_command("setpriv --reuid=" + std::to_string(u.uid) + " --regid=" + std::to_string(u.gid) +
                                    " --clear-groups munge -S '" + daemon_test::PrivateMunge::get().socket() +
                                    "' -s '" + TransactionHeader::payload_for(number) + "' 2>/dev/null");
}

// What the negotiator's job query (31) answers `u` about `job`: its job
// command file text and every environment entry, or "(none)" without a job.
std::string query_as(const User& u, int port, const std::string& job) {
    std::string err;
    int fd = net::connect_tcp("127.0.0.1", port, 2000, err);
    if (fd < 0) return "cannot connect: " + err;
    net::set_io_timeout(fd, 5000);
    FileDesc conn(fd);
    QxStream s(&conn);
    s.encode();
    TransactionHeader h;
    h.number = 31;
    h.credential = credential_of(u, 31);
    QueryParms p;
    p.query_flags = 0x2;
    p.jobs.insert(string(job.c_str()));
    if (!h.route(s) || !Element::route_encode(s, &p) || !s.endofrecord(TRUE)) return "cannot send";
    s.decode();
    std::string seen = "(none)";
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return "bad answer";
        if (e == nullptr) continue;
        if (e->type() == QX_INTEGER) {
            e->deallocate();
            break;
        }
        if (auto* j = dynamic_cast<Job*>(e)) {
            seen = "jcf[" + std::string(j->jcf_text.c_str()) + "]";
            for (int i = 0; i < j->environments.size(); ++i)
                for (int k = 0; k < j->environments[i].size(); ++k) seen += " " + std::string(j->environments[i][k].c_str());
        }
        Element::dispose(e);
    }
    return seen;
}

// One machine, localhost, in a directory every user may write to; the
// programs are copied there, since the checkout may be out of other users'
// reach. `nobody` submits, `daemon` is another ordinary user.
class OtherUsers : public road::RoadTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running programs as other users needs root: skipped";
        REQUIRE_MUNGE();
        nobody_ = user("nobody");
        other_ = user("daemon");
        if (nobody_.name.empty() || other_.name.empty()) GTEST_SKIP() << "no users nobody and daemon here: skipped";
        ASSERT_NO_FATAL_FAILURE(open_dir("users", 01777));
        ::mkdir((dir_ + "/bin").c_str(), 0755);
        for (const std::string& p : {std::string(QX_NEGOTIATOR_BIN), std::string(QX_SCHEDD_BIN),
                                     std::string(QX_STARTD_BIN), std::string(QX_QXSUBMIT_BIN)})
            ASSERT_EQ(std::system(("cp '" + p + "' '" + dir_ + "/bin/'").c_str()), 0) << p;
        script("who.sh", "id -u\necho err >&2\n");
    }

    // The cluster's files, its daemons running as `daemons`.
    void configure(const std::string& daemons) {
        const road::ClusterPorts ports;
        neg_port_ = ports.negotiator;
        const road::ClusterLogs logs = road::ClusterLogs::negotiator_queues();
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxUserid = " << daemons << "\nQuorxConfig = cluster.cfg\n";
        std::ofstream(dir_ + "/cluster.cfg")
            << road::cluster_head(dir_, "root", ports, logs) << "NEGOTIATOR_INTERVAL = 1\nNEGOTIATOR_REMOVE_COMPLETED = 1\n"
            << "default: type = machine\n    class = small(4)\nsmall: type = class\nlocalhost: type = machine\n";
    }

    void job_file(const std::string& name, const std::string& extra = "") {
        std::ofstream(dir_ + "/" + name + ".cmd")
            << "#QX job_name = " << name << "\n#QX class = small\n#QX wall_clock_limit = 0:05:00\n"
            << "#QX shell = /bin/sh\n#QX executable = " << dir_ << "/who.sh\n"
            << "#QX output = " << dir_ << "/" << name << ".out\n#QX error = " << dir_ << "/" << name << ".err\n"
            << extra << "#QX queue\n";
        ::chmod((dir_ + "/" + name + ".cmd").c_str(), 0644);
    }

    // The daemons, as `u`; true once the schedd and the startd are known.
    bool start_cluster(const User& u) {
        programs_->run_as(u.uid, u.gid);
        programs_->start({bin("Quorx_negotiator"), "-c", dir_}, "negotiator.out");
        programs_->start({bin("Quorx_startd"), "-f", "-c", dir_, "-n", "localhost", "-M", "", "-u", "1"},
                         "startd.out");
        programs_->start({bin("Quorx_schedd"), "-f", "-c", dir_}, "schedd.out");
        return socket_up("schedd.localhost") && startd_known("localhost");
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
        return st != 0 ? "" : road::submitted_job(out);
    }

    std::string bin(const std::string& program) { return dir_ + "/bin/" + program; }
    static mode_t mode_of(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    User nobody_, other_;
    int neg_port_ = 0;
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

// The job query told anybody the environment and job command file of
// nobody's job; now only nobody and the administrator (root) read them.
TEST_F(OtherUsers, TheJobQueryGivesPrivateFieldsOnlyToTheOwnerAndAdministrators) {
    register_model_allocators();
    configure("root");
    job_file("held", "#QX hold = user\n#QX environment = QX_PRIVATE_MARK=s3cret-mark\n");
    ASSERT_TRUE(start_cluster(User{})) << log();
    std::string out;
    const std::string job = submit(nobody_, 022, "held", out);
    ASSERT_FALSE(job.empty()) << out;
    ASSERT_TRUE(eventually([&] { return log().find("Job " + job + " is to be put in jobpath Btree") != std::string::npos; },
                           15))
        << log();
    struct Case {
        const char* name;
        User who;
        bool sees;
    };
    const Case kCases[] = {{"the owner", nobody_, true}, {"the administrator", User{}, true}, {"another user", other_, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string seen = query_as(c.who, neg_port_, job);
        ASSERT_EQ(seen.rfind("jcf[", 0), 0u) << seen;
        EXPECT_EQ(seen.find("QX_PRIVATE_MARK=s3cret-mark") != std::string::npos, c.sees) << seen;
        EXPECT_EQ(seen.find("#QX hold = user") != std::string::npos, c.sees) << seen;
    }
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
