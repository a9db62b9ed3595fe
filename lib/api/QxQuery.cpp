// Query objects and the qx_query calls: the request to the central manager, the answer's objects, their values.
#include "api/QxQuery.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "api/ApiProcess.h"
#include "api/QxClassQuery.h"
#include "api/QxError.h"
#include "api/QxRequest.h"
#include "api/ReservationData.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/QxMachine.h"
#include "job/model/ModelFactory.h"
#include "job/reservation/Reservation.h"
#include "job/step/Job.h"
#include "job/step/JobStep.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "stream/ArrayElement.h"
#include "stream/Context.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/QxTypes.h"
#include "stream/TransactionNumbers.h"

namespace {

// Runs a query against the central manager or a schedd and hands out its objects one by one.
// setRequest() gathers the selection in parms_, getObjs() sends it, decodes the answer into objs_
// and returns the first object, and nextObj() moves cursor_ through the rest. The query holds the
// objects until freeObjs(), the next getObjs() or its own destruction, so callers must not use
// them after that. Errors are kept in the query and copied per thread for qx_error().
// qx_get_data() reads single values out of an object.
constexpr CatalogMessage kQueryFailed{2, 900, "%1$s: %2$s\n"};
constexpr const char* kLabel = "QxQuery";
// No answer carries more objects than this.
constexpr int kMaxObjects = 1 << 20;

// The pending error of the last failed call of this thread (qx_error with
// a null object prints it).
thread_local QxError* t_pending = nullptr;

// Stores a copy, so the caller keeps e. The old error is deleted first, so e must not be t_pending
// itself.
void set_pending(const QxError* e) {
    delete t_pending;
    t_pending = e ? new QxError(*e) : nullptr;
}

// Where each job's step walk stands (QX_JOB_FIRST_STEP / QX_JOB_NEXT_STEP).
std::mutex g_cursor_mu;
// Callers hold g_cursor_mu. The map is never destroyed, so it can still be used while static
// objects are torn down at exit.
std::unordered_map<const Element*, int>& cursors() {
    static auto* m = new std::unordered_map<const Element*, int>;
    return *m;
}

// A null text becomes an empty one. The copy comes from strdup, so it is released with free().
char* copy_text(const char* s) { return ::strdup(s ? s : ""); }

void release_object(Element* e) {
    if (e == nullptr) return;
    {
        std::lock_guard<std::mutex> g(g_cursor_mu);
        // The map is keyed by address: an entry left behind would pass its old position to a later
        // object placed at the same address.
        cursors().erase(e);
    }
    // A Context gives back the reference taken when it was read; any other element is deallocated
    // directly.
    if (auto* c = dynamic_cast<Context*>(e))
        c->rel_ref(kLabel);
    else
        e->deallocate();
}

// 0 marks a type without a transaction; qx_query() then makes no object and getObjs() reports the
// query as not served.
int transaction_of(int type) {
    switch (type) {
    case QX_QUERY_JOBS: return kQueryJobs;
    case QX_QUERY_MACHINES: return kQueryMachines;
    case QX_QUERY_CLUSTER: return kQueryClusters;
    case QX_QUERY_CLASSES: return kQueryClasses;
    case QX_QUERY_MCLUSTER: return kQueryMClusterSchedd;
    case QX_QUERY_RESERVATIONS: return kQueryReservations;
    default: return 0;
    }
}

}  // namespace

QxQuery::QxQuery(int type) : type_(type) {
    register_model_allocators();   // answers decode into the model's classes
    if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
}

QxQuery::~QxQuery() {
    freeObjs();
    delete error_;
}

int QxQuery::transactionNumber() const { return transaction_of(type_); }

// Takes ownership of e. The thread gets its own copy, so qx_error() with a null object can still
// print it after the query is deleted or takeError() has moved e out.
void QxQuery::setError(QxError* e) {
    delete error_;
    error_ = e;
    set_pending(e);
}

QxError* QxQuery::takeError() {
    QxError* e = error_;
    error_ = nullptr;
    return e;
}

