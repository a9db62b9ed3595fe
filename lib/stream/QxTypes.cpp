// Names of type numbers and field numbers.
#include "stream/QxTypes.h"

#include <map>
#include <mutex>

namespace {

// Turns type numbers and field numbers into names for messages. Type names come from a constant
// table alone, while field names are looked up first in a map that other code fills at run time
// and then in a constant table. One mutex guards that map, for lookups and additions alike. Both
// lookups answer unknown numbers with a fixed text, so a caller gets a printable string for any
// number.
struct TypeName {
    int type;
    const char* name;
};

// Searched from the top, so if a number were listed twice the first entry would win. The order
// carries no other meaning, and a number without an entry, such as QX_META_RESERVED, reads as
// "Unknown".
const TypeName kTypeNames[] = {
    {QX_NULL, "Null"},
    {QX_CLASS, "Class"},
    {QX_CLUSTER, "Cluster"},
    {QX_GROUP, "Group"},
    {QX_MACHINE, "Machine"},
    {QX_USER, "User"},
    {QX_ARRAY, "Array"},
    {QX_CONTEXT, "Context"},
    {QX_FLOAT, "Float"},
    {QX_INT64, "Int64"},
    {QX_INTEGER, "Integer"},
    {QX_JOB, "Job"},
    {QX_STEP, "Step"},
    {QX_STRING, "String"},
    {QX_SWITCH_ADAPTER, "SwitchAdapter"},
    {QX_CKPT_UPDATE_DATA, "CkptUpdateData"},
    {QX_ADAPTER_MANAGER, "AdapterManager"},
    {QX_SWITCH_ADAPTER_KIND, "SwitchAdapterKind"},
    {QX_STRIPED_ADAPTER, "StripedAdapter"},
    {QX_RESERVATION, "Reservation"},
    {QX_MCLUSTER, "MCluster"},
    {QX_CPU_MANAGER, "CpuManager"},
    {QX_MCM, "Mcm"},
    {QX_ZB_BP, "ZbBP"},
    {QX_ZB_MACHINE, "ZbMachine"},
    {QX_ZB_SWITCH, "ZbSwitch"},
    {QX_ZB_WIRE, "ZbWire"},
    {QX_ZB_PARTITION, "ZbPartition"},
    {QX_ZB_NODECARD, "ZbNodeCard"},
    {QX_FAIRSHARE_DATA, "FairShareData"},
    {QX_CLASS_USER, "ClassUser"},
    {QX_SWITCH_ADAPTER_NOWIN, "SwitchAdapterNoWindows"},
    {QX_PCORE_MANAGER, "PCoreManager"},
    {QX_PCORE, "PCore"},
    {QX_ZB_IONODE, "ZbIONode"},
    {QX_TASK_ALLOCATION, "TaskAllocation"},
    {QX_TASK_NODE_ALLOCATION, "TaskNodeAllocation"},
    {QX_META_RESOURCE_ALLOCATION, "MetaResourceAllocation"},
    {QX_META_DATA, "MetaData"},
    {QX_META_ORDER, "MetaOrder"},
    {QX_META_ORDER_FOR_SCHEDULING, "MetaOrderForScheduling"},
    {QX_META_ORDER_UNASSIGN_RESOURCES, "MetaOrderUnassignResources"},
    {QX_META_ORDER_ASSIGN_RESOURCES, "MetaOrderAssignResources"},
    {QX_META_ORDER_START_STEP, "MetaOrderStartStep"},
    {QX_META_ORDER_SCHEDULE_MAX_SUBSTEP, "MetaOrderScheduleMaxSubStep"},
    {QX_META_ORDER_SYNCHRONIZE, "MetaOrderSynchronize"},
    {QX_META_ORDER_UNSYNCHRONIZE, "MetaOrderUnSynchronize"},
    {QX_META_ORDER_SCHEDULING_AID, "MetaOrderSchedulingAid"},
    {QX_META_RESPONSE, "MetaResponse"},
    {QX_META_RESPONSE_FOR_SCHEDULING, "MetaResponseForScheduling"},
    {QX_META_RESPONSE_STEP_ARRIVED, "MetaResponseStepArrived"},
    {QX_META_RESPONSE_MAX_SUBSTEP, "MetaResponseMaxSubStep"},
    {QX_META_RESPONSE_SCHEDULING_AID, "MetaResponseSchedulingAid"},
    {QX_META_RESPONSE_SYNCHRONIZE, "MetaResponseSynchronize"},
    {QX_MACHINE_GROUP, "MachineGroup"},
    {QX_STEPVARS, "StepVars"},
    {QX_ENVREF, "EnvRef"},
    {QX_SIZE3D, "Size3D"},
    {QX_USER_STEP_DATA, "UserSpecifiedStepData"},
    {QX_LIMIT, "QxLimit"},
    {QX_PROCESS_LIMIT, "ProcessLimit"},
    {QX_NODE, "Node"},
    {QX_NODE_MACHINE_USAGE, "NodeMachineUsage"},
    {QX_TASK, "Task"},
    {QX_TASKVARS, "TaskVars"},
    {QX_ADAPTER_REQ, "AdapterReq"},
    {QX_NETWORK_USAGE, "QxNetworkUsage"},
    {QX_RESOURCE_REQ, "QxResourceReq"},
    {QX_RESOURCE, "QxResource"},
    {QX_CREDENTIAL, "Credential"},
    {QX_STEPLIST, "StepList"},
    {QX_CLUSTER_INFO, "ClusterInfo"},
    {QX_CMD_PARMS, "CmdParms"},
    {QX_QUERY_PARMS, "QueryParms"},
    {QX_START_PARMS, "StartParms"},
    {QX_CLUSTER_OBJECT, "QxCluster"},
    {QX_RUNPOLICY, "QxRunpolicy"},
    {QX_RUNCLASS, "QxRunclass"},
    {QX_ADAPTER, "QxAdapter"},
    {QX_PCORE_REQ, "PCoreReq"},
    {QX_ZB_PORT_CONNECTION, "ZbPortConnection"},
    {QX_MACHINE_GROUP_INSTANCE, "QxMachineGroupInstance"},
    {QX_MACHINE_STATUS, "Status"},
    {QX_STEP_MACHINE, "StepMachine"},
    {QX_MODIFY_PARMS, "QxModifyParms"},
    {QX_FAIRSHARE_PARMS, "QxFairShareParms"},
    {QX_CKPT_PARMS, "CkptParms"},
    {QX_MAKE_RESERVATION_PARMS, "QxMakeReservationParms"},
    {QX_CHANGE_RESERVATION_PARMS, "QxChangeReservationParms"},
    {QX_REMOVE_RESERVATION_PARMS, "QxRemoveReservationParms"},
    {QX_BIND_PARMS, "QxBindParms"},
    {QX_CALVEX_CKPT_PARMS, "CalvexCkptParms"},
    {QX_MCLUSTER_CONFIG, "QxMClusterConfig"},
};

struct FieldName {
    int field;
    const char* name;
};

// The texts do not simply repeat the enumerator names: QX_END_OF_FIELDS, for one, prints as
// "END_OF_CONTEXT".
const FieldName kFieldNames[] = {
    {QX_END_OF_FIELDS, "END_OF_CONTEXT"},
    {QX_ATTRLIST_ELEMENTS, "ATTRIBUTED_LIST_ELEMENTS"},
    {QX_ATTRLIST_UPDATE_MODE, "ATTRIBUTED_LIST_UPDATE_MODE"},
    {QX_ATTRLIST_REFERENCE_FLAG, "ATTRIBUTED_LIST_REFERENCE_FLAG"},
    {QX_CTXLIST_ELEMENTS, "CONTEXT_LIST_ELEMENTS"},
    {QX_CTXLIST_UPDATE_MODE, "CONTEXT_LIST_UPDATE_MODE"},
    {QX_CTXLIST_OWNER, "CONTEXT_LIST_OWNER"},
    {QX_CTXLIST_REFERENCE_FLAG, "CONTEXT_LIST_REFERENCE_FLAG"},
};

// A local static is built on first use, so a name can be added from another file's static
// initializer, whatever order the files are initialized in.
std::mutex& names_lock() {
    static std::mutex m;
    return m;
}

// Callers must hold names_lock for as long as they use the map or an iterator into it. It stores
// only the pointers, not the text, which is why a name has to outlive the process's use of it.
std::map<int, const char*>& added_names() {
    static std::map<int, const char*> m;
    return m;
}

}  // namespace

