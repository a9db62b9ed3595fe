// Unreadable requirements on the real daemons: a raw submission is refused and not spooled; an old spool's step is held once.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/JobFile.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "e2e/RoadTest.h"
#include "job/machine/Resource.h"
#include "job/model/ModelFactory.h"
#include "job/step/Job.h"
#include "job/step/Node.h"
#include "job/step/Step.h"
#include "schedd/SpoolStore.h"
#include "stream/Element.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

using road::count;
using road::eventually;
using road::read_file;

// What the schedd answered a submission.
struct Answer {
    int rc = -99;
    string id, host, message;
    int number = 0;
};

// localhost runs the daemons; sim1..sim4 are simulated by its startd, so a
// step is looked at on five machines in every cycle.
class SubmissionCheck : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        register_model_allocators();   // the spool is read here too
        ASSERT_NO_FATAL_FAILURE(open_dir("submission"));
        const std::string machines = road::simulated_machines(4);
        ASSERT_TRUE(road::write_config(
            dir_, road::cluster_head(dir_, road::user_name(), ports_) + "SPOOL = " + dir_ + "/spool\nNEGOTIATOR_INTERVAL = 1\nFLOATING_RESOURCES = Licence(2)\n"
                  "default: type = machine\n    class = small(2)\nsmall: type = class\n    max_resources = Scratch(5)\n"
                  "localhost: type = machine\n    resources = Scratch(10)\n" +
                      machines));
        std::ofstream(dir_ + "/idle.cmd") << "#QX job_name = idle\n#QX class = small\n#QX executable = /bin/true\n"
                                          << "#QX requirements = (Machine == \"nowhere\")\n#QX queue\n";
    }

    // The job of idle.cmd as qxsubmit would send it.
    Ref<Job> idle_job() {
        JobFileOptions o = JobFileOptions::from_process();
        o.cwd = dir_.c_str();
        JobFileResult r = parse_job_file((dir_ + "/idle.cmd").c_str(), o);
        EXPECT_TRUE(r.ok()) << r.error_text().c_str();
        return std::move(r.job);
    }

    // One SubmitJob of `job` to the schedd's port, as an ordinary user
    // (nobody when the test runs as root).
    Answer send(Job& job) {
        Answer a;
        const std::string credential = ::geteuid() == 0 ? daemon_test::nobody_credential(kSubmitJob)
                                                        : daemon_test::own_credential(kSubmitJob);
        EXPECT_FALSE(credential.empty());
        std::string err;
        int fd = net::connect_tcp("127.0.0.1", ports_.schedd, 2000, err);
        if (fd < 0) {
            a.message = ("cannot connect: " + err).c_str();
            return a;
        }
        net::set_io_timeout(fd, 10000);
        FileDesc conn(fd);
        QxStream s(&conn);
        s.encode();
        TransactionHeader h;
        h.number = kSubmitJob;
        h.credential = credential;
        if (!h.route(s) || !Element::route_encode(s, &job) || !s.endofrecord(TRUE)) {
            a.message = "cannot send";
            return a;
        }
        s.decode();
        if (!s.route(a.rc) || !s.route(a.id) || !s.route(a.number) || !s.route(a.host) || !s.route(a.message))
            a.message = "no answer";
        return a;
    }

    const road::ClusterPorts ports_;

    // The jobs the spool holds.
    std::set<int> spooled() { return SpoolStore::spooled_numbers(dir_ + "/spool"); }
};

// Fault: the schedd took over the wire what qxsubmit refuses, and spooled it.
TEST_F(SubmissionCheck, ARawSubmissionThatQxsubmitWouldRefuseIsRefusedAndNotSpooled) {
    start_negotiator();
    schedd_ = start_schedd();
    ASSERT_TRUE(socket_up("schedd.localhost"));
    struct Case {
        const char* name;
        std::function<void(Step&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"requirements", [](Step& s) { s.nodes.at(0)->requirements = "(Machine == "; },
         "step 0: the requirements \"(Machine == \" cannot be parsed: syntax error"},
        {"preferences", [](Step& s) { s.nodes.at(0)->preferences = "Memory >>= 2"; },
         "step 0: the preferences \"Memory >>= 2\" cannot be parsed: syntax error"},
        {"undefined resource",
         [](Step& s) { s.nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("Gpu", 1)); },
         "step 0: resources: the consumable resource \"Gpu\" is not defined in this cluster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<Job> job = idle_job();
        ASSERT_TRUE(job);
        UiLink<Step>* cur = nullptr;
        c.change(*job->getFirstStep(cur));
        const Answer a = send(*job);
        EXPECT_NE(a.rc, 0);
        EXPECT_NE(std::string(a.message.c_str()).find(c.reason), std::string::npos) << a.message.c_str();
        EXPECT_TRUE(spooled().empty());
    }
    EXPECT_EQ(count(schedd_log(), "is refused: step 0:"), 3) << schedd_log();
    // The same job unchanged, with resources the cluster defines, is taken.
    Ref<Job> job = idle_job();
    ASSERT_TRUE(job);
    UiLink<Step>* cur = nullptr;
    Step* s = job->getFirstStep(cur);
    s->nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("Scratch", 1));
    s->nodes.at(0)->resource_reqs.append(new QxResourceReq("Licence", 1));
    const Answer a = send(*job);
    EXPECT_EQ(a.rc, 0) << a.message.c_str();
    EXPECT_EQ(spooled().size(), 1u);
    EXPECT_TRUE(log_has("Step " + std::string(a.id.c_str()) + ".0 enqueued")) << log();
}

