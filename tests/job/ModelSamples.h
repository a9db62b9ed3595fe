// Populated model objects for the tests: every field away from its default.
#pragma once

#include <cstdlib>

#include "job/step/Job.h"
#include "job/step/Step.h"

inline Vector<string> texts(std::initializer_list<const char*> l) {
    Vector<string> v(0, 5);
    for (const char* s : l) v.insert(string(s));
    return v;
}

inline void fill_stepvars(StepVars& v, int seed) {
    v.account = "acct";
    v.checkpoint = StepVars::CHECKPOINT_INTERVAL;
    v.ckpt_dir = "/ckpt/dir";
    v.ckpt_file = "ckpt.file";
    v.job_class = seed % 2 ? "small" : "a_class_name_longer_than_23_characters";
    v.comment = "a comment";
    v.error_file = "err";
    v.image_size = (int64_t(1) << 40) + seed;
    v.large_page = 2;
    v.initial_dir = "/home/u";
    v.shell = "/bin/sh";
    v.group = "grp";
    v.hold = 1;
    v.notification = 4;
    v.start_date = 1700000000 + seed;
    v.user_priority = 70;
    v.blocking_kind = 2;
    v.blocking_factor = 4;
    v.flags = SV_ZB_ROTATE | SV_RESTART_FROM_CKPT | SV_SCALE_ACROSS;
    v.cpu_limit.hard = 3600;
    v.cpu_limit.soft = 3000;
    v.core_limit.hard = int64_t(1) << 33;
    v.wall_clock_limit.hard = 7200;
    v.wall_clock_limit_submitted.hard = 7200;
    v.wall_clock_limit.soft = 7000;
    v.zb_size = 512;
    v.zb_shape = Size3D(1, 2, 3);
    v.zb_connection = 1;
    v.zb_partition = "part";
    v.zb_user_list = texts({"alice", "bob"});
    v.cluster_option = "scale_across";
    v.user_data.value = 9;
    v.env_ref.set_texts(texts({"PATH=/bin", "HOME=/home/u"}));
}

inline Task* sample_task(int n) {
    auto* t = new Task;
    t->parallel_type = Task::PARALLEL;
    t->num_tasks = n;
    t->task_vars.executable = "/bin/a.out";
    t->task_vars.exec_args = "-x 1";
    t->task_vars.exec_size = 123456789012LL;
    t->resource_reqs.append(new QxResourceReq("ConsumableMemory", int64_t(1) << 32));
    t->resource_reqs.append(new QxResourceReq("ConsumableCpus", 2));
    return t;
}

inline Node* sample_node(int seed) {
    auto* n = new Node;
    n->name = string::format("node%d", seed);
    n->min_instances = 2;
    n->max_instances = 4;
    n->requirements = "(Arch == \"x86_64\")";
    n->preferences = "(Memory > 1024)";
    n->host_list_index = 1;
    n->tasks.append(sample_task(1));
    n->tasks.append(sample_task(8));
    n->machines.append(new NodeMachineUsage("m1.example", 2));
    n->machines.append(new NodeMachineUsage("m2.example", 6));
    n->resource_reqs.append(new QxResourceReq("scratch", 200 + seed));
    return n;
}

inline AdapterReq* sample_adapter_req(const char* network) {
    auto* a = new AdapterReq;
    a->name = network;
    a->comm = "MPI";
    a->sharing = AdapterReq::NOT_SHARED;
    a->subsystem = AdapterReq::US;
    a->comm_level = AdapterReq::HIGH;
    a->instances = 2;
    return a;
}

