// cmMachine run classes and bookings: initiators from the startd, their accounting, and booking by requirements.
#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/PlacedSteps.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/HotChecks.h"
#include "thread/LockGuard.h"
#include "util/InlineList.h"

// Keeps a machine's run-class records in step with its run policy and books starters against them.
// set_initiators rebuilds the limits from the policy, drops records with no limit and no use, and
// sums the machine's starter limits; check_initiators compares the use the policy reports with the
// counts held here. For bookings, requirement amounts are adjusted separately, and the three
// ByRequirements operations apply them, through bookExec for an exec machine. bookExec takes the
// free starters before and after, and bookRunClass turns the difference into changes of the totals
// on the class record.
int runclass_rec_compare(void* a, void* b) {
    RunClassRec* x = static_cast<RunClassRec*>(a);
    RunClassRec* y = static_cast<RunClassRec*>(b);
    return strcmpx(x->class_rec ? x->class_rec->name : nullptr, y->class_rec ? y->class_rec->name : nullptr);
}

namespace {
const char* className(ClassRec* c) { return c && c->name ? c->name : ""; }
bool isDstg(ClassRec* c) { return c && c->data_stage != 0; }

using RunClasses = InlineList<RunClassRec*, 8>;
using SpaceValues = InlineList<int, 8>;

// Copies the record pointers, not the records, so a loop over the result can dequeue and delete
// records without disturbing the walk. After such a pass the old list holds dead pointers and a
// fresh one is needed, as in set_initiators.
RunClasses runClassList(cmMachine& m) {
    RunClasses out;
    m.run_classes.do_each([&out](RunClassRec* r) { out.push_back(r); });
    return out;
}

ClassRec* classOf(const char* name) {
    ProcessView* p = ProcessView::current();
    if (!p) return nullptr;
    return p->classes().do_get(const_cast<char*>(name));
}

// The free starters of a machine in the layout of a booking: real first
// then spaces 0 .. last (real booking), or spaces current .. last.
SpaceValues freeValues(int max, const ResourceAmount<int>& used, bool real) {
    // With max 4, real use 1 and virtual use 1, 2, 2 in spaces 0 to 2, a real booking gives 3, 3,
    // 2, 2. With currentSpace 1 the other form gives 2, 2. Values go negative when use exceeds
    // max.
    const VirtualSpaces& vs = virtual_spaces();
    SpaceValues v;
    if (real) {
        v.push_back(max - used.getReal());
        for (int k = 0; k <= vs.lastSpace; ++k) v.push_back(max - used.getVirtual(k));
    } else {
        for (int k = vs.currentSpace; k <= vs.lastSpace; ++k) v.push_back(max - used.getVirtual(k));
    }
    return v;
}

// The run-class side of a booking; `real` books now and every space.
void bookRunClass(RunClassRec* rc, const SpaceValues& mach_before, const SpaceValues& mach_after, bool real,
                  bool give_back) {
    const SpaceValues before = freeValues(rc->max_initiators, rc->count, real);
    if (real)
        rc->count.decreaseRealResourcesByRequirements();
    else if (give_back)
        rc->count.increaseVirtualResourcesByRequirements();
    else
        rc->count.decreaseVirtualResourcesByRequirements();
    const SpaceValues after = freeValues(rc->max_initiators, rc->count, real);
    ClassRec* c = rc->class_rec;
    if (!c) return;
    const VirtualSpaces& vs = virtual_spaces();
    for (size_t i = 0; i < before.size() && i < mach_before.size() && i < mach_after.size(); ++i) {
        // A class can start no more than the smaller of its own free initiators and the machine's
        // free starters. With 3 and 2 free, eb is 2; after booking 2 tasks they are 1 and 0, so ea
        // is 0, drop is 2 and the class also loses one available node.
        const int eb = std::min(before[i], mach_before[i]);
        const int ea = std::min(after[i], mach_after[i]);
        // Index 0 of a real booking is the real value and becomes space -1, index 1 is space 0.
        // Otherwise index 0 is currentSpace.
        const int space = real ? static_cast<int>(i) - 1 : vs.currentSpace + static_cast<int>(i);
        if (!give_back) {
            const int drop = std::max(eb - ea, 0);
            const bool lost_node = eb > 0 && ea <= 0;
            if (space < 0) {
                // The real value alone.
                if (lost_node) c->num_node_avail.decreaseReal(1, -1);
                c->num_init_avail.decreaseReal(drop, -1);
            } else {
                if (lost_node) c->num_node_avail.decreaseVirtual(1, space, space);
                c->num_init_avail.decreaseVirtual(drop, space, space);
            }
        } else {
            const int gain = std::max(ea - eb, 0);
            // The node counts again only when the effective value rises from zero or below to
            // above zero: 0 to 2 adds one node and two initiators, 1 to 2 adds one initiator
            // alone. space is not negative here, since bookExec gives back only with real false.
            if (eb <= 0 && ea > 0) c->num_node_avail.increaseVirtual(1, space, space);
            c->num_init_avail.increaseVirtual(gain, space, space);
        }
    }
}
}  // namespace

