// Fixture machines and an in-process machine source for the qxstatus tests, with golden-file comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/Golden.h"
#include "api/CommandGlobals.h"
#include "api/HostName.h"
#include "api/QxQuery.h"
#include "job/machine/QxMachine.h"
#include "log/Printer.h"
#include "support/ClusterList.h"
#include "support/MachineStatusDriver.h"
#include "support/MachineStatusSummary.h"

namespace qxstatus_test {

inline QxRunclass* run_class(const char* name, int max, int used, int flags = 0,
                             std::vector<const char*> steps = {}) {
    auto* c = new QxRunclass();
    c->name = name;
    c->max = max;
    c->used = used;
    c->flags = flags;
    for (const char* s : steps) c->steps.insert(string(s));
    return c;
}

inline QxResource* resource(const char* name, int64_t total, int64_t used, int flags = 0) {
    auto* r = new QxResource(string(name), total);
    r->used = used;
    r->flags = flags;
    return r;
}

inline QxAdapter* adapter(const char* name, const char* address) {
    auto* a = new QxAdapter();
    a->name = name;
    a->interface_address = address;
    return a;
}

inline QxSwitchAdapter* switch_adapter(const char* name, unsigned long long network, std::vector<int> conn) {
    auto* a = new QxSwitchAdapter();
    a->name = name;
    a->network_type = "infiniband";
    a->network_id = network;
    a->total_windows = 16;
    a->free_windows = 12;
    for (int c : conn) a->connectivity.insert(c);
    return a;
}

struct MachineSpec {
    const char* name;
    const char* arch;
    const char* opsys;
    const char* startd;
    int running;
    int schedd_state;
    int total_jobs;
    double load;
    int idle;
};

inline std::unique_ptr<QxMachine> make_machine(const MachineSpec& s) {
    auto m = std::make_unique<QxMachine>(s.name);
    m->set_architecture(s.arch);
    m->set_opsys(s.opsys);
    m->set_startd_state(s.startd);
    m->set_startd_running(s.running);
    m->schedd_state = s.schedd_state;
    m->total_jobs = s.total_jobs;
    m->set_load_average(s.load);
    m->set_keyboard_idle(s.idle);
    m->startd_runs_here = 1;
    m->schedd_runs_here = 1;
    m->cpus = 8;
    m->real_memory = 16384;
    m->total_real_memory = 16384;
    m->swap_space = 2097152;
    m->set_disk(104857600);
    m->rset_support_type = 2;
    return m;
}

// The cluster of the golden listings: simulated nodes, one drained, one
// down, one machine that did not answer, one submit-only machine and the
// central manager, which answers nothing of its own.
struct Fleet {
    std::vector<std::unique_ptr<QxMachine>> machines;
    MachineStatusCluster cluster;

    Fleet() {
        const MachineSpec specs[] = {
            {"sim003.lab", "x86_64", "Linux", "Idle", 0, 0, 0, 0.02, 9999},
            {"node01.lab", "x86_64", "Linux", "Running", 2, 0, 5, 1.75, 12},
            {"down01.lab", "ppc64", "Linux", "Down", 0, 7, 0, 0.0, 0},
            {"drain01.lab", "x86_64", "Linux", "Drain", 1, 2, 3, 150.26, 300},
            {"sim001.lab", "x86_64", "Linux", "Idle", 0, 0, 1, -1.0, 12000},
            {"aix01.lab", "ppc64", "AIX", "Busy", 4, 0, 12, 3.5, 45},
            {"sim002-with-a-rather-long-name.lab", "x86_64", "Linux", "Down", 0, 0, 0, 0.0, 0},
        };
        for (const MachineSpec& s : specs) machines.push_back(make_machine(s));

        QxMachine& node = *machines[1];
        node.schedd_pending = 2;
        node.schedd_starting = -1;
        node.schedd_running = 3;
        node.schedd_remove_pending = 1;
        node.resources.append(resource("ConsumableMemory", 16384, 4096));
        node.resources.append(resource("licenses", 10, 3, QxResource::FROM_STARTD));
        node.adapters.append(adapter("eth0", "10.0.0.1"));
        node.adapters.append(switch_adapter("ib0", 7, {1, 0}));
        node.adapters.append(switch_adapter("ib1", 9, {0}));
        node.runpolicy = new QxRunpolicy();
        node.runpolicy->max_starters = 2;
        node.runpolicy->start_expr = "(LoadAvg < 4.0)";
        node.runpolicy->runclasses.append(run_class("batch", 2, 1, 0, {"node01.lab.12.0", "node01.lab.13.0"}));
        node.runpolicy->runclasses.append(run_class("small", 3, 0));
        node.runpolicy->runclasses.append(run_class("night", 1, 1, QxRunclass::DRAINED, {"node01.lab.13.0"}));
        node.features.insert(string("gpu"));
        node.features.insert(string("fast"));
        node.pools.insert(1);
        node.pools.insert(5);
        node.set_startd_configtime(1766300000);
        node.set_startd_enteredstate(1766300100);
        node.last_update = 1766300200;
        node.large_page_size = 16777216;
        node.large_page_count = 4;
        node.set_large_page_free(2);
        node.get_reservation_list().insert(string("node01.lab.r1"));
        node.get_reservation_list().insert(string("node01.lab.r2"));

        QxMachine& drain = *machines[3];
        drain.resources.append(resource("ConsumableMemory", 8192, 8192, QxResource::GENERATED));
        drain.rset_support_type = 0;
        auto* mcm = new QxMcm();
        mcm->id = 0;
        mcm->cpus.insert(0);
        mcm->cpus.insert(1);
        mcm->tasks_running = 1;
        drain.mcmManager()->mcms.append(mcm);
        auto* mcm2 = new QxMcm();
        mcm2->id = 1;
        mcm2->cpus.insert(2);
        drain.mcmManager()->mcms.append(mcm2);
        machines[2]->resources.append(resource("ConsumableMemory", 8192, 0));
        machines[6]->resources.append(resource("ConsumableMemory", 4096, 0));

        cluster.name = "";
        cluster.negotiator_interval = 300;
        cluster.central_manager = "cm01.lab";
        cluster.machprio = "(0 - LoadAvg)";
        cluster.scheduler = "BACKFILL";
        cluster.machine_list = {"cm01.lab",   "node01.lab", "drain01.lab", "down01.lab",
                                "absent01.lab", "submit01.lab", "sim001.lab", "aix01.lab"};
        cluster.submit_only = {"submit01.lab"};
        cluster.schedule_by_resources = {"ConsumableMemory"};
    }
};

// An in-process source: the fleet's machines, host selection by name, and
// injected failures.
class FakeSource : public MachineStatusSource {
public:
    explicit FakeSource(Fleet& f) : fleet_(f) {}

