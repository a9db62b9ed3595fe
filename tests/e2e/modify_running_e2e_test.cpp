// qxmodify, qxsubmit and qxcancel against a running cluster: class changes in every idle-like state, the class's resource maxima, a running step's memory and wall-clock limit as its startd sees them, and the host forms of qxcancel.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/OneMachineRoad.h"

namespace {

using road::eventually;
using road::kNobody;
using road::Outcome;
using road::read_file;

// localhost offers No_Class twice and 1000 of ConsumableMemory; no machine
// offers "parked", so its steps stay idle, and it allows 500 per task and
// 600 per node.
class ModifyRoad : public road::OneMachineRoad {
protected:
    void start() {
        start_cluster(1, "", "    resources = ConsumableMemory(1000)\n"
                             "parked: type = class\n"
                             "    max_resources = ConsumableMemory(500)\n"
                             "    max_node_resources = ConsumableMemory(600)\n");
        script("sleep.sh", "echo \"$QX_STEP_ID start $(date +%s)\" >> " + dir_ +
                               "/order.txt\ntrap 'echo \"$QX_STEP_ID xcpu $(date +%s)\" >> " + dir_ +
                               "/order.txt' XCPU\nwhile [ -d " + dir_ + " ]; do sleep 0.2; done\n");
    }

    // A job command file of one step running sleep.sh with `lines` before its queue; its path.
    std::string job_file(const std::string& name, const std::string& lines) {
        const std::string path = dir_ + "/" + name + ".cmd";
        std::ofstream(path) << lines << "#QX executable = " << dir_ << "/sleep.sh\n#QX queue\n";
        return path;
    }
    // The step id of a submitted job file as `uid`; empty when refused.
    std::string submit_file(const std::string& path, uid_t uid = static_cast<uid_t>(-1)) {
        const std::string job = queued_job(command("qxsubmit", {path}, uid));
        return job.empty() ? "" : job + ".0";
    }

    std::string listing(const std::string& step) { return command("qxq", {"-l", step}).out; }
    std::string resources() { return command("qxstatus", {"-R"}).out; }
    std::string startd_log() { return read_file(dir_ + "/StartdLog"); }
    // When the step's line `what` ("start", "xcpu") was noted; 0 while none.
    long noted(const std::string& step, const std::string& what) {
        const std::string text = ran();
        const size_t at = text.find(step + " " + what + " ");
        return at == std::string::npos ? 0 : std::atol(text.c_str() + at + step.size() + what.size() + 2);
    }
};

}  // namespace

// A class change files the step under its new class whatever idle-like
// state it is in: a held step stays held and a deferred one deferred, and
// each runs in the new class once free to.
TEST_F(ModifyRoad, ClassChangesInEveryIdleLikeState) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string limits = "#QX class = parked\n#QX wall_clock_limit = 0:05:00\n";
    char later[64];
    const time_t in_an_hour = std::time(nullptr) + 3600;
    std::strftime(later, sizeof later, "%m/%d/%Y %H:%M", std::localtime(&in_an_hour));
    struct Case {
        const char* name;
        std::string extra;             // job command file lines
        std::vector<std::string> hold; // qxhold words before the change
        const char* shows;             // the state qxq -l shows before and after
        std::vector<std::string> free; // what lets it run afterwards
    };
    const Case kCases[] = {
        {"idle", "", {}, "Status: Idle", {}},
        {"user hold", "", {}, "Status: User Hold", {"qxhold", "-r"}},
        {"system hold", "", {"-s"}, "Status: System Hold", {"qxhold", "-r"}},
        {"deferred", std::string("#QX startdate = ") + later + "\n", {}, "Status: Deferred", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string step = submit_file(job_file(std::string("class") + std::to_string(&c - kCases), limits + c.extra));
        ASSERT_FALSE(step.empty());
        if (std::string(c.name).find("hold") != std::string::npos) {
            std::vector<std::string> words = c.hold;
            words.push_back(step);
            ASSERT_EQ(command("qxhold", words).status, 0);
        }
        ASSERT_TRUE(eventually([&] { return listing(step).find(c.shows) != std::string::npos; }, 10)) << listing(step);
        Outcome r = command("qxmodify", {"-C", "No_Class", step});
        EXPECT_EQ(r.status, 0) << r.out;
        const std::string after = listing(step);
        EXPECT_NE(after.find("Class: No_Class"), std::string::npos) << after;
        if (c.free.empty() && c.extra.empty()) {
            EXPECT_TRUE(ran_has(step + " start")) << log();
        } else {
            EXPECT_NE(after.find(c.shows), std::string::npos) << after;
            EXPECT_TRUE(stays_out(step + " start"));
            if (!c.free.empty()) {
                EXPECT_EQ(command(c.free[0], {c.free[1], step}).status, 0);
                EXPECT_TRUE(ran_has(step + " start")) << log();
            }
        }
        EXPECT_EQ(command("qxcancel", {step}).status, 0);
    }
    // A class no stanza and no machine knows is no class: the command says
    // so and sends nothing.
    const std::string step = submit_file(job_file("nowhere", limits));
    Outcome r = command("qxmodify", {"-C", "nosuchclass", step});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("The class \"nosuchclass\" is not defined in this cluster."), std::string::npos) << r.out;
}

