// The commands' reservation calls: make (through the schedd), change, remove and bind, and the texts of their codes.
#pragma once

#include "job/reservation/ReservationRequests.h"

class QxError;

// A parsed crontab schedule: the five fields as typed ("*" or lists of
// numbers, ranges and steps). cvt_string_to_crontab makes it; free_crontab
// frees it.
struct QX_crontab_time {
    char* minute;
    char* hour;
    char* day_of_month;
    char* month;
    char* day_of_week;
};

// The make request as the command fills it (qx_init_reservation_param
// first). `data` points at an int for RESERVATION_BY_NODE and
// RESERVATION_BY_ZB_CNODE, at a NULL-terminated host array for
// RESERVATION_BY_HOSTLIST, and at a text for the job step, job command file
// and host file. qx_make_reservation fills `ids` (malloc'd; the caller
// frees each text and the array).
struct QX_reservation_param {
    char** ids;
    char* start_time;
    int duration;   // minutes
    int data_type;
    void* data;
    int mode;
    char** users;
    char** groups;
    char* group;
    char* submit_host;   // left as initialised: the schedd names the machine
    char* expiration;
    QX_crontab_time* recurrence;
    int provision_flag;
    char* machine_type;
};

// One change of qxchres: a ReservationChangeCode and its data (an int, a
// text or a NULL-terminated text array, as the code says).
struct QX_reservation_change {
    int type;
    void* data;
};

// The remove request (qx_init_remove_reservation_param first); null lists
// and times are not sent.
struct QX_remove_reservation_param {
    char** ids;
    char** users;
    char** groups;
    char** hosts;
    char** base_partitions;
    char* begin;
    char* end;
};

// The bind request of qxbind.
struct QX_bind_param {
    char** jobsteplist;   // "[host.]jobid[.stepid]"
    char* ID;             // null for an unbind
    int unbind;
    int binding_method;   // 0, 4 firm or 8 soft
};

// Return codes of the calls besides the central manager's own (negative:
// not done; -5: sent but the outcome is not known).
enum QxReservationRc : int {
    RESERVATION_OK = 0,
    RESERVATION_CANT_TRANSMIT = -5,
    RESERVATION_SCHEDD_CANT_CONNECT = -8,
    RESERVATION_API_CANT_CONNECT = -9,
    RESERVATION_JOB_SUBMIT_FAILED = -10,
    RESERVATION_REQUEST_DATA_NOT_VALID = -18,
    RESERVATION_WRONG_VERSION = -26,
};

// The name of a return code ("RESERVATION_TOO_CLOSE"); "UNKNOWN_RC" for a
// number no call answers.
const char* reservation_rc(int code);

// Clears the record: every pointer null, every int 0, the mode 0. 0, or -1
// for a null record or another interface version than 410.
int qx_init_reservation_param(int version, QxError** err, QX_reservation_param** param);
// Converts the record (times, the schedule, a host file read here, a job
// command file submitted here with the reservation "MAKERES") and sends it
// to the schedd of this machine as transaction 123, which relays it to the
// central manager. The schedd's answer: 0 with `ids` holding the new id,
// else a negative code (*err may explain it).
int qx_make_reservation(int version, QxError** err, QX_reservation_param** param);
// Sends the changes of reservation *id (completed to its full form, which
// *id then holds, malloc'd) to the central manager as transaction 124.
int qx_change_reservation(int version, QxError** err, char** id, QX_reservation_change** list);
int qx_init_remove_reservation_param(int version, QX_remove_reservation_param* param);
// Transaction 125 to the central manager.
int qx_remove_reservation_xtnd(int version, QxError** err, QX_remove_reservation_param* param);
// Transaction 126 to the central manager.
int qx_bind(int version, QxError** err, QX_bind_param** param);

// The request records the calls send, for the daemons' tests and the
// schedd: 0, or a negative code with *why set.
int build_make_request(const QX_reservation_param& in, QxMakeReservationParms& out, string& why);
int build_change_request(const char* id, QX_reservation_change** list, QxChangeReservationParms& out, string& why);
int build_remove_request(const QX_remove_reservation_param& in, QxRemoveReservationParms& out, string& why);
int build_bind_request(const QX_bind_param& in, QxBindParms& out, string& why);
