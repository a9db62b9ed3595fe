// Torrix steps on the real daemons with the simulated control system and
// the backfill scheduler: a partition defined and booted at the start and
// freed after the end, a quarter for a small step, the why-not texts of a
// drained machine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/TorrixRoad.h"

#ifdef QX_TORRIXSIM
namespace {

using qxtest::eventually;
using road::read_file;

class TorrixBackfill : public road::TorrixRoad {};

// A step of 600 c-nodes gets two base partitions, defined and booted at
// its start; without reuse the partition is freed after its end. A step of
// 100 gets a quarter.
TEST_F(TorrixBackfill, PartitionsAreBootedAtTheStartAndFreedAfterTheEnd) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    const std::string wide = submit("wide", "#QX zb_size = 600\n", 2);
    ASSERT_FALSE(wide.empty());
    ASSERT_TRUE(log_has("defined and booted for step " + wide)) << log();
    std::string rest;
    const std::string id = booted(wide, &rest);
    EXPECT_EQ(rest, " (MESH, 1024 c-nodes");
    EXPECT_NE(state().find("partition\t" + id + "\t2\t"), std::string::npos) << state();
    ASSERT_TRUE(changed(wide, "Running(cur)->Completed(new)")) << log();
    EXPECT_TRUE(log_has("ZB: PT: Partition " + id + " has been destroyed.")) << log();

    const std::string small = submit("small", "#QX zb_size = 100\n", 1);
    ASSERT_TRUE(log_has("defined and booted for step " + small)) << log();
    EXPECT_NE(booted(small, &rest), "");
    EXPECT_EQ(rest, " (MESH, 128 c-nodes");
    ASSERT_TRUE(changed(small, "Running(cur)->Completed(new)")) << log();

    const std::string torus = submit("torus", "#QX zb_size = 600\n#QX zb_connection = prefer_torus\n", 1);
    ASSERT_TRUE(log_has("defined and booted for step " + torus)) << log();
    EXPECT_NE(booted(torus, &rest), "");
    EXPECT_EQ(rest, " (TORUS, 1024 c-nodes");
    ASSERT_TRUE(changed(torus, "Running(cur)->Completed(new)")) << log();
}

// With reuse on, the booted partition of an ended step serves the next step
// of its size without a new boot.
TEST_F(TorrixBackfill, WithReuseTheNextStepOfTheSameSizeTakesTheBootedPartition) {
    ASSERT_NO_FATAL_FAILURE(start_cluster("TORRIX_PARTITION_REUSE = true\n"));
    const std::string first = submit("first", "#QX zb_size = 600\n", 1);
    ASSERT_TRUE(log_has("defined and booted for step " + first)) << log();
    const std::string id = booted(first);
    ASSERT_TRUE(changed(first, "Running(cur)->Completed(new)")) << log();
    const std::string second = submit("second", "#QX zb_size = 600\n", 1);
    ASSERT_TRUE(log_has("ZB: booted partition " + id + " reused for step " + second)) << log();
    ASSERT_TRUE(changed(second, "Running(cur)->Completed(new)")) << log();
    EXPECT_EQ(booted(second), "");
    EXPECT_EQ(log().find("Partition " + id + " has been destroyed."), std::string::npos);
}

// While a step holds half the machine, a step wanting all of it is the top
// dog; a short small step backfills around it, a long one waits for it.
TEST_F(TorrixBackfill, AWideStepKeepsItsTopDogPlaceWhileShortOnesBackfill) {
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    const std::string half = submit("half", "#QX zb_size = 2048\n", 8, "0:00:12");
    ASSERT_TRUE(changed(half, "Starting(cur)->Running(new)")) << log();
    const std::string all = submit("all", "#QX zb_size = 4096\n", 1, "0:00:30");
    ASSERT_TRUE(says(all, "This step is a top-dog.")) << last;
    const std::string quick = submit("quick", "#QX zb_size = 100\n", 1, "0:00:05");
    const std::string slow = submit("slow", "#QX zb_size = 100\n", 1, "0:05:00");
    ASSERT_TRUE(changed(quick, "Running(cur)->Completed(new)")) << log();
    ASSERT_TRUE(changed(all, "Running(cur)->Completed(new)", 40)) << log();
    ASSERT_TRUE(changed(slow, "Running(cur)->Completed(new)", 40)) << log();
    const std::string text = log();
    const size_t half_done = road::state_change_at(text, half, "Running(cur)->Completed(new)");
    EXPECT_LT(road::state_change_at(text, quick, "Idle(cur)->Pending(new)"), half_done) << "backfilled";
    EXPECT_GT(road::state_change_at(text, all, "Idle(cur)->Pending(new)"), half_done);
    EXPECT_GT(road::state_change_at(text, slow, "Idle(cur)->Pending(new)"),
              road::state_change_at(text, all, "Running(cur)->Completed(new)"))
        << "the long small step did not take the top dog's place";
}

