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
#include "stream/TransactionNumbers.h"
#include "stream/ValueElement.h"

namespace wire_fuzz {
namespace {

// Set by a reader that found a model object that does not survive its own
// encoding; read by run().
thread_local std::string* g_fault = nullptr;

// Puts a four-byte big-endian mark before the payload: the top bit is set and the lower 31 bits
// hold the length. A payload of 300 bytes gives 0x8000012C, so the record opens with 80 00 01 2C.
// The length must stay below 2^31, or it would run into the top bit.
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
    // Both steps must succeed: the object has to encode and the record has to close, because the
    // bytes are read back from this same descriptor below.
    if (!Element::route_encode(w, &e) || !w.endofrecord(TRUE)) {
        if (g_fault) *g_fault = std::string(e.type_name()) + ": a decoded object cannot be written again";
        return;
    }
    MemoryFileDesc in(out.output());
    QxStream r(&in);
    r.decode();
    // Starts null so that decoding makes a new object, in contrast to into(), which hands
    // route_decode an existing one to fill.
    Element* again = nullptr;
    // Passing means an object came back with the same sub_type; field values are not compared. The
    // result is kept in a flag because the copy is disposed of before the verdict is reported.
    const bool ok = Element::route_decode(r, again) && again != nullptr && again->sub_type() == e.sub_type();
    Element::dispose(again);
    if (!ok && g_fault) *g_fault = std::string(e.type_name()) + ": a decoded object does not read back";
}

template <class T>
bool is_a(const Element* e) {
    // A null pointer casts to null, so a missing element counts as not being a T. The function
    // serves both as the filter given to route_decode and as a direct test in until_integer().
    return dynamic_cast<const T*>(e) != nullptr;
}

// One element of class T, as a handler that builds it from the stream.
template <class T>
int element(QxStream& s) {
    Element* e = nullptr;
    // A decode that succeeds but yields no element is refused as well, since the check below
    // dereferences it.
    if (!Element::route_decode(s, e, &is_a<T>) || e == nullptr) return 0;
    check_reencodes(*e);
    Element::dispose(e);
    return 1;
}

// One element of class T read into an object the handler holds.
template <class T>
int into(QxStream& s) {
    T obj;
    // Pointing e at the local object makes route_decode fill it. The object ends with this scope,
    // so there is no dispose here, unlike in element().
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
    // The limit counts the ending integer too: at most 4095 objects can come before it. Running
    // out of rounds reaches the final return and refuses the record.
    for (int n = 0; n < 4096; ++n) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return 0;
        // Tested before the class check, because the end marker is not a T and would otherwise be
        // refused. Its value is not looked at.
        if (e->type() == QX_INTEGER) {
            Element::dispose(e);
            return 1;
        }
        // The class test and the re-encoding both need the live element, so the result is saved
        // before the dispose and acted on after it.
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
    // The range is checked before the loop trusts the count. Zero is valid: no element is read and
    // the reader succeeds. The upper bound, 1 << 20, is 1048576 elements, and the first refused
    // element ends the loop.
    if (!s.route(n) || n < 0 || n > (1 << 20)) return 0;
    for (int i = 0; i < n; ++i)
        if (!element<T>(s)) return 0;
    return 1;
}

// The small readers below drop the value they decode; what matters to run() is whether the stream
// could deliver one of that type at this position.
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
// For records without a body: it succeeds without touching the stream, so payload bytes that are
// present stay unread.
int nothing(QxStream&) { return 1; }
int usage(QxStream& s) {
    StepUsage u;
    return u.route(s);
}

// A record as a list of readers, applied in order.
template <int (*... Parts)(QxStream&)>
int seq(QxStream& s) {
    // The fold runs left to right and stops at the first reader that returns 0: in seq<str, num,
    // num> a bad string means neither number is read. The template order is therefore the wire
    // order.
    return ((Parts(s) != 0) && ...) ? 1 : 0;
}

constexpr Family kSubmit = Family::Submit, kQuery = Family::Query, kRequest = Family::Request,
                 kReport = Family::Report;

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid. A
// number may recur within a family, as kQueryJobs does, and run() then tries both rows;
// kPreemptJob recurs across families, and the family keeps its rows apart. A new row needs its
// readers in the order the receiver reads the fields.
const std::vector<Transaction>& transactions() {
    static const std::vector<Transaction> t = {
        // A user's submission, a schedd's job to the negotiator, a start order.
        {kSubmitJob, "SubmitJob", kSubmit, &element<Job>},
        {kJobNew, "JobNew", kSubmit, &seq<element<Job>, any_element>},
        {kStartStepOrder, "StartStep", kSubmit, &seq<str, str, element<Job>>},
        {kJobStart, "JobStart", kSubmit, &seq<str, element<Step>>},
        {kSendAllJobs, "SendAllJobs answer", kSubmit, &until_integer<Job>},
        // Queries and their answers.
        {kQueryJobs, "QueryJobs", kQuery, &into<QueryParms>},
        {kQueryJobSchedd, "QueryJobSchedd", kQuery, &into<QueryParms>},
        {kQueryMachines, "QueryMachines", kQuery, &into<QueryParms>},
        {kQueryClusters, "QueryClusters", kQuery, &into<QueryParms>},
        {kQueryClasses, "QueryClasses", kQuery, &into<QueryParms>},
        {kQueryFairShare, "QueryFairShare", kQuery, &into<QueryParms>},
        {kQueryRqmStat, "QueryRqmStat", kQuery, &seq<str, str>},
        {kQueryJobs, "QueryJobs answer", kQuery, &until_integer<Job>},
        {kQueryJobSchedd, "QueryJobSchedd answer", kQuery, &until_integer<Job>},
        // A user's or an administrator's requests.
        {kPrio, "Prio", kRequest, &into<QueryParms>},
        {kRemove, "Remove", kRequest, &into<QueryParms>},
        {kHold, "Hold", kRequest, &into<QueryParms>},
        {kOrderUser, "OrderUser", kRequest, &into<QueryParms>},
        {kOrderJob, "OrderJob", kRequest, &into<QueryParms>},
        {kPreemptJob, "PreemptJob", kRequest, &into<QueryParms>},
        {kDrainClass, "DrainClass", kRequest, &into<QueryParms>},
        {kResumeClass, "ResumeClass", kRequest, &into<QueryParms>},
        {kMoveJob, "MoveJob", kRequest, &into<QueryParms>},
        {kModifyJob, "ModifyJob", kRequest, &element<QxModifyParms>},
        {kFairShareOrder, "FairShareOrder", kRequest, &element<QxFairShareParms>},
        {kCkptRequest, "CkptRequest", kRequest, &element<CkptParms>},
        {kRunScheduler, "RunScheduler", kRequest, &element<CmdParms>},
        {kStart, "Start", kRequest, &element<StartParms>},
        // Reports and orders between daemons.
        {kScheddReset, "ScheddReset", kReport, &nothing},
        {kScheddShutdown, "ScheddShutdown", kReport, &nothing},
        {kStartdShutdown, "StartdShutdown", kReport, &nothing},
        {kScheddInfo, "ScheddInfo", kReport, &element<QxMachine>},
        {kStartdInfo, "StartdInfo", kReport, &seq<element<QxMachineGroupInstance>, element<QxMachine>>},
        {kJobStarting, "StartingJob", kReport, &str},
        {kJobRemoved, "JobRemoved", kReport, &seq<str, num>},
        {kJobStarted, "JobStarted", kReport, &seq<str, num>},
        {kJobCompleted, "JobCompleted", kReport, &seq<str, num, num>},
        {kJobRejected, "JobRejected", kReport, &seq<str, num, str>},
        {kJobVacated, "JobVacated", kReport, &seq<str, num, num>},
        {kStepLimit, "StepLimitCmd", kReport, &seq<str, num>},
        {kPreemptedJob, "PreemptedJob", kReport, &str},
        {kResumedJob, "ResumedJob", kReport, &str},
        {kStepStatusReport, "StepStatus", kReport, &seq<str, str, num, num, num, str, usage>},
        {kKillStepOrder, "KillStep", kReport, &seq<str, str>},
        {kSuspendStepOrder, "SuspendStep", kReport, &seq<str, str, num>},
        {kMachineDown, "MachineDown", kReport, &seq<any_element, any_element>},
        {kJobFlags, "JobFlags", kReport, &seq<str, num, num, num, num>},
        {kJobPrio, "JobPrio", kReport, &seq<str, num>},
        {kJobNotRun, "JobNotRun", kReport, &seq<str, str>},
        {kJobEligible, "JobEligible", kReport, &seq<str, num>},
        {kJobTerminate, "JobTerminate", kReport, &seq<str, str, num>},
        {kPreemptJob, "PreemptJob order", kReport, &seq<str, str, num>},
        {kResumeJob, "ResumeJob", kReport, &str},
        {kCkptStepOrder, "CkptStep", kReport, &element<CalvexCkptParms>},
        {kCkptOrder, "CkptOrder", kReport, &element<CalvexCkptParms>},
        {kCkptUpdate, "CkptUpdate", kReport, &seq<element<CkptUpdateData>, num, num, num>},
        {kSendFairShareData, "sendFairShareData", kReport, &seq<str, counted<FairShareData>>},
        {kFairShareOrder, "FairShareOrder to a schedd", kReport, &seq<num, str, counted<FairShareData>>},
        {kUpdateRqm, "UpdateRQM", kReport, &seq<str, num, num64>},
        {kCleanMachCmd, "CleanMachCmd", kReport, &any_element},
        {kDaemonInfo, "DaemonInfo", kReport, &any_element},
    };
    return t;
}

// corpus_replay.cpp uses these strings as directory names under the corpus, so changing one means
// renaming its seed directory.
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
    // Three bytes are the fixed header. An input of exactly three is accepted with an empty
    // payload; a shorter one leaves `in` untouched.
    if (size < 3) return false;
    in.number = (data[0] << 8) | data[1];
    in.knobs = data[2];
    in.payload.assign(data + 3, data + size);
    return true;
}

