// CmdParms, QueryParms and StartParms: the parameters of user requests.
#pragma once

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"

// What every request carries: its command type, query flags, the name text
// of the request and the requesting user.
class CmdParms : public model::Routed<CmdParms, Context> {
public:
    enum Spec : int { kCommandType = 86001, kQueryFlags, kName, kUserName, kUid };

    explicit CmdParms(int type = 0) : command_type(type) {}

    int sub_type() const override { return QX_CMD_PARMS; }
    const char* type_name() const override { return "CmdParms"; }
    static model::Fields<CmdParms> fields();

    int command_type;
    int query_flags = 0;
    string name;
    string user_name;
    unsigned uid = 0;
};

// The selection lists of a query.
class QueryParms : public model::Routed<QueryParms, CmdParms> {
public:
    enum Spec : int {
        kQueryKind = 87001, kHosts, kUsers, kJobs, kSteps, kClasses, kReservations, kClusters, kGroups,
        kFeatures, kPartitions, kInt1, kInt2, kInt3, kInt4, kInt5, kNumbers
    };

    explicit QueryParms(int type = 0) : Routed(type) {}

    int sub_type() const override { return QX_QUERY_PARMS; }
    const char* type_name() const override { return "QueryParms"; }
    static model::Fields<QueryParms> fields();

    int query_kind = 0;
    Vector<string> hosts{0, 5};
    Vector<string> users{0, 5};
    Vector<string> jobs{0, 5};
    Vector<string> steps{0, 5};
    Vector<string> classes{0, 5};
    Vector<string> reservations{0, 5};
    Vector<string> clusters{0, 5};
    Vector<string> groups{0, 5};
    Vector<string> features{0, 5};
    Vector<string> partitions{0, 5};
    int int1 = -1;
    int int2 = -1;
    int int3 = -1;
    int int4 = -1;
    int int5 = 0;
    Vector<int> numbers{0, 5};
};

// The parameters of the Start request of an outside scheduler. node_machines:
// one machine per task; adapters, protocols, usages: device, protocol and
// subsystem per window per task; networks, windows, task_counts, instances,
// flags: network type, network id, windows per instance, instances per task
// and exclusive per network usage.
class StartParms : public model::Routed<StartParms, CmdParms> {
public:
    enum Spec : int {
        kStepId = 88001, kNodeMachines, kAdapters, kUsages, kNetworks, kTaskCounts, kWindows, kMemory,
        kProtocols, kInstances, kNodeIndexes, kFlags
    };

    explicit StartParms(int type = 0) : Routed(type) {}

    int sub_type() const override { return QX_START_PARMS; }
    const char* type_name() const override { return "StartParms"; }
    static model::Fields<StartParms> fields();

    string step_id;
    Vector<string> node_machines{0, 5};
    Vector<string> adapters{0, 5};
    Vector<string> usages{0, 5};
    Vector<string> networks{0, 5};
    Vector<int> task_counts{0, 5};
    Vector<unsigned long long> windows{0, 5};
    Vector<unsigned long long> memory{0, 5};
    Vector<string> protocols{0, 5};
    Vector<int> instances{0, 5};
    Vector<int> node_indexes{0, 5};
    Vector<int> flags{0, 5};
};
