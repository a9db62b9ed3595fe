// AuxClassRec: class-user and class-group records, their limit test and the class-user release.
#include "cm/limits/AuxClassRec.h"

#include <cstdlib>

#include "cm/base/ProcessView.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/QueuedSteps.h"
#include "cm/limits/UserRec.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "log/Log.h"
#include "util/CString.h"

// Counts and limits one user's or group's steps within one class, and lets held steps go while
// there is room. The limits come from initialize; a class-group record skips that call and has no
// owner. check_maxqueued walks the not-queued queue, tests each held step against this record, its
// user and its group, and hands the first that passes to QueuedSteps. A failed test_maxqueued
// raises at_limit, and a later success does not lower it; check_maxqueued does that at its end.
AuxClassRec::AuxClassRec(ClassRec* c, int (*compare)(void*, void*))
    : LimitRec(nullptr), class_rec(c), queued_queue(compare), not_queued_queue(compare) {}

int auxclass_name_compare(void* rec, void* name) {
    return strcmpx(static_cast<AuxClassRec*>(rec)->className(), static_cast<const char*>(name));
}

const char* AuxClassRec::className() const { return class_rec ? class_rec->name : ""; }

const char* AuxClassRec::ownerName() const { return owner ? owner->name : ""; }

void AuxClassRec::initialize(UserRec* user) {
    const char* fn = "void AuxClassRec::initialize(UserRec*)";
    owner = user;
    // The owner is already set here, so without a configuration the record can still be named in
    // traces and keeps its constructed limits.
    if (!QxConfig::this_cluster || !QxConfig::this_cluster->config()) return;
    StanzaRef cls = QxConfig::find_stanza(className(), 2, fn);
    if (!cls) cls = QxConfig::find_stanza("default", 2, fn);
    if (!cls) {
        dprintfx(D_ALWAYS, 0, "Cannot find the class stanza in AuxClassRec::initialize.\n");
        abort();
    }
    // The fallback to "default" stays inside the stanza chosen above. A class with its own stanza
    // but neither a substanza for the user nor a "default" one aborts, even if the "default" class
    // has one.
    StanzaRef sub = cls->find_substanza(user ? user->name : "", StanzaKind::UserSubstanza, fn);
    if (!sub) sub = cls->find_substanza("default", StanzaKind::UserSubstanza, fn);
    if (!sub) {
        dprintfx(D_ALWAYS, 0, "Cannot find the user substanza in AuxClassRec::initialize.\n");
        abort();
    }
    max_steps_queued = sub->get_int("max_steps_queued");
    max_steps_idle = sub->get_int("max_steps_idle");
    maxjobs = sub->get_int("maxjobs");
    max_total_tasks = sub->get_int("max_total_tasks");
}

int AuxClassRec::test_maxqueued(int dependent) {
    dprintfx(D_QUEUE_DUMP, 0,
             "test_maxqueued(%d): class %s user %s (%d): %d queued (%d max) %d dependent %d idle (%d max).\n",
             dependent, className(), ownerName(), at_limit, steps_queued, max_steps_queued, dependent_steps_queued,
             idleSteps(), max_steps_idle);
    if (room(dependent)) return 1;
    at_limit = 1;
    return 0;
}

void AuxClassRec::incrementStepsQueued() {
    steps_queued++;
    dprintfx(D_QUEUE_DUMP, 0, "class-user %s-%s steps_queued incremented to %d.\n", className(), ownerName(),
             steps_queued);
}

void AuxClassRec::decrementStepsQueued() {
    steps_queued--;
    dprintfx(D_QUEUE_DUMP, 0, "class-user %s-%s steps_queued decremented to %d.\n", className(), ownerName(),
             steps_queued);
}

void AuxClassRec::incrementDependentStepsQueued() {
    dependent_steps_queued++;
    dprintfx(D_QUEUE_DUMP, 0, "class-user %s-%s dependent_steps_queued incremented to %d.\n", className(),
             ownerName(), dependent_steps_queued);
}

void AuxClassRec::decrementDependentStepsQueued() {
    dependent_steps_queued--;
    dprintfx(D_QUEUE_DUMP, 0, "class-user %s-%s dependent_steps_queued decremented to %d.\n", className(),
             ownerName(), dependent_steps_queued);
}

// Each pass releases at most one step and then walks again from the front, as a release may change
// the queue and the counts.
void AuxClassRec::check_maxqueued() {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    // A step let through once is not offered again in this call, so a
    // release that leaves it held cannot loop.
    SimpleVector<cmStep*> released(0, 5);
    while (test_maxqueued(0)) {
        cmStep* chosen = nullptr;
        QueuedSteps* steps = QueuedSteps::current();
        SimpleVector<BT_Path::PList> pv(0, 5);
        for (void* e = not_queued_queue.path.locate_first(pv); e; e = not_queued_queue.path.locate_next(pv)) {
            cmStep* s = static_cast<cmStep*>(e);
            const QueuedSteps::Marks m = steps->marks(s);
            if (!m.held || released.find(s)) continue;
            int d = m.dependent ? 1 : 0;
            // A dependent step may not fit where an independent one does, so the walk goes on to
            // later steps.
            if (!test_maxqueued(d)) continue;
            if (m.user && !m.user->test_maxqueued(d)) {
                m.user->flags |= UserRec::AT_LIMIT;
                continue;
            }
            // GroupRec::test_maxqueued leaves the group's flag alone, so it is set here. Later
            // steps may belong to another group and still pass.
            if (m.group && !m.group->test_maxqueued(d)) {
                m.group->flags |= GroupRec::AT_LIMIT;
                continue;
            }
            chosen = s;
            break;
        }
        if (!chosen) {
            // Nothing can go now. The flag falls if even a dependent step would fit; otherwise
            // this very test has raised it again.
            if (test_maxqueued(1)) at_limit = 0;
            return;
        }
        released.insert(chosen);
        steps->release(chosen, false);
    }
}
