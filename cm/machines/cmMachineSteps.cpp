// cmMachine step trees, schedd verification, and what the machine knows of reservations.
#include <climits>
#include <ctime>

#include <optional>

#include "cm/base/ProcessView.h"
#include "cm/base/ReservationRef.h"
#include "cm/base/Services.h"
#include "cm/machines/PlacedSteps.h"
#include "cm/machines/cmMachine.h"
#include "config/QxClusterConfig.h"
#include "job/model/LockForms.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockGuard.h"
#include "thread/HotChecks.h"

namespace {
using StepTree = BTreeManager<cmStep, cmStep>;

// Inserts under the caller's lock of the tree's machine: 1 inserted.
int fileInto(StepTree& t, cmStep* step) {
    // The tree lock is taken inside the machine lock that the caller holds. Keep this order in new
    // code: machine first, then tree.
    WriteGuard g(t.lock, "cmMachine step tree");
    return t.do_enqueue_scratch(step, step);
}

int takeFrom(StepTree& t, cmStep* step) {
    WriteGuard g(t.lock, "cmMachine step tree");
    return t.do_dequeue_scratch(step);
}

// Files the step in the given tree of this machine, then in machine_steps of each machine the step
// runs on. The return value tells only about the given tree; what happens on the run machines does
// not change it.
int enqueueInto(cmMachine& m, StepTree& t, cmStep* step, const char* fn) {
    PlacedSteps* steps = PlacedSteps::current();
    auto place = [&](cmMachine& rm) {
        // The id is appended only when the tree reports an insertion, so the machine's list of
        // step ids follows its tree.
        if (fileInto(rm.machine_steps, step)) rm.append_step(steps->base(step)->id);
        // A resumed step stays known as suspended until it is back in the tree,
        // so a startd report in between does not find it placed nowhere.
        if (!rm.suspended_steps.empty()) rm.suspended_steps.erase(steps->base(step)->id.c_str());
    };
    const int n = steps->runMachineCount(step);
    int rc;
    // The first index the loop below still has to place. With three run machines and this one
    // first, the loop handles 1 and 2; if another machine is first, from stays 0 and the loop
    // handles all three.
    int from = 0;
    {
        // The block ends this hold before the loop locks any other machine, so two machine locks
        // are never held together here. It also lets the loop lock this machine again if it stands
        // later in the step's list.
        WriteGuard ml(m.lock(), fn);
        rc = fileInto(t, step);
        // The step's first machine is mostly this one: it is placed under
        // the lock already held instead of taking it again.
        if (n > 0 && steps->runMachine(step, 0) == &m) {
            dprintfx(D_LOCKING, 0, "%s: Requesting lock for cm_machine[%d].\n", fn, 0);
            place(m);
            from = 1;
        }
    }
    for (int i = from; i < n; ++i) {
        cmMachine* rm = steps->runMachine(step, i);
        // An entry without a machine is passed over; the rest of the list is still placed.
        if (!rm) continue;
        dprintfx(D_LOCKING, 0, "%s: Requesting lock for cm_machine[%d].\n", fn, i);
        WriteGuard rl(rm->lock(), fn);
        place(*rm);
    }
    return rc;
}

// The three globals are set before qxexcept so that it finds the place and exit code of this
// error. The abort keeps the noreturn promise should qxexcept come back.
[[noreturn]] void invalidEntry(int line, const char* what, const void* s, const void* a, const void* b) {
    _qxexcept_File = "cm/cmMachine";
    _qxexcept_Line = line;
    _qxexcept_Exit = 1;
    qxexcept(what, s, a, b);
    abort();
}

// A null reservation gives an empty string, so callers can pass the result to a log line without a
// test.
string resId(const cmReservation* r) {
    return r ? Services::current().reservations->id(r) : string();
}

string cutOccurrence(const string& id) {
    return Services::current().reservations->cut_occurrence_id(id);
}

const char* const kVerifySteps = "void cmMachine::verify_steps()";

// Copies the tree into a list so that callers can lock, log and skip steps without holding the
// tree lock. The list holds bare pointers. runningStepsEndtime and runningBoundSteps call this
// with the machine lock held, which keeps enqueueInto from changing the tree meanwhile, because it
// writes machine_steps under that same lock.
std::vector<cmStep*> machineStepList(cmMachine& m) {
    std::vector<cmStep*> out;
    // The walk keeps its position in this local object and not in the tree, so several readers can
    // walk the tree at once under the read lock.
    StepTree::PathVector pv(0, 5);
    ReadGuard g(m.machine_steps.lock, "cmMachine machine_steps walk");
    for (void* s = m.machine_steps.path.locate_first(pv); s; s = m.machine_steps.path.locate_next(pv))
        out.push_back(static_cast<cmStep*>(s));
    return out;
}
}  // namespace

