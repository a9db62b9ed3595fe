// The class query: per class the slots the machines offer, the slots free now and the limits that hold them down.
#include "cm/requests/ClassQuery.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/machines/cmMachine.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/RunPolicy.h"
#include "log/Log.h"
#include "stream/ArrayElement.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

namespace {

// Answers the class query by filling four parallel lists and routing them back one after another.
// do_command opens the query, then either takes the totals from the class records or visits the
// machines one by one under a read lock and adds what each offers. Both paths go through entry(),
// which gives a class one index for all four lists, so a later machine adds to what earlier ones
// left there. Free slots are the smaller of what the class and the machine's starter pool leave,
// and the constraint bits tell which limit held the numbers down.
constexpr int kClassQueryWord = 0x38000000 | kQueryClasses;

// The class record of `name` without making one; null when there is none.
ClassRec* find_class(const char* name) {
    ProcessView* p = ProcessView::current();
    return p ? p->classes().find_r(const_cast<char*>(name)) : nullptr;
}

// A maxjobs of 0 blocks the class outright and a negative one sets no limit. A positive one blocks
// once that many steps run: with maxjobs 4, three running steps pass and four do not.
bool maxjobs_reached(const ClassRec* c) {
    return c->maxjobs == 0 || (c->maxjobs > 0 && c->steps_running.getReal() >= c->maxjobs);
}

}  // namespace

// The four lists grow together here and nowhere else in this code, which keeps one index valid in
// each of them. A known name returns its old index with its values untouched.
int QueryClassesInboundTransaction::entry(const string& name, const char* added_line) {
    for (int i = 0; i < class_names.size(); ++i)
        if (class_names[i] == name) return i;
    class_names.insert(name);
    free_slots.insert(0);
    maximum_slots.insert(0);
    constraints.insert(0);
    // The first letter of the text picks the log class, so the "SA:" lines and the plain ones are
    // logged under different masks.
    dprintfx(added_line[0] == 'S' ? 0x20000 : D_ALWAYS, 0, added_line, name.c_str());
    return class_names.size() - 1;
}

// Without bit 0x20 the class list is ignored and every class passes.
bool QueryClassesInboundTransaction::selected(const string& name) const {
    return (command_type & 0x20) == 0 || in_list(class_list, name.c_str());
}