// ---- run classes ------------------------------------------------------------------

// The tree's order, keyed by the class itself: a key record would make
// storage for its counts on every lookup.
static int runclass_class_compare(void* rec, void* cls) {
    // Takes a record and a bare class, in that order. cls is dereferenced without a test, which is
    // why find_runclass returns early on null.
    ClassRec* x = static_cast<RunClassRec*>(rec)->class_rec;
    return strcmpx(x ? x->name : nullptr, static_cast<ClassRec*>(cls)->name);
}

RunClassRec* cmMachine::find_runclass(ClassRec* c) {
    if (!c) return nullptr;
    return static_cast<RunClassRec*>(run_classes.path.locate_value(run_classes.path.path_vector, c, runclass_class_compare));
}

RunClassRec* cmMachine::get_runclass(ClassRec* c) {
    QX_REQUIRE_HOT(QX_REQUIRE_READ(lock(), "RunClassRec* cmMachine::get_runclass(ClassRec*)"));
    if (!c) return nullptr;
    // A class seen for the first time gets a record in run_classes, so this call can grow the list
    // even where the caller only wants to look. find_runclass does the lookup alone.
    RunClassRec* rc = find_runclass(c);
    if (rc) return rc;
    rc = new (std::nothrow) RunClassRec(c);
    if (!rc) {
        _qxexcept_File = "cm/cmMachine";
        _qxexcept_Line = __LINE__;
        _qxexcept_Exit = 1;
        qxexcept("No storage for a runclass.");
    }
    run_classes.do_enqueue(rc, rc);
    return rc;
}

void cmMachine::set_initiators() {
    dprintfx(D_SERVERLIST, 0, "Updating initiators for %s\n", name().c_str());
    // Limits start from zero so that a class dropped from the policy does not keep its old one.
    // Such a record then goes in the removal loop below, unless it still has starters counted or
    // preempted.
    for (RunClassRec* r : runClassList(*this)) r->max_initiators = 0;
    int total_draining = 0;
    if (ProcessView* p = ProcessView::current(); runpolicy && p) {
        // Held over the whole loop and note_offered_classes, because that call edits offered_by on
        // the shared class records.
        WriteGuard cp(p->classes().lock, "void cmMachine::set_initiators()");
        UiLink<QxRunclass>* cur = nullptr;
        for (QxRunclass* q = runpolicy->runclasses.next(cur); q; q = runpolicy->runclasses.next(cur)) {
            RunClassRec* rc = get_runclass(classOf(q->name.c_str()));
            if (!rc) continue;
            // Either bit of 0x6 takes the limit to zero while starters may still be in use. With
            // used 3 that gives free -3, so draining becomes 3 and free is then set to 0. With max
            // 4 and used 1, free is 3 and nothing drains.
            rc->max_initiators = (q->flags & 0x6) ? 0 : q->max;
            int free = rc->max_initiators - q->used;
            int draining = 0;
            if (free < 0) {
                if (q->flags & 0xE) {
                    draining = -free;
                    total_draining += draining;
                }
                free = 0;
            }
            rc->free_initiators = free;
            rc->run_stamp = 0.0;
            rc->defer_stamp = 0;
            dprintfx(D_ALWAYS, 0, "machine %s,  class %s, count = %i, inuse = %i, draining = %i\n", name().c_str(),
                     q->name.c_str(), rc->max_initiators, q->used, draining);
        }
        note_offered_classes();
    }
    for (RunClassRec* r : runClassList(*this))
        if (r->max_initiators == 0 && r->count.getReal() == 0 && r->preempted_initiators == 0) {
            run_classes.do_dequeue(r);
            delete r;
        }
    max_starters = 0;
    dstg_max_starters = 0;
    for (RunClassRec* r : runClassList(*this)) {
        dprintfx(D_SERVERLIST, 0, "\t\tclass %s   max=%d   count=%d\n", className(r->class_rec), r->max_initiators, r->count.getReal());
        if (isDstg(r->class_rec))
            dstg_max_starters += r->max_initiators;
        else
            max_starters += r->max_initiators;
    }
    // Draining starters are the use above the class limits, so they are added before the policy
    // limit is applied. Class limits of 4 plus 3 draining give 7, and a policy limit of 5 brings
    // that to 5.
    max_starters += total_draining;
    if (runpolicy) {
        // A negative run-policy limit means no limit.
        if (runpolicy->max_starters >= 0) max_starters = std::min(max_starters, runpolicy->max_starters);
        if (runpolicy->max_dstg_starters >= 0)
            dstg_max_starters = std::min(dstg_max_starters, runpolicy->max_dstg_starters);
    }
    if (dstg_max_starters != 0) {
        dprintfx(D_SERVERLIST, 0, "Max data staging starters is %d\n", dstg_max_starters);
        dprintfx(D_SERVERLIST, 0, "Draining staging starters is %d\n", 0);
    }
    dprintfx(D_SERVERLIST, 0, "Max starters is %d\n", max_starters);
    dprintfx(D_SERVERLIST, 0, "Draining starters is %d\n", total_draining);
}

