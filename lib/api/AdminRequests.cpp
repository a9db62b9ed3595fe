// The modify and fair-share calls of the commands over one connection to the central manager each.
#include "api/AdminRequests.h"

#include "api/ApiProcess.h"
#include "api/QxError.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/ModifyParms.h"
#include "stream/ArrayElement.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "stream/Vector.h"

namespace {

// Sends administrative requests to the central manager and turns its answers into plain standard
// containers. The modify call and the fair-share query follow one path: clear the outputs, open a
// connection, encode the record, switch the stream to decoding and read the reply in wire order.
// Failures go through fail(), which pairs a negative code with an optional error object. A refusal
// by the central manager is not a failure: the call returns 0 and the refusal is in the reply.
constexpr CatalogMessage kRequestFailed{2, 900, "%1$s: %2$s\n"};
// Most entries a fair-share answer may hold.
constexpr int kMaxEntries = 1 << 20;

// Returns the code it was given, so that callers can report and leave in one statement. Without an
// error pointer the text is dropped and the code alone tells of the failure.
int fail(QxError** error, int rc, const string& why) {
    if (error) *error = new QxError(kRequestFailed, why.c_str());
    return rc;
}

// Reads one array element of `entry_type`; false when the stream holds another.
bool read_array(QxStream& s, int entry_type, ArrayElement*& out) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return false;
    out = dynamic_cast<ArrayElement*>(e);
    // A failed cast is tested first because entry_type() needs an object. An unsuitable element is
    // disposed of here and `out` is reset to null, so the caller has nothing to release; on
    // success the caller must deallocate the array.
    if (out == nullptr || out->entry_type() != entry_type) {
        if (e) Element::dispose(e);
        out = nullptr;
        return false;
    }
    return true;
}

// Replaces the old contents. Strings are copied through c_str(), so a copy ends at the first zero
// byte.
template <class T, class U>
void take(std::vector<T>& to, const Vector<U>& from) {
    to.clear();
    for (int i = 0; i < from.size(); ++i) {
        if constexpr (std::is_same_v<U, string>)
            to.emplace_back(from[i].c_str());
        else
            to.push_back(from[i]);
    }
}

// The size is checked after the vector has been decoded; a larger one makes the whole answer
// unreadable.
bool route_list(QxStream& s, Vector<string>& v) { return v.route(s) && v.size() <= kMaxEntries; }
bool route_list(QxStream& s, Vector<int>& v) { return v.route(s) && v.size() <= kMaxEntries; }

}  // namespace

int qx_modify_request(QxModifyParms& parms, const char* host, ModifyReply& reply, QxError** error) {
    if (error) *error = nullptr;
    reply = ModifyReply();
    CmConnection c;
    int rc = c.open(kModifyJob, host);
    if (rc != 0) return fail(error, rc, c.why());
    QxStream& s = *c.stream();
    if (ApiProcess::theApiProcess) parms.user_name = ApiProcess::theApiProcess->getProcessUidName();
    if (!Element::route_encode(s, &parms) || !s.endofrecord(1))
        return fail(error, QX_QUERY_SEND_FAILED, string::format("the request could not be sent to %s", c.host().c_str()));
    // The same stream carries the reply, so the direction changes once the request's record is
    // closed.
    s.decode();
    int value = 0;
    if (!s.route(value))
        return fail(error, QX_QUERY_BAD_ANSWER, string::format("the central manager %s gave no answer", c.host().c_str()));
    reply.answer = value;
    // Zero means accepted, with nothing more to read. With any other value the refusal arrays are
    // expected in the next record, which skiprecord() moves to.
    if (value == 0) return 0;
    ArrayElement* codes = nullptr;
    ArrayElement* steps = nullptr;
    // The codes come before the steps. If the codes cannot be read, `steps` is still null, which
    // the null tests in the cleanup rely on.
    bool ok = s.skiprecord() && read_array(s, QX_INTEGER, codes) && read_array(s, QX_STRING, steps);
    if (ok) {
        take(reply.codes, codes->ints);
        take(reply.steps, steps->strings);
        // The message array comes from central managers of this version.
        ArrayElement* messages = nullptr;
        // Optional: when this array cannot be read, `ok` stays true and the reply keeps its codes
        // and steps with no messages.
        if (read_array(s, QX_STRING, messages)) {
            take(reply.messages, messages->strings);
            messages->deallocate();
        }
    }
    // Releases the arrays before the outcome is tested, so a refusal that broke off after the
    // codes frees them too.
    if (codes) codes->deallocate();
    if (steps) steps->deallocate();
    if (!ok)
        return fail(error, QX_QUERY_BAD_ANSWER,
                    string::format("the central manager %s sent an unreadable refusal", c.host().c_str()));
    return 0;
}

int qx_fair_share_request(QxFairShareParms& parms, int* answer, QxError** error) {
    return qx_cm_request(kFairShareOrder, parms, nullptr, answer, error);
}

int qx_fair_share_query(const std::vector<std::string>& users, const std::vector<std::string>& groups,
                        FairShareTable& table, QxError** error) {
    if (error) *error = nullptr;
    table = FairShareTable();
    QueryParms q(0);
    q.query_kind = QX_QUERY_FAIRSHARE;
    int flags = 0;
    for (const std::string& u : users) q.users.insert(string(u.c_str()));
    for (const std::string& g : groups) q.groups.insert(string(g.c_str()));
    if (!users.empty()) flags |= QX_QUERY_USERS;
    if (!groups.empty()) flags |= QX_QUERY_GROUPS;
    // Naming users alone gives QX_QUERY_USERS, naming both kinds combines the two flags, and
    // naming none leaves 0, which becomes a request for everything.
    q.query_flags = flags ? flags : QX_QUERY_ALL;
    CmConnection c;
    int rc = c.open(kQueryFairShare, nullptr);
    if (rc != 0) return fail(error, rc, c.why());
    QxStream& s = *c.stream();
    if (ApiProcess::theApiProcess) q.user_name = ApiProcess::theApiProcess->getProcessUidName();
    if (!Element::route_encode(s, &q) || !s.endofrecord(1))
        return fail(error, QX_QUERY_SEND_FAILED, string::format("the request could not be sent to %s", c.host().c_str()));
    s.decode();
    const string bad = string::format("the central manager %s sent an unreadable fair-share answer", c.host().c_str());
    if (!s.route(table.result)) return fail(error, QX_QUERY_BAD_ANSWER, bad);
    // A negative result is a refusal with no table to read; the caller finds it in table.result
    // while the call itself returns 0.
    if (table.result < 0) return 0;
    Vector<string> names(0, 5);
    Vector<int> types(0, 5), allocated(0, 5), used(0, 5), used_zb(0, 5);
    bool ok = s.route(table.current_time) && s.route(table.total_shares) && s.route(table.interval) &&
              route_list(s, names) && route_list(s, types) && route_list(s, allocated) && route_list(s, used) &&
              route_list(s, used_zb);
    const int n = names.size();
    // The five lists are parallel: index i in each describes the same entry, so differing lengths
    // reject the answer. The lists are copied after this test, so on failure they stay empty,
    // though the leading numbers may already be set.
    ok = ok && types.size() == n && allocated.size() == n && used.size() == n && used_zb.size() == n;
    if (!ok) return fail(error, QX_QUERY_BAD_ANSWER, bad);
    take(table.names, names);
    take(table.types, types);
    take(table.allocated, allocated);
    take(table.used, used);
    take(table.used_zb, used_zb);
    return 0;
}
