// Type numbers of routed objects and field numbers of tagged contexts.
#pragma once

#include <cstdint>

// The QX_Type numbers: the type word that opens every routed element and the
// sub-type that names a context's class. One table for every program.
enum QX_Type : int32_t {
    QX_NULL = 0,               // no element: a null element pointer on the wire
    QX_CLASS = 2,              // class stanza
    QX_CLUSTER = 3,            // cluster stanza
    QX_GROUP = 5,              // group stanza
    QX_MACHINE = 6,            // machine (QxMachine sub-type, machine stanza)
    QX_USER = 9,               // user stanza
    QX_ARRAY = 14,             // array element; its sub-type is the entry type
    QX_CONTEXT = 17,           // every context; its sub-type names the class
    QX_FLOAT = 27,
    QX_INT64 = 28,
    QX_INTEGER = 29,           // integer element; also the end of job and query streams
    QX_JOB = 30,
    QX_STEP = 50,
    QX_STRING = 55,            // string element; also the end key of routed lists
    QX_SWITCH_ADAPTER = 67,    // adapter kinds (67 to 144): the model's adapter type test
    QX_CKPT_UPDATE_DATA = 84,
    QX_ADAPTER_MANAGER = 93,
    QX_SWITCH_ADAPTER_KIND = 95,  // every adapter that carries network windows
    QX_STRIPED_ADAPTER = 99,
    QX_RESERVATION = 100,
    QX_MCLUSTER = 117,
    QX_CPU_MANAGER = 123,      // shared with the MCM manager
    QX_MCM = 125,
    QX_ZB_BP = 129,
    QX_ZB_MACHINE = 130,
    QX_ZB_SWITCH = 131,
    QX_ZB_WIRE = 133,
    QX_ZB_PARTITION = 135,
    QX_ZB_NODECARD = 136,
    QX_FAIRSHARE_DATA = 140,
    QX_CLASS_USER = 143,       // user substanza of a class stanza
    QX_SWITCH_ADAPTER_NOWIN = 144,  // switch adapter without window counts
    QX_PCORE_MANAGER = 153,
    QX_PCORE = 154,
    QX_ZB_IONODE = 155,
    QX_TASK_ALLOCATION = 156,
    QX_TASK_NODE_ALLOCATION = 157,
    QX_META_RESOURCE_ALLOCATION = 158,
    QX_META_RESERVED = 159,    // no class
    QX_META_DATA = 160,
    QX_META_ORDER = 161,
    QX_META_ORDER_FOR_SCHEDULING = 162,
    QX_META_ORDER_UNASSIGN_RESOURCES = 163,
    QX_META_ORDER_ASSIGN_RESOURCES = 164,
    QX_META_ORDER_START_STEP = 165,
    QX_META_ORDER_SCHEDULE_MAX_SUBSTEP = 166,
    QX_META_ORDER_SYNCHRONIZE = 167,
    QX_META_ORDER_UNSYNCHRONIZE = 168,
    QX_META_ORDER_SCHEDULING_AID = 169,
    QX_META_RESPONSE = 170,
    QX_META_RESPONSE_FOR_SCHEDULING = 171,
    QX_META_RESPONSE_STEP_ARRIVED = 172,
    QX_META_RESPONSE_MAX_SUBSTEP = 173,
    QX_META_RESPONSE_SCHEDULING_AID = 174,
    QX_META_RESPONSE_SYNCHRONIZE = 175,
    QX_MACHINE_GROUP = 176,
    // The model's own classes (lib/job), which no other table names.
    QX_STEPVARS = 201,
    QX_ENVREF = 202,
    QX_SIZE3D = 203,
    QX_USER_STEP_DATA = 204,
    QX_LIMIT = 205,
    QX_PROCESS_LIMIT = 206,
    QX_NODE = 207,
    QX_NODE_MACHINE_USAGE = 208,
    QX_TASK = 209,
    QX_TASKVARS = 210,
    QX_ADAPTER_REQ = 211,
    QX_NETWORK_USAGE = 212,
    QX_RESOURCE_REQ = 213,
    QX_RESOURCE = 214,
    QX_CREDENTIAL = 215,
    QX_STEPLIST = 216,
    QX_CLUSTER_INFO = 217,
    QX_CMD_PARMS = 218,
    QX_QUERY_PARMS = 219,
    QX_START_PARMS = 220,
    QX_CLUSTER_OBJECT = 221,   // the cluster object (QxCluster), not the stanza
    QX_RUNPOLICY = 222,
    QX_RUNCLASS = 223,
    QX_ADAPTER = 224,
    QX_PCORE_REQ = 225,
    QX_ZB_PORT_CONNECTION = 226,
    QX_MACHINE_GROUP_INSTANCE = 227,
    QX_MACHINE_STATUS = 228,
    QX_STEP_MACHINE = 229,
    QX_MODIFY_PARMS = 230,
    QX_FAIRSHARE_PARMS = 231,
    QX_CKPT_PARMS = 232,
    QX_CALVEX_CKPT_PARMS = 233,
    QX_MCLUSTER_CONFIG = 240,   // a cluster stanza as a schedd answers it (qxstatus -C)
    // The reservation requests of the commands (make, change, remove, bind).
    QX_MAKE_RESERVATION_PARMS = 250,
    QX_CHANGE_RESERVATION_PARMS = 251,
    QX_REMOVE_RESERVATION_PARMS = 252,
    QX_BIND_PARMS = 253,
    QX_AGGREGATE_ADAPTER = QX_SWITCH_ADAPTER_KIND,   // an adapter made of member switch adapters
};

// The runtime's name of a type number; "Unknown" for numbers it does not know.
const char* type_to_string(int type);

// Field numbers of tagged contexts. Other layers add their own numbers; any
// int converts with static_cast.
enum QX_Specification : int32_t {
    QX_END_OF_FIELDS = 0,   // closes the fields of a tagged context
    QX_ATTRLIST_ELEMENTS = 2001,
    QX_ATTRLIST_UPDATE_MODE = 2002,
    QX_ATTRLIST_REFERENCE_FLAG = 2003,
    QX_CTXLIST_ELEMENTS = 5001,
    QX_CTXLIST_UPDATE_MODE = 5002,
    QX_CTXLIST_OWNER = 5003,
    QX_CTXLIST_REFERENCE_FLAG = 5004,
};

// The name of a field number, for messages; "UNKNOWN_SPECIFICATION" when none
// is known. Names added later take precedence over the built-in ones.
const char* specification_name(QX_Specification field);
// Adds or replaces a field name (start-up time; thread-safe). `name` must live
// for the rest of the process (a literal).
void add_specification_name(QX_Specification field, const char* name);