// ---- step trees --------------------------------------------------------------------

int cmMachine::enqueue_running(cmStep* step) {
    // A null step is refused with 0 before any lock is taken; enqueue_pending does the same.
    return step ? enqueueInto(*this, running_steps, step, "int cmMachine::enqueue_running(cmStep*)") : 0;
}

int cmMachine::enqueue_pending(cmStep* step) {
    return step ? enqueueInto(*this, pending_steps, step, "int cmMachine::enqueue_pending(cmStep*)") : 0;
}

// Takes the step out of running_steps alone. The entries that enqueueInto made in machine_steps,
// here and on the step's other machines, are left in place.
int cmMachine::dequeue_running(cmStep* step) {
    if (!step) return 0;
    WriteGuard ml(lock(), "int cmMachine::dequeue_running(cmStep*)");
    return takeFrom(running_steps, step);
}

// The counterpart for pending_steps, with the same limit: machine_steps is not touched.
int cmMachine::dequeue_pending(cmStep* step) {
    if (!step) return 0;
    WriteGuard ml(lock(), "int cmMachine::dequeue_pending(cmStep*)");
    return takeFrom(pending_steps, step);
}

// Marks a step as still to be confirmed; verify_steps terminates those that keep the mark. The two
// extra pointers give it the same parameters as the scan callback add_verify_steps, but they carry
// nothing here and must be null.
void cmMachine::set_verify_on(cmStep* step, void* a, void* b) {
    if (!step || a || b) invalidEntry(__LINE__, "Invalid entry to set_verify_on (%p %p %p).", step, a, b);
    const char* fn = "static void cmMachine::set_verify_on(cmStep*, void*, void*)";
    // Callers hold "Update Queues" for write and the schedd machine's lock:
    // every other taker of a step lock under a machine lock is kept out, so
    // this hold stays out of the lock-order stack.
    Step* base = PlacedSteps::current()->base(step);
    ScopedLock g(base->stepLock(), LockMode::WriteOutOfPlace, fn, lock_forms::kStepQuiet, base->id.c_str(), __LINE__);
    PlacedSteps::current()->setVerify(step, true);
}

// Takes the mark away, so that verify_steps passes the step over. As in set_verify_on, a null step
// or a non-null extra argument is fatal.
void cmMachine::set_verify_off(cmStep* step, void* a, void* b) {
    if (!step || a || b) invalidEntry(__LINE__, "Invalid entry to set_verify_off (%p %p %p).", step, a, b);
    const char* fn = "static void cmMachine::set_verify_off(cmStep*, void*, void*)";
    // Callers hold "Update Queues" for write and the schedd machine's lock:
    // every other taker of a step lock under a machine lock is kept out, so
    // this hold stays out of the lock-order stack.
    Step* base = PlacedSteps::current()->base(step);
    ScopedLock g(base->stepLock(), LockMode::WriteOutOfPlace, fn, lock_forms::kStepQuiet, base->id.c_str(), __LINE__);
    PlacedSteps::current()->setVerify(step, false);
}

// Callback for the scan in verify_steps: a carries the vector to fill and b must be null. It only
// collects, so the step path is not changed while it is being scanned.
void cmMachine::add_verify_steps(cmStep* step, void* a, void* b) {
    if (!step || !a || b) invalidEntry(__LINE__, "Invalid entry to add_verify_steps (%p %p %p).", step, a, b);
    const char* fn = "static void cmMachine::add_verify_steps(cmStep*, void*, void*)";
    PlacedSteps* steps = PlacedSteps::current();
    Step::writeLock(steps->base(step), fn, __LINE__);
    // The mark is read under the step's lock. The entry built here holds the step by reference, so
    // the pointer stays good after the scan has moved on and the lock is released.
    if (steps->verify(step)) static_cast<std::vector<PlacedStepRef>*>(a)->emplace_back(step, fn, kVerifySteps);
    Step::unlock(steps->base(step), fn, __LINE__);
}

