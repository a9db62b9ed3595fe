// Tests of the job command file parser: the samples, inheritance between steps, nodes and tasks.
#include "api/JobFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/JobFileParser.h"

namespace {

// The samples and the docs page are opened through this prefix, so QX_SOURCE_DIR has to name the
// directory that holds both samples and docs.
std::string source_dir() { return QX_SOURCE_DIR; }

// A file that cannot be opened gives an empty string and no error. Callers that search with the
// result check it for emptiness first, because an empty text is found in any other text.
std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fixed submitter, so that the expected names, paths and environments do not depend on who runs
// the tests. Tests that need another directory change cwd on their own copy.
JobFileOptions alice() {
    JobFileOptions o;
    o.user = "alice";
    o.uid = 1000;
    o.group = "staff";
    o.gid = 100;
    o.submit_host = "submit.example";
    o.cwd = "/home/alice";
    o.shell = "/bin/bash";
    // The order counts: COPY_ALL hands these over as listed, and env_of results are compared
    // element by element. SECRET is there to be removed by a !SECRET entry.
    o.environment = {"HOME=/home/alice", "PATH=/usr/bin:/bin", "LANG=en_US.UTF-8", "SECRET=x"};
    return o;
}

// Walks the job's step list with a cursor that getFirstStep sets and getNextStep moves on, until a
// null step ends it. The vector holds borrowed pointers, so the JobFileResult that owns the job
// must outlive their use.
std::vector<Step*> steps_of(Job* j) {
    std::vector<Step*> v;
    UiLink<Step>* c = nullptr;
    for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c)) v.push_back(s);
    return v;
}

// Follows the step's env_ref to its list of texts and copies them into std::string, so that two
// results compare by content and not by address.
std::vector<std::string> env_of(Step* s) {
    std::vector<std::string> v;
    Vector<string>* t = s->stepVars()->env_ref.texts();
    // The list pointer may be null, and the test of t in the loop condition turns that into an
    // empty result.
    for (int i = 0; t && i < t->size(); ++i) v.push_back((*t)[i].c_str());
    return v;
}

// A file of the given statements and one queue line, parsed for alice.
JobFileResult parse(const std::string& body, JobFileOptions o = alice()) {
    // The name given here is the one that error messages start with, as in "t.cmd:5:", so
    // LineForms depends on it.
    return parse_job_text("t.cmd", body, o);
}

// Needs a step with at least one node record that holds at least one task. One Task object can
// stand for several running tasks; their number per node is in num_tasks.
Task* first_task(Step* s) { return s->nodes.at(0)->tasks.at(0); }