// The stand-in startd registers a started step as a job on its partition
// in the control system, once the partition has booted, and takes it off
// when the step ends.
TEST_F(TorrixBackfill, TheStepsJobIsOnItsPartitionWhileItRuns) {
    std::ofstream(sim_ + "/machine") << "size 2 2 2\nionodes 2\ntime steps 2\n";
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    const std::string step = submit("job", "#QX zb_size = 600\n", 4);
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(log_has("defined and booted for step " + step)) << log();
    const std::string id = booted(step);
    const std::string line = "job\t" + step + "\t";
    ASSERT_TRUE(eventually([&] { return state().find(line) != std::string::npos; }, 20)) << state();
    const std::string text = state();
    const size_t at = text.find(line);
    EXPECT_NE(text.substr(at, text.find('\n', at) - at).find("\t1\t" + id + "\t"), std::string::npos)
        << "running, on the partition booted for it: " << text;
    ASSERT_TRUE(changed(step, "Running(cur)->Completed(new)")) << log();
    EXPECT_TRUE(eventually([&] { return state().find(line) == std::string::npos; }, 20)) << state();
    EXPECT_NE(read_file(dir_ + "/StartdLog").find("Torrix job " + step + " removed"), std::string::npos);
}

// A step naming a free partition of the administrator's with an HTC type
// gets that boot mode and the configuration's default images; the Linux-SMP
// mode without its images in the configuration does not boot; a planned
// partition of an HTC step is defined in its mode with the default images.
TEST_F(TorrixBackfill, AnHtcStepBootsANamedPartitionWithTheDefaultImages) {
    std::ofstream(sim_ + "/machine") << "size 2 2 2\nionodes 2\nbootimages mload\nloadimages cnload ioload\n";
    std::ofstream(sim_ + "/state") << "partition\tADM1\t0\t0\t0\t0\troot\t\tadmin block\tR000\t\t\t\t\t\t\n"
                                   << "partition\tADM2\t0\t0\t0\t0\troot\t\tadmin block\tR111\t\t\t\t\t\t\n";
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    const std::string smp = submit("smp", "#QX zb_partition = ADM1\n#QX zb_partition_type = htc_smp\n", 3);
    ASSERT_FALSE(smp.empty());
    ASSERT_TRUE(log_has("ZB: Set partition type for partition ADM1 successfully")) << log();
    ASSERT_TRUE(changed(smp, "Starting(cur)->Running(new)")) << log();
    const std::string text = state();
    const size_t at = text.find("partition\tADM1\t");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string adm1 = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(adm1.find("\t2\t"), std::string::npos) << "booted: " << adm1;
    EXPECT_NE(adm1.find("\ts\tadmin block\t"), std::string::npos) << "SMP mode: " << adm1;
    EXPECT_NE(adm1.find("\tmload\tcnload\tioload"), std::string::npos) << "default images: " << adm1;
    EXPECT_TRUE(eventually([&] { return state().find("job\t" + smp + "\t") != std::string::npos; }, 20)) << state();

    const std::string lsmp = submit("lsmp", "#QX zb_partition = ADM2\n#QX zb_partition_type = htc_linux_smp\n", 1);
    ASSERT_TRUE(log_has("ZB: ZbManager::return_codes cmZbPartition::SetImageForHTC(): The bridge configuration file "
                        "does not contain all required parameter."))
        << log();
    ASSERT_TRUE(says(lsmp, "Failed to boot partition \"ADM2\" in the specified mode.")) << last;
    EXPECT_NE(state().find("partition\tADM2\t0\t"), std::string::npos) << "not booted: " << state();
    ASSERT_TRUE(changed(smp, "Running(cur)->Completed(new)")) << log();

    // A planned partition is defined with its mode and the default images.
    const std::string vn = submit("vn", "#QX zb_size = 600\n#QX zb_partition_type = htc_vn\n", 1);
    ASSERT_TRUE(log_has("defined and booted for step " + vn)) << log();
    const std::string planned = state();
    const size_t from = planned.find("partition\t" + booted(vn) + "\t");
    ASSERT_NE(from, std::string::npos) << planned;
    const std::string line = planned.substr(from, planned.find('\n', from) - from);
    EXPECT_NE(line.find("\tv\tQuorix Partition\t"), std::string::npos) << line;
    EXPECT_NE(line.find("\tmload\tcnload\tioload"), std::string::npos) << line;
    ASSERT_TRUE(changed(vn, "Running(cur)->Completed(new)")) << log();
}

// A drained base partition is named in the step's why-not text.
TEST_F(TorrixBackfill, ADrainedMachineSaysWhyInTheQuery) {
    const std::string drain = dir_ + "/drain";
    std::ofstream(drain) << "R000\nR001\nR010\nR011\nR100\nR101\nR110\nR111\n";
    ::setenv("QX_BP_DRAIN_FILE", drain.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(start_cluster());
    const std::string wide = submit("wide", "#QX zb_size = 600\n", 1);
    ASSERT_FALSE(wide.empty());
    ASSERT_TRUE(says(wide, "is on drain list.")) << last << log();
}

}  // namespace
#endif
