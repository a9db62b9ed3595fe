// TestCluster: a negotiator on the four-machine fixture, without sockets, recording what it sends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cm/process/cm.h"
#include "cm/base/cmTransactions.h"
#include "config/QxClusterConfig.h"
#include "config/ClusterConfig.h"
#include "config/QxConfig.h"
#include "daemon/DaemonSettings.h"
#include "job/Machine.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"
#include "thread/LockGuard.h"

#ifndef QX_SOURCE_DIR
#define QX_SOURCE_DIR "."
#endif

// One outbound transaction a machine queue took, with the reference it holds.
struct SentTransaction {
    std::string machine;
    DaemonKind daemon;
    int number;
    OutboundTransAction* t;
};

// The machine queue of the tests: it keeps what it is given and sends nothing.
class RecordingQueue : public MachineQueue {
public:
    RecordingQueue(Machine* m, DaemonKind d) : MachineQueue(m, d) {}
    int enQueue(OutboundTransAction* t) override {
        t->get_ref(nullptr);
        {
            std::lock_guard<std::mutex> g(mu());
            log().push_back({machine()->name().c_str(), daemon(), t->transactionNumber(), t});
        }
        if (on_queued()) on_queued()(t);
        return 1;
    }
    // Runs on the queueing thread as each transaction is taken, as a real
    // queue's thread may send it at once; unset, nothing runs.
    static std::function<void(OutboundTransAction*)>& on_queued() {
        static std::function<void(OutboundTransAction*)> f;
        return f;
    }
    int pending() override { return 0; }
    void shutdown() override {}

    static MachineQueue* create(Machine* m, DaemonKind d) { return new RecordingQueue(m, d); }
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<SentTransaction>& log() {
        static std::vector<SentTransaction> v;
        return v;
    }
    static void clear() {
        std::vector<SentTransaction> taken;
        {
            std::lock_guard<std::mutex> g(mu());
            taken.swap(log());
        }
        for (SentTransaction& s : taken) s.t->rel_ref(nullptr);
    }
};

// What a test step looks like.
struct StepSpec {
    std::string name = "first";
    int state = Step::IDLE;
    int flags = 0;
    int64_t hard_limit = 3600;
    int64_t soft_limit = -1;
    std::string job_class = "small";
    int start_date = 0;
    int dispatch_time = 0;               // when a running step was started
    std::vector<std::string> machines;   // machines assigned to the first node
};

// The negotiator of one test: reads the fixture configuration (with the
// test's extra keyword lines after it), configures the process object as
// the framework would, and replaces every outbound machine queue by a
// recording one. Everything is torn down in the destructor.
class TestCluster {
public:
    // The directory that holds every cluster of this test process, made at
    // start-up and removed when the process ends. A death test's child dies
    // without clean-up, so it makes its cluster inside its parent's: a forked
    // child inherits the directory, a re-executed one finds it by its
    // parent's pid.
    static const std::string& test_root() { return root_.path; }

    // `extra_stanzas` follow the fixture's administration file.
    explicit TestCluster(const std::string& extra_keywords = "", const std::string& extra_stanzas = "") {
        std::string tmpl = test_root() + "/cluster-XXXXXX";
        const char* d = mkdtemp(tmpl.data());
        EXPECT_NE(d, nullptr);
        dir_ = d ? d : "/tmp";
        const std::string fixtures = std::string(QX_SOURCE_DIR) + "/tests/fixtures/four-machines/";
        copy(fixtures + "Quorx.cfg", dir_ + "/Quorx.cfg", "");
        copy(fixtures + "Quorx_config", dir_ + "/Quorx_config", "COMM = " + dir_ + "\n" + extra_keywords + "\n");
        copy(fixtures + "Quorx_admin", dir_ + "/Quorx_admin", extra_stanzas);

        Services::install(testServices());
        process_ = new cm();
        Machine::set_queue_factory(&RecordingQueue::create);
        config_ = new QxConfig();
        EXPECT_EQ(config_->read_master((dir_ + "/Quorx.cfg").c_str()), 1);
        process_->setProcessConfig(config_);
        process_->config();
        for (const char* name : {"m1", "m2", "m3", "m4"}) markUp(name);
    }