// The class's max_resources bound each task's request and its
// max_node_resources each node's, at submission and on a change; a step
// naming a reservation is taken.
TEST_F(ModifyRoad, ClassMaximaAndReservationsAreEnforced) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string head = "#QX class = parked\n#QX wall_clock_limit = 0:05:00\n";
    struct Submission {
        const char* name;
        const char* lines;
        const char* says;   // null: accepted
    };
    const Submission kSubmissions[] = {
        {"a task above max_resources", "#QX resources = ConsumableMemory(501)\n",
         "the amount of the \"ConsumableMemory\" resource requested (501) exceeds the maximum allowed for the "
         "\"parked\" class (max_resources 500)"},
        {"a node above max_node_resources", "#QX node_resources = ConsumableMemory(700)\n",
         "exceeds the maximum allowed for the \"parked\" class (max_node_resources 600)"},
        {"within both", "#QX resources = ConsumableMemory(400)\n", nullptr},
    };
    std::string step;
    for (const Submission& c : kSubmissions) {
        SCOPED_TRACE(c.name);
        Outcome r = command("qxsubmit", {job_file("sub", head + c.lines)});
        if (c.says == nullptr) {
            step = queued_job(r) + ".0";
            continue;
        }
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_NE(r.out.find("2512-051 This job has not been submitted to Quorix."), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    ASSERT_NE(step, ".0");
    // Taken: this scheduler holds no reservations and files it unbound.
    EXPECT_FALSE(submit_file(job_file("reserved", head + "#QX reservation_id = localhost.1.r\n")).empty());

    struct Change {
        const char* name;
        std::vector<std::string> words;
        int status;
    };
    const Change kChanges[] = {
        {"resources above the task maximum", {"-k", "resources=ConsumableMemory(600)"}, 1},
        {"memory above the task maximum", {"-m", "501"}, 1},
        {"a repeated name keeps the first", {"-k", "resources=ConsumableMemory(450) ConsumableMemory(900)"}, 0},
        {"memory at the task maximum", {"-m", "500"}, 0},
        {"no task resources", {"-k", "resources="}, 0},
        {"node resources above the node maximum", {"-k", "node_resources=ConsumableMemory(601)"}, 1},
        {"node resources at the node maximum", {"-k", "node_resources=ConsumableMemory(600)"}, 0},
    };
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words = c.words;
        words.push_back(step);
        Outcome r = command("qxmodify", words);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status == 1) {
            // The reason reads between the refusal and its outcome, as printed.
            const size_t refused = r.out.find(step + ": ");
            const size_t reason = r.out.find("2512-596 The amount of the \"ConsumableMemory\" resource requested "
                                             "exceeds the maximum allowed for the \"parked\" class.");
            const size_t outcome = r.out.find("request has not been sent");
            ASSERT_NE(reason, std::string::npos) << r.out;
            EXPECT_LT(refused, reason) << r.out;
            EXPECT_LT(reason, outcome) << r.out;
        }
    }
    EXPECT_TRUE(log_has("The consumable resource \"ConsumableMemory\" is specified more than once. Accepting only "
                        "the first specification."));
    // A resource no machine offers would keep the step waiting for ever.
    for (const char* statement : {"resources=Gpu(1)", "node_resources=ConsumableMemory(100) Gpu(1)"}) {
        SCOPED_TRACE(statement);
        Outcome r = command("qxmodify", {"-k", statement, step});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("The consumable resource \"Gpu\" is not defined in this cluster."), std::string::npos)
            << r.out;
    }
    EXPECT_NE(listing(step).find("ConsumableMemory(600"), std::string::npos) << listing(step);
}

