// What a schedd refuses in a submission: steps as a job command file makes them, then changed as a hostile sender could.
#include "api/SubmissionCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "api/JobFile.h"
#include "config/ClusterConfig.h"
#include "config/ConfigBuilder.h"
#include "job/machine/Resource.h"
#include "job/step/Job.h"
#include "job/step/Node.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"

namespace {

// Checks which jobs the submission functions refuse and with what words. cluster() builds a
// configuration and parsed() a job, both from text in memory; a test may then change the job
// before job_refusal() or cluster_refusal() looks at it, and an empty answer means the job is
// taken. apply_class_limits() has to run before cluster_refusal(), because a step may get its wall
// clock limit only from its class. The last test compares the wording with that of the job command
// file's reader.
std::unique_ptr<ClusterConfig> cluster(const char* text) {
    ConfigStatus st;
    BuildOptions opt;
    opt.host = "cm1";
    std::unique_ptr<ClusterConfig> c = ConfigBuilder::build({ConfigSource::memory("a.cfg", text)}, opt, st);
    EXPECT_TRUE(c != nullptr);
    return c;
}

// Scratch is a machine's, Licence the cluster's; nothing else is defined.
const char* const kCluster =
    "CENTRAL_MANAGER_LIST = cm1\nFLOATING_RESOURCES = Licence(4)\n"
    "cm1: type = machine\nnode1: type = machine\n    resources = Scratch(100) ConsumableCpus(8)\n";

// User, group, host and directory are fixed, so the result does not depend on who runs the tests
// or where. Errors are not checked here: callers look at ok() before they touch the job.
JobFileResult parsed(const std::string& body) {
    JobFileOptions o;
    o.user = "alice";
    o.uid = 1000;
    o.group = "staff";
    o.gid = 100;
    o.submit_host = "cm1";
    o.cwd = "/tmp";
    o.shell = "/bin/sh";
    return parse_job_text("t.cmd", body, o);
}

// Counts from 0 and returns null if the job has n steps or fewer. The cursor c holds the place in
// the list between the calls.
Step* step_at(Job& j, int n) {
    UiLink<Step>* c = nullptr;
    Step* s = j.getFirstStep(c);
    for (int i = 0; s && i < n; ++i) s = j.getNextStep(c);
    return s;
}

TEST(SubmissionCheck, RefusesWhatTheJobCommandFileWouldNotSay) {
    std::unique_ptr<ClusterConfig> cfg = cluster(kCluster);
    ASSERT_TRUE(cfg);
    // Built once and only read afterwards: the cases change the job, never the cluster.
    const std::set<std::string> defined = submission::defined_resources(*cfg);
    struct Case {
        const char* name;
        std::function<void(Step&)> change;   // what the sender made of the second step
        const char* refusal;                 // in the answer; empty: taken
    };
    // Steps are numbered from 0, so the changed second step appears as "step 1". It already asks
    // for Scratch(1) in its task, which is why SCRATCH in the node's list alone is enough for the
    // "both statements" refusal. For the same reason the Scratch of -5 is a repeated name too, yet
    // the answer expected is the one about the amount.
    const Case cases[] = {
        {"as written", [](Step&) {}, ""},
        {"unclosed requirements", [](Step& s) { s.nodes.at(0)->requirements = "(Memory >= 1024"; },
         "step 1: the requirements \"(Memory >= 1024\" cannot be parsed: syntax error"},
        {"requirements of a later node", [](Step& s) {
             // The first node keeps its valid requirements and the copy behind it gets the broken
             // text, so a check that stopped at the first node would miss it.
             Node* n = s.nodes.at(0)->copy(false);
             n->requirements = "Arch ==";
             s.nodes.append(n);
         },
         "step 1: the requirements \"Arch ==\" cannot be parsed"},
        {"preferences", [](Step& s) { s.nodes.at(0)->preferences = "Memory >>= 2"; },
         "step 1: the preferences \"Memory >>= 2\" cannot be parsed"},
        {"a huge text is quoted short", [](Step& s) { s.nodes.at(0)->requirements = string(std::string(5000, '(').c_str()); },
         "...\" cannot be parsed"},
        {"undefined resource", [](Step& s) { s.nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("Gpu", 1)); },
         "step 1: resources: the consumable resource \"Gpu\" is not defined in this cluster"},
        {"undefined node resource",
         [](Step& s) { s.nodes.at(0)->resource_reqs.append(new QxResourceReq("scratchy", 1)); },
         "step 1: node_resources: the consumable resource \"scratchy\" is not defined"},
        {"undefined staging resource", [](Step& s) { s.dstg_resource_reqs.append(new QxResourceReq("Tape", 1)); },
         "step 1: dstg_resources: the consumable resource \"Tape\" is not defined"},
        {"no name", [](Step& s) { s.nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("Scratch;rm", 1)); },
         "is not the name of a resource"},
        {"negative amount",
         [](Step& s) { s.nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("Scratch", -5)); },
         "Scratch needs a whole amount of 0 or more"},
        {"named twice", [](Step& s) {
             Task* t = s.nodes.at(0)->tasks.at(0);
             // Licence is defined in the cluster, so only the repetition can be refused. Names are
             // compared without regard to letter case, and the answer quotes the second spelling.
             t->resource_reqs.append(new QxResourceReq("Licence", 1));
             t->resource_reqs.append(new QxResourceReq("licence", 2));
         },
         "resources: licence is named twice"},
        {"in both lists", [](Step& s) { s.nodes.at(0)->resource_reqs.append(new QxResourceReq("SCRATCH", 1)); },
         "\"SCRATCH\" is specified by both the \"resources\" and \"node_resources\" statements"},
        {"defined ones in any letter case", [](Step& s) {
             // The two names go into different lists, one to the task and one to the node, so
             // neither the repetition rule nor the rule about both statements applies.
             s.nodes.at(0)->tasks.at(0)->resource_reqs.append(new QxResourceReq("consumablecpus", 1));
             s.nodes.at(0)->resource_reqs.append(new QxResourceReq("LICENCE", 1));
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case parses a job of its own, since the change alters it for good. Only the second
        // step has a resources statement.
        JobFileResult r = parsed("#QX executable = /bin/true\n#QX requirements = (Memory >= 1)\n"
                                 "#QX preferences = Memory > 2\n#QX queue\n"
                                 "#QX resources = Scratch(1)\n#QX queue\n");
        ASSERT_TRUE(r.ok()) << r.error_text().c_str();
        Step* second = step_at(*r.job, 1);
        ASSERT_NE(second, nullptr);
        c.change(*second);
        const std::string why = submission::job_refusal(*r.job, &defined).c_str();
        // A job that is taken must give an entirely empty answer; for a refused one, the expected
        // words need only occur somewhere in it.
        if (*c.refusal == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
        // The case with 5000 parentheses would break this limit if the text were quoted in full.
        // The check covers the other cases as well.
        EXPECT_LT(why.size(), 600u) << "a refusal quotes the sender's text short";
    }
}

// What the machine stanzas bound: classes named by a class stanza or only by
// a machine, resources of the largest machine, a machine with "all" of one,
// the cluster's floating resources, and the machines the "default" stanza
// does not add to.
TEST(SubmissionCheck, RefusesWhatNoMachineCouldEverRun) {
    std::unique_ptr<ClusterConfig> cfg = cluster(
        "CENTRAL_MANAGER_LIST = cm1\nSCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = Licence(4)\n"
        "default: type = machine\n    class = small(2)\n"
        "cm1: type = machine\n    class = onlyhere(1)\n    resources = ConsumableCpus(all)\n"
        "node1: type = machine\n    resources = ConsumableMemory(2 gb) Scratch(100)\n"
        "node2: type = machine\n    resources = ConsumableMemory(4 gb)\n"
        "small: type = class\n    wall_clock_limit = 0:10:00\nbare: type = class\n");
    ASSERT_TRUE(cfg);
    const submission::ClusterMachines machines(*cfg);
    // These are cm1, node1 and node2; the default stanza has the type machine too, but is not
    // counted.
    EXPECT_EQ(machines.count, 3);
    struct Case {
        const char* name;
        const char* body;      // statements of the one step
        const char* refusal;   // empty: taken
    };
    // The largest machine sets the bound, and reaching it is allowed: node2 has 4 gb, so 4 gb is
    // taken, while 5 gb is refused as 5120 mb against 4096 mb. ConsumableCpus(64) passes because
    // cm1 has "all", which gives no number to exceed. Licence(9) passes although the cluster has
    // 4, so this check does not bound the amount of a floating resource. With 3 machines, node = 3
    // is taken and node = 4 refused.
    const Case cases[] = {
        {"the class's limit", "#QX class = small\n", ""},
        {"a class only a machine names", "#QX class = onlyhere\n#QX wall_clock_limit = 0:01:00\n", ""},
        {"an unknown class", "#QX class = nosuch\n", "step 0: class: the class \"nosuch\" is not defined in this cluster"},
        {"no limit anywhere", "#QX class = bare\n", "step 0: 2544-851 Wall_clock_limit not specified"},
        {"the largest machine's memory", "#QX class = small\n#QX resources = ConsumableMemory(4 gb)\n", ""},
        {"more memory than the largest",
         "#QX class = small\n#QX resources = ConsumableMemory(5 gb)\n",
         "ConsumableMemory(5120 mb) is more than any machine of this cluster has: the largest has 4096 mb"},
        {"a task's and the node's asks", "#QX class = small\n#QX resources = Scratch(60)\n"
                                               "#QX node_resources = ConsumableMemory(1 gb)\n", ""},
        {"a machine with all of its host's", "#QX class = small\n#QX resources = ConsumableCpus(64)\n", ""},
        {"the cluster's floating resource", "#QX class = small\n#QX node_resources = Licence(9)\n", ""},
        {"all machines", "#QX class = small\n#QX job_type = parallel\n#QX node = 3\n", ""},
        {"more machines than the cluster has", "#QX class = small\n#QX job_type = parallel\n#QX node = 4\n",
         "node: the step asks for 4 machines, and this cluster has 3"},
        // A blocked step counts tasks, not machines: one machine may take them all.
        {"more tasks than machines, packed",
         "#QX class = small\n#QX job_type = parallel\n#QX total_tasks = 6\n#QX blocking = unlimited\n", ""},
        {"more tasks than machines, in blocks",
         "#QX class = small\n#QX job_type = parallel\n#QX total_tasks = 6\n#QX blocking = 2\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The statements stand before the only queue, so there is one step and its refusals say
        // "step 0".
        JobFileResult r = parsed(std::string("#QX executable = /bin/true\n") + c.body + "#QX queue\n");
        ASSERT_TRUE(r.ok()) << r.error_text().c_str();
        // Class small gives its limit to a step that states none. Class bare has no limit to give,
        // so that step is refused for the missing limit. Class onlyhere has no stanza, so its case
        // brings a limit of its own.
        submission::apply_class_limits(*r.job, *cfg);
        const std::string why = submission::cluster_refusal(*r.job, *cfg, machines).c_str();
        if (*c.refusal == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
    // The class's limit is the step's own from then on, as submitted too.
    JobFileResult r = parsed("#QX executable = /bin/true\n#QX class = small\n#QX queue\n");
    ASSERT_TRUE(r.ok());
    submission::apply_class_limits(*r.job, *cfg);
    StepVars* v = step_at(*r.job, 0)->stepVars();
    // 0:10:00 is 10 times 60, or 600 seconds.
    EXPECT_EQ(v->wall_clock_limit.hard, 600);
    EXPECT_EQ(v->wall_clock_limit_submitted.hard, 600);
}

// The job command file's reader refuses the same texts with the same words.
TEST(SubmissionCheck, TheJobCommandFileSaysTheSame) {
    JobFileResult r = parsed("#QX requirements = (Memory >= 1024\n#QX queue\n");
    ASSERT_FALSE(r.ok());
    string why;
    // The parser returns null and puts the reason into why. The reader may add words around that
    // reason, so the check looks for it inside the longer error text.
    EXPECT_EQ(submission::parse_step_expression("(Memory >= 1024", why), nullptr);
    EXPECT_NE(std::string(r.error_text().c_str()).find(why.c_str()), std::string::npos)
        << r.error_text().c_str() << "\n" << why.c_str();
}

}  // namespace
