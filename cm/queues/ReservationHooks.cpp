// The step queues' reservation hooks, the unbinding of a step and the reservations' debug dump.
#include "cm/queues/ReservationHooks.h"

#include <ctime>
#include <fstream>

#include "cm/base/ProcessView.h"
#include "cm/base/ReservationRef.h"
#include "cm/base/SchedulerTypes.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/cmReservation.h"
#include "cm/steps/cmJob.h"
#include "log/Log.h"
#include "log/Printer.h"

namespace {

// The registry's reservation of that id, with a reference for the caller.
ReservationRef lookup(ProcessView& p, const string& id, const char* label) {
    // An empty id gives an empty reference without searching the registry, so callers handle "no
    // id" and "no such reservation" with the same test.
    if (id.empty()) return ReservationRef();
    return p.findReservation(id, label);
}

// Parks the step, which no reservation can take now, on the orphan path: an
// idle queued step is no longer queued meanwhile.
void orphan(ProcessView& p, cmStep* step, const string& message) {
    p.orphanSteps().enqueue(step, step);
    step->setMessages(message);
    step->consideredAt(::time(nullptr));
    // Only an idle step that carries the queued mark changes state. A step in another state keeps
    // it while it sits on the orphan path, and just its message and consideration time are
    // updated.
    if (step->state == Step::IDLE && (step->step_flags & cmStep::QUEUED_STEP)) {
        cmStep::change_state(step, Step::NOTQUEUED);
        dprintfx(0, D2_RESERVATION,
                 "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_NOTQUEUED.\n",
                 step->id.c_str());
    }
}

}  // namespace

