// qxctl across machines: three real masters on their own loopback addresses answer its control requests each for
// itself; with the configuration in the database, the configurator of every registered host carries out stop,
// recycle, reconfig and rmshm, each machine in network and host-name namespaces of its own. Other machines are
// reached through a fake remote shell that runs the words there.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "daemon/DaemonTestUtil.h"
#include "db/DBConnection.h"
#include "db/DBLibrary.h"
#include "master/MasterSandbox.h"

using master_test::alive;
using master_test::read_file;
using master_test::wait_until;

namespace {

struct Outcome {
    int status;
    std::string out;
};

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs argv with these variables added, its output to `out`; the exit status.
Outcome run_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& out) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(o, 1), ::dup2(o, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int st = 0;
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return {-1, read_file(out)};
    return {WEXITSTATUS(st), read_file(out)};
}

// Starts argv with these variables added, its output appended to `out`.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        ::setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(o, 1), ::dup2(o, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

bool listening(const char* address, int port) {
    std::string err;
    const int fd = net::connect_tcp(address, port, 500, err);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// Every process still carrying `mark` in its environment (what the test's
// masters started), so that none outlives the test.
std::vector<pid_t> carrying(const std::string& mark) {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long p = std::strtol(e->d_name, &end, 10);
        if (p <= 1 || *end != '\0' || p == ::getpid()) continue;
        if (has(read_file("/proc/" + std::string(e->d_name) + "/environ"), mark)) out.push_back(static_cast<pid_t>(p));
    }
    ::closedir(proc);
    return out;
}

// A directory of the test's own under /tmp, removed unless the test failed;
// the masters it started are stopped by their pids.
class Machines : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qx-ctlcluster-XXXXXX";
        top_ = ::mkdtemp(tmpl);
        ::chmod(top_.c_str(), 0755);
        passwd* pw = ::getpwuid(::geteuid());
        user_ = pw ? pw->pw_name : "root";
        for (const char* k : {"MASTER_STREAM_PORT", "NEGOTIATOR_STREAM_PORT", "NEGOTIATOR_COLLECTOR_PORT",
                              "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT"})
            ports_ += std::string(k) + " = " + std::to_string(qxtest::reserve_port()) + "\n";
        // The remote shell: records its words, then runs them in the named
        // machine as its own shell would (exit 255: no such machine).
        write_file(top_ + "/fake_rsh",
                   "#!/bin/sh\nh=$1; shift; [ \"$1\" = -n ] && shift\nprintf '%s\\n' \"rsh $h $*\" >> " + top_ +
                       "/ran\n" + remote_body(),
                   0755);
    }
    void TearDown() override {
        for (pid_t p : masters_)
            if (alive(p)) ::kill(p, SIGTERM);
        for (pid_t p : masters_) wait_until([&] { return !alive(p); }, 30000);
        for (pid_t p : carrying("QUORX_CONFIG=" + top_ + "/")) ::kill(p, SIGKILL);
        for (pid_t p : masters_) ::waitpid(p, nullptr, 0);
        if (::testing::Test::HasFailure())
            std::fprintf(stderr, "qxctl cluster files kept in %s\n", top_.c_str());
        else
            (void)!std::system(("rm -rf '" + top_ + "'").c_str());
    }
    // How the fake remote shell runs the words on machine $h.
    virtual std::string remote_body() const = 0;

    // The cluster's keywords every machine shares; the first machine is
    // the central manager, whose negotiator is a stand-in.
    std::string common(const std::string& comm, const std::string& cm) const {
        return "COMM = " + comm + "\nLOG = " + comm + "\nCENTRAL_MANAGER_LIST = " + cm + "\nMASTER = " QX_MASTER_BIN
               "\nMASTER_LOG = " + comm + "/MasterLog\nMASTER_DEBUG = D_ALWAYS\nNEGOTIATOR = " QX_FAKE_DAEMON
               "\nNEGOTIATOR_LOG = " + comm + "/NegotiatorLog\nMAIL_SPOOL = " + comm + "/mail\nQX_RSH_COMMAND = " +
               top_ + "/fake_rsh\n" + ports_;
    }
    std::string ran() const { return read_file(top_ + "/ran"); }

    std::string top_, user_, ports_;
    std::vector<pid_t> masters_;
};

