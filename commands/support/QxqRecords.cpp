// Building and releasing qxq's job snapshot from the model's jobs and steps.
#include "support/QxqRecords.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "api/CommandGlobals.h"
#include "job/step/ClusterInfo.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepUsage.h"
#include "log/Log.h"
#include "support/QxqText.h"

int DCE_is_inuse = 0;

namespace {

const char* const kJobLabel = "QXQ_JOB* Create_QXQ_JOB(Job*)";
const char* const kStepLabel = "QXQ_STEP* Create_QXQ_STEP(Step*, QXQ_JOB*)";

string join(const Vector<string>& list) {
    string out;
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0) out += ' ';
        out += list[i];
    }
    return out;
}

// The schedd lists of a job's cluster information, joined and bounded as
// the listings expect.
string join_bounded(const Vector<string>& list, int bound) {
    string out = join(list);
    return out.length() > bound ? out.substr(0, bound) : out;
}

bool is_memory_resource(const string& name) {
    return strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
           strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0;
}

// "name(amount)" once each, joined by blanks; memory amounts abbreviated
// when `abbreviate` is set.
string resource_text(const ModelList<QxResourceReq>& reqs, bool abbreviate) {
    string out;
    UiLink<QxResourceReq>* c = nullptr;
    for (QxResourceReq* r = reqs.next(c); r; r = reqs.next(c)) {
        string amount = abbreviate && is_memory_resource(r->name)
                            ? AbbreviatedByteFormat3(r->amount)
                            : string::format("%llu", static_cast<unsigned long long>(r->amount));
        string entry = r->name + "(" + amount + ")";
        if (out.contains(entry.c_str())) continue;
        if (!out.empty()) out += ' ';
        out += entry;
    }
    return out;
}

const char* rset_type_name(int type) {
    switch (type) {
    case 0: return "RSET_NONE";
    case 1: return "RSET_MCM_AFFINITY";
    case 2: return "RSET_USER_DEFINED";
    case 3: return "RSET_CONSUMABLE_CPUS";
    default: return "";
    }
}

const char* mcm_option_name(int option) {
    switch (option) {
    case 0: return "";
    case 1: return "MCM_MEM_REQ";
    case 2: return "MCM_MEM_PREF";
    case 3: return "MCM_MEM_NONE";
    case 4: return "MCM_SNI_REQ";
    case 5: return "MCM_SNI_PREF";
    case 6: return "MCM_SNI_NONE";
    case 7: return "MCM_ACCUMULATE";
    case 8: return "MCM_DISTRIBUTE";
    default: return "";
    }
}

int checkpoint_kind(int checkpoint) {
    switch (checkpoint) {
    case StepVars::CHECKPOINT_YES: return 3;
    case StepVars::CHECKPOINT_INTERVAL: return 5;
    default: return 2;
    }
}

}  // namespace

void AdjustSoftLimit64(int64_t& hard, int64_t& soft) {
    if (soft == -1 || (hard >= 0 && soft > hard)) soft = hard;
}

void AdjustSoftLimit32(int32_t& hard, int32_t& soft) {
    if (soft == -1 || (hard >= 0 && soft > hard)) soft = hard;
}

QXQ_LIMITS* Create_QXQ_LIMITS(StepVars* v) {
    if (!v) return nullptr;
    auto* l = new QXQ_LIMITS{};
    auto pair = [](int64_t* out, const QxLimit& lim) {
        out[0] = lim.hard;
        out[1] = lim.soft;
        AdjustSoftLimit64(out[0], out[1]);
    };
    pair(l->cpu, v->cpu_limit);
    pair(l->data, v->data_limit);
    pair(l->core, v->core_limit);
    pair(l->file, v->file_limit);
    pair(l->rss, v->rss_limit);
    pair(l->stack, v->stack_limit);
    pair(l->step_cpu, v->step_cpu_limit);
    pair(l->wall_clock, v->wall_clock_limit);
    l->ckpt_time[0] = clamp32(v->ckpt_time_limit.hard);
    l->ckpt_time[1] = clamp32(v->ckpt_time_limit.soft);
    AdjustSoftLimit32(l->ckpt_time[0], l->ckpt_time[1]);
    pair(l->as, v->as_limit);
    pair(l->nproc, v->nproc_limit);
    pair(l->memlock, v->memlock_limit);
    pair(l->locks, v->locks_limit);
    pair(l->nofile, v->nofile_limit);
    return l;
}

