// QxModifyParms and QxFairShareParms: the records of the modify request and of the fair-share orders.
#pragma once

#include <cstdint>

#include "job/cluster/CmdParms.h"

// One change of one step (transaction 35). types[0] is the modify type
// (1 .. 21); the negotiator ORs its change marks into it (and into types[1]
// for a wall-clock soft limit) before it forwards the record to the schedd.
// values[0] is the new value: an int, 64-bit int or string element by
// type; values[1] the soft limit of WALL_CLOCK_LIMIT. steps[0] names the
// step. names and text are carried along unread.
//
// Owns the value elements.
class QxModifyParms : public model::Routed<QxModifyParms, CmdParms> {
public:
    enum Spec : int { kTypes = 89001, kValues, kNames, kSteps, kText };
    // Most values a record may carry.
    static constexpr int kMaxValues = 16;

    QxModifyParms() : Routed(0) {}
    ~QxModifyParms() override;
    QxModifyParms(const QxModifyParms&) = delete;
    QxModifyParms& operator=(const QxModifyParms&) = delete;

    int sub_type() const override { return QX_MODIFY_PARMS; }
    const char* type_name() const override { return "QxModifyParms"; }
    static model::Fields<QxModifyParms> fields();

    // The value at `i`, or null.
    Element* value(int i) const { return i >= 0 && i < values.size() ? values[i] : nullptr; }
    // Replaces (or appends at the end) the value at `i`; the record takes `e`.
    void set_value(int i, Element* e);
    void clear_values();

    Vector<int> types{0, 5};
    Vector<Element*> values{0, 5};   // owned: ints, 64-bit ints or strings
    Vector<string> names{0, 5};
    Vector<string> steps{0, 5};
    string text;
};

// A fair-share order from qxfs (transaction 155): operation 1 saves a
// snapshot into save_dir (save_file is the file name the command made
// there); operation 0 resets (save_file empty) or restores from save_file.
class QxFairShareParms : public model::Routed<QxFairShareParms, CmdParms> {
public:
    enum Spec : int { kOperation = 89101, kHasSaveDir, kSaveDir, kSaveFile };

    QxFairShareParms() : Routed(0) {}

    int sub_type() const override { return QX_FAIRSHARE_PARMS; }
    const char* type_name() const override { return "QxFairShareParms"; }
    static model::Fields<QxFairShareParms> fields();

    int operation = 0;
    int has_save_dir = 0;
    string save_dir;
    string save_file;
};