// ---- three masters on 127.0.0.2-4, the configuration in files ----------------

const char* const kAddress[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
// Listed in every machine's configuration; no master runs there.
constexpr const char* kSilent = "127.0.0.5";

class QxctlMasters : public Machines {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        Machines::SetUp();
        // The third machine's configuration names another administrator: its
        // master refuses the requests of this one.
        for (int i = 0; i < 3; ++i) write_machine(i, i == 2 ? "somebody_else" : user_);
    }
    std::string remote_body() const override { return "exec sh -c \"$*\"\n"; }

    std::string dir(int i) const { return top_ + "/m" + std::to_string(i + 1); }
    void write_machine(int i, const std::string& admin) {
        const std::string d = dir(i);
        ::mkdir(d.c_str(), 0755);
        std::string c = common(d, kAddress[0]) + "BIND_ADDRESS = " + kAddress[i] + "\nQUORX_ADMIN = " + admin +
                        "\nBIN = " + top_ + "\n";
        for (const char* m : {kAddress[0], kAddress[1], kAddress[2], kSilent})
            c += std::string(m) + ": type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
        write_file(d + "/Quorx.cfg", "QuorxUserid = " + user_ + "\nQuorxConfig = cluster.cfg\n");
        write_file(d + "/cluster.cfg", c);
    }
    std::map<std::string, std::string> env_of(int i) const {
        return {{"QUORX_CONFIG", dir(i) + "/Quorx.cfg"},
                {"QUORX_MUNGE_SOCKET", daemon_test::PrivateMunge::get().socket()},
                {"QX_FAKE_DIR", dir(i)}, {"LANG", "C"}};
    }
    void start_master(int i) {
        masters_.push_back(spawn({QX_MASTER_BIN, "-f"}, env_of(i), dir(i) + "/out"));
        const int port = std::atoi(ports_.substr(ports_.find("MASTER_STREAM_PORT = ") + 21).c_str());
        ASSERT_TRUE(wait_until([&] { return listening(kAddress[i], port); }, 30000))
            << read_file(dir(i) + "/out") << log(i);
    }
    std::string log(int i) const { return read_file(dir(i) + "/MasterLog"); }
    // qxctl as the first machine's administrator runs it there.
    Outcome qxctl(const std::vector<std::string>& words) {
        ::unlink((top_ + "/ran").c_str());
        std::vector<std::string> argv = {QX_QXCTL_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        return run_with(argv, env_of(0), top_ + "/qxctl.out");
    }
};

// Each host's outcome is its own: accepted requests are said to be sent and
// reach that master alone, a refusing master and a machine where none runs
// are named and counted into the exit status, and the other hosts are still
// served.
TEST_F(QxctlMasters, EachHostAnswersForItselfAndFailuresAreCounted) {
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(start_master(i));
    const std::string got = "Got RECONFIG command from \"" + user_ + "\" with uid = " + std::to_string(::geteuid());

    Outcome r = qxctl({"-g", "reconfig"});
    EXPECT_EQ(r.status, 1) << r.out;
    for (int i : {0, 1}) {
        EXPECT_TRUE(has(r.out, std::string("qxctl: Sent reconfig command to host ") + kAddress[i])) << r.out;
        EXPECT_TRUE(wait_until([&] { return has(log(i), got); })) << log(i);
    }
    EXPECT_EQ(count(r.out, "2512-025 Only the Quorix administrator is permitted to issue this command."), 1) << r.out;
    EXPECT_TRUE(has(r.out, std::string("2512-183 Error occurred sending reconfig command to ") + kSilent)) << r.out;
    EXPECT_FALSE(has(r.out, std::string("command to host ") + kAddress[2])) << r.out;
    EXPECT_TRUE(wait_until([&] { return has(log(2), "Only the Quorix administrator is permitted to issue control commands."); }))
        << log(2);
    EXPECT_FALSE(has(log(2), "Got RECONFIG")) << log(2);

    // One chosen machine: only its master drains.
    r = qxctl({"-h", kAddress[1], "drain", "startd"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::string("qxctl: Sent drain command to host ") + kAddress[1] + "\n");
    EXPECT_TRUE(wait_until([&] { return has(log(1), "Got DRAINSTARTD command from"); })) << log(1);
    EXPECT_FALSE(has(log(0), "DRAINSTARTD")) << log(0);
    r = qxctl({"-h", kAddress[1], "resume", "startd"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_until([&] { return has(log(1), "Got RESUMESTARTD command from"); })) << log(1);

    // Quiet: only what went wrong is said, and still counted.
    r = qxctl({"-q", "-g", "flush"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, std::string("qxctl: 2512-025 Only the Quorix administrator is permitted to issue this command.\n"
                                 "qxctl: 2512-183 Error occurred sending flush command to ") + kSilent + "\n");
    for (int i : {0, 1}) EXPECT_TRUE(wait_until([&] { return has(log(i), "Got FLUSH command from"); })) << log(i);

    // The version of every machine: here directly, elsewhere through the
    // remote shell with the caller's language.
    r = qxctl({"-g", "version"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char* a : {kAddress[1], kAddress[2], kSilent})
        EXPECT_TRUE(has(ran(), std::string("rsh ") + a + " LANG=\"C\" '" QX_MASTER_BIN "' '-V'")) << ran();
    EXPECT_FALSE(has(ran(), std::string("rsh ") + kAddress[0])) << ran();

    // A stop ends the masters that take it; the refusing one goes on.
    r = qxctl({"-g", "stop"});
    EXPECT_EQ(r.status, 1) << r.out;
    for (int i : {0, 1}) {
        EXPECT_TRUE(has(r.out, std::string("qxctl: Sent stop command to host ") + kAddress[i])) << r.out;
        EXPECT_TRUE(wait_until([&] { return !alive(masters_[i]); }, 30000)) << log(i);
    }
    EXPECT_TRUE(alive(masters_[2]));

    // A start of every machine: this one's master here, in the background
    // once it runs; the others' remote control program through the remote
    // shell, with the words of the command line.
    r = qxctl({"-g", "start"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, std::string("qxctl: Attempting to start Quorix on host ") + kAddress[0])) << r.out;
    for (const char* a : {kAddress[1], kAddress[2], kSilent})
        EXPECT_TRUE(has(ran(), std::string("rsh ") + a + " '" + top_ + "/qxrctl' 'start'")) << ran();
    pid_t started = 0;
    EXPECT_TRUE(wait_until([&] {
        started = std::atoi(read_file(dir(0) + "/Quorx_master.pid").c_str());
        return started > 0 && started != masters_[0] && alive(started);
    }, 30000)) << log(0);
    if (started > 0 && started != masters_[0]) masters_.push_back(started);
}

// ---- the configuration in the database, machines in namespaces of their own ---

const char* const kHost[] = {"qxh2", "qxh3", "qxh4"};
// Registered, but no machine answers for it.
constexpr const char* kGone = "qxh5";

std::string sqlite_driver() {
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
                          "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/odbc/libsqlite3odbc.so"})
        if (::access(p, R_OK) == 0) return p;
    return "";
}

// One configuration in one database for every machine; each machine is a
// host-name and network namespace (held by a sleeping process) with its own
// master file, COMM directory and master, which listens on the cluster's
// ports in its own network. A machine registers by running its
// configurator with -s.
class QxctlRegisteredHosts : public Machines {
protected:
    void SetUp() override {
        const std::string driver = sqlite_driver();
        if (driver.empty()) GTEST_SKIP() << "no SQLite ODBC driver (scripts/setup installs it)";
        if (::geteuid() != 0) GTEST_SKIP() << "namespaces and the configuration database are root's";
        for (const char* p : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/sbin/ip"})
            if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
        Machines::SetUp();
        if (run_with({"/usr/bin/unshare", "--uts", "--net", "--", "/bin/true"}, {}, top_ + "/probe.out").status != 0)
            GTEST_SKIP() << "no namespaces may be made here: " << read_file(top_ + "/probe.out");
        write_file(top_ + "/odbc.ini", "[qxcluster]\nDriver = " + driver + "\nDatabase = " + top_ + "/config.db\n");
        write_file(top_ + "/cfgloc", "qxcluster\n");
        std::string c = common(top_ + "/$(HOST)", kHost[0]) + "QUORX_ADMIN = root\n";
        for (const char* h : kHost)
            c += std::string(h) + ": type = machine\n    schedd_runs_here = false\n    startd_runs_here = false\n";
        write_file(top_ + "/cluster.cfg", c);
        write_file(top_ + "/Store.cfg", "QuorxUserid = root\nQuorxConfig = " + top_ + "/cluster.cfg\n");
        const Outcome stored = run_with({QX_QXCONFIG_BIN, "-i", "-q", "-f", top_ + "/cluster.cfg"},
                                        {{"QUORX_CONFIG", top_ + "/Store.cfg"}, {"QUORX_CFGLOC", top_ + "/cfgloc"},
                                         {"ODBCINI", top_ + "/odbc.ini"}},
                                        top_ + "/store.out");
        ASSERT_EQ(stored.status, 0) << stored.out;
        for (const char* h : {kHost[0], kHost[1], kHost[2], kGone}) {
            ::mkdir((top_ + "/" + h).c_str(), 0755);
            write_file(top_ + "/" + h + "/Quorx.cfg", "QuorxUserid = root\nQuorxDB = qxcluster\n");
        }
        for (int i = 0; i < 3; ++i) {
            const std::string h = kHost[i];
            holders_[i] = spawn({"/usr/bin/unshare", "--uts", "--net", "--", "/bin/sh", "-c",
                                 "hostname " + h + " && ip link set lo up && exec sleep 600"},
                                {}, top_ + "/" + h + "/holder.out");
            ASSERT_TRUE(wait_until([&] { return read_file("/proc/" + std::to_string(holders_[i]) + "/comm") == "sleep\n"; }))
                << read_file(top_ + "/" + h + "/holder.out");
            write_file(top_ + "/" + h + ".pid", std::to_string(holders_[i]) + "\n");
            masters_.push_back(spawn(in(i, {QX_MASTER_BIN, "-f"}), env_of(h), top_ + "/" + h + "/out"));
            // The record the configurator finds the master by.
            ASSERT_TRUE(wait_until([&] { return std::atoi(read_file(top_ + "/" + h + "/Quorx_master.pid").c_str()) ==
                                                masters_.back(); }, 30000))
                << read_file(top_ + "/" + h + "/out") << log(i);
            const Outcome r = run_with(in(i, {QX_CONFIGURATOR_BIN, "-s"}), env_of(h), top_ + "/" + h + "/cfg.out");
            ASSERT_EQ(r.status, 0) << r.out;
        }
        const Outcome r = run_with({"/usr/bin/unshare", "--uts", "--", "/bin/sh", "-c",
                                    std::string("hostname ") + kGone + " && exec " QX_CONFIGURATOR_BIN " -s"},
                                   env_of(kGone), top_ + "/" + kGone + "/cfg.out");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void TearDown() override {
        // The segments the configurators made go with their machines.
        for (int i = 0; i < 3; ++i)
            if (holders_[i] > 0) run_with(in(i, {QX_CONFIGURATOR_BIN, "-d"}), env_of(kHost[i]), top_ + "/rm.out");
        if (!top_.empty())
            run_with({"/usr/bin/unshare", "--uts", "--", "/bin/sh", "-c",
                      std::string("hostname ") + kGone + " && exec " QX_CONFIGURATOR_BIN " -d"},
                     env_of(kGone), top_ + "/rm.out");
        for (pid_t& p : holders_)
            if (p > 0) {
                ::kill(p, SIGKILL);
                ::waitpid(p, nullptr, 0);
            }
        if (!top_.empty()) Machines::TearDown();
    }
    std::string remote_body() const override {
        return "pid=$(cat " + top_ + "/$h.pid 2>/dev/null) && [ -n \"$pid\" ] || exit 255\n"
               "exec /usr/bin/nsenter -t \"$pid\" -u -n env QUORX_CONFIG=" + top_ + "/$h/Quorx.cfg ODBCINI=" + top_ +
               "/odbc.ini sh -c \"$*\"\n";
    }

    // argv run inside machine i.
    std::vector<std::string> in(int i, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/bin/nsenter", "-t", std::to_string(holders_[i]), "-u", "-n", "--"});
        return argv;
    }
    std::map<std::string, std::string> env_of(const std::string& h) const {
        return {{"QUORX_CONFIG", top_ + "/" + h + "/Quorx.cfg"}, {"ODBCINI", top_ + "/odbc.ini"},
                {"QX_FAKE_DIR", top_ + "/" + h}, {"LANG", "C"}};
    }
    std::string log(int i) const { return read_file(top_ + "/" + kHost[i] + "/MasterLog"); }
    // qxctl as the administrator of the first machine runs it there.
    Outcome qxctl(const std::vector<std::string>& words) {
        ::unlink((top_ + "/ran").c_str());
        std::vector<std::string> argv = {QX_QXCTL_BIN};
        argv.insert(argv.end(), words.begin(), words.end());
        return run_with(in(0, argv), env_of(kHost[0]), top_ + "/qxctl.out");
    }
    std::string remote_line(const char* host, const char* words) const {
        return std::string("rsh ") + host + " '" QX_CONFIGURATOR_BIN "' " + words;
    }

    pid_t holders_[3] = {-1, -1, -1};
};

// The configurator of every registered host, in the order they registered,
// here directly and elsewhere through the remote shell, signals that
// machine's master; a host nobody answers for is named and changes nothing
// else, and the exit status stays 0. rmshm takes the registrations back with
// the segments.
TEST_F(QxctlRegisteredHosts, TheConfiguratorOfEachRegisteredHostSignalsItsMaster) {
    Outcome r = qxctl({"-g", "reconfig"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(has(r.out, std::string("qxctl: Sent reconfig command to host ") + kHost[i])) << r.out;
        EXPECT_TRUE(wait_until([&] { return has(log(i), "Received SIGHUP. Rereading configuration files..."); }))
            << log(i);
    }
    EXPECT_TRUE(has(r.out, std::string("qxctl: Unable to reach host ") + kGone + ".")) << r.out;
    EXPECT_LT(r.out.find(kHost[1]), r.out.find(kHost[2])) << r.out;
    for (const char* h : {kHost[1], kHost[2], kGone})
        EXPECT_TRUE(has(ran(), remote_line(h, "'-u' 'reconfig'"))) << ran();
    EXPECT_FALSE(has(ran(), std::string("rsh ") + kHost[0])) << ran();

    // One machine: its configurator alone, whether it registered or not.
    r = qxctl({"-h", kHost[1], "recycle"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, std::string("qxctl: Sent recycle command to host ") + kHost[1])) << r.out;
    EXPECT_TRUE(wait_until([&] { return has(log(1), "Received SIGINT. Killing and restarting all daemons..."); }))
        << log(1);
    EXPECT_FALSE(has(log(2), "Received SIGINT")) << log(2);
    EXPECT_EQ(ran(), remote_line(kHost[1], "'-u' 'recycle'") + "\n");

    r = qxctl({"-g", "stop"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(wait_until([&] { return !alive(masters_[static_cast<size_t>(i)]); }, 30000)) << log(i);

    r = qxctl({"-g", "rmshm"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(has(r.out, std::string("Deregistering host ") + kHost[i])) << r.out;
        EXPECT_TRUE(has(r.out, std::string("qxctl: Sent rmshm command to host ") + kHost[i])) << r.out;
    }
    EXPECT_TRUE(has(r.out, "Quorix shared memory segments have been removed from qxh3.")) << r.out;
    // Only the host that could not be reached is still registered.
    r = qxctl({"-g", "rmshm"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, std::string("qxctl: Unable to reach host ") + kGone + ".\n");

    // Registrations that cannot be read: nothing runs, and the status says so.
    {
        ::setenv("ODBCINI", (top_ + "/odbc.ini").c_str(), 1);
        std::string why;
        ASSERT_TRUE(DBLibrary::init("libodbc.so", &why)) << why;
        DBConnection c;
        ASSERT_TRUE(c.connect("qxcluster")) << c.error();
        EXPECT_TRUE(c.exec("DROP TABLE quorx_host") &&
                    c.exec("CREATE VIEW quorx_host AS SELECT nosuch FROM quorx_file"))
            << c.error();
        ::unsetenv("ODBCINI");
    }
    r = qxctl({"-g", "reconfig"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "qxctl: The hosts registered in the configuration database cannot be read: ")) << r.out;
    EXPECT_EQ(ran(), "");
}

}  // namespace