// Terminates the steps of this machine's schedd that still carry the verify mark. It works in two
// passes: the scan collects references to marked steps, then each one is locked, checked again and
// ended. The caller must hold the queues lock, which is checked on entry.
void cmMachine::verify_steps() {
    ProcessView::requireQueues("void cmMachine::verify_steps()");
    const char* fn = kVerifySteps;
    std::vector<PlacedStepRef> marked;
    schedd_steppath.scan(add_verify_steps, &marked, nullptr);
    ProcessView* p = ProcessView::current();
    // Without a process view, or under another scheduler, the preemption handlers are not called
    // and their collection lock is not taken.
    const bool c = p && p->backfillScheduler();
    std::optional<WriteGuard> collection;
    // Taken before any step lock and kept over the whole loop, because the terminate handlers
    // expect both the collection's and the step's write locks to be held.
    if (c) collection.emplace(p->startPreemptCollectionLock(), fn);
    PlacedSteps* steps = PlacedSteps::current();
    for (PlacedStepRef& held : marked) {
        cmStep* step = held.get();
        Step* base = steps->base(step);
        Step::writeLock(base, fn, __LINE__);
        // A step that is Terminated already has left every queue: filing it
        // again would be fatal, so it is left as it is. A step that ended is
        // left too: its schedd drops a job once it has ended, and the ended
        // step stays listed here with its end until it is removed.
        // A step whose end its schedd reported, the update still to come,
        // was left out of the jobs for that end: the update ends it.
        const bool end_reported = Step::hasEnded(base->reported_state) && base->reported_state != base->state;
        if (base->state == Step::TERMINATED || Step::hasEnded(base->state) || end_reported)
            steps->setVerify(step, false);
        // The mark is read again because the step's lock was released after the scan, and because
        // the test above may just have cleared it.
        if (steps->verify(step)) {
            // The order matters: the step leaves its queue, is terminated, and is queued again
            // afterwards, so terminate does not run on a step that is still queued.
            if (p) p->dequeueStep(step);
            steps->terminate(step);
            int position = 0;
            // The position returned here is handed to post_terminate_success, which runs only
            // after the step has been queued again.
            if (c) position = Services::current().preemption->terminate_success(step);
            if (p) p->enqueueStep(step);
            if (c) Services::current().preemption->post_terminate_success(step, position);
        }
        Step::unlock(base, fn, __LINE__);
        // Given back only after the unlock: if this were the last reference, the step and the lock
        // inside it would be gone before the unlock could use them.
        held.reset();
    }
    // Released before the machine lock is taken, so the two are never nested here.
    collection.reset();
    WriteGuard ml(lock(), fn);
    // Cleared last, under the machine's write lock, once every marked step has been dealt with.
    clearFlag(SEND_ALL_ACTIVE);
}

// ---- reservations ----------------------------------------------------------------

void cmMachine::addReservation(cmReservation* r) {
    const char* n = name().c_str();
    if (!r) {
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", n);
        return;
    }
    // Machine lock first, then the tree's lock; removeReservation and requeueReservation take them
    // in the same order, and a different order in one of them could deadlock.
    WriteGuard ml(lock(), "void cmMachine::addReservation(cmReservation*)");
    WriteGuard tl(reservation_path.lock, "void cmMachine::addReservation(cmReservation*)");
    // The lookup hands over a counted reference, which adopt takes charge of so that it is given
    // back. A reservation already in the tree is reported and left alone, so adding it twice does
    // not give two entries.
    if (ReservationRef found = ReservationRef::adopt(reservation_path.do_find(r), nullptr)) {
        found.reset();
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
                 "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to reservation_path of machine %s(%s).\n",
                 resId(r).c_str(), n, "OK");
        return;
    }
    const int ok = reservation_path.do_enqueue(r, r);
    dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
             "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine %s(%s).\n",
             resId(r).c_str(), n, ok ? "OK" : "FAILED");
}

void cmMachine::removeReservation(cmReservation* r) {
    const char* n = name().c_str();
    if (!r) {
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", n);
        return;
    }
    WriteGuard ml(lock(), "void cmMachine::removeReservation(cmReservation*)");
    WriteGuard tl(reservation_path.lock, "void cmMachine::removeReservation(cmReservation*)");
    // Looked up first so that a reservation which is not in the tree is logged and left, without a
    // dequeue being tried.
    ReservationRef found = ReservationRef::adopt(reservation_path.do_find(r), nullptr);
    if (!found) {
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
                 "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path of machine %s.\n",
                 resId(r).c_str(), n);
        return;
    }
    // Only the lookup's own reference is given back here; the tree's is a matter for the dequeue
    // below. The log line after the dequeue still reads r, so the caller needs a hold on it beyond
    // the tree's.
    found.reset();
    const int ok = reservation_path.do_dequeue(r);
    dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
             "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of machine %s(%s).\n",
             resId(r).c_str(), n, ok ? "OK" : "FAILED");
}

