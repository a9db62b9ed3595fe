// A machine without configuration files takes the configuration from its configuration host's master and runs jobs.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include <fstream>
#include <string>

#include "config/MasterConfig.h"
#include "config/RegisteredHosts.h"
#include "config/QxShmConfig.h"
#include "config/ShmSegment.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "e2e/OneMachineRoad.h"
#include "support/Eventually.h"
#include "support/Ports.h"

namespace {

using road::command_bin;
using road::eventually;
using road::Outcome;
using road::read_file;
using road::user_name;
using road::write_cluster_config;

// The cluster's master serves its configuration on its own port; a second
// master file, "Client.cfg", names only that host: the machine it stands
// for has no configuration file.
class ConfigHostRoad : public road::OneMachineRoad {
protected:
    void TearDown() override {
        for (key_t k : keys_) {
            int id = shmget(k, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
            ShmKeyLock::remove(k);
        }
        OneMachineRoad::TearDown();
    }

    // The master's own settings, on ports of the test's own.
    std::string master_settings() {
        config_port_ = qxtest::reserve_port();
        const int master_port = qxtest::reserve_port();
        return "MASTER_STREAM_PORT = " + std::to_string(master_port) + "\nMASTER_CONFIG_PORT = " +
               std::to_string(config_port_) + "\nMASTER = " QX_MASTER_BIN "\nMASTER_LOG = $(COMM)/MasterLog\n"
               "NEGOTIATOR = " QX_NEGOTIATOR_BIN "\nSCHEDD = " QX_SCHEDD_BIN "\nSTARTD = " QX_STARTD_BIN "\n"
               "STARTER = " QX_STARTD_BIN "\nSTARTER_LOG = $(COMM)/StarterLog\n";
    }

    void start_host() {
        ASSERT_NO_FATAL_FAILURE(start_cluster(1, master_settings()));
        ASSERT_NO_FATAL_FAILURE(start_master());
    }
    void start_master() {
        ASSERT_GT(config_port_, 0);
        programs_->start({QX_MASTER_BIN, "-f", "-n", "-q"}, "master.out");
        ASSERT_TRUE(eventually([&] { return reachable(config_port_); }, 20)) << read_file(dir_ + "/master.out");
    }

    static bool reachable(int port) {
        std::string err;
        int fd = net::connect_tcp("localhost", port, 500, err);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

    // Client.cfg: the configuration hosts and a key of the test's own.
    void write_client(const std::string& hosts) {
        key_ = ShmSegment::generate_key(dir_.c_str(), 11);
        keys_.push_back(key_);
        std::ofstream(dir_ + "/Client.cfg") << "QuorxUserid = " << user_name() << "\nQuorxConfigShmKey = " << key_
                                            << "\nQuorxConfigHosts = " << hosts << "\n";
    }

    Outcome configurator(std::vector<std::string> words) {
        words.insert(words.begin(), QX_CONFIGURATOR_BIN);
        return command_as(static_cast<uid_t>(-1), words, "Client.cfg");
    }

    // Transaction 13 as a daemon of the cluster sends it: the
    // acknowledgement and, after 0, the configuration's generation.
    struct Stats {
        int ack = -9;
        int generation = -1;
    };
    Stats config_stats() {
        Stats out;
        std::string err;
        const int fd = net::connect_tcp("localhost", config_port_, 5000, err);
        if (fd < 0) return out;
        // The master may reconfigure before it answers.
        net::set_io_timeout(fd, 60000);
        FileDesc conn(fd);
        QxStream s(&conn);
        s.encode();
        TransactionHeader h;
        h.number = kConfigStats;
        h.credential = daemon_test::own_credential(kConfigStats);
        if (!h.route(s) || !s.endofrecord(TRUE)) return out;
        s.decode();
        int hosts = 0;
        if (!s.route(out.ack) || (out.ack == 0 && !(s.route(out.generation) && s.route(hosts)))) out.ack = -9;
        return out;
    }

    int config_port_ = 0;
    key_t key_ = 0;
    std::vector<key_t> keys_;
};

TEST_F(ConfigHostRoad, AMachineWithoutFilesGetsTheConfigurationFromTheMasterAndRunsJobs) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    write_client("localhost:" + std::to_string(config_port_));

    // Before its configurator ran, the machine has no configuration.
    Outcome r = command_as(static_cast<uid_t>(-1), {command_bin("qxsubmit"), dir_ + "/quick.cmd"}, "Client.cfg");
    EXPECT_NE(r.status, 0) << r.out;

    r = configurator({});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_GE(shmget(key_, 0, 0), 0);

    // Its commands read the segment: the job goes to the cluster's schedd and runs.
    r = command_as(static_cast<uid_t>(-1), {command_bin("qxsubmit"), dir_ + "/quick.cmd"}, "Client.cfg");
    const std::string job = queued_job(r);
    ASSERT_FALSE(job.empty()) << r.out;
    EXPECT_TRUE(ran_has(job + ".0")) << log();

    // -d tells the host and removes the segment.
    r = configurator({"-d"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("1 Quorix shared memory segments have been removed"), std::string::npos) << r.out;
    EXPECT_LT(shmget(key_, 0, 0), 0);
}

TEST_F(ConfigHostRoad, NoHostThatAnswersMeansNoSegment) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    // A port where no configuration host listens.
    const int nobody = qxtest::reserve_port();
    write_client("localhost:" + std::to_string(nobody));
    Outcome r = configurator({});
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.out.find("No Quorix daemon is available on the configuration hosts"), std::string::npos) << r.out;
    EXPECT_LT(shmget(key_, 0, 0), 0);
}

TEST_F(ConfigHostRoad, AMasterAnswersNoMachineItsConfigurationDoesNotName) {
    // The host's configuration names one machine, and it is not this one.
    REQUIRE_MUNGE();
    ASSERT_NO_FATAL_FAILURE(open_dir("cfghost"));
    ASSERT_TRUE(write_cluster_config(dir_, master_settings() + "node9: type = machine\n"));
    ASSERT_NO_FATAL_FAILURE(start_master());
    write_client("localhost:" + std::to_string(config_port_));
    Outcome r = configurator({});
    EXPECT_EQ(r.status, 8) << r.out;
    EXPECT_NE(r.out.find("Error receiving acknowledgement from localhost"), std::string::npos) << r.out;
    EXPECT_NE(read_file(dir_ + "/MasterLog").find("Refused transaction 79"), std::string::npos);
    EXPECT_NE(r.out.find("No Quorix daemon is available on the configuration hosts"), std::string::npos) << r.out;
    EXPECT_LT(shmget(key_, 0, 0), 0);
}

TEST_F(ConfigHostRoad, QxstatusListsTheSameMachinesFromTheSegmentAsFromTheFiles) {
    // Which machines only submit, and whether every machine is present,
    // come from the configuration's list of machines.
    ASSERT_NO_FATAL_FAILURE(start_cluster(1, "", "subonly1: type = machine\n schedd_runs_here = false\n"
                                                 " startd_runs_here = false\nother1: type = machine\n"));
    const Outcome from_files = command("qxstatus", {});
    ASSERT_EQ(from_files.status, 0) << from_files.out;
    EXPECT_NE(from_files.out.find("The following machine is marked SUBMIT_ONLY\nsubonly1\n\n"
                                  "All machines on the machine_list are present."),
              std::string::npos)
        << from_files.out;

    keys_.push_back(ShmSegment::generate_key((dir_ + "/Quorx.cfg").c_str(), 1));
    Outcome r = command_as(static_cast<uid_t>(-1), {QX_CONFIGURATOR_BIN});
    ASSERT_EQ(r.status, 0) << r.out;
    MasterConfig m;
    ConfigStatus st;
    ASSERT_TRUE(MasterConfig::read((dir_ + "/Quorx.cfg").c_str(), m, st));
    ShmSegment seg;
    string why;
    ASSERT_TRUE(seg.attach_existing(QxShmConfig::key_for(m), why)) << why.c_str();
    ASSERT_EQ(QxShmConfig::check(seg, m, why), QxShmConfig::Verdict::Current) << why.c_str();
    seg.detach();
    const Outcome from_segment = command("qxstatus", {});
    EXPECT_EQ(from_segment.status, 0);
    // The lists the configuration gives (the machine lines above them carry
    // the load of the moment).
    auto lists = [](const std::string& out) {
        const size_t at = out.find("The following machine");
        return at == std::string::npos ? std::string() : out.substr(at);
    };
    EXPECT_FALSE(lists(from_files.out).empty());
    EXPECT_EQ(lists(from_segment.out), lists(from_files.out)) << from_segment.out;
    EXPECT_EQ(command_as(static_cast<uid_t>(-1), {QX_CONFIGURATOR_BIN, "-d"}).status, 0);
}

TEST_F(ConfigHostRoad, StatisticsOfChangedFilesComeAfterTheMasterReconfigured) {
    ASSERT_NO_FATAL_FAILURE(start_host());
    const Stats first = config_stats();
    ASSERT_EQ(first.ack, 0);
    // Nothing changed: the same configuration answers.
    EXPECT_EQ(config_stats().generation, first.generation);

    // A changed file: the answer is the configuration read again, and the
    // master's log says it reconfigured for it.
    std::ofstream(dir_ + "/cluster.cfg", std::ios::app) << "# changed for the statistics\n";
    const Stats after = config_stats();
    ASSERT_EQ(after.ack, 0);
    EXPECT_GT(after.generation, first.generation);
    EXPECT_NE(read_file(dir_ + "/MasterLog").find("the configuration files changed since they were read; reconfiguring"),
              std::string::npos);
    EXPECT_EQ(config_stats().generation, after.generation);
}

// A host that keeps its configuration in the database serves the database's
// files, and the machine it served is registered there, where qxctl -g finds
// it; the machine's -d takes the registration back.
TEST_F(ConfigHostRoad, AHostWithTheConfigurationInTheDatabaseServesItAndRegistersTheMachine) {
    std::string driver;
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
                          "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/odbc/libsqlite3odbc.so"})
        if (driver.empty() && ::access(p, R_OK) == 0) driver = p;
    if (driver.empty()) GTEST_SKIP() << "no SQLite ODBC driver (scripts/setup installs it)";
    if (::geteuid() != 0) GTEST_SKIP() << "storing a configuration is root's";
    ASSERT_NO_FATAL_FAILURE(start_cluster(1, master_settings()));
    std::ofstream(dir_ + "/odbc.ini") << "[qxroad]\nDriver = " << driver << "\nDatabase = " << dir_ << "/config.db\n";
    std::ofstream(dir_ + "/cfgloc") << "qxroad\n";
    ::setenv("ODBCINI", (dir_ + "/odbc.ini").c_str(), 1);
    ::setenv("QUORX_CFGLOC", (dir_ + "/cfgloc").c_str(), 1);
    struct Unset {
        ~Unset() {
            ::unsetenv("ODBCINI");
            ::unsetenv("QUORX_CFGLOC");
        }
    } unset;
    Outcome r = command_as(static_cast<uid_t>(-1), {command_bin("qxconfig"), "-i", "-q", "-f", dir_ + "/cluster.cfg"});
    ASSERT_EQ(r.status, 0) << r.out;
    // Only the database holds the configuration now.
    ASSERT_EQ(::rename((dir_ + "/cluster.cfg").c_str(), (dir_ + "/cluster.cfg.stored").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(start_master());
    write_client("localhost:" + std::to_string(config_port_));

    r = configurator({});
    ASSERT_EQ(r.status, 0) << r.out << read_file(dir_ + "/MasterLog");
    EXPECT_GE(shmget(key_, 0, 0), 0);
    // The master registers the machine once it has sent the files.
    std::vector<std::string> hosts;
    std::string why;
    EXPECT_TRUE(eventually([&] {
        return RegisteredHosts::host_names("qxroad", hosts, why) && hosts == std::vector<std::string>{"localhost"};
    }, 10)) << why << read_file(dir_ + "/MasterLog");

    r = configurator({"-d"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(eventually([&] {
        return RegisteredHosts::host_names("qxroad", hosts, why) && hosts.empty();
    }, 10)) << why << read_file(dir_ + "/MasterLog");
}

}  // namespace
