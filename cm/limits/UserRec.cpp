// UserRec: the user's limits from its stanza, its class-user records, its limit test and release.
#include "cm/limits/UserRec.h"

#include <cstdlib>
#include <new>

#include "cm/base/ProcessView.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/base/QueueOrder.h"
#include "cm/limits/QueuedSteps.h"
#include "cm/limits/cmFairShare.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "util/CString.h"

// Keeps one user's limits and class-user records, and releases held steps when the user has room
// again. The constructor reads the limits, get_uclass adds class records on demand, and
// check_maxqueued_user hands their tree to release_max_queued. That walk knows its owner only
// through two callbacks and a flag word, and reaches steps through the installed QueuedSteps view.
// The AT_LIMIT flag carries the outcome from one check to the next.
int user_name_compare(void* rec, void* name) {
    return strcmpx(static_cast<UserRec*>(rec)->name, static_cast<const char*>(name));
}

namespace {
const LimitRecKind kUserKind{"UserRec", "user", 9, "UserRec: User stanza is NULL.\n", ":", "max_reservation_expiration"};
}  // namespace

const LimitRecKind& UserRec::kind() { return kUserKind; }

// The base constructor has set the name by now, which the stanza lookup needs.
UserRec::UserRec(const char* user_name) : LimitRec(user_name) { readLimits(); }

UserRec::~UserRec() {
    // The per-class records are the user's own; the tree never frees them.
    std::vector<AuxClassRec*> recs;
    // Collected first, because deleting during the walk would free records the tree still links.
    for (AuxClassRec* r = uclass_tree.path.locate_first(); r; r = uclass_tree.path.locate_next()) recs.push_back(r);
    uclass_tree.do_clear();
    for (AuxClassRec* r : recs) delete r;
}

void UserRec::readLimits() { readStanzaLimits(kUserKind); }

AuxClassRec* UserRec::get_uclass(ClassRec* c) {
    if (!c) return nullptr;
    if (AuxClassRec* r = uclass_tree.do_find(c->name)) return r;
    // The new record takes its step order from the QueuedSteps view, so one must be installed
    // before the first call.
    AuxClassRec* r = new (std::nothrow) AuxClassRec(c, QueuedSteps::current()->userPriorityOrder());
    if (!r) {
        _qxexcept_File = "cm/UserRec";
        _qxexcept_Line = 104;
        _qxexcept_Exit = 1;
        qxexcept("No storage for a uclass.");
    }
    // Initialised before it enters the tree, so a lookup finds no half-made record.
    r->initialize(this);
    uclass_tree.do_enqueue(r, c->name);
    return r;
}

int UserRec::test_maxqueued(int dependent) {
    dprintfx(D_QUEUE_DUMP, 0, "test_maxqueued(%d): user %s (%d): %d queued (%d max), %d dependent, %d idle, (%d max).\n",
             dependent, name, atLimit() ? 1 : 0, steps_queued, max_steps_queued, dependent_steps_queued, idleSteps(),
             max_steps_idle);
    return room(dependent) ? 1 : 0;
}

// Each pass takes the first eligible step of every class record, releases the best of them and
// starts again, since a release can change the counters the tests read.
void release_max_queued(BTreeManager<AuxClassRec, char>& classes, unsigned& owner_flags, unsigned at_limit,
                        const std::function<bool(int)>& owner_room,
                        const std::function<bool(const QueuedSteps::Marks&, AuxClassRec*, int)>& others_room) {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    QueuedSteps* steps = QueuedSteps::current();
    // Remembers the steps already released, so no step is picked twice and the loop ends even if a
    // mark stays set.
    SimpleVector<cmStep*> released(0, 5);
    for (;;) {
        if (!owner_room(0)) {
            owner_flags |= at_limit;
            return;
        }
        cmStep* candidate = nullptr;
        SimpleVector<BT_Path::PList> rv(0, 5);
        for (void* re = classes.path.locate_first(rv); re; re = classes.path.locate_next(rv)) {
            AuxClassRec* aux = static_cast<AuxClassRec*>(re);
            SimpleVector<BT_Path::PList> pv(0, 5);
            for (void* e = aux->not_queued_queue.path.locate_first(pv); e; e = aux->not_queued_queue.path.locate_next(pv)) {
                cmStep* s = static_cast<cmStep*>(e);
                const QueuedSteps::Marks m = steps->marks(s);
                if (!m.held || released.find(s)) continue;
                int d = m.dependent ? 1 : 0;
                // Goes on instead of stopping, as a later step without a dependency may still fit.
                // With a maximum of 10, 11 queued and 3 dependent, d = 0 counts 8 and has room,
                // while d = 1 counts 11 and has none.
                if (!owner_room(d)) {
                    owner_flags |= at_limit;
                    continue;
                }
                if (!others_room(m, aux, d)) continue;
                dprintfx(D_QUEUES, 0, "\tFound max queued step %s\n", m.id);
                // On equal priority the candidate found first stays.
                if (!candidate || steps->priorityOrder()(candidate, s) > 0) candidate = s;
                break;
            }
        }
        if (!candidate) {
            // The final flag follows the count that includes dependent steps and overrides what
            // the scan set.
            if (owner_room(1))
                owner_flags &= ~at_limit;
            else
                owner_flags |= at_limit;
            return;
        }
        released.insert(candidate);
        steps->release(candidate, true);
    }
}

void UserRec::check_maxqueued_user() {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    if (!test_maxqueued(0)) {
        flags |= AT_LIMIT;
        return;
    }
    dprintfx(D_QUEUES, 0, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n", name, steps_queued,
             running_steps, max_steps_queued, max_steps_idle);
    dprintfx(D_QUEUES, 0, "%d sys_preempted_steps_queued, %d user_preempted_steps_queued \n",
             sys_preempted_steps_queued, user_preempted_steps_queued);
    release_max_queued(
        uclass_tree, flags, AT_LIMIT, [this](int d) { return test_maxqueued(d) != 0; },
        [](const QueuedSteps::Marks& m, AuxClassRec* aux, int d) {
            // A step without a group skips this test. A full group is flagged here, but a full
            // class-user record is not.
            if (m.group && !m.group->test_maxqueued(d)) {
                m.group->flags |= GroupRec::AT_LIMIT;
                return false;
            }
            return aux->test_maxqueued(d) != 0;
        });
}
