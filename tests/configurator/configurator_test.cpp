// Quorx_configurator run for real: build, leave alone, refresh, raw output, removal, and each option's exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/QxShmConfig.h"
#include "config/ShmSegment.h"
#include "master/DaemonRecord.h"
#include "stream/FileDesc.h"
#include "stream/MemoryFileDesc.h"
#include "stream/NetStream.h"

namespace {

std::string me() {
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "nobody";
}

struct Ran {
    int status = -1;
    std::string out, err;
};

std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A cluster directory with its own key; the segments of every key the
// configurator may choose for it go with the fixture.
class ConfiguratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qx-configurator-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        chmod(dir_.c_str(), 0755);   // read by a caller who is not the administrator
        master_ = dir_ + "/Quorx.cfg";
        key_ = ShmSegment::generate_key(dir_.c_str(), 7);
        write_master(me());
        cluster("COMM = " + dir_ + "\nMAX_TOP_DOGS = 2\nbig: type = class\nlocalhost: type = machine\n");
    }
    void TearDown() override {
        std::vector<key_t> keys{key_};
        for (int n = 1; n <= 4; ++n) keys.push_back(ShmSegment::generate_key(master_.c_str(), n));
        for (key_t k : keys) {
            int id = shmget(k, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
            ShmKeyLock::remove(k);
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    void write_master(const std::string& admin, const std::string& extra = "") {
        std::ofstream(master_) << "QuorxUserid = " << admin << "\nQuorxConfigShmKey = " << key_
                               << "\nQuorxConfig = cluster.cfg\n" << extra;
    }
    void cluster(const std::string& text) { std::ofstream(dir_ + "/cluster.cfg") << text; }

    // `stranger`: run as a user who is not the administrator.
    Ran run(const std::string& program, std::vector<std::string> args, bool stranger = false) {
        Ran r;
        const std::string out = dir_ + "/out", err = dir_ + "/err";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QUORX_CONFIG", master_.c_str(), 1);
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            if (stranger && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
    Ran configurator(std::vector<std::string> args, bool stranger = false) {
        return run(QX_CONFIGURATOR_BIN, std::move(args), stranger);
    }

    // The segment of the key: id, mode and change time; id -1 when none.
    struct Seen {
        int id = -1;
        unsigned mode = 0;
        time_t ctime = 0;
    };
    Seen segment() {
        Seen s;
        s.id = shmget(key_, 0, 0);
        struct shmid_ds ds;
        if (s.id >= 0 && shmctl(s.id, IPC_STAT, &ds) == 0) {
            s.mode = ds.shm_perm.mode & 0777;
            s.ctime = ds.shm_ctime;
        }
        return s;
    }
    std::string text_in_segment() {
        ShmSegment seg;
        string why;
        std::vector<QxShmConfig::FileText> files;
        if (!seg.attach_existing(key_, why) || !QxShmConfig::texts_of(seg, files) || files.empty()) return "";
        return files[0].text.c_str();
    }

    std::string dir_, master_;
    key_t key_ = 0;
};

TEST_F(ConfiguratorTest, BuildsLeavesAloneRefreshesAndRemovesTheSegment) {
    // Built from the files, complete at 0744.
    Ran r = configurator({});
    ASSERT_EQ(r.status, 0) << r.err;
    const Seen first = segment();
    ASSERT_GE(first.id, 0);
    EXPECT_EQ(first.mode, 0744u);
    EXPECT_NE(text_in_segment().find("MAX_TOP_DOGS = 2"), std::string::npos);

    // Nothing changed: nothing is touched.
    sleep(1);
    ASSERT_EQ(configurator({"-c"}).status, 0);
    EXPECT_EQ(segment().id, first.id);
    EXPECT_EQ(segment().ctime, first.ctime);

    // A command finds the segment current and reads the same configuration.
    EXPECT_EQ(run(QX_MASTER_BIN, {"-c"}).status, 0);

    // A changed file: the segment is made again from it.
    cluster("COMM = " + dir_ + "\nMAX_TOP_DOGS = 3\nbig: type = class\nlocalhost: type = machine\n");
    ASSERT_EQ(configurator({}).status, 0);
    EXPECT_NE(segment().id, first.id);
    EXPECT_NE(text_in_segment().find("MAX_TOP_DOGS = 3"), std::string::npos);

    // -r: the files go to standard output, count first, and the segment
    // (current) stays as it is.
    const int before_raw = segment().id;
    r = configurator({"-r"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(segment().id, before_raw);
    {
        MemoryFileDesc mem(std::vector<uint8_t>(r.out.begin(), r.out.end()));
        NetRecordStream s(&mem);
        s.decode();
        int count = 0;
        string path, text;
        ASSERT_TRUE(s.route(count));
        EXPECT_EQ(count, 1);
        ASSERT_TRUE(s.skiprecord());
        ASSERT_TRUE(s.route(path) && s.route(text));
        EXPECT_EQ(std::string(path.c_str()), dir_ + "/cluster.cfg");
        EXPECT_NE(std::string(text.c_str()).find("MAX_TOP_DOGS = 3"), std::string::npos);
    }

    // A fault in the file while the segment holds the old configuration: a
    // command reads the file and reports the fault on its line.
    cluster("COMM = " + dir_ + "\nMAX_TOP_DOGS = x\nbig: type = class\nlocalhost: type = machine\n");
    r = run(QX_MASTER_BIN, {"-c"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cluster.cfg:2"), std::string::npos) << r.err;
    // The configurator refuses to build from it and leaves the old segment.
    const int old = segment().id;
    r = configurator({});
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("cluster.cfg:2"), std::string::npos) << r.err;
    EXPECT_EQ(segment().id, old);

    // -d removes the segment and its semaphore.
    r = configurator({"-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("qxctl: 1 Quorix configuration semaphores and 1 Quorix shared memory segments have been "
                         "removed from"),
              std::string::npos)
        << r.out;
    EXPECT_LT(segment().id, 0);
}

TEST_F(ConfiguratorTest, AKeyTakenByAnotherProgramMovesTheSegmentAndRecordsTheKey) {
    // Another program's segment under the configured key.
    const int foreign = shmget(key_, 4096, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(foreign, 0);
    Ran r = configurator({});
    ASSERT_EQ(r.status, 0) << r.err;
    const key_t next = ShmSegment::generate_key(master_.c_str(), 2);
    const std::string m = slurp(master_);
    EXPECT_NE(m.find("QuorxConfigShmKey = " + std::to_string(next) + "\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("QuorxConfigShmKey = " + std::to_string(key_)), std::string::npos) << m;
    EXPECT_NE(m.find("QuorxConfig = cluster.cfg"), std::string::npos);
    EXPECT_GE(shmget(next, 0, 0), 0);
    // The other program's segment is left alone.
    struct shmid_ds ds;
    EXPECT_EQ(shmctl(foreign, IPC_STAT, &ds), 0);
    shmctl(foreign, IPC_RMID, nullptr);
}

TEST_F(ConfiguratorTest, EachOptionEndsWithItsStatusAndMessages) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* admin;   // null: the caller
        const char* master_extra;   // more lines of the master file
        int status;
        const char* out;     // expected in standard output ("" for anything)
        const char* err;     // expected in standard error
        bool segment_after;  // a segment was built before; is it there afterwards?
    };
    const Case kCases[] = {
        {"-v prints the version line only", {"-c", "-v"}, nullptr, "", 0, "Quorx_configurator", "", true},
        {"-u without a keyword", {"-u"}, nullptr, "", 2, "",
         "Usage: Quorx_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]", true},
        {"an unknown option: the command line, then the usage", {"-x"}, nullptr, "", 2, "",
         "Quorx_configurator -x \nUsage:", true},
        {"-u reconfig with no master running removes the segments", {"-u", "reconfig"}, nullptr, "", 0,
         "Deleting shared memory", "", false},
        {"-u with another keyword and no master: removed as well", {"-u", "bogus"}, nullptr, "", 0,
         "Deleting shared memory", "", false},
        {"-u stop then -d: the delete job", {"-u", "stop", "-d"}, nullptr, "", 0,
         "shared memory segments have been removed", "", false},
        {"-d then -u stop: -u drops -d", {"-d", "-u", "stop"}, nullptr, "", 0, "Deleting shared memory", "", false},
        {"-p reads the files and leaves the current segment", {"-p"}, nullptr, "", 0, "", "", true},
        // The database comes first among the sources; one that cannot be reached keeps the segment.
        {"a master file naming a configuration database nobody defined", {"-p"}, nullptr, "QuorxDB = qxdb\n", 8, "",
         "names the configuration database qxdb, which cannot be read", true},
        // As root the test runs the configurator as nobody; otherwise root is made the administrator.
        {"a caller who is not the administrator", {}, getuid() == 0 ? nullptr : "root", "", 1, "",
         "only root or the administrator", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        write_master(me());
        ASSERT_EQ(configurator({}).status, 0);
        const int id = segment().id;
        if (c.admin || *c.master_extra) write_master(c.admin ? c.admin : me(), c.master_extra);
        const bool stranger = c.status == 1 && getuid() == 0;
        Ran r = configurator(c.args, stranger);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(segment().id >= 0, c.segment_after);
        if (c.segment_after) {
            EXPECT_EQ(segment().id, id);
        }
        if (std::string(c.name).rfind("-v", 0) == 0) {
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
        }
    }
}

TEST_F(ConfiguratorTest, TheMasterItsRecordNamesGetsTheSignalOfTheKeyword) {
    // A stand-in master: a program named Quorx_master that waits to be signalled.
    const std::string program = dir_ + "/Quorx_master";
    ASSERT_EQ(std::system(("cp /bin/sleep '" + program + "'").c_str()), 0);
    struct Case {
        const char* keyword;
        int signal;   // 0: none sent
        bool recorded;   // the master's record names it
        const char* out;
    };
    const Case kCases[] = {
        {"stop", SIGTERM, true, "Sending SIGTERM(shutdown) to Quorx_master("},
        {"recycle", SIGINT, true, "Sending SIGINT(recycle) to Quorx_master("},
        {"reconfig", SIGHUP, true, "Sending SIGHUP(reconfig) to Quorx_master("},
        {"bogus", 0, true, ""},
        // Its name alone does not make a process the master.
        {"stop", 0, false, "Deleting shared memory"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.keyword) + (c.recorded ? "" : " without a record"));
        pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        ::unlink((dir_ + "/Quorx_master.pid").c_str());
        uint64_t ticks = 0;
        for (int i = 0; i < 100 && !daemon_record::start_time(pid, ticks); ++i) usleep(10000);
        for (int i = 0; i < 200 && slurp("/proc/" + std::to_string(pid) + "/cmdline").find("Quorx_master") ==
                                        std::string::npos;
             ++i)
            usleep(10000);   // until the exec has happened
        if (c.recorded) {
            ASSERT_TRUE(daemon_record::write(daemon_record::path(dir_, "Quorx_master"), pid));
        }
        Ran r = configurator({"-u", c.keyword});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        int st = 0;
        if (c.signal != 0) {
            ASSERT_EQ(waitpid(pid, &st, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.signal) << st;
        } else {
            usleep(100000);
            EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0);   // still running
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
        }
    }
}

// A configuration that does not load names no master's record, which is no
// sign that no master runs: the segment stays and the status says so.
TEST_F(ConfiguratorTest, AConfigurationThatDoesNotLoadKeepsTheSegmentAndFails) {
    ASSERT_EQ(configurator({}).status, 0);
    const int id = segment().id;
    ASSERT_GE(id, 0);
    cluster("COMM = " + dir_ + "\nbig: type = class\nlocalhost: type = machine\n    max_starters = many\n");
    for (const char* keyword : {"stop", "recycle", "reconfig"}) {
        SCOPED_TRACE(keyword);
        Ran r = configurator({"-u", keyword});
        EXPECT_EQ(r.status, 8) << r.out << r.err;
        EXPECT_NE(r.err.find("max_starters: \"many\" is not an integer"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the configuration does not load: Quorx_master is not signalled"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("Deleting shared memory"), std::string::npos) << r.out;
        EXPECT_EQ(segment().id, id);
    }
}

}  // namespace
