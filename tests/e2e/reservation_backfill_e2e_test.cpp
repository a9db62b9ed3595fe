// The backfill cycle around a reservation that waits to start: its machines run jobs that end in time, and are free at its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/MakeReservationRoad.h"

namespace {

using road::MakeReservationRoad;

// Seconds since the epoch, to the millisecond.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// When the negotiator sent `step` to its schedd to start, from its log
// ("..., dispatched at Tue Dec 29 00:53:54 2026."); 0 when it did not.
time_t dispatched_at(const std::string& log, const std::string& step) {
    const std::string lead = " for step " + step + ", dispatched at ";
    const size_t at = log.find(lead);
    if (at == std::string::npos) return 0;
    tm t{};
    t.tm_isdst = -1;
    return ::strptime(log.c_str() + at + lead.size(), "%a %b %d %H:%M:%S %Y", &t) ? ::mktime(&t) : 0;
}

class ReservationBackfill : public MakeReservationRoad {
protected:
    // The machines qxqres -l lists for the reservation.
    std::set<std::string> reserved(const std::string& id) {
        const std::string l = command("qxqres", {"-l", "-R", id}).out;
        std::set<std::string> out;
        std::istringstream in(l);
        for (std::string line; std::getline(in, line);) {
            const size_t a = line.find_first_not_of(' ');
            if (a != std::string::npos && line.compare(a, 3, "sim") == 0) out.insert(line.substr(a));
        }
        return out;
    }
    // The machine of each step the negotiator has on a machine now.
    std::map<std::string, std::string> placed() {
        const std::string l = command("qxq", {"-f", "%id", "%st", "%h"}).out;
        std::map<std::string, std::string> out;
        std::istringstream in(l);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string step, state, host;
            if (!(words >> step >> state >> host)) continue;
            if (host.compare(0, 3, "sim") == 0) out[step] = host;
        }
        return out;
    }
};

