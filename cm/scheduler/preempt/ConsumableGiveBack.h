// ConsumableGiveBack: the consumable resources that candidates of one preemption search would give back if they were ended.
#pragma once

#include <cstdint>
#include <map>

class QxResource;
class cmStep;

// While one exists (one search, dispatch thread, "Update Queues" held),
// the placement counts what it holds as free: the bookings of the running
// steps whose containers are applied with a method that ends them. A
// suspended step keeps its consumables (its processes keep their memory),
// so suspension gives none back.
class ConsumableGiveBack {
public:
    ConsumableGiveBack();
    ~ConsumableGiveBack();
    ConsumableGiveBack(const ConsumableGiveBack&) = delete;
    ConsumableGiveBack& operator=(const ConsumableGiveBack&) = delete;

    // What the step has booked on its machines' resources and the
    // cluster's floating ones, added (sign 1) or taken back (-1).
    void give(cmStep* step, int sign);

    // What the placement may count as free of r now: its available amount
    // plus what the search in progress gives back of it.
    static int64_t available(const QxResource* r);

private:
    std::map<const QxResource*, int64_t> freed_;
};