// Puts a reservation in its right place after its sort key has changed. An ordinary dequeue
// searches by key and could miss the entry, so the tree is emptied and filled again. With A, B and
// r in it, A and B go to keep and r to old; A and B are filed again, then r under its new key.
void cmMachine::requeueReservation(cmReservation* r) {
    const char* n = name().c_str();
    if (!r) {
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION, "RES: cmMachine::requeueReservation: machine %s: cm_res==NULL\n", n);
        return;
    }
    WriteGuard ml(lock(), "void cmMachine::requeueReservation(cmReservation*)");
    WriteGuard tl(reservation_path.lock, "void cmMachine::requeueReservation(cmReservation*)");
    // The key changed: find the entry by identity, not by the new key.
    bool listed = false;
    // The walk compares addresses and uses the tree's own cursor, which the write lock held here
    // keeps to this thread.
    for (void* x = reservation_path.path.locate_first(); x; x = reservation_path.path.locate_next())
        if (x == r) listed = true;
    if (listed) {
        // Take the entry out by rebuilding the tree without it; the old
        // tree's references are given back once the new one holds its own.
        std::vector<ReservationRef> keep;
        ReservationRef old;
        for (void* x = reservation_path.path.locate_first(); x; x = reservation_path.path.locate_next()) {
            ReservationRef held = ReservationRef::adopt(static_cast<cmReservation*>(x), nullptr);
            if (x == r)
                old = std::move(held);
            else
                keep.push_back(std::move(held));
        }
        // The entries outlive the clearing because keep and old have taken over the references the
        // tree held.
        reservation_path.do_clear();
        for (ReservationRef& k : keep) {
            reservation_path.do_enqueue(k.get(), k.get());
            // Given back one at a time, after the enqueue above has put the entry into the tree
            // again.
            k.reset();
        }
        old.reset();
        dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
                 "RES: cmMachine::requeueReservation: reservation %s has been dequeued from reservation_path of machine %s.\n",
                 resId(r).c_str(), n);
    }
    // Also reached when the reservation was not listed, so a requeue then acts as a plain add. The
    // old reference is gone by now, so the caller must hold one of its own.
    reservation_path.do_enqueue(r, r);
    dprintfx(D_QUEUE_DUMP, D2_RESERVATION,
             "RES: cmMachine::requeueReservation: reservation %s has been enqueued to reservation_path of machine %s.\n",
             resId(r).c_str(), n);
}

// Finds when the last of the counted steps on this machine is expected to end; 0 means that no
// step counted. With a preemptable step ending at 1500 and another ending at 1000, ALL_STEPS gives
// 1500, and NONPREEMPTABLE_STEPS without a reservation gives 1000. The result also stays in
// latest_end_time, so a second call overwrites the first. The caller must hold the machine lock at
// least for read.
int cmMachine::runningStepsEndtime(StepSubset subset, cmReservation* r) {
    QX_REQUIRE_HOT(QX_REQUIRE_READ(lock(), "int cmMachine::runningStepsEndtime(StepSubset, cmReservation*)"));
    latest_end_time = 0;
    // Both sides are compared after the occurrence part has been cut off, so a step bound to one
    // occurrence counts as bound to the whole reservation.
    const string rid = r ? cutOccurrence(resId(r)) : string();
    std::vector<cmStep*> steps = machineStepList(*this);
    if (steps.empty()) {
        dprintfx(0, D2_RESERVATION, "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
                 name().c_str());
        return 0;
    }
    if (r)
        dprintfx(0, D2_RESERVATION, "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
                 rid.c_str());
    services::Reservations& a = *Services::current().reservations;
    PlacedSteps* placed = PlacedSteps::current();
    for (cmStep* step : steps) {
        Step* s = placed->base(step);
        // A step bound to this very reservation does not stand in its way, so its end time is left
        // out whatever the subset.
        if (r && !s->reservation_id.empty() && cutOccurrence(s->reservation_id) == rid) {
            dprintfx(0, D2_RESERVATION, "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this reservation %s.\n",
                     s->id.c_str(), rid.c_str());
            continue;
        }
        // Preemptable steps are passed over only if no reservation is given or its state is 0. For
        // a reservation in another state they count like the rest, even with NONPREEMPTABLE_STEPS.
        if (subset == NONPREEMPTABLE_STEPS && s->preemptable && (!r || a.state(r) == 0)) {
            dprintfx(0, D2_RESERVATION, "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n",
                     s->id.c_str());
            continue;
        }
        latest_end_time = std::max(latest_end_time, placed->expectedEndTime(step));
    }
    dprintfx(0, D2_RESERVATION, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
             name().c_str(), static_cast<int>(subset), latest_end_time);
    return latest_end_time;
}

