// The reservation requests of the commands: make (123), change (124), remove (125) and bind (126).
#pragma once

#include "job/cluster/CmdParms.h"
#include "stream/Vector.h"
#include "util/SimpleVector.h"
#include "util/String.h"

// How the reserved resources are named, in a make request and in the node
// change of a change request; the change codes of qxchres share the
// numbering.
enum ReservationChangeCode : int {
    RESERVATION_START_TIME = 0,
    RESERVATION_ADD_START_TIME = 1,
    RESERVATION_DURATION = 2,
    RESERVATION_ADD_DURATION = 3,
    RESERVATION_BY_NODE = 4,
    RESERVATION_ADD_NUM_NODE = 5,
    RESERVATION_BY_HOSTLIST = 6,
    RESERVATION_ADD_HOSTS = 7,
    RESERVATION_DEL_HOSTS = 8,
    RESERVATION_BY_JOBSTEP = 9,
    RESERVATION_BY_JCF = 10,
    RESERVATION_USERLIST = 11,
    RESERVATION_ADD_USERS = 12,
    RESERVATION_DEL_USERS = 13,
    RESERVATION_GROUPLIST = 14,
    RESERVATION_ADD_GROUPS = 15,
    RESERVATION_DEL_GROUPS = 16,
    RESERVATION_MODE_SHARED = 17,
    RESERVATION_MODE_REMOVE_ON_IDLE = 18,
    RESERVATION_OWNER = 19,
    RESERVATION_GROUP = 20,
    RESERVATION_BY_ZB_CNODE = 21,
    RESERVATION_BY_HOSTFILE = 22,
    RESERVATION_BINDING_METHOD = 23,
    RESERVATION_EXPIRATION = 24,
    RESERVATION_RECURRENCE = 25,
    RESERVATION_OCCURRENCE = 26,
};

// A make request as the schedd relays it. The command fills the request
// and the schedd the fields below `submit_host`: the number it gives the
// reservation, its own name, and the requester (owner, administrator) as
// the connection's credential told it, never as the command said. Times
// are seconds since the epoch, the duration seconds; `recurrence` is the
// crontab text of a recurring reservation, empty for a one-time one.
class QxMakeReservationParms : public model::Routed<QxMakeReservationParms, CmdParms> {
public:
    enum Spec : int {
        kStartTime = 102001, kDuration, kDataType, kZbCnodes, kNodes, kNodeList, kJobStep, kMode, kUsers, kGroups,
        kQxGroup, kSubmitHost, kExpiration, kRecurrence, kReservationNumber, kScheddHost, kIsAdmin, kOwner,
        kProvision, kMachineType,
    };

    explicit QxMakeReservationParms(int type = 0) : Routed(type) {}

    int sub_type() const override;
    const char* type_name() const override { return "QxMakeReservationParms"; }
    static model::Fields<QxMakeReservationParms> fields();

    int start_time = 0;
    int duration = 0;
    int data_type = 0;
    int number_of_zb_cnodes = 0;
    int number_of_nodes = 0;
    Vector<string> node_list{0, 5};
    string job_step;
    int mode = 0;
    Vector<string> users{0, 5};
    Vector<string> groups{0, 5};
    string qx_group;
    string submit_host;
    int expiration = -1;
    string recurrence;
    int reservation_number = 0;
    string schedd_host;
    int isQXadmin = 0;
    string owner;
    int provision_flag = 0;
    string machine_type;
};

// A change request: each code field is -1 when its item stays (Spec of the
// negotiator's handler); times and durations in seconds.
class QxChangeReservationParms : public model::Routed<QxChangeReservationParms, CmdParms> {
public:
    enum Spec : int {
        kReservationId = 102101, kStartCode, kStartValue, kDurationCode, kDurationValue, kNodeCode, kNodes,
        kZbCnodes, kNodeList, kJobStep, kShared, kRemoveOnIdle, kUsersCode, kUsers, kGroupsCode, kGroups,
        kGroupCode, kGroup, kOwnerCode, kOwner, kExpiration, kBindingMethod, kFirstOccurrence, kRecurrence,
        kJobCommandFile,
    };

    explicit QxChangeReservationParms(int type = 0) : Routed(type) {}

    int sub_type() const override;
    const char* type_name() const override { return "QxChangeReservationParms"; }
    static model::Fields<QxChangeReservationParms> fields();

    string reservation_id;
    int start_code = -1;
    int start_value = 0;
    int duration_code = -1;
    int duration_value = 0;
    int node_code = -1;
    int number_of_nodes = 0;
    int number_of_zb_cnodes = 0;
    Vector<string> node_list{0, 5};
    string job_step;
    int shared = -1;
    int remove_on_idle = -1;
    int users_code = -1;
    Vector<string> user_list{0, 5};
    int groups_code = -1;
    Vector<string> group_list{0, 5};
    int group_code = -1;
    string group;
    int owner_code = -1;
    string owner;
    int expiration = 0;   // 0 keeps it
    int binding_method = -1;
    int first_occurrence = 0;
    string recurrence;   // crontab text; empty when the schedule stays
    string job_command_file;   // the file the new defining job came from; not read by the negotiator
};

// A remove request: ids (one "all" selects every reservation), the four
// selection lists and, for recurring reservations, a time window (below 1:
// none).
class QxRemoveReservationParms : public model::Routed<QxRemoveReservationParms, CmdParms> {
public:
    enum Spec : int { kIds = 102201, kUsers, kGroups, kHosts, kBasePartitions, kBegin, kEnd };

    explicit QxRemoveReservationParms(int type = 0) : Routed(type) {}

    int sub_type() const override;
    const char* type_name() const override { return "QxRemoveReservationParms"; }
    static model::Fields<QxRemoveReservationParms> fields();

    Vector<string> reservation_ids{0, 5};
    Vector<string> users{0, 5};
    Vector<string> groups{0, 5};
    Vector<string> hosts{0, 5};
    Vector<string> base_partitions{0, 5};
    int begin_time = 0;
    int end_time = 0;
};

// A bind or unbind request: the whole jobs and the single steps named, the
// reservation (empty for an unbind) and the binding method (0: the
// reservation's default, 4 firm, 8 soft).
class QxBindParms : public model::Routed<QxBindParms, CmdParms> {
public:
    enum Spec : int { kJobs = 102301, kSteps, kReservationId, kUnbind, kBindingMethod };

    explicit QxBindParms(int type = 0) : Routed(type) {}

    int sub_type() const override;
    const char* type_name() const override { return "QxBindParms"; }
    static model::Fields<QxBindParms> fields();

    Vector<string> jobs{0, 5};
    Vector<string> steps{0, 5};
    string reservation_id;
    int unbind = 0;
    int binding_method = 0;
};
