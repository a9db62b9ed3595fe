// The fair-share data transaction: receiving a schedd's table whole, answering, merging.
#include "cm/protocol/FairShareTransactions.h"

#include "cm/base/ProcessView.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/machines/cmMachine.h"
#include "cm/protocol/ProtocolSupport.h"
#include "job/cluster/FairShareData.h"
#include "log/Log.h"
#include "stream/Element.h"

namespace {
// Receives a schedd's fair-share table, acknowledges it and merges it into the negotiator's own.
// The entries first go into a private table, so a transfer that breaks off leaves the shared
// totals as they were. The answer is sent before the merge and therefore tells how the transfer
// went, not how the merge did. A peer that is unknown or runs no schedd is refused before anything
// is read.
constexpr int kMaxEntries = 1 << 20;
}

SendFairShareDataInboundTransaction::SendFairShareDataInboundTransaction(QxStream& s, Machine* peer)
    : InboundTransAction(&s, peer) {}

// The received table belongs to this object; it is still null when the peer was refused, and
// deleting null does nothing.
SendFairShareDataInboundTransaction::~SendFairShareDataInboundTransaction() { delete received; }

void SendFairShareDataInboundTransaction::do_command() {
    static const char* const fn = "virtual void SendFairShareDataInboundTransaction::do_command()";
    cmMachine* from = protocol::peer_machine(*this);
    if (from == nullptr || !protocol::runs_schedd(from->name().c_str())) {
        protocol::log_refusal("sendFairShareData", from ? from->name().c_str() : nullptr,
                              from ? "the machine's stanza runs no schedd" : "the connection comes from no known machine");
        status = 0;
        return;
    }
    schedd_name = from->name();
    dprintfx(D_ALWAYS, D2_TRANSACTION, "@@@ sendFairShareData machine %s\n", schedd_name.c_str());
    // The answer is the interval when fair share is on and 0 when it is off; a failed transfer
    // replaces either with -1.
    int answer = cmFairShare::fair_share_on ? cmFairShare::fair_share_interval.load() : 0;
    QxStream& s = *stream;
    s.decode();
    string table_name;
    bool whole = s.route(table_name) != 0;
    if (whole)
        dprintfx(D_ROUTE, 0, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", 108001L, fn);
    else
        dprintfx(D_CATALOG | D_ALWAYS, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 "table_name", 108001L, fn);
    // Made even when the name could not be read, because the messages below print the table's
    // name.
    received = new cmFairShareHashtable((string("CM::") + table_name).c_str());
    int count = 0;
    // The limit is 1048576 entries: a count of 1048577 or -1 fails before any entry is read, while
    // 0 passes as a whole, empty table.
    whole = whole && s.route(count) && count >= 0 && count <= kMaxEntries;
    if (whole) {
        cmFairShareHashtable::Guard g(*received, fn, true);
        for (int i = 0; i < count && whole; ++i) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) {
                whole = false;
                break;
            }
            auto* d = dynamic_cast<FairShareData*>(e);
            // True for an element of another type and for no element at all, so only an existing
            // one is disposed of.
            if (d == nullptr) {
                if (e) Element::dispose(e);
                whole = false;
                break;
            }
            Ref<FairShareData> held(d, fn);
            received->do_insert(d->key_name, d, fn);
        }
    }
    if (!whole) {
        dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to receive data in %s from %s.\n", fn,
                 received->name().c_str(), schedd_name.c_str());
        answer = -1;
    }
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Send ack=%d to %s\n", fn, answer, schedd_name.c_str());
    s.encode();
    if (s.route(answer)) (void)s.endofrecord(1);
    if (!whole) return;   // a table read in part would skew the totals
    ProcessView* p = ProcessView::current();
    // The merge needs fair share on and a process view that has a table.
    if (cmFairShare::fair_share_on && p && p->fairShareTable())
        p->fairShareTable()->receiveNewData(schedd_name, received, "SendFairShareDataInboundTransaction");
    else if (!cmFairShare::fair_share_on)
        dprintfx(D_ALWAYS, 0,
                 "FAIRSHARE_WARNING: %s: Data in %s from %s is rejected as Fair Share Scheduling is not on.\n", fn,
                 received->name().c_str(), schedd_name.c_str());
}
