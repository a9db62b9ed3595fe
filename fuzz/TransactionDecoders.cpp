// The record of each transaction a user or a peer sends, read field by field into the real model classes.
#include "fuzz/TransactionDecoders.h"

#include <algorithm>

#include "job/cluster/CkptParms.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/FairShareData.h"
#include "job/cluster/ModifyParms.h"
#include "job/machine/MachineGroup.h"
#include "job/machine/QxMachine.h"
#include "job/model/ModelFactory.h"
#include "job/step/CkptUpdateData.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepUsage.h"
#include "stream/ArrayElement.h"
#include "stream/MemoryFileDesc.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "stream/ValueElement.h"

namespace wire_fuzz {
namespace {

// Set by a reader that found a model object that does not survive its own
// encoding; read by run().
thread_local std::string* g_fault = nullptr;

std::vector<uint8_t> record_of(const std::vector<uint8_t>& payload) {
    const uint32_t mark = 0x80000000u | static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> r = {uint8_t(mark >> 24), uint8_t(mark >> 16), uint8_t(mark >> 8), uint8_t(mark)};
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

// What the receiver keeps it writes again (spool, answers, reports): the
// writing must succeed and read back whole into an object of the same class.
void check_reencodes(Element& e) {
    MemoryFileDesc out;
    QxStream w(&out);
    w.encode();
    if (!Element::route_encode(w, &e) || !w.endofrecord(TRUE)) {
        if (g_fault) *g_fault = std::string(e.type_name()) + ": a decoded object cannot be written again";
        return;
    }
    MemoryFileDesc in(out.output());
    QxStream r(&in);
    r.decode();
    Element* again = nullptr;
    const bool ok = Element::route_decode(r, again) && again != nullptr && again->sub_type() == e.sub_type();
    Element::dispose(again);
    if (!ok && g_fault) *g_fault = std::string(e.type_name()) + ": a decoded object does not read back";
}

template <class T>
bool is_a(const Element* e) {
    return dynamic_cast<const T*>(e) != nullptr;
}

// One element of class T, as a handler that builds it from the stream.
template <class T>
int element(QxStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e, &is_a<T>) || e == nullptr) return 0;
    check_reencodes(*e);
    Element::dispose(e);
    return 1;
}

// One element of class T read into an object the handler holds.
template <class T>
int into(QxStream& s) {
    T obj;
    Element* e = &obj;
    if (!Element::route_decode(s, e)) return 0;
    check_reencodes(obj);
    return 1;
}

// Any one element (value or context), as a handler that takes what it
// needs from it and drops it: nothing of it is written again.
int any_element(QxStream& s) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    Element::dispose(e);
    return 1;
}

// Elements of class T up to the ending integer element (a job stream).
template <class T>
int until_integer(QxStream& s) {
    for (int n = 0; n < 4096; ++n) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return 0;
        if (e->type() == QX_INTEGER) {
            Element::dispose(e);
            return 1;
        }
        const bool ok = is_a<T>(e);
        if (ok) check_reencodes(*e);
        Element::dispose(e);
        if (!ok) return 0;
    }
    return 0;
}

// A bounded count, then that many elements of class T.
template <class T>
int counted(QxStream& s) {
    int n = 0;
    if (!s.route(n) || n < 0 || n > (1 << 20)) return 0;
    for (int i = 0; i < n; ++i)
        if (!element<T>(s)) return 0;
    return 1;
}

int str(QxStream& s) {
    string v;
    return s.route(v);
}
int num(QxStream& s) {
    int v = 0;
    return s.route(v);
}
int num64(QxStream& s) {
    int64_t v = 0;
    return s.route(v);
}
int nothing(QxStream&) { return 1; }
int usage(QxStream& s) {
    StepUsage u;
    return u.route(s);
}

// A record as a list of readers, applied in order.
template <int (*... Parts)(QxStream&)>
int seq(QxStream& s) {
    return ((Parts(s) != 0) && ...) ? 1 : 0;
}

constexpr Family kSubmit = Family::Submit, kQuery = Family::Query, kRequest = Family::Request,
                 kReport = Family::Report;

}  // namespace