// Compares numbers only, so two enumerators with one value share a name: QX_AGGREGATE_ADAPTER
// equals QX_SWITCH_ADAPTER_KIND, 95, and gives "SwitchAdapterKind".
const char* type_to_string(int type) {
    for (const TypeName& t : kTypeNames)
        if (t.type == type) return t.name;
    return "Unknown";
}

const char* specification_name(QX_Specification field) {
    {
        // The lock covers just the map search and is released at the end of this block; the
        // built-in table below never changes and needs none.
        std::lock_guard<std::mutex> g(names_lock());
        auto it = added_names().find(field);
        // The pointer is used after the lock is gone. That holds because replacing a name changes
        // the map's entry and leaves the old text alone.
        if (it != added_names().end()) return it->second;
    }
    for (const FieldName& s : kFieldNames)
        if (s.field == field) return s.name;
    return "UNKNOWN_SPECIFICATION";
}

void add_specification_name(QX_Specification field, const char* name) {
    // A null name is ignored, so it can't remove an earlier one, and specification_name never
    // returns null.
    if (!name) return;
    std::lock_guard<std::mutex> g(names_lock());
    // Assignment overwrites an earlier addition, where insert would keep it. After adding "X" for
    // 2001, a lookup gives "X" in place of "ATTRIBUTED_LIST_ELEMENTS".
    added_names()[field] = name;
}