TEST(JobFileSamples, Serial) {
    JobFileOptions o = alice();
    // The file is named without a directory below, so cwd must point at the samples. It also
    // becomes the prefix of the expected output and executable paths.
    o.cwd = (source_dir() + "/samples/jobs").c_str();
    JobFileResult r = parse_job_file("serial.cmd", o);
    // ASSERT and not EXPECT, because the job is dereferenced from here on. The parser's own
    // messages are printed when it fails.
    ASSERT_TRUE(r.ok()) << r.error_text().c_str();
    Job* j = r.job.get();
    EXPECT_STREQ(j->name.c_str(), "hello");
    EXPECT_STREQ(j->submit_host.c_str(), "submit.example");
    ASSERT_NE(j->credential, nullptr);
    EXPECT_STREQ(j->credential->uname.c_str(), "alice");
    EXPECT_EQ(j->credential->gid, 100u);
    // The job keeps the whole text of the command file, compared here byte for byte with what is
    // on disk.
    EXPECT_STREQ(j->jcf_text.c_str(), read_all(o.cwd.c_str() + std::string("/serial.cmd")).c_str());
    std::vector<Step*> s = steps_of(j);
    ASSERT_EQ(s.size(), 1u);
    // The list's own counter must agree with the number of steps found by walking it.
    EXPECT_EQ(j->stepList()->step_count, 1);
    EXPECT_STREQ(s[0]->name.c_str(), "0");   // unnamed: its number
    EXPECT_EQ(s[0]->mode, Step::SERIAL);
    StepVars& v = *s[0]->stepVars();
    EXPECT_STREQ(v.job_class.c_str(), "small");
    // The relative name is put under cwd, but $(jobid) stays as written, since parsing does not
    // assign a job id. $(stepid) and $(user) are filled in during parsing, as later tests show.
    EXPECT_STREQ(v.output_file.c_str(), (o.cwd + "/hello.$(jobid).out").c_str());
    EXPECT_STREQ(v.input_file.c_str(), "/dev/null");
    EXPECT_STREQ(v.shell.c_str(), "/bin/bash");
    EXPECT_STREQ(v.notify_user.c_str(), "alice");
    EXPECT_EQ(v.wall_clock_limit.hard, 600);
    EXPECT_EQ(v.wall_clock_limit.soft, 600);
    EXPECT_EQ(v.wall_clock_limit_submitted.hard, 600);
    // -1 is the value that stands for unlimited, the same one read_time gives for that word.
    EXPECT_EQ(v.cpu_limit.hard, -1);
    // The file itself is the script.
    TaskVars& tv = first_task(s[0])->task_vars;
    EXPECT_STREQ(tv.executable.c_str(), (o.cwd + "/serial.cmd").c_str());
    // With the command file as its own script, the size of the executable is the length of the
    // stored text.
    EXPECT_EQ(tv.exec_size, static_cast<int64_t>(j->jcf_text.length()));
    // The submitter has HOME before LANG, and LANG=en_US.UTF-8. The result has neither that order
    // nor that value, and PATH and SECRET are missing, so the job file's statement decides what is
    // passed on.
    EXPECT_EQ(env_of(s[0]), (std::vector<std::string>{"LANG=C", "HOME=/home/alice"}));
    EXPECT_EQ(s[0]->stepVars()->env_ref.index(), 0);
    // Compares addresses: the step refers to entry 0 of the job's environments and holds no copy
    // of its own.
    EXPECT_EQ(s[0]->stepVars()->env_ref.texts(), j->environment(0));
}

TEST(JobFileSamples, Parallel) {
    JobFileOptions o = alice();
    o.cwd = (source_dir() + "/samples/jobs").c_str();
    JobFileResult r = parse_job_file("parallel.cmd", o);
    ASSERT_TRUE(r.ok()) << r.error_text().c_str();
    std::vector<Step*> s = steps_of(r.job.get());
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0]->mode, Step::PARALLEL);
    ASSERT_EQ(s[0]->nodeCount(), 1);
    Node* n = s[0]->nodes.at(0);
    // One node record stands for both machines: equal minimum and maximum ask for exactly two
    // instances.
    EXPECT_EQ(n->min_instances, 2);
    EXPECT_EQ(n->max_instances, 2);
    EXPECT_STREQ(n->requirements.c_str(), "Memory >= 1024 && OpSys == \"Linux\"");
    Task* t = first_task(s[0]);
    // num_tasks counts per node instance, so 1 here on two instances means two tasks in total.
    EXPECT_EQ(t->num_tasks, 1);
    EXPECT_EQ(t->parallel_type, Task::PARALLEL);
    EXPECT_STREQ(t->task_vars.executable.c_str(), "/bin/hostname");
    // The base name is the part of the path after the last slash.
    EXPECT_STREQ(t->task_vars.exec_base.c_str(), "hostname");
    // The size is asserted before at(1) reads the second entry.
    ASSERT_EQ(t->resource_reqs.size(), 2);
    EXPECT_STREQ(t->resource_reqs.at(1)->name.c_str(), "ConsumableMemory");
    // Memory is held in megabytes, whatever unit the statement used.
    EXPECT_EQ(t->resource_reqs.at(1)->amount, 512);
    EXPECT_EQ(s[0]->adapter_reqs.size(), 0);   // the simulated machines of scripts/run have no adapters
    EXPECT_EQ(s[0]->stepVars()->wall_clock_limit.hard, 300);
    // A soft limit of its own, well below the hard one, is kept apart and not raised to 300.
    EXPECT_EQ(s[0]->stepVars()->wall_clock_limit.soft, 20);
    EXPECT_TRUE(env_of(s[0]).empty());   // no environment statement: nothing copied
}

