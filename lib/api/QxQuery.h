// The commands' query interface: query objects and the qx_query family of calls.
#pragma once

#include <cstdint>

#include "job/cluster/CmdParms.h"
#include "stream/Vector.h"

class Element;
class Job;
class QxError;
class QxMachine;
class QxStream;

// What qx_query makes and the daemons answer.
enum QxQueryType : int {
    QX_QUERY_JOBS = 0,
    QX_QUERY_MACHINES = 1,
    QX_QUERY_CLUSTER = 3,
    QX_QUERY_CLASSES = 6,
    QX_QUERY_RESERVATIONS = 7,
    QX_QUERY_MCLUSTER = 8,
    QX_QUERY_FAIRSHARE = 10,
};

// The daemon a query goes to (qx_get_objs, getObjs).
enum QxQueryDaemon : int { QX_STARTD = 0, QX_SCHEDD = 1, QX_CM = 2 };

// Selection flags of setRequest / qx_set_request; they add up.
enum QxQueryFlag : int {
    QX_QUERY_ALL = 0x1,
    QX_QUERY_JOBIDS = 0x2,
    QX_QUERY_STEPIDS = 0x4,
    QX_QUERY_USERS = 0x8,
    QX_QUERY_GROUPS = 0x10,
    QX_QUERY_CLASSES_SEL = 0x20,
    QX_QUERY_HOSTS = 0x40,
    QX_QUERY_RESERVATIONIDS = 0x800,
    QX_QUERY_MCLUSTER_PATH = 0x1000,
    QX_QUERY_TORRIX_STEPS = 0x2000,
    QX_QUERY_TORRIX_BPS = 0x4000,
    QX_QUERY_TOP_DOGS = 0x10000,
};

// Error codes of getObjs / qx_get_objs (*err). The callers tell apart
// QX_QUERY_NO_OBJECTS, QX_QUERY_NOT_AUTHORIZED and the rest (unreachable).
enum QxQueryError : int {
    QX_QUERY_OK = 0,
    QX_QUERY_BAD_REQUEST = -1,      // no selection, a bad handle or argument
    QX_QUERY_NO_CONFIG = -2,        // no configuration, so no daemon to ask
    QX_QUERY_CANNOT_CONNECT = -3,   // the daemon cannot be reached
    QX_QUERY_SEND_FAILED = -4,      // the request could not be sent
    QX_QUERY_BAD_ANSWER = -5,       // the answer was cut off or unreadable
    QX_QUERY_NO_OBJECTS = -6,       // the daemon answered with nothing to show
    QX_QUERY_NOT_SERVED = -7,       // that daemon does not answer this query type
    QX_QUERY_NOT_AUTHORIZED = -17,  // the daemon refused the requester (the negotiator's
                                    // queries refuse nobody: every user may list)
};

// qx_get_data numbers beyond the model's own field numbers: sub-object
// walks (the value is an Element* set to the object, null after the last)
// and the few values that are computed rather than stored.
enum QxDataSpec : int {
    QX_JOB_FIRST_STEP = 22901,     // Job: its first returned step
    QX_JOB_NEXT_STEP = 22902,      // Job: the step after the last one asked for
    QX_JOB_STEP_COUNT = 22903,     // Job: int, steps returned
    QX_JOB_OWNER = 22904,          // Job: text, the owner's user name
    QX_JOB_GROUP = 22905,          // Job: text, the owner's Unix group
    QX_STEP_CLASS = 40901,         // Step: text, the class
    QX_STEP_GROUP = 40902,         // Step: text, the Quorix group
    QX_CLUSTER_FIRST_FLOATING = 2800,   // QxCluster: its first floating resource
    QX_CLUSTER_NEXT_FLOATING = 2801,    // QxCluster: the one after the last asked for
    QX_CLUSTER_SCHEDULER_TYPE = 2809,   // QxCluster: text, the name of the scheduler in use
    QX_FLOATING_NAME = 2900,            // a floating QxResource: text
    QX_FLOATING_TOTAL = 2903,           // QxResource: unsigned 64-bit
    QX_FLOATING_AVAILABLE = 2904,       // QxResource: unsigned 64-bit
    // Wanted-field numbers (parms().numbers) that make the central manager
    // renumber its queue positions before it answers.
    QX_STEP_QUEUE_NUMBER = 40114,
    QX_STEP_QUEUE_POSITION = 40115,
};

