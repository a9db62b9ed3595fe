// The reservation query: the selected reservations, counted, then routed whole.
#include "cm/requests/QueryReservations.h"

#include <vector>

#include "api/QxReservation.h"
#include "cm/base/ProcessView.h"
#include "cm/requests/ReservationSelection.h"
#include "cm/reservation/cmReservation.h"
#include "job/cluster/CmdParms.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"

namespace {

// Answers a reservation query in two steps: pick the matching reservations from the registry, then
// send them. The number of matches goes out as a record of its own, and the reservations follow in
// a second record, so the client knows how many to read. kIds picks by id, and with neither kAll
// nor kIds the four lists decide through reservation_selected. The references in selected carry
// the reservations from one step to the next, while each lock is held for one reservation at a
// time.
constexpr const char* kFn = "virtual void QueryReservationsInboundTransaction::do_command()";
// The transaction number fills the low bits: 127 (0x7f) gives 0x3800007f.
constexpr int kRouteWord = 0x38000000 | kQueryReservations;
constexpr int kAll = 0x1, kUsers = 0x8, kGroups = 0x10, kHosts = 0x40, kIds = 0x800, kBasePartitions = 0x4000;

}  // namespace

QueryReservationsInboundTransaction::QueryReservationsInboundTransaction(QxStream& s, Machine* peer)
    : UserCommand(s, peer) {}

void QueryReservationsInboundTransaction::do_command() {
    QueryParms parms;
    // The answer's route word only once the count is sent.
    if (!open_query(parms, "RES: Got QueryReservationsCmd\n", "@@@ QueryReservations\n", 0)) return;
    // No scheduler test: under any but backfill the registry is empty, and
    // the command says there is nothing to report.
    if (ProcessView::current() == nullptr) {
        status = 0;
        return;
    }
    copy_lists(parms);
    bp_list = parms.partitions;
    const int flags = command_type;
    bool filter = false;
    if (flags & kAll) {
        dprintfx(0, D2_RESERVATION, "RES: QueryReservationsCmd: QUERY_ALL\n");
    } else if (flags & kIds) {
        dprintfx(0, D2_RESERVATION, "RES: QueryReservationsCmd: %d reservations are on the list\n",
                 reservation_list.size());
    } else {
        // These flags combine: 0x48 is kHosts with kUsers, so both log lines are written and one
        // call to reservation_selected judges both lists.
        filter = true;
        if (flags & kHosts)
            dprintfx(0, D2_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list; first one is %s\n",
                     host_list.size(), host_list.size() ? host_list[0].c_str() : "");
        if (flags & kUsers)
            dprintfx(0, D2_RESERVATION, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n",
                     user_list.size());
        if (flags & kGroups)
            dprintfx(0, D2_RESERVATION, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                     group_list.size());
        if (flags & kBasePartitions)
            dprintfx(0, D2_RESERVATION,
                     "RES: QueryReservationsCmd: QUERY_ZB_BASE_PARTITION: %d ZB BPs are on the list; first one is %s\n",
                     bp_list.size(), bp_list.size() ? bp_list[0].c_str() : "");
    }
    std::vector<ReservationRef> selected;
    for (ReservationRef& r : registered_reservations(kFn)) {
        bool take = true;
        if (flags & kIds) {
            take = in_list(reservation_list, r->reservation_id.c_str());
        } else if (filter) {
            // Released before the next reservation is looked at. A reservation may therefore
            // change between being chosen and being sent, and can go out in a state that would no
            // longer match.
            ReadGuard g(r->lock(), kFn);
            take = reservation_selected(*r, user_list, group_list, host_list, bp_list);
        }
        if (take) {
            // The reference is moved out, so r must not be used after this in the loop body; the
            // log line below runs only in the branch where r was kept.
            selected.push_back(std::move(r));
        } else {
            dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                     r->reservation_id.c_str());
        }
    }
    // Zero is a valid answer: the client gets the count 0 and then an empty record.
    int count = static_cast<int>(selected.size());
    stream->encode();
    if (!stream->route(count) || !stream->endofrecord(1)) {
        status = 0;
        return;
    }
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    stream->route_flag = kRouteWord;
    for (ReservationRef& r : selected) {
        dprintfx(0, D2_RESERVATION, "RES: QueryReservationsCmd: send reservation %s to API.\n",
                 r->reservation_id.c_str());
        ReadGuard g(r->lock(), kFn);
        Element* e = r.get();
        status = Element::route_encode(*stream, e) ? 1 : 0;
        if (!status)
            dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n",
                     r->reservation_id.c_str());
    }
    if (!stream->endofrecord(1))
        dprintfx(D_ALWAYS, 0, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
    // Cleared so that whatever the stream carries next is not routed under this query's word.
    stream->route_flag = 0;
}