// Adds to the request: names and flags of earlier calls stay, while command_type is overwritten.
// The checks come before any change, so a result of -1 leaves parms_ untouched.
int QxQuery::setRequest(int flags, char** list, int filter, int command_type) {
    struct Target {
        int flag;
        Vector<string>* names;
    };
    const Target targets[] = {
        {QX_QUERY_JOBIDS, &parms_.jobs},     {QX_QUERY_STEPIDS, &parms_.steps},
        {QX_QUERY_USERS, &parms_.users},     {QX_QUERY_GROUPS, &parms_.groups},
        {QX_QUERY_CLASSES_SEL, &parms_.classes}, {QX_QUERY_HOSTS, &parms_.hosts},
        {QX_QUERY_RESERVATIONIDS, &parms_.reservations}, {QX_QUERY_TORRIX_BPS, &parms_.partitions},
    };
    constexpr int kKnown = QX_QUERY_ALL | QX_QUERY_JOBIDS | QX_QUERY_STEPIDS | QX_QUERY_USERS | QX_QUERY_GROUPS |
                           QX_QUERY_CLASSES_SEL | QX_QUERY_HOSTS | QX_QUERY_RESERVATIONIDS | QX_QUERY_MCLUSTER_PATH |
                           QX_QUERY_TORRIX_STEPS | QX_QUERY_TORRIX_BPS | QX_QUERY_TOP_DOGS;
    if ((flags & ~kKnown) != 0) return -1;
    bool wants_list = false;
    for (const Target& t : targets) wants_list = wants_list || (flags & t.flag);
    if (wants_list && list == nullptr) return -1;
    for (const Target& t : targets) {
        if (!(flags & t.flag)) continue;
        for (char** p = list; *p; ++p) t.names->insert(string(*p));
    }
    parms_.query_flags |= flags;
    parms_.command_type = command_type;
    // The filter is stored one bit up: 1 sets the value 2, and 3 sets 6. Bit 0 of int5 is left as
    // it was.
    if (filter) parms_.int5 |= filter << 1;
    return 0;
}

void QxQuery::freeObjs() {
    for (int i = 0; i < objs_.size(); ++i) release_object(objs_[i]);
    objs_.clear();
    // Without this reset, nextObj() would start partway into the next answer.
    cursor_ = 0;
}

// Reads objects until an integer arrives, which ends the answer and is kept in ending_. On a bad
// answer the objects read so far stay in objs_, and getObjs() clears them.
int QxQuery::readAnswer(QxStream& s) {
    freeObjs();
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return QX_QUERY_BAD_ANSWER;
        if (e == nullptr) continue;
        if (e->type() == QX_INTEGER) {
            int v = -1;
            e->to_int(v);
            e->deallocate();
            ending_ = v;
            break;
        }
        if (objs_.size() >= kMaxObjects) {
            Element::dispose(e);
            return QX_QUERY_BAD_ANSWER;
        }
        // This reference keeps the object alive while objs_ holds it; release_object() gives it
        // back.
        if (auto* c = dynamic_cast<Context*>(e)) c->get_ref(kLabel);
        objs_.insert(e);
    }
    return objs_.size() == 0 ? QX_QUERY_NO_OBJECTS : QX_QUERY_OK;
}

// Here the count comes first, in a record of its own, and that many reservations follow, with no
// closing integer. Any element that is not a Reservation makes the whole answer bad.
int QxQuery::readReservations(QxStream& s) {
    freeObjs();
    s.decode();
    int count = 0;
    if (!s.route(count)) return QX_QUERY_BAD_ANSWER;
    // A negative count is the refusal of a central manager that does not serve the query.
    if (count < 0) return QX_QUERY_NOT_SERVED;
    if (count > kMaxObjects || !s.skiprecord()) return QX_QUERY_BAD_ANSWER;
    for (int i = 0; i < count; ++i) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e, &model::is_a<Reservation>) || e == nullptr) {
            // This element is not in objs_ yet, so freeObjs() would not reach it.
            if (e) Element::dispose(e);
            return QX_QUERY_BAD_ANSWER;
        }
        static_cast<Context*>(e)->get_ref(kLabel);
        objs_.insert(e);
    }
    (void)s.skiprecord();
    return objs_.size() == 0 ? QX_QUERY_NO_OBJECTS : QX_QUERY_OK;
}

