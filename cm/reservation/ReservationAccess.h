// ReservationAccess: the reservations service answered by the negotiator's own reservations.
#pragma once

#include "cm/base/Services.h"

// The folders below the reservations reach them through this service. The
// reads take no reservation lock: their callers may hold machine locks, which
// come after it.
class ReservationAccess : public services::Reservations {
public:
    int get_ref(cmReservation* r, const char* label) override;
    int rel_ref(cmReservation* r, const char* label) override;
    string id(const cmReservation* r) override;
    int state(const cmReservation* r) override;
    bool has_machine_index(const cmReservation* r, int index) override;
    bool lists_machine(const cmReservation* r, const string& name) override;
    string cut_occurrence_id(const string& id) override;
    bool present() const override { return true; }
    int start_time(const cmReservation* r) override;
    int end_time(const cmReservation* r) override;
    const char* order_id(const cmReservation* r) override;
    std::vector<cmMachine*> machines_in_tree_order(const cmReservation* r) override;
    ZbPartition* torrix_partition(const cmReservation* r) override;
};
