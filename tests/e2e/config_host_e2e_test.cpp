// A machine without configuration files takes the configuration from its configuration host's master and runs jobs.
#include <gtest/gtest.h>

#include <sys/shm.h>

#include <fstream>
#include <string>

#include "config/QxShmConfig.h"
#include "config/ShmSegment.h"
#include "daemon/NetSockets.h"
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

}  // namespace