Element* QxQuery::getObjs(int daemon, const char* host, int* count, int* err) {
    int dummy_count = 0, dummy_err = 0;
    if (count == nullptr) count = &dummy_count;
    if (err == nullptr) err = &dummy_err;
    // Objects of an earlier call end here, even when this call then fails.
    freeObjs();
    *count = 0;
    int number = transaction_of(type_);
    // A schedd answers job queries, as QueryJobSchedd (147), and the
    // multicluster query, which only schedds answer.
    const bool schedd = daemon == QX_SCHEDD && (type_ == QX_QUERY_JOBS || type_ == QX_QUERY_MCLUSTER);
    if (schedd && type_ == QX_QUERY_JOBS) number = kQueryJobSchedd;
    // QX_SCHEDD with a machine query fails the second test, and QX_CM with QX_QUERY_MCLUSTER the
    // third, since that type has a transaction number but is sent to a schedd only.
    if (number == 0 || (daemon != QX_CM && !schedd) || (type_ == QX_QUERY_MCLUSTER && !schedd)) {
        *err = QX_QUERY_NOT_SERVED;
        setError(new QxError(kQueryFailed, "this query is not served by that daemon"));
        return nullptr;
    }
    CmConnection c;
    int rc = c.open(number, host, schedd ? DaemonKind::Schedd : DaemonKind::Negotiator);
    if (rc != 0) {
        *err = rc;
        setError(new QxError(kQueryFailed, c.why().c_str()));
        return nullptr;
    }
    if (ApiProcess::theApiProcess) parms_.user_name = ApiProcess::theApiProcess->getProcessUidName();
    QxStream& s = *c.stream();
    if (!Element::route_encode(s, &parms_) || !s.endofrecord(1)) {
        *err = QX_QUERY_SEND_FAILED;
        setError(new QxError(kQueryFailed, string::format("the query could not be sent to %s", c.host().c_str()).c_str()));
        return nullptr;
    }
    rc = type_ == QX_QUERY_RESERVATIONS ? readReservations(s) : readAnswer(s);
    if (rc == QX_QUERY_NOT_SERVED) {
        *err = rc;
        setError(new QxError(kQueryFailed, string::format("%s refused the query", c.host().c_str()).c_str()));
        return nullptr;
    }
    // The class answer is turned into class objects after reading, and the size is tested again
    // because objs_ may end up empty.
    if (rc == QX_QUERY_OK && type_ == QX_QUERY_CLASSES)
        rc = !class_objects_from_answer(objs_, ApiProcess::theApiProcess ? ApiProcess::theApiProcess->theConfig() : nullptr)
                 ? QX_QUERY_BAD_ANSWER
                 : objs_.size() == 0 ? QX_QUERY_NO_OBJECTS : QX_QUERY_OK;
    // Objects read before the failure are dropped too, so the caller gets a whole answer or none.
    if (rc == QX_QUERY_BAD_ANSWER) {
        freeObjs();
        *err = rc;
        setError(new QxError(kQueryFailed,
                             string::format("the answer of %s was cut off or unreadable", c.host().c_str()).c_str()));
        return nullptr;
    }
    *err = rc;
    *count = objs_.size();
    // An empty answer is not treated as an error: *err is QX_QUERY_NO_OBJECTS, no QxError is set
    // and the result is null. Otherwise the first object goes out and cursor_ then stands at 1.
    return nextObj();
}

Element* QxQuery::nextObj() {
    if (cursor_ >= objs_.size()) return nullptr;
    return objs_[cursor_++];
}

// The cast gives null for an object that is not a Job, so null alone does not prove an empty
// answer; *count tells.
Job* QxQueryJobs::getObjs(int daemon, const char* host, int* count, int* err) {
    return dynamic_cast<Job*>(QxQuery::getObjs(daemon, host, count, err));
}

Job* QxQueryJobs::nextObj() { return dynamic_cast<Job*>(QxQuery::nextObj()); }

QxMachine* QxQueryMachines::getObjs(int daemon, const char* host, int* count, int* err) {
    return dynamic_cast<QxMachine*>(QxQuery::getObjs(daemon, host, count, err));
}