// Rates the machine for a reservation from begin to end, and leaves the rating in res_prio as well
// as returning it. The checks run from the hardest obstacle down: reservations not permitted,
// overlap with another reservation, overlap with running steps, free. It takes the write lock
// because it also sets res_already_reserved and latest_end_time.
cmMachine::RESPrio cmMachine::availableForReservation(int begin, int end, cmReservation* r, RESPrio prio) {
    const char* fn = "cmMachine::availableForReservation";
    if (r) dprintfx(0, D2_RESERVATION, "RES: cmMachine::availableForReservation: existing_res=%s\n", resId(r).c_str());
    WriteGuard ml(lock(), "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)");
    // Set ahead of the checks, so that the early return below leaves the member and the return
    // value in agreement.
    res_prio = RES_NOT_PERMITTED;
    // Each evaluation rates anew: a mark left from another reservation's
    // evaluation would rank the machine first.
    res_already_reserved = 0;
    latest_end_time = 0;
    if (!get_reservation_permitted()) {
        dprintfx(0, D2_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
                 name().c_str());
        return RES_NOT_PERMITTED;
    }
    services::Reservations& a = *Services::current().reservations;
    // This only sets the mark; the rating goes on, and a machine the reservation already holds can
    // still come out as overlapping.
    if (r && a.has_machine_index(r, machine_index)) {
        dprintfx(0, D2_RESERVATION, "RES: %s: machine %s is already reserved by reservation %s.\n", fn, name().c_str(),
                 resId(r).c_str());
        res_already_reserved = 1;
    }
    // Neither begin nor end is passed here: the answer rests on what reservation_use already
    // records. This test comes before the one on steps, so a machine with both kinds of overlap is
    // rated RES_OVERLAP.
    if (!reservation_use.testVirtual(1, 1)) {
        dprintfx(0, D2_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: Resource status: %s\n", name().c_str(),
                 static_cast<string>(reservation_use).c_str());
        dprintfx(0, D2_RESERVATION, "RES: cmMachine::availableForReservation: machine %s has overlap reservation in begin_time=%d end_time=%d\n",
                 name().c_str(), begin, end);
        res_prio = RES_OVERLAP;
    } else if (begin < runningStepsEndtime(ALL_STEPS, r)) {
        QxClusterConfig* c = QxConfig::this_cluster;
        // Without a cluster configuration the admin-only rating cannot be reached.
        const bool high = c && c->reservation_priority() == 1;
        // Example: begin is 1000 and the last step ends at 1200, so there is an overlap. If the
        // nonpreemptable steps end by 900, an admin-only request gets RES_ADMIN_ONLY; if they end
        // at 1100, it gets RES_STEPS_OVERLAP. A begin equal to the end time counts as no overlap
        // in both comparisons. This second call replaces latest_end_time with the nonpreemptable
        // value.
        if (prio == RES_ADMIN_ONLY && high && begin >= runningStepsEndtime(NONPREEMPTABLE_STEPS, r)) {
            res_prio = RES_ADMIN_ONLY;
            dprintfx(0, D2_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by QX admin only.\n",
                     name().c_str());
        } else {
            res_prio = RES_STEPS_OVERLAP;
            dprintfx(0, D2_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with running steps.\n",
                     name().c_str());
        }
    } else {
        // Also the result when no step counts: the end time is then 0, and a begin of 0 or later
        // is not below it.
        res_prio = RES_FREE;
    }
    return static_cast<RESPrio>(res_prio);
}

