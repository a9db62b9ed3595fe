// A job's element form with a chosen subset of its steps, for the query answers.
#include "job/step/JobRouting.h"

#include "job/step/Job.h"
#include "job/step/JobStep.h"
#include "job/step/Step.h"
#include "stream/Context.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/QxTypes.h"
#include "util/CString.h"

namespace {

// A null selection accepts every id, while an empty one accepts none.
bool selected_id(const Vector<string>* selected, const string& id) {
    if (selected == nullptr) return true;
    for (int i = 0; i < selected->size(); ++i)
        if (strcmpx((*selected)[i].c_str(), id.c_str()) == 0) return true;
    return false;
}

// The step list of the job as the receiver reads a StepList: order, step
// count and the chosen steps.
class StepListView : public Context {
public:
    StepListView(StepList* list, const Vector<string>* selected) : list_(list), selected_(selected) {}
    // Reports the type of a real StepList, so the receiver decodes the view as one.
    int sub_type() const override { return QX_STEPLIST; }
    [[nodiscard]] int encode(QxStream& s) override {
        int spec = StepList::kOrder;
        int order = list_->order;
        if (!s.route(spec) || !route_int(s, order)) return 0;
        spec = StepList::kStepCount;
        // This is the number of steps the job was submitted with, not the number sent: a job
        // submitted with 5 steps of which 2 are selected writes 5 here and 2 as n below.
        int count = list_->step_count;
        if (!s.route(spec) || !route_int(s, count)) return 0;
        spec = StepList::kSteps;
        if (!s.route(spec)) return 0;
        // The number of steps goes out ahead of them, so they are counted in a first pass. Both
        // passes apply the same test, and the caller's step-list lock keeps the list from changing
        // between them; otherwise n would not match what follows.
        int n = 0;
        for (auto c = list_->steps.first_link(); c; c = c->next)
            if (c->elem && selected_id(selected_, c->elem->id)) ++n;
        if (!s.route(n)) return 0;
        for (auto c = list_->steps.first_link(); c; c = c->next) {
            Step* st = c->elem;
            if (!st || !selected_id(selected_, st->id)) continue;
            st->contextReadLock(&s);
            int rc = Element::route_encode(s, st);
            // Released before rc is checked, so a failed write does not leave the step locked.
            st->contextUnLock(&s);
            if (!rc) return 0;
        }
        return 1;
    }
    [[nodiscard]] int decode(QX_Specification, QxStream&) override { return 0; }

private:
    // Writes the value as an integer element, unlike the ids and n, which are routed as bare ints.
    // The temporary element is given back whether or not the write succeeds.
    static int route_int(QxStream& s, int v) {
        Element* e = Element::allocate_int(v);
        int rc = Element::route_encode(s, e);
        e->deallocate();
        return rc;
    }
    StepList* list_;
    const Vector<string>* selected_;
};

// The job with the step list replaced by the view above.
class JobView : public Context {
public:
    JobView(Job* job, const Vector<string>* selected) : job_(job), selected_(selected) {}
    int sub_type() const override { return QX_JOB; }
    [[nodiscard]] int encode(QxStream& s) override {
        // Walking the job's own table keeps ids and order the same as in its normal form, and a
        // field added there is sent from here too.
        for (const auto& f : Job::fields()) {
            int spec = f.spec;
            if (!s.route(spec)) return 0;
            // Only this field differs: its id is already written, and the view takes the place of
            // the list.
            if (f.spec == Job::kSteps) {
                StepListView v(job_->stepList(), selected_);
                if (!Element::route_encode(s, &v)) return 0;
                continue;
            }
            int rc = f.payload ? f.payload(*job_, s) : f.write(*job_, s);
            if (!rc) return 0;
        }
        return 1;
    }
    [[nodiscard]] int decode(QX_Specification, QxStream&) override { return 0; }

private:
    Job* job_;
    const Vector<string>* selected_;
};

}  // namespace

int route_job_steps(QxStream& s, Job* job, const Vector<string>* selected) {
    if (job == nullptr) return 0;
    // Without a selection the job encodes itself and no view is needed.
    if (selected == nullptr) return Element::route_encode(s, job);
    JobView v(job, selected);
    return Element::route_encode(s, &v);
}
