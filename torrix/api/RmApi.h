// The Torrix control system's call interface, as the negotiator sees it:
// opaque records, the field codes of rm_get_data / rm_set_data and the
// function table the negotiator fills from the loaded library.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rm_record rm_record;   // every handle is one of these
typedef rm_record rm_ZB;
typedef rm_record rm_BP;
typedef rm_record rm_nodecard;
typedef rm_record rm_nodecard_list;
typedef rm_record rm_ionode;
typedef rm_record rm_switch;
typedef rm_record rm_wire;
typedef rm_record rm_port;
typedef rm_record rm_partition;
typedef rm_record rm_partition_list;
typedef rm_record rm_job;
typedef rm_record rm_job_list;

// Results of every call; 0 is success.
enum rm_result {
    RM_OK = 0,
    RM_ERR = -1,            // generic failure, also an injected one
    RM_NOT_FOUND = -2,      // no record of that id, or past the end of a list
    RM_BAD_HANDLE = -3,     // a freed or unknown handle
    RM_BAD_CODE = -4,       // the record has no field of that code
    RM_BUSY = -5,           // a boot over a base partition that is not free
    RM_DUPLICATE = -6,      // a partition of that id exists
    RM_NO_MACHINE = -7,     // the machine description cannot be read
    RM_NOT_READY = -8,      // a job on a partition that is not booted
    RM_DENIED = -9,         // a job of a user who is neither the partition's owner nor one of its users
};

// Field codes.
enum rm_code {
    RM_BPSize = 1000, RM_Msize = 1001, RM_BPNum = 1002, RM_FirstBP = 1003, RM_NextBP = 1004,
    RM_SwitchNum = 1005, RM_FirstSwitch = 1006, RM_NextSwitch = 1007,
    RM_WireNum = 1008, RM_FirstWire = 1009, RM_NextWire = 1010,
    // The machine's default images, from the control system's configuration
    // (texts, empty when not configured): four boot images, two load images
    // and the three images of the Linux-SMP mode.
    RM_DefaultBootImage = 1011, RM_DefaultLoadImage = 1015, RM_DefaultLinuxSmpImage = 1017,

    RM_BPID = 2000, RM_BPState = 2001, RM_BPLoc = 2003, RM_BPPartID = 2004, RM_BPPartState = 2005,
    RM_BPSDB = 2007, RM_BPSD = 2008, RM_BPComputeNodeMemory = 2009, RM_BPAvailableNodeCards = 2010,

    RM_NodeCardListSize = 3000, RM_NodeCardListFirst = 3001, RM_NodeCardListNext = 3002,

    RM_NodeCardID = 4000, RM_NodeCardQuarter = 4001, RM_NodeCardState = 4002, RM_NodeCardIONodes = 4004,
    RM_NodeCardPartID = 4005, RM_NodeCardPartState = 4006, RM_NodeCardSDB = 4008,
    RM_NodeCardIONodeNum = 4009, RM_NodeCardFirstIONode = 4010, RM_NodeCardNextIONode = 4011,

    RM_IONodeID = 5000, RM_IONodeIP = 5002, RM_IONodePartID = 5004, RM_IONodePartState = 5005,

    RM_SwitchID = 6000, RM_SwitchBPID = 6001, RM_SwitchState = 6002, RM_SwitchDim = 6004,
    RM_SwitchConnNum = 6005, RM_SwitchFirstConnection = 6006, RM_SwitchNextConnection = 6007,

    RM_WireID = 7000, RM_WireState = 7001, RM_WireFromPort = 7002, RM_WireToPort = 7003,
    RM_WirePartID = 7004, RM_WirePartState = 7005,

    RM_PortComponentID = 8000, RM_PortID = 8001,

    RM_PartListSize = 9000, RM_PartListFirstPart = 9001, RM_PartListNextPart = 9002,

    RM_PartitionID = 10000, RM_PartitionState = 10001, RM_PartitionConnection = 10003,
    RM_PartitionDescription = 10004, RM_PartitionSmall = 10005, RM_PartitionPsetsPerBP = 10006,
    RM_PartitionOwner = 10008,
    RM_PartitionBootOptions = 10009, RM_PartitionBootImage = 10010,
    RM_PartitionLoadImage1 = 10011, RM_PartitionLoadImage2 = 10012, RM_PartitionBPNum = 10013,
    RM_PartitionFirstBP = 10014, RM_PartitionNextBP = 10015,
    RM_PartitionSwitchNum = 10016, RM_PartitionFirstSwitch = 10017, RM_PartitionNextSwitch = 10018,
    RM_PartitionNodeCardNum = 10019, RM_PartitionFirstNodeCard = 10020, RM_PartitionNextNodeCard = 10021,
    RM_PartitionUsersNum = 10022, RM_PartitionFirstUser = 10023, RM_PartitionNextUser = 10024,