// The checks run from the cheapest to the most specific: no id at all, soft binding, wrong
// scheduler, reservation not found, partition mismatch, then permission. The last three park the
// step through orphan() with a message that tells its owner why. A step that passes is handed to
// the reservation.
void enqueue_step_reservation(cmStep* step) {
    static const char* const fn = "void enqueue_step_reservation(cmStep*)";
    ProcessView* p = ProcessView::current();
    if (step == nullptr || p == nullptr) return;
    if (step->requested_reservation_id.empty() && step->reservation_id.empty()) return;
    // A softly bound step never reaches the orphan path from here. When its reservation cannot be
    // found, or the scheduler is another one, nothing is done at all.
    if (step->binding_method == Reservation::SOFT_BINDING) {
        // It stays in the ordinary queues, but the reservation lists it.
        if (!step->reservation_id.empty() && p->schedulerType() == SchedulerTypes::BACKFILL)
            if (ReservationRef r = lookup(*p, cut_occurrence_id(step->reservation_id, nullptr), fn))
                r->list_soft_step(step);
        return;
    }
    const char* id_text = step->id.c_str();
    // Both ids are dropped, not just skipped, so a later dequeue_step_reservation finds them empty
    // and has nothing to undo.
    if (p->schedulerType() != SchedulerTypes::BACKFILL) {
        step->requested_reservation_id = string();
        step->reservation_id = string();
        dprintfx(0, D2_RESERVATION,
                 "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n",
                 id_text, p->schedulerType() == SchedulerTypes::API ? "API" : "HOLD_AND_DEFER");
        return;
    }
    if (step->state == Step::TERMINATED)
        dprintfx(0, D2_RESERVATION, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n", id_text);
    // A request takes precedence: when both ids are set, the requested one is looked up and used
    // in the messages.
    const bool requesting = !step->requested_reservation_id.empty();
    const string id = requesting ? step->requested_reservation_id : step->reservation_id;
    dprintfx(0, D2_RESERVATION, requesting ? "RES: enqueue_step_reservation: step %s: requested_reservation_id = %s\n"
                                           : "RES: enqueue_step_reservation: step %s: reservation_id = %s\n",
             id_text, id.c_str());
    // An occurrence is found under the reservation's own id.
    ReservationRef r = lookup(*p, cut_occurrence_id(id, nullptr), fn);
    // The step keeps its ids while parked, because dequeue_step_reservation needs them to know
    // that the orphan path must be searched.
    if (!r) {
        dprintfx(0, D2_RESERVATION,
                 "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the "
                 "orphanpath.\n",
                 id.c_str(), id_text);
        orphan(*p, step, string::format("Reservation %s does not exist.\n", id.c_str()));
        return;
    }
    // A reservation counts as a Torrix one when it has a partition. Step and reservation must
    // agree on this, and a mismatch in either direction parks the step.
    const bool torrix_reservation = r->_reservation_zb_partition != nullptr;
    if (step->isTorrix() != torrix_reservation) {
        if (step->isTorrix()) {
            dprintfx(0, D2_RESERVATION,
                     "RES: enqueue_step_reservation: A ZB step can not be bound to non-ZB Reservation %s. Step %s has "
                     "been added to the orphanpath.\n",
                     id.c_str(), id_text);
            orphan(*p, step, string::format("This Torrix step cannot be bound to non-ZB reservation %s.\n", id.c_str()));
        } else {
            dprintfx(0, D2_RESERVATION,
                     "RES: enqueue_step_reservation: A non-ZB step can not be bound to ZB Reservation %s. Step %s has "
                     "been added to the orphanpath.\n",
                     id.c_str(), id_text);
            orphan(*p, step, string::format("This non-ZB step cannot be bound to Torrix reservation %s.\n", id.c_str()));
        }
        return;
    }
    // A step that already carries a reservation_id is bound, so it is only filed again and its
    // owner's permission is not asked for. canUse and bind_step are for a step that still has
    // nothing but a request.
    if (!step->reservation_id.empty()) {
        setStepBindMessage(id, step, r.get());
        r->enqueue_step(step);
        return;
    }
    // The owner is an empty name when the step has no job or the job no credential; canUse then
    // decides on that empty name.
    const string owner = step->cm_job && step->cm_job->credential ? step->cm_job->credential->uname : string();
    if (r->canUse(owner)) {
        setStepBindMessage(id, step, r.get());
        r->bind_step(step);
        return;
    }
    dprintfx(0, D2_RESERVATION,
             "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. Step %s has "
             "been added to the orphanpath.\n",
             owner.c_str(), id.c_str(), id_text);
    orphan(*p, step, string::format("The step owner %s has no permission to use reservation %s.\n", owner.c_str(), id.c_str()));
}

// Undoes enqueue_step_reservation by looking at the ids alone. A requested id that is still set is
// taken to mean that the step waits on the orphan path, and it is tested before reservation_id.
void dequeue_step_reservation(cmStep* step) {
    static const char* const fn = "void dequeue_step_reservation(cmStep*)";
    ProcessView* p = ProcessView::current();
    if (step == nullptr || p == nullptr) return;
    if (!step->requested_reservation_id.empty()) {
        // The result is only traced: a step that was not on the orphan path is no error here.
        const int rc = p->orphanSteps().dequeue(step);
        dprintfx(0, D2_RESERVATION,
                 "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the "
                 "orphanpath (rc=%d).\n",
                 step->id.c_str(), step->requested_reservation_id.c_str(), rc);
        step->clearMessages();
        return;
    }
    if (step->reservation_id.empty()) return;
    dprintfx(0, D2_RESERVATION, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n", step->id.c_str(),
             step->reservation_id.c_str());
    // The reservation may have gone, or never have been found, since the step was filed. In that
    // case the orphan path is the place to take the step from.
    if (ReservationRef r = lookup(*p, cut_occurrence_id(step->reservation_id, nullptr), fn)) {
        r->dequeue_step(step);
    } else {
        const int rc = p->orphanSteps().dequeue(step);
        dprintfx(0, D2_RESERVATION,
                 "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the "
                 "orphanpath (rc=%d).\n",
                 step->reservation_id.c_str(), step->id.c_str(), rc);
    }
    // Drops the text that the enqueue hook left on the step, which would otherwise still describe
    // a reservation it is no longer filed under.
    step->clearMessages();
}

void unbind_step(cmStep* step) {
    static const char* const fn = "void unbind_step(cmStep*)";
    if (step == nullptr) {
        dprintfx(0, D2_RESERVATION, "RES: unbind_step: cm_step==NULL\n");
        return;
    }
    // The messages and the open request go first, so they are cleared even for a step that was
    // never bound to a reservation.
    step->clearMessages();
    step->requested_reservation_id = string();
    ProcessView* p = ProcessView::current();
    if (step->reservation_id.empty() || p == nullptr) return;
    if (ReservationRef r = lookup(*p, cut_occurrence_id(step->reservation_id, nullptr), fn)) {
        dprintfx(0, D2_RESERVATION, "RES: unbind_step: Unbind step %s from reservation %s.\n", step->id.c_str(),
                 step->reservation_id.c_str());
        // The reservation sees the step with its reservation_id still set; the id is emptied only
        // after this call and after the traces that print it.
        r->unbind_step(step);
    } else {
        dprintfx(0, D2_RESERVATION, "RES: unbind_step: step %s: reservation %s does not exist.\n", step->id.c_str(),
                 step->reservation_id.c_str());
    }
    // Emptied whether or not the reservation was found, so the queue hooks do not look for it
    // again.
    step->reservation_id = string();
}

void print_cmReservation(const char* path) {
    static const char* const fn = "void print_cmReservation(char*)";
    ProcessView* p = ProcessView::current();
    // Without the dump flag the function returns before the file is opened, so an earlier dump at
    // that path stays as it was.
    if (!(Printer::defPrinter() && (Printer::defPrinter()->flags() & D_DUMPS)) || !p || !path) return;
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    BTreeManager<cmReservation, string>& registry = p->reservations();
    // The read lock is held over the whole scan, so reservations cannot be added or removed
    // between two entries of the dump.
    ReadGuard g(registry.lock, fn);
    SimpleVector<BT_Path::PList> pv(0, 5);
    // The callback captures nothing, as the scan takes a plain function and two pointers; the
    // stream therefore travels as the first pointer and is cast back inside.
    registry.do_scan(
        pv,
        [](cmReservation* r, void* stream, void*) {
            string text;
            r->to_string(text);
            text = text + "\n";
            static_cast<std::ofstream*>(stream)->write(text.c_str(), text.length());
        },
        &out, nullptr);
    out.close();
}
