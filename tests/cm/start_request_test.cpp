// The Start request in process: its refusals with their codes, and starts that book machines and windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JobListFixture.h"
#include "cm/ProtoExchange.h"
#include "cm/RequestFixture.h"
#include "cm/SchedCluster.h"
#include "cm/TestCluster.h"
#include "cm/machines/cmMachine.h"
#include "cm/protocol/StepReports.h"
#include "cm/requests/PreemptRequest.h"
#include "cm/requests/StartRequest.h"
#include "cm/steps/cmStep.h"
#include "job/NodeMachineUsage.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Printer.h"
#include "stream/MemoryFileDesc.h"

// The case table names only the fields that differ from an ordinary request.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using request_test::identity_of;

// The defaults make a request that is accepted on the fixture's cluster: root orders m1.1.0 onto
// m2 and names no adapter or network. A test names just what differs.
struct Request {
    const char* user = "root";
    std::string step = "m1.1.0";
    std::vector<const char*> machines = {"m2"};
    // Lists are matched by position: entry i of devices, protocols and subsystems describes one
    // use of an adapter, entry i of subsystems, types and network_ids one use of a network.
    std::vector<const char*> devices, protocols, subsystems, types;
    std::vector<unsigned long long> network_ids;
    std::vector<int> windows_per_instance, instances_per_task;
};

// Runs one Start request; the code it answered (-999: no answer).
int start(const Request& r) {
    StartParms p;
    p.step_id = r.step.c_str();
    for (const char* m : r.machines) p.node_machines.insert(string(m));
    for (const char* d : r.devices) p.adapters.insert(string(d));
    for (const char* x : r.protocols) p.protocols.insert(string(x));
    // The fields of StartParms have other names than the lists here: subsystems go into usages,
    // types into networks, network ids into windows, and windows per instance into task_counts. A
    // list put in the wrong field would still compile where the element types agree.
    for (const char* x : r.subsystems) p.usages.insert(string(x));
    for (const char* x : r.types) p.networks.insert(string(x));
    for (unsigned long long id : r.network_ids) p.windows.insert(id);
    for (int n : r.windows_per_instance) p.task_counts.insert(n);
    for (int n : r.instances_per_task) p.instances.insert(n);
    MemoryFileDesc out;
    {
        // The request is written through a stream of its own, in a scope of its own, so that the
        // stream is gone before the bytes are taken from `out` as the handler's input.
        QxStream s(&out);
        s.encode();
        EXPECT_TRUE(Element::route_encode(s, &p));
        EXPECT_TRUE(s.endofrecord(1));
    }
    // One descriptor serves both directions: it is filled with the request for the handler to
    // read, and its output() then holds what the handler wrote back.
    MemoryFileDesc conn(out.output());
    QxStream s(&conn);
    s.route_flag = 84;
    PeerIdentity id = identity_of(r.user);
    StartCommand h(s, nullptr);
    // A null user leaves the handler with no identity at all, which is a case apart from a known
    // user who is no administrator; both are expected to answer -7.
    h.argument = r.user ? &id : nullptr;
    h.do_command();
    // -999 is none of the codes the tests expect, so a handler that stays silent fails the
    // comparison in the caller instead of passing for a 0.
    if (conn.output().empty()) return -999;
    MemoryFileDesc in(conn.output());
    QxStream a(&in);
    a.decode();
    int code = -999;
    EXPECT_TRUE(a.route(code));
    return code;
}

// The cluster's network ids.
void set_networks(std::vector<unsigned long long> ids) {
    Vector<unsigned long long> v(0, 5);
    for (unsigned long long id : ids) v.insert(id);
    // The list belongs to the object thisCluster() returns, not to the fixture, so a test that
    // fills it empties it again with set_networks({}) when it is through.
    QxCluster::thisCluster()->set_networkid_list(v);
}

// A user space request over MPI. The caller appends the returned pointer to a step's adapter_reqs.
// `instances` counts towards the windows taken: two instances take two windows on sn0 when the
// request gives no window numbers itself.
AdapterReq* user_space(const char* name, int instances = 1) {
    auto* r = new AdapterReq();
    r->name = name;
    r->comm = "MPI";
    r->subsystem = AdapterReq::US;
    r->instances = instances;
    return r;
}

