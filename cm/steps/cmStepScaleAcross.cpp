// A scale-across step's arrival table brought in line with a copy of the step that came back from its schedd.
#include "cm/base/Services.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// A step still waiting for its start. Its schedd names no cluster in what it
// sends, so a copy naming none tells nothing of a step that was dispatched:
// its shares were placed by the start and run (or end) where they are.
bool waiting(int state) {
    return state == Step::IDLE || state == Step::HOLD || state == Step::DEFERRED || state == Step::NOTQUEUED;
}
}  // namespace

void cmStep::reconcileStepClusters(cmStep* other) {
    static const char* const fn = "void cmStep::reconcileStepClusters(cmStep*)";
    if (other == nullptr) return;
    ScaleAcrossStepData* d = getScaleAcross();
    const bool none_named = other->clusters.count() == 0;
    if (none_named && !waiting(state.load())) {
        dprintfx(D_QUEUES, 0, "SA: Step %s is %s: its clusters stand and its job is not distributed again\n",
                 id.c_str(), stateName(state.load()));
        return;
    }
    int sent = 0;
    {
        const string label = string("_scale_across_lock, step=") + id;
        WriteGuard g(_scale_across_lock, label.c_str());
        if (none_named) {
            for (StepCluster* c : d->arrival.clusters) {
                dprintfx(D_QUEUES, 0, "SA: ScaleAcrossStepCluster::state(%s, %s) %s->%s\n", id.c_str(),
                         c->cluster ? c->cluster->name.c_str() : "", ScaleAcross::stateName(c->state), "NOT_SENT");
                c->state = ScaleAcross::NOT_SENT;
            }
        } else {
            // Taken before the table goes: `other` may be this step.
            std::vector<Ref<QxMCluster>> named;
            for (auto* l = other->clusters.list.first_link(); l; l = l->next)
                if (l->elem) named.emplace_back(l->elem, fn);
            d->arrival.clear();
            for (const Ref<QxMCluster>& c : named) {
                const bool reachable = c->flagIsSet(QxMCluster::UP) && c->flagIsSet(QxMCluster::CONTACTED);
                const ScaleAcross::ArrivalState to = reachable ? ScaleAcross::SENT : ScaleAcross::TIMEOUT;
                d->arrival.state(c.get(), to);
                if (reachable) ++sent;
            }
        }
    }
    if (none_named) {
        const bool held = (flags & (USER_HOLD | MOVE_HOLD | SYSTEM_HOLD | 0x8000)) != 0;
        if (!held && cm_job) Services::current().multicluster->distribute_job(cm_job.get());
        return;
    }
    if (sent == 0) return;
    QxCluster* here = QxCluster::thisCluster();
    const int seconds = here && here->scale_across_timeout > 0 ? here->scale_across_timeout : 300;
    {
        WriteGuard g(_scale_across_lock, fn);
        d->timer.cancel();
        (void)d->timer.enable(int64_t{seconds} * 1000, &d->event);
        d->timer_active = true;
    }
    dprintfx(D_QUEUES, 0, "SA: Timer started for %s. Will timeout in %d seconds\n", id.c_str(), seconds);
}
