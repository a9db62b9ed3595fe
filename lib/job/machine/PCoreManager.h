// PCoreManager, QxPCore and PCoreReq: processor cores of a machine and a step's request for them.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"

// One processor core: its hardware threads (CPUs) and the tasks on it.
class QxPCore : public model::Routed<QxPCore, Context> {
public:
    enum Spec : int { kId = 28401, kCpus = 28402, kTasksRunningAcc = 28403 };
    using Alloc = QxPCore* (*)();

    int sub_type() const override { return QX_PCORE; }
    const char* type_name() const override { return "QxPCore"; }
    static model::Fields<QxPCore> fields();

    void setTasksRunningAcc(int n) { tasks_running_acc = n; }

    static Alloc registerAlloc(Alloc a);
    static QxPCore* allocate();

    int id = 0;
    Vector<int> cpus{0, 5};
    int tasks_running_acc = 0;
};

// The cores of a machine (owned).
class PCoreManager : public model::Routed<PCoreManager, Context> {
public:
    enum Spec : int { kThreadsPerCore = 28301, kCores = 28302 };
    using Alloc = PCoreManager* (*)();

    int sub_type() const override { return QX_PCORE_MANAGER; }
    const char* type_name() const override { return "PCoreManager"; }
    static model::Fields<PCoreManager> fields();

    static Alloc registerAlloc(Alloc a);
    static PCoreManager* allocate();

    int threads_per_core = 1;
    ModelList<QxPCore> cores;
};

// A step's request for processor cores (task affinity).
class PCoreReq : public model::Routed<PCoreReq, Context> {
public:
    enum Spec : int { kType = 28501, kCount = 28502, kThreadsPerCore = 28503 };
    enum Type : int { NONE = 0, CORE = 1, CPU = 2 };

    int sub_type() const override { return QX_PCORE_REQ; }
    const char* type_name() const override { return "PCoreReq"; }
    static model::Fields<PCoreReq> fields();

    // "" for no request, else "core(n)" or "cpu(n)", with ",threads(t)".
    string to_string() const;

    int type = NONE;
    int count = 0;
    int threads_per_core = 0;
};
