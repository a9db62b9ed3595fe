// StepVars: the per-step variables of a job step, with their environment reference and shape.
#pragma once

#include <cstdint>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "job/step/QxLimit.h"

// The environment texts of a step. With a negative index the reference owns
// its texts (or has none); with an index it names the job's environment of
// that index, held by the job, and carries no texts of its own.
class EnvRef : public model::Routed<EnvRef, Context> {
public:
    enum Spec : int { kIndex = 12001, kTexts = 12002 };

    EnvRef() = default;
    ~EnvRef() override;

    int sub_type() const override { return QX_ENVREF; }
    const char* type_name() const override { return "EnvRef"; }
    static model::Fields<EnvRef> fields();

    int index() const { return index_; }
    // The texts: owned ones, the job's (after bind), or null.
    Vector<string>* texts() const { return texts_; }
    // Gives the reference its own texts (a copy); the index becomes -1.
    void set_texts(const Vector<string>& texts);
    // Makes the reference name the job's environment `index` (not owned).
    void bind(int index, Vector<string>* job_texts);

private:
    static int get_index(EnvRef& r) { return r.index_; }
    static int set_index(EnvRef& r, const int& i);
    static int route_texts(EnvRef& r, QxStream& s);
    void drop_owned();

    int index_ = -1;
    Vector<string>* texts_ = nullptr;
};

// A shape in base partitions along the three axes of a torus.
class Size3D : public model::Routed<Size3D, Context> {
public:
    enum Spec : int { kX = 12101, kY = 12102, kZ = 12103 };

    Size3D() = default;
    Size3D(int x_, int y_, int z_) : x(x_), y(y_), z(z_) {}
    Size3D(const Size3D& o) : Routed(), x(o.x), y(o.y), z(o.z) {}
    Size3D& operator=(const Size3D& o) {
        x = o.x;
        y = o.y;
        z = o.z;
        return *this;
    }
    bool operator==(const Size3D& o) const { return x == o.x && y == o.y && z == o.z; }

    int sub_type() const override { return QX_SIZE3D; }
    const char* type_name() const override { return "Size3D"; }
    static model::Fields<Size3D> fields();
    int volume() const { return x * y * z; }

    int x = 0;
    int y = 0;
    int z = 0;
};

class UserSpecifiedStepData : public model::Routed<UserSpecifiedStepData, Context> {
public:
    enum Spec : int { kValue = 12201 };
    int sub_type() const override { return QX_USER_STEP_DATA; }
    const char* type_name() const override { return "UserSpecifiedStepData"; }
    static model::Fields<UserSpecifiedStepData> fields();

    int value = 0;
};

// Bits of StepVars::flags that the system reads by name.
enum StepVarsFlag : int {
    SV_RESTART = 0x1,
    SV_RESTART_FROM_CKPT = 0x2,
    SV_RESTART_ON_SAME_NODES = 0x4,
    SV_ZB_ROTATE = 0x10,
    SV_COSCHEDULE = 0x20,
    SV_MPICH = 0x40,
    SV_CALVEX_JOB = 0x100,
    SV_SCALE_ACROSS = 0x200,
    SV_DEPENDS_ON_DSTG = 0x400,
    SV_DSTG_INBOUND = 0x800,
    SV_DSTG_OUTBOUND = 0x1000,
    SV_DISTRIBUTED = 0x2000,
};

// The variables of a job step as the job command file gave them. Field n of
// the declaration order travels as number 13000 + n. Owned by its job step;
// no lock of its own (the step's lock guards it).
class StepVars : public model::Routed<StepVars, Context> {
public:
    static constexpr int kBase = 13000;
    // Checkpoint settings; 2 means not checkpointable, 3 "checkpoint=yes".
    enum Checkpoint : int { USER_INITIATED, SYSTEM_INITIATED, CHECKPOINT_NO, CHECKPOINT_YES, CHECKPOINT_REF,
                            CHECKPOINT_INTERVAL };
    // Blocking kinds: none, packing; anything else blocks by the factor.
    enum Blocking : int { BLOCKING_NONE = 0, BLOCKING_PACKING = 1 };