// Tells whether a step on this machine is bound to the given reservation, stopping at the first
// one found. Occurrence parts are cut from both ids, so any occurrence matches; steps without a
// reservation id never do.
bool cmMachine::runningBoundSteps(string reservation_id) {
    WriteGuard ml(lock(), "bool cmMachine::runningBoundSteps(string)");
    std::vector<cmStep*> steps = machineStepList(*this);
    if (steps.empty()) {
        dprintfx(0, D2_RESERVATION, "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n",
                 name().c_str());
        return false;
    }
    const string want = cutOccurrence(reservation_id);
    PlacedSteps* placed = PlacedSteps::current();
    for (cmStep* step : steps)
        if (Step* s = placed->base(step); !s->reservation_id.empty() && cutOccurrence(s->reservation_id) == want) {
            dprintfx(0, D2_RESERVATION, "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
                     s->id.c_str(), want.c_str(), name().c_str());
            return true;
        }
    dprintfx(0, D2_RESERVATION, "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n", want.c_str(),
             name().c_str());
    return false;
}

// Says whether a reservation can start using the machine now, and if not, why. The startd is
// judged before the steps, so a drained machine that also runs a nonpreemptable step gives
// RES_DRAIN. Nothing on the machine is changed.
cmMachine::RESAvailability cmMachine::prepareForReservationUse() {
    const char* fn = "RESAvailability cmMachine::prepareForReservationUse()";
    const string& st = startd_state();
    if (!startd_runs_here) {
        dprintfx(0, D2_RESERVATION, "RES: %s: Startd is not configured to run on machine %s.\n", fn, name().c_str());
        return RES_STARTD_DOWN;
    }
    if (st == "Down") {
        dprintfx(0, D2_RESERVATION, "RES: %s: Startd is down on machine %s.\n", fn, name().c_str());
        return RES_STARTD_DOWN;
    }
    if (st == "Suspend") {
        dprintfx(0, D2_RESERVATION, "RES: %s: Startd is in suspend state on machine %s.\n", fn, name().c_str());
        return RES_SUSPEND;
    }
    if (st == "Flush") {
        dprintfx(0, D2_RESERVATION, "RES: %s: Startd is flushed on machine %s.\n", fn, name().c_str());
        return RES_FLUSH;
    }
    if (st == "Drain") {
        dprintfx(0, D2_RESERVATION, "RES: %s: Startd is draining or drained on machine %s.\n", fn, name().c_str());
        return RES_DRAIN;
    }
    // The loop does not stop at the first hit, so that every step in the way is logged.
    bool busy = false;
    PlacedSteps* placed = PlacedSteps::current();
    for (cmStep* step : machineStepList(*this)) {
        Step* s = placed->base(step);
        // A step bound to any reservation is passed over, not just one bound to a particular
        // reservation, because this method is not told which one is asking.
        if (!s->reservation_id.empty() || s->preemptable) continue;
        dprintfx(0, D2_RESERVATION, "RES: %s: Machine %s is running nonpreemptable step %s.\n", fn, name().c_str(), s->id.c_str());
        busy = true;
    }
    if (busy) return RES_NONPREEMPTABLE;
    dprintfx(0, D2_RESERVATION, "RES: %s: Machine %s is available for use by a reservation.\n", fn, name().c_str());
    return RES_AVAILABLE;
}

// Names the reservation that holds the machine in the given space, or gives an empty string. Three
// sources are asked in turn: the scheduler's plan for spaces above 0, the recorded holder, then
// the active reservations. A space of -1 gives an empty string at once.
string cmMachine::getOverlapReservationID(int space) {
    if (space == -1) return string();
    ProcessView* p = ProcessView::current();
    if (!p) return string();
    services::Reservations& a = *Services::current().reservations;
    // In a later space, the plan's entry that holds the machine there; else
    // the reservation set up or active that holds it now holds it in every
    // space up to its end.
    if (space > 0) {
        // An empty answer from the plan is not final: the search goes on with the present holder.
        string planned = Services::current().scheduling->reservation_in_space(space, this);
        if (!planned.empty()) return planned;
    }
    // The marking code names the holder of a machine it holds alone.
    if (reservation_use.getReal() > 0 && !reservation_handover && !reserved_by.empty()) return reserved_by;
    // Reached when no single holder is recorded or a handover is under way. The first active
    // reservation in tree order that lists this machine by name is taken, even if others list it
    // too.
    BTreeManager<cmReservation, cmReservation>& active = p->activeReservations();
    ReadGuard g(active.lock, "string cmMachine::getOverlapReservationID(int)");
    BTreeManager<cmReservation, cmReservation>::PathVector pv(0, 5);
    for (void* r = active.path.locate_first(pv); r; r = active.path.locate_next(pv))
        if (a.lists_machine(static_cast<cmReservation*>(r), name())) return resId(static_cast<cmReservation*>(r));
    return string();
}
