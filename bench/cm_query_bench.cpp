// The job query over 10,000 jobs held by a negotiator, and the dispatch cycle that runs while queries are answered.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cm/process/cm.h"
#include "cm/requests/QueryJobs.h"
#include "config/QxConfig.h"
#include "daemon/DaemonSettings.h"
#include "daemon/PeerIdentity.h"
#include "job/cluster/CmdParms.h"
#include "log/Printer.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "thread/LockGuard.h"

namespace {

constexpr int kJobs = 10000;

std::string source_dir() { return QX_SOURCE_DIR; }

void copy_with(const std::string& from, const std::string& to, const std::string& extra) {
    std::ifstream in(from);
    std::stringstream ss;
    ss << in.rdbuf() << extra;
    std::ofstream(to) << ss.str();
}

DaemonSettings settings(const ClusterConfig& cfg, const MasterConfig*) {
    DaemonSettings s;
    s.local_machine = "m1";
    for (const char* name : {"m1", "m2", "m3", "m4"}) s.machines.push_back({name, {}});
    s.central_managers = cfg.get_list("CENTRAL_MANAGER_LIST");
    s.comm_dir = cfg.get_string("COMM");
    return s;
}

// The standard services with the settings above.
void install_settings() {
    struct Settings : services::Process {
        DaemonSettings settingsOf(const ClusterConfig& cfg, const MasterConfig* m) override { return settings(cfg, m); }
    };
    Services s = Services::standard();
    s.process = std::make_unique<Settings>();
    Services::install(std::move(s));
}

// A negotiator on the four-machine fixture holding kJobs one-step jobs of
// ten users; its outbound transactions go nowhere.
class Holder {
public:
    Holder() {
        Printer::disablePrint();
        char tmpl[] = "/tmp/qx-query-bench-XXXXXX";
        dir_ = ::mkdtemp(tmpl) ? tmpl : "/tmp";
        const std::string fx = source_dir() + "/tests/fixtures/four-machines/";
        copy_with(fx + "Quorx.cfg", dir_ + "/Quorx.cfg", "");
        copy_with(fx + "Quorx_config", dir_ + "/Quorx_config", "COMM = " + dir_ + "\nSCHEDULER_TYPE = HOLD_AND_DEFER\n");
        copy_with(fx + "Quorx_admin", dir_ + "/Quorx_admin", "");
        install_settings();
        process_ = new cm();
        Machine::set_queue_factory(nullptr);
        auto* config = new QxConfig();
        config->read_master((dir_ + "/Quorx.cfg").c_str());
        process_->setProcessConfig(config);
        process_->config();
        process_->init_params();   // the scheduler
        for (const char* name : {"m1", "m2", "m3", "m4"}) {
            Machine* m = Machine::find_machine(name);
            if (auto* c = dynamic_cast<cmMachine*>(m)) {
                c->setFlag(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED | cmMachine::STARTD_AVAIL);
                c->last_update = static_cast<int>(::time(nullptr));
                // Ready for work, so that each cycle walks the queue for it.
                c->set_startd_state("Idle");
                if (c->runpolicy == nullptr) c->runpolicy = new QxRunpolicy;
                c->runpolicy->start_expr = "T";
                c->max_starters = 2;
                c->clearFlag(cmMachine::NOT_VERIFIED);
                MachineWriteGuard g(c, "bench");
                c->update_serverpath();
            }
            if (m) m->rel_ref("bench");
        }
        process_->update_serverpath_pass();
        for (int first = 0; first < kJobs; first += 500) enter(first, std::min(kJobs, first + 500));
        // The files are read; the process object lives on for the whole run.
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    cm& process() { return *process_; }

    // One job query of every job (flags 0x1), answered into memory; the bytes.
    size_t query_all() {
        QueryParms p;
        p.query_flags = 0x1;
        MemoryFileDesc req;
        {
            QxStream s(&req);
            s.encode();
            (void)Element::route_encode(s, &p);
            (void)s.endofrecord(1);
        }
        MemoryFileDesc conn(req.output());
        QxStream s(&conn);
        s.route_flag = 31;
        PeerIdentity id;
        id.user = "bob";
        QueryJobs q(s, nullptr);
        q.argument = &id;
        q.do_command();
        return conn.output().size();
    }

    // The core of one dispatch cycle.
    void cycle() {
        process_->processPendingWork();
        if (process_->scheduler) process_->scheduler->do_dispatching();
    }

private:
    void enter(int from, int to) {
        MemoryFileDesc out;
        {
            QxStream s(&out);
            s.encode();
            for (int i = from; i < to; ++i) {
                auto* job = dynamic_cast<cmJob*>(Job::allocate());
                job->get_ref("bench");
                job->id = string::format("m1.%d", i + 1);
                job->schedd_host = "m1";
                job->queue_date = 1000 + i;
                job->credential = new Credential();
                job->credential->uname = string::format("user%d", i % 10);
                job->credential->gname = "physics";
                Step* st = Step::allocate();
                st->id = string::format("m1.%d.0", i + 1);
                st->name = "only";
                st->stepVars()->job_class = "small";
                st->stepVars()->group = "physics";
                st->stepVars()->wall_clock_limit.hard = 3600;
                st->nodes.append(new Node());
                job->addStep(st);
                (void)Element::route_encode(s, job);
                job->rel_ref("bench");
            }
            Element* end = Element::allocate_int(0);
            (void)Element::route_encode(s, end);
            end->deallocate();
            (void)s.endofrecord(1);
        }
        MemoryFileDesc in(out.output());
        QxStream s(&in);
        JobRefList jobs;
        process_->receive_steps(s, &jobs, 7);
        {
            WriteGuard g(process_->new_jobs_list_lock, "bench");
            jobs.hand_over(process_->new_jobs_list);
        }
        process_->processPendingWork();
    }

    std::string dir_;
    cm* process_ = nullptr;
};

Holder& holder() {
    static Holder* h = new Holder;
    return *h;
}

void BM_JobQueryOf10000Jobs(benchmark::State& state) {
    Holder& h = holder();
    size_t bytes = 0;
    for (auto _ : state) bytes = h.query_all();
    state.counters["answer_bytes"] = static_cast<double>(bytes);
    state.SetLabel("all jobs, answered by the negotiator");
}
BENCHMARK(BM_JobQueryOf10000Jobs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DispatchCycleAlone(benchmark::State& state) {
    Holder& h = holder();
    for (auto _ : state) h.cycle();
}
BENCHMARK(BM_DispatchCycleAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Queries hold only "global_steppath" for read while they copy the tree and
// never "Update Queues", so a cycle that runs meanwhile should cost about
// what it costs alone. (The cycle here finds no new work after the first:
// it measures the cycle's own locking against the queries'.)
void BM_DispatchCycleWhileQueriesRun(benchmark::State& state) {
    Holder& h = holder();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread client([&] {
        while (!stop.load()) {
            h.query_all();
            ++answered;
        }
    });
    for (auto _ : state) h.cycle();
    stop = true;
    client.join();
    state.counters["queries_meanwhile"] = answered.load();
}
BENCHMARK(BM_DispatchCycleWhileQueriesRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