TEST(JobFileSamples, MultiStep) {
    JobFileOptions o = alice();
    o.cwd = (source_dir() + "/samples/jobs").c_str();
    JobFileResult r = parse_job_file("multistep.cmd", o);
    ASSERT_TRUE(r.ok()) << r.error_text().c_str();
    std::vector<Step*> s = steps_of(r.job.get());
    ASSERT_EQ(s.size(), 3u);
    // One row per step, in the order of the queue lines, with the step number equal to the row
    // index. The trace in the loop names the row that failed.
    struct Expect {
        const char* name;
        int mode;
        const char* dependency;
        int dependency_count;
        int nodes_min;
        int tasks;
        const char* cls;
        int64_t wall_clock;
        const char* args;
    };
    // The dependency count is the number of steps the expression refers to: "prepare == 0 &&
    // compute >= 0" gives 2, and an empty expression gives 0. The nodes column is the minimum of
    // the first node record, and the tasks column counts per node.
    const Expect kSteps[] = {
        {"prepare", Step::SERIAL, "", 0, 1, 1, "small", 1200, "preparing the input"},
        {"compute", Step::PARALLEL, "prepare == 0", 1, 2, 2, "large", 3600, "5"},
        {"report", Step::SERIAL, "prepare == 0 && compute >= 0", 2, 1, 1, "small", 300, ""},
    };
    for (int i = 0; i < 3; ++i) {
        const Expect& e = kSteps[i];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(s[i]->name.c_str(), e.name);
        EXPECT_EQ(s[i]->number, i);
        EXPECT_EQ(s[i]->mode, e.mode);
        EXPECT_STREQ(s[i]->dependency.c_str(), e.dependency);
        EXPECT_EQ(s[i]->dependency_count, e.dependency_count);
        // A step with any dependency starts out flagged as unresolved, and one without must not
        // carry the flag.
        EXPECT_EQ((s[i]->flags & Step::UNRESOLVED_DEPENDENCY) != 0, e.dependency_count > 0);
        EXPECT_EQ(s[i]->nodes.at(0)->min_instances, e.nodes_min);
        EXPECT_EQ(first_task(s[i])->num_tasks, e.tasks);
        EXPECT_STREQ(s[i]->stepVars()->job_class.c_str(), e.cls);
        EXPECT_EQ(s[i]->stepVars()->wall_clock_limit.hard, e.wall_clock);
        EXPECT_STREQ(first_task(s[i])->task_vars.exec_args.c_str(), e.args);
        // The step's name is already in the path while $(jobid) is still open: for compute it ends
        // in /pipeline.$(jobid).compute.out.
        EXPECT_STREQ(s[i]->stepVars()->output_file.c_str(),
                     (o.cwd + "/pipeline.$(jobid)." + e.name + ".out").c_str());
    }
}

// docs/jobfile.md shows the samples as they are and names every keyword.
TEST(JobFileSamples, DocumentedAsTheyAre) {
    std::string doc = read_all(source_dir() + "/docs/jobfile.md");
    ASSERT_FALSE(doc.empty());
    for (const char* f : {"serial.cmd", "parallel.cmd", "multistep.cmd"}) {
        SCOPED_TRACE(f);
        std::string sample = read_all(source_dir() + "/samples/jobs/" + f);
        // Without this an unreadable sample would pass the next check, since find reports an empty
        // text at position 0.
        ASSERT_FALSE(sample.empty());
        // The sample must occur in the page as one unbroken piece, so a change to a sample, even
        // of one blank, needs the same change in docs/jobfile.md.
        EXPECT_NE(doc.find(sample), std::string::npos);
    }
    // The names come from the parser's own table, so a keyword added there fails here until the
    // page names it.
    for (int i = 0; i < JobFileParser::keyword_count(); ++i) {
        SCOPED_TRACE(JobFileParser::keyword_name(i));
        // The backquotes keep a short keyword from being found inside a longer one, such as node
        // in node_resources.
        EXPECT_NE(doc.find(std::string("`") + JobFileParser::keyword_name(i) + "`"), std::string::npos);
    }
}

