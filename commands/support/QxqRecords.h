// qxq's job snapshot: flat records of the returned jobs, steps, nodes and tasks that the listings print from.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/String.h"

class Job;
class Step;
class Node;
class Task;
class StepVars;
class AdapterReq;

// The listings read only these records (and, where a record says so, the
// step object it keeps). Every text is a copy owned by its record; an absent
// text is the empty string. A record owns the records below it; the back
// pointers (task to node, node to step, step to job) are not owned.

// One machine of a step or of a node.
struct QXQ_MACH {
    string name;
    string vip;              // a node's machine of a step that carries the VIP flag
    string state;            // built for a step: the machine's state, "IDLE" without one
    std::vector<string> cpus;   // one text per CPU the node's usage of the machine holds
};

struct QXQ_NODE;
struct QXQ_TASK;

// One running instance of a task: its task id (numbered across the step),
// the machine that runs it (name only; none when the node's machines hold
// no slot for it) and the CPUs it holds there.
struct QXQ_TASK_INST {
    int task_id = 0;
    std::unique_ptr<QXQ_MACH> machine;
    std::vector<string> cpus;
    QXQ_TASK* task = nullptr;
};

// One task of a node.
struct QXQ_TASK {
    string name;
    int task_type = 0;       // 1 for the master task
    string executable;
    string arguments;
    string resources;        // "name(amount)" once each, joined by blanks
    int instance_count = 0;
    std::vector<std::unique_ptr<QXQ_TASK_INST>> instances;
    QXQ_NODE* node = nullptr;
    Task* task = nullptr;    // not owned, no reference
};

// One node of a step.
struct QXQ_NODE {
    string name;
    int min = 0;
    int max = 0;
    string requirements;
    string preferences;
    std::vector<std::unique_ptr<QXQ_MACH>> machines;
    std::vector<std::unique_ptr<QXQ_TASK>> tasks;
    struct QXQ_STEP* step = nullptr;
    Node* node_object = nullptr;   // not owned, no reference
    string resources;              // "name(amount)" in decimal, once each
};

// A step's resource limits, each a (hard, soft) pair.
struct QXQ_LIMITS {
    int64_t cpu[2], data[2], core[2], file[2], rss[2], stack[2], step_cpu[2], wall_clock[2];
    int32_t ckpt_time[2];
    int64_t as[2], nproc[2], memlock[2], locks[2], nofile[2];
};

// One resource-usage block: user and system time, then fourteen counters.
struct QXQ_RUSAGE {
    int32_t utime_sec = 0, utime_usec = 0, stime_sec = 0, stime_usec = 0;
    int64_t counters[14] = {};
};

// A step's usage on its first machine.
struct QXQ_USAGE {
    string running_host;
    double machine_speed = 1.0;
    QXQ_RUSAGE starter;
    QXQ_RUSAGE step;
};

struct QXQ_ADAPTER_REQ {
    string adapter_name;
    string protocol;
    int mode = 0;            // 1 user space
    int usage = 0;           // 2 not shared
    int level = 0;
    int instances = 0;
    AdapterReq* requirement = nullptr;   // not owned
};

struct QXQ_JOB;

// Flag bits of a step record.
enum QxqStepFlag : int {
    QXQ_USER_HOLD = 0x4,
    QXQ_SYSTEM_HOLD = 0x8,
    QXQ_CKPT_NO = 0x80,
    QXQ_CKPT_YES = 0x100,
    QXQ_CKPT_INTERVAL = 0x200,
    QXQ_SERIAL = 0x400,
    QXQ_PARALLEL = 0x800,
    QXQ_PVM = 0x1000,
    QXQ_TORRIX = 0x4000,
    QXQ_BATCH = 0x8000,
    QXQ_INTERACTIVE = 0x10000,
    QXQ_NOT_SHARED = 0x100000,
    QXQ_RESTART_NO = 0x200000,
    QXQ_RESTART_YES = 0x400000,
    QXQ_CHECKPOINTING = 0x800000,
    QXQ_SLICE_NOT_SHARED = 0x4000000,
    QXQ_MOVE_HOLD = 0x8000000,
    QXQ_FAVORED = 0x10000000,
    QXQ_DSTG_IN = 0x20000000,
    QXQ_DSTG_OUT = 0x40000000,
};

// One job step.
struct QXQ_STEP {
    QXQ_STEP() = default;
    QXQ_STEP(const QXQ_STEP&) = delete;
    QXQ_STEP& operator=(const QXQ_STEP&) = delete;
    ~QXQ_STEP();

