// The reservation lists exchanged with the negotiator: ours out, its newer copies in, both ended by an integer.
#include "schedd/ReservationSync.h"

#include <vector>

#include "job/reservation/Reservation.h"
#include "log/Log.h"
#include "schedd/ScheddReservations.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

const char* const kLabel = "schedd_reservations::exchange";
// The negotiator's answer holds at most what it registered; bounded all the same.
constexpr int kMaxAnswered = 100000;

int route_end(QxStream& s, int value) {
    Element* end = Element::allocate_int(value);
    int ok = Element::route_encode(s, end);
    end->deallocate();
    return ok;
}

// The negotiator's list up to its end marker and the end of its record;
// each reservation with a reference in `copies`. False when it broke off or
// held something else.
bool read_answer_list(QxStream& s, std::vector<Reservation*>* copies) {
    s.decode();
    for (int n = 0; n <= kMaxAnswered; ++n) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        if (e == nullptr || e->type() == QX_INTEGER) {
            Element::dispose(e);
            return s.skiprecord() != 0;
        }
        auto* r = dynamic_cast<Reservation*>(e);
        if (r == nullptr || copies == nullptr) {
            Element::dispose(e);
            if (r == nullptr) return false;
            continue;
        }
        r->get_ref(kLabel);
        copies->push_back(r);
    }
    return false;
}

}  // namespace

namespace schedd_reservations {

int exchange(QxStream& s, ScheddReservations& store, bool acknowledge) {
    s.encode();
    int sent = 0;
    if (!store.route_all(s, sent) || !route_end(s, 0) || !s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: cannot send the reservations to the negotiator\n");
        return 0;
    }
    std::vector<Reservation*> copies;
    const bool whole = read_answer_list(s, &copies);
    // Nothing of a list that broke off is taken.
    if (whole) store.durable(store.take_over(copies));
    const int received = static_cast<int>(copies.size());
    for (Reservation* r : copies) r->rel_ref(kLabel);
    if (!whole) {
        dprintfx(D_ALWAYS, 0, "RES_SYNC: cannot receive the negotiator's reservations\n");
        return 0;
    }
    dprintfx(D_ALWAYS, 0, "RES_SYNC: sent %d reservation(s) to the negotiator, received %d\n", sent, received);
    if (!acknowledge) return 1;
    s.encode();
    int ack = 1;
    return s.route(ack) && s.endofrecord(TRUE);
}

int exchange_nothing(QxStream& s) {
    s.encode();
    if (!route_end(s, 0) || !s.endofrecord(TRUE)) return 0;
    return read_answer_list(s, nullptr) ? 1 : 0;
}

}  // namespace schedd_reservations

ReservationSyncOutbound::ReservationSyncOutbound(ScheddReservations& store)
    : OutboundTransAction(kReservationSync, 1), store_(store) {}

void ReservationSyncOutbound::do_command() {
    status = stream != nullptr && schedd_reservations::exchange(*stream, store_, true);
}