// Each queue line makes a step from the statements in force at that point, and the next step
// starts from those values. Three queue lines give three steps, and each later one shows which
// statements carry over, which replace and which reset.
TEST(JobFileParse, LaterStepsInherit) {
    JobFileResult r = parse(
        "#QX class = small\n"
        "#QX step_name = a\n"
        "#QX environment = COPY_ALL; !SECRET; X=1\n"
        "#QX network = MPI, sn_all\n"
        "#QX requirements = Memory > 10\n"
        "#QX hold = user\n"
        "#QX queue\n"
        "#QX step_name = b\n"
        "#qx CLASS = large\n"             // keywords in any letter case
        "#QX environment = $PATH\n"
        "#QX requirements =\n"            // an empty value gives back the default
        "#QX queue\n"
        "#QX network = LAPI, ib0\n"       // replaces the inherited networks
        "#QX network = MPI, ib1\n"
        "#QX queue\n"
        "echo run\n");
    ASSERT_TRUE(r.ok()) << r.error_text().c_str();
    std::vector<Step*> s = steps_of(r.job.get());
    ASSERT_EQ(s.size(), 3u);
    EXPECT_STREQ(s[1]->stepVars()->job_class.c_str(), "large");
    EXPECT_STREQ(s[2]->stepVars()->job_class.c_str(), "large");
    EXPECT_STREQ(s[2]->name.c_str(), "2");   // the name is not inherited
    // COPY_ALL brings in the submitter's four entries, !SECRET takes one out again and X=1 is
    // added at the end.
    EXPECT_EQ(env_of(s[0]),
              (std::vector<std::string>{"HOME=/home/alice", "PATH=/usr/bin:/bin", "LANG=en_US.UTF-8", "X=1"}));
    // A new environment statement replaces the inherited one as a whole: X=1 and the copied
    // entries are gone, and $PATH alone remains.
    EXPECT_EQ(env_of(s[1]), (std::vector<std::string>{"PATH=/usr/bin:/bin"}));
    EXPECT_EQ(env_of(s[2]), env_of(s[1]));
    EXPECT_NE(s[1]->stepVars()->env_ref.texts(), s[2]->stepVars()->env_ref.texts());   // one per step
    EXPECT_STREQ(s[0]->nodes.at(0)->requirements.c_str(), "Memory > 10");
    EXPECT_STREQ(s[1]->nodes.at(0)->requirements.c_str(), "");
    EXPECT_EQ(s[1]->adapter_reqs.size(), 1);
    // Two networks and not three: the first network statement after a queue line drops the
    // inherited MPI entry, and the second one adds to the first.
    ASSERT_EQ(s[2]->adapter_reqs.size(), 2);
    EXPECT_STREQ(s[2]->adapter_reqs.at(0)->comm.c_str(), "LAPI");
    // The hold is stated once, before the first queue line. Both the step's flag and the hold
    // value must follow it into the later steps.
    for (Step* st : s) {
        EXPECT_EQ(st->flags & Step::USER_HOLD, Step::USER_HOLD);
        EXPECT_EQ(st->stepVars()->hold, 1);
    }
}

