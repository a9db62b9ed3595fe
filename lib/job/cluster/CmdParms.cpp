// Request parameters: field tables.
#include "job/cluster/CmdParms.h"

model::Fields<CmdParms> CmdParms::fields() {
    using P = CmdParms;
    static const model::Field<P> k[] = {
        model::value<&P::command_type>(kCommandType, "CommandType"),
        model::value<&P::query_flags>(kQueryFlags, "QueryFlags"),
        model::value<&P::name>(kName, "Name"),
        model::value<&P::user_name>(kUserName, "UserName"),
        model::value<&P::uid>(kUid, "Uid"),
    };
    return k;
}

model::Fields<QueryParms> QueryParms::fields() {
    using P = QueryParms;
    static const model::Field<P> k[] = {
        model::value<&P::query_kind>(kQueryKind, "QueryKind"),
        model::value<&P::hosts>(kHosts, "Hosts"),
        model::value<&P::users>(kUsers, "Users"),
        model::value<&P::jobs>(kJobs, "Jobs"),
        model::value<&P::steps>(kSteps, "Steps"),
        model::value<&P::classes>(kClasses, "Classes"),
        model::value<&P::reservations>(kReservations, "Reservations"),
        model::value<&P::clusters>(kClusters, "Clusters"),
        model::value<&P::groups>(kGroups, "Groups"),
        model::value<&P::features>(kFeatures, "Features"),
        model::value<&P::partitions>(kPartitions, "Partitions"),
        model::value<&P::int1>(kInt1, "Int1"),
        model::value<&P::int2>(kInt2, "Int2"),
        model::value<&P::int3>(kInt3, "Int3"),
        model::value<&P::int4>(kInt4, "Int4"),
        model::value<&P::int5>(kInt5, "Int5"),
        model::value<&P::numbers>(kNumbers, "Numbers"),
    };
    return k;
}

model::Fields<StartParms> StartParms::fields() {
    using P = StartParms;
    static const model::Field<P> k[] = {
        model::value<&P::step_id>(kStepId, "StepId"),
        model::value<&P::node_machines>(kNodeMachines, "NodeMachines"),
        model::value<&P::adapters>(kAdapters, "Adapters"),
        model::value<&P::usages>(kUsages, "Usages"),
        model::value<&P::networks>(kNetworks, "Networks"),
        model::value<&P::task_counts>(kTaskCounts, "TaskCounts"),
        model::value<&P::windows>(kWindows, "Windows"),
        model::value<&P::memory>(kMemory, "Memory"),
        model::value<&P::protocols>(kProtocols, "Protocols"),
        model::value<&P::instances>(kInstances, "Instances"),
        model::value<&P::node_indexes>(kNodeIndexes, "NodeIndexes"),
        model::value<&P::flags>(kFlags, "Flags"),
    };
    return k;
}
