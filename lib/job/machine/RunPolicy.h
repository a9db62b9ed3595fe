// QxRunpolicy and QxRunclass: how a machine runs jobs and the classes it offers.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"

// One class a machine offers: its slots, how many are in use, and the steps
// running in it.
class QxRunclass : public model::Routed<QxRunclass, Context> {
public:
    enum Spec : int { kName = 27001, kMax, kFlags, kUsed, kSteps };
    enum Flag : int { DRAINED = 0x2 };

    int sub_type() const override { return QX_RUNCLASS; }
    const char* type_name() const override { return "QxRunclass"; }
    static model::Fields<QxRunclass> fields();

    bool drained() const { return flags & DRAINED; }

    string name;
    int max = 0;   // negative: no limit
    int flags = 0;
    int used = 0;
    Vector<string> steps{0, 5};
};

// A machine's run policy; owns its run classes.
class QxRunpolicy : public model::Routed<QxRunpolicy, Context> {
public:
    enum Spec : int {
        kMachineMode = 27101, kStart, kSuspend, kContinue, kVacate, kKill, kMaxStarters, kPrestartedStarters,
        kMaxDstgStarters, kRunclasses
    };

    int sub_type() const override { return QX_RUNPOLICY; }
    const char* type_name() const override { return "QxRunpolicy"; }
    static model::Fields<QxRunpolicy> fields();

    // The run class of that name, or null.
    QxRunclass* runclass(const char* name) const;

    string machine_mode = "batch";   // "batch", "interactive" or "exclusive"
    string start_expr;
    string suspend_expr;
    string continue_expr;
    string vacate_expr;
    string kill_expr;
    int max_starters = -1;           // negative: no limit
    int prestarted_starters = 0;
    int max_dstg_starters = -1;
    ModelList<QxRunclass> runclasses;
};
