// The change request: decoded, checked, the machines reselected, applied, or refused with nothing changed.
#include "cm/requests/ChangeReservation.h"

#include <chrono>
#include <thread>

#include "api/QxReservation.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/steps/cmStep.h"
#include "job/torrix/ZbPartition.h"
#include "job/reservation/ReservationRequests.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "thread/LockGuard.h"

namespace {

constexpr const char* kFn = "RES: ChangeReservationInboundTransaction::do_command";
constexpr const char* kRelease = "virtual ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction()";
// Sent when the request could not be decoded; no check has run by then, so rc_ is still 0 and
// cannot serve as the answer.
constexpr int kCantReceive = -5;
// A step named by a job-step change may still be on its way from its schedd.
constexpr int kStepAttempts = 10;
// The pause follows every failed lookup, the last one included: 10 attempts of 300 ms hold the
// thread for 3 seconds when the step never appears.
constexpr auto kStepPause = std::chrono::milliseconds(300);

}  // namespace

ChangeReservationInboundTransaction::ChangeReservationInboundTransaction(QxStream& s, Machine* peer)
    : UserCommand(s, peer) {}

ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() {
    new_set_.clear();
    added_.clear();
    to_remove_.clear();
    step_ = Ref<cmStep>();
    // Both are plain pointers, and in first-occurrence mode the target belongs to the parent that
    // held_ keeps. They are cleared before held_ lets go, so neither is left pointing at a
    // reservation that may be gone.
    target_ = parent_ = nullptr;
    held_.reset(kRelease);
    held_ = ReservationRef();
    if (ProcessView* p = ProcessView::current()) p->tapNegotiatorThread();
}

// True only when the whole recurring reservation is being changed: a request with first_occurrence
// set to 1 gives false even though a recurring reservation is involved, and so does a target not
// yet identified.
bool ChangeReservationInboundTransaction::recurringParentMode() const {
    return target_ != nullptr && target_->recurring && !firstOccurrenceMode();
}

// Decodes into a local record, then copies it into the handler's fields for the checks to read.
// do_command calls this before taking any of its locks, so waiting here for a step does not hold
// up the queues.
int ChangeReservationInboundTransaction::receiveRequestfromAPI() {
    static const char* const fn = "int ChangeReservationInboundTransaction::receiveRequestfromAPI()";
    QxChangeReservationParms parms;
    if (!decode_parms(parms)) {
        dprintfx(D_ALWAYS, 0,
                 "RES: ChangeReservationInboundTransaction::receiveRequestfromAPI: Cannot receive reservation request.\n");
        return -1;
    }
    // The loop only gives the step time to arrive. The found reference is dropped at once and just
    // the name is kept, so a step that never shows up still returns 0 here and is left to the
    // later checks.
    if (parms.node_code == RESERVATION_BY_JOBSTEP && !parms.job_step.empty()) {
        ProcessView* p = ProcessView::current();
        string key = parms.job_step;
        for (int attempt = 1; attempt <= kStepAttempts; ++attempt) {
            if (Ref<cmStep> s = Ref<cmStep>::adopt(p->steps().find_r(&key), fn)) {
                dprintfx(0, D2_RESERVATION, "RES: %s: Step %s is found at count %d.\n", fn, key.c_str(), attempt);
                break;
            }
            std::this_thread::sleep_for(kStepPause);
        }
    }
    reservation_id_ = parms.reservation_id;
    start_code_ = parms.start_code;
    start_value_ = parms.start_value;
    duration_code_ = parms.duration_code;
    duration_value_ = parms.duration_value;
    node_code_ = parms.node_code;
    number_of_nodes_ = parms.number_of_nodes;
    number_of_zb_cnodes_ = parms.number_of_zb_cnodes;
    node_list_input_ = parms.node_list;
    job_step_ = parms.job_step;
    shared_ = parms.shared;
    remove_on_idle_ = parms.remove_on_idle;
    users_code_ = parms.users_code;
    users_ = parms.user_list;
    groups_code_ = parms.groups_code;
    groups_ = parms.group_list;
    group_code_ = parms.group_code;
    new_group_ = parms.group;
    owner_code_ = parms.owner_code;
    new_owner_ = parms.owner;
    expiration_ = parms.expiration;
    binding_method_ = parms.binding_method;
    first_occurrence_ = parms.first_occurrence;
    // An empty recurrence leaves recurrence_ as it was.
    if (!parms.recurrence.empty()) recurrence_ = parms.recurrence;
    dprintfx(0, D2_RESERVATION,
             "RES: ChangeReservationCmd: ChangeReservationInboundTransaction::receiveRequestfromAPI: Received request to "
             "change reservation %s\n",
             reservation_id_.c_str());
    return 0;
}

// The order is fixed: decode without locks, lock, check, select, then apply. Each request that
// gets past opening is answered once: here with -5 or the reason code, or inside changeReservation
// on success.
void ChangeReservationInboundTransaction::do_command() {
    (void)JobStartPreemptCollection::theInstance();
    dprintfx(D_QUEUES, D2_RESERVATION, "RES: Got ChangeReservationCmd from API\n");
    dprintfx(0, D2_TRANSACTION, "@@@ ChangeReservation\n");
    ProcessView* p = open_reservation_request("ChangeReservationCmd");
    if (p == nullptr) return;
    if (receiveRequestfromAPI() != 0) {
        dprintfx(D_ALWAYS, 0, "RES: ChangeReservationCmd: receiveRequestfromAPI failed.\n");
        answer(kCantReceive);
        return;
    }
    // The order table ranks "serverpath" before "Cloudserverpath"; both are
    // only read here (the machine indexes the selection walks).
    ReadGuard servers(p->machines().lock, kFn);
    ReadGuard cloud(p->cloudMachines().lock, kFn);
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock requested for %s\n", kFn);
    UpdateQueuesGuard q(kFn);
    dprintfx(D_LOCKING, 0, " LOCK: Update Queues lock was acquired for %s\n", kFn);
    // Stays off until the end of the command. The early returns above come before this line, so
    // they have nothing to restore.
    p->fastpathInterruptEnabled().store(false);
    bool selected = false;
    if (checkRequest() == 0 && checkLimits() == 0 && prepareResourceSpaceForSelectResources() == 0) {
        // The start and preemption collection stays as it is while the plan is read.
        WriteGuard collection(JobStartPreemptCollection::theInstance()->lock, kFn);
        // Torrix resources are tried only after the machines were selected. The collection's lock
        // ends with this block, before anything is applied.
        selected = selectMachines() == 0 && selectTorrixResources() == 0;
    }
    if (selected) {
        changeReservation();
        switchBackOn();
    }
    if (rc_ != 0) {
        switchBackOn();
        // Nothing of the reservation was touched: what the selection set aside goes.
        new_set_.clear();
        added_.clear();
        to_remove_.clear();
        // In first-occurrence mode target_ was moved to the parent's occurrence; a refusal points
        // it back at the parent.
        if (parent_ != nullptr) target_ = parent_;
        dprintfx(0, D2_RESERVATION,
                 "RES: ChangeReservationCmd: Failed to change reservation %s: reason code = %d(%s).\n",
                 reservation_id_.c_str(), rc_, reservation_rc(rc_));
        answer(rc_);
    }
    p->fastpathInterruptEnabled().store(true);
    dprintfx(D_LOCKING, 0, " LOCK: Queues lock was released for %s\n", kFn);
}
