// QxLimit and ProcessLimit: a hard and a soft limit of one resource of a step.
#pragma once

#include <cstdint>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"

// The resource numbers of the limits a step carries.
enum QxLimitResource : int {
    QX_LIMIT_CPU = 0,
    QX_LIMIT_FILE = 1,
    QX_LIMIT_DATA = 2,
    QX_LIMIT_STACK = 3,
    QX_LIMIT_CORE = 4,
    QX_LIMIT_RSS = 5,
    QX_LIMIT_AS = 6,
    QX_LIMIT_NPROC = 10,
    QX_LIMIT_MEMLOCK = 11,
    QX_LIMIT_LOCKS = 12,
    QX_LIMIT_NOFILE = 13,
    QX_LIMIT_CKPT_TIME = 17,
    QX_LIMIT_WALL_CLOCK = 18,
    QX_LIMIT_STEP_CPU = 19,
};

// Hard and soft limits of -1 mean "not specified"; a limit with both at -1
// is not specified at all. The two labels follow the resource number.
class QxLimit : public model::Routed<QxLimit, Context> {
public:
    enum Spec : int { kResource = 11001, kHard = 11002, kSoft = 11003 };
    static constexpr int kMaxResource = 63;

    explicit QxLimit(int resource = -1);

    int sub_type() const override { return QX_LIMIT; }
    const char* type_name() const override { return "QxLimit"; }
    int verify_content() override;
    static model::Fields<QxLimit> fields();

    bool specified() const { return hard != -1 || soft != -1; }
    // Fills the name and units labels from the resource number.
    void setLabels();

    int resource;
    int64_t hard = -1;
    int64_t soft = -1;
    string name_label;    // "cpu", "wall_clock", ...
    string units_label;   // "seconds", "bytes" or ""
};

// A limit that the starter applies to the processes of a task.
class ProcessLimit : public model::Routed<ProcessLimit, QxLimit> {
public:
    enum Spec : int { kWhere = 11011, kFlags = 11012 };

    explicit ProcessLimit(int resource = -1) : Routed(resource) {}

    int sub_type() const override { return QX_PROCESS_LIMIT; }
    const char* type_name() const override { return "ProcessLimit"; }
    static model::Fields<ProcessLimit> fields();

    int where = 0;   // how the starter applies it
    int flags = 0;
};
