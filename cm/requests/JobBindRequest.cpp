// The bind request: steps bound to a reservation or unbound, re-queued and their schedds told.
#include "cm/requests/JobBindRequest.h"

#include "api/QxReservation.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/queues/ReservationHooks.h"
#include "cm/requests/ReservationSelection.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/cmReservation.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "job/reservation/ReservationRequests.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

namespace {

// Binds the named steps to a reservation or unbinds them. do_command decodes the record, settles
// who asks and, for a bind, lets check_reservation find the reservation and fix the binding
// method; the answer goes out before the steps are collected. check_step then judges each step,
// and process_step changes those that passed while the queue lock is held. The members
// reservation_, binding_method_, unbind_ and admin_ carry the result of the first stage to the
// per-step methods.
constexpr const char* kFn = "RES: JobBindInboundTransaction::do_command";
constexpr const char* kRelease = "virtual JobBindInboundTransaction::~JobBindInboundTransaction()";
constexpr int kCantTransmit = -5, kUnknown = -17, kNoPermission = -19, kEnded = -21;

// Asked twice for a bind: in check_reservation before the answer, and again in do_command under
// the queue lock.
bool ended(int state) { return state == RESERVATION_CANCEL || state == RESERVATION_COMPLETE; }

}  // namespace

JobBindInboundTransaction::JobBindInboundTransaction(QxStream& s, Machine* peer) : UserCommand(s, peer) {}

JobBindInboundTransaction::~JobBindInboundTransaction() {
    reservation_.reset(kRelease);
    reservation_ = ReservationRef();
    // The tap does not depend on how the request ended, so a refused one causes it too; p is null
    // when there is no ProcessView.
    if (ProcessView* p = ProcessView::current()) p->tapNegotiatorThread();
}

void JobBindInboundTransaction::do_command() {
    dprintfx(D_QUEUES, D2_RESERVATION, "RES: Got JobBindCmd from API\n");
    dprintfx(0, D2_TRANSACTION, "@@@ JobBind\n");
    ProcessView* p = open_reservation_request("JobBindCmd");
    if (p == nullptr) return;
    QxBindParms parms;
    if (!decode_parms(parms)) {
        dprintfx(D_ALWAYS, 0, "RES: %s: Error found processing JobBindCmd command.\n", reservation_rc(kCantTransmit));
        answer(kCantTransmit);
        return;
    }
    // The base class's lists, which decide below which of the two scans run.
    job_list = parms.jobs;
    step_list = parms.steps;
    // Who asks is the connection's authenticated user, whatever the record says.
    identify_requester(nullptr);
    // Kept for check_reservation and check_step, which both let an administrator past their
    // permission tests.
    admin_ = requester_is_administrator();
    dprintfx(0, D2_RESERVATION, "RES: JobBindCmd: requestor=%s, isQXadmin=%d, securityId=%s\n", user_name.c_str(),
             admin_ ? 1 : 0, user_name.c_str());
    reservation_id_ = parms.reservation_id;
    unbind_ = parms.unbind;
    binding_method_ = parms.binding_method;
    // An unbind skips check_reservation, so reservation_ stays empty and the step gives up
    // whatever reservation it has, not one named by the request.
    if (unbind_) {
        dprintfx(0, D2_RESERVATION, "RES: JobBindCmd: Unbind Request\n");
    } else {
        dprintfx(0, D2_RESERVATION, "RES: JobBindCmd: Bind Request to Reservation %s\n", reservation_id_.c_str());
        if (int rc = check_reservation(); rc != 0) {
            answer(rc);
            return;
        }
    }
    // A 0 tells that the request was accepted, not that a step was bound. An end of the
    // reservation noticed further down comes too late for the answer and is only logged.
    answer(0);
    StepRefList steps;
    if (job_list.size() > 0) scan_cmdjoblist(&steps);
    if (step_list.size() > 0) scan_cmdsteplist(&steps);
    UpdateQueuesGuard q(kFn);
    // The reservation may have been cancelled or completed after check_reservation let go of its
    // lock, so the state is read again now that the queues are held.
    if (!unbind_ && reservation_) {
        const int state = reservation_state_of(*reservation_, kFn);
        if (ended(state)) {
            dprintfx(D_QUEUES, D2_RESERVATION,
                     "RES: JobBindInboundTransaction::do_command: Reservation %s is in %s state. The bind request is "
                     "ignored.\n",
                     reservation_id_.c_str(), reservation_state(state));
            // This way out skips process_step_list, so the references of the collected steps are
            // given up here before the list is emptied.
            release_refs(&steps);
            steps.clear();
            return;
        }
    }
    // Both work on the list before process_step_list walks it, so that the pass sees the list as
    // they leave it.
    check_for_coschedule_steps(&steps);
    check_for_recurring_steps(&steps);
    process_step_list(&steps);
    steps.clear();
}