// The inverse of parse_input(): 258 is written as 01 02 and read back as (1 << 8) | 2. The number
// keeps its low 16 bits, so values from 0 to 65535 survive the round trip.
std::vector<uint8_t> make_input(int number, uint8_t knobs, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> v = {uint8_t(number >> 8), uint8_t(number), knobs};
    v.insert(v.end(), payload.begin(), payload.end());
    return v;
}

int run(Family family, const Input& in, std::string* fault) {
    // The static initializer registers the model allocators once, on the first call and before any
    // record is decoded.
    static const bool registered = (register_model_allocators(), true);
    (void)registered;
    const int versions[] = {kNoPeerVersion, kCurrentProtocolVersion, 200, 150};
    // Masking with 3 keeps the index within the four versions: knobs 2 selects 200. The setting
    // lasts until run() returns, so it also covers the writing and reading back in
    // check_reencodes().
    ScopedPeerVersion peer(versions[in.knobs & 3]);
    int result = -1;
    std::string found;
    for (const Transaction& t : transactions()) {
        if (t.number != in.number || t.family != family) continue;
        // A new descriptor and stream for each matching row, so that a second reader of the same
        // number starts at the beginning of the payload and not where the first one stopped.
        MemoryFileDesc fd(record_of(in.payload));
        // Bits 2 to 6 give read sizes from 1 to 32 bytes. With knobs 0x8C, bit 7 is set and (0x8C
        // >> 2) & 0x1f is 3, so reads are 4 bytes.
        if (in.knobs & 0x80) fd.set_read_chunk(((in.knobs >> 2) & 0x1f) + 1u);
        QxStream s(&fd);
        s.decode();
        // The readers return a plain int, so faults travel through this pointer. It is set just
        // around the read and cleared after it, since `found` is a local.
        g_fault = &found;
        const int rc = t.read(s);
        g_fault = nullptr;
        // A fault outranks the result: it returns 0 at once, even when an earlier row had read the
        // record, and the remaining rows are not tried. A caller that passes no `fault` cannot
        // tell this 0 from a refusal.
        if (!found.empty()) {
            if (fault) *fault = std::string(t.name) + ": " + found;
            return 0;
        }
        // Taking the maximum lets one success stand: a first row that refuses moves -1 to 0, a
        // second that reads moves it to 1, and the reverse order also ends at 1.
        result = std::max(result, rc ? 1 : 0);
    }
    return result;
}

}  // namespace wire_fuzz
