// Reservations in virtual time: a waiting occurrence holds its machines in the plan from its setup to its end.
#pragma once

#include <vector>

#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/ResourceUpdatingContainer.h"
#include "util/String.h"

class cmReservation;

// One occurrence of a reservation booked in the plan. Its space lies at its
// setup (start minus the setup interval); it gives its machines back at its
// end. The machines are borrowed (they live as long as the process).
class PlannedReservation : public ReservationAllocation {
public:
    PlannedReservation() = default;
    ~PlannedReservation() override;
    PlannedReservation(const PlannedReservation&) = delete;
    PlannedReservation& operator=(const PlannedReservation&) = delete;
    long getStartTime() override { return start_time - setup_interval; }
    ResourceUpdatingContainer* createResourceUpdatingContainer() override;
    ZbPartition* partition() const override { return partition_; }
    // Holds one reference on it, so a reservation removed meanwhile leaves
    // the entry's partition valid.
    void setPartition(ZbPartition* p);

    long setup_interval = 0;
    bool alternate = false;   // an alternate of one occurrence of a recurring reservation

private:
    ZbPartition* partition_ = nullptr;
};

// The time axis's event of a planned occurrence: from its space to its end.
// A plan's entry is borrowed (the plan deletes its entries only after the
// axis); one the axis made for itself is owned.
class ResourceUpdatingCMReservationContainer : public ResourceUpdatingContainer {
public:
    explicit ResourceUpdatingCMReservationContainer(PlannedReservation* entry, bool owns = false)
        : ResourceUpdatingContainer(nullptr), entry_(entry), expected_end_(entry->expectedEndTime()), owns_(owns) {}
    ~ResourceUpdatingCMReservationContainer() override;
    ResourceUpdatingCMReservationContainer(const ResourceUpdatingCMReservationContainer&) = delete;
    ResourceUpdatingCMReservationContainer& operator=(const ResourceUpdatingCMReservationContainer&) = delete;
    long getStartTime() override { return entry_->getStartTime(); }
    long getExpectedEndTime() override { return expected_end_; }
    const char* name() override { return entry_->reservation_id.c_str(); }
    int type() override { return 4; }
    void dprintfMe() override;
    PlannedReservation* entry() const { return entry_; }

protected:
    int firstSpace() override { return entry_->virtual_space; }
    void book(bool give_back) override;

private:
    PlannedReservation* entry_;
    long expected_end_;
    bool owns_;
};

// The plan's operations on reservations. All run under "Update Queues" (in
// the dispatch thread or in a request's thread that holds it); the registry
// is read-locked while it is walked; machines are locked only while their
// amounts change.
namespace reservation_planning {

// Enters every waiting occurrence that overlaps [begin, end] and is not in
// the plan yet, each on a space of its own, and books it. `skip_id` (may be
// null) leaves out a reservation: a one-time one whole when `skip_from` is
// -1, of a recurring one the occurrences from `skip_from` on. `from_planning`:
// the caller plans a reservation's machines (a request), so an occurrence
// already set up is left out. The number of entries made.
int insert_reservation_virtual_space(BackfillPlan& plan, long begin, long end, const string* skip_id, int skip_from,
                                     bool from_planning);

// Enters the given one-time reservations that wait, each at its own time
// (a recurring request plans around those that interrupt its schedule).
// The number of entries made.
int enter_one_time(BackfillPlan& plan, const std::vector<cmReservation*>& reservations);

// The cycle's form before a placement or a top-dog search: what a window up
// to `end` needs, remembering how far the cycle's plan already holds them,
// so that each reservation is walked once per extension of the window.
void cover_until(BackfillPlan& plan, long end);

// A planning starts (the spaces were reset): the last planning's entries
// leave the list without being given back, alternates apart.
void planning_started(BackfillPlan& plan);

// After a request: every entry but the alternates is given back and
// dropped, its space removed; the time axis goes too.
void clearReservationVirtualSpace(BackfillPlan& plan);

// The entry leaves the time axis (before it is deleted).
void forget_in_axis(BackfillPlan& plan, ReservationAllocation* a);

// The machines a reservation holds: its tree, else its names looked up.
std::vector<cmMachine*> reserved_machines(cmReservation* r);

// The time axis's events of the reservations set up or active: they hold
// their machines now, in every space, and give them back at their ends.
// The caller owns the containers, each of which owns its entry.
// `now` is V0's time.
std::vector<ResourceUpdatingContainer*> held_reservation_containers(BackfillPlan& plan, long now);

}  // namespace reservation_planning