    RM_JobListSize = 11000, RM_JobListFirstJob = 11001, RM_JobListNextJob = 11002,

    RM_JobID = 12000, RM_JobPartitionID = 12001, RM_JobState = 12002, RM_JobDBJobID = 12006,
};

// Enumerations the negotiator names.
enum rm_BP_state { RM_BP_UP = 0, RM_BP_DOWN = 1, RM_BP_MISSING = 2, RM_BP_ERROR = 3 };
enum rm_partition_state {
    RM_PARTITION_FREE = 0, RM_PARTITION_CONFIGURING = 1, RM_PARTITION_READY = 2,
    RM_PARTITION_BUSY = 3, RM_PARTITION_DEALLOCATING = 4, RM_PARTITION_ERROR = 5,
};
enum rm_wire_state { RM_WIRE_UP = 0, RM_WIRE_DOWN = 1, RM_WIRE_MISSING = 2, RM_WIRE_ERROR = 3 };
enum rm_dimension { RM_DIM_X = 0, RM_DIM_Y = 1, RM_DIM_Z = 2 };
// Quarters 0..3, 4 none.
enum rm_quarter { RM_Q1 = 0, RM_Q2 = 1, RM_Q3 = 2, RM_Q4 = 3, RM_Q_NONE = 4 };
// A base partition's value of code 2010 when all its node cards are there.
enum { RM_BP_FULL_NODECARDS = 16 };
// Job-state mask of rm_get_jobs: every state.
enum { RM_JOB_ALL_STATES = 4095 };
// The state of a job added with rm_add_job.
enum { RM_JOB_RUNNING = 1 };
// The fields rm_modify_partition changes (texts).
enum rm_modify_field {
    RM_MODIFY_OWNER = 0, RM_MODIFY_BOOT_IMAGE = 2, RM_MODIFY_LOAD_IMAGE1 = 3, RM_MODIFY_LOAD_IMAGE2 = 4,
    RM_MODIFY_BOOT_OPTIONS = 5,
};

// A switch's port connection (codes 6006, 6007): four words.
typedef struct rm_connection {
    int to_port;
    int from_port;
    char* part_id;     // the control system's, not to be freed by the reader
    int part_state;
} rm_connection;

// The calls. A text read with rm_get_data is the caller's, released with free().
int rm_get_ZB(rm_ZB** out);
int rm_free_ZB(rm_ZB* zb);
int rm_get_data(rm_record* record, int code, void* out);
int rm_set_data(rm_record* record, int code, void* value);
int rm_get_nodecards(const char* bp_id, rm_nodecard_list** out);
int rm_free_nodecard_list(rm_nodecard_list* list);
int rm_get_jobs(int state_mask, rm_job_list** out);
int rm_free_job_list(rm_job_list* list);
// A job on a booted partition, for a user who may use it; its number in
// *db_id. rm_remove_job takes it off again.
int rm_add_job(const char* partition_id, const char* name, const char* user, int* db_id);
int rm_remove_job(const char* name);
int rm_get_partitions(int state_mask, rm_partition_list** out);
int rm_get_partition(const char* id, rm_partition** out);
int rm_new_partition(rm_partition** out);
int rm_add_partition(rm_partition* partition);
int rm_modify_partition(const char* id, int field, const void* value);
int rm_remove_partition(const char* id);
int rm_add_part_user(const char* id, const char* user);
int rm_remove_part_user(const char* id, const char* user);
int rm_free_partition(rm_partition* partition);
int rm_free_partition_list(rm_partition_list* list);
int rm_new_BP(rm_BP** out);
int rm_free_BP(rm_BP* bp);
int rm_new_nodecard(rm_nodecard** out);
int rm_free_nodecard(rm_nodecard* card);
int rm_new_ionode(rm_ionode** out);
int rm_free_ionode(rm_ionode* node);
int rm_new_switch(rm_switch** out);
int rm_free_switch(rm_switch* sw);
int pm_create_partition(const char* id);
int pm_destroy_partition(const char* id);
int setSayMessageParams(void* stream, int level);

#ifdef __cplusplus
}
#endif