void cmMachine::note_offered_classes() {
    using Offers = std::vector<std::pair<ClassRec*, bool>>;
    auto find = [](Offers& in, ClassRec* c) {
        return std::find_if(in.begin(), in.end(), [c](const auto& e) { return e.first == c; });
    };
    Offers now;
    UiLink<QxRunclass>* cur = nullptr;
    // A class named twice in the policy is entered once, with the drained state of its first
    // entry; a new class would otherwise get this machine twice in offered_by.
    for (QxRunclass* q = runpolicy ? runpolicy->runclasses.next(cur) : nullptr; q; q = runpolicy->runclasses.next(cur))
        if (ClassRec* c = classOf(q->name.c_str()); c && find(now, c) == now.end()) now.emplace_back(c, q->drained());
    const int stamp = static_cast<int>(::time(nullptr));
    // Compares the old offers with the new ones. With A and B before, and a now drained A and C
    // after, A is only stamped, B is stamped and loses this machine from offered_by, and C is
    // stamped and gains it in the next loop.
    for (const auto& [c, drained] : offered_classes) {
        auto kept = find(now, c);
        if (kept != now.end() && kept->second == drained) continue;
        c->offers_changed_at.store(stamp, std::memory_order_relaxed);
        if (kept != now.end()) continue;
        auto at = std::find(c->offered_by.begin(), c->offered_by.end(), this);
        if (at != c->offered_by.end()) c->offered_by.erase(at);
    }
    for (const auto& [c, drained] : now) {
        if (find(offered_classes, c) != offered_classes.end()) continue;
        c->offers_changed_at.store(stamp, std::memory_order_relaxed);
        c->offered_by.push_back(this);
    }
    // Replaced last, since both loops compare against the previous offers.
    offered_classes = std::move(now);
}

