// cmStep's preemption actions: the preempt and resume orders, the Preempt Pending move, the user-preempted
// step's return to the scheduler, the preemption history and what a preempted step gives back.
#include <algorithm>
#include <ctime>
#include <cstring>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/CallerHolds.h"
#include "cm/steps/PreemptOrders.h"
#include "cm/steps/StepOrders.h"
#include "cm/steps/PreemptedWindows.h"
#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "cm/base/QueueGuards.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Adapter.h"
#include "job/machine/Resource.h"
#include "job/step/AdapterReq.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

using namespace cmstep;

namespace {

// A time of the history: "%m/%d %02H:%02M:%02S" of the local time, "N/A" when negative.
string history_time(long t) {
    // Negative marks a time that does not apply; preempt_unhold stores -1 as the resume time for
    // this purpose.
    if (t < 0) return string("N/A");
    char buf[64];
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    // The re-entrant form fills a local struct, so concurrent callers do not share a static
    // buffer.
    localtime_r(&tt, &tmv);
    // strftime knows no field widths; %H:%M:%S are two digits already.
    if (strftime(buf, sizeof buf, "%m/%d %H:%M:%S", &tmv) == 0) return string("N/A");
    return string(buf);
}

// generatePreemptionLog looks for "R#" at the start of the last history line, so the letter for
// event 1 and that comparison must change together.
const char* event_text(int event) {
    switch (event) {
    case 0: return "P";
    case 1: return "R";
    default: return "N/A";
    }
}

// Text of preempt_source in the history line; an unknown value becomes "N/A" instead of a null
// pointer, which string joining could not take.
const char* source_text(int source) {
    switch (source) {
    case 0: return "RN";
    case 1: return "PM";
    case 2: return "ST";
    case 3: return "TD";
    default: return "N/A";
    }
}

// Calls fn(node, usage, machine, tasks) for each node usage whose machine is known.
template <class F>
void each_usage(cmStep* s, const char* label, F fn) {
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            // The reference is held while fn runs, so the raw pointer passed on stays valid for
            // the call. A usage whose machine cannot be found is skipped without a callback.
            Ref<cmMachine> m = usage_machine(*u, label);
            // The product is formed in 64 bits and then clamped, so a large task count cannot
            // overflow int. With 4 tasks on the node and a usage count of 2, fn receives 8.
            if (m) fn(*n, *u, m.get(), clamp_int(int64_t{n->totalTasks()} * u->count()));
        }
    }
}

// Under NO_ADAPTER a suspended step keeps its adapter windows.
bool suspension_keeps_windows() {
    // Without a cluster configuration the answer is false, so windows are given back on
    // suspension.
    return QxConfig::this_cluster && QxConfig::this_cluster->preemption_support() == 3;
}

QxSwitchAdapter* adapter_named(cmMachine* m, const string& name) {
    for (QxSwitchAdapter* a : preempt_windows::switch_adapters(m))
        if (a->name == name) return a;
    // Callers must expect null, as a booking may name an adapter that the machine no longer has.
    return nullptr;
}

// Moves the bookings of `m` from `from` to `to`, giving each one's windows
// back to its adapter (`take` false) or taking them from it (true, as far
// as they are free; not again where `to` holds that adapter's windows
// already). Caller holds m's lock.
void move_window_bookings(cmMachine* m, std::vector<cmStep::WindowBooking>& from,
                          std::vector<cmStep::WindowBooking>& to, bool take) {
    for (size_t i = 0; i < from.size();) {
        // Taken by value because the erase below would leave a reference pointing at a different
        // booking.
        cmStep::WindowBooking b = from[i];
        if (b.machine != m->name()) {
            ++i;
            continue;
        }
        // Erasing comes before the lookups, so a booking of this machine leaves the source list
        // even when it is then dropped. The index stays put because the next element moves into
        // its place.
        from.erase(from.begin() + static_cast<long>(i));
        QxSwitchAdapter* a = adapter_named(m, b.adapter);
        if (a == nullptr) continue;   // the adapter left the machine's reports
        // Only a taking move cares about this: a second booking for the same adapter would charge
        // its windows twice.
        const bool held = std::any_of(to.begin(), to.end(), [&](const cmStep::WindowBooking& t) {
            return t.machine == b.machine && t.adapter == b.adapter;
        });
        if (take && held) continue;
        if (take) {
            // Takes what is there instead of going negative: a booking of 4 with 3 windows free
            // becomes a booking of 3, and free drops to 0.
            b.windows = std::min(b.windows, a->free_windows);
            a->free_windows -= b.windows;
        } else {
            // Capped at the total, so a return cannot show more free windows than the adapter has.
            a->free_windows = std::min(a->total_windows, a->free_windows + b.windows);
        }
        // The list records what was really moved, which is what a later move in the other
        // direction will use; bookings reduced to zero are not kept.
        if (b.windows > 0) to.push_back(b);
    }
}