    StepVars() = default;

    int sub_type() const override { return QX_STEPVARS; }
    const char* type_name() const override { return "StepVars"; }
    int verify_content() override;
    static model::Fields<StepVars> fields();

    bool blocks_by_factor() const { return blocking_kind != BLOCKING_NONE && blocking_kind != BLOCKING_PACKING; }

    string account;                    // 1
    int checkpoint = CHECKPOINT_NO;    // 2
    string ckpt_dir;                   // 3
    string ckpt_execute_dir;           // 4
    int ckpt_exec_dir_src = 0;         // 5: 1 from the configuration, 2 from the job
    string ckpt_file;                  // 6
    string job_class;                  // 7
    string comment;                    // 8
    EnvRef env_ref;                    // 9
    string error_file;                 // 10
    int64_t image_size = 0;            // 11, KB
    int large_page = 0;                // 12: 1 yes, 2 mandatory ("large_page = M")
    string initial_dir;                // 13
    string input_file;                 // 14
    string output_file;                // 15
    string shell;                      // 16
    string group;                      // 17
    int hold = 0;                      // 18: 0 none, 1 user, 2 system, 3 both, 4 reference
    string notify_user;                // 19
    int notification = 3;              // 20: 0 always, 1 error, 2 start, 3 never, 4 complete
    string dstg_dependency;            // 21
    string submit_dir;                 // 22
    int start_date = 0;                // 23: a deferred step waits until then
    int user_priority = 50;            // 24
    int disk = 0;                      // 25, KB
    int machine_order = 0;             // 26: 0 by MACHPRIO, else by CPUs
    int smt = 0;                       // 27
    int blocking_factor = 0;           // 28: read only when blocking by the factor
    int blocking_kind = BLOCKING_NONE; // 29
    int ckpt_interval = 0;             // 30, s
    int zb_user_list_flag = 0;         // 31
    string dstg_script;                // 32
    int flags = SV_ZB_ROTATE;          // 33
    ProcessLimit core_limit{QX_LIMIT_CORE};       // 34
    ProcessLimit cpu_limit{QX_LIMIT_CPU};         // 35
    ProcessLimit data_limit{QX_LIMIT_DATA};       // 36
    ProcessLimit as_limit{QX_LIMIT_AS};           // 37
    ProcessLimit nproc_limit{QX_LIMIT_NPROC};     // 38
    ProcessLimit memlock_limit{QX_LIMIT_MEMLOCK}; // 39
    ProcessLimit locks_limit{QX_LIMIT_LOCKS};     // 40
    ProcessLimit nofile_limit{QX_LIMIT_NOFILE};   // 41
    ProcessLimit file_limit{QX_LIMIT_FILE};       // 42
    ProcessLimit rss_limit{QX_LIMIT_RSS};         // 43
    ProcessLimit stack_limit{QX_LIMIT_STACK};     // 44
    QxLimit step_cpu_limit{QX_LIMIT_STEP_CPU};    // 45
    QxLimit ckpt_time_limit{QX_LIMIT_CKPT_TIME};  // 46
    QxLimit wall_clock_limit{QX_LIMIT_WALL_CLOCK};            // 47: current
    QxLimit wall_clock_limit_submitted{QX_LIMIT_WALL_CLOCK};  // 48: as submitted
    int zb_size = 0;                   // 49, compute nodes
    Size3D zb_shape;                   // 50
    int zb_connection = 0;             // 51: 0 mesh, 1 torus, 3 prefer torus
    int zb_io_ratio = 0;               // 52
    string zb_partition;               // 53
    string zb_requirements;            // 54
    string cluster_option;             // 55
    int zb_partition_mode = 0;         // 56: 0 HPC .. 4 HTC Linux SMP
    Vector<string> zb_user_list{0, 5}; // 57
    int env_copy_mode = 2;             // 58
    UserSpecifiedStepData user_data;   // 59
    string notify_address;             // 60: host:port of the step-notify listener
};
