// ReservationRef: holds one reference on a reservation, counted through the reservations service.
#pragma once

#include <utility>

class cmReservation;

// Reservations are counted by the subsystem that supplies them, so Ref<T>
// cannot reach their counts; this holder gives its reference back through
// that service under its label. Lookups of the reservation indexes carry
// one reference for the caller, handed over with adopt.
class ReservationRef {
public:
    ReservationRef() = default;
    static ReservationRef adopt(cmReservation* r, const char* label) {
        ReservationRef h;
        h.res_ = r;
        h.label_ = label;
        return h;
    }
    ~ReservationRef() { reset(); }
    ReservationRef(ReservationRef&& o) noexcept : res_(std::exchange(o.res_, nullptr)), label_(o.label_) {}
    ReservationRef& operator=(ReservationRef&& o) noexcept {
        if (this != &o) {
            reset();
            res_ = std::exchange(o.res_, nullptr);
            label_ = o.label_;
        }
        return *this;
    }
    ReservationRef(const ReservationRef&) = delete;
    ReservationRef& operator=(const ReservationRef&) = delete;

    cmReservation* get() const { return res_; }
    explicit operator bool() const { return res_ != nullptr; }

    // Gives the reference back now.
    void reset();

private:
    cmReservation* res_ = nullptr;
    const char* label_ = nullptr;
};