TEST(JobFileParse, NodesAndTasks) {
    // The vectors have one entry per node record, and a record can cover several machines. "node =
    // 4" is one record with four instances, while task_geometry makes a separate record for each
    // group.
    struct Case {
        const char* name;
        const char* body;
        std::vector<int> min, max, tasks;   // per node record
        int blocking_kind;
    };
    // "node = 2,4" is a minimum and a maximum. Eight total tasks over 4 nodes leave 2 per node.
    // With blocking, the 10 tasks become 10 instances of one task each. The geometry {(0,3) (1)
    // (2,4,5)} gives three records with 2, 1 and 3 tasks.
    const Case kCases[] = {
        {"default", "#QX job_type = parallel\n", {1}, {1}, {1}, 0},
        {"node range", "#QX job_type = parallel\n#QX node = 2,4\n#QX tasks_per_node = 3\n", {2}, {4}, {3}, 0},
        {"total over nodes", "#QX job_type = parallel\n#QX node = 4\n#QX total_tasks = 8\n", {4}, {4}, {2}, 0},
        {"blocking", "#QX job_type = parallel\n#QX total_tasks = 10\n#QX blocking = 4\n", {10}, {10}, {1}, 2},
        {"packing", "#QX job_type = parallel\n#QX total_tasks = 6\n#QX blocking = unlimited\n", {6}, {6}, {1}, 1},
        {"geometry", "#QX job_type = parallel\n#QX task_geometry = {(0,3) (1) (2,4,5)}\n", {1, 1, 1}, {1, 1, 1},
         {2, 1, 3}, 0},
        {"mpich", "#QX job_type = mpich\n#QX node = 2\n", {2}, {2}, {1}, 0},
        {"torrix", "#QX job_type = torrix\n#QX zb_size = 512\n", {1}, {1}, {1}, 0},
        {"serial", "#QX job_type = serial\n", {1}, {1}, {1}, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // No script lines follow the queue line, so the executable is named by a statement. The
        // case's own statements have to come before queue to affect the step.
        JobFileResult r = parse(std::string(c.body) + "#QX executable = /bin/sh\n#QX queue\n");
        ASSERT_TRUE(r.ok()) << r.error_text().c_str();
        // The temporary vector is gone after this line, but the step it pointed to lives on with
        // r.
        Step* s = steps_of(r.job.get())[0];
        ASSERT_EQ(s->nodeCount(), static_cast<int>(c.min.size()));
        for (int i = 0; i < s->nodeCount(); ++i) {
            Node* n = s->nodes.at(i);
            EXPECT_EQ(n->min_instances, c.min[i]);
            EXPECT_EQ(n->max_instances, c.max[i]);
            ASSERT_EQ(n->taskCount(), 1);
            EXPECT_EQ(n->tasks.at(0)->num_tasks, c.tasks[i]);
        }
        EXPECT_EQ(s->stepVars()->blocking_kind, c.blocking_kind);
        // Holds because the geometry case is the one row with more than one record. A geometry
        // with a single group would have one record and a non-empty task_geometry, and would need
        // a column of its own.
        EXPECT_EQ(s->task_geometry.empty(), c.min.size() == 1);
    }
}

// "name=amount ..." of a requirement list, in order.
std::string reqs_of(const ModelList<QxResourceReq>& l) {
    std::string out;
    // A null cursor makes the first next(c) start at the head of the list. An empty list ends the
    // loop at once and gives "", which the last row of the resource test expects.
    UiLink<QxResourceReq>* c = nullptr;
    for (QxResourceReq* r = l.next(c); r; r = l.next(c))
        out += (out.empty() ? "" : " ") + std::string(r->name.c_str()) + "=" + std::to_string(r->amount);
    return out;
}

// The three statements end up in different places: resources on each task, node_resources on each
// node record and dstg_resources on the step itself.
TEST(JobFileParse, ResourceStatementsFillTasksNodesAndStaging) {
    JobFileResult r = parse(
        "#QX job_type = parallel\n"
        "#QX task_geometry = {(0,1) (2)}\n"
        "#QX resources = ConsumableCpus(2)\n"
        "#QX node_resources = ConsumableMemory(2 gb) Scratch(10)\n"
        "#QX dstg_resources = ConsumableMemory(512 kb)\n"
        "#QX queue\n"
        "#QX job_type = serial\n"   // takes all three over
        "#QX queue\n"
        "#QX dstg_resources =\n"
        "#QX node_resources = Licenses(1)\n"
        "#QX queue\n"
        "echo hi\n");
    ASSERT_TRUE(r.ok()) << r.error_text().c_str();
    std::vector<Step*> s = steps_of(r.job.get());
    ASSERT_EQ(s.size(), 3u);
    struct Expect {
        int nodes;
        const char* task, *node, *dstg;
    };
    // 2 gb becomes 2048 megabytes, and 512 kb is rounded up to 1. In the third step the new
    // node_resources replaces both inherited entries, and the empty dstg_resources clears its
    // list, while the task's share is still inherited. The node count drops from 2 to 1 when the
    // type turns serial, though the geometry was stated before.
    const Expect kSteps[] = {
        {2, "ConsumableCpus=2", "ConsumableMemory=2048 Scratch=10", "ConsumableMemory=1"},
        {1, "ConsumableCpus=2", "ConsumableMemory=2048 Scratch=10", "ConsumableMemory=1"},
        {1, "ConsumableCpus=2", "Licenses=1", ""},
    };
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(s[i]->nodeCount(), kSteps[i].nodes);
        for (int n = 0; n < s[i]->nodeCount(); ++n) {   // every node record asks for the node's share
            EXPECT_EQ(reqs_of(s[i]->nodes.at(n)->resource_reqs), kSteps[i].node);
            EXPECT_EQ(reqs_of(s[i]->nodes.at(n)->tasks.at(0)->resource_reqs), kSteps[i].task);
        }
        EXPECT_EQ(reqs_of(s[i]->dstg_resource_reqs), kSteps[i].dstg);
    }
}