// Whether m's adapters have free again what the suspension gave back there.
// Caller holds m's lock.
bool suspended_windows_free_on(const cmStep* s, cmMachine* m) {
    for (const cmStep::WindowBooking& b : s->suspended_windows) {
        if (b.machine != m->name()) continue;
        QxSwitchAdapter* a = adapter_named(m, b.adapter);
        // A vanished adapter does not block the resume, in line with move_window_bookings, which
        // drops such a booking.
        if (a != nullptr && a->free_windows < b.windows) return false;
    }
    return true;
}

// A suspended step no longer runs on m: it leaves m's running-step tree, and
// the machine's step list names those that stay. Caller holds m's lock.
void leave_running_steps(cmStep* s, cmMachine* m, const char* fn) {
    // The lookup result is adopted so that its reference is released on return. A step that is not
    // in the tree leaves the machine untouched.
    Ref<cmStep> listed = Ref<cmStep>::adopt(m->machine_steps.do_find(s), fn);
    if (!listed) return;
    // The id is noted as suspended before the step leaves the tree, so the machine still knows of
    // it.
    m->suspended_steps.insert(s->id.c_str());
    m->machine_steps.do_dequeue(s);
    // The list is emptied and then filled again from the tree, which by now lacks the suspended
    // step.
    m->set_step_list(nullptr);
    BTreeManager<cmStep, cmStep>::PathVector pv(0, 5);
    // Taken after the dequeue, and held until the walk is over so that the tree cannot change
    // under the path vector.
    ReadGuard g(m->machine_steps.lock, fn);
    for (void* e = m->machine_steps.path.locate_first(pv); e; e = m->machine_steps.path.locate_next(pv))
        m->append_step(static_cast<cmStep*>(e)->id);
}

// A step recovered after a restart whose booking on m still waits for m's
// startd: it leaves both recovery lists, having nothing booked there to give
// back. Caller holds m's lock.
bool leave_recovery_lists(cmStep* s, cmMachine* m, const char* fn) {
    // False tells preempt_used_resources that the step has normal bookings on this machine, which
    // it must then give back itself.
    if (!m->unaccounted_recovery_steps_list.holds(s)) return false;
    // The step may be on the unaccounted list without being parked here as well, so this removal
    // is conditional.
    if (Ref<Step> parked = m->preemption_recovery_steps_list.take(s)) {
        dprintfx(D_QUEUES, 0, "Removing step %s to preemption_recovery_steps_list.\n", s->id.c_str());
        parked.reset(fn);
    }
    Ref<Step> held = m->unaccounted_recovery_steps_list.take(s);
    dprintfx(D_QUEUES, 0, "Removing step %s to unaccounted_recovery_steps_list.\n", s->id.c_str());
    held.reset(fn);
    return true;
}

}  // namespace