// Each test gets a new cluster with m2 and m3 ready and the Idle step m1.1.0. The scheduler type
// must be API, as the Start request is refused with -14 otherwise.
class StartRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Root alone is an administrator, so the default request passes this check and one from
        // bob does not.
        request_test::set_admins({"root"});
        tc.ready({"m2", "m3"});
        tc.submitShaped("m1.1", SchedShape());
        ASSERT_NE(tc.step("m1.1.0"), nullptr);
        // Devices a and b on both machines; m2 also on the switch fabric 42.
        for (const char* m : {"m2", "m3"})
            for (const char* d : {"a", "b"}) {
                // These are plain adapters, not switch adapters; the case of an sn_single window
                // that is not on a switch depends on that.
                auto* a = new QxAdapter;
                a->name = d;
                tc.machine(m)->adapters.append(a);
            }
        // Only m2 gets the switch adapter. An sn_single request is thus refused on m3 and can
        // start on m2.
        auto* sw = new QxSwitchAdapter;
        sw->name = "sn0";
        sw->network_id = 42;
        // Total and free begin equal, so 16 minus the free count is exactly what the started steps
        // hold.
        sw->total_windows = sw->free_windows = 16;
        tc.machine("m2")->adapters.append(sw);
        // m2's startd has reported since the negotiator started: the start books there.
        tc.machine("m2")->setFlag(cmMachine::RECOVERY_ACCOUNTED);
    }
    cmStep* step() { return tc.step("m1.1.0"); }
    SchedCluster tc{"SCHEDULER_TYPE = API"};
};