// Staging scripts put a data_stage step before and after the first step;
// the staging steps take the first step's files and the staging resources,
// and later steps are numbered after them.
TEST(JobFileParse, StagingScriptsAddStagingSteps) {
    JobFileResult r = parse(
        "#QX class = small\n"
        "#QX executable = /bin/echo\n"
        "#QX output = out.$(stepid)\n"
        "#QX wall_clock_limit = 0:10:00\n"
        "#QX dstg_in_script = /bin/true\n"
        "#QX dstg_out_script = /bin/sh\n"
        "#QX dstg_in_wall_clock_limit = 0:01:00\n"
        "#QX dstg_resources = Scratch(1)\n"
        "#QX queue\n"
        "#QX step_name = later\n"
        "#QX queue\n");
    ASSERT_TRUE(r.ok()) << r.error_text().c_str();
    std::vector<Step*> s = steps_of(r.job.get());
    ASSERT_EQ(s.size(), 4u);
    // The field value is the expected staging_dependency, and resources is the number of
    // requirements on the step's first task.
    struct Expect {
        const char* name;
        int flags;
        const char* job_class;
        const char* executable;
        int64_t wall_clock;
        int value;
        int resources;
    };
    // One user step becomes three. The unnamed step is called "1", since dstg_in has taken number
    // 0. The inbound step has its own limit of 60 seconds, while the outbound one, given none, has
    // the 600 of the first step. Scratch(1) is asked for by the two staging steps and not by the
    // step between them.
    const Expect kSteps[] = {
        {"dstg_in", SV_DSTG_INBOUND, "data_stage", "/bin/true", 60, 0, 1},
        {"1", SV_DEPENDS_ON_DSTG, "small", "/bin/echo", 600, 1, 0},
        {"dstg_out", SV_DSTG_OUTBOUND, "data_stage", "/bin/sh", 600, 0, 1},
        {"later", 0, "small", "/bin/echo", 600, 0, 0},
    };
    // The flags word holds other bits too, so just these three are compared. The step named later
    // must have none of them.
    constexpr int kStaging = SV_DSTG_INBOUND | SV_DSTG_OUTBOUND | SV_DEPENDS_ON_DSTG;
    for (size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        const Expect& e = kSteps[i];
        StepVars& v = *s[i]->stepVars();
        EXPECT_STREQ(s[i]->name.c_str(), e.name);
        EXPECT_EQ(s[i]->number, static_cast<int>(i));
        EXPECT_EQ(v.flags & kStaging, e.flags);
        EXPECT_STREQ(v.job_class.c_str(), e.job_class);
        EXPECT_STREQ(first_task(s[i])->task_vars.executable.c_str(), e.executable);
        EXPECT_EQ(v.wall_clock_limit.hard, e.wall_clock);
        EXPECT_EQ(s[i]->staging_dependency, e.value);
        EXPECT_EQ(first_task(s[i])->resource_reqs.size(), e.resources);
        // A staging step runs its script as the executable and also records it in dstg_script,
        // which stays empty for ordinary steps.
        EXPECT_STREQ(v.dstg_script.c_str(), (e.flags & (SV_DSTG_INBOUND | SV_DSTG_OUTBOUND)) ? e.executable : "");
        // $(stepid) gets the number a step has once the staging steps are counted, so the first
        // user step writes to out.1. The later step inherits the pattern and not the filled-in
        // name, and gets out.3.
        EXPECT_STREQ(v.output_file.c_str(), ("/home/alice/out." + std::to_string(i)).c_str());
        EXPECT_EQ(first_task(s[i])->dstg_node, i < 3 ? 1 : 0);
    }
}

