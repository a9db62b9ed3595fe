// MakeReservationInboundTransaction (transaction 123): a new advance reservation, checked, planned, registered, answered.
#pragma once

#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/requests/UserCommand.h"
#include "cm/scheduler/ReservationMachineSelection.h"
#include "job/reservation/RecurringSchedule.h"
#include "job/reservation/ReservationRequests.h"
#include "stream/Ref.h"

class BackfillPlan;
class GroupRec;
class UserRec;
class ZbPartition;
class cmReservation;
class cmStep;

// Only a schedd of this cluster may send it (the command table lets only
// daemons in; the handler also wants a machine whose stanza runs a schedd),
// and the owner and administrator mark are the relaying schedd's, taken from
// the command's credential. Each step returns the request's code (0: go on);
// the answer is one int: 0 once the reservation is registered (or when it
// existed already), else the first refusal. Everything after the read runs
// under "Cloudserverpath" and "serverpath" (read) and "Update Queues", so no
// cycle runs meanwhile; the planning entries the request made are dropped
// before the locks go. Its end taps the negotiator thread for a cycle.
class MakeReservationInboundTransaction : public UserCommand {
public:
    MakeReservationInboundTransaction(QxStream& s, Machine* peer);
    ~MakeReservationInboundTransaction() override;

    void do_command() override;

    int receiveRequestfromSchedd();
    int checkRequest();
    int checkLimits();
    int prepareResourceSpaceForSelectResources();
    int selectMachines();
    int selectTorrixResources();
    int selectAltResourceForRecurringReservation(cmMachine::RESPrio who_can_reserve);
    int makeReservation();

    // What the request decided (tests read them after do_command).
    int returnCode() const { return rc_; }
    const string& reservationId() const { return id_; }

private:
    bool fromScheddOfThisCluster();
    // The first occurrence of a recurring request, else the start.
    time_t firstStart() const;
    cmMachine::RESPrio whoCanReserve() const;
    // Gathers the machines free for the occurrence at `start`, then selects
    // among them by count or by the step.
    void gatherForOccurrence(time_t start, cmMachine::RESPrio who);
    MachineSelection selectGathered();
    ZbPartition* selectPartitionFor(time_t start, cmMachine::RESPrio who);
    BTreeManager<cmMachine, cmMachine>& machineIndex();
    // Whether the owner may charge the reservation to qx_group: the owner's
    // default group or a configured one.
    bool ownerMayUseGroup() const;
    void bindSteps(cmReservation* r);
    void bindOne(cmStep* step, cmReservation* r, bool unbind_first, bool clear_request);

    QxMakeReservationParms parms_;
    string id_;
    int rc_ = 0;
    bool exists_ = false;
    bool torrix_ = false;
    bool recurring_ = false;
    RecurringSchedule schedule_;
    UserRec* user_rec_ = nullptr;     // the process's records: not owned
    GroupRec* group_rec_ = nullptr;
    Ref<cmStep> step_;                 // the defining job step
    MachineSelection selected_;
    Ref<ZbPartition> partition_;       // the Torrix partition chosen for it
    BackfillPlan* plan_ = nullptr;     // the backfill scheduler's: not owned
    int new_space_ = -1;
    // A recurring request: the machines of the schedules that meet it
    // (borrowed), the end of the last one-time reservation that interrupts
    // it, and the occurrences that need other machines than the first.
    std::vector<cmMachine*> blocked_;
    std::vector<Ref<ZbPartition>> blocked_partitions_;
    long latest_search_end_ = 0;
    struct Alternate {
        time_t start;
        std::vector<string> hosts;
        Ref<ZbPartition> partition;   // a Torrix request's, instead of hosts
    };
    std::vector<Alternate> alternates_;
};
