// A synthetic negotiator for the benchmarks: machines on the server list and idle single-machine steps.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cm/limits/RunClassRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/process/cm.h"
#include "config/ClusterConfig.h"
#include "config/QxConfig.h"
#include "daemon/DaemonSettings.h"
#include "job/Machine.h"
#include "job/machine/Resource.h"
#include "job/step/Node.h"
#include "job/step/Task.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "thread/LockGuard.h"

namespace bench_cluster {

inline std::string machine_name(int i) {
    char b[16];
    snprintf(b, sizeof b, "n%05d", i);
    return b;
}

// Outbound orders go nowhere.
class DropQueue : public MachineQueue {
public:
    DropQueue(Machine* m, DaemonKind d) : MachineQueue(m, d) {}
    int enQueue(OutboundTransAction* t) override {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    }
    int pending() override { return 0; }
    void shutdown() override {}
    static MachineQueue* create(Machine* m, DaemonKind d) { return new DropQueue(m, d); }
};

inline int g_machines = 0;
// Keywords added to the configuration, and a change to each step as it is
// made (the Torrix benchmark's).
inline std::string g_extra_keywords;
inline void (*g_step_hook)(Step* step, int j) = nullptr;

inline DaemonSettings settings(const ClusterConfig& cfg, const MasterConfig*) {
    DaemonSettings s;
    s.local_machine = machine_name(0).c_str();
    for (int i = 0; i < g_machines; ++i) s.machines.push_back({machine_name(i).c_str(), {}});
    s.central_managers = cfg.get_list("CENTRAL_MANAGER_LIST");
    s.comm_dir = cfg.get_string("COMM");
    return s;
}

// The standard services with the settings above.
inline void install_settings() {
    struct Settings : services::Process {
        DaemonSettings settingsOf(const ClusterConfig& cfg, const MasterConfig* m) override { return settings(cfg, m); }
    };
    Services s = Services::standard();
    s.process = std::make_unique<Settings>();
    Services::install(std::move(s));
}

// A negotiator over `machines` machines (4 initiators of class "small"
// each, all on the server list) with `steps` idle steps, random user
// priorities from a fixed seed. `scheduler` is the SCHEDULER_TYPE; step j
// wants nodes(j) machines (one without the function).
// Sends `jobs` to `p` as a schedd reports them, one record, and files them
// in its queues; the reference of "bench" each job holds is given up.
inline void receive_jobs(cm& p, const std::vector<Job*>& jobs) {
    MemoryFileDesc out;
    QxStream s(&out);
    s.encode();
    for (Job* job : jobs) (void)Element::route_encode(s, job);
    Element* end = Element::allocate_int(0);
    (void)Element::route_encode(s, end);
    Element::dispose(end);
    (void)s.endofrecord(1);
    for (Job* job : jobs) job->rel_ref("bench");
    MemoryFileDesc in(out.output());
    QxStream r(&in);
    JobRefList got;
    p.receive_steps(r, &got, 7);
    {
        WriteGuard g(p.new_jobs_list_lock, "bench");
        got.hand_over(p.new_jobs_list);
    }
    p.processPendingWork();
}

class Cluster {
public:
    // With `memory` above 0 each machine offers ConsumableMemory(memory)
    // and each task asks for a quarter of it.
    Cluster(int machines, int steps, const char* scheduler = "HOLD_AND_DEFER", int (*nodes)(int) = nullptr,
            int memory = 0)
        : nodes_(nodes), memory_(memory) {
        g_machines = machines;
        char tmpl[] = "/tmp/qx-dispatch-bench-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
        std::ofstream(dir_ + "/Quorx.cfg") << "QuorxConfig = Quorx_config Quorx_admin\n";
        std::ofstream(dir_ + "/Quorx_config") << "CENTRAL_MANAGER_LIST = " << machine_name(0)
                                              << "\nQUORX_ADMIN = quorx\nMACHINE_AUTHENTICATE = false\nCOMM = "
                                              << dir_ << "\nSCHEDULER_TYPE = " << scheduler << "\n"
                                              << "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n"
                                              << "SYSPRIO = 0 - QDate\n" << g_extra_keywords;
        {
            std::ofstream admin(dir_ + "/Quorx_admin");
            admin << "default: type = machine\n    schedd_runs_here = false\n    class = small(4)\n";
            if (memory_ > 0) admin << "    resources = ConsumableMemory(" << memory_ << ")\n";
            for (int i = 0; i < machines; ++i) {
                admin << machine_name(i) << ": type = machine\n";
                if (i == 0) admin << "    schedd_runs_here = true\n";
            }
            admin << "default: type = class\n    wall_clock_limit = 1:00:00\nsmall: type = class\n"
                  << "default: type = user\n    max_steps_queued = -1\n    max_steps_idle = -1\n"
                  << "default: type = group\n";
        }
        install_settings();
        process_ = new cm();
        Machine::set_queue_factory(&DropQueue::create);
        config_ = new QxConfig();
        config_->read_master((dir_ + "/Quorx.cfg").c_str());
        process_->setProcessConfig(config_);
        process_->config();
        ready(machines);
        submit(steps);
    }
    ~Cluster() {
        // The queues' threads walk the trees: they stop first.
        process_->stopTimers();
        cm::clearStaticTrees();
        delete process_;
        Machine::clear_registry();
        Machine::set_queue_factory(nullptr);
        // The process object only borrowed it: left, every case in one
        // program ran on the heap of the cases before it.
        delete config_;
        config_ = nullptr;
        std::string rm = "rm -rf '" + dir_ + "'";
        if (std::system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    cm& process() { return *process_; }

    // Jobs first .. first+steps-1 of one step each, as at construction.
    void submit(int steps, int first) { submit_range(first, steps); }

private:
    void ready(int machines) {
        cm& p = *process_;
        for (int i = 0; i < machines; ++i) {
            Machine* base = Machine::find_machine(machine_name(i).c_str());
            if (base == nullptr) continue;
            base->rel_ref("bench");
            auto* m = dynamic_cast<cmMachine*>(base);
            WriteGuard sp(p.serverpath.lock, "bench");
            MachineWriteGuard g(m, "bench");
            // As after its startd's first report: a start books the machine as on a running cluster.
            m->setFlag(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED | cmMachine::STARTD_AVAIL |
                       cmMachine::RECOVERY_ACCOUNTED);
            m->set_initiators();
            m->clearFlag(cmMachine::NOT_VERIFIED);
            if (p.serverpath.do_enqueue(m, m)) m->setFlag(cmMachine::ON_SERVERPATH);
        }
    }

    // Jobs of one step each, sent in batches as a schedd would.
    void submit(int steps) { submit_range(0, steps); }
    void submit_range(int from, int count) {
        unsigned seed = 12345u + static_cast<unsigned>(from);
        const int batch = 500;
        const int steps = from + count;
        for (int first = from; first < steps; first += batch) {
            std::vector<Job*> jobs;
            for (int j = first; j < steps && j < first + batch; ++j) {
                seed = seed * 1103515245u + 12345u;
                Job* job = Job::allocate();
                job->get_ref("bench");
                job->id = string::format("%s.%d", machine_name(0).c_str(), j);
                job->schedd_host = machine_name(0).c_str();
                job->queue_date = 1000 + static_cast<int>(seed % 100000);
                job->credential = new Credential();
                job->credential->uname = string::format("user%u", seed % 50);
                job->credential->gname = "physics";
                Step* st = Step::allocate();
                st->id = job->id + ".0";
                st->name = "0";
                st->stepVars()->job_class = "small";
                st->stepVars()->wall_clock_limit.hard = 3600;
                auto* node = new Node();
                auto* task = new Task();
                if (memory_ > 0) task->resource_reqs.append(new QxResourceReq("ConsumableMemory", memory_ / 4));
                node->tasks.append(task);
                if (nodes_) node->min_instances = node->max_instances = nodes_(j);
                st->nodes.append(node);
                if (g_step_hook) g_step_hook(st, j);
                job->addStep(st);
                jobs.push_back(job);
            }
            receive_jobs(*process_, jobs);
        }
    }

    int (*nodes_)(int) = nullptr;
    int memory_ = 0;
    std::string dir_;
    cm* process_ = nullptr;
    QxConfig* config_ = nullptr;
};

}  // namespace bench_cluster
