// A cluster whose configuration is kept in the configuration database: the master and its real daemons read it
// from there, run a job, and see a change made with qxconfig once they reconfigure.
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/qxq_program.h"
#include "daemon/DaemonTestUtil.h"
#include "master/MasterSandbox.h"

using master_test::MasterSandbox;
using master_test::read_file;
using master_test::wait_until;

namespace {

// Returns the first path that the test user can read, so the order of the list decides when
// several exist. With none readable the result is empty, and the test below turns that into a
// skip.
std::string sqlite_driver() {
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so",
                          "/usr/lib/odbc/libsqlite3odbc.so"})
        if (::access(p, R_OK) == 0) return p;
    return "";
}

TEST(ConfigDatabaseCluster, TheDaemonsReadTheDatabaseAndRunAJob) {
    REQUIRE_MUNGE();
    const std::string driver = sqlite_driver();
    if (driver.empty()) GTEST_SKIP() << "no SQLite ODBC driver (scripts/setup installs it)";
    if (::geteuid() != 0) GTEST_SKIP() << "storing a configuration is root's";
    MasterSandbox box;
    const std::string d = box.dir();
    // The section name is the ODBC data source name. The same word goes into cfgloc and is
    // expected again in the QuorxDB line further down, so the three have to change together.
    box.write("odbc.ini", "[qxcluster]\nDriver = " + driver + "\nDatabase = " + d + "/config.db\n");
    box.write("cfgloc", "qxcluster\n");
    box.write("task.sh", "#!/bin/sh\necho ran > " + d + "/task.ran\n");
    ::chmod((d + "/task.sh").c_str(), 0755);
    box.real_daemons(QX_NEGOTIATOR_BIN, QX_SCHEDD_BIN, QX_STARTD_BIN, daemon_test::PrivateMunge::get().socket());
    box.write_config();
    // This environment is for the command-line programs run below. The master gets its ODBCINI
    // separately through box.env.
    const std::vector<std::string> env = {"ODBCINI=" + d + "/odbc.ini", "QUORX_CONFIG=" + d + "/Quorx.cfg",
                                          "QUORX_CFGLOC=" + d + "/cfgloc",
                                          "QUORX_MUNGE_SOCKET=" + daemon_test::PrivateMunge::get().socket()};
    // Must come before the rename: cluster.cfg is the input that qxconfig stores, and afterwards
    // it is gone under that name.
    qxqtest::Outcome r = qxqtest::run_program(QX_QXCONFIG_BIN, {"-i", "-q", "-f", d + "/cluster.cfg"}, env, d + "/cmd.out");
    ASSERT_EQ(r.status, 0) << r.out;
    // Only the database holds the configuration now.
    ASSERT_EQ(::rename((d + "/cluster.cfg").c_str(), (d + "/cluster.cfg.stored").c_str()), 0);
    // Read after qxconfig has run, because the text must by then carry the QuorxDB line. The
    // sandbox is then given exactly this text as the master's file.
    const std::string master_file = read_file(d + "/Quorx.cfg");
    ASSERT_NE(master_file.find("QuorxDB = qxcluster"), std::string::npos) << master_file;
    box.master_file(master_file);
    box.env("ODBCINI", d + "/odbc.ini");
    box.start({"-f"});
    // An ASSERT, since the job submitted next needs a negotiator that already knows the schedd.
    ASSERT_TRUE(wait_until(
        [&] { return read_file(d + "/NEGOTIATORLog").find("Schedd on machine localhost is up") != std::string::npos; },
        30000))
        << box.log_and_out();

    // The job's one visible effect is the file task.ran, written by task.sh, so waiting for that
    // file proves that the step really ran.
    box.write("job.cmd", "#QX class = small\n#QX executable = " + d + "/task.sh\n#QX queue\n");
    r = qxqtest::run_program(QX_QXSUBMIT_BIN, {d + "/job.cmd"}, env, d + "/cmd.out");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_until([&] { return ::access((d + "/task.ran").c_str(), F_OK) == 0; }, 30000))
        << read_file(d + "/NEGOTIATORLog");

    r = qxqtest::run_program(QX_QXCONFIG_BIN, {"-h", "localhost", "-d", "class"}, env, d + "/cmd.out");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("localhost:class = small(4)"), std::string::npos) << r.out;
    box.signal(SIGTERM);
    EXPECT_EQ(box.wait_exit(30000), 0) << box.log_and_out();
}

}  // namespace