    ~TestCluster() {
        RecordingQueue::clear();
        // The queues' threads walk the trees: they stop first.
        process_->stopTimers();
        cm::clearStaticTrees();
        delete process_;
        // What the process sent while it went down belongs to no later test.
        RecordingQueue::clear();
        Machine::clear_registry();
        Machine::set_queue_factory(nullptr);
        // The process object only borrowed it; the cluster object goes with it.
        delete config_;
        config_ = nullptr;
        InactiveQueue::fixed_now = 0;
        Services::install(Services::standard());
        std::string rm = "rm -rf '" + dir_ + "'";
        if (std::system(rm.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir_;
    }

    struct Root {
        std::string path;
        pid_t owner = -1;
        Root() {
            std::ifstream in("/proc/self/cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (cmdline.find("--gtest_internal_run_death_test") != std::string::npos) {
                path = "/tmp/qx-cm-test-" + std::to_string(::getppid());
                return;
            }
            path = "/tmp/qx-cm-test-" + std::to_string(::getpid());
            // A directory named by our pid is a crashed run's: nobody else can hold it.
            (void)!std::system(("rm -rf '" + path + "'").c_str());
            if (::mkdir(path.c_str(), 0700) == 0) owner = ::getpid();
        }
        ~Root() {
            if (owner == ::getpid()) (void)!std::system(("rm -rf '" + path + "'").c_str());
        }
    };
    static inline Root root_;

    TestCluster(const TestCluster&) = delete;
    TestCluster& operator=(const TestCluster&) = delete;

    cm& process() { return *process_; }
    const std::string& dir() const { return dir_; }

    // The machine of that name (borrowed; the registry holds it).
    cmMachine* machine(const char* name) {
        Machine* m = Machine::find_machine(name);
        if (m == nullptr) return nullptr;
        m->rel_ref("TestCluster::machine");
        return dynamic_cast<cmMachine*>(m);
    }

    // The machine's schedd and startd report in now.
    void markUp(const char* name) {
        cmMachine* m = machine(name);
        if (m == nullptr) return;
        m->setFlag(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED | cmMachine::STARTD_AVAIL);
        m->last_update = static_cast<int>(::time(nullptr));
    }

    // A job of the schedd machine m1 with one step for each StepSpec, ids "<job>.<n>".
    // The caller holds the one reference of the result.
    static cmJob* makeJob(const std::string& id, const std::vector<StepSpec>& steps, const char* user = "bob",
                          const char* group = "physics", int queue_date = 1000) {
        auto* job = dynamic_cast<cmJob*>(Job::allocate());
        job->get_ref("TestCluster::makeJob");
        job->id = id.c_str();
        job->schedd_host = "m1";
        job->queue_date = queue_date;
        job->credential = new Credential();
        job->credential->uname = user;
        job->credential->gname = group;
        int n = 0;
        for (const StepSpec& spec : steps) {
            Step* s = Step::allocate();
            s->id = (id + "." + std::to_string(n++)).c_str();
            s->name = spec.name.c_str();
            s->state = spec.state;
            s->flags = spec.flags;
            s->dispatch_time = spec.dispatch_time;
            StepVars* v = s->stepVars();
            v->job_class = spec.job_class.c_str();
            v->group = group;
            v->start_date = spec.start_date;
            v->wall_clock_limit.hard = spec.hard_limit;
            v->wall_clock_limit.soft = spec.soft_limit;
            auto* node = new Node();
            for (const std::string& m : spec.machines) {
                node->machines.append(new NodeMachineUsage(m.c_str(), 1));
                s->machine_names.insert(m.c_str());
            }
            s->nodes.append(node);
            job->addStep(s);
        }
        return job;
    }

    // The body of a transaction 7: the jobs, then the end marker.
    static std::vector<uint8_t> encodeJobs(const std::vector<cmJob*>& jobs) {
        MemoryFileDesc out;
        QxStream s(&out);
        s.encode();
        for (cmJob* j : jobs) EXPECT_TRUE(Element::route_encode(s, j));
        Element* end = Element::allocate_int(0);
        EXPECT_TRUE(Element::route_encode(s, end));
        Element::dispose(end);
        EXPECT_TRUE(s.endofrecord(1));
        return out.output();
    }

    // Decodes a transaction-7 body as the schedd handler would; the result of
    // cm::receive_steps. The jobs keep their references in `jobs`.
    int receive(const std::vector<uint8_t>& bytes, JobRefList& jobs, int command = 7) {
        MemoryFileDesc in(bytes);
        QxStream s(&in);
        return process_->receive_steps(s, &jobs, command);
    }

    // Hands the jobs to the dispatch thread's new-jobs list and applies the
    // pending work, as between two cycles.
    void deliver(JobRefList& jobs) {
        {
            WriteGuard g(process_->new_jobs_list_lock, "TestCluster::deliver");
            jobs.hand_over(process_->new_jobs_list);
        }
        process_->processPendingWork();
    }

    // Builds, sends and enters one job; the steps' ids in order.
    void submit(const std::string& id, const std::vector<StepSpec>& steps, const char* user = "bob") {
        cmJob* job = makeJob(id, steps, user);
        std::vector<uint8_t> bytes = encodeJobs({job});
        job->rel_ref("TestCluster::makeJob");
        JobRefList got;
        EXPECT_NE(receive(bytes, got), 0);
        deliver(got);
    }

    // The step of that id in "global_steppath" (borrowed), or null.
    cmStep* step(const std::string& id) {
        string key(id.c_str());
        cmStep* s = process_->global_steppath.find_r(&key);
        if (s) s->rel_ref(nullptr);
        return s;
    }

    // What the machine queues took so far, in order.
    static std::vector<SentTransaction> sent() {
        std::lock_guard<std::mutex> g(RecordingQueue::mu());
        return RecordingQueue::log();
    }
    static int sent_count(int number) {
        int n = 0;
        for (const SentTransaction& s : sent()) n += s.number == number;
        return n;
    }

    // Machines that a test's extra stanzas add to the fixture's four; set
    // before the cluster is made.
    static std::vector<std::string>& extra_machines() {
        static std::vector<std::string> names;
        return names;
    }

    // The fixture's machines without addresses: nothing is looked up.
    static DaemonSettings settings(const ClusterConfig& cfg, const MasterConfig*) {
        DaemonSettings s;
        s.local_machine = "m1";
        for (const char* name : {"m1", "m2", "m3", "m4"}) s.machines.push_back({name, {}});
        for (const std::string& name : extra_machines()) s.machines.push_back({name.c_str(), {}});
        s.central_managers = cfg.get_list("CENTRAL_MANAGER_LIST");
        s.comm_dir = cfg.get_string("COMM");
        return s;
    }

private:
    // The standard set, with settings that resolve no machine name.
    static Services testServices() {
        struct Settings : services::Process {
            DaemonSettings settingsOf(const ClusterConfig& cfg, const MasterConfig* m) override {
                return TestCluster::settings(cfg, m);
            }
        };
        Services s = Services::standard();
        s.process = std::make_unique<Settings>();
        return s;
    }
    static void copy(const std::string& from, const std::string& to, const std::string& extra) {
        std::ifstream in(from);
        EXPECT_TRUE(in.good()) << from;
        std::stringstream ss;
        ss << in.rdbuf() << extra;
        std::ofstream out(to);
        out << ss.str();
    }

    std::string dir_;
    cm* process_ = nullptr;
    QxConfig* config_ = nullptr;   // lent to the process object; deleted after it
};