    int cluster_err = 0;   // negative: the cluster query fails
    int cluster_count = 1;
    int machine_err = 0;   // negative: the machine query fails
    int last_flags = 0, last_filter = -1;
    std::vector<std::string> last_hosts;

    std::vector<std::string> routes;   // QX_CLUSTER_LIST at each cluster query
    std::string failing_route;         // the cluster whose query fails

    int cluster(MachineStatusCluster& out, int* err) override {
        const char* route = getenv("QX_CLUSTER_LIST");
        routes.push_back(route ? route : "");
        if (!failing_route.empty() && routes.back() == failing_route) {
            *err = QX_QUERY_CANNOT_CONNECT;
            return 0;
        }
        *err = cluster_err;
        if (cluster_err < 0) return 0;
        out = fleet_.cluster;
        return cluster_count;
    }
    int set_request(int flags, char** hosts, int filter) override {
        last_flags = flags;
        last_filter = filter;
        last_hosts.clear();
        for (char** h = hosts; h && *h; ++h) last_hosts.push_back(*h);
        return 0;
    }
    QxMachine* first(int* count, int* err) override {
        answer_.clear();
        *err = machine_err;
        *count = 0;
        if (machine_err < 0) return nullptr;
        for (auto& m : fleet_.machines) {
            bool wanted = last_flags == QX_QUERY_ALL;
            for (const std::string& h : last_hosts) wanted |= same_machine(h.c_str(), m->name().c_str());
            if (wanted) answer_.push_back(m.get());
        }
        *count = static_cast<int>(answer_.size());
        if (answer_.empty()) *err = QX_QUERY_NO_OBJECTS;
        cursor_ = 0;
        return next();
    }
    QxMachine* next() override { return cursor_ < answer_.size() ? answer_[cursor_++] : nullptr; }
    string cm_host_name() const override { return string("cm01.lab"); }

private:
    Fleet& fleet_;
    std::vector<QxMachine*> answer_;
    size_t cursor_ = 0;
};

// A local cluster in a multicluster named `own` with usable members.
class FakeMulticluster : public MulticlusterView {
public:
    FakeMulticluster(const char* own, std::vector<const char*> members) : own_(own), members_(std::move(members)) {}
    bool multicluster() const override { return true; }
    bool getMCluster(string& own, std::vector<Remote>& remotes) const override {
        own = own_;
        for (const char* m : members_) remotes.push_back(Remote{string(m), 1, 1});
        return true;
    }

private:
    const char* own_;
    std::vector<const char*> members_;
};

struct QxsRun {
    int status = -1;
    std::string out;
};

// The tests' name service: a name without a domain is completed with ".lab".
inline bool lab_resolver(const char* name, string& full) {
    if (strchr(name, '.')) return false;
    full = string(name) + ".lab";
    return true;
}

// Runs the option pass and the passes with `words` as qxstatus would.
inline QxsRun run_qxstatus(const std::vector<std::string>& words, MachineStatusSource& src,
                        const MulticlusterView* local = nullptr) {
    MyName = "qxstatus";
    setenv("TZ", "UTC", 1);
    tzset();
    reset_qxstatus_state();
    qxs.CentralManager = "cm01.lab";
    qxs.activeCM = "cm01.lab";
    set_rc(0);
    std::vector<std::string> args = {"qxstatus"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    QxsRun r;
    HostResolver saved = set_host_resolver(lab_resolver);
    ScopedLogCapture cap;
    QxstatusOptions o;
    r.status = qxstatus_parse_options(static_cast<int>(args.size()), argv.data(), local, o);
    if (r.status < 0) r.status = qxstatus_run(o, src);
    r.out = cap.text();
    set_host_resolver(saved);
    return r;
}

// Compares with tests/commands/golden/qxstatus/<name>.
inline void expect_golden(const std::string& name, const std::string& text) {
    qxtest::expect_golden(std::string(QX_SOURCE_DIR) + "/tests/commands/golden/qxstatus/" + name, text);
}

}  // namespace qxstatus_test
