// Jobs and credentials: field tables, reference traces, the step list.
#include "job/step/Job.h"

#include "job/step/Step.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

// Lists the fields of credentials and jobs and manages a job's life: creation, traced references,
// its step list and the environments of its steps. A step refers to its environment by index, and
// verify_content turns that index into a pointer into the job's own environments, so both steps
// and environments must have been read before it runs.
model::Fields<Credential> Credential::fields() {
    using C = Credential;
    static const model::Field<C> k[] = {
        model::value<&C::uname>(kUserName, "UserName"),
        model::value<&C::uid>(kUid, "Uid"),
        model::value<&C::gname>(kGroupName, "GroupName"),
        model::value<&C::gid>(kGid, "Gid"),
        model::value<&C::dce_principal>(kDcePrincipal, "DcePrincipal"),
    };
    return k;
}

// While this is null, allocate() makes a plain Job; a program that needs a derived class installs
// its own function here before jobs are allocated.
Job* (*Job::_allocFcn)() = nullptr;

Job* Job::allocate() { return _allocFcn ? _allocFcn() : new Job; }

// The list must know its job before the first step is added, because it hands that pointer to each
// step it takes in.
Job::Job() : steps_(new StepList), step_list_lock_(1, 0, 0, "Step list lock") { steps_->setJob(this); }

Job::~Job() {
    // Clearing the list sets the job pointer of its steps to null, so a step that outlives the job
    // through another reference does not point at freed memory.
    delete steps_;
    delete credential;
    delete cluster_info;
}

string Job::refLabel() const { return string::format("%s(%p)", id.c_str(), static_cast<const void*>(this)); }

int Job::get_ref(const char* label) {
    string copy = refLabel();
    int n = Context::get_ref(label);
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "+REF(JOB): %s: count incremented to %d, label %s.\n", copy.c_str(), n,
                 label ? label : "NULL");
    return n;
}

int Job::rel_ref(const char* label) {
    // The label is built before the count drops, because id cannot be read once the job is
    // deleted; after the release only locals are used.
    string copy = refLabel();
    int n = Context::rel_ref(label);   // may delete this job
    if (dprintf_flag_is_set(0, D2_REFCOUNT))
        dprintfx(0, D2_REFCOUNT, "-REF(JOB): %s: count decremented to %d, label %s.\n", copy.c_str(), n,
                 label ? label : "NULL");
    return n;
}

void Job::addStep(Step* s) {
    WriteGuard g(step_list_lock_, __PRETTY_FUNCTION__);
    steps_->addStep(s);
}

// The list gives up its reference here, so a caller that goes on using the step needs one of its
// own.
bool Job::removeStep(Step* s) {
    WriteGuard g(step_list_lock_, __PRETTY_FUNCTION__);
    return steps_->steps.remove(s);
}

// The result points into the job's vector and is not a copy. With two environments, indexes 0 and
// 1 are valid; 2 and -1 give null.
Vector<string>* Job::environment(int i) {
    return i >= 0 && i < environments.size() ? &environments[i] : nullptr;
}

int Job::verify_content() {
    UiLink<Step>* c = nullptr;
    for (Step* s = getFirstStep(c); s; s = getNextStep(c)) {
        EnvRef& r = s->stepVars()->env_ref;
        // A negative index means the step refers to no environment, which is not an error.
        if (r.index() < 0) continue;
        Vector<string>* env = environment(r.index());
        // Stops at the first reference that cannot be met; steps visited earlier stay bound.
        if (!env) return 0;
        r.bind(r.index(), env);
    }
    return 1;
}

model::Fields<Job> Job::fields() {
    static const model::Field<Job> k[] = {
        model::value<&Job::id>(kId, "Id"),
        model::value<&Job::number, 0>(kNumber, "Number"),
        model::value<&Job::name>(kName, "Name"),
        model::value<&Job::schedd_host>(kScheddHost, "ScheddHost"),
        model::value<&Job::submit_host>(kSubmitHost, "SubmitHost"),
        model::value<&Job::queue_date>(kQueueDate, "QueueDate"),
        model::value<&Job::completion_date>(kCompletionDate, "CompletionDate"),
        model::value<&Job::job_type, BATCH, INTERACTIVE>(kJobType, "JobType"),
        model::optional<&Job::credential>(kCredential, "Credential"),
        model::custom<Job>(kEnvironments, "Environments",
                           [](Job& j, QxStream& s) {
                               // Only encoding with withhold_private set takes the blank path;
                               // decoding reads whatever was sent.
                               if (!s.encoding() || !s.withhold_private) return j.environments.route(s);
                               // As many environments, each empty, so the steps' references still bind.
                               Vector<Vector<string>> blank(0, 5);
                               // The count matters: for a step with index 1, the receiver needs at
                               // least two entries, or verify_content returns 0.
                               for (int i = 0; i < j.environments.size(); ++i) blank.insert(Vector<string>());
                               return blank.route(s);
                           }),
        model::custom<Job>(
            kSteps, "Steps", [](Job& j, QxStream& s) { return model::route_nested(s, j.steps_); },
            [](Job& j) -> Element* { return j.steps_; }),
        model::optional<&Job::cluster_info>(kClusterInfo, "ClusterInfo"),
        model::value<&Job::queue_key, 0>(kQueueKey, "QueueKey"),
        model::value<&Job::flags>(kFlags, "Flags"),
        model::private_value<&Job::jcf_text>(kJcfText, "JcfText"),
    };
    return k;
}