QXQ_USAGE* Create_QXQ_USAGE(Step* step) {
    if (!step || step->machine_names.size() < 1 || step->machine_names[0].empty()) return nullptr;
    auto* u = new QXQ_USAGE;
    u->running_host = step->machine_names[0];
    // What the schedd recorded of the step's task processes; the stand-in
    // startd runs no starter process, so the starter's block stays 0.
    StepUsage su = StepUsage::from(step->step_rusage);
    u->step.utime_sec = clamp32(su.v[StepUsage::kUtimeSec]);
    u->step.utime_usec = clamp32(su.v[StepUsage::kUtimeUsec]);
    u->step.stime_sec = clamp32(su.v[StepUsage::kStimeSec]);
    u->step.stime_usec = clamp32(su.v[StepUsage::kStimeUsec]);
    for (int i = 0; i < 14; ++i) u->step.counters[i] = su.v[StepUsage::kFirstCounter + i];
    return u;
}

namespace {

// The task instances of a dispatched node. Each machine of the node runs as
// many task processes as its usage counts (one at least), as its startd
// starts them; the node's tasks fill those places in task order, a master
// task with one instance, every other task with its count per machine on
// each machine. Task ids run on from the nodes built before. A node without
// machines has no instances.
void add_task_instances(Node* node, QXQ_NODE* n, QXQ_STEP* record) {
    // The CPUs a usage holds stay with the negotiator: instances carry none.
    std::vector<string> places;
    UiLink<NodeMachineUsage>* mc = nullptr;
    for (NodeMachineUsage* u = node->machines.next(mc); u; u = node->machines.next(mc)) {
        int count = u->count() > 0 ? u->count() : 1;
        for (int i = 0; i < count && places.size() < 65536; ++i) places.push_back(u->machine_name);
    }
    if (places.empty()) return;
    int next_id = 0;
    if (record)
        for (const auto& prev : record->nodes)
            for (const auto& t : prev->tasks) next_id += t->instance_count;
    const int machines = static_cast<int>(node->machines.size());
    size_t at = 0;
    for (auto& t : n->tasks) {
        int want = t->task_type == 1 ? 1 : (t->task ? t->task->num_tasks : 1) * machines;
        for (int i = 0; i < want && at < places.size(); ++i, ++at) {
            auto inst = std::make_unique<QXQ_TASK_INST>();
            inst->task_id = next_id++;
            inst->machine = std::make_unique<QXQ_MACH>();
            inst->machine->name = places[at];
            inst->task = t.get();
            t->instances.push_back(std::move(inst));
        }
        t->instance_count = static_cast<int>(t->instances.size());
    }
}

}  // namespace

QXQ_TASK* Create_QXQ_TASK(Task* task, QXQ_NODE* node) {
    if (!task) return nullptr;
    auto* t = new QXQ_TASK;
    t->task_type = task->parallel_type == Task::MASTER ? 1 : 0;
    t->executable = task->task_vars.executable;
    t->arguments = task->task_vars.exec_args;
    t->resources = resource_text(task->resource_reqs, true);
    t->node = node;
    t->task = task;
    return t;
}

QXQ_NODE* Create_QXQ_NODE(Node* node, QXQ_STEP* record, Step* step) {
    if (!node) return nullptr;
    auto* n = new QXQ_NODE;
    n->name = node->name;
    n->min = node->min_instances;
    n->max = node->max_instances;
    n->requirements = node->requirements;
    n->preferences = node->preferences;
    UiLink<NodeMachineUsage>* mc = nullptr;
    for (NodeMachineUsage* u = node->machines.next(mc); u; u = node->machines.next(mc)) {
        auto m = std::make_unique<QXQ_MACH>();
        m->name = u->machine_name;
        const Status* st = step ? step->machine_status.status_of(u->machine_name) : nullptr;
        m->state = st ? st->stateName() : "IDLE";
        if (step && step->stepVars() && (step->stepVars()->flags & SV_CALVEX_JOB)) m->vip = step->vip;
        n->machines.push_back(std::move(m));
    }
    UiLink<Task>* tc = nullptr;
    for (Task* t = node->tasks.next(tc); t; t = node->tasks.next(tc))
        n->tasks.emplace_back(Create_QXQ_TASK(t, n));
    add_task_instances(node, n, record);
    n->step = record;
    n->node_object = node;
    n->resources = resource_text(node->resource_reqs, false);
    return n;
}