// One query: the selections, the request's parameters and the answer's
// objects. The objects belong to the query and stay valid until freeObjs
// or the destructor. Not for several threads at once.
class QxQuery {
public:
    // Makes the command's process object when there is none (it may throw
    // QxError, as ApiProcess::create does).
    explicit QxQuery(int type);
    virtual ~QxQuery();
    QxQuery(const QxQuery&) = delete;
    QxQuery& operator=(const QxQuery&) = delete;

    int type() const { return type_; }

    // Adds one selection: flags as QxQueryFlag, `list` null-terminated (null
    // with QX_QUERY_ALL), `filter` 0 or 1 (the short machine listing; kept
    // in the parameters), `command_type` the request's command type. 0 when
    // accepted; -1 for a list flag without a list or an unknown flag.
    int setRequest(int flags, char** list, int filter, int command_type = 0);
    // The parameters that go out; callers append wanted field numbers to
    // parms().numbers.
    QueryParms& parms() { return parms_; }

    // Sends the query to `daemon` on `host` (null: the active central
    // manager; a job query may also go to a schedd, null: this machine's,
    // as transaction 147; the multicluster query goes to a schedd only, 148) and returns the first object, or null. *count receives the
    // number of objects and *err 0 or a QxQueryError; a new query frees
    // the previous answer first.
    Element* getObjs(int daemon, const char* host, int* count, int* err);
    Element* nextObj();
    void freeObjs();

    // The ending integer of the last answer: 2 the request named nobody,
    // 1 the requester is an administrator, 0 otherwise; -1 before.
    int endingInteger() const { return ending_; }
    // A failed getObjs leaves its explanation here (owned by the query; the
    // next call replaces it).
    QxError* lastError() const { return error_; }
    // Takes the error object out; the caller deletes it.
    QxError* takeError();

    // For tests and the daemon-side code that speak the same wire form:
    // reads an answer (objects up to the ending integer) from `s` into
    // this query. QX_QUERY_OK, QX_QUERY_NO_OBJECTS or QX_QUERY_BAD_ANSWER.
    int readAnswer(QxStream& s);
    // The reservation answer: a count and its record, then the reservations
    // and their record. QX_QUERY_NOT_SERVED for a negative count (a refusal).
    int readReservations(QxStream& s);
    // The transaction number that carries this query type; 0 when none.
    int transactionNumber() const;

private:
    void setError(QxError* e);

    int type_;
    QueryParms parms_;
    Vector<Element*> objs_{0, 5};
    int cursor_ = 0;
    int ending_ = -1;
    QxError* error_ = nullptr;
};

// The job query of qxq: getObjs and nextObj answer jobs.
class QxQueryJobs : public QxQuery {
public:
    QxQueryJobs() : QxQuery(QX_QUERY_JOBS) {}
    Job* getObjs(int daemon, const char* host, int* count, int* err);
    Job* nextObj();
};

// The machine query of qxstatus: getObjs and nextObj answer machines.
class QxQueryMachines : public QxQuery {
public:
    QxQueryMachines() : QxQuery(QX_QUERY_MACHINES) {}
    QxMachine* getObjs(int daemon, const char* host, int* count, int* err);
    QxMachine* nextObj();
};

// A new query of `type`, null for a type this library does not serve or
// when the process object cannot be made.
QxQuery* qx_query(int type);
// QxQuery::setRequest with command type 0.
int qx_set_request(QxQuery* query, int flags, char** list, int filter);
// QxQuery::getObjs; a null query sets *err to QX_QUERY_BAD_REQUEST.
Element* qx_get_objs(QxQuery* query, int daemon, char* host, int* count, int* err);
Element* qx_next_obj(QxQuery* query);
// Reads one value of a returned object: a model field number of its class
// or a QxDataSpec number. `value` points at an int (integer fields), an
// int64_t (64-bit fields), a double (float fields), a char* (texts: a malloc'd copy the caller
// frees), a char** (text lists: a malloc'd null-terminated array of
// malloc'd texts) or an Element* (sub-objects). 0 on success; -1 for a
// null argument or a number the object's class does not have (the value
// is left alone then).
int qx_get_data(Element* object, int specification, void* value);
int qx_free_objs(QxQuery* query);
int qx_deallocate(QxQuery* query);
// Prints an error object through the default printer (mask 1: as an
// error; 0: as information) and deletes it, clearing *error. With a null
// *error it prints the pending error of the last failed call of this
// thread, when there is one.
void qx_error(QxError** error, int mask);
