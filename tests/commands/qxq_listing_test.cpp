// qxq's listings of fixture jobs compared byte for byte with golden files: standard, long, -f, -r, -p.
#include <gtest/gtest.h>

#include <algorithm>

#include "job/step/Node.h"
#include "job/step/Task.h"
#include "qxq_fixture.h"
#include "support/QxqFields.h"
#include "support/QxqLong.h"
#include "support/QxqRecords.h"

namespace {

using qxqtest::expect_golden;
using qxqtest::StepSpec;

class QxqListing : public qxqtest::QxqFixture {
protected:
    // Three jobs whose steps cover the states, holds and orderings of the standard listing.
    std::vector<Job*> queue() {
        // Has one running, one idle, one held and one completed step. The running and idle steps
        // also differ in user priority and queue_sysprio, which gives the sort something to order.
        Job* a = job("node1.lab.example.com", 12, "alice",
                     {{Step::RUNNING, 0, Step::SERIAL, {"node7.lab.example.com"}, "small", 50, 10},
                      {Step::IDLE, 0, Step::SERIAL, {"node8.lab.example.com"}, "small", 60, 0},
                      {Step::IDLE, Step::USER_HOLD, Step::SERIAL, {}, "big", 50, 0},
                      {Step::COMPLETED, 0, Step::SERIAL, {"node7"}, "small", 50, 0}});
        // The long host, job number and class name strain the column widths. State 25 is one qxq
        // cannot name, so that step is dropped from the listing.
        Job* b = job("submithostverylong20", 123456, "bob",
                     {{Step::RUNNING, 0, Step::PARALLEL, {"node3.lab", "node4.lab"}, "verylongclassname", 70, 20},
                      {Step::PREEMPTED, 0, Step::SERIAL, {"node3.lab"}, "small", 50, 0},
                      {25, 0, Step::SERIAL, {}, "small", 50, 0}},
                     qxqtest::kQueued + 60);
        // StepSpec has no field for the preemptor, so it is set on the finished step.
        step(b, 1)->preemption_initiator = "node9.2.0";
        // Queued about three hours after the other two jobs. One step carries two hold flags at
        // once, and one is held while still unexpanded.
        Job* c = job("node2", 7, "carol",
                     {{Step::DEFERRED, 0, Step::SERIAL, {}, "small", 50, 0},
                      {Step::NOTQUEUED, 0, Step::SERIAL, {}, "small", 50, 0},
                      {Step::PENDING, 0, Step::SERIAL, {"node5.lab"}, "small", 50, 0},
                      {Step::IDLE, Step::USER_HOLD | Step::MOVE_HOLD, Step::SERIAL, {}, "small", 50, 0},
                      {Step::UNEXPANDED, Step::SYSTEM_HOLD, Step::SERIAL, {}, "small", 50, 0}},
                     qxqtest::kLater);
        return {a, b, c};
    }
};

TEST_F(QxqListing, StandardListingIsSortedAndTotalled) {
    expect_golden("standard.txt", listing(queue(), 2, 1));
    // Counted once over the run: the dropped step (state 25) in no count;
    // the Not Queued step waits, on no hold.
    EXPECT_EQ(TotalJobSteps_qxqx, 11);
    // Only three steps carry hold flags, yet four are expected, so a flag is not the sole reason
    // for a step to count as held. The step with two flags counts once.
    EXPECT_EQ(HeldJobSteps_qxqx, 4);
    EXPECT_EQ(WaitingJobSteps_qxqx, 2);
}

// Steps equal in state, priority and date are listed in the order they were
// submitted, though the answer brings them by id as text.
TEST_F(QxqListing, StepsOfEqualKeysAreListedInSubmissionOrder) {
    const StepSpec idle{Step::IDLE, 0, Step::SERIAL, {}, "small", 50, 0};
    // As text "h.10.0" sorts before "h.2.0", so job 10 is handed over first although job 2 must be
    // listed first.
    Job* ten = job("h", 10, "alice", {idle});
    Job* two = job("h", 2, "alice", {idle, idle, idle});
    // Renumbers the second and third steps to 10 and 2, so their places in the job disagree with
    // their numbers. The expected order 0, 2, 10 can then come neither from position nor from
    // comparing identifiers as text.
    Step* s10 = step(two, 1);
    s10->number = 10;
    s10->id = "h.2.10";
    Step* s2 = step(two, 2);
    s2->number = 2;
    s2->id = "h.2.2";
    const std::string out = listing({ten, two}, 2, 1);
    size_t last = 0;
    // The trailing space stops an identifier from matching the start of a longer one. Each must be
    // found further on than the one before, and the first must come after some heading text, since
    // last starts at 0.
    for (const char* id : {"h.2.0 ", "h.2.2 ", "h.2.10 ", "h.10.0 "}) {
        SCOPED_TRACE(id);
        const size_t at = out.find(id);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_GT(at, last) << out;
        last = at;
    }
}

TEST_F(QxqListing, WideListingFitsEveryIdentifierAndSelectionsSayInQuery) {
    W_option = 1;
    // Marks the listing as a selection, which turns "in queue" into "in query" in the summary
    // line.
    query_all_jobs = 0;
    expect_golden("standard_wide.txt", listing(queue(), 2, 1));
}

TEST_F(QxqListing, DroppedStepsAreNamedWithDebug) {
    // The step in state 25 is left out of the listing in any case; with debugging on, a message
    // names it and gives its raw state.
    Cmd_Debug = 1;
    std::string out = listing(queue(), 2, 1);
    EXPECT_NE(out.find("Status of job step submithostverylong20.123456.2 can not be determined. Status = 25\n"),
              std::string::npos);
}

TEST_F(QxqListing, FieldTableAndRawLines) {
    std::vector<Job*> jobs = queue();
    Step* done = step(jobs[0], 3);
    done->completion_code = 1500;
    done->completion_date = qxqtest::kLater;
    done->dispatch_time = qxqtest::kQueued + 30;
    // Does not fit in 32 bits, so a narrowing conversion on the way to the output would show in
    // the golden files.
    done->stepVars()->image_size = 200000000000LL;
    step(jobs[1], 1)->reservation_id = "node1.lab.example.com.44.r";
    // Fields are printed in the order of these codes, so the order of the keys is part of what the
    // golden files check.
    std::vector<int> codes;
    for (const char* k : {"jn", "id", "st", "p", "c", "h", "cc", "is", "jt", "dd", "R", "fj"})
        codes.push_back(qxq_field_code(k));
    expect_golden("fields.txt", listing(jobs, 4, 1, codes));
    // Puts the display records back to their defaults, so that the raw listing does not start from
    // whatever the table listing left in them.
    qxq::init_default_disp_recs();
    expect_golden("raw.txt", listing(jobs, 8, 1, codes));
}

TEST_F(QxqListing, RawLinesKeepEveryFieldSeparator) {
    Job* j = job("h", 3, "u", {{Step::RUNNING, 0, Step::SERIAL, {"m1.dom"}, "c", 50, 0}});
    // job() uses the identifier as the name; a distinct one lets the cases tell the jn field from
    // the id field.
    j->name = "X1";
    struct Case {
        const char* name;
        std::vector<const char*> keys;
        const char* line;
    };
    // A line of n fields has n - 1 separators even when a field is empty. No dispatch time is set,
    // so dd prints nothing: jn, dd, p gives "X1!!50", and jn, dd gives "X1!" with the separator
    // kept at the end. The host keeps its domain in raw output.
    const Case kCases[] = {
        {"name state priority", {"jn", "st", "p"}, "X1!R!50\n"},
        {"empty date between", {"jn", "dd", "p"}, "X1!!50\n"},
        {"empty date last", {"jn", "dd"}, "X1!\n"},
        {"full host raw", {"h", "id"}, "m1.dom!h.3.0\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<int> codes;
        for (const char* k : c.keys) codes.push_back(qxq_field_code(k));
        EXPECT_EQ(listing({j}, 8, 1, codes), c.line);
    }
}

// A serial and a parallel step with everything the long listing shows.
TEST_F(QxqListing, LongListingOfSerialAndParallelSteps) {
    // The serial step fills the file, limit, checkpoint and accounting fields, while the parallel
    // one is there for its nodes, machines and tasks.
    Job* j = job("node1.lab.example.com", 40, "alice",
                 {{Step::COMPLETED, Step::FAVORED, Step::SERIAL, {"node7.lab.example.com"}, "small", 55, 3},
                  {Step::RUNNING, 0, Step::PARALLEL, {"node3.lab", "node4.lab"}, "big", 50, 7}});
    j->credential->gname = "staff";
    Step* s = step(j, 0);
    StepVars* v = s->stepVars();
    s->completion_code = 0;
    s->completion_date = qxqtest::kLater;
    s->dispatch_time = qxqtest::kQueued + 60;
    s->reservation_id = "node1.lab.example.com.44.r";
    s->binding_method = 8;
    v->ckpt_dir = "/ckpt/";
    v->ckpt_file = "job.ck";
    v->checkpoint = StepVars::CHECKPOINT_YES;
    v->input_file = "/dev/null";
    v->output_file = "out.txt";
    v->initial_dir = "/home/alice";
    v->account = "acct1";
    v->group = "research";
    v->image_size = 2048;
    // The hard limit is set below the soft one here, and data_limit gets only a hard value, so the
    // golden file also fixes how such limits are printed.
    v->cpu_limit.hard = 3600;
    v->cpu_limit.soft = 7200;
    v->data_limit.hard = 1048576;
    // Nodes, tasks and requirements are allocated here, appended to their parents and not deleted
    // by the test.
    Node* n = new Node;
    n->requirements = "(Arch == \"x86_64\")";
    Task* t = new Task;
    t->parallel_type = Task::MASTER;
    t->task_vars.executable = "/bin/sleep";
    t->task_vars.exec_args = "60";
    t->resource_reqs.append(new QxResourceReq("ConsumableCpus", 4));
    // Spelled in lower case, unlike the other resource names, and asking for a different amount
    // than the node's own requirement below, so the two can be told apart in the output.
    t->resource_reqs.append(new QxResourceReq("consumablememory", 512));
    n->tasks.append(t);
    n->resource_reqs.append(new QxResourceReq("ConsumableMemory", 1024));
    s->nodes.append(n);

    Step* p = step(j, 1);
    p->dispatch_time = qxqtest::kQueued + 90;
    p->fanout = 2;
    p->stepVars()->blocking_kind = StepVars::BLOCKING_NONE;
    // Both nodes name the same two machines, so the listing has to deal with machines that recur
    // across the nodes of a step.
    for (const char* name : {"first", "second"}) {
        Node* pn = new Node;
        pn->name = name;
        pn->min_instances = 1;
        pn->max_instances = 2;
        auto* u = new NodeMachineUsage;
        u->machine_name = "node3.lab";
        pn->machines.append(u);
        u = new NodeMachineUsage;
        u->machine_name = "node4.lab";
        pn->machines.append(u);
        // Each node gets a master with a program but no resources, and a group of four parallel
        // tasks with a resource but no program.
        Task* master = new Task;
        master->parallel_type = Task::MASTER;
        master->task_vars.executable = "/usr/bin/poe";
        pn->tasks.append(master);
        Task* worker = new Task;
        worker->parallel_type = Task::PARALLEL;
        worker->num_tasks = 4;
        worker->resource_reqs.append(new QxResourceReq("ConsumableCpus", 1));
        pn->tasks.append(worker);
        p->nodes.append(pn);
    }
    expect_golden("long.txt", listing({j}, 1, 1));
}

TEST_F(QxqListing, PreemptionHistoryTable) {
    Job* j = job("node1", 5, "alice", {{Step::RUNNING, 0, Step::SERIAL, {"m"}, "c", 50, 0}});
    std::unique_ptr<QXQ_JOB> rec(Create_QXQ_JOB(j));
    // Borrowed from rec, which must outlive its use in the loop below.
    QXQ_STEP* st = rec->steps[0].get();
    std::string long_preemptor(70, 'p');
    struct Case {
        const char* name;
        std::string history;
        const char* golden;
    };
    // Events are separated by newlines and their fields by '#'. The first event has seven fields
    // and a preemptor of 70 characters, the second has five, and an empty line stands between
    // them.
    const Case kCases[] = {
        {"no history", "", "pmpt_empty.txt"},
        {"seven fields, a long preemptor and an empty line",
         "PREEMPT#03/05 14:40#" + long_preemptor + "#03/05 15:00#E#x#y\n\nRESUME#03/05 15:00#node2.1.0#-#R\n",
         "pmpt_rows.txt"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        st->preemption_history = c.history.c_str();
        qxq::init_default_disp_recs();
        ScopedLogCapture cap(1, 0);
        // The first two calls take no step, so they cannot depend on the history; the third passes
        // the step whose events are shown.
        DisplayStepPmpt(1, nullptr, 256);
        DisplayStepPmpt(2, nullptr, 256);
        DisplayStepPmpt(4, st, 256);
        expect_golden(c.golden, cap.text());
    }
    // -p through the driver's entry: the identifier, then the table of each step.
    std::string out = listing({j}, 2, 256);
    // rfind with position 0 matches only at the very start, so the identifier must be the first
    // thing printed, directly followed by the table heading.
    EXPECT_EQ(out.rfind("node1.5.0:\nEvent Time        Preemptor", 0), 0u) << out;
    EXPECT_NE(out.find("\n1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"),
              std::string::npos);
}

TEST_F(QxqListing, HostTreeIsPrintedInPreorder) {
    struct Case {
        const char* name;
        int fanout;
        int hosts;
        const char* order;
    };
    // The expected orders follow from numbering the tree level by level: on a level of n hosts,
    // host i has the children i + n, i + 2n and so on, up to the fan-out. With fan-out 2 and eight
    // hosts, 0 has 1 and 2, 1 has 3 and 5, 2 has 4 and 6, and 3 has 7, so preorder gives 01375246.
    // With fan-out 0 only the root is printed.
    const Case kCases[] = {
        {"fan-out 2, eight hosts", 2, 8, "01375246"},
        {"fan-out 3, five hosts", 3, 5, "01423"},
        {"fan-out 0", 0, 4, "0"},
        {"fan-out 1 is a chain", 1, 6, "012345"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The host list and fan-out are globals that the fixture's SetUp does not reset, so each
        // case sets both.
        step_all_machines.clear();
        for (int i = 0; i < c.hosts; ++i) {
            QXQ_MACH m;
            m.name = string::format("h%d", i);
            // Host 1 gets a state whose printed form differs: SOME_RUNNING must appear as RUNNING.
            m.state = i == 1 ? "SOME_RUNNING" : "IDLE";
            step_all_machines.push_back(m);
        }
        hic_fan_out = c.fanout;
        ScopedLogCapture cap(1, 0);
        DisplayStepHTreePreorder(0, 1, nullptr);
        std::string out = cap.text();
        std::string order;
        // Collects the digit after each "    h". The match is five characters long, so at + 5 is
        // the digit; this holds only while host numbers stay below 10.
        for (size_t at = 0; (at = out.find("    h", at)) != std::string::npos; at += 5) order += out[at + 5];
        EXPECT_EQ(order, c.order);
        EXPECT_EQ(out.rfind("Job Step Status on Allocated Hosts \n----------------------------------\n\n", 0), 0u);
        // Host 1 is printed only if it exists and the root may have children.
        if (c.hosts > 1 && c.fanout > 0) {
            EXPECT_NE(out.find("    h1:RUNNING\n"), std::string::npos);
        }
    }
    // A chain as long as a big step's host list walks without deep recursion.
    step_all_machines.assign(200000, QXQ_MACH{});
    // With fan-out 1 each host is the only child of the one before it, so the tree is 200000
    // levels deep and one call per level could exhaust the stack.
    hic_fan_out = 1;
    ScopedLogCapture cap(1, 0);
    DisplayStepHTreePreorder(0, 1, "east");
    std::string out = cap.text();
    // One line for each host plus two more, so no host is lost or printed twice without changing
    // the count.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 200000 + 2);
    // Empties the global list so that later tests in this process do not find 200000 hosts in it.
    step_all_machines.clear();
}

}  // namespace
