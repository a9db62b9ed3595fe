// Task and TaskVars: the tasks of a node and what each of them runs.
#pragma once

#include <cstdint>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "job/machine/Resource.h"

// What the tasks of one task record run.
class TaskVars : public model::Routed<TaskVars, Context> {
public:
    enum Spec : int {
        kExecutable = 15001, kExecArgs, kExecBase, kExecPath, kTaskExec, kTaskExecArgs, kTaskExecBase,
        kTaskExecPath, kExecSize
    };

    int sub_type() const override { return QX_TASKVARS; }
    const char* type_name() const override { return "TaskVars"; }
    static model::Fields<TaskVars> fields();

    string executable;
    string exec_args;
    string exec_base;
    string exec_path;
    string task_exec;
    string task_exec_args;
    string task_exec_base;
    string task_exec_path;
    int64_t exec_size = 0;
};

// A number of like tasks of a node with their resource requirements.
// Owns its variables and requirements.
class Task : public model::Routed<Task, Context> {
public:
    enum Spec : int {
        kParallelType = 16001, kNumTasks = 16002, kTaskVars = 16003, kResourceReqs = 16004, kDstgNode = 16005
    };
    enum ParallelType : int { UNSPECIFIED = 0, MASTER = 1, PARALLEL = 2 };

    int sub_type() const override { return QX_TASK; }
    const char* type_name() const override { return "Task"; }
    static model::Fields<Task> fields();

    bool isMaster() const { return parallel_type == MASTER; }
    TaskVars* taskVars() { return &task_vars; }

    int parallel_type = UNSPECIFIED;
    int num_tasks = 1;
    TaskVars task_vars;
    ModelList<QxResourceReq> resource_reqs;
    // Where a data-staging job's staging runs: 0 not staged, 1 on the
    // application's first machine, 2 on all its machines.
    int dstg_node = 0;
};
