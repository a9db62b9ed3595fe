// DstgSchedHelper's dependencies between the steps of a staging job: admission to the queues and the end of a staging step.
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/base/CallerHolds.h"
#include "cm/queues/Queues.h"
#include "cm/scheduler/staging/DstgSchedHelper.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// Keeps the dependency texts of a staging job's steps in line with the states of the steps they
// name. At admission evaluateDstgDependency first strips the ids of ended steps, then lets the
// step through or files it as not queued. When a step ends, checkDstgDependentSteps takes its id
// out of the waiting steps' texts, which can requeue a step whose text became blank, or terminates
// the waiting steps if an inbound step failed. The texts are plain lists of ids in StepVars,
// edited through withoutId.
const char* const kFn = "bool DstgSchedHelper::checkDstgDependentSteps(cmStep*)";

bool oneOf(int state, std::initializer_list<int> states) {
    for (int s : states)
        if (s == state) return true;
    return false;
}

// The pointers are copied out so that the list lock is free again before callers lock, requeue or
// terminate single steps. A null step or one without a job gives an empty list.
std::vector<cmStep*> stepsOfJob(cmStep* step) {
    std::vector<cmStep*> out;
    cmJob* job = step ? step->cm_job.get() : nullptr;
    if (!job) return out;
    ReadGuard g(job->stepListLock(), kFn);
    UiLink<Step>* c = nullptr;
    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) out.push_back(static_cast<cmStep*>(s));
    return out;
}

int flagsOf(cmStep* s) { return s->stepVars() ? s->stepVars()->flags : 0; }
}  // namespace

