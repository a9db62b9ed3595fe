// qxclass against a running negotiator: the classes of the sample configuration with their slots and limits.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/RoadTest.h"
#include "support/Golden.h"

namespace {

using road::read_file;

// The sample's stanzas; its three compute nodes are simulated by the startd
// of this host, so the negotiator hears of them as of real machines.
std::string sample_stanzas(const std::string& node1_starters, const std::string& large_maxjobs) {
    // The three edits below search the sample for exact text, spacing included. If a line of the
    // sample is reworded, find returns npos and replace throws std::out_of_range, so the test
    // stops instead of running on an unedited configuration.
    std::string s = read_file(std::string(QX_SOURCE_DIR) + "/samples/cluster/Quorx_admin");
    const std::string list = "machine_list   = node1 node2 node3";
    // The matched line is put back in front of the added one, so the machine list stays and
    // startd_host lands in the same stanza.
    s.replace(s.find(list), list.size(), list + "\n    startd_host = localhost");
    const std::string node1 = "max_starters     = 4";
    // Only the first match is replaced; a later stanza with the same max_starters text keeps its
    // four.
    s.replace(s.find(node1), node1.size(), node1_starters);
    const std::string large = "maxjobs         = 4";
    // As above, only the first "maxjobs = 4" in the text changes. The search runs on the already
    // edited text, so the earlier insertions cannot shift the position.
    s.replace(s.find(large), large.size(), large_maxjobs);
    // The host the reports come from: known, but it offers no classes itself.
    return s + "\nlocalhost: type = machine\n    startd_runs_here = false\n";
}

// Runs a negotiator and one startd but no schedd. No step is ever submitted, so the slot counts in
// the listings follow from the configuration alone.
class ClassQuery : public road::RoadTest {
protected:
    // Brings the cluster up in a fixed order: the directory, then the configuration in it, then
    // the two daemons that work from it.
    void start(const std::string& node1_starters, const std::string& large_maxjobs) {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("class"));
        ASSERT_TRUE(road::write_cluster_config(dir_, "NEGOTIATOR_INTERVAL = 1\n" + sample_stanzas(node1_starters, large_maxjobs)));
        start_negotiator();
        programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-u", "1"}, "startd.out");
        // A query sent before a node has reported could miss that node's slots, so all three must
        // be known before the test goes on.
        for (const char* node : {"node1", "node2", "node3"})
            ASSERT_TRUE(startd_known(node, 20)) << node << "\n" << log();
    }
    // Runs the command to its end with its output in class.out and returns that file's text. The
    // exit status is handed back only to callers that pass a pointer.
    std::string qxclass(std::vector<std::string> words, int* status = nullptr) {
        std::vector<std::string> args = {road::command_bin("qxclass")};
        args.insert(args.end(), words.begin(), words.end());
        const int st = programs_->run(args, "class.out");
        if (status) *status = st;
        return read_file(dir_ + "/class.out");
    }
};

}  // namespace

