// Step variables: field tables, defaults and checks.
#include "job/step/StepVars.h"

#include <climits>

EnvRef::~EnvRef() { drop_owned(); }

// The sign of index_ decides ownership: negative means the texts are deleted here, otherwise they
// are the job's and only the pointer is forgotten. Callers must therefore run this before they
// change index_, or the job's texts would be freed or owned ones leaked.
void EnvRef::drop_owned() {
    if (index_ < 0) delete texts_;
    texts_ = nullptr;
}

void EnvRef::set_texts(const Vector<string>& texts) {
    drop_owned();
    index_ = -1;
    texts_ = new Vector<string>(texts);
}

// With an index of 0 or more, job_texts stays the job's and must outlive its use here. With -1 and
// a non-null pointer the reference would take ownership and later delete it.
void EnvRef::bind(int index, Vector<string>* job_texts) {
    drop_owned();
    index_ = index;
    texts_ = job_texts;
}

// Refuses anything below -1. An unchanged index keeps the current texts, owned or bound, while a
// changed one drops them and leaves texts() null until bind() supplies the job's vector. Going
// from -1 to 2, for example, frees the owned texts and names environment 2 with no texts yet.
int EnvRef::set_index(EnvRef& r, const int& i) {
    if (i < -1) return 0;
    if (i != r.index_) r.bind(i, nullptr);
    return 1;
}

// Owned texts as an array element (a null element without texts); a
// reference to the job's environment sends only its index.
int EnvRef::route_texts(EnvRef& r, QxStream& s) {
    if (s.encoding()) {
        if (r.index_ >= 0 || !r.texts_) return Element::route_encode(s, nullptr);
        ArrayElement a(QX_STRING);
        // When private data is withheld, an empty array is sent instead of a null element, so the
        // receiver ends up with an empty vector and not with null texts.
        if (!s.withhold_private) a.strings = *r.texts_;
        return Element::route_encode(s, &a);
    }
    // A stream that is neither encoding nor decoding has nothing to transfer, which counts as
    // success.
    if (!s.decoding()) return 1;
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    // A null element means that the sender had no texts of its own. Owned texts are dropped to
    // match, but a reference with an index keeps its binding, since the null element is also what
    // an indexed sender writes.
    if (!e) {
        if (r.index_ < 0) r.drop_owned();
        return 1;
    }
    auto* a = dynamic_cast<ArrayElement*>(e);
    // Accepts only a string array, and only while the index is negative; texts arriving for an
    // indexed reference fail the decode. The test uses the index held at this moment, so an
    // incoming Index has to be applied before Texts.
    int ok = a && a->entry_type() == QX_STRING && r.index_ < 0;
    if (ok) r.set_texts(a->strings);
    // The element is released on success and failure alike; set_texts() has already made its own
    // copy.
    Element::dispose(e);
    return ok;
}

model::Fields<EnvRef> EnvRef::fields() {
    // Index stands ahead of Texts because route_texts() reads the index to decide whether texts
    // are sent or accepted.
    static const model::Field<EnvRef> k[] = {
        model::accessor<EnvRef, int, &EnvRef::get_index, &EnvRef::set_index>(kIndex, "Index"),
        model::custom<EnvRef>(kTexts, "Texts", &EnvRef::route_texts),
    };
    return k;
}

model::Fields<Size3D> Size3D::fields() {
    // The 0 after each member is its lower bound, so a shape with a negative side is refused.
    static const model::Field<Size3D> k[] = {
        model::value<&Size3D::x, 0>(kX, "X"),
        model::value<&Size3D::y, 0>(kY, "Y"),
        model::value<&Size3D::z, 0>(kZ, "Z"),
    };
    return k;
}

model::Fields<UserSpecifiedStepData> UserSpecifiedStepData::fields() {
    static const model::Field<UserSpecifiedStepData> k[] = {
        model::value<&UserSpecifiedStepData::value>(kValue, "Value"),
    };
    return k;
}

// Checks what the bounds of a single field cannot express. Returns 0 to refuse the variables and 1
// to accept them.
int StepVars::verify_content() {
    // The field table lets a blocking factor of 0 through, because the factor matters only when
    // blocking by it. Kind 0 or 1 with factor 0 passes here, while kind 2 with factor 0 is
    // refused.
    if (blocks_by_factor() && blocking_factor < 1) return 0;
    // Pairs each limit, by reference, with the resource its member stands for. A new limit member
    // needs a row here as well as in the field table, or a wrong resource in it goes unnoticed.
    struct Slot {
        const QxLimit& limit;
        int resource;
    };
    const Slot slots[] = {
        {core_limit, QX_LIMIT_CORE},       {cpu_limit, QX_LIMIT_CPU},
        {data_limit, QX_LIMIT_DATA},       {as_limit, QX_LIMIT_AS},
        {nproc_limit, QX_LIMIT_NPROC},     {memlock_limit, QX_LIMIT_MEMLOCK},
        {locks_limit, QX_LIMIT_LOCKS},     {nofile_limit, QX_LIMIT_NOFILE},
        {file_limit, QX_LIMIT_FILE},       {rss_limit, QX_LIMIT_RSS},
        {stack_limit, QX_LIMIT_STACK},     {step_cpu_limit, QX_LIMIT_STEP_CPU},
        {ckpt_time_limit, QX_LIMIT_CKPT_TIME}, {wall_clock_limit, QX_LIMIT_WALL_CLOCK},
        {wall_clock_limit_submitted, QX_LIMIT_WALL_CLOCK},
    };
    // One mismatch refuses the whole object: a core_limit that carries the CPU resource, for
    // instance, would otherwise be taken for a core limit. Both wall clock limits expect the same
    // resource.
    for (const Slot& s : slots)
        if (s.limit.resource != s.resource) return 0;
    return 1;
}

