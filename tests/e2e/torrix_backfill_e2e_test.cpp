// Torrix steps on the real daemons with the simulated control system and
// the backfill scheduler: a partition defined and booted at the start and
// freed after the end, a quarter for a small step, the why-not texts of a
// drained machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/TorrixRoad.h"

#ifdef QX_TORRIXSIM
namespace {

using qxtest::eventually;
using road::read_file;

class TorrixBackfill : public road::TorrixRoad {
protected:
    // Reservations allowed: localhost's schedd relays them, a few each.
    void start_reserving() {
        start_cluster("RESERVATION_SETUP_TIME = 5\nNEGOTIATOR_DEBUG = D_RESERVATION\ndefault: type = user\n"
                      "    max_reservations = 3\ndefault: type = group\n    max_reservations = 3\n",
                      "localhost: type = machine\n    class = zb(4)\n    schedd_runs_here = true\n");
    }
    // A reservation of `cnodes` starting `ahead` seconds from now for
    // `minutes`: its id, empty when qxmkres failed.
    std::string reserve(int cnodes, time_t ahead, int minutes) {
        std::vector<std::string> args = {"-t"};
        for (const std::string& w : road::reservation_time(ahead)) args.push_back(w);
        for (const std::string& w : {std::string("-d"), std::to_string(minutes), std::string("-c"),
                                     std::to_string(cnodes)})
            args.push_back(w);
        const road::Outcome made = command("qxmkres", args);
        const size_t lead = made.out.find("The reservation ");
        if (made.status != 0 || lead == std::string::npos) return "";
        return made.out.substr(lead + 16, made.out.find(' ', lead + 16) - lead - 16);
    }
    // The node cards of partition `id` in the simulator's state, blank-separated.
    std::string cardsOf(const std::string& id) const {
        const std::string all = state();
        const size_t at = all.find("partition\t" + id + "\t");
        if (at == std::string::npos) return "";
        std::string line = all.substr(at, all.find('\n', at) - at);
        for (int field = 0; field < 10; ++field) line = line.substr(line.find('\t') + 1);
        return line.substr(0, line.find('\t'));
    }
};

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

// The stand-in startd registers a started step as a job on the partition
// the negotiator booked for it, once that has booted, and takes it off when
// the step ends. An earlier step's partition, kept booted for reuse, free
// of jobs and the same user's, is not taken instead.
TEST_F(TorrixBackfill, TheStepsJobIsOnItsPartitionWhileItRuns) {
    std::ofstream(sim_ + "/machine") << "size 2 2 2\nionodes 2\ntime steps 2\n";
    ASSERT_NO_FATAL_FAILURE(start_cluster("TORRIX_PARTITION_REUSE = true\n"));
    const std::string first = submit("first", "#QX zb_size = 100\n", 1);
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(changed(first, "Running(cur)->Completed(new)")) << log();
    const std::string kept = booted(first);
    ASSERT_NE(kept, "") << log();
    ASSERT_TRUE(eventually([&] { return state().find("job\t" + first + "\t") == std::string::npos; }, 20))
        << state();

    const std::string step = submit("job", "#QX zb_size = 600\n", 4);
    ASSERT_FALSE(step.empty());
    ASSERT_TRUE(log_has("defined and booted for step " + step)) << log();
    const std::string id = booted(step);
    ASSERT_NE(id, kept);
    EXPECT_NE(state().find("partition\t" + kept + "\t2\t"), std::string::npos) << "still booted: " << state();
    const std::string line = "job\t" + step + "\t";
    ASSERT_TRUE(eventually([&] { return state().find(line) != std::string::npos; }, 20)) << state();
    const std::string text = state();
    const size_t at = text.find(line);
    EXPECT_NE(text.substr(at, text.find('\n', at) - at).find("\t1\t" + id + "\t"), std::string::npos)
        << "running, on the partition booted for it: " << text;
    ASSERT_TRUE(changed(step, "Running(cur)->Completed(new)")) << log();
    EXPECT_TRUE(eventually([&] { return state().find(line) == std::string::npos; }, 20)) << state();
    const std::string startd = read_file(dir_ + "/StartdLog");
    EXPECT_NE(startd.find("Torrix job " + step + " removed"), std::string::npos);
    EXPECT_EQ(startd.find(" runs on partition " + kept + "\n", startd.find("Torrix job " + step)), std::string::npos)
        << startd;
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

std::set<std::string> words(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

// A reservation of 100 c-nodes sets a quarter of 128 aside: a step wanting
// the whole machine is told so and starts only after the reservation ends;
// the step bound to it runs on exactly its node cards once it is active,
// and an unbound small step runs beside it on other cards.
TEST_F(TorrixBackfill, AReservationOf100CnodesSetsAQuarterAsideUntilItEnds) {
    ASSERT_NO_FATAL_FAILURE(start_reserving());
    const std::string id = reserve(100, 10, 1);
    ASSERT_FALSE(id.empty()) << log();
    // The reservation's node cards, as the selection logged them.
    const std::string text = log();
    const size_t cards = text.find("RES: nodeCardCount = 4\n");
    ASSERT_NE(cards, std::string::npos) << text;
    std::set<std::string> reserved;
    for (size_t line = cards, k = 0; k < 4; ++k) {
        line = text.find("RES: ", text.find('\n', line)) + 5;
        reserved.insert(text.substr(line, text.find('\n', line) - line));
    }

    const std::string all = submit("all", "#QX zb_size = 4096\n", 1, "0:05:00");
    ASSERT_TRUE(says(all, "is set aside for advance reservation.")) << last << log();
    const std::string bound = submit("bound", "#QX zb_size = 100\n#QX hold = user\n", 2, "0:00:20");
    const std::string bound_job = bound.substr(0, bound.rfind('.'));
    // The negotiator files a job after qxsubmit returns: a bind before that finds no job.
    ASSERT_TRUE(reached(bound, "Hold")) << log();
    ASSERT_EQ(command("qxbind", {"-R", id, bound_job}).status, 0) << log();
    ASSERT_TRUE(log_has("RES: JobBindCmd: step " + bound + "\n")) << log();
    ASSERT_EQ(command("qxhold", {"-r", bound_job}).status, 0);

    ASSERT_TRUE(log_has("the state of Reservation " + id + " has been changed to ACTIVE", 90)) << log();
    ASSERT_TRUE(log_has("defined and booted for step " + bound, 30)) << log();
    std::string rest;
    const std::string part = booted(bound, &rest);
    EXPECT_EQ(rest, " (MESH, 128 c-nodes");
    EXPECT_EQ(words(cardsOf(part)), reserved) << state();
    const std::string beside = submit("beside", "#QX zb_size = 100\n", 1, "0:00:15");
    ASSERT_TRUE(log_has("defined and booted for step " + beside, 30)) << log();
    for (const std::string& c : words(cardsOf(booted(beside)))) EXPECT_EQ(reserved.count(c), 0u) << c << state();
    ASSERT_TRUE(changed(bound, "Running(cur)->Completed(new)")) << log();

    ASSERT_TRUE(changed(all, "Running(cur)->Completed(new)", 120)) << log();
    const std::string after = log();
    EXPECT_GT(road::state_change_at(after, all, "Idle(cur)->Pending(new)"),
              after.find("the state of Reservation " + id + " has been changed to COMPLETE"))
        << "the whole machine waited for the reservation's end";
}

// qxchres of a Torrix reservation: more c-nodes than the machine has are
// refused and change nothing; a new size and a later start are made.
TEST_F(TorrixBackfill, AChangeReselectsTheReservationsPartitionOrIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start_reserving());
    const std::string id = reserve(100, 3600, 10);
    ASSERT_FALSE(id.empty()) << log();
    const road::Outcome huge = command("qxchres", {"-c", "8192", "-R", id});
    EXPECT_NE(huge.status, 0) << huge.out;
    EXPECT_TRUE(log_has("RES: ChangeReservationCmd: Failed to change reservation " + id + ": reason code = -13"))
        << log();
    EXPECT_EQ(command("qxchres", {"-c", "600", "-R", id}).status, 0) << log();
    EXPECT_TRUE(log_has("RES: selectTorrixResourcesForReservation: 1024 ZB c-nodes have been selected")) << log();
    EXPECT_EQ(command("qxchres", {"-t", "+10", "-R", id}).status, 0) << log();
    EXPECT_TRUE(log_has("RES: selectTorrixResourcesForReservation: Look to reserve at least 0 c-nodes.")) << log();
    const std::string text = log();
    EXPECT_NE(text.find("1024 ZB c-nodes have been selected", text.find("Look to reserve at least 0 c-nodes.")),
              std::string::npos)
        << "the later start kept the partition of the new size";
}

}  // namespace
#endif