    int job_number = 0;
    int step_number = 0;
    string id_host;          // the job id without its last dot-separated part
    string step_name;
    int step_type = 0;       // 0 serial, 1 parallel, 2 PVM3, 4 Torrix
    int mpich = 0;
    int job_kind = 0;
    int dispatch_time = 0;
    int eligibility_time = 0;
    int completion_date = 0;
    int completion_code = 0;
    int flags = 0;           // QxqStepFlag bits
    int state = 0;
    int user_priority = 0;
    int system_priority = 0;
    int user_hold_time = 0;
    int class_sysprio = 0;
    int group_sysprio = 0;
    int user_sysprio = 0;
    int q_sysprio = 0;
    int prev_q_sysprio = 0;
    std::vector<std::unique_ptr<QXQ_MACH>> machines;
    int node_usage = 0;
    string dependency;
    string dstg_dependency;
    string task_geometry;
    std::unique_ptr<QXQ_USAGE> usage;
    int bulk_transfer = 0;
    std::vector<std::unique_ptr<QXQ_ADAPTER_REQ>> adapter_reqs;
    string account;
    string blocking;         // "UNSPECIFIED", "UNLIMITED" or the factor
    std::unique_ptr<QXQ_LIMITS> limits;
    int checkpoint = 0;      // 2 no, 3 yes, 5 interval
    string job_class;
    string comment;
    string environment;
    string error_file;
    int64_t image_size = 0;  // KB, 0 when negative
    string iwd;
    string shell;
    string group;
    string input_file;
    string output_file;
    int notification = 0;
    string notify_user;
    int restart = 0;
    int hold_until = 0;
    int switch_windows = 0;
    std::vector<std::unique_ptr<QXQ_NODE>> nodes;
    QXQ_JOB* job = nullptr;
    Step* step = nullptr;    // one reference, released with the record
    int ckpt_start_time = 0;
    int good_ckpt_time = 0;
    int ckpt_elapsed_time = 0;
    int failed_ckpt_time = 0;
    int ckpt_accum_time = 0;
    int restart_same_nodes = 0;
    int restart_from_ckpt = 0;
    string ckpt_dir;
    string ckpt_file;
    string ckpt_exec_dir;
    string reservation_id;
    string requested_reservation_id;
    int large_page = 0;
    int preemptable = 0;
    int preempt_wait_count = 0;
    string rset;
    string mcm_affinity;
    string task_affinity;
    int cpus_per_core = 0;
    int parallel_threads = 0;
    string preemption_initiator;
    int coschedule = 0;
    int smt = 0;
    int calvex_job = 0;
    int calvex_job_id = -1;
    string vip;
    int fanout = 0;
    string recurring;        // "True" / "False"
    string stripe_min_networks;
    string soft_binding;     // "(soft)" or empty
    string cluster_option;
    string preemption_history;   // lines of "event#time#preemptor#end#state"
    int scale_across = 0;
};

// One returned job.
struct QXQ_JOB {
    QXQ_JOB() = default;
    QXQ_JOB(const QXQ_JOB&) = delete;
    QXQ_JOB& operator=(const QXQ_JOB&) = delete;
    ~QXQ_JOB();

    int version = 10;
    int job_number = 0;
    string job_name;
    string schedd_host;
    string submit_host;
    int queue_date = 0;
    int job_type = 1;        // 1 serial, 2 parallel, 4 PVM3: the first non-serial step decides
    string owner;
    string owner_group;
    string dce_principal;
    // A slot is null once the driver has dropped its step.
    std::vector<std::unique_ptr<QXQ_STEP>> steps;
    Job* job_object = nullptr;   // one reference, released with the record
    string scheduling_cluster;
    string submitting_cluster;
    string sending_cluster;
    string requested_cluster;
    string schedd_history;
    string outbound_schedds;
    string submitting_user;
    int queue_key = 0;
};

// Set by nothing in the command; the DCE principal is copied only while it is set.
extern int DCE_is_inuse;

// The builders; null for a null object. Records are released with delete,
// which also gives back the references on the job and step objects.
QXQ_JOB* Create_QXQ_JOB(Job* job);
QXQ_STEP* Create_QXQ_STEP(Step* step, QXQ_JOB* job);
QXQ_NODE* Create_QXQ_NODE(Node* node, QXQ_STEP* step_record, Step* step);
QXQ_TASK* Create_QXQ_TASK(Task* task, QXQ_NODE* node);
QXQ_LIMITS* Create_QXQ_LIMITS(StepVars* vars);
QXQ_USAGE* Create_QXQ_USAGE(Step* step);
// Releases what the record owns and its reference; the record stays for the caller.
void Free_QXQ_STEP(QXQ_STEP* step);
void Free_QXQ_JOB(QXQ_JOB* job);

// A soft limit above its hard limit is brought down to it; an unset (-1)
// soft limit takes the hard one.
void AdjustSoftLimit64(int64_t& hard, int64_t& soft);
void AdjustSoftLimit32(int32_t& hard, int32_t& soft);
