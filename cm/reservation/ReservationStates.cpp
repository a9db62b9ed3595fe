// cmReservation's states: what each change does, the setup checks and the clean-ups before removal.
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/Services.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/UserRec.h"
#include "cm/reservation/ReservationBinding.h"
#include "cm/reservation/cmReservation.h"
#include "job/model/LockForms.h"
#include "log/Log.h"

// Stores the new state through the base class first, then runs the effects that belong to it. The
// effects take the reservation's lock themselves where they need it, as count_again and
// giveBackLimitCounts do.
void cmReservation::setReservationStatus(Reservation_State_t new_state) {
    static const char* const fn = "void cmReservation::setReservationStatus(Reservation_State_t)";
    dprintfx(D_QUEUES, D2_RESERVATION, "%s: %s (OLD) => %s (NEW)\n", fn, reservation_state(state),
             reservation_state(new_state));
    Reservation::setReservationStatus(new_state);
    services::Scheduling& scheduler = *Services::current().scheduling;
    // A recurring reservation waits again after a cancelled occurrence.
    auto count_again = [this] {
        ReservationWriteGuard g(*this, fn);
        // Occurrences and one-time reservations are not counted again here, and limits_counted
        // stops a second count. A recurring reservation that added 1 gives it back on cancel, adds
        // it again on waiting, and gives it back once more on completion, ending at 0.
        if (occurrence || limits_counted || recurring == 0) return;
        if (user_rec != nullptr) ++user_rec->cur_total_reservations;
        if (group_rec != nullptr) ++group_rec->cur_total_reservations;
        ++cur_total_reservations;
        limits_counted = true;
    };
    switch (new_state) {
        case RESERVATION_WAITING: count_again(); break;
        case RESERVATION_SETUP:
            // The machines' status is changed before setupReservation prepares and checks those
            // same machines.
            scheduler.change_reserved_machine_status(this, 1);
            setupReservation();
            break;
        case RESERVATION_ACTIVE: scheduler.change_reserved_machine_status(this, 1); break;
        case RESERVATION_ACTIVE_SHARED: scheduler.change_reserved_machine_status(this, 0); break;
        case RESERVATION_CANCEL:
            // The counts are given back before the scheduler is called, and the write lock used
            // for that is already released by then.
            giveBackLimitCounts();
            scheduler.cancel_reservation(this);
            break;
        case RESERVATION_COMPLETE:
            giveBackLimitCounts();
            scheduler.change_reserved_machine_status(this, 0);
            break;
        default: dprintfx(D_ALWAYS, 0, "%s: unknown state (%d).\n", fn, static_cast<int>(new_state)); break;
    }
}

// A reservation is counted once: one cancelled and later completed (a
// recurring one whose schedule then runs out) gives its counts back once,
// also when it waited again for its next occurrence in between. Only the
// records initializeCM counted are given back.
void cmReservation::giveBackLimitCounts() {
    ReservationWriteGuard g(*this, "void cmReservation::giveBackLimitCounts()");
    // The test and the decrements share one write lock, so two callers cannot both find
    // limits_counted set. A missing user or group record is skipped, while the reservation's own
    // total still goes down.
    if (occurrence || !limits_counted) return;
    if (user_rec != nullptr) --user_rec->cur_total_reservations;
    if (group_rec != nullptr) --group_rec->cur_total_reservations;
    --cur_total_reservations;
    limits_counted = false;
}

// Gathers trouble from three sources, namely the reserved machines, the steps that invade them and
// the partition resources, and sends one mail if there is some.
void cmReservation::setupReservation() {
    static const char* const fn = "void cmReservation::setupReservation()";
    SimpleVector<string> names;
    {
        ReadGuard g(lock(), fn);
        // The names are copied so that the reservation's lock is not held while the machine locks
        // are taken one by one below.
        names = reserved_nodes;
    }
    SimpleVector<cmMachine::RESAvailability> availability;
    bool troubled = false;
    for (int i = 0; i < names.size(); ++i) {
        // This code stands unless the machine is found, so a name without a machine still gets an
        // entry. With three names and the second unknown, availability holds three codes and the
        // middle one is 1.
        cmMachine::RESAvailability code = static_cast<cmMachine::RESAvailability>(1);   // no such machine
        if (Machine* found = Machine::find_machine(names[i].c_str())) {
            auto* m = static_cast<cmMachine*>(found);
            {
                WriteGuard ml(m->lock(), fn, lock_forms::kMachine, m->name().c_str());
                code = m->prepareForReservationUse();
            }
            // Given back only after the inner block has released the machine's lock, since the
            // reference keeps the machine in existence until then.
            found->rel_ref(fn);
        }
        availability.insert(code);
        troubled = troubled || code != cmMachine::RES_AVAILABLE;
    }
    // Both checks run even when a machine has already failed, so that the mail can report
    // everything at once. Each returns text, and an empty result means there is nothing to report.
    const string invading = preemptInvadingSteps();
    const string torrix = Services::current().partitions->check_zb_resources(this);
    troubled = troubled || !torrix.empty() || !invading.empty();
    dprintfx(0, D2_RESERVATION, "RES: %s: invading_steps = %s\n", fn, invading.c_str());
    dprintfx(0, D2_RESERVATION, "RES: %s: ZB Availability = %s\n", fn, torrix.c_str());
    if (!troubled) return;
    static const LockTraceForm kRead = {
        .request_read = "RES: {fn}: Attempting to lock Reservation {id} for read, value = {value}\n",
        .grant_read = "RES: {fn}: Got Reservation read lock, value = {value}\n",
        .release = "RES: {fn}: Releasing lock on Reservation {id} , value = {value}\n",
    };
    ReadGuard g(lock(), fn, kRead, reservation_id.c_str());
    dprintfx(0, D2_RESERVATION, "RES: %s: One or more machines are not available for reservation %s.\n", fn,
             reservation_id.c_str());
    dprintfx(0, D2_RESERVATION, "RES: Sending email notification to Quorix administrators and reservation owner.\n");
    setupErrorMail(availability, invading, torrix);
}