QXQ_STEP* Create_QXQ_STEP(Step* s, QXQ_JOB* job) {
    if (!s) return nullptr;
    auto* r = new QXQ_STEP;
    s->get_ref(kStepLabel);
    r->step = s;
    r->job = job;
    StepVars* v = s->stepVars();
    Job* jo = s->job();

    r->job_number = job ? job->job_number : 0;
    r->step_number = s->number;
    // The host part of the job's identifier.
    string id = jo ? jo->id : string();
    if (id.empty()) {
        id = s->id;
        id.strtrunc('.');
    }
    id.strtrunc('.');
    r->id_host = id;
    r->step_name = s->name;
    switch (s->mode) {
    case Step::PARALLEL: r->step_type = 1; break;
    case Step::PVM: r->step_type = 2; break;
    case Step::TORRIX: r->step_type = 4; break;
    default: r->step_type = 0; break;
    }
    r->job_kind = jo ? jo->job_type : 0;
    r->dispatch_time = s->dispatch_time;
    r->eligibility_time = s->eligibility_time;
    r->completion_date = s->completion_date;
    r->completion_code = s->completion_code;
    r->state = s->state;
    r->system_priority = s->sysprio;
    r->user_hold_time = s->user_hold_time;
    if ((s->flags & Step::USER_HOLD) && s->hold_start_time > 0) {
        int64_t now = static_cast<int64_t>(time(nullptr));
        r->user_hold_time = clamp32(static_cast<int64_t>(s->user_hold_time) + now - s->hold_start_time);
    }
    r->class_sysprio = s->class_sysprio;
    r->group_sysprio = s->group_sysprio;
    r->user_sysprio = s->user_sysprio;
    r->q_sysprio = s->queue_sysprio;
    r->prev_q_sysprio = s->prev_queue_sysprio;
    for (int i = 0; i < s->machine_names.size(); ++i) {
        auto m = std::make_unique<QXQ_MACH>();
        m->name = s->machine_names[i];
        r->machines.push_back(std::move(m));
    }
    r->node_usage = s->node_usage;
    r->dependency = s->dependency;
    r->task_geometry = s->task_geometry;
    r->usage.reset(Create_QXQ_USAGE(s));
    r->bulk_transfer = (s->flags & Step::BULKXFER) ? 1 : 0;
    UiLink<AdapterReq>* ac = nullptr;
    for (AdapterReq* a = s->adapter_reqs.next(ac); a; a = s->adapter_reqs.next(ac)) {
        auto q = std::make_unique<QXQ_ADAPTER_REQ>();
        q->adapter_name = a->name;
        q->protocol = a->comm;
        q->mode = a->subsystem == AdapterReq::US ? 1 : 0;
        q->usage = a->sharing == AdapterReq::NOT_SHARED ? 2 : 0;
        q->level = a->comm_level;
        q->instances = a->instances;
        q->requirement = a;
        r->adapter_reqs.push_back(std::move(q));
    }
    r->reservation_id = s->reservation_id;
    r->requested_reservation_id = s->requested_reservation_id;
    r->preemptable = s->preemptable;
    r->preempt_wait_count = s->preempt_wait_list.size();
    r->rset = s->rset_support_type == 2 ? s->rset_name : string(rset_type_name(s->rset_support_type));
    r->mcm_affinity = string(mcm_option_name(s->mcm_affinity1)) + " " + mcm_option_name(s->mcm_affinity2) + " " +
                      mcm_option_name(s->mcm_affinity3);
    r->task_affinity = s->pcore_req.to_string();
    r->cpus_per_core = s->cpus_per_core;
    r->parallel_threads = s->parallel_threads;
    r->preemption_initiator = s->preemption_initiator;
    r->preemption_history = s->preemption_history;
    r->ckpt_start_time = s->ckpt_start_time;
    r->good_ckpt_time = s->good_ckpt_time;
    r->ckpt_elapsed_time = s->ckpt_elapsed_time;
    r->failed_ckpt_time = s->failed_ckpt_time;
    r->ckpt_accum_time = s->ckpt_accum_time;
    r->fanout = s->fanout;
    r->recurring = s->recurring ? "True" : "False";
    r->stripe_min_networks = (s->flags & Step::STRIPE_MIN_NETWORKS) ? "True" : "False";
    if (s->binding_method == 8) r->soft_binding = "(soft)";

    int flags = (s->flags & Step::FAVORED) ? QXQ_FAVORED : 0;
    if (s->flags & Step::USER_HOLD) flags |= QXQ_USER_HOLD;
    if (s->flags & (Step::MOVE_HOLD | Step::SYSTEM_HOLD | Step::RESOURCE_HOLD)) flags |= QXQ_SYSTEM_HOLD;
    if (s->flags & Step::MOVE_HOLD) flags |= QXQ_MOVE_HOLD;
    if (s->ckpt_in_progress) flags |= QXQ_CHECKPOINTING;
    static const int kTypeBits[] = {QXQ_SERIAL, QXQ_PARALLEL, QXQ_PVM, 0, QXQ_TORRIX};
    flags |= kTypeBits[r->step_type];
    flags |= r->job_kind == 1 ? QXQ_INTERACTIVE : QXQ_BATCH;
    static const int kUsageBits[] = {0x20000, 0x40000, 0x80000, QXQ_NOT_SHARED, QXQ_SLICE_NOT_SHARED};
    if (s->node_usage >= 0 && s->node_usage <= 4) flags |= kUsageBits[s->node_usage];

    if (v) {
        r->mpich = (v->flags & SV_MPICH) ? 1 : 0;
        r->user_priority = v->user_priority;
        r->dstg_dependency = v->dstg_dependency;
        r->account = v->account;
        if (v->blocking_kind == StepVars::BLOCKING_NONE)
            r->blocking = "UNSPECIFIED";
        else if (v->blocking_kind == StepVars::BLOCKING_PACKING)
            r->blocking = "UNLIMITED";
        else
            r->blocking = string::format("%d", v->blocking_factor);
        r->limits.reset(Create_QXQ_LIMITS(v));
        r->checkpoint = checkpoint_kind(v->checkpoint);
        r->job_class = v->job_class;
        r->comment = v->comment;
        if (Vector<string>* env = v->env_ref.texts()) r->environment = join(*env);
        r->error_file = v->error_file;
        r->image_size = v->image_size < 0 ? 0 : v->image_size;
        r->iwd = v->initial_dir;
        r->shell = v->shell;
        r->group = v->group;
        r->input_file = v->input_file;
        r->output_file = v->output_file;
        r->notification = v->notification;
        r->notify_user = v->notify_user;
        r->restart = v->flags & SV_RESTART ? 1 : 0;
        r->hold_until = v->start_date;
        r->restart_same_nodes = (v->flags & SV_RESTART_ON_SAME_NODES) ? 1 : 0;
        r->restart_from_ckpt = (v->flags & SV_RESTART_FROM_CKPT) ? 1 : 0;
        r->ckpt_dir = v->ckpt_dir;
        if (r->ckpt_dir.length() > 1 && r->ckpt_dir[r->ckpt_dir.length() - 1] == '/')
            r->ckpt_dir = r->ckpt_dir.substr(0, r->ckpt_dir.length() - 1);
        r->ckpt_file = v->ckpt_file;
        r->ckpt_exec_dir = v->ckpt_execute_dir;
        r->large_page = v->large_page;
        r->coschedule = (v->flags & SV_COSCHEDULE) ? 1 : 0;
        r->smt = v->smt;
        r->calvex_job = (v->flags & SV_CALVEX_JOB) ? 1 : 0;
        r->cluster_option = v->cluster_option;
        r->scale_across = (v->flags & SV_SCALE_ACROSS) ? 1 : 0;
        static const int kCkptBits[] = {QXQ_CKPT_NO, QXQ_CKPT_YES, QXQ_CKPT_INTERVAL};
        flags |= kCkptBits[r->checkpoint == 2 ? 0 : r->checkpoint == 3 ? 1 : 2];
        flags |= r->restart ? QXQ_RESTART_YES : QXQ_RESTART_NO;
        if (v->flags & SV_DSTG_INBOUND)
            flags |= QXQ_DSTG_IN;
        else if (v->flags & SV_DSTG_OUTBOUND)
            flags |= QXQ_DSTG_OUT;
    }
    r->flags = flags;
    if (r->calvex_job) {
        char* end = nullptr;
        long id_value = std::strtol(s->calvex_job_id.c_str(), &end, 10);
        r->calvex_job_id = (!s->calvex_job_id.empty() && end && *end == '\0') ? clamp32(id_value) : -1;
        r->vip = s->vip;
    }
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) r->nodes.emplace_back(Create_QXQ_NODE(n, r, s));
    return r;
}