int JobBindInboundTransaction::check_reservation() {
    static const char* const fn = "int JobBindInboundTransaction::check_reservation()";
    // An empty id is refused before the registry is searched.
    if (reservation_id_.empty()) return kUnknown;
    const char* rc_text = reservation_rc(kUnknown);
    // Stays -1 for an id that names no occurrence, which makes both occurrence tests below pass.
    int occurrence = -1;
    // The registry knows a recurring reservation by its base id, never by one of its occurrences.
    const string base = cut_occurrence_id(reservation_id_, &occurrence);
    reservation_ = ProcessView::current()->findReservation(base, fn);
    if (!reservation_) {
        dprintfx(0, D2_RESERVATION, "RES: JobBindCmd: %s: Reservation %s does not exist.\n", rc_text,
                 reservation_id_.c_str());
        return kUnknown;
    }
    // The reference in reservation_ keeps the object alive, so r can be used after the read lock
    // is gone.
    cmReservation& r = *reservation_;
    int state, mode, current;
    {
        // The three values are copied under one lock, so they belong together and the tests and
        // log lines below need not hold it.
        ReadGuard g(r.lock(), fn);
        state = r.state;
        mode = r.mode;
        // The current occurrence is the first-occurrence object's; the recurring reservation itself carries none.
        current = r.first_occurrence != nullptr ? r.first_occurrence->occurrence_id : r.occurrence_id;
    }
    // With current at 3, occurrence 2 is refused as past, while 3 and 5 go on to the next test.
    if (occurrence >= 0 && occurrence < current) {
        dprintfx(0, D2_RESERVATION, "RES: JobBindCmd: %s: Reservation %s has passed, current occurrence is %d \n",
                 rc_text, reservation_id_.c_str(), current);
        return kUnknown;
    }
    // An id without an occurrence may name either kind of reservation; one with an occurrence
    // needs a recurring one.
    if (occurrence >= 0 && !r.recurring) {
        dprintfx(0, D2_RESERVATION, "RES: JobBindCmd: %s: Reservation %s is not recurring reservation. \n", rc_text,
                 reservation_id_.c_str());
        return kUnknown;
    }
    // Tested before the permission, so a user without access to an ended reservation gets -21 and
    // not -19.
    if (ended(state)) {
        dprintfx(0, D2_RESERVATION, "RES: JobBindCmd: %s: reservation %s is in the %s state.\n",
                 reservation_rc(kEnded), reservation_id_.c_str(), reservation_state(state));
        return kEnded;
    }
    if (!admin_ && !r.canUse(user_name)) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: %s: %s has no permission to bind steps to reservation %s.\n",
                 reservation_rc(kNoPermission), user_name.c_str(), reservation_id_.c_str());
        return kNoPermission;
    }
    // A method of 0 means the request named none, and the reservation's mode decides: soft when
    // its bit is set, else firm. This has to be settled before the steps are collected, since
    // check_step compares the method with that of each step.
    if (binding_method_ == 0)
        binding_method_ = (mode & Reservation::SOFT_BINDING) ? Reservation::SOFT_BINDING : Reservation::FIRM_BINDING;
    return 0;
}

