// The statements of one job step as read so far, each with the line that gave it.
#pragma once

#include <vector>

#include "api/JobFile.h"
#include "api/JobFileValues.h"

namespace jobfile {

// Where a value came from: the line of its statement (0 for the default)
// and whether the current step stated it (false when it was inherited).
struct StatedBase {
    int line = 0;
    bool here = false;
    bool is_set() const { return line > 0; }
};

template <class T>
struct Stated : StatedBase {
    Stated() = default;
    explicit Stated(T v) : value(std::move(v)) {}
    T value{};
};

struct NodeCount {
    int min = 1;
    int max = 1;
};

struct BlockingSpec {
    int kind = 0;     // 0 none, 1 unlimited (packing), 2 by the factor
    int factor = 0;
};

struct GeometrySpec {
    string text;
    std::vector<int> tasks_per_node;
};

struct JobTypeSpec {
    int mode = 0;        // Step::Mode
    bool mpich = false;
};

// One member per keyword. A new step starts as a copy of the previous
// one's settings with `here` cleared, except for the step name and the
// dependency, which start from their defaults.
struct StepSettings {
    Stated<string> job_name;   // the whole job's; stated before the first queue
    Stated<string> step_name;
    Stated<string> dependency;   // canonical text; the names are checked when the step is built

    Stated<string> executable, arguments, input, output, error, initialdir, shell;
    Stated<string> job_class, group, account, comment, notify_user, reservation_id;
    Stated<int> cluster_option;   // 0 none, 1 scale_across
    Stated<int> notification{3};
    Stated<JobTypeSpec> job_type;
    Stated<int> node_usage;
    Stated<NodeCount> node;
    Stated<int> tasks_per_node;
    Stated<int> total_tasks;
    Stated<BlockingSpec> blocking;
    Stated<GeometrySpec> task_geometry;
    Stated<string> requirements, preferences;   // canonical expression texts
    Stated<std::vector<ResourceSpec>> resources;        // per task
    Stated<std::vector<ResourceSpec>> node_resources;   // per node (machine)
    Stated<std::vector<ResourceSpec>> dstg_resources;   // per task of the data-staging steps
    // The job's data staging, stated with its first step (the application step).
    Stated<string> dstg_in_script, dstg_out_script;
    Stated<LimitPair> dstg_in_wall_clock_limit, dstg_out_wall_clock_limit;
    Stated<int> dstg_node{1};   // 1 the application's first machine, 2 all its machines
    Stated<std::vector<NetworkSpec>> networks;
    Stated<std::vector<EnvEntry>> environment;

    Stated<LimitPair> wall_clock_limit, cpu_limit, job_cpu_limit, ckpt_time_limit, core_limit, data_limit,
        file_limit, rss_limit, stack_limit, as_limit, nproc_limit, memlock_limit, locks_limit, nofile_limit;

    Stated<int> startdate;
    Stated<int> hold;             // 0 none, 1 user, 2 system, 3 both
    Stated<int> checkpoint{2};    // StepVars::Checkpoint
    Stated<string> ckpt_dir, ckpt_file, ckpt_execute_dir;
    Stated<bool> restart, restart_from_ckpt, restart_on_same_nodes;
    Stated<bool> coschedule, immediate, bulkxfer;
    Stated<bool> preemptable{true};
    Stated<int> user_priority{50};
    Stated<int64_t> image_size;   // KB
    Stated<int> large_page;       // 0 no, 1 yes, 2 mandatory

    Stated<int> zb_size;
    Stated<Shape> zb_shape;
    Stated<int> zb_connection;
    Stated<string> zb_partition;
    Stated<bool> zb_rotate{true};
    Stated<string> zb_requirements;
    Stated<int> zb_partition_type;
    Stated<std::vector<string>> zb_user_list;
};

// Collects the errors of one file, at most kMax of them.
class ErrorSink {
public:
    static constexpr int kMax = 50;

    ErrorSink(const char* file, std::vector<JobFileError>& out) : file_(file), out_(out) {}

    void add(int line, const char* keyword, const string& reason);
    bool empty() const { return out_.empty(); }
    // Puts the errors in line order (a step's errors are found at its queue
    // line, after later statements were read) and notes any left out.
    void finish();

private:
    string file_;
    std::vector<JobFileError>& out_;
    int dropped_ = 0;
};

}  // namespace jobfile