bool DstgSchedHelper::blank(const string& text) {
    for (int i = 0; i < text.length(); ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n') return false;
    return true;
}

// The text is rebuilt word by word, so every occurrence goes and separators shrink to one space:
// "j.1  j.10 j.1" without "j.1" gives "j.10". An empty id matches nothing and only tidies the
// spaces.
string DstgSchedHelper::withoutId(const string& text, const string& id, bool* found) {
    if (found) *found = false;
    std::string t = text.c_str(), want = id.c_str(), out;
    size_t i = 0;
    while (i < t.size()) {
        const size_t word = t.find_first_not_of(" \t\n", i);
        if (word == std::string::npos) break;
        // The last word may have no separator after it; npos is then cut down to the text's
        // length.
        const size_t end = std::min(t.find_first_of(" \t\n", word), t.size());
        const std::string w = t.substr(word, end - word);
        if (!want.empty() && w == want) {
            if (found) *found = true;
        } else {
            if (!out.empty()) out += ' ';
            out += w;
        }
        i = end;
    }
    return string(out.c_str());
}

int DstgSchedHelper::evaluateDstgDependency(cmStep* step) {
    StepVars* v = step->stepVars();
    if (!v) return 1;
    const int f = v->flags;
    const bool app_flag = (f & SV_DEPENDS_ON_DSTG) != 0;
    // Neither a staging step nor an application step with a dependency text: nothing here can hold
    // it back.
    if (!(f & (SV_DSTG_INBOUND | SV_DSTG_OUTBOUND)) && !(app_flag && v->dstg_dependency.length() > 0)) return 1;
    // Must come before the blank tests below, which would otherwise still see ids of steps that
    // have ended.
    verifyDstgDependencies(step);
    bool may = true;
    if (app_flag && v->dstg_dependency.length() > 0 && !(f & SV_DSTG_OUTBOUND)) {
        if (atSubmit()) {
            // Admitted while staging was just in time: it stays where it is
            // (the staging decision holds it back until its inbound step ends).
            if (step->step_flags & cmStep::QUEUED_STEP) {
                dprintfx(D_ALWAYS, 0, "DSTG: Unresolved dependent step %s was queued.\n", step->id.c_str());
                return 1;
            }
            may = blank(v->dstg_dependency);
        } else {
            // Just in time, a step with staging_dependency 0 or 1 is admitted with its text still
            // set; a value of 2 keeps it out until the text is blank.
            may = blank(v->dstg_dependency) || step->staging_dependency <= 1;
        }
    } else if (f & SV_DSTG_OUTBOUND) {
        may = blank(v->dstg_dependency);
    }
    if (may) return 1;
    // A refused step is filed under both its user and its group record before 0 is returned.
    step->class_user_rec->not_queued_queue.enqueue(step, step);
    step->class_group_rec->not_queued_queue.enqueue(step, step);
    return 0;
}

void DstgSchedHelper::verifyDstgDependencies(cmStep* step) {
    StepVars* v = step->stepVars();
    if (!v || (v->flags & SV_DSTG_INBOUND)) return;
    for (cmStep* s : stepsOfJob(step)) {
        if (s == step || !oneOf(s->state, {Step::COMPLETED, Step::REMOVED, Step::CANCELED, Step::NOTRUN,
                                           Step::TERMINATED, Step::PREEMPTED}))
            continue;
        dprintfx(D_QUEUES, 0, "DSTG: removing %s from dstg dependencies of %s\n", s->id.c_str(), step->id.c_str());
        bool found = false;
        string left = withoutId(v->dstg_dependency, s->id, &found);
        if (found) v->dstg_dependency = left;
    }
}

bool DstgSchedHelper::removeDstgDependency(cmStep* dependent, cmStep* ended) {
    StepVars* v = dependent->stepVars();
    if (!v) return false;
    bool found = false;
    string left = withoutId(v->dstg_dependency, ended->id, &found);
    if (!found) return false;
    // Stored before the state tests, so the id is gone even when the step is not requeued.
    v->dstg_dependency = left;
    if (!blank(left) ||
        oneOf(dependent->state, {Step::REMOVED, Step::CANCELED, Step::NOTRUN, Step::TERMINATED, Step::PREEMPTED}))
        return false;
    // Only a step that staging alone held back: one that waits for an
    // ordinary dependency is admitted when that is settled.
    const bool queued = (dependent->step_flags & cmStep::QUEUED_STEP) != 0;
    if ((dependent->flags & cmStep::HAS_DEPENDENCY) != 0 ||
        !oneOf(dependent->state, {Step::IDLE, Step::NOTQUEUED}))
        return false;
    ProcessView* p = ProcessView::current();
    if (!p) return false;
    dprintfx(D_QUEUES, 0, "DSTG: %s no longer waits for %s\n", dependent->id.c_str(), ended->id.c_str());
    // The step leaves its old queue and trees before it is added again; one that was not queued
    // also loses its held bits.
    p->dequeueStep(dependent);
    if (queued) {
        cm_remove_from_queued_trees(dependent);
    } else {
        cm_remove_from_not_queued_trees(dependent);
        dependent->flags &= ~cmStep::HELD_MASK;
    }
    p->addToUser(dependent);
    p->enqueueStep(dependent);
    p->requestNegotiation();
    return false;
}

bool DstgSchedHelper::checkDstgDependentSteps(cmStep* step) {
    holds::queues_and_step(step, kFn);
    const int f = flagsOf(step);
    if (f & SV_DSTG_OUTBOUND) return true;
    if (!isStagingJob(step)) return true;
    if (f & SV_DSTG_INBOUND) {
        const bool failed = oneOf(step->state, {Step::REJECTED, Step::REMOVED, Step::CANCELED, Step::NOTRUN,
                                                Step::TERMINATED, Step::PREEMPTED});
        if (step->state == Step::COMPLETED || failed) {
            string owner = step->cm_job && step->cm_job->credential ? step->cm_job->credential->uname : string();
            for (cmStep* s : stepsOfJob(step)) {
                if (s == step) continue;
                // Two step locks: the caller holds "Update Queues" for write.
                StepWriteGuard g(s, kFn, __LINE__);
                if (step->state == Step::COMPLETED) {
                    (void)removeDstgDependency(s, step);
                    continue;
                }
                bool names = false;
                (void)withoutId(s->stepVars() ? s->stepVars()->dstg_dependency : string(), step->id, &names);
                // Only unfinished steps that name the inbound step are ended; a step of the same
                // job without that id goes on.
                if (!names || oneOf(s->state, {Step::COMPLETED, Step::REMOVED, Step::CANCELED, Step::NOTRUN,
                                               Step::REMOVE_PENDING, Step::TERMINATED}))
                    continue;
                dprintfx(D_ALWAYS, 0, "DSTG: terminating %s: its inbound data staging step %s ended %s\n",
                         s->id.c_str(), step->id.c_str(), Step::stateName(step->state));
                s->terminate(owner, 0);
            }
        }
    } else {
        // These states leave the outbound step waiting; any other, CANCELED as well as COMPLETED,
        // takes this step's id out of its text.
        if (oneOf(step->state, {Step::IDLE, Step::REJECT_PENDING, Step::VACATE_PENDING, Step::REJECTED,
                                Step::VACATED, Step::HOLD}))
            return true;
        dprintfx(D_QUEUES, 0, "DSTG: %s state is %s. Removing dependency of outbound step\n", step->id.c_str(),
                 Step::stateName(step->state));
        if (cmStep* out = getDstgOutStep(step)) {
            StepWriteGuard g(out, kFn, __LINE__);
            (void)removeDstgDependency(out, step);
        }
    }
    // The return above skips this, so an application step in one of those states keeps its window.
    if (step->sched_window) removeSchedWindowForStep(step);
    return true;
}