inline Step* sample_step(const char* job_id, int number) {
    Step* s = Step::allocate();
    s->id = string::format("%s.%d", job_id, number);
    s->name = string::format("step%d", number);
    s->number = number;
    s->state = Step::RUNNING;
    s->prev_state = Step::PENDING;
    s->flags = Step::USER_HOLD | Step::BULKXFER;
    s->dispatch_time = 1700000100;
    s->job_key = 77 + number;
    s->accounting_key = -(int64_t(1) << 40);
    s->mode = Step::PARALLEL;
    s->node_usage = 3;
    s->dependency = "step0 == 0";
    s->sysprio = -5;
    s->machine_names = texts({"m1.example", "m2.example"});
    s->reservation_id = "res.1.r";
    s->binding_method = 8;
    s->pcore_req.type = PCoreReq::CORE;
    s->pcore_req.count = 2;
    s->host_list = texts({"h1", "h2", "h3"});
    s->wall_clock_used = 3600;
    s->setMessages("not enough machines");
    s->consideredAt(1700000200);
    s->estimatedStartTime(1700000300);
    fill_stepvars(*s->stepVars(), number);
    s->nodes.append(sample_node(number));
    s->nodes.append(sample_node(number + 10));
    s->adapter_reqs.append(sample_adapter_req("sn_all"));
    s->adapter_reqs.append(sample_adapter_req("ib0"));
    auto* u = new QxNetworkUsage;
    u->network = "ib0";
    u->instances = 2;
    u->network_id = 7;
    u->windows_per_instance = 1;
    u->requirement_index = 1;
    u->network_kind = QxNetworkUsage::MULTILINK;
    u->ip_only = 1;
    s->network_usages.insert_last(u);
    s->dstg_resource_reqs.append(new QxResourceReq("ConsumableMemory", 256));
    s->dstg_resource_reqs.append(new QxResourceReq("Licenses", 1));
    return s;
}

// A job of three steps (no reference taken).
inline Job* sample_job(const char* id = "sched.example.42") {
    Job* j = Job::allocate();
    j->id = id;
    j->number = 42;
    j->name = "a job";
    j->schedd_host = "sched.example";
    j->submit_host = "submit.example";
    j->queue_date = 1700000000;
    j->job_type = Job::INTERACTIVE;
    j->credential = new Credential;
    j->credential->uname = "alice";
    j->credential->uid = 4000000000u;
    j->credential->gname = "staff";
    j->credential->gid = 50;
    j->environments.insert(texts({"A=1", "B=2"}));
    j->cluster_info = new ClusterInfo;
    j->cluster_info->scheduling_cluster = "east";
    j->cluster_info->schedd_history = texts({"s1", "s2"});
    j->queue_key = 12;
    j->jcf_text = "# @ queue\n";
    j->stepList()->order = StepList::INDEPENDENT;
    j->stepList()->step_count = 3;
    for (int i = 0; i < 3; ++i) j->addStep(sample_step(id, i));
    UiLink<Step>* c = nullptr;
    j->getFirstStep(c)->stepVars()->env_ref.bind(0, j->environment(0));
    return j;
}

#include "job/machine/Adapter.h"
#include "job/step/CkptUpdateData.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/FairShareData.h"
#include "job/reservation/Reservation.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/QxMachine.h"
#include "job/torrix/ZbMachine.h"

inline Vector<int> ints(std::initializer_list<int> l) {
    Vector<int> v(0, 5);
    for (int x : l) v.insert(x);
    return v;
}

inline QxSwitchAdapter* sample_switch_adapter(const char* name, unsigned long long network, int connected) {
    auto* a = new QxSwitchAdapter;
    a->name = name;
    a->network_type = "infiniband";
    a->interface_address = "10.1.0.5";
    a->kind = 144;
    a->network_id = network;
    a->total_windows = 64;
    a->free_windows = 60;
    a->connectivity = ints({0, connected});
    return a;
}