int cmStep::generatePreemptionLog() {
    // Fields are event, preempt time, preemptor, resume time and source, each closed by "#". The
    // call from preempt_unhold, for instance, gives "R#time#user#N/A#PM#".
    string line = string(event_text(last_preempt_event)) + "#" + history_time(hist_preempt_time) + "#" +
                  preempted_by_text + "#" + history_time(hist_resume_time) + "#" + source_text(preempt_source) + "#";
    string& h = preemption_history;
    // Only a resume event can replace the previous line; preempt events are simply appended.
    if (last_preempt_event == 1 && h.length() > 0) {
        // The last line: after the second-to-last "\n" (or from the start).
        std::string all(h.c_str());
        // Finds the start of the last line. For "P#a\nR#b\n" the size is 8, end becomes 7, the
        // search from 6 finds the newline at 3, and from is 4. "R#" matches there, so the text is
        // cut back to "P#a\n" before the new line is added.
        size_t end = all.size();
        if (end > 0 && all[end - 1] == '\n') --end;
        size_t cut = all.rfind('\n', end == 0 ? 0 : end - 1);
        size_t from = (cut == std::string::npos || cut >= end) ? 0 : cut + 1;
        if (end > from && all.compare(from, 2, "R#") == 0) {
            // A resume line after a resume line replaces it.
            all.erase(from);
            h = string(all.c_str());
        }
    }
    h += line;
    h += "\n";
    return 0;
}

// Sends the preempt order to the schedd and updates the step's counters, but leaves state and
// queue alone; preempt_nohold adds that move.
void cmStep::preempt() {
    auto* t = new PreemptJobOutboundTransaction(this, preemption_initiator, preempt_option);
    queue_to_schedd(this, t);
    if (ProcessView* view = ProcessView::current()) view->requestNegotiation();
    // Under backfill the resources remain booked at this point; with other schedulers they are
    // released along with the order.
    if (scheduler_type() != SchedulerTypes::BACKFILL) preempt_used_resources();
    preempt_count += 1;
    last_preempt_order_time = static_cast<int>(::time(nullptr));
    mpl_id = -1;
}

void cmStep::preempt_nohold() {
    preempt();
    // Must be read before change_state overwrites it, since it ends up in last_enqueue_state.
    const int before = state;
    ProcessView* p = ProcessView::current();
    // Without a current view the order has gone out, but the step keeps its state and its place in
    // the queue.
    if (!p) return;
    // The step leaves its queue under the old state and enters again under the new one, so both
    // queue operations see the state that belongs to them.
    p->dequeueStep(this);
    cmStep::change_state(this, PREEMPT_PENDING);
    p->enqueueStep(this);
    // Written after enqueueStep so that the state from before the move is what remains, whatever
    // the enqueue stored.
    last_enqueue_state = before;
}

void cmStep::preempt_hold() { preempt_nohold(); }

void cmStep::preempt_unhold() {
    ProcessView* p = ProcessView::current();
    // The removal doubles as the test: a step that is not in the user-preempted queue gets a log
    // message and no other change.
    if (!p || !p->dequeueUserPreempted(this)) {
        dprintfx(D_ALWAYS, 0, "step %s not found in user preempted queue\n", id.c_str());
        return;
    }
    preempted_by_text = "user";
    // No resume has taken place yet, so the history line shows "N/A" for that time.
    hist_resume_time = -1;
    preempt_source = 1;
    last_preempt_event = 1;
    hist_preempt_time = static_cast<int>(::time(nullptr));
    generatePreemptionLog();
    preemption_initiator = "user-initiated-unpreempted";
    // The step is now the scheduler's to resume, and the negotiation requested next gives it an
    // early chance.
    p->enqueueSystemPreempted(this);
    p->requestNegotiation();
}

// Takes the resources back first, then the windows out of the free preempted count, and only then
// sends the order and moves the step to Resume Pending. A step in any other state than PREEMPTED
// is ignored.
void cmStep::resume() {
    ProcessView* p = ProcessView::current();
    if (!p || state != PREEMPTED) return;
    resume_used_resources();
    // A coscheduled job's start has taken the windows back for all its steps.
    if (!preempted_start_mark) preemptedStepStarted();
    // Cleared whether or not it was set, so that the mark covers one start and the next resume
    // does its own window accounting.
    preempted_start_mark = false;
    queue_to_schedd(this, new ResumeJobOutboundTransaction(this));
    p->dequeueStep(this);
    cmStep::change_state(this, RESUME_PENDING);
    p->enqueueStep(this);
}