// Fault: a step whose requirements do not parse was tried on every machine
// in every cycle, one "syntax error" line each time, for the job's whole life.
TEST_F(SubmissionCheck, AnOldSpoolsUnparsableRequirementIsHeldOnceWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(start_central(1));
    start_local_startd();
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(startd_known("sim" + std::to_string(i))) << log();
    const std::string job = qxsubmit(dir_ + "/idle.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(log_has("Step " + step + " enqueued")) << log();
    // A schedd from before the check took the job: its spool says so.
    kill_central();
    {
        SpoolStore spool(dir_ + "/spool");
        std::string err;
        ASSERT_TRUE(spool.open(err)) << err;
        std::vector<std::string> problems;
        std::vector<Job*> jobs = spool.load(problems);
        ASSERT_EQ(jobs.size(), 1u) << (problems.empty() ? "" : problems[0]);
        UiLink<Step>* cur = nullptr;
        jobs[0]->getFirstStep(cur)->nodes.at(0)->requirements = "(Machine == ";
        EXPECT_TRUE(spool.save(*jobs[0], err)) << err;
        for (Job* j : jobs) j->rel_ref("SpoolStore::load");
    }
    const size_t from = log().size();
    ASSERT_NO_FATAL_FAILURE(start_central(2));
    ASSERT_TRUE(log_has("Step " + step + " is put on system hold", 15, from)) << log().substr(from);
    std::string listing;
    EXPECT_TRUE(eventually(
        [&] {
            listing = qxq_listing({"-l", step});
            return listing.find("System Hold") != std::string::npos;
        },
        15))
        << listing;
    EXPECT_NE(listing.find("cannot be parsed"), std::string::npos) << listing;
    EXPECT_TRUE(says(step, "The step is held because the requirements \"(Machine == \" cannot be parsed")) << last;
    // Cycles go by, each over five machines: the step is not tried again,
    // and the one line that says why it is held is all the log says of it.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const std::string after = log().substr(from);
    EXPECT_EQ(count(after, "syntax error"), 1) << after;
    EXPECT_EQ(count(after, "Step " + step + " is put on system hold: the requirements \"(Machine == \" cannot be parsed"),
              1)
        << after;
}

// A step that reaches the negotiator asking more than its class allows (a
// spool from before the class's maximum) is held with the reason, not run.
TEST_F(SubmissionCheck, AnOldSpoolsStepAboveItsClassMaximumIsHeldWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(start_central(1));
    start_local_startd();
    ASSERT_TRUE(startd_known("localhost")) << log();
    const std::string job = qxsubmit(dir_ + "/idle.cmd");
    ASSERT_FALSE(job.empty());
    const std::string step = job + ".0";
    ASSERT_TRUE(log_has("Step " + step + " enqueued")) << log();
    kill_central();
    {
        SpoolStore spool(dir_ + "/spool");
        std::string err;
        ASSERT_TRUE(spool.open(err)) << err;
        std::vector<std::string> problems;
        std::vector<Job*> jobs = spool.load(problems);
        ASSERT_EQ(jobs.size(), 1u) << (problems.empty() ? "" : problems[0]);
        UiLink<Step>* cur = nullptr;
        Node* n = jobs[0]->getFirstStep(cur)->nodes.at(0);
        n->requirements = "";
        n->tasks.at(0)->resource_reqs.append(new QxResourceReq("Scratch", 8));
        EXPECT_TRUE(spool.save(*jobs[0], err)) << err;
        for (Job* j : jobs) j->rel_ref("SpoolStore::load");
    }
    const size_t from = log().size();
    ASSERT_NO_FATAL_FAILURE(start_central(2));
    ASSERT_TRUE(log_has("Step " + step + " is put on system hold", 15, from)) << log().substr(from);
    EXPECT_TRUE(says(step, "The step is held because resources: the amount of the \"Scratch\" resource requested (8) "
                           "exceeds the maximum allowed for the \"small\" class (max_resources 5)"))
        << last;
    // Held, it is never placed.
    EXPECT_EQ(road::state_change_at(log(), step, "->Pending(new)"), std::string::npos) << log();
}

}  // namespace
