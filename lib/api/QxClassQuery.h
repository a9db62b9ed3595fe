// The class objects of a class query: the central manager's slot counts joined with the class stanzas.
#pragma once

#include <cstdint>

#include "stream/Element.h"
#include "stream/Vector.h"
#include "util/String.h"

class ClusterConfig;

// Value numbers of a class object (qx_get_data).
enum QxClassSpec : int {
    QX_CLASS_NAME = 3700,
    QX_CLASS_PRIORITY = 3701,
    QX_CLASS_EXCLUDE_USERS = 3702,
    QX_CLASS_INCLUDE_USERS = 3703,
    QX_CLASS_EXCLUDE_GROUPS = 3704,
    QX_CLASS_INCLUDE_GROUPS = 3705,
    QX_CLASS_ADMIN = 3706,
    QX_CLASS_MAXJOBS = 3711,
    QX_CLASS_COMMENT = 3714,
    QX_CLASS_CKPT_DIR = 3715,
    QX_CLASS_WALL_CLOCK_HARD = 3718,
    QX_CLASS_WALL_CLOCK_SOFT = 3719,
    QX_CLASS_JOB_CPU_HARD = 3720,
    QX_CLASS_CPU_HARD = 3722,
    QX_CLASS_NICE = 3734,
    QX_CLASS_FREE_SLOTS = 3735,
    QX_CLASS_MAX_SLOTS = 3736,
    QX_CLASS_CONSTRAINTS = 3737,
    QX_CLASS_MAX_TOTAL_TASKS = 3739,
    QX_CLASS_SCALE_ACROSS = 3761,
    QX_CLASS_MAX_NODE = 3767,
    QX_CLASS_PROVISION = 3768,
    QX_CLASS_RESTART = 3769,
};

// One class as a class query returns it. Values the configuration has no
// keyword for read as unset: -1 for numbers and limits, "" for texts, an
// empty list for lists.
class QxClassInfo : public Element {
public:
    int type() const override { return QX_CLASS; }
    const char* type_name() const override { return "ClassInfo"; }
    void clear() override {}
    // Never sent: class objects exist only on the command side.
    [[nodiscard]] int route_body(QxStream&) override { return 0; }

    // One value into `value` as qx_get_data gives it; -1 for a number this
    // object does not have.
    int get(int spec, void* value) const;

    string name, comment;
    int free_slots = 0, max_slots = 0, constraints = 0;
    int priority = 0, maxjobs = -1, max_total_tasks = -1, max_node = -1, nice = 0, scale_across = 0, provision = 0;
    int64_t wall_clock = -1;
    std::vector<string> exclude_users, include_users, exclude_groups, include_groups;
};

// Turns a class answer (four arrays: names, maximum slots, free slots,
// constraint bits) into class objects in `objs`, each joined with its stanza
// of `config` (may be null). False, and `objs` left empty, when the answer
// is not of that form.
bool class_objects_from_answer(Vector<Element*>& objs, const ClusterConfig* config);