// Gives back what a suspended step does not need and remembers the floating resources and windows,
// so that resume_used_resources can reclaim them. Whether windows are included depends on
// suspension_keeps_windows.
void cmStep::preempt_used_resources() {
    static const char* const fn = "void cmStep::preempt_used_resources()";
    ProcessView::requireQueues(fn);
    // Makes a second call harmless: the counts would otherwise drop twice for one suspension.
    if (preempted_resources_released) return;
    if (QxCluster* c = QxCluster::thisCluster()) {
        UiLink<QxResource>* rc = nullptr;
        for (QxResource* r = c->floating_resources.getFirstResource(rc); r;
             r = c->floating_resources.getNextResource(rc)) {
            // The amount has to be read before the release ends the booking, because the resume
            // consumes exactly this amount again.
            const int64_t held = r->bookedFor(id);
            if (held > 0 && r->release(id)) suspended_floating.emplace_back(r->name, held);
        }
        // The new amounts are published only if a release took place.
        if (!suspended_floating.empty()) c->publish_floating();
    }
    dprintfx(D_NEGOTIATE, D2_CONSUMABLE, "CONS %s: Release preemptable resources on %s\n", fn, id.c_str());
    const bool lends_windows = !suspension_keeps_windows();
    int total = 0;
    each_usage(this, fn, [&](Node&, NodeMachineUsage& usage, cmMachine* m, int tasks) {
        // The machine's lock is held for the whole callback, as the helpers called below rely on
        // it.
        MachineWriteGuard g(m, fn);
        RunClassRec* r = m->get_runclass(class_rec);
        if (r) {
            r->count.decreaseReal(tasks);
            // Tasks move from the running count to the preempted one: with 5 running and 2 tasks
            // suspended, count falls to 3 while preempted_initiators rises by 2.
            r->preempted_initiators += tasks;
        }
        m->tasks_running.decreaseReal(tasks);
        // These two node_usage values are the ones for which the machine is marked exclusive;
        // resume_used_resources sets the mark again under the same test.
        if (node_usage == 3 || node_usage == 4) m->exclusive_use.setReal(0);
        m->steps_running.decreaseReal(1);
        total += tasks;
        dprintfx(D_NEGOTIATE, 0, "%s: after decrement on machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n",
                 id.c_str(), m->name().c_str(), m->tasks_running.getReal(), m->steps_running.getReal(),
                 r ? r->count.getReal() : 0);
        // The helper returns true for a step still waiting for the machine's first report; it has
        // no CPUs or windows booked there, and giving some back would make the machine look
        // emptier than it is.
        if (!leave_recovery_lists(this, m, fn)) {
            // A suspended step's processes no longer run on its CPUs, nor use its windows.
            if (m->flagSet(cmMachine::RECOVERY_ACCOUNTED)) book_cpu_usages(usage, m, false);
            if (lends_windows) move_window_bookings(m, window_bookings, suspended_windows, false);
        }
        leave_running_steps(this, m, fn);
    });
    if (scheduler_type() == SchedulerTypes::BACKFILL) {
        // Limit counts are lowered here only under backfill. The total covers all machines visited
        // above, so this block has to follow the walk.
        if (schedd_machine) schedd_machine->steps_scheduled.decreaseReal(1);
        for (LimitRec* r : {static_cast<LimitRec*>(user_rec), static_cast<LimitRec*>(group_rec)}) {
            if (!r) continue;
            r->steps_running.decreaseReal(1);
            r->cur_total_tasks.decreaseReal(total);
        }
        if (class_user_rec) {
            class_user_rec->steps_running.decreaseReal(1);
            class_user_rec->cur_total_tasks.decreaseReal(total);
        }
        if (class_rec) {
            class_rec->steps_running.decreaseReal(1);
            class_rec->cur_total_tasks.decreaseReal(total);
        }
    }
    // Set once everything is released. It guards both this method and the resume, and
    // releaseNetwork consults it as well.
    preempted_resources_released = true;
    // When the step keeps its windows the flag stays as it was, so releaseNetwork does not mistake
    // them for lent ones.
    if (lends_windows) adapter_windows_booked = false;
}

