// ChangeReservationInboundTransaction (transaction 124): qxchres's change of one reservation.
#pragma once

#include <ctime>
#include <vector>

#include "cm/base/ReservationRef.h"
#include "cm/requests/UserCommand.h"
#include "job/reservation/RecurringSchedule.h"
#include "stream/Ref.h"

class GroupRec;
class UserRec;
class ZbPartition;
class cmMachine;
class cmReservation;
class cmStep;
class BackfillPlan;

// The request is answered with one int: 0 changed, else the reason code
// (-14 without reading it under a scheduler other than backfill). The
// requester and whether it is an administrator come from the connection's
// authenticated identity, never from the record.
//
// Checks (ChangeReservationChecks.cpp) and the selection of machines for
// the new period (ChangeReservationSelection.cpp, in the backfill plan's
// virtual time with the shared reservation selection) only fill the handler;
// the reservation, its machines and its bound steps are changed only by
// changeReservation (ChangeReservationApply.cpp) once all of them passed,
// so a refused change leaves everything as it was. Everything from the
// first check to the answer runs under "serverpath" and "Cloudserverpath"
// for read and "Update Queues" for write; the timer queues and the dispatch
// cycle cannot move the reservation meanwhile. Its end taps the negotiator
// thread for a cycle.
class ChangeReservationInboundTransaction : public UserCommand {
public:
    ChangeReservationInboundTransaction(QxStream& s, Machine* peer);
    ~ChangeReservationInboundTransaction() override;

    void do_command() override;

    // 0, or -1 when no request could be decoded.
    [[nodiscard]] int receiveRequestfromAPI();
    // Each returns 0 to go on or the reason code, which it also stores.
    // Caller holds "Update Queues" for write.
    int checkRequest();
    int checkLimits();
    int prepareResourceSpaceForSelectResources();
    int selectMachines();
    int selectTorrixResources();
    // Never refuses: 0. Answers the command before it tells the schedd.
    int changeReservation();

    int reasonCode() const { return rc_; }

private:
    // checkRequest's parts.
    int identify();
    int checkOwnerAndGroup();
    void computeTimes();
    int checkOneTimeTimes(time_t now, int advance);
    int checkRecurringTimes(time_t now, int advance);
    // An end past the latest 32-bit time refused, as it would wrap.
    int checkEndFits();
    int checkNodes();
    int checkStep();
    int checkTorrix();
    // Whether a group stanza names the group (no "default" fallback).
    int checkGroupKnown(const string& name, const char* what);
    // Whether the new owner is a user the configuration or the system knows.
    bool ownerKnown() const;

    // selectMachines's parts (the window [begin_time_, end_time_] in the
    // virtual spaces that prepareResourceSpaceForSelectResources opened).
    int recheckPresent();
    int selectAdded();
    int selectRemovedByNumber(int d);
    int selectDeletedHosts();
    // The machines of the names through the shared selection, into `into`;
    // false (rc_ set) when they are not all available.
    bool selectHostList(const Vector<string>& names, cmReservation* existing, int allowed,
                        std::vector<Ref<cmMachine>>& into);
    int gather();
    // The reservation's own machines back into the plan, once.
    void switchBackOn();
    Vector<string> presentNames() const;

    // changeReservation's parts.
    void applyCommon(cmReservation* r, bool owner_and_group);
    void applyMachines(cmReservation* r);
    void bindSteps();
    void bind(cmStep* step);

    int nodesOfPresent() const;
    bool firstOccurrenceMode() const { return first_occurrence_ != 0; }
    bool recurringParentMode() const;

    int rc_ = 0;

    // The request's fields.
    string reservation_id_;
    int start_code_ = -1;
    int start_value_ = 0;
    int duration_code_ = -1;
    int duration_value_ = 0;
    int node_code_ = -1;
    int number_of_nodes_ = 0;
    int number_of_zb_cnodes_ = 0;
    Vector<string> node_list_input_{0, 5};
    string job_step_;
    int shared_ = -1;
    int remove_on_idle_ = -1;
    int users_code_ = -1;
    Vector<string> users_{0, 5};
    int groups_code_ = -1;
    Vector<string> groups_{0, 5};
    int group_code_ = -1;
    string new_group_;
    int owner_code_ = -1;
    string new_owner_;
    int expiration_ = 0;
    int binding_method_ = -1;
    int first_occurrence_ = 0;
    string recurrence_;

    // Who asks.
    string requestor_;
    bool isQXadmin_ = false;

    // The reservation and, in first-occurrence mode, its recurring parent
    // (then the parent holds the registry's reference and the target is
    // the parent's occurrence object, borrowed).
    ReservationRef held_;
    cmReservation* target_ = nullptr;
    cmReservation* parent_ = nullptr;
    Ref<cmStep> step_;
    UserRec* user_rec_ = nullptr;
    GroupRec* group_rec_ = nullptr;

    // Computed by the checks.
    time_t start_time_ = 0;
    int duration_ = 0;
    int setup_interval_ = 0;
    time_t begin_time_ = 0;
    time_t end_time_ = 0;
    int change_time_period_ = 1;
    int change_machine_resources_ = 1;
    int number_of_changes_ = 0;
    int count_after_ = 0;
    int to_be_added_ = 0;
    int to_be_deleted_ = 0;
    Vector<string> working_list_{0, 5};
    bool torrix_ = false;
    bool expiration_changed_ = false;
    bool schedule_changed_ = false;
    RecurringSchedule schedule_;

    // Filled by the selection.
    bool have_new_set_ = false;
    std::vector<Ref<cmMachine>> new_set_;
    std::vector<Ref<cmMachine>> added_;
    std::vector<Ref<cmMachine>> to_remove_;
    Ref<ZbPartition> new_partition_;       // the Torrix partition for the new period
    Vector<string> names_to_remove_{0, 5};
    BackfillPlan* plan_ = nullptr;         // the backfill scheduler's: not owned
    int new_space_ = -1;
    cmReservation* switched_off_ = nullptr;   // whose machines left the plan for the selection
};