inline QxMachine* sample_machine(const char* name = "m1.example") {
    QxMachine* m = QxMachine::allocate();
    m->set_name(name);
    m->flags = 0x1 | 0x4;
    m->schedd_state = 2;
    m->startd_runs_here = 1;
    m->set_architecture("x86_64");
    m->set_opsys("Linux");
    m->set_startd_state("Running");
    m->set_load_average(1.25);
    m->set_disk(int64_t(1) << 36);
    m->set_hierarchical_level_delay(0.5);
    m->set_pages_scanned(99);
    m->cpus = 8;
    m->speed = 2.5;
    m->real_memory = 65536;
    m->pools = ints({1, 5});
    m->features = texts({"gpu", "fast"});
    m->aliases = texts({"m1"});
    m->schedd_idle = 3;
    m->total_jobs = 11;
    m->max_jobs_scheduled = 20;
    m->get_reservation_list() = texts({"r1", "r2"});
    m->append_step("sched.example.42.0");
    m->setMachineHeartbeatStatusValue(HB_ALIVE);
    auto* eth = new QxAdapter;
    eth->name = "eth0";
    eth->interface_address = "192.0.2.5";
    m->adapters.append(eth);
    m->adapters.append(sample_switch_adapter("ib0", 7, 1));
    auto* agg = new QxAggregateAdapter;
    agg->name = "bond0";
    agg->members.append(sample_switch_adapter("ib1", 9, 0));
    m->adapters.append(agg);
    m->resources.append(new QxResource("ConsumableCpus", 8));
    auto* mem = new QxResource("ConsumableMemory", int64_t(1) << 34);
    mem->used = 1024;
    mem->flags = QxResource::FROM_STARTD;
    m->resources.append(mem);
    m->cpuManager()->cpu_count = 8;
    m->cpuManager()->used_cpus = ints({0, 1});
    m->mcmManager()->cpu_count = 8;
    for (int i = 0; i < 2; ++i) {
        QxMcm* mcm = QxMcm::allocate();
        mcm->id = i;
        mcm->cpus = ints({4 * i, 4 * i + 1, 4 * i + 2, 4 * i + 3});
        m->mcmManager()->mcms.append(mcm);
    }
    m->pcoreManager()->threads_per_core = 2;
    QxPCore* core = QxPCore::allocate();
    core->id = 3;
    core->cpus = ints({6, 7});
    core->setTasksRunningAcc(1);
    m->pcoreManager()->cores.append(core);
    m->runpolicy = new QxRunpolicy;
    m->runpolicy->start_expr = "(LoadAvg < 4.0)";
    m->runpolicy->max_starters = 4;
    auto* rc = new QxRunclass;
    rc->name = "small";
    rc->max = 2;
    rc->used = 1;
    rc->flags = QxRunclass::DRAINED;
    rc->steps = texts({"sched.example.42.0"});
    m->runpolicy->runclasses.append(rc);
    return m;
}

inline ZbSwitch* sample_zb_switch(const char* id) {
    auto* s = new ZbSwitch;
    s->id = id;
    s->base_partition = "R000";
    s->dimension = 1;
    auto* pc = new ZbPortConnection;
    pc->from_port = 1;
    pc->to_port = 4;
    pc->wire_id = "W1";
    pc->partition = "QX-part";
    s->port_connections.insert_last(pc);
    return s;
}

inline ZbPartition* sample_zb_partition(const char* name) {
    auto* p = new ZbPartition;
    p->name = name;
    p->bps = texts({"R000", "R001"});
    p->connection = ZbPartition::TORUS;
    p->size = 1024;
    p->description = "Quorix Partition";
    p->shape = Size3D(2, 1, 1);
    p->users = texts({"alice"});
    p->mode = 3;
    p->switches.insert_last(sample_zb_switch("S1"));
    return p;
}

// A recurring reservation with its first occurrence, bound steps and alternates.
inline Reservation* sample_reservation() {
    auto* r = new Reservation;
    r->reservation_id = "h.3.r";
    r->reserved_nodes.insert("m1");
    r->reserved_nodes.insert("m2");
    insert_bound_step(r->bound_steps, "h.1.0", -1);
    insert_bound_step(r->bound_steps, "h.2.0", 2);
    r->schedd_host = "h";
    r->owner = "bob";
    r->group = "physics";
    r->start_time = 1700000000;
    r->setup_time = 1699999700;
    r->duration = 3600;
    r->mode = Reservation::SHARED | Reservation::FIRM_BINDING;
    r->state = RESERVATION_ACTIVE_SHARED;
    r->creation_time = 1690000000;
    r->update_count = 4;
    r->recurring = 1;
    r->reservation_type = 1;
    r->expiration = 1800000000;
    if (r->schedule.set("0 9 * * 1-5", r->start_time) != RecurringSchedule::kOk) std::abort();
    r->interrupted_occurrences.insert(5);
    r->HistoryPendingOccurrences.insert(1);
    r->users.insert("amy");
    std::vector<string> first{"m1"}, second{"m3"};
    r->addAlternate(1700086400, first);
    r->addAlternate(1700172800, second);
    auto* o = new Reservation;
    o->reservation_id = "h.3.r.2";
    o->occurrence = true;
    o->occurrence_id = 2;
    o->recurring = 1;
    r->setFirstOccurrence(o);
    return r;
}