// Undoes preempt_used_resources, using the amounts saved there. It does not test for room itself;
// resumable is the method that does.
void cmStep::resume_used_resources() {
    static const char* const fn = "void cmStep::resume_used_resources()";
    ProcessView::requireQueues(fn);
    // Without a preceding release there is nothing to reclaim, and raising the counts would book
    // the step twice.
    if (!preempted_resources_released) return;
    int total = 0;
    each_usage(this, fn, [&](Node&, NodeMachineUsage& usage, cmMachine* m, int tasks) {
        MachineWriteGuard g(m, fn);
        if (RunClassRec* r = m->get_runclass(class_rec)) {
            r->count.increaseReal(tasks);
            r->preempted_initiators -= tasks;
        }
        if (!m->flagSet(cmMachine::RECOVERY_ACCOUNTED)) {
            // The first report of the machine's startd books it there, as at a recovery.
            if (!m->unaccounted_recovery_steps_list.holds(this)) m->unaccounted_recovery_steps_list.add(this, fn);
        } else if (!m->unaccounted_recovery_steps_list.holds(this)) {
            // On a reported machine the CPUs are booked at once, unless the step is still on the
            // recovery list.
            book_cpu_usages(usage, m, true);
        }
        // Moves the saved bookings back, reducing a booking where fewer windows are free than
        // before.
        move_window_bookings(m, suspended_windows, window_bookings, true);
        m->tasks_running.increaseReal(tasks);
        if (node_usage == 3 || node_usage == 4) m->exclusive_use.setReal(1);
        m->steps_running.increaseReal(1);
        total += tasks;
    });
    // A step that got no windows back is not marked as booked.
    if (!window_bookings.empty()) adapter_windows_booked = true;
    // Drops what is left, such as bookings on machines that the walk did not reach, so it cannot
    // leak into the next suspension.
    suspended_windows.clear();
    if (QxCluster* c = QxCluster::thisCluster()) {
        // A floating resource that no longer exists is passed over; the others are consumed under
        // the step's id, which is the key for their later release.
        for (const auto& [name, amount] : suspended_floating)
            if (QxResource* r = c->floating_resources.find(name.c_str())) r->consume(amount, id);
        if (!suspended_floating.empty()) c->publish_floating();
    }
    suspended_floating.clear();
    // The schedd, user, group and class running counts come back with the
    // step's move into the running queues (cm::enqueue_step_running).
    if (scheduler_type() == SchedulerTypes::BACKFILL) {
        for (LimitRec* r : {static_cast<LimitRec*>(user_rec), static_cast<LimitRec*>(group_rec)})
            if (r) r->cur_total_tasks.increaseReal(total);
        if (class_user_rec) {
            // Unlike the other records, this one gets its running-step count back here as well as
            // its tasks.
            class_user_rec->steps_running.increaseReal(1);
            class_user_rec->cur_total_tasks.increaseReal(total);
        }
        if (class_rec) class_rec->cur_total_tasks.increaseReal(total);
    }
    preempted_resources_released = false;
}

