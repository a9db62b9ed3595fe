// JobStep and StepList: the steps of a job as one composite, walked with a cursor.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "job/step/StepVars.h"
#include "stream/Context.h"
#include "util/UiList.h"

class Job;
class Step;

// What a step and a list of steps have in common: the walk over the steps
// they stand for, and the successor list (steps that wait for this one;
// never owned, local only).
class JobStep : public Context {
public:
    JobStep() = default;
    ~JobStep() override;

    // The first job step (the cursor is set for getNextJobStep), the next
    // one, and how many there are.
    virtual Step* getFirstJobStep(UiLink<Step>*& cursor) = 0;
    virtual Step* getNextJobStep(UiLink<Step>*& cursor) = 0;
    virtual int size() const = 0;

    // The variables of the step (null for a list of steps).
    StepVars* stepVars() { return step_vars_; }

    void addSucc(Step* s) { successors.insert_last(s); }
    void removeSucc(Step* s) {
        UiLink<Step>* c = nullptr;
        successors.delete_elem(s, c);
    }

    Job* job() const { return job_; }
    virtual void setJob(Job* j) { job_ = j; }

    UiList<Step> successors;

protected:
    StepVars* step_vars_ = nullptr;   // owned
    Job* job_ = nullptr;              // the job it belongs to (not counted)
};

// A job's steps in job order; holds one reference on each step and makes
// the steps it takes in point at its job.
class StepList : public model::Routed<StepList, JobStep> {
public:
    enum Spec : int { kOrder = 21001, kStepCount = 21002, kSteps = 21003 };
    enum Order : int { SEQUENTIAL = 0, INDEPENDENT = 1 };

    StepList();

    int sub_type() const override { return QX_STEPLIST; }
    const char* type_name() const override { return "StepList"; }
    static model::Fields<StepList> fields();

    Step* getFirstJobStep(UiLink<Step>*& cursor) override;
    Step* getNextJobStep(UiLink<Step>*& cursor) override;
    int size() const override { return steps.size(); }
    void setJob(Job* j) override;

    bool isIndependent() const { return order == INDEPENDENT; }
    bool isSequential() const { return order == SEQUENTIAL; }

    // Appends a step with a reference of the list; the step now belongs to
    // this list's job.
    void addStep(Step* s);

    class Steps : public ModelList<Step> {
    public:
        Steps();
        ~Steps() override;   // clears the list while the actions are still this class's
        StepList* owner = nullptr;

    protected:
        void actionOnInsert(Step* s) override;
        void actionOnDelete(Step* s) override;
    };

    int order = SEQUENTIAL;
    int step_count = 0;   // steps the job was submitted with
    Steps steps;
};
