// Job and Credential: a submitted job with its owner's credential and its steps.
#pragma once

#include "job/step/ClusterInfo.h"
#include "job/step/JobStep.h"
#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "thread/Semaphore.h"

class Step;

// Who submitted a job. The token and environment addresses are local to the
// submitting process and never travel.
class Credential : public model::Routed<Credential, Context> {
public:
    enum Spec : int { kUserName = 14001, kUid, kGroupName, kGid, kDcePrincipal };

    int sub_type() const override { return QX_CREDENTIAL; }
    const char* type_name() const override { return "Credential"; }
    static model::Fields<Credential> fields();

    string uname;
    unsigned uid = 0;
    string gname;
    unsigned gid = 0;
    string dce_principal;
    void* afs_token = nullptr;
    void* dce_env = nullptr;
};

// Owns its step list (which holds one reference per step), credential,
// cluster information and per-step environments. Reference counted with the
// "+REF(JOB)" traces, labelled "id(address)". "Step list lock" guards the
// step list while steps join or leave it; callers that walk it hold the lock.
class Job : public model::Routed<Job, Context> {
public:
    enum Spec : int {
        kId = 22001, kNumber, kName, kScheddHost, kSubmitHost, kQueueDate, kCompletionDate, kJobType,
        kCredential, kEnvironments, kSteps, kClusterInfo, kQueueKey, kFlags, kJcfText
    };
    enum JobType : int { BATCH = 0, INTERACTIVE = 1 };
    enum Flag : int { DUPLICATE = 0x1, RESENT = 0x2 };

    Job();
    ~Job() override;

    int sub_type() const override { return QX_JOB; }
    const char* type_name() const override { return "Context"; }
    // Names are not served: the base context answers.
    Element* fetch(const char* name) override { return Context::fetch(name); }
    using Routed::fetch;
    // Binds the steps' environment references to the job's environments; a
    // reference to an environment the job does not have fails the decode.
    int verify_content() override;
    static model::Fields<Job> fields();

    static Job* (*_allocFcn)();
    static Job* allocate();

    int get_ref(const char* label) override;
    int rel_ref(const char* label) override;

    bool isBatch() const { return job_type == BATCH; }
    bool isInteractive() const { return job_type == INTERACTIVE; }

    StepList* stepList() { return steps_; }
    // Appends a step (the list takes a reference) under "Step list lock".
    void addStep(Step* s);
    // Takes a step out (the list's reference goes) under "Step list lock";
    // false when the job does not hold it.
    bool removeStep(Step* s);
    Step* getFirstStep(UiLink<Step>*& c) { return steps_->getFirstJobStep(c); }
    Step* getNextStep(UiLink<Step>*& c) { return steps_->getNextJobStep(c); }
    // The environment of step index i, or null.
    Vector<string>* environment(int i);
    Semaphore& stepListLock() { return step_list_lock_; }

    // "id(address)": the label of the reference traces.
    string refLabel() const;

    string id;                      // "host.jobid"
    int number = 0;
    string name;
    string schedd_host;
    string submit_host;
    int queue_date = 0;
    int completion_date = 0;
    int job_type = BATCH;
    Credential* credential = nullptr;
    Vector<Vector<string>> environments{0, 5};
    ClusterInfo* cluster_info = nullptr;
    int queue_key = 0;
    int flags = 0;
    string jcf_text;

private:
    StepList* steps_;
    Semaphore step_list_lock_;
};
