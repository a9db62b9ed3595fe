// The class objects of a class query: the central manager's slot counts joined with the class stanzas.
#pragma once

#include <cstdint>
#include <vector>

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
    QX_CLASS_FIRST_RESOURCE = 3712,
    QX_CLASS_NEXT_RESOURCE = 3713,
    QX_CLASS_COMMENT = 3714,
    QX_CLASS_CKPT_DIR = 3715,
    QX_CLASS_CKPT_HARD = 3716,
    QX_CLASS_CKPT_SOFT = 3717,
    QX_CLASS_WALL_CLOCK_HARD = 3718,
    QX_CLASS_WALL_CLOCK_SOFT = 3719,
    QX_CLASS_JOB_CPU_HARD = 3720,
    QX_CLASS_JOB_CPU_SOFT = 3721,
    QX_CLASS_CPU_HARD = 3722,
    QX_CLASS_CPU_SOFT = 3723,
    QX_CLASS_DATA_HARD = 3724,
    QX_CLASS_DATA_SOFT = 3725,
    QX_CLASS_CORE_HARD = 3726,
    QX_CLASS_CORE_SOFT = 3727,
    QX_CLASS_FILE_HARD = 3728,
    QX_CLASS_FILE_SOFT = 3729,
    QX_CLASS_STACK_HARD = 3730,
    QX_CLASS_STACK_SOFT = 3731,
    QX_CLASS_RSS_HARD = 3732,
    QX_CLASS_RSS_SOFT = 3733,
    QX_CLASS_NICE = 3734,
    QX_CLASS_FREE_SLOTS = 3735,
    QX_CLASS_MAX_SLOTS = 3736,
    QX_CLASS_CONSTRAINTS = 3737,
    QX_CLASS_MAX_TOTAL_TASKS = 3739,
    QX_CLASS_PREEMPT_CLASS = 3740,
    QX_CLASS_START_CLASS = 3741,
    QX_CLASS_MAX_PROTO_INSTANCES = 3742,
    QX_CLASS_FIRST_USER = 3743,
    QX_CLASS_NEXT_USER = 3744,
    QX_CLASS_DEFAULT_WALL_CLOCK_HARD = 3745,
    QX_CLASS_DEFAULT_WALL_CLOCK_SOFT = 3746,
    QX_CLASS_FIRST_NODE_RESOURCE = 3747,
    QX_CLASS_NEXT_NODE_RESOURCE = 3748,
    QX_CLASS_AS_HARD = 3749,
    QX_CLASS_AS_SOFT = 3750,
    QX_CLASS_NPROC_HARD = 3751,
    QX_CLASS_NPROC_SOFT = 3752,
    QX_CLASS_MEMLOCK_HARD = 3753,
    QX_CLASS_MEMLOCK_SOFT = 3754,
    QX_CLASS_LOCKS_HARD = 3755,
    QX_CLASS_LOCKS_SOFT = 3756,
    QX_CLASS_NOFILE_HARD = 3757,
    QX_CLASS_NOFILE_SOFT = 3758,
    QX_CLASS_EXCLUDE_ZB = 3759,
    QX_CLASS_INCLUDE_ZB = 3760,
    QX_CLASS_SCALE_ACROSS = 3761,
    QX_CLASS_FIRST_MAX_RESOURCE = 3762,
    QX_CLASS_NEXT_MAX_RESOURCE = 3763,
    QX_CLASS_FIRST_MAX_NODE_RESOURCE = 3764,
    QX_CLASS_NEXT_MAX_NODE_RESOURCE = 3765,
    QX_CLASS_STRIPE_MIN_NETWORKS = 3766,
    QX_CLASS_MAX_NODE = 3767,
    QX_CLASS_PROVISION = 3768,
    QX_CLASS_RESTART = 3769,
};

// Values of the resource and user objects a class object hands out.
enum QxClassPartSpec : int {
    QX_RESOURCE_NAME = 3000,
    QX_RESOURCE_AMOUNT = 3002,
    QX_CLASS_USER_NAME = 5000,
    QX_CLASS_USER_MAXIDLE = 5001,
    QX_CLASS_USER_MAXQUEUED = 5002,
    QX_CLASS_USER_MAXJOBS = 5003,
    QX_CLASS_USER_MAX_TOTAL_TASKS = 5004,
};

// What qx_get_data reads of a class object and of the objects it hands out.
class QxClassPart : public Element {
public:
    void clear() override {}
    // Never sent: class objects exist only on the command side.
    [[nodiscard]] int route_body(QxStream&) override { return 0; }
    // One value into `value` as qx_get_data gives it; -1 for a number this
    // object does not have.
    virtual int get(int spec, void* value) const = 0;
};

// One resource of a class's requirement or maximum: 3000 its name, 3002 its amount.
class QxClassResource : public QxClassPart {
public:
    QxClassResource(const string& n, int64_t a) : name(n), amount(a) {}
    int type() const override { return QX_CLASS; }
    const char* type_name() const override { return "ClassResource"; }
    int get(int spec, void* value) const override;
    string name;
    int64_t amount = 0;
};

// One user substanza of a class: 5000 its name, 5001 to 5004 its limits.
class QxClassUser : public QxClassPart {
public:
    int type() const override { return QX_CLASS_USER; }
    const char* type_name() const override { return "ClassUser"; }
    int get(int spec, void* value) const override;
    string name;
    int maxidle = -1, maxqueued = -1, maxjobs = -1, max_total_tasks = -1;
};

// A hard and a soft limit; -1 is unset.
struct QxClassLimit {
    int64_t hard = -1;
    int64_t soft = -1;
};

// One class as a class query returns it. Values the configuration has no
// keyword for read as unset: -1 for numbers and limits, "" for texts, an
// empty list for lists. The resource and user objects belong to the class
// object; the first and next numbers walk them (one cursor per list).
class QxClassInfo : public QxClassPart {
public:
    QxClassInfo() = default;
    QxClassInfo(const QxClassInfo&) = delete;
    QxClassInfo& operator=(const QxClassInfo&) = delete;
    ~QxClassInfo() override;
    int type() const override { return QX_CLASS; }
    const char* type_name() const override { return "ClassInfo"; }
    int get(int spec, void* value) const override;

    // The values of the class's stanza (and of its PREEMPT_CLASS and
    // START_CLASS) from `config`.
    void take_stanza(const ClusterConfig& config);

    string name, comment, ckpt_dir, preempt_class, start_class, restart;
    int free_slots = 0, max_slots = 0, constraints = 0;
    int priority = 0, maxjobs = -1, max_total_tasks = -1, max_node = -1, nice = 0, scale_across = 0, provision = 0;
    int max_proto_instances = -1, stripe_min_networks = 0;
    int64_t wall_clock = -1;
    QxClassLimit ckpt, default_wall_clock, job_cpu, cpu, data, as, nproc, memlock, locks, nofile, core, file, stack, rss;
    std::vector<string> exclude_users, include_users, exclude_groups, include_groups, exclude_zb, include_zb, admin;
    // owned
    std::vector<QxClassResource*> resources, node_resources, max_resources, max_node_resources;
    std::vector<QxClassUser*> users;

private:
    mutable size_t cursor_[5] = {0, 0, 0, 0, 0};
};

// Turns a class answer (four arrays: names, maximum slots, free slots,
// constraint bits) into class objects in `objs`, each joined with its stanza
// of `config` (may be null). False, and `objs` left empty, when the answer
// is not of that form.
bool class_objects_from_answer(Vector<Element*>& objs, const ClusterConfig* config);