QxMachine* QxQueryMachines::nextObj() { return dynamic_cast<QxMachine*>(QxQuery::nextObj()); }

// ---- C calls ----------------------------------------------------------------------

QxQuery* qx_query(int type) {
    if (transaction_of(type) == 0) return nullptr;
    try {
        switch (type) {
        case QX_QUERY_JOBS: return new QxQueryJobs();
        case QX_QUERY_MACHINES: return new QxQueryMachines();
        default: return new QxQuery(type);
        }
    } catch (QxError& e) {
        // The caught error ends with this handler, so a copy is kept for qx_error().
        set_pending(&e);
        return nullptr;
    }
}

int qx_set_request(QxQuery* query, int flags, char** list, int filter) {
    return query ? query->setRequest(flags, list, filter, 0) : -1;
}

Element* qx_get_objs(QxQuery* query, int daemon, char* host, int* count, int* err) {
    if (query == nullptr) {
        if (err) *err = QX_QUERY_BAD_REQUEST;
        if (count) *count = 0;
        return nullptr;
    }
    return query->getObjs(daemon, host, count, err);
}

Element* qx_next_obj(QxQuery* query) { return query ? query->nextObj() : nullptr; }

int qx_free_objs(QxQuery* query) {
    if (query == nullptr) return -1;
    query->freeObjs();
    return 0;
}

int qx_deallocate(QxQuery* query) {
    if (query == nullptr) return -1;
    delete query;
    return 0;
}

// Prints an error and then discards it, so it is shown once. Any nonzero mask counts as 1. A given
// object is deleted and the caller's pointer cleared; without one, this thread's pending error is
// used, if there is one.
void qx_error(QxError** error, int mask) {
    QxError* e = error ? *error : nullptr;
    if (e == nullptr) {
        if (t_pending == nullptr) return;
        t_pending->explain(mask ? 1u : 0u);
        set_pending(nullptr);
        return;
    }
    e->explain(mask ? 1u : 0u);
    delete e;
    *error = nullptr;
}

namespace {

// A step of the job by its position in the job's step list.
Step* step_at(Job* job, int i) {
    if (i < 0) return nullptr;
    UiLink<Step>* c = nullptr;
    // Counts i down along the list: for i = 2 the first two steps lower it to 0 and the third is
    // returned. A position past the end gives null, which ends a FIRST/NEXT walk.
    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c))
        if (i-- == 0) return s;
    return nullptr;
}

int step_count(Job* job) {
    int n = 0;
    UiLink<Step>* c = nullptr;
    for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c)) ++n;
    return n;
}

int put_text(void* value, const char* text) {
    *static_cast<char**>(value) = copy_text(text);
    return 0;
}