const std::vector<Transaction>& transactions() {
    static const std::vector<Transaction> t = {
        // A user's submission, a schedd's job to the negotiator, a start order.
        {303, "SubmitJob", kSubmit, &element<Job>},
        {7, "JobNew", kSubmit, &seq<element<Job>, any_element>},
        {300, "StartStep", kSubmit, &seq<str, str, element<Job>>},
        {3, "JobStart", kSubmit, &seq<str, element<Step>>},
        {25, "SendAllJobs answer", kSubmit, &until_integer<Job>},
        // Queries and their answers.
        {31, "QueryJobs", kQuery, &into<QueryParms>},
        {147, "QueryJobSchedd", kQuery, &into<QueryParms>},
        {32, "QueryMachines", kQuery, &into<QueryParms>},
        {18, "QueryClusters", kQuery, &into<QueryParms>},
        {119, "QueryClasses", kQuery, &into<QueryParms>},
        {154, "QueryFairShare", kQuery, &into<QueryParms>},
        {304, "QueryRqmStat", kQuery, &seq<str, str>},
        {31, "QueryJobs answer", kQuery, &until_integer<Job>},
        {147, "QueryJobSchedd answer", kQuery, &until_integer<Job>},
        // A user's or an administrator's requests.
        {38, "Prio", kRequest, &into<QueryParms>},
        {39, "Remove", kRequest, &into<QueryParms>},
        {40, "Hold", kRequest, &into<QueryParms>},
        {41, "OrderUser", kRequest, &into<QueryParms>},
        {42, "OrderJob", kRequest, &into<QueryParms>},
        {95, "PreemptJob", kRequest, &into<QueryParms>},
        {85, "DrainClass", kRequest, &into<QueryParms>},
        {86, "ResumeClass", kRequest, &into<QueryParms>},
        {143, "MoveJob", kRequest, &into<QueryParms>},
        {35, "ModifyJob", kRequest, &element<QxModifyParms>},
        {155, "FairShareOrder", kRequest, &element<QxFairShareParms>},
        {320, "CkptRequest", kRequest, &element<CkptParms>},
        {134, "RunScheduler", kRequest, &element<CmdParms>},
        {84, "Start", kRequest, &element<StartParms>},
        // Reports and orders between daemons.
        {22, "ScheddReset", kReport, &nothing},
        {24, "ScheddShutdown", kReport, &nothing},
        {27, "StartdShutdown", kReport, &nothing},
        {23, "ScheddInfo", kReport, &element<QxMachine>},
        {20, "StartdInfo", kReport, &seq<element<QxMachineGroupInstance>, element<QxMachine>>},
        {114, "StartingJob", kReport, &str},
        {8, "JobRemoved", kReport, &seq<str, num>},
        {9, "JobStarted", kReport, &seq<str, num>},
        {10, "JobCompleted", kReport, &seq<str, num, num>},
        {11, "JobRejected", kReport, &seq<str, num, str>},
        {12, "JobVacated", kReport, &seq<str, num, num>},
        {90, "StepLimitCmd", kReport, &seq<str, num>},
        {98, "PreemptedJob", kReport, &str},
        {99, "ResumedJob", kReport, &str},
        {302, "StepStatus", kReport, &seq<str, str, num, num, num, str, usage>},
        {301, "KillStep", kReport, &seq<str, str>},
        {305, "SuspendStep", kReport, &seq<str, str, num>},
        {2, "MachineDown", kReport, &seq<any_element, any_element>},
        {4, "JobFlags", kReport, &seq<str, num, num, num, num>},
        {5, "JobPrio", kReport, &seq<str, num>},
        {65, "JobNotRun", kReport, &seq<str, str>},
        {235, "JobEligible", kReport, &seq<str, num>},
        {133, "JobTerminate", kReport, &seq<str, str, num>},
        {95, "PreemptJob order", kReport, &seq<str, str, num>},
        {96, "ResumeJob", kReport, &str},
        {321, "CkptStep", kReport, &element<CalvexCkptParms>},
        {94, "CkptOrder", kReport, &element<CalvexCkptParms>},
        {93, "CkptUpdate", kReport, &seq<element<CkptUpdateData>, num, num, num>},
        {153, "sendFairShareData", kReport, &seq<str, counted<FairShareData>>},
        {155, "FairShareOrder to a schedd", kReport, &seq<num, str, counted<FairShareData>>},
        {260, "UpdateRQM", kReport, &seq<str, num, num64>},
        {21, "CleanMachCmd", kReport, &any_element},
        {82, "DaemonInfo", kReport, &any_element},
    };
    return t;
}

const char* family_name(Family f) {
    switch (f) {
    case Family::Submit: return "submit";
    case Family::Query: return "query";
    case Family::Request: return "request";
    case Family::Report: return "report";
    }
    return "?";
}

bool parse_input(const uint8_t* data, size_t size, Input& in) {
    if (size < 3) return false;
    in.number = (data[0] << 8) | data[1];
    in.knobs = data[2];
    in.payload.assign(data + 3, data + size);
    return true;
}

std::vector<uint8_t> make_input(int number, uint8_t knobs, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> v = {uint8_t(number >> 8), uint8_t(number), knobs};
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

int run(Family family, const Input& in, std::string* fault) {
    static const bool registered = (register_model_allocators(), true);
    (void)registered;
    const int versions[] = {kNoPeerVersion, kCurrentProtocolVersion, 200, 150};
    ScopedPeerVersion peer(versions[in.knobs & 3]);
    int result = -1;
    std::string found;
    for (const Transaction& t : transactions()) {
        if (t.number != in.number || t.family != family) continue;
        MemoryFileDesc fd(record_of(in.payload));
        if (in.knobs & 0x80) fd.set_read_chunk(((in.knobs >> 2) & 0x1f) + 1u);
        QxStream s(&fd);
        s.decode();
        g_fault = &found;
        const int rc = t.read(s);
        g_fault = nullptr;
        if (!found.empty()) {
            if (fault) *fault = std::string(t.name) + ": " + found;
            return 0;
        }
        result = std::max(result, rc ? 1 : 0);
    }
    return result;
}

}  // namespace wire_fuzz