string cmReservation::preemptInvadingSteps() { return Services::current().scheduling->preempt_invading_steps(this); }

// Works in two phases: both trees are copied under the reservation's write lock, then each step is
// handled under its own lock. Steps can thus be taken off the trees without disturbing a scan.
void cmReservation::unbind_all_steps() {
    static const char* const fn = "void cmReservation::unbind_all_steps()";
    dprintfx(0, D2_RESERVATION,
             "RES: cmReservation::unbind_all_steps: Unbind all steps from reservation %s. reswaitpath.count()=%d, "
             "resrunningstepspath.count()=%d.\n",
             reservation_id.c_str(), reswaitpath.count(), resrunningstepspath.count());
    // Each copy holds a reference on its step until it is handled.
    auto copy = [](BTreeManager<cmStep, cmStep>& tree) {
        std::vector<Ref<cmStep>> out;
        // The scan callback captures nothing, so the vector reaches it through the void pointer
        // argument.
        tree.scan([](cmStep* s, void* v, void*) {
            static_cast<std::vector<Ref<cmStep>>*>(v)->emplace_back(s, "void cmReservation::unbind_all_steps()");
        }, &out, nullptr);
        return out;
    };
    std::vector<Ref<cmStep>> waiting, running;
    {
        ReservationWriteGuard g(*this, fn);
        waiting = copy(reswaitpath);
        running = copy(resrunningstepspath);
        // Cleared in the same hold of the lock as the copies, so bound_steps and the two lists
        // describe the same moment.
        bound_steps.clear();
    }
    ProcessView* p = ProcessView::current();
    for (Ref<cmStep>& ref : waiting) {
        cmStep* s = ref.get();
        {
            StepWriteGuard sg(s, fn, __LINE__);
            dprintfx(0, D2_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) is in reswaitpath\n",
                     s->id.c_str(), Step::stateName(s->state));
            // The step is out of the process view's queue while its reservation_id changes and
            // goes back in afterwards, so the queue does not hold it across the change. Without a
            // process view only the step itself is updated.
            if (p) p->dequeueStep(s);
            s->reservation_id = string();
            s->clearMessages();
            if (p) p->enqueueStep(s);
            sendJobBindInfo(s);
        }
        // Done after the step's lock is released; the Ref in the vector keeps the step alive even
        // when the tree lets go of it.
        reswaitpath.dequeue(s);
    }
    for (Ref<cmStep>& ref : running) {
        cmStep* s = ref.get();
        {
            StepWriteGuard sg(s, fn, __LINE__);
            dprintfx(0, D2_RESERVATION, "RES: cmReservation::unbind_all_steps: Step %s (STATE:%s) in resrunningstepspath\n",
                     s->id.c_str(), Step::stateName(s->state));
            // A running step is not taken out of the queue and put back, and its messages are
            // kept. Only the binding is removed and sent on.
            s->reservation_id = string();
            sendJobBindInfo(s);
        }
        resrunningstepspath.dequeue(s);
    }
}

void cmReservation::updateProvisionNode() {
    static const char* const fn = "void cmReservation::updateProvisionNode()";
    ProcessView* p = ProcessView::current();
    if (!provision || p == nullptr) return;
    BTreeManager<cmMachine, cmMachine>& serverpath = p->machines();
    // One write lock covers both the scan and the removals, so the server list cannot change
    // between them.
    WriteGuard sl(serverpath.lock, fn);
    std::vector<cmMachine*> shared;
    resnodespath.scan([](cmMachine* m, void* v, void*) {
        // The value 2 is the one the messages below call share; machines with another value stay
        // on the server list.
        if (m->get_provision_node() == 2) static_cast<std::vector<cmMachine*>*>(v)->push_back(m);
    }, &shared, nullptr);
    for (cmMachine* m : shared) {
        // A missing flag is only logged, and the removal is still tried. The flag is cleared only
        // when do_dequeue reports success, so that it follows what happened to the list.
        if (!m->flagSet(cmMachine::ON_SERVERPATH))
            dprintfx(D_SERVERLIST, 0, "provision_node=share machine %s, was already deleted from server list.\n",
                     m->name().c_str());
        if (serverpath.do_dequeue(m)) {
            m->clearFlag(cmMachine::ON_SERVERPATH);
            dprintfx(D_SERVERLIST, 0,
                     "Deleting provision_node=share machine %s from server list, since this machine has been used for "
                     "provision.\n",
                     m->name().c_str());
        }
    }
}
