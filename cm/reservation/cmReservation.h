// cmReservation: the negotiator's advance reservation: its bound steps, reserved machines and limit counts.
#pragma once

#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "job/model/BitVector.h"
#include "job/reservation/Reservation.h"
#include "stream/Ref.h"
#include "stream/Vector.h"
#include "util/BTreeManager.h"
#include "util/SimpleVector.h"

class GroupRec;
class UserRec;

// Reference counted through the base: whoever holds it (the registry, the
// reservation queues, each reserved machine's tree, a recurring parent) holds
// one reference, and the last release deletes it. It is emptied
// (removeAllMachines, the steps unbound) before that.
//
// Locks: the reservation lock (of the base) guards the base's fields and the
// members below; the three trees take their own index locks inside it. No
// machine lock is taken while the reservation lock is held. The steps' fields
// that binding reads and writes are the caller's to protect.
class cmReservation : public Reservation {
public:
    cmReservation();
    // The reservation a schedd sent, restored after a restart.
    explicit cmReservation(const Reservation& from);
    ~cmReservation() override;

    // The base's data of `other`, the records left to initializeCM.
    void setData(Reservation* other) override;
    // Once, when the reservation is made or restored: the schedd's machine,
    // the owner's and group's records (looked up when null), and the counts
    // against the reservation limits.
    void initializeCM(UserRec* user, GroupRec* group);
    // Makes the occurrence object of a recurring parent (`occurrence` -1:
    // the parent's id unchanged). 0, or -1 when none could be made.
    int createFirstOccurrence(int occurrence);
    void changeReservationOwnerGroup(string new_owner, UserRec* user, string new_group, GroupRec* group);

    // The text of the reservation for the debug dump: the base's fields,
    // the bit map and the trees' counts (read without their locks).
    string& to_string(string& text) override;

    // ---- mails to the owner and the administrators ----------------------------
    // One availability code per reserved name (1: no such machine), the
    // overlapping nonpreemptable steps and the Torrix part of the setup.
    void setupErrorMail(SimpleVector<cmMachine::RESAvailability>& availability, string invading, string torrix);
    // After a restart reset the mode that was `old_mode`.
    void modeResetMail(int old_mode) override;

    // ---- states ---------------------------------------------------------------
    // Stores the state and carries out what it means for the machines, the
    // plan and the limit counts.
    void setReservationStatus(Reservation_State_t state);
    // The user, group and cluster counts initializeCM took, given back once.
    void giveBackLimitCounts();
    // The setup checks of the reserved machines, the invading steps and the
    // Torrix resources, with a mail when anything stands in the way.
    void setupReservation();
    // The overlapping nonpreemptable steps' ids, each followed by "\n"; the
    // preemptable ones are preempted when the configuration says so.
    string preemptInvadingSteps();
    // Every bound step let go before removal: waiting ones return to the
    // queues unbound, running ones keep running.
    void unbind_all_steps();
    // Machines shared for provisioning leave the server list at setup.
    void updateProvisionNode();

    // ---- reserved machines ----------------------------------------------------
    void addMachine(cmMachine* m);
    // The machines of the host names in order; a name without a machine is
    // kept as a name. The list's size.
    int addMachines(Vector<string>& names);
    void addMachines(SimpleVector<cmMachine*>* machines);
    // `keep_name` 1 keeps the host name in reserved_nodes.
    void removeMachine(cmMachine* m, int keep_name);
    void removeMachines(SimpleVector<cmMachine*>* machines);
    // Every reserved machine out; the host names stay.
    void removeAllMachines();
    void replaceMachines(SimpleVector<cmMachine*>* machines);
    bool hasMachineIndex(int index) const { return reservation_bitmap.test(index); }

    // ---- bound steps ----------------------------------------------------------
    // Files a bound step in the tree of its state (waiting or running).
    void enqueue_step(cmStep* s);
    void dequeue_step(cmStep* s);
    // Binds a step that asked for this reservation.
    void bind_step(cmStep* s);
    // Takes the step off bound_steps; the trees are left to dequeue_step.
    void unbind_step(cmStep* s);
    // A softly bound step waits and runs in the ordinary queues, never in
    // the trees, yet it is one of the steps bound to the reservation: it is
    // listed in bound_steps (and taken off once terminated) like a firm one.
    void list_soft_step(cmStep* s);

    BTreeManager<cmStep, cmStep> reswaitpath;
    BTreeManager<cmStep, cmStep> resrunningstepspath;
    BTreeManager<cmMachine, cmMachine> resnodespath;
    BitArray reservation_bitmap;
    UserRec* user_rec = nullptr;     // not owned
    GroupRec* group_rec = nullptr;   // not owned
    // Whether it counts against the limits now: from initializeCM until it
    // ends, and again when a recurring reservation waits for its next
    // occurrence after one was cancelled; so each is given back once.
    bool limits_counted = false;
    Ref<cmMachine> schedd_machine;
    bool include_first_occurrence = true;
    // The reservations counted against MAX_RESERVATIONS.
    static int cur_total_reservations;

private:
    // Adds the step to bound_steps, or takes a terminated one off (false).
    // Caller holds the reservation lock for write.
    bool note_bound_step(cmStep* s, int occurrence_number, const char* op);
    void initTrees();
    // Whether the step's reservation id names this reservation (both
    // without occurrence numbers); logs the refusal for `op`.
    bool belongs(cmStep* s, const char* op, int* occurrence);
};