// Writes log lines only and changes no counts. The figures are worked out afresh from the node
// usages.
void cmStep::log_preempted_resources() {
    static const char* const fn = "void cmStep::log_preempted_resources()";
    const unsigned mask = D_NEGOTIATE;
    int total = 0;
    std::vector<std::pair<std::string, int>> per_machine;
    each_usage(this, fn, [&](Node&, NodeMachineUsage&, cmMachine* m, int tasks) {
        total += tasks;
        // Usages on the same machine are merged: 2 tasks from one and 3 from another are logged as
        // a single entry of 5. The return leaves the callback once a match is found.
        for (auto& e : per_machine)
            if (e.first == m->name().c_str()) return void(e.second += tasks);
        per_machine.emplace_back(m->name().c_str(), tasks);
    });
    const char* sid = id.c_str();
    // Missing records become empty text, so that no null pointer reaches a %s.
    const char* schedd = schedd_machine ? schedd_machine->name().c_str() : "";
    const char* user = user_rec ? user_rec->name : "";
    const char* group = group_rec ? group_rec->name : "";
    const char* cls = class_rec ? class_rec->name : "";
    dprintfx(mask, 0, "PMPT LOG: %s RELEASE %d step(s) scheduled in schedd machine %s\n", sid, 1, schedd);
    dprintfx(mask, 0, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user record (%s)\n", sid, 1, total, user);
    dprintfx(mask, 0, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in group record (%s)\n", sid, 1, total,
             group);
    dprintfx(mask, 0, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in user class record (%s, %s)\n", sid, 1,
             total, user, cls);
    dprintfx(mask, 0, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in class record (%s)\n", sid, 1, total,
             cls);
    // The first task of the first node stands for the whole step here; a step without one logs no
    // consumable resources.
    Node* first = nodes.at(0);
    Task* task = first ? first->tasks.at(0) : nullptr;
    if (task) {
        dprintfx(mask, 0, "PMPT LOG: %s PREEMPTED, consumable resources released\n", sid);
        string text;
        UiLink<QxResourceReq>* rc = nullptr;
        for (QxResourceReq* r = task->resource_reqs.next(rc); r; r = task->resource_reqs.next(rc))
            text += string::format("%s(%lld) ", r->name.c_str(), static_cast<long long>(r->amount * total));
        // Amounts are scaled by the total task count: a requirement of 2 with 6 tasks is logged as
        // 12.
        dprintfx(mask, 0, "PMPT LOG: %s RELEASE %s\n", sid, text.c_str());
    }
    for (const auto& [machine, tasks] : per_machine) {
        dprintfx(mask, 0, "PMPT LOG: %s RELEASE resources in MACHINE %s\n", sid, machine.c_str());
        dprintfx(mask, 0, "PMPT LOG: %s RELEASE %d running step(s), %d total tasks in MACHINE %s\n", sid, 1, tasks,
                 machine.c_str());
        UiLink<QxNetworkUsage>* nc = nullptr;
        for (QxNetworkUsage* u = network_usages.list.next(nc); u; u = network_usages.list.next(nc))
            dprintfx(mask, 0, "PMPT LOG: %s RELEASE Network %llu in MACHINE %s\n", sid, u->network_id,
                     machine.c_str());
    }
}

// Tests for room without booking anything, so the caller must keep the queues locked until resume
// has taken the resources.
bool cmStep::resumable() {
    if (state != PREEMPTED || !preemptedStepStartable()) return false;
    // Starts true and can only fall to false; the walk cannot be stopped early, so the remaining
    // machines are still visited after a failure.
    bool room = true;
    each_usage(this, "bool cmStep::resumable()", [&](Node&, NodeMachineUsage&, cmMachine* m, int tasks) {
        MachineWriteGuard g(m, "bool cmStep::resumable()");
        RunClassRec* r = m->get_runclass(class_rec);
        // With 8 initiators at most and 5 in use, a step with 4 tasks does not fit, as 3 < 4. A
        // machine without a run class for the step's class also refuses.
        if (!r || r->max_initiators - r->count.getReal() < tasks) room = false;
        // Someone else's exclusive use blocks the resume; this step's own mark was cleared when
        // its resources were released.
        if (m->exclusive_use.getReal() != 0) room = false;
        if (!suspended_windows_free_on(this, m)) room = false;
    });
    if (QxCluster* c = QxCluster::thisCluster()) {
        for (const auto& [name, amount] : suspended_floating) {
            QxResource* r = c->floating_resources.find(name.c_str());
            // A resource that has disappeared does not block, which matches the resume passing
            // over it.
            if (r != nullptr && r->available() < amount) room = false;
        }
    }
    return room;
}

// The caller must hold the queues and the step, as the test and the resume have to see the same
// counts. Returns false, with the step unchanged, if it cannot resume now.
bool resume_preempted_step(cmStep* step) {
    holds::queues_and_step(step, __PRETTY_FUNCTION__);
    if (step->state != Step::PREEMPTED) return false;
    if (!step->resumable()) {
        dprintfx(D_NEGOTIATE, 0, "BF PR: preempted step %s cannot resume yet.\n", step->id.c_str());
        return false;
    }
    dprintfx(D_QUEUES, 0, "BF PR: resuming preempted step %s\n", step->id.c_str());
    step->preempted_by_text = "N/A";
    const int now = static_cast<int>(::time(nullptr));
    // One clock reading serves both fields, so the history line shows the same time twice.
    step->hist_preempt_time = now;
    step->hist_resume_time = now;
    step->last_preempt_event = 1;
    step->preempt_source = 1;
    // Must follow the assignments above, since the line is built from those fields. An earlier "R"
    // line at the end of the history is replaced.
    step->generatePreemptionLog();
    step->resume();
    return true;
}
