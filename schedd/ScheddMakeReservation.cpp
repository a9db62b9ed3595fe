// The schedd relays a make-reservation request to the negotiator and tells the command its outcome.
#include "schedd/ScheddMakeReservation.h"

#include <algorithm>
#include <memory>
#include <string>

#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "daemon/DaemonSettings.h"
#include "daemon/MungeCredential.h"
#include "daemon/PeerIdentity.h"
#include "daemon/TransactionHeader.h"
#include "job/reservation/ReservationRequests.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "schedd/SpoolStore.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

// These two codes are made here and reach the command in the same int as the negotiator's own
// answers.
constexpr int kCantTransmit = -5;
constexpr int kScheddCantConnect = -8;

// 123 to the first central manager on a call of `calls`; its answer, or kScheddCantConnect with `why`.
int relay(OutboundCalls& calls, QxMakeReservationParms& parms, std::string& why) {
    const DaemonSettings& s = *DaemonSettings::current();
    if (s.central_managers.empty()) {
        why = "no central manager is configured";
        return kScheddCantConnect;
    }
    TransactionHeader h;
    h.number = kMakeReservation;
    std::string err;
    // The credential is made for this transaction number and before the connection is opened, so a
    // failure here costs no connection.
    if (!MungeCredential::encode(s.munge_socket.c_str(), TransactionHeader::payload_for(kMakeReservation),
                                 h.credential, err)) {
        why = "no credential: " + err;
        return kScheddCantConnect;
    }
    const char* cm = s.central_managers[0].c_str();
    // The command waits for this answer: stay within its own wait.
    OutboundCalls::Call call(calls);
    // Half the I/O timeout, but at least one millisecond: 30000 gives 15000, and 1 gives 1 instead
    // of 0.
    if (!call.open(cm, s.port(DaemonKind::Negotiator), s.connect_timeout_ms, std::max(s.io_timeout_ms / 2, 1), err)) {
        why = "cannot reach the negotiator on " + std::string(cm) + ": " + err;
        return kScheddCantConnect;
    }
    QxStream st(&call.conn());
    st.encode();
    if (!h.route(st) || !Element::route_encode(st, &parms) || !st.endofrecord(TRUE)) {
        why = "the request could not be sent to the negotiator";
        return kScheddCantConnect;
    }
    st.decode();
    int rc = 0;
    // The request has already gone out here, so kScheddCantConnect does not prove that the
    // negotiator did nothing with it.
    if (!st.route(rc)) {
        why = "the negotiator gave no answer";
        return kScheddCantConnect;
    }
    return rc;
}

// A reservation naming no group is charged to its owner's default group.
string default_group_of(const string& user) {
    // Stays the answer when there is no configuration, no stanza for the user or an empty
    // default_group. The shared pointer below keeps the configuration alive while its stanza is
    // read.
    string group("No_Group");
    if (std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current())
        if (StanzaRef s = cfg->get_stanza(user.c_str(), StanzaKind::User, "MakeReservationInbound::do_command")) {
            const string& named = s->get_string("default_group");
            if (!named.empty()) group = named;
        }
    return group;
}

}  // namespace

void MakeReservationInbound::do_command() {
    QxMakeReservationParms parms;
    // Points at the local parms, so decoding fills that object and nothing has to be disposed of
    // afterwards.
    Element* e = &parms;
    stream->decode();
    int rc = 0;
    string id;
    // The argument is untyped: whoever starts this transaction must have set it to a PeerIdentity
    // or to null, which is refused below.
    const auto* peer = static_cast<const PeerIdentity*>(argument);
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    if (!Element::route_decode(*stream, e) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "MakeReservation: the request does not decode.\n");
        rc = kCantTransmit;
    } else if (d == nullptr || peer == nullptr || peer->user.empty()) {
        dprintfx(D_ALWAYS, 0, "MakeReservation: the requester is not known; refused.\n");
        rc = kScheddCantConnect;
    } else {
        std::string why;
        // The number is taken before the negotiator is asked, and nothing here gives it back. A
        // failed relay therefore leaves a gap in the numbering rather than an id used twice.
        const int number = d->takeReservationNumber(why);
        if (number <= 0) {
            dprintfx(D_ALWAYS, 0, "MakeReservation: no reservation number: %s\n", why.c_str());
            rc = kScheddCantConnect;
        } else {
            // These assignments must follow the decode, since they overwrite whatever the command
            // sent in the same fields. Only the group is kept as sent, unless it is empty.
            parms.reservation_number = number;
            parms.schedd_host = d->name().c_str();
            parms.owner = peer->user;
            parms.isQXadmin = DaemonSettings::current()->is_administrator(peer->user.c_str()) ? 1 : 0;
            if (parms.qx_group.empty()) parms.qx_group = default_group_of(peer->user);
            // Where the command ran is where its connection came from.
            parms.submit_host = peer->machine ? peer->machine->name() : string(d->name().c_str());
            // Host c1n1 with number 42 gives c1n1.42.r.
            id = string::format("%s.%d.r", parms.schedd_host.c_str(), number);
            rc = relay(d->outboundCalls(), parms, why);
            if (rc == kScheddCantConnect)
                dprintfx(D_ALWAYS, 0, "MakeReservation: reservation %s not relayed: %s\n", id.c_str(), why.c_str());
            else
                dprintfx(D_ALWAYS, 0, "MakeReservation: reservation %s of %s: the negotiator answered %d\n",
                         id.c_str(), parms.owner.c_str(), rc);
        }
    }
    // The id was built before the outcome was known; it goes out only with code 0.
    if (rc != 0) id = "";
    stream->encode();
    // Every path above ends here, failed decodes included, so the command gets a code instead of
    // waiting out its timeout.
    status = stream->route(rc) && stream->route(id) && stream->endofrecord(TRUE);
}

// Draws on the numbering that jobs use, so a reservation also uses up a job number. Without a
// spool it returns -1, and the caller treats zero and below as failure.
int ScheddDaemon::takeReservationNumber(std::string& error) {
    if (!spool_) {
        error = "the spool is not open";
        return -1;
    }
    return spool_->take_job_number(error);
}
