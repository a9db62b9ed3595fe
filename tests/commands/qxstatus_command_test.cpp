// The qxstatus program itself: -?, -H and -v, the missing configuration, and an unreachable negotiator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qxq_program.h"

namespace {

using qxqtest::Outcome;

std::string program() { return qxqtest::built_program("commands/qxstatus"); }

// A one-machine configuration whose central manager listens nowhere, and
// the file that takes a run's output.
class Config {
public:
    Config() {
        char tmpl[] = "/tmp/qx-qxstatus-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxConfig = Quorx_config Quorx_admin\n";
        std::ofstream(dir_ + "/Quorx_config") << "COMM = " << dir_ << "\nLOG = " << dir_
                                              << "\nCENTRAL_MANAGER_LIST = localhost\nQUORX_ADMIN = root\n"
                                              << "NEGOTIATOR_STREAM_PORT = " << qxqtest::closed_port() << "\n";
        std::ofstream(dir_ + "/Quorx_admin") << "localhost: type = machine\n";
    }
    ~Config() {
        std::string rm = "rm -rf '" + dir_ + "'";
        (void)std::system(rm.c_str());
    }
    std::string env() const { return "QUORX_CONFIG=" + dir_ + "/Quorx.cfg"; }
    Outcome run(const std::vector<std::string>& words, const std::vector<std::string>& env) const {
        return qxqtest::run_program(program(), words, env, dir_ + "/out.txt");
    }

private:
    std::string dir_;
};

const std::string kUsage =
    "qxstatus: Usage: qxstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | "
    "all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] [-h hostlist "
    "| hostlist]\n";

TEST(QxstatusCommand, EarlyOptionsConfigurationAndUnreachableNegotiator) {
    ASSERT_EQ(access(program().c_str(), X_OK), 0) << "build the qxstatus target: " << program();
    Config config;
    const std::string catalogue = std::string("QUORX_NLSPATH=") + QX_CATALOGUE_DIR;
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> env;
        int status;
        std::string starts;   // found in the output (standard error is mixed in)
        std::string ends;
    };
    const Case kCases[] = {
        {"-? prints the usage line", {"-?"}, {config.env()}, 0, kUsage, kUsage},
        {"-H wins over conflicting options", {"-l", "-a", "-H"}, {config.env()}, 0, kUsage + "\n                Options:",
         "                NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.\n\n"},
        {"-H from the installed catalogue", {"-H"}, {config.env(), catalogue}, 0, kUsage,
         "                %X     ClusterName\n\n                -r category_list\n\n"},
        {"-v", {"-v"}, {config.env()}, 0, "qxstatus         4.1.1.14  ", "\n"},
        {"no configuration", {}, {"QUORX_CONFIG=/nonexistent/Quorx.cfg"}, 1,
         "qxstatus: 2512-023 Could not obtain configuration data.\n",
         "qxstatus: 2512-023 Could not obtain configuration data.\n"},
        {"negotiator unreachable", {}, {config.env()}, 1,
         "qxstatus: 2512-301 An error occurred while receiving data from the Quorx_negotiator daemon on host "
         "localhost.\n",
         "\n"},
        {"refusal through the program", {"-M", "-R"}, {config.env(), catalogue}, 1,
         "qxstatus: 2512-039 The -R option is not compatible with any of the following options: -B, -C, -F, -M, -P, "
         "-a, -b, -f, -l, -r.\n",
         kUsage},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Outcome r = config.run(c.words, c.env);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.starts), std::string::npos) << r.out;
        ASSERT_GE(r.out.size(), c.ends.size()) << r.out;
        if (c.ends != "\n") {
            EXPECT_NE(r.out.find(c.ends), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.out.back(), '\n');
    }
}

}  // namespace