// The computed values; 1 when `spec` is not one of them.
int computed(Element* object, int spec, void* value) {
    if (auto* job = dynamic_cast<Job*>(object)) {
        switch (spec) {
        case QX_JOB_FIRST_STEP:
        case QX_JOB_NEXT_STEP: {
            int i = 0;
            {
                std::lock_guard<std::mutex> g(g_cursor_mu);
                // The position belongs to the job, so two walks over the same job disturb each
                // other. A new entry starts at 0, so NEXT without an earlier FIRST gives position
                // 1, the second step. The copy in i lets the walk run outside the lock.
                int& at = cursors()[object];
                at = spec == QX_JOB_FIRST_STEP ? 0 : at + 1;
                i = at;
            }
            *static_cast<Element**>(value) = step_at(job, i);
            return 0;
        }
        case QX_JOB_STEP_COUNT: *static_cast<int*>(value) = step_count(job); return 0;
        case QX_JOB_OWNER: return put_text(value, job->credential ? job->credential->uname.c_str() : "");
        case QX_JOB_GROUP: return put_text(value, job->credential ? job->credential->gname.c_str() : "");
        // 1 sends qx_get_data() on to the stored fields.
        default: return 1;
        }
    }
    if (auto* step = dynamic_cast<Step*>(object)) {
        switch (spec) {
        case QX_STEP_CLASS: return put_text(value, step->stepVars()->job_class.c_str());
        case QX_STEP_GROUP: return put_text(value, step->stepVars()->group.c_str());
        default: return 1;
        }
    }
    if (auto* c = dynamic_cast<QxClassPart*>(object)) return c->get(spec, value);
    if (auto* cluster = dynamic_cast<QxCluster*>(object)) {
        if (spec == QX_CLUSTER_SCHEDULER_TYPE)
            return put_text(value, QxCluster::scheduler_type_name(cluster->scheduler_type_in_use()));
        if (spec == QX_CLUSTER_FIRST_FLOATING || spec == QX_CLUSTER_NEXT_FLOATING) {
            int i = 0;
            {
                std::lock_guard<std::mutex> g(g_cursor_mu);
                int& at = cursors()[object];
                at = spec == QX_CLUSTER_FIRST_FLOATING ? 0 : at + 1;
                i = at;
            }
            *static_cast<Element**>(value) =
                i < cluster->floating_amounts.size() ? cluster->floating_amounts.at(i) : nullptr;
            return 0;
        }
        return 1;
    }
    if (auto* r = dynamic_cast<QxResource*>(object)) {
        switch (spec) {
        case QX_FLOATING_NAME: return put_text(value, r->name.c_str());
        case QX_FLOATING_TOTAL: *static_cast<uint64_t*>(value) = static_cast<uint64_t>(r->total); return 0;
        // An amount below 0 is given as 0; converted to uint64_t, -1 would read as
        // 18446744073709551615.
        case QX_FLOATING_AVAILABLE:
            *static_cast<uint64_t*>(value) = static_cast<uint64_t>(r->available() > 0 ? r->available() : 0);
            return 0;
        default: return 1;
        }
    }
    return 1;
}

// One fetched element into the caller's value; -1 for a kind it cannot take.
int put_element(Element* e, void* value) {
    // The element's type decides what is written, so value must point to a matching int, int64_t,
    // double, char*, char** or Element*.
    switch (e->type()) {
    case QX_INTEGER: {
        int v = 0;
        if (!e->to_int(v)) return -1;
        *static_cast<int*>(value) = v;
        return 0;
    }
    case QX_INT64: {
        int64_t v = 0;
        if (!e->to_int64(v)) return -1;
        *static_cast<int64_t*>(value) = v;
        return 0;
    }
    case QX_FLOAT: {
        double v = 0;
        if (!e->to_float(v)) return -1;
        *static_cast<double*>(value) = v;
        return 0;
    }
    case QX_STRING: {
        string s;
        e->to_string(s);
        return put_text(value, s.c_str());
    }
    case QX_ARRAY: {
        auto* a = dynamic_cast<ArrayElement*>(e);
        if (a == nullptr || a->entry_type() != QX_STRING) return -1;
        int n = a->strings.size();
        // The extra zeroed slot ends the array with a null. The caller frees each text and then
        // the array.
        auto** out = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
        if (out == nullptr) return -1;
        for (int i = 0; i < n; ++i) out[i] = copy_text(a->strings[i].c_str());
        *static_cast<char***>(value) = out;
        return 0;
    }
    default:
        if (dynamic_cast<Context*>(e)) {
            *static_cast<Element**>(value) = e;
            return 0;
        }
        return -1;
    }
}

}  // namespace

int qx_get_data(Element* object, int specification, void* value) {
    if (object == nullptr || value == nullptr) return -1;
    int rc = reservation_data(object, specification, value);
    // A result of 1 passes the request on to the next source; any other result is final. The order
    // matters: fetch() is asked only for what neither reservation_data() nor computed() took.
    if (rc != 1) return rc;
    rc = computed(object, specification, value);
    if (rc != 1) return rc;
    auto* c = dynamic_cast<Context*>(object);
    if (c == nullptr) return -1;
    Element* e = c->fetch(static_cast<QX_Specification>(specification));
    if (e == nullptr) return -1;
    rc = put_element(e, value);
    // A fetched value is the caller's to free; a nested context stays its owner's.
    if (dynamic_cast<Context*>(e) == nullptr) e->deallocate();
    return rc;
}