// Two of the four machines are reserved from about two minutes on. Two
// jobs too long for the wait take the other two machines and a third
// waits; short jobs fill the reserved machines meanwhile, each ending
// before the start, and none that would overrun it starts there; at the
// start the reserved machines are free within a dispatch cycle.
TEST_F(ReservationBackfill, ShortJobsFillTheReservedMachinesAndLeaveThemFreeAtItsStart) {
    ASSERT_NO_FATAL_FAILURE(open());
    const time_t start = road::minute_after(90);
    road::Outcome mk = qxmkres(road::at_time(start), {"-d", "1", "-n", "2"});
    const std::string id = road::made(mk);
    ASSERT_FALSE(id.empty()) << mk.out << log();
    const std::set<std::string> mine = reserved(id);
    ASSERT_EQ(mine.size(), 2u) << command("qxqres", {"-l", "-R", id}).out;

    constexpr int kShortLimit = 30;
    std::set<std::string> longs, shorts;
    for (int i = 0; i < 3; ++i) longs.insert(submit("long" + std::to_string(i), 600, "", "0:10:00") + ".0");
    // More than the reserved machines can take before the start.
    for (int i = 0; i < 16; ++i) shorts.insert(submit("short" + std::to_string(i), 25, "", "0:00:30") + ".0");
    ASSERT_EQ(longs.size() + shorts.size(), 19u);

    // Where each step was seen on a machine before the start.
    std::map<std::string, std::string> seen;
    while (wall_now() < start - 10) {
        for (const auto& [step, host] : placed()) seen[step] = host;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // From shortly before the start: the first moment the reservation is
    // ACTIVE and nothing is on its machines.
    double free_at = 0;
    while (wall_now() < start + 60) {
        const double now = wall_now();
        const bool active = command("qxqres", {"-l", "-R", id}).out.find("Status: ACTIVE") != std::string::npos;
        bool busy = false;
        for (const auto& [step, host] : placed()) {
            if (now < start) seen[step] = host;
            busy = busy || mine.count(host) > 0;
        }
        if (active && !busy) {
            free_at = now;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GT(free_at, 0) << "the reservation's machines were not free and it not ACTIVE a minute after its start\n"
                          << command("qxq", {"-f", "%id", "%st", "%h"}).out << log();
    const double delay = free_at > start ? free_at - start : 0;
    std::cout << "reservation " << id << ": ACTIVE with its machines free " << delay << " s after its start\n";
    RecordProperty("free_after_start_ms", static_cast<int>(delay * 1000));
    EXPECT_LE(delay, kCycle + 5) << "more than a dispatch cycle of " << kCycle << " s";

    const std::string text = log();
    std::map<std::string, int> filled;
    time_t latest_end = 0;
    for (const auto& [step, host] : seen) {
        SCOPED_TRACE(step + " on " + host);
        if (!mine.count(host)) continue;
        EXPECT_FALSE(longs.count(step)) << "a job that overruns the start was put on a reserved machine";
        const time_t dispatched = dispatched_at(text, step);
        ASSERT_GT(dispatched, 0) << text;
        // Its limit ends before the start; the setup is left clear too (below).
        EXPECT_LE(dispatched + kShortLimit, start) << "may run into the reservation";
        latest_end = std::max(latest_end, dispatched + kShortLimit);
        ++filled[host];
    }
    for (const std::string& m : mine) EXPECT_GE(filled[m], 2) << m << " was not filled";
    std::cout << "its machines ran " << filled[*mine.begin()] << " and " << filled[*mine.rbegin()]
              << " short jobs before it; the latest limit ended " << start - latest_end << " s before its start\n";
    // Short jobs were left waiting at the start: those that would have overrun it.
    int waiting = 0;
    for (const std::string& step : shorts) waiting += seen.count(step) ? 0 : 1;
    EXPECT_GT(waiting, 0);
    EXPECT_TRUE(log_has("invading_steps = \n", 1)) << "a step stood in the way at its setup\n" << text;
    EXPECT_EQ(text.find(" will be preempted."), std::string::npos) << "a step was in the way at its setup\n" << text;
}

// sim1 and sim2 are reserved for two minutes from the next whole minute on;
// long jobs hold sim3 and sim4. A job of three machines can only start once
// both the reservation and the long jobs are over: it is planned as the top
// dog while the reservation is set up and active, also after a job of three
// machines bound to the reservation, which cannot start in it, is decided
// first; that one is told it cannot be a top dog.
TEST_F(ReservationBackfill, AStepBehindAReservationHeldNowIsTheTopDog) {
    ASSERT_NO_FATAL_FAILURE(open());
    const time_t start = road::minute_after(20);
    road::Outcome mk = qxmkres(road::at_time(start), {"-d", "2", "-n", "2"});
    const std::string id = road::made(mk);
    ASSERT_FALSE(id.empty()) << mk.out << log();
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(submit("long" + std::to_string(i), 600, "", "0:10:00").empty());
    const std::string three = "#QX job_type = parallel\n#QX node = 3\n";
    const std::string wide = submit("wide", 30, three) + ".0";
    const std::string top = "This step is a top-dog.\n";
    auto why = [this](const std::string& step) { return command("qxq", {"-s", step}).out; };
    auto status = [this, &id] { return command("qxqres", {"-l", "-R", id}).out; };

    auto wait_for_status = [&](const char* wanted) {
        for (int i = 0; i < 150 && status().find(wanted) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return status().find(wanted) != std::string::npos;
    };
    ASSERT_TRUE(wait_for_status("Status: SETUP")) << status();
    std::this_thread::sleep_for(std::chrono::seconds(2 * kCycle));
    EXPECT_NE(why(wide).find(top), std::string::npos) << "while the reservation is set up\n" << why(wide);

    ASSERT_TRUE(wait_for_status("Status: ACTIVE")) << status();
    const std::string bound = submit("bound", 30, three) + ".0";
    road::Outcome b = command("qxbind", {"-R", id, bound});
    ASSERT_EQ(b.status, 0) << b.out;
    std::this_thread::sleep_for(std::chrono::seconds(3 * kCycle));
    EXPECT_NE(why(wide).find(top), std::string::npos) << "while the reservation is active\n" << why(wide);
    EXPECT_NE(why(bound).find("No top-dogs are allowed for reservation-firm-bound steps."), std::string::npos)
        << why(bound) << status();
}

}  // namespace