// All cases share one cluster and one step. That works only because a refusal leaves both as they
// were, which the loop checks, and because the loop undoes what `prepare` did to the step.
TEST_F(StartRequestTest, RefusalsAnswerTheirCodeAndChangeNothing) {
    struct Case {
        const char* name;
        int code;
        // A plain function pointer, so the lambdas below must not capture anything; they reach the
        // step through their argument alone.
        void (*prepare)(cmStep*);
        Request r;
    };
    auto none = [](cmStep*) {};
    auto two_adapter_reqs = [](cmStep* s) {
        s->adapter_reqs.append(new AdapterReq());
        s->adapter_reqs.append(new AdapterReq());
    };
    // One request matches the one usage of its case, so the count check behind -45 is passed and
    // the fabric check can answer -47.
    auto one_adapter_req = [](cmStep* s) { s->adapter_reqs.append(new AdapterReq()); };
    auto sn_single_mpi = [](cmStep* s) {
        auto* r = new AdapterReq();
        r->name = "sn_single";
        r->comm = "MPI";
        s->adapter_reqs.append(r);
    };
    auto huge_memory = [](cmStep* s) {
        // A null cursor makes next() return the first node, here and in the lambdas below.
        UiLink<Node>* c = nullptr;
        s->nodes.next(c)->requirements = "(Memory > 999999999)";
    };
    auto parallel = [](cmStep* s) { s->mode = Step::PARALLEL; };
    auto four_instances = [](cmStep* s) {
        UiLink<Node>* c = nullptr;
        // Four instances leave room for the tasks the cases name, so that a refusal comes from how
        // they are placed or described and not from their number.
        s->nodes.next(c)->max_instances = 4;
    };
    auto blocked_by_two = [](cmStep* s) {
        UiLink<Node>* c = nullptr;
        // With room for four tasks the count is no obstacle. Naming m2 and m3 once each puts one
        // task on either machine, which splits the block of two.
        s->nodes.next(c)->max_instances = 4;
        s->stepVars()->blocking_kind = 2;
        s->stepVars()->blocking_factor = 2;
    };
    // Only networks no machine is on: no candidate fits.
    auto user_space_elsewhere = [](cmStep* s) {
        s->adapter_reqs.append(user_space("sn_single"));
        set_networks({7, 8});
    };
    // Some cases also fix which check wins. The list m2, m2, m3, m2 contains the adjacent pair
    // that answers -13 by itself, yet -15 is expected because m2 comes back after m3.
    const Case cases[] = {
        {"no administrator", -7, none, {.user = "bob"}},
        {"no identity at all", -7, none, {.user = nullptr}},
        {"unknown step", -5, none, {.step = "m1.9.0"}},
        {"unknown machine after a good one", -10, none, {.machines = {"m2", "nowhere"}}},
        {"no machine named", -10, none, {.machines = {}}},
        {"unknown network type", -48, none, {.subsystems = {"ip"}, .types = {"token"}, .network_ids = {5}}},
        {"unknown subsystem", -26, none, {.subsystems = {"xx"}, .types = {"switch"}, .network_ids = {5}}},
        {"fewer usages than adapter requests", -45, two_adapter_reqs,
         {.subsystems = {"ip"}, .types = {"ethernet"}, .network_ids = {0}}},
        {"fabric the cluster does not list", -47, one_adapter_req,
         {.subsystems = {"us"}, .types = {"switch"}, .network_ids = {7}}},
        {"more tasks than the step has", -13, none, {.machines = {"m2", "m3"}, .devices = {"en0", "en0"}}},
        {"two instances one after the other on one machine", -13, four_instances,
         {.machines = {"m2", "m2"}, .devices = {"a", "a"}}},
        {"a block of two tasks over two machines", -13, blocked_by_two,
         {.machines = {"m2", "m3"}, .devices = {"a", "a"}}},
        {"no network of the cluster serves the machine", -12, user_space_elsewhere, {}},
        {"a machine comes back after another", -15, four_instances,
         {.machines = {"m2", "m2", "m3", "m2"}, .devices = {"a", "a", "a", "a"}}},
        {"fewer devices than tasks", -22, four_instances,
         {.machines = {"m2", "m3"}, .devices = {"a"}, .protocols = {"MPI"}, .subsystems = {"US"}}},
        {"tasks disagree on a protocol", -1, four_instances,
         {.machines = {"m2", "m3"}, .devices = {"a", "a"}, .protocols = {"MPI", "PVM"}, .subsystems = {"US", "US"}}},
        {"unknown protocol", -24, none, {.devices = {"a"}, .protocols = {"TCP"}, .subsystems = {"IP"}}},
        {"one protocol over IP and user space", -23, none,
         {.devices = {"a", "b"}, .protocols = {"MPI", "MPI"}, .subsystems = {"US", "IP"}}},
        {"MPI_VXTR with another protocol", -25, none,
         {.devices = {"a", "b"}, .protocols = {"MPI", "MPI_VXTR"}, .subsystems = {"US", "US"}}},
        {"unknown subsystem of a protocol", -26, none, {.devices = {"a"}, .protocols = {"MPI"}, .subsystems = {"XX"}}},
        {"requirements the machine does not meet", -12, huge_memory, {}},
        {"a device the machine does not have", -21, none, {.devices = {"zz"}}},
        {"sn_single with no window of its protocol", -20, sn_single_mpi,
         {.devices = {"sn0"}, .protocols = {"VXTR"}, .subsystems = {"US"}}},
        {"sn_single whose window is not on a switch", -20, sn_single_mpi,
         {.devices = {"a"}, .protocols = {"MPI"}, .subsystems = {"US"}}},
        {"parallel step over user space without adapter requests", -46, parallel,
         {.subsystems = {"us"}, .types = {"ethernet"}, .network_ids = {0}}},
        {"parallel step with two usages and no adapter requests", -45, parallel,
         {.subsystems = {"ip", "ip"}, .types = {"ethernet", "ethernet"}, .network_ids = {0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare(step());
        EXPECT_EQ(start(c.r), c.code);
        EXPECT_EQ(step()->state, Step::IDLE);
        EXPECT_EQ(step()->machine_names.size(), 0);
        EXPECT_EQ(tc.machine("m2")->tasks_running.getReal(), 0);
        // The same count is 1 after a successful start, so 0 here means that no start order left
        // the negotiator.
        EXPECT_EQ(TestCluster::sent_count(3), 0);
        // Without this the requests would add up over the cases: the two from the -45 case plus
        // one more would make three against a single usage, and the fabric case would answer -45
        // instead of -47.
        step()->adapter_reqs.clear();
        step()->mode = Step::SERIAL;
        step()->stepVars()->blocking_kind = StepVars::BLOCKING_NONE;
        set_networks({});
        UiLink<Node>* n = nullptr;
        Node* first = step()->nodes.next(n);
        // The limits and requirements are set back too, or the huge memory demand and the four
        // instances would carry over into the cases that follow.
        first->max_instances = 1;
        first->requirements = "";
    }
}

// The fabric a switch usage names is one the cluster lists; an sn_single
// request takes the network of the first machine's switch adapter.
TEST_F(StartRequestTest, ListedFabricsAndPickedNetworksStart) {
    set_networks({42});
    // One adapter request for the one usage in the order, so the counts agree.
    step()->adapter_reqs.append(new AdapterReq());
    EXPECT_EQ(start({.subsystems = {"us"}, .types = {"switch"}, .network_ids = {42}}), 0);
    EXPECT_EQ(step()->state, Step::PENDING);

    // The first step is Pending now and cannot be started again, so the second half needs a step
    // of its own.
    tc.submitShaped("m1.2", SchedShape());
    cmStep* other = tc.step("m1.2.0");
    ASSERT_NE(other, nullptr);
    other->adapter_reqs.append(user_space("sn_single"));
    ScopedLogCapture cap;
    // m3 has only a and b. The refusal leaves the step Idle, so the same step can be ordered onto
    // m2 next.
    EXPECT_EQ(start({.step = "m1.2.0", .machines = {"m3"}, .devices = {"a"}, .protocols = {"MPI"}, .subsystems = {"US"}}),
              -20);
    EXPECT_EQ(start({.step = "m1.2.0", .devices = {"sn0"}, .protocols = {"MPI"}, .subsystems = {"US"}}), 0)
        << cap.text();
    // The request named no network id, so the 42 in the log can only have come from the adapter on
    // m2.
    EXPECT_NE(cap.text().find("The network id of adapter sn0 on machine m2 is 42."), std::string::npos) << cap.text();
    EXPECT_EQ(other->state, Step::PENDING);
    set_networks({});
}

// Each form of the request gives the step its network usages; the windows
// they take on the network's adapter are booked at the start and given back
// when the step completes.
TEST_F(StartRequestTest, TheStartBooksTheWindowsOfItsNetworkUntilTheStepEnds) {
    struct Case {
        const char* name;
        Request r;
        // The step asks for two instances, giving 2 windows. The last case brings its own numbers,
        // 3 windows for each of 1 instance, and these decide: 3 windows, not 2.
        int windows;   // taken on sn0
    };
    const Case cases[] = {
        // Network 41 is on no machine: the pick goes on to 42.
        {"network picked by the negotiator", {}, 2},
        {"adapter usages naming the switch adapter",
         {.devices = {"sn0"}, .protocols = {"MPI"}, .subsystems = {"US"}}, 2},
        {"network usage given by the scheduler",
         {.protocols = {"MPI"}, .subsystems = {"us"}, .types = {"switch"}, .network_ids = {42},
          .windows_per_instance = {3}, .instances_per_task = {1}},
         3},
    };
    set_networks({41, 42});
    QxSwitchAdapter* sn0 = nullptr;
    UiLink<QxAdapter>* ac = nullptr;
    for (QxAdapter* a = tc.machine("m2")->adapters.next(ac); a; a = tc.machine("m2")->adapters.next(ac))
        if (a->name == "sn0") sn0 = dynamic_cast<QxSwitchAdapter*>(a);
    ASSERT_NE(sn0, nullptr);
    // The fixture already submitted m1.1, so the cases use m1.2, m1.3 and m1.4.
    int n = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job = "m1." + std::to_string(n++);
        tc.submitShaped(job, SchedShape());
        cmStep* s = tc.step(job + ".0");
        ASSERT_NE(s, nullptr);
        AdapterReq* req = user_space("sn_single", 2);
        // Set to a value other than the average class, so that the check after the start would
        // notice a level left changed by the picking.
        req->comm_level = AdapterReq::HIGH;
        s->adapter_reqs.append(req);
        Request r = c.r;
        r.step = s->id.c_str();
        ScopedLogCapture cap;
        ASSERT_EQ(start(r), 0) << cap.text();
        EXPECT_EQ(s->state, Step::PENDING);
        ASSERT_EQ(s->network_usages.count(), 1);
        UiLink<QxNetworkUsage>* uc = nullptr;
        EXPECT_EQ(s->network_usages.list.next(uc)->network_id, 42u);
        // 14 windows stay free in the first two cases and 13 in the last.
        EXPECT_EQ(sn0->free_windows, 16 - c.windows);
        EXPECT_EQ(req->comm_level, AdapterReq::HIGH) << "judged at the average class only while picking";
        // The report carries the step's own dispatch time. Completing the step within its case
        // also gives the next case all 16 windows and a free m2 to begin with.
        proto::run<JobCompletedCommand>(10, tc.machine("m1"), proto::report(s->id.c_str(), {s->dispatch_time, 0}));
        tc.process().processPendingWork();
        EXPECT_EQ(s->state, Step::COMPLETED);
        EXPECT_EQ(sn0->free_windows, 16) << "the windows are given back";
        EXPECT_EQ(s->network_usages.count(), 0);
    }
    set_networks({});
}

TEST_F(StartRequestTest, StartPlacesTheStepOnTheNamedMachineAndBooksIt) {
    ASSERT_EQ(start({}), 0);
    cmStep* s = step();
    EXPECT_EQ(s->state, Step::PENDING);
    ASSERT_EQ(s->machine_names.size(), 1);
    EXPECT_STREQ(s->machine_names[0].c_str(), "m2");
    EXPECT_EQ(tc.machine("m2")->tasks_running.getReal(), 1);
    EXPECT_EQ(tc.machine("m2")->steps_running.getReal(), 1);
    EXPECT_EQ(tc.machine("m3")->tasks_running.getReal(), 0);
    EXPECT_EQ(TestCluster::sent_count(3), 1);
    // Started once: a second order finds it no longer Idle.
    EXPECT_EQ(start({}), -9);
    EXPECT_EQ(tc.machine("m2")->tasks_running.getReal(), 1);
}

// A step the system preempted is put back on its machines by the Start
// request and resumed there; one its user preempted is not the Start
// request's to resume and stays as it is.
TEST_F(StartRequestTest, APreemptedStepIsResumedOnlyWhenTheSystemPreemptedIt) {
    struct Case {
        const char* name;
        int preempt_type;   // 2: preempted in the system's name, 0: by its user
        int answer;
        int resumes_sent;
    };
    const Case kCases[] = {
        {"preempted by the system", 2, 0, 1},
        {"preempted by its user", 0, -5, 0},
    };
    int n = 2;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string job = "m1." + std::to_string(n++);
        // The step enters as already running on m3 since time 1000, with its machine recorded both
        // in the node and in machine_names, so no Start request is needed to get there.
        tc.submitShaped(job, SchedShape(), "bob", [](Step* st) {
            st->state = Step::RUNNING;
            st->dispatch_time = 1000;
            st->nodes.at(0)->machines.append(new NodeMachineUsage("m3", 1));
            st->machine_names.insert("m3");
        });
        cmStep* s = tc.step(job + ".0");
        ASSERT_NE(s, nullptr);
        cmMachine* m3 = tc.machine("m3");
        // Taken while the step runs, and anew in each case, since the step resumed in the first
        // case still counts on m3 during the second.
        const int running = m3->tasks_running.getReal();
        JobListParms order = JobListCluster::parms(95, c.preempt_type);
        order.steps = {s->id.c_str()};
        ASSERT_EQ(JobListCluster::run<PreemptJobInboundTransaction>(order, "root").value, 1);
        // The preempt order alone does not finish the job: the step is Preempted once this report,
        // with the same dispatch time 1000, has been processed.
        proto::run<JobPreemptedInboundTransaction>(98, tc.machine("m1"), proto::report(s->id.c_str(), {1000, 0}));
        tc.process().processPendingWork();
        ASSERT_EQ(s->state, Step::PREEMPTED);
        // The count goes on over the cases, so only the difference tells whether this request sent
        // a resume.
        const int resumes = TestCluster::sent_count(96);
        Request r;
        r.step = s->id.c_str();
        r.machines = {"m3"};
        EXPECT_EQ(start(r), c.answer);
        EXPECT_EQ(TestCluster::sent_count(96) - resumes, c.resumes_sent);
        if (c.answer == 0) {
            EXPECT_EQ(s->state, Step::RESUME_PENDING);
            EXPECT_EQ(m3->tasks_running.getReal(), running) << "its machine counts are booked again";
        } else {
            EXPECT_EQ(s->state, Step::PREEMPTED);
        }
    }
}

// The default configuration is used here instead of the fixture's API scheduler. Root is an
// administrator and the step exists, so neither -7 nor -5 can be the reason for the refusal.
TEST(StartRequestScheduler, AnotherSchedulerRefusesEveryone) {
    request_test::set_admins({"root"});
    TestCluster tc;
    tc.submit("m1.1", {StepSpec{}});
    EXPECT_EQ(start({}), -14);
    EXPECT_EQ(tc.step("m1.1.0")->state, Step::IDLE);
}

}  // namespace