void cmMachine::check_initiators() {
    bool all_ok = true;
    int inuse = 0, count = 0, dstg_inuse = 0, dstg_count = 0;
    bool empty = true;
    if (ProcessView* p = ProcessView::current(); runpolicy && p) {
        WriteGuard cp(p->classes().lock, "void cmMachine::check_initiators()");
        UiLink<QxRunclass>* cur = nullptr;
        for (QxRunclass* q = runpolicy->runclasses.next(cur); q; q = runpolicy->runclasses.next(cur)) {
            // Set before the null test, so a policy whose classes all lack a record still counts
            // as not empty. With no policy, no ProcessView or no classes, empty stays true and the
            // machine ends as unaccounted.
            empty = false;
            RunClassRec* rc = get_runclass(classOf(q->name.c_str()));
            if (!rc) continue;
            dprintfx(D_SERVERLIST, 0, "cmMachine::check_initiators: class %s, max_count=%d,starter_inuse=%d\n",
                     q->name.c_str(), rc->max_initiators, q->used);
            const bool dstg = isDstg(rc->class_rec);
            if (dstg) {
                dstg_inuse += q->used;
                dstg_count += rc->count.getReal();
            } else {
                inuse += q->used;
                count += rc->count.getReal();
            }
            if (q->flags & 0x6) rc->max_initiators = 0;
            rc->free_initiators = std::max(0, rc->max_initiators - q->used);
            dprintfx(D_SERVERLIST, 0, "\t\tclass %s   max=%d count=%d avail=%d\n", q->name.c_str(), rc->max_initiators,
                     rc->count.getReal(), rc->free_initiators);
            const int preempted = dstg ? preempted_dstg_starters : preempted_starters;
            // A mismatch fails the class only when the machine has no preempted starters of that
            // kind. Used 3 against a count of 2 fails with 0 preempted; with 1 preempted it is
            // left to the totals below, where 1 + 2 covers 3.
            if (q->used != rc->count.getReal() && preempted == 0) {
                dprintfx(D_SERVERLIST, 0, dstg ? "Class %s dstg initiators not accounted for.\n"
                                          : "Class %s initiators not accounted for.\n",
                         q->name.c_str());
                all_ok = false;
            }
            rc->free_initiators = 0;
        }
    }
    const unsigned cleared = NOT_VERIFIED | INITIATORS_UNACCOUNTED | INITIATORS_UNACCOUNTED_SEEN;
    if (all_ok && !empty) {
        dprintfx(D_QUEUES, 0,
                 "cmMachine::check_initiator: total_dstg_starter_inuse=%d, total_dstg_runclass_count=%d, machine dstg preempt count=%d\n",
                 dstg_inuse, dstg_count, preempted_dstg_starters);
        if (preempted_dstg_starters + dstg_count < dstg_inuse) {
            dprintfx(D_ALWAYS, 0, "All data stage initiators NOT accounted for; machine %s\n", name().c_str());
            setFlag(INITIATORS_UNACCOUNTED);
        } else {
            dprintfx(D_ALWAYS, 0, "All data stage initiators accounted for; machine %s\n", name().c_str());
            clearFlag(cleared);
        }
        dprintfx(D_QUEUES, 0,
                 "cmMachine::check_initiator: total_starter_inuse=%d, total_runclass_count=%d, machine preempt count=%d\n",
                 inuse, count, preempted_starters);
        if (preempted_starters + count >= inuse) {
            dprintfx(D_ALWAYS, 0, "All initiators accounted for; machine %s\n", name().c_str());
            clearFlag(cleared);
        } else {
            dprintfx(D_ALWAYS, 0, "All initiators NOT accounted for; machine %s\n", name().c_str());
            setFlag(INITIATORS_UNACCOUNTED);
        }
    } else {
        dprintfx(D_ALWAYS, 0, "All initiators NOT accounted for; machine %s\n", name().c_str());
        setFlag(INITIATORS_UNACCOUNTED);
    }
    // Comes after the totals tests, which may have cleared NOT_VERIFIED, so it can be set again
    // here. While it is set, check_server_avail reports the machine as not available.
    if (flagSet(VERIFY_SENT)) {
        if (preempted_starters < inuse || preempted_dstg_starters < dstg_inuse) {
            setFlag(NOT_VERIFIED);
            dprintfx(D_ALWAYS, 0,
                     "Machine %s has not yet verified all jobs after being down, not yet added to server path\n",
                     name().c_str());
        } else {
            clearFlag(VERIFY_SENT);
        }
    }
}

// ---- booking by requirements ---------------------------------------------------------

void cmMachine::decreaseRequirementsOnResources(_cm_machine_type kind, cmStep* step, int tasks, int exclusive,
                                                cmStep* other, int dstg_tasks) {
    QX_REQUIRE_HOT(QX_REQUIRE_READ(
        lock(), "void cmMachine::decreaseRequirementsOnResources(_cm_machine_type, cmStep*, int, int, cmStep*, int)"));
    switch (kind) {
    case CM_EXEC_MACHINE:
        steps_running.decreaseRequirement(1);
        tasks_running.decreaseRequirement(tasks);
        dstg_tasks_running.decreaseRequirement(dstg_tasks);
        // The test keeps the requirement from falling below zero when there is none to take back;
        // the reservation case does the same.
        if (exclusive && exclusive_use.getAmountRequirement() > 0) exclusive_use.decreaseRequirement(1);
        // The class requirement changes only when both steps are given and belong to the same
        // class. With a null step or two different classes the machine's amounts still drop, but
        // the class record is left alone.
        if (ClassRec* c = step && other ? PlacedSteps::current()->classOf(step) : nullptr;
            c && PlacedSteps::current()->classOf(other) == c) {
            RunClassRec* rc = get_runclass(c);
            rc->count.decreaseRequirement(isDstg(c) ? dstg_tasks : tasks);
        }
        break;
    case CM_SCHEDD_MACHINE:
        steps_scheduled.decreaseRequirement(1);
        break;
    case CM_RESERVED_MACHINE:
        if (reservation_use.getAmountRequirement() > 0) reservation_use.decreaseRequirement(1);
        break;
    }
}

