// GroupRec: the group's limits from its stanza, its class-group records, its limit test and release.
#include "cm/limits/GroupRec.h"

#include <cstdlib>
#include <new>

#include "cm/base/ProcessView.h"
#include "cm/limits/ClassRec.h"
#include "cm/base/QueueOrder.h"
#include "cm/limits/cmFairShare.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "util/CString.h"

// Holds a group's step limits and its per-class records, and releases the group's held steps while
// there is room. Limits are read from the group stanza at construction and again on each
// readLimits. get_gclass makes the per-class records on demand, and check_maxqueued_group hands
// their tree to release_max_queued with two tests: one for room in the group, one for the step's
// user and class-user record.
int group_name_compare(void* rec, void* name) {
    return strcmpx(static_cast<GroupRec*>(rec)->name, static_cast<const char*>(name));
}

namespace {
const LimitRecKind kGroupKind{"GroupRec", "group", 5, "GroupRec: Group stanza is NULL.\n", ",",
                              "get_max_reservation_expiration"};
}  // namespace

const LimitRecKind& GroupRec::kind() { return kGroupKind; }

GroupRec::GroupRec(const char* group_name) : LimitRec(group_name) { readLimits(); }

GroupRec::~GroupRec() {
    // The per-class records are the group's own; the tree never frees them.
    std::vector<AuxClassRec*> recs;
    // The pointers are gathered first and deleted after the tree is cleared, so the tree never
    // holds a freed record; its comparison reads the class name through the record.
    for (AuxClassRec* r = gclass_tree.path.locate_first(); r; r = gclass_tree.path.locate_next()) recs.push_back(r);
    gclass_tree.do_clear();
    for (AuxClassRec* r : recs) delete r;
}

void GroupRec::readLimits() { readStanzaLimits(kGroupKind); }

AuxClassRec* GroupRec::get_gclass(ClassRec* c) {
    if (!c) return nullptr;
    if (AuxClassRec* r = gclass_tree.do_find(c->name)) return r;
    // The record gets no initialize call, so it has no owner and reads no limits. It is filed
    // under the class's own name, which is also what auxclass_name_compare reads back from it.
    AuxClassRec* r = new (std::nothrow) AuxClassRec(c, QueuedSteps::current()->priorityOrder());
    if (!r) {
        _qxexcept_File = "cm/GroupRec";
        _qxexcept_Line = 101;
        _qxexcept_Exit = 1;
        qxexcept("No storage for creation of gclass.");
    }
    gclass_tree.do_enqueue(r, c->name);
    return r;
}

// Only reports; unlike AuxClassRec::test_maxqueued it does not raise the at-limit flag, which is
// left to the callers.
int GroupRec::test_maxqueued(int dependent) {
    dprintfx(D_QUEUE_DUMP, 0, "test_maxqueued(%d): group %s (%d): %d queued (%d max), %d dependent, %d idle (%d max).\n",
             dependent, name, atLimit() ? 1 : 0, steps_queued, max_steps_queued, dependent_steps_queued, idleSteps(),
             max_steps_idle);
    return room(dependent) ? 1 : 0;
}

void GroupRec::check_maxqueued_group() {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    if (!test_maxqueued(0)) {
        flags |= AT_LIMIT;
        return;
    }
    dprintfx(D_QUEUES, 0, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n", name, steps_queued,
             running_steps, max_steps_queued, max_steps_idle);
    dprintfx(D_QUEUES, 0, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);
    release_max_queued(
        gclass_tree, flags, AT_LIMIT, [this](int d) { return test_maxqueued(d) != 0; },
        [](const QueuedSteps::Marks& m, AuxClassRec*, int d) {
            // A full user is flagged here, and the step is refused although the group has room.
            if (m.user && !m.user->test_maxqueued(d)) {
                m.user->flags |= UserRec::AT_LIMIT;
                return false;
            }
            // A step without a class-user record passes. No flag is set here, since
            // AuxClassRec::test_maxqueued raises its own on failure.
            return !m.class_user || m.class_user->test_maxqueued(d) != 0;
        });
}
