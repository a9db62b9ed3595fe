// Where the process's one set of services is kept, and the reservations' defaults.
#include "cm/base/Services.h"

#include <cstdint>


namespace services {

int Reservations::compare(const cmReservation* a, const cmReservation* b) {
    auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace services

Services::Services(Services&&) noexcept = default;
Services& Services::operator=(Services&&) noexcept = default;
Services::~Services() = default;

Services& Services::installed() {
    static Services* s = new Services(Services::standard());
    return *s;
}

const Services& Services::current() { return installed(); }