namespace {
// The exec-machine booking shared by the three apply operations.
enum class Book { Real, Virtual, GiveBack };

void bookExec(cmMachine& m, Book how) {
    const bool real = how == Book::Real;
    auto apply = [&](ResourceAmount<int>& a) {
        if (how == Book::Real)
            a.decreaseRealResourcesByRequirements();
        else if (how == Book::Virtual)
            a.decreaseVirtualResourcesByRequirements();
        else
            a.increaseVirtualResourcesByRequirements();
    };
    if (how != Book::GiveBack) {
        apply(m.steps_running);
        apply(m.exclusive_use);
    } else {
        apply(m.steps_running);
    }
    const RunClasses classes = runClassList(m);
    // The data-staging starters matter only to a data-staging class.
    const bool staging = std::any_of(classes.begin(), classes.end(), [](RunClassRec* r) { return isDstg(r->class_rec); });
    // Free starters are taken on both sides of the apply calls below. Moving an apply across
    // either snapshot would hide its change from the class totals and the idle count.
    const SpaceValues before = freeValues(m.max_starters, m.tasks_running, real);
    SpaceValues dbefore, dafter;
    if (staging) dbefore = freeValues(m.dstg_max_starters, m.dstg_tasks_running, real);
    apply(m.tasks_running);
    apply(m.dstg_tasks_running);
    if (how == Book::GiveBack) apply(m.exclusive_use);
    const SpaceValues after = freeValues(m.max_starters, m.tasks_running, real);
    if (staging) dafter = freeValues(m.dstg_max_starters, m.dstg_tasks_running, real);
    for (RunClassRec* r : classes) {
        const bool d = isDstg(r->class_rec);
        // Data-staging classes draw on dstg_max_starters and the others on max_starters, so each
        // is paired with its own lists. dbefore and dafter stay empty only when no class would use
        // them.
        bookRunClass(r, d ? dbefore : before, d ? dafter : after, real, how == Book::GiveBack);
    }
    ResourceAmount<int>* idle = Services::current().scheduling->idle_machines();
    if (!idle) return;
    const VirtualSpaces& vs = virtual_spaces();
    for (size_t i = 0; i < before.size(); ++i) {
        const int space = real ? static_cast<int>(i) - 1 : vs.currentSpace + static_cast<int>(i);
        if (how == Book::GiveBack) {
            // A machine is idle in a space when its free starters equal max_starters. With max 4,
            // a give-back from 3 to 4 adds one idle machine, a booking from 4 to 3 takes one away,
            // and 3 to 2 changes nothing.
            if (before[i] < m.max_starters && after[i] == m.max_starters) idle->increaseVirtual(1, space, space);
        } else if (before[i] == m.max_starters && after[i] < before[i]) {
            if (space < 0)
                idle->decreaseReal(1, -1);
            else
                idle->decreaseVirtual(1, space, space);
        }
    }
}

// Null for the exec kind, which bookExec handles, and for a kind not listed here, so the callers
// then do nothing.
ResourceAmount<int>* kindCounter(cmMachine& m, cmMachine::_cm_machine_type kind) {
    if (kind == cmMachine::CM_SCHEDD_MACHINE) return &m.steps_scheduled;
    if (kind == cmMachine::CM_RESERVED_MACHINE) return &m.reservation_use;
    return nullptr;
}
}  // namespace

void cmMachine::decreaseRealResourcesByRequirements(_cm_machine_type kind) {
    if (kind == CM_EXEC_MACHINE) return bookExec(*this, Book::Real);
    if (ResourceAmount<int>* a = kindCounter(*this, kind)) a->decreaseRealResourcesByRequirements();
}

void cmMachine::decreaseVirtualResourcesByRequirements(_cm_machine_type kind) {
    if (kind == CM_EXEC_MACHINE) return bookExec(*this, Book::Virtual);
    if (ResourceAmount<int>* a = kindCounter(*this, kind)) a->decreaseVirtualResourcesByRequirements();
}

void cmMachine::increaseVirtualResourcesByRequirements(_cm_machine_type kind) {
    if (kind == CM_EXEC_MACHINE) return bookExec(*this, Book::GiveBack);
    if (ResourceAmount<int>* a = kindCounter(*this, kind)) a->increaseVirtualResourcesByRequirements();
}

void cmMachine::clearRunClassScanMarks() {
    QX_REQUIRE_READ(lock(), "void cmMachine::clearRunClassScanMarks()");
    for (RunClassRec* r : runClassList(*this)) {
        // Clears this one bit and leaves the others. do_update_serverpath calls this when a
        // machine joins the server list, so marks from before do not carry over.
        r->flags &= ~2;
        r->run_stamp = 0.0;
        r->defer_stamp = 0;
    }
}