int JobBindInboundTransaction::check_step(cmStep* step) {
    const char* id = step->id.c_str();
    if (!admin_ && check_permission(user_name.c_str(), step) == 0) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: %s has no permission to bind or unbind step %s.\n", user_name.c_str(),
                 id);
        return 0;
    }
    if (!unbind_) {
        // Only a bind needs an idle-like step; an unbind is measured against the finished states
        // at the end.
        if (!Step::isIdleLike(step->state)) {
            dprintfx(D_ALWAYS, 0,
                     "RES: JobBindCmd: step %s(STATE:%s) is not in an idle-like state. Bind request is ignored.\n", id,
                     Step::stateName(step->state));
            return 0;
        }
        // Both must match to be refused. A step bound firmly to the same reservation passes when
        // the request asks for a soft binding, and is bound anew with the other method.
        if (strcmpx(step->reservation_id.c_str(), reservation_id_.c_str()) == 0 &&
            step->binding_method == binding_method_) {
            dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: step %s is already bound to reservation %s. Bind request is ignored.\n",
                     id, reservation_id_.c_str());
            return 0;
        }
        // Also catches a request that named no method and took the soft one from the reservation's
        // mode.
        if (step->recurring && binding_method_ == Reservation::SOFT_BINDING) {
            dprintfx(D_ALWAYS, 0,
                     "RES: JobBindCmd: step %s is recurring step, can NOT soft binding to reservation %s. Bind request "
                     "is ignored.\n",
                     id, reservation_id_.c_str());
            return 0;
        }
    } else if (step->requested_reservation_id.empty() && step->reservation_id.empty()) {
        // Reached only when both ids are empty: a step that has merely requested a reservation can
        // be unbound too.
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: step %s is not bound to any reservation. Unbind request is ignored.\n",
                 id);
        return 0;
    }
    if (step->_scale_across_step_data != nullptr) {
        dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: Reservation binding is not supported for scale-across step %s.\n", id);
        return 0;
    }
    if (!unbind_) {
        // The step and the reservation must be of the same kind: both or neither passes, and each
        // mixed pair is refused with its own message.
        const bool torrix_step = step->isTorrix();
        const bool torrix_reservation = reservation_ && reservation_->_reservation_zb_partition != nullptr;
        if (torrix_step && !torrix_reservation) {
            dprintfx(0, D2_RESERVATION,
                     "RES: JobBindCmd: Not binding ZB step %s to non-ZB reservation %s. Bind request is ignored.\n", id,
                     reservation_id_.c_str());
            return 0;
        }
        if (!torrix_step && torrix_reservation) {
            dprintfx(0, D2_RESERVATION,
                     "RES: JobBindCmd: Not binding non-ZB step %s to ZB reservation %s. Bind request is ignored.\n", id,
                     reservation_id_.c_str());
            return 0;
        }
        return 1;
    }
    // Only an unbind gets here. The numbers are the states that
    // JobListCommand::completed_or_removed tests by name, but this class does not derive from it.
    switch (step->state) {
        case 6: case 8: case 10: case 12: case 13:
            dprintfx(D_ALWAYS, 0, "RES: JobBindCmd: step %s is completed or removed\n", id);
            return 0;
        default: return 1;
    }
}

void JobBindInboundTransaction::process_step(cmStep* step) {
    static const char* const fn = "virtual void JobBindInboundTransaction::process_step(cmStep*)";
    ProcessView::requireQueues(fn);
    ProcessView* p = ProcessView::current();
    dprintfx(0, D2_RESERVATION, "RES: JobBindCmd: step %s\n", step->id.c_str());
    {
        StepWriteGuard g(step, fn, __LINE__);
        // Out of the user queue and the class queues before the binding changes; addToUser and
        // enqueueStep file the step again under its new one.
        p->dequeueStep(step);
        step->removeFromClassQueues();
        // A step marked QUEUED_STEP keeps its held bits.
        if ((step->step_flags & cmStep::QUEUED_STEP) == 0) step->flags &= ~cmStep::HELD_MASK;
        step->clearMessages();
        // Done for a bind as well, so a step moving from one reservation to another first sheds
        // the old binding.
        unbind_step(step);
        if (!unbind_) {
            step->reservation_id = reservation_id_;
            // Any other method in the request leaves the step's method as unbind_step left it.
            if (binding_method_ == Reservation::FIRM_BINDING || binding_method_ == Reservation::SOFT_BINDING)
                step->binding_method = binding_method_;
        }
        p->addToUser(step);
        p->enqueueStep(step);
        dprintfx(D_QUEUES, D2_RESERVATION, "RES: Queues after JobBindInboundTransaction::do_command:\n");
        p->showQueues(step);
        p->requestNegotiation();
    }
    // Stands outside the block so that the step's write lock is given up first; the queue lock of
    // the caller is still held.
    sendJobBindInfo(step);
}