// node1 starts at most two steps, so it offers small only two of its four
// initiators; large may run no job at all (maxjobs 0).
TEST_F(ClassQuery, ListsTheSampleClassesWithTheirSlotsAndLimits) {
    // With these limits small has 10 slots: 2 from node1 and 8 from the other two nodes. At
    // node1's full four it would be 12.
    start("max_starters     = 2", "maxjobs         = 0");
    int status = -1;
    std::string out = qxclass({}, &status);
    EXPECT_EQ(status, 0);
    // The whole output is compared, so the padding at the line ends counts too. small is cut in
    // both columns and gets two notes; large keeps its maximum of 6 and loses only its free slots,
    // so it gets one.
    EXPECT_EQ(out,
              "Name                 MaxJobCPU     MaxProcCPU  Free   Max Description          \n"
              "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots                      \n"
              "--------------- -------------- -------------- ----- ----- ---------------------\n"
              "small                undefined      undefined    10    10 Short jobs, up to one hour \n"
              "large                undefined      undefined     0     6                       \n"
              "*data_stage          undefined      undefined     3     3                       \n"
              "--------------------------------------------------------------------------------\n"
              "\"Maximum Slots\" value of the class \"small\" is constrained by the MAX_STARTERS limit(s).\n"
              "\"Free Slots\" value of the class \"small\" is constrained by the MAX_STARTERS limit(s).\n"
              "\"Free Slots\" value of the class \"large\" is constrained by the MAXJOBS limit.\n");
    // The negotiator's log shows that the limit, not running steps, leaves large without free
    // slots: 0 are running and 0 may run.
    EXPECT_NE(log().find("QueryClasses: class large: steps_running: 0 ; max_steps_running: 0"), std::string::npos);

    // Named classes: only those, and only their notes; -c and plain words alike.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{"-c", "large"}, {"large"}}) {
        out = qxclass(words, &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(out.find("large                undefined      undefined     0     6"), std::string::npos) << out;
        // The name must be missing from the notes as well as from the table, since small has two
        // notes in the full listing.
        EXPECT_EQ(out.find("small"), std::string::npos) << out;
        EXPECT_NE(out.find("\"Free Slots\" value of the class \"large\" is constrained by the MAXJOBS limit.\n"),
                  std::string::npos);
    }

    // The slot figures in the long block must agree with the table above, 10 free of 10. Each
    // expected line ends in a newline, so a value with extra text after it does not match.
    out = qxclass({"-l", "small"}, &status);
    EXPECT_EQ(status, 0);
    for (const char* line : {"=============== Class small ===============\n", "                Priority: 10\n",
                             "                 Maxjobs: 20\n", "           Class_comment: Short jobs, up to one hour\n",
                             "        Wall_clock_limit: 01:00:00, undefined\n", "              Free_slots: 10\n",
                             "           Maximum_slots: 10\n", "         Max_total_tasks: 64\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;

    // An unknown class is no error: nothing is printed and the status is still 0.
    EXPECT_EQ(qxclass({"nosuchclass"}, &status), "");
    EXPECT_EQ(status, 0);
    // By contrast, -D between two class names is refused with the usage text and status 1,
    // although both classes exist.
    out = qxclass({"large", "-D", "small"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("Usage: qxclass"), std::string::npos) << out;
    out = qxclass({"-X", "all"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "qxclass: No multicluster environment found.\n");
}

// Every line of the long block, for a class that sets every field, against
// a listing written from the listing's definition.
TEST_F(ClassQuery, TheLongBlockOfAClassWithEveryField) {
    // start() always writes the sample's stanzas, so this test goes through the same steps itself
    // with its own configuration.
    REQUIRE_MUNGE();
    ASSERT_NO_FATAL_FAILURE(open_dir("classlong"));
    // The two values of each paired limit differ, as in data_limit = 2gb,1gb, so a listing that
    // swaps them cannot pass. small is defined because the PREEMPT_CLASS and START_CLASS lines
    // refer to it.
    ASSERT_TRUE(road::write_cluster_config(
        dir_, "NEGOTIATOR_INTERVAL = 1\nPREEMPT_CLASS[full] = ALL:small\nSTART_CLASS[full] = (small < 2)\n"
              "localhost: type = machine\n    class = full(2) small(1)\n"
              "    resources = ConsumableCpus(16) ConsumableMemory(4096)\n"
              "small: type = class\n"
              "full: type = class\n"
              "    priority = 7\n    exclude_users = mallory eve\n    include_users = alice bob\n"
              "    exclude_groups = guests\n    include_groups = staff\n    exclude_zb = R00\n    include_zb = R01 R02\n"
              "    admin = carol\n    max_node = 4\n    maxjobs = 3\n"
              "    default_resources = ConsumableCpus(1) ConsumableMemory(512 mb)\n"
              "    default_node_resources = ConsumableCpus(2)\n"
              "    max_resources = ConsumableCpus(8) ConsumableMemory(2 gb)\n"
              "    max_node_resources = ConsumableCpus(16)\n"
              "    class_comment = \"A class with every field\"\n    ckpt_dir = /var/ckpt\n"
              "    ckpt_time_limit = 10:00,5:00\n    wall_clock_limit = 2:00:00\n"
              "    default_wall_clock_limit = 1:00:00,30:00\n    job_cpu_limit = 1:00:00,50:00\n"
              "    cpu_limit = 30:00,20:00\n    data_limit = 2gb,1gb\n    as_limit = 4gb,3gb\n"
              "    nproc_limit = 100,80\n    memlock_limit = 64mb,32mb\n    locks_limit = 20,10\n"
              "    nofile_limit = 1024,512\n    core_limit = 1mb,512kb\n    file_limit = 10gb,8gb\n"
              "    stack_limit = 8mb,4mb\n    rss_limit = 1gb,512mb\n    nice = 5\n    max_total_tasks = 32\n"
              "    max_protocol_instances = 2\n    stripe_min_networks = true\n    provision = true\n    restart = no\n"
              "alice: type = user, class = full\n"
              "    max_steps_idle = 2\n    max_steps_queued = 3\n    maxjobs = 1\n    max_total_tasks = 8\n"));
    start_negotiator();
    programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-u", "1"}, "startd.out");
    // Here localhost offers the classes itself, so its report is the only one to wait for.
    ASSERT_TRUE(startd_known("localhost", 20)) << log();
    int status = -1;
    const std::string out = qxclass({"-l", "full"}, &status);
    EXPECT_EQ(status, 0) << out;
    // The expected text lives in the source tree; a changed value in the stanzas above that the
    // listing shows needs the same change there.
    qxtest::expect_golden(std::string(QX_SOURCE_DIR) + "/tests/e2e/golden/qxclass_long_full.txt", out);
}