// Where the staging runs travels on every task of the three staging-job steps.
TEST(JobFileParse, StagingNodeReachesEveryTaskOfTheStagingSteps) {
    struct Case {
        const char* statement;
        int value;
    };
    // Leaving the statement out means the same as master. The capitals in ALL are accepted as
    // well.
    const Case kCases[] = {{"", 1}, {"#QX dstg_node = master\n", 1}, {"#QX dstg_node = ALL\n", 2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.statement);
        // The case's statement goes in ahead of the queue line, because a statement after it would
        // no longer reach this step.
        JobFileResult r = parse(std::string("#QX job_type = parallel\n#QX node = 2\n#QX tasks_per_node = 2\n"
                                            "#QX executable = /bin/echo\n#QX dstg_in_script = /bin/true\n"
                                            "#QX dstg_out_script = /bin/true\n") +
                                c.statement + "#QX queue\n");
        ASSERT_TRUE(r.ok()) << r.error_text().c_str();
        std::vector<Step*> s = steps_of(r.job.get());
        ASSERT_EQ(s.size(), 3u);
        for (Step* st : s) {
            // "node = 2" is one record with two instances and a single Task object for the tasks
            // on each, so checking the first task covers the whole step.
            ASSERT_EQ(st->nodeCount(), 1);
            EXPECT_EQ(first_task(st)->dstg_node, c.value) << st->name.c_str();
        }
    }
}

