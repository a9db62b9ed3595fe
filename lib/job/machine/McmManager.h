// McmManager and QxMcm: the multi-chip modules of a machine and their CPUs.
#pragma once

#include "job/machine/CpuManager.h"

// One MCM: its CPUs and the tasks running on it.
class QxMcm : public model::Routed<QxMcm, Context> {
public:
    enum Spec : int { kId = 28201, kCpus = 28202, kTasksRunning = 28203 };
    using Alloc = QxMcm* (*)();

    int sub_type() const override { return QX_MCM; }
    const char* type_name() const override { return "QxMcm"; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    using Routed::fetch;
    static model::Fields<QxMcm> fields();

    // Appends "MCM<id>: CPUs <list>, <n> tasks\n" to text; returns text.
    string& to_string(string& text, int indent) const;

    static Alloc registerAlloc(Alloc a);
    static QxMcm* allocate();

    int id = 0;
    Vector<int> cpus{0, 5};
    int tasks_running = 0;
};

// A CPU manager that also knows the machine's MCMs (owned). It shares the
// sub-type of CpuManager: machines decode it in place, never from a factory.
class McmManager : public model::Routed<McmManager, CpuManager> {
public:
    enum Spec : int { kMcms = 28101 };
    using Alloc = McmManager* (*)();

    const char* type_name() const override { return "McmManager"; }
    static model::Fields<McmManager> fields();

    QxMcm* getFirstMCM(UiLink<QxMcm>*& c) const {
        c = nullptr;
        return mcms.next(c);
    }
    QxMcm* getNextMCM(UiLink<QxMcm>*& c) const { return mcms.next(c); }
    // The base class has no device map: always -1.
    virtual int getDeviceMcmId(const char* device) const;

    static Alloc registerAlloc(Alloc a);
    static McmManager* allocate();

    ModelList<QxMcm> mcms;
};