model::Fields<StepVars> StepVars::fields() {
    using SV = StepVars;
    // Each number is the base plus the member's position, so Hold travels as 13018. Peers identify
    // fields by these numbers, so a new variable takes the next free one and existing ones keep
    // theirs. Constants after a member bound its value, as 0 to 4 for Hold.
    constexpr int B = kBase;
    static const model::Field<SV> k[] = {
        model::value<&SV::account>(B + 1, "Account"),
        model::value<&SV::checkpoint, USER_INITIATED, CHECKPOINT_INTERVAL>(B + 2, "Checkpoint"),
        model::value<&SV::ckpt_dir>(B + 3, "CkptDir"),
        model::value<&SV::ckpt_execute_dir>(B + 4, "CkptExecuteDir"),
        model::value<&SV::ckpt_exec_dir_src, 0, 2>(B + 5, "CkptExecDirSrc"),
        model::value<&SV::ckpt_file>(B + 6, "CkptFile"),
        model::value<&SV::job_class>(B + 7, "JobClass"),
        model::value<&SV::comment>(B + 8, "Comment"),
        model::nested<&SV::env_ref>(B + 9, "EnvRef"),
        model::value<&SV::error_file>(B + 10, "ErrorFile"),
        model::value<&SV::image_size, 0>(B + 11, "ImageSize"),
        model::value<&SV::large_page, 0, 2>(B + 12, "LargePage"),
        model::value<&SV::initial_dir>(B + 13, "InitialDir"),
        model::value<&SV::input_file>(B + 14, "InputFile"),
        model::value<&SV::output_file>(B + 15, "OutputFile"),
        model::value<&SV::shell>(B + 16, "Shell"),
        model::value<&SV::group>(B + 17, "Group"),
        model::value<&SV::hold, 0, 4>(B + 18, "Hold"),
        model::value<&SV::notify_user>(B + 19, "NotifyUser"),
        model::value<&SV::notification, 0, 5>(B + 20, "Notification"),
        model::value<&SV::dstg_dependency>(B + 21, "DstgDependency"),
        model::value<&SV::submit_dir>(B + 22, "SubmitDir"),
        model::value<&SV::start_date>(B + 23, "StartDate"),
        model::value<&SV::user_priority>(B + 24, "UserPriority"),
        model::value<&SV::disk, 0>(B + 25, "Disk"),
        model::value<&SV::machine_order>(B + 26, "MachineOrder"),
        model::value<&SV::smt>(B + 27, "Smt"),
        model::value<&SV::blocking_factor, 0>(B + 28, "BlockingFactor"),
        model::value<&SV::blocking_kind>(B + 29, "BlockingKind"),
        model::value<&SV::ckpt_interval, 0>(B + 30, "CkptInterval"),
        model::value<&SV::zb_user_list_flag>(B + 31, "ZbUserListFlag"),
        model::value<&SV::dstg_script>(B + 32, "DstgScript"),
        model::value<&SV::flags>(B + 33, "Flags"),
        model::nested<&SV::core_limit>(B + 34, "CoreLimit"),
        model::nested<&SV::cpu_limit>(B + 35, "CpuLimit"),
        model::nested<&SV::data_limit>(B + 36, "DataLimit"),
        model::nested<&SV::as_limit>(B + 37, "AsLimit"),
        model::nested<&SV::nproc_limit>(B + 38, "NprocLimit"),
        model::nested<&SV::memlock_limit>(B + 39, "MemlockLimit"),
        model::nested<&SV::locks_limit>(B + 40, "LocksLimit"),
        model::nested<&SV::nofile_limit>(B + 41, "NofileLimit"),
        model::nested<&SV::file_limit>(B + 42, "FileLimit"),
        model::nested<&SV::rss_limit>(B + 43, "RssLimit"),
        model::nested<&SV::stack_limit>(B + 44, "StackLimit"),
        model::nested<&SV::step_cpu_limit>(B + 45, "StepCpuLimit"),
        model::nested<&SV::ckpt_time_limit>(B + 46, "CkptTimeLimit"),
        model::nested<&SV::wall_clock_limit>(B + 47, "WallClockLimit"),
        model::nested<&SV::wall_clock_limit_submitted>(B + 48, "WallClockLimitSubmitted"),
        model::value<&SV::zb_size, 0>(B + 49, "ZbSize"),
        model::nested<&SV::zb_shape>(B + 50, "ZbShape"),
        model::value<&SV::zb_connection, 0, 3>(B + 51, "ZbConnection"),
        model::value<&SV::zb_io_ratio>(B + 52, "ZbIoRatio"),
        model::value<&SV::zb_partition>(B + 53, "ZbPartition"),
        model::value<&SV::zb_requirements>(B + 54, "ZbRequirements"),
        model::value<&SV::cluster_option>(B + 55, "ClusterOption"),
        model::value<&SV::zb_partition_mode, 0, 4>(B + 56, "ZbPartitionMode"),
        model::value<&SV::zb_user_list>(B + 57, "ZbUserList"),
        model::value<&SV::env_copy_mode>(B + 58, "EnvCopyMode"),
        model::nested<&SV::user_data>(B + 59, "UserData"),
        model::value<&SV::notify_address>(B + 60, "NotifyAddress"),
    };
    return k;
}