QXQ_JOB* Create_QXQ_JOB(Job* j) {
    if (!j) return nullptr;
    auto* r = new QXQ_JOB;
    j->get_ref(kJobLabel);
    r->job_object = j;
    // The number is the last dot-separated part of the identifier: a
    // distributed copy keeps the id it has on its main cluster, while its
    // number is the slot of the local schedd's queue.
    r->job_number = j->number;
    int dot = -1;
    for (int i = 0; i < j->id.length(); ++i)
        if (j->id[i] == '.') dot = i;
    const char* tail = j->id.c_str() + dot + 1;
    if (r->job_number == 0 || (dot >= 0 && *tail >= '0' && *tail <= '9')) r->job_number = atoix(tail);
    r->job_name = j->name;
    r->schedd_host = j->schedd_host;
    r->submit_host = j->submit_host;
    r->queue_date = j->queue_date;
    if (j->credential) {
        r->owner = j->credential->uname;
        r->owner_group = j->credential->gname;
        if (DCE_is_inuse) r->dce_principal = j->credential->dce_principal;
    }
    if (ClusterInfo* ci = j->cluster_info) {
        r->scheduling_cluster = ci->scheduling_cluster;
        r->submitting_cluster = ci->submitting_cluster;
        r->sending_cluster = ci->sending_cluster;
        r->requested_cluster = ci->requested_cluster;
        r->schedd_history = join_bounded(ci->schedd_history, 2048);
        r->outbound_schedds = join_bounded(ci->outbound_schedds, 2048);
        r->submitting_user = ci->submitting_user;
    }
    r->queue_key = j->queue_key;
    UiLink<Step>* c = nullptr;
    int index = 0;
    for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c), ++index) {
        QXQ_STEP* step = Create_QXQ_STEP(s, r);
        if (!step) {
            dprintfx(D_ALWAYS | D_NOHEADER, 0, "Warning: Cannot process step number %d of Job %s\n", index, j->name.c_str());
            continue;
        }
        step->switch_windows = 0;
        r->steps.emplace_back(step);
    }
    for (const auto& s : r->steps) {
        if (s->step_type == 1) {
            r->job_type = 2;
            break;
        }
        if (s->step_type == 2) {
            r->job_type = 4;
            break;
        }
    }
    return r;
}

void Free_QXQ_STEP(QXQ_STEP* s) {
    if (!s) return;
    s->nodes.clear();
    s->machines.clear();
    s->adapter_reqs.clear();
    s->usage.reset();
    s->limits.reset();
    if (s->step) {
        s->step->rel_ref("void Free_QXQ_STEP(QXQ_STEP*)");
        s->step = nullptr;
    }
}

void Free_QXQ_JOB(QXQ_JOB* j) {
    if (!j) return;
    j->steps.clear();
    if (j->job_object) {
        j->job_object->rel_ref("void Free_QXQ_JOB(QXQ_JOB*)");
        j->job_object = nullptr;
    }
}

QXQ_STEP::~QXQ_STEP() { Free_QXQ_STEP(this); }

QXQ_JOB::~QXQ_JOB() { Free_QXQ_JOB(this); }
