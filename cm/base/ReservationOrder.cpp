// The orderings of the reservations, through the reservation services.
#include <cstdint>

#include "cm/base/QueueOrder.h"
#include "cm/base/Services.h"
#include "util/CString.h"

namespace {

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int earlier(int32_t a, int32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

namespace {

// Without the reservation code's access no reservation exists; two
// pointers then compare by address only to keep the index consistent.
int by_address(void* a, void* b) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int by_time(void* va, void* vb, bool by_start) {
    services::Reservations& rs = *Services::current().reservations;
    if (!rs.present()) return by_address(va, vb);
    auto* a = static_cast<const cmReservation*>(va);
    auto* b = static_cast<const cmReservation*>(vb);
    int r = by_start ? earlier(rs.start_time(a), rs.start_time(b)) : earlier(rs.end_time(a), rs.end_time(b));
    if (r != 0) return r;
    return sign(strcmpx(rs.order_id(a), rs.order_id(b)));
}

}  // namespace

int reservation_start_time_compare(void* a, void* b) { return by_time(a, b, true); }

int reservation_end_time_compare(void* a, void* b) { return by_time(a, b, false); }

int reservation_id_compare(void* r, void* id) {
    services::Reservations& rs = *Services::current().reservations;
    if (!rs.present()) return 1;
    return sign(strcmpx(rs.order_id(static_cast<const cmReservation*>(r)), static_cast<string*>(id)->c_str()));
}