void QueryClassesInboundTransaction::AddClusterClasses() {
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    // Walk::one is static and has no query of its own, so the scan hands this transaction in
    // through the void pointer.
    struct Walk {
        static void one(ClassRec* c, void* self, void*) {
            auto* q = static_cast<QueryClassesInboundTransaction*>(self);
            const string name(c->className());
            if (!q->selected(name)) return;
            int free = 0, constraint = 0;
            if (maxjobs_reached(c)) {
                constraint = FREE_BY_MAXJOBS;
                dprintfx(D_QUEUES, 0, "SA: QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                         name.c_str(), c->steps_running.getReal(), c->maxjobs);
            } else {
                free = c->max_total_tasks - c->cur_total_tasks.getReal();
            }
            const int i = q->entry(name, "SA: QueryClasses: %s added to class_names\n");
            // The values are set, not added as in AddMachineClasses, because one class record
            // already stands for the whole class.
            q->free_slots[i] = free;
            q->maximum_slots[i] = c->max_total_tasks;
            q->constraints[i] = constraint;
        }
    };
    BTreeManager<ClassRec, char>::PathVector pv(0, 5);
    p->classes().scan(pv, &Walk::one, this, nullptr);
}

void QueryClassesInboundTransaction::AddMachineClasses(QxMachine* qm) {
    if (qm != nullptr) QX_REQUIRE_READ(qm->lock(), __PRETTY_FUNCTION__);
    auto* m = dynamic_cast<cmMachine*>(qm);
    // A machine that is down or has no run policy adds nothing, not even an entry for its classes.
    if (m == nullptr || m->startd_state() == "Down" || m->runpolicy == nullptr) return;
    const string& state = m->startd_state();
    // In these states the machine still counts toward the maximum but has no free slots.
    const bool closed = state == "Drain" || state == "Suspend" || state == "Flush";
    const QxRunpolicy* policy = m->runpolicy;
    // A negative starter limit means none. INT_MAX stands for it so that the comparisons and
    // minimums below need no special case.
    const int L = policy->max_starters < 0 ? INT_MAX : policy->max_starters;
    const int LD = policy->max_dstg_starters < 0 ? INT_MAX : policy->max_dstg_starters;
    ProcessView* p = ProcessView::current();
    const bool by_tasks = p == nullptr || p->schedulerType() != 0;
    // The scheduler type decides whether the pool's use is counted in tasks or in steps.
    // Data-stage tasks are counted apart, against their own limit.
    const int U = by_tasks ? m->tasks_running.getReal() : m->steps_running.getReal();
    const int UD = m->dstg_tasks_running.getReal();
    const bool full = U >= L, fullD = UD >= LD;

    UiLink<QxRunclass>* cur = nullptr;
    for (QxRunclass* rc = policy->runclasses.next(cur); rc; rc = policy->runclasses.next(cur)) {
        if (!selected(rc->name)) continue;
        ClassRec* cls = find_class(rc->name.c_str());
        RunClassRec* rec = nullptr;
        if (cls != nullptr) {
            // The machine's counter is looked up by class record, so a class without a record
            // counts as unused and as not data stage.
            RunClassRec key(cls);
            decltype(m->run_classes)::PathVector pv(0, 5);
            rec = m->run_classes.find(pv, &key);
        }
        const bool dstg = rec != nullptr && rec->class_rec != nullptr && rec->class_rec->isDataStage();
        const int K = rc->max;
        const int limit = dstg ? LD : L;
        const int used = rec ? rec->count.getReal() : 0;
        // With 4 starters and a class maximum of 6 the starters cap both numbers, so both bits are
        // set even while the pool is idle.
        int constraint = limit < K ? (FREE_BY_STARTERS | MAX_BY_STARTERS) : 0;
        int free = 0;
        const bool pool_full = dstg ? fullD : full;
        // A drained class or a closed machine leaves free at 0 without adding a bit here; a full
        // pool does add one.
        if (rc->drained() || closed || pool_full) {
            if (pool_full) constraint |= FREE_BY_STARTERS;
        } else {
            // With a class maximum of 5, 2 used, a limit of 8 and 7 starters busy, the class
            // leaves 3 and the pool 1. Free becomes 1 with FREE_BY_STARTERS set, and the maximum
            // grows by 5.
            free = std::max(K - used, 0);
            int u = limit - (dstg ? UD : U);
            if (u < 0) {
                u = 0;
                constraint |= FREE_BY_STARTERS;
            } else if (free > u || u == 0) {
                constraint |= FREE_BY_STARTERS;
            }
            free = std::min(free, u);
        }
        // maxjobs belongs to the class, not to the machine, so once it is reached this machine's
        // free share is dropped whatever its starters allow. The maximum is not affected.
        if (cls != nullptr && maxjobs_reached(cls)) {
            constraint |= FREE_BY_MAXJOBS;
            free = 0;
            dprintfx(D_ALWAYS, 0, "QueryClasses: class %s: steps_running: %d ; max_steps_running: %d\n",
                     rc->name.c_str(), cls->steps_running.getReal(), cls->maxjobs);
        }
        const int i = entry(rc->name, "QueryClasses: %s added to class_names\n");
        // Counts add up over the machines while bits are or-ed, so a set bit means that at least
        // one machine met that limit.
        free_slots[i] += free;
        maximum_slots[i] += std::min(limit, K);
        constraints[i] |= constraint;
    }
}

void QueryClassesInboundTransaction::do_command() {
    static const char* const fn = "virtual void QueryClassesInboundTransaction::do_command()";
    QueryParms parms;
    if (!open_query(parms, "Got Query classes command\n", "@@@ QueryClasses\n", kClassQueryWord)) return;
    class_list = parms.classes;

    QxCluster* cluster = QxCluster::thisCluster();
    if (cluster != nullptr && cluster->isScaleAcrossMain()) {
        AddClusterClasses();
    } else {
        HeldMachines machines = cmMachine::inNameOrder(fn, true);
        for (cmMachine* m : machines) {
            dprintfx(D_LOCKING, 0,
                     " LOCK: Requested shared lock for cm_machine for machine %s in QueryClassesInboundTransaction::do_command\n",
                     m->name().c_str());
            // Each machine is locked only while it is read, so the totals are no picture of one
            // instant: counts may move between two machines.
            ReadGuard g(m->lock(), fn);
            dprintfx(D_LOCKING, 0,
                     " LOCK: Acquired shared lock for cm_machine for machine %s in QueryClassesInboundTransaction::do_command\n",
                     m->name().c_str());
            if (m->configured()) AddMachineClasses(m);
            // Unlocked by hand so that the "Released" line is logged after the lock is really
            // gone.
            g.unlock();
            dprintfx(D_LOCKING, 0,
                     " LOCK: Released shared lock for cm_machine for machine %s in QueryClassesInboundTransaction::do_command\n",
                     m->name().c_str());
        }
    }

    ArrayElement names(QX_STRING), maxima(QX_INTEGER), frees(QX_INTEGER), limits(QX_INTEGER);
    names.strings = class_names;
    maxima.ints = maximum_slots;
    frees.ints = free_slots;
    limits.ints = constraints;
    const struct {
        ArrayElement* list;
        const char* failure;
    } out[] = {{&names, "QueryClasses: failed to send class_names\n"},
               {&maxima, "QueryClasses: failed to send maximum_slots\n"},
               {&frees, "QueryClasses: failed to send free_slots\n"},
               {&limits, "QueryClasses: failed to send constraints\n"}};
    // A list that fails to go out is logged and the loop goes on, so the ending integer is still
    // sent.
    for (const auto& o : out)
        if (!Element::route_encode(*stream, o.list)) dprintfx(D_ALWAYS, 0, o.failure);
    send_ending_integer();
    stream->route_flag = 0;
}
