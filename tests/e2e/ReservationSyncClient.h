// ReservationSyncClient: a real 132 ReservationSync sent to the negotiator as this host's schedd, to bring reservations in.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "daemon/DaemonTestUtil.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "job/reservation/Reservation.h"
#include "stream/Element.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"

namespace road {

// A reservation as a schedd keeps it: `hosts` reserved for `owner` from
// `start` for `duration` seconds, owned by the schedd of `schedd`, made at
// `created`. One reference for the caller.
inline Reservation* sync_reservation(const std::string& id, const std::string& owner, const std::string& schedd,
                                     time_t start, int duration, const std::vector<std::string>& hosts,
                                     Reservation_State_t state = RESERVATION_WAITING, time_t created = 0) {
    auto* r = new Reservation;
    r->reservation_id = id.c_str();
    r->owner = owner.c_str();
    r->schedd_host = schedd.c_str();
    r->start_time = start;
    r->setup_time = start;
    r->duration = duration;
    r->state = state;
    r->creation_time = created != 0 ? created : ::time(nullptr);
    for (const std::string& h : hosts) r->reserved_nodes.insert(string(h.c_str()));
    r->get_ref("road::sync_reservation");
    return r;
}

// What the negotiator made of one 132.
struct SyncAnswer {
    bool whole = false;                 // every step of the exchange went through
    std::vector<std::string> returned;  // "id:update count" of each copy it sent back
};

// Opens 132 on the negotiator's stream port on loopback with `credential`
// (a daemon's: daemon_test::own_credential(132); the peer is then the
// machine of 127.0.0.1, which must run a schedd): the reservations and the
// ending integer; then the negotiator's copies up to its -1, acknowledged.
// The caller keeps its references.
inline SyncAnswer send_reservation_sync(int port, const std::string& credential, const std::vector<Reservation*>& rs) {
    SyncAnswer out;
    std::string err;
    const int fd = net::connect_tcp("127.0.0.1", port, 2000, err);
    if (fd < 0) return out;
    net::set_io_timeout(fd, 10000);
    FileDesc conn(fd);
    QxStream s(&conn);
    s.encode();
    TransactionHeader h;
    h.number = 132;
    h.credential = credential;
    bool ok = h.route(s) != 0;
    for (Reservation* r : rs) ok = ok && Element::route_encode(s, r);
    Element* end = Element::allocate_int(0);
    ok = ok && Element::route_encode(s, end) && s.endofrecord(TRUE);
    end->deallocate();
    if (!ok) return out;
    s.decode();
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return out;
        const bool last = e->type() == QX_INTEGER;
        if (auto* r = dynamic_cast<Reservation*>(e))
            out.returned.push_back(std::string(r->reservation_id.c_str()) + ":" + std::to_string(r->update_count));
        Element::dispose(e);
        if (last) break;
    }
    if (!s.skiprecord()) return out;
    s.encode();
    int ack = 1;
    out.whole = s.route(ack) && s.endofrecord(TRUE);
    return out;
}

}  // namespace road
