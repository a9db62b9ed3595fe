// Sub-type numbers of the model classes that the common type table does not name.
#pragma once

#include "stream/QxTypes.h"

// Every model object is a context (type QX_CONTEXT); these sub-types name
// the classes on the wire and in the allocator registry. The numbers of
// jobs, steps, machines, multiclusters, processor managers, fair-share
// entries and the Torrix classes are those of stream/QxTypes.h.
enum QX_ModelType : int {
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
    QX_CLUSTER_OBJECT = 221,
    QX_RUNPOLICY = 222,
    QX_RUNCLASS = 223,
    QX_ADAPTER = 224,
    QX_PCORE_REQ = 225,
    QX_ZB_PORT_CONNECTION = 226,
    QX_AGGREGATE_ADAPTER = 95,   // an adapter made of member switch adapters
};