// A running step's lowered memory goes back to its machine, in the
// negotiator's booking and in its startd's reports, so that a step asking
// what was freed starts.
TEST_F(ModifyRoad, ALoweredMemoryOfARunningStepFreesItOnItsMachine) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string head = "#QX wall_clock_limit = 0:05:00\n";
    const std::string first = submit_file(job_file("first", head + "#QX resources = ConsumableMemory(300)\n"));
    ASSERT_TRUE(ran_has(first + " start")) << log();
    ASSERT_TRUE(eventually([&] { return resources().find("ConsumableMemory(700,1000)") != std::string::npos; }, 10))
        << resources();

    Outcome r = command("qxmodify", {"-m", "200", first});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return startd_log().find("Step " + first + " on localhost now holds 200 of ConsumableMemory") != std::string::npos; }, 10))
        << startd_log();
    // Several reports later the machine still has 800 free.
    ASSERT_TRUE(eventually([&] { return resources().find("ConsumableMemory(800,1000)") != std::string::npos; }, 10))
        << resources();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_NE(resources().find("ConsumableMemory(800,1000)"), std::string::npos) << resources();

    const std::string second = submit_file(job_file("second", head + "#QX resources = ConsumableMemory(800)\n"));
    EXPECT_TRUE(ran_has(second + " start")) << log();
    EXPECT_EQ(command("qxcancel", {first, second}).status, 0);
}

// A longer wall-clock limit reaches the startd: the soft-limit signal and
// the end come at the new times, not the old ones.
TEST_F(ModifyRoad, ALongerWallClockLimitMovesTheSignalAndTheEnd) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string step = submit_file(job_file("limit", "#QX wall_clock_limit = 0:00:10,0:00:08\n"));
    ASSERT_TRUE(ran_has(step + " start")) << log();
    Outcome r = command("qxmodify", {"-k", "wall_clock_limit=0:00:20,0:00:17", step});
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(eventually([&] { return startd_log().find("Step " + step + " on localhost: its soft wall-clock limit is 9 seconds later") != std::string::npos; }, 5))
        << startd_log();
    const long started = noted(step, "start");
    ASSERT_TRUE(eventually([&] { return noted(step, "xcpu") != 0; }, 20)) << ran() << startd_log();
    EXPECT_GE(noted(step, "xcpu") - started, 16) << ran();
    ASSERT_TRUE(reached(step, "Completed", 20)) << log();
    EXPECT_GE(static_cast<long>(std::time(nullptr)) - started, 19) << ran();
    EXPECT_NE(startd_log().find("Step " + step + " on localhost: its hard wall-clock limit is 10 seconds later"),
              std::string::npos);

    // A minute more: past its old limit it still runs.
    const std::string minute = submit_file(job_file("minute", "#QX wall_clock_limit = 0:00:08\n"));
    ASSERT_TRUE(ran_has(minute + " start")) << log();
    EXPECT_EQ(command("qxmodify", {"-W", "1", minute}).status, 0);
    EXPECT_TRUE(eventually([&] { return startd_log().find("Step " + minute + " on localhost: its hard wall-clock limit is 60 seconds later") != std::string::npos; }, 5))
        << startd_log();
    // Four seconds past the old limit.
    const long minute_started = noted(minute, "start");
    while (static_cast<long>(std::time(nullptr)) < minute_started + 12) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(noted(minute, "xcpu"), 0) << ran();
    EXPECT_NE(listing(minute).find("Status: Running"), std::string::npos) << listing(minute);
    // Unlimited, as a job command file writes it, is above any limit.
    r = command("qxmodify", {"-k", "wall_clock_limit=unlimited", minute});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string raised =
        "Step " + minute + " on localhost: its hard wall-clock limit is 2147483579 seconds later";
    EXPECT_TRUE(eventually([&] { return startd_log().find(raised) != std::string::npos; }, 5)) << startd_log();
    EXPECT_EQ(command("qxcancel", {minute}).status, 0);
}