TEST(JobFileParse, StepFields) {
    // startdate is read as local time, so the zone is fixed before parsing. Otherwise the expected
    // start_date would shift by the machine's offset from UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    JobFileResult r = parse(
        "#QX job_type = torrix\n"
        "#QX zb_shape = 1x2x2\n"
        "#QX zb_connection = prefer_torus\n"
        "#QX zb_rotate = no\n"
        "#QX zb_partition_type = htc_vn\n"
        "#QX zb_user_list = bob, carol\n"
        "#QX startdate = 2030-01-02 03:04\n"
        "#QX user_priority = 70\n"
        "#QX immediate = yes\n"
        "#QX preemptable = no\n"
        "#QX coschedule = yes\n"
        "#QX restart = yes\n"
        "#QX checkpoint = interval\n"
        "#QX ckpt_dir = ckpt/$(user)\n"
        "#QX ckpt_execute_dir = /x\n"
        "#QX initialdir = work\n"
        "#QX input = in.$(stepid)\n"
        "#QX image_size = 1025\n"
        "#QX cluster_option = scale_across\n"
        "#QX data_limit = 1 gb, 512 mb\n"
        "#QX nofile_limit = 1024\n"
        "#QX reservation_id = r1.1.r\n"
        "#QX queue\n"
        "echo hi\n");
    ASSERT_TRUE(r.ok()) << r.error_text().c_str();
    Step* s = steps_of(r.job.get())[0];
    StepVars& v = *s->stepVars();
    EXPECT_EQ(s->mode, Step::TORRIX);
    EXPECT_TRUE(v.zb_shape == Size3D(1, 2, 2));
    EXPECT_EQ(v.zb_connection, 3);
    EXPECT_EQ(v.flags & SV_ZB_ROTATE, 0);
    EXPECT_EQ(v.zb_partition_mode, 3);
    // The list is split at commas and the blanks around each name are dropped, so the second entry
    // is "carol" without a leading blank.
    ASSERT_EQ(v.zb_user_list.size(), 2);
    EXPECT_STREQ(v.zb_user_list[1].c_str(), "carol");
    EXPECT_EQ(v.start_date, 1893553440);
    // The priority is stored twice, on the step and in its StepVars, and both must get the stated
    // value.
    EXPECT_EQ(s->prio, 70);
    EXPECT_EQ(v.user_priority, 70);
    EXPECT_EQ(s->flags & Step::IMMEDIATE, Step::IMMEDIATE);
    EXPECT_EQ(s->preemptable, 0);
    EXPECT_EQ(v.flags & (SV_COSCHEDULE | SV_RESTART | SV_SCALE_ACROSS), SV_COSCHEDULE | SV_RESTART | SV_SCALE_ACROSS);
    EXPECT_EQ(v.checkpoint, StepVars::CHECKPOINT_INTERVAL);
    EXPECT_STREQ(v.initial_dir.c_str(), "/home/alice/work");
    // A relative ckpt_dir is put under initialdir, though its statement comes first in the file.
    // Paths can therefore be completed only after the step's statements have been read.
    EXPECT_STREQ(v.ckpt_dir.c_str(), "/home/alice/work/ckpt/alice");
    EXPECT_EQ(v.ckpt_exec_dir_src, 2);
    EXPECT_STREQ(v.input_file.c_str(), "/home/alice/work/in.0");
    // The submit directory stays the caller's cwd and does not follow initialdir.
    EXPECT_STREQ(v.submit_dir.c_str(), "/home/alice");
    // A number without a unit is in bytes: 1024 of the 1025 fill one KB and the last one starts a
    // second.
    EXPECT_EQ(v.image_size, 2);   // KB, rounded up
    EXPECT_STREQ(v.cluster_option.c_str(), "scale_across");
    EXPECT_EQ(v.data_limit.hard, int64_t(1) << 30);
    EXPECT_EQ(v.data_limit.soft, int64_t(512) << 20);
    EXPECT_EQ(v.nofile_limit.hard, 1024);
    EXPECT_STREQ(s->requested_reservation_id.c_str(), "r1.1.r");
}

TEST(JobFileParse, LineForms) {
    // Continuations, CRLF line ends, blanks before the prefix, other comments.
    JobFileResult r = parse(
        "#!/bin/sh\r\n"
        "  #QX requirements = (Memory > 10) && \\\r\n"
        "#QX    (OpSys == \"Linux\")\r\n"
        "## #QX class = ignored\r\n"
        "#QXcomment = x\r\n");   // no blank after the prefix
    ASSERT_FALSE(r.ok());
    // Errors are collected, so the bad prefix does not hide the missing queue line, which is
    // reported at the last line, 5. The CRLF continuation and the "##" line add no message.
    EXPECT_STREQ(r.error_text().c_str(),
                 "t.cmd:5: a blank must follow #QX\n"
                 "t.cmd:5: queue: the file has no queue line, so it submits no step\n");
    r = parse("#QX requirements = (Memory > 10) && \\\n#QX (OpSys == \"Linux\")\n#QX queue\r\n ls\n");
    ASSERT_TRUE(r.ok()) << r.error_text().c_str();
    // The prefix of the continuation line is dropped when the two are joined. The parentheses are
    // gone as well, because a comparison binds tighter than && and the expression means the same
    // without them.
    EXPECT_STREQ(steps_of(r.job.get())[0]->nodes.at(0)->requirements.c_str(),
                 "Memory > 10 && OpSys == \"Linux\"");
}

}  // namespace
