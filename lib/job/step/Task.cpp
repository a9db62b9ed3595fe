// Tasks: field tables.
#include "job/step/Task.h"

// Each row ties a member to its Spec number and its name. The enum spells out only 15001 and
// counts on to kExecSize at 15009, so an enumerator put in the middle would renumber those after
// it.
model::Fields<TaskVars> TaskVars::fields() {
    using V = TaskVars;
    // Static, so the rows are built once, on the first call, and outlive the return.
    static const model::Field<V> k[] = {
        model::value<&V::executable>(kExecutable, "Executable"),
        model::value<&V::exec_args>(kExecArgs, "ExecArgs"),
        model::value<&V::exec_base>(kExecBase, "ExecBase"),
        model::value<&V::exec_path>(kExecPath, "ExecPath"),
        model::value<&V::task_exec>(kTaskExec, "TaskExec"),
        model::value<&V::task_exec_args>(kTaskExecArgs, "TaskExecArgs"),
        model::value<&V::task_exec_base>(kTaskExecBase, "TaskExecBase"),
        model::value<&V::task_exec_path>(kTaskExecPath, "TaskExecPath"),
        model::value<&V::exec_size, 0>(kExecSize, "ExecSize"),
    };
    return k;
}

// The numbers 16001 to 16005 are each written out in Spec, so here a new enumerator moves no
// other.
model::Fields<Task> Task::fields() {
    static const model::Field<Task> k[] = {
        model::value<&Task::parallel_type, UNSPECIFIED, PARALLEL>(kParallelType, "ParallelType"),
        model::value<&Task::num_tasks, 0>(kNumTasks, "NumTasks"),
        model::nested<&Task::task_vars>(kTaskVars, "TaskVars"),
        model::list<&Task::resource_reqs>(kResourceReqs, "ResourceReqs"),
        model::value<&Task::dstg_node, 0, 2>(kDstgNode, "DstgNode"),
    };
    return k;
}