// A startd restarted under a running step keeps what it knew of the step:
// its memory stays held, and a longer wall-clock limit still moves its end.
TEST_F(ModifyRoad, ARestartedStartdKeepsTheMemoryAndTheLimitOfARunningStep) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string step =
        submit_file(job_file("kept", "#QX wall_clock_limit = 0:00:08\n#QX resources = ConsumableMemory(300)\n"));
    ASSERT_TRUE(ran_has(step + " start")) << log();
    ASSERT_NO_FATAL_FAILURE(restart_local_startd(startd_));
    EXPECT_NE(resources().find("ConsumableMemory(700,1000)"), std::string::npos) << resources();

    EXPECT_EQ(command("qxmodify", {"-k", "wall_clock_limit=0:00:40", step}).status, 0);
    const std::string moved = "Step " + step + " on localhost: its hard wall-clock limit is 32 seconds later";
    EXPECT_TRUE(eventually([&] { return startd_log().find(moved) != std::string::npos; }, 5)) << startd_log();
    const long started = noted(step, "start");
    while (static_cast<long>(std::time(nullptr)) < started + 11)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(listing(step).find("Status: Running"), std::string::npos) << listing(step);
    EXPECT_EQ(command("qxcancel", {step}).status, 0);
}

// qxcancel -f cancels every step placed on the named machine, for an
// administrator only; a user's -h cancels only that user's steps.
TEST_F(ModifyRoad, TheHostFormsOfCancel) {
    start();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "another user's steps need a test run as root";
    const std::string head = "#QX wall_clock_limit = 0:05:00\n";
    const std::string running = submit_file(job_file("running", head));
    ASSERT_TRUE(ran_has(running + " start")) << log();
    const std::string idle = submit_file(job_file("idle", head + "#QX class = parked\n"));
    const std::string theirs = submit_file(job_file("theirs", head + "#QX class = parked\n"), kNobody);
    ASSERT_FALSE(theirs.empty());

    struct Case {
        const char* name;
        std::vector<std::string> words;
        uid_t uid;
        int status;
        const char* says;
        std::vector<std::string> gone, stay;
    };
    const Case kCases[] = {
        {"a user's -f", {"-f", "localhost"}, kNobody, 1,
         "qxcancel -f: 2512-025 Only the Quorix administrator is permitted to issue this command.", {}, {running, theirs}},
        {"a user's -h", {"-h", "localhost"}, kNobody, 0, "Cancel command has been sent to the central manager.",
         {theirs}, {running, idle}},
        {"the administrator's -f", {"-f", "localhost"}, static_cast<uid_t>(-1), 0,
         "Cancel command has been sent to the central manager.", {running}, {idle}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Outcome r = command("qxcancel", c.words, c.uid);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        for (const std::string& s : c.gone) EXPECT_TRUE(reached(s, "Removed", 20)) << s << "\n" << log();
        for (const std::string& s : c.stay) {
            const std::string l = listing(s);
            EXPECT_TRUE(l.find("Status: Running") != std::string::npos || l.find("Status: Idle") != std::string::npos)
                << s << "\n" << l;
        }
    }
    EXPECT_EQ(command("qxcancel", {idle}).status, 0);
}
