// Consumable resources: what a task asks for, what a machine offers, what a step holds.
#pragma once

#include <cstdint>
#include <vector>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "util/ResourceAmount.h"

// A task's request for an amount of one consumable resource.
class QxResourceReq : public model::Routed<QxResourceReq, Context> {
public:
    enum Spec : int { kName = 19001, kAmount = 19002 };

    QxResourceReq() = default;
    QxResourceReq(const string& n, int64_t a) : name(n), amount(a) {}

    int sub_type() const override { return QX_RESOURCE_REQ; }
    const char* type_name() const override { return "QxResourceReq"; }
    static model::Fields<QxResourceReq> fields();

    string name;
    int64_t amount = 0;
};

// A consumable resource of a machine: its total and what is in use.
class QxResource : public model::Routed<QxResource, Context> {
public:
    enum Spec : int { kName = 19101, kTotal = 19102, kUsed = 19103, kFlags = 19104 };
    // Display flags: the resource schedules steps (it is in the
    // by-resources list), its amount comes from the startd, it was generated.
    enum Flag : int { SCHEDULED_BY = 0x1, FROM_STARTD = 0x2, GENERATED = 0x4 };

    QxResource() = default;
    QxResource(const string& n, int64_t total_) : name(n), total(total_) {}

    int sub_type() const override { return QX_RESOURCE; }
    const char* type_name() const override { return "QxResource"; }
    int verify_content() override { return used <= total ? 1 : 0; }
    static model::Fields<QxResource> fields();

    int64_t available() const { return total - used; }

    // What the negotiator booked for one step. `reported`: the startd's last
    // report listed the step, so its amount is inside the reported part.
    struct Use {
        string step;
        int64_t amount;
        bool reported;
    };
    // Books `amount` for the step, replacing what it held (so booking a step
    // twice, at its assignment and at its start, holds it once).
    void consume(int64_t amount, const string& step);
    // Gives back what the step holds, its part of the startd's last report
    // included; false when it held nothing.
    bool release(const string& step);
    // Forgets every booking and the reported part.
    void releaseAll();
    int64_t bookedFor(const string& step) const;
    // A startd report: `amount` is in use by the steps it runs; `runs(id)`
    // answers whether it listed that step.
    template <class Runs>
    void setReported(int64_t amount, Runs runs) {
        reported_ = amount < 0 ? 0 : amount;
        for (Use& u : uses_) u.reported = runs(u.step);
        recompute();
    }
    int64_t reportedAmount() const { return reported_; }
    const std::vector<Use>& uses() const { return uses_; }
    // One line naming each step's amount: "name: step(amount) ...\n".
    string usageText() const;

    // Replaces text with "name(available,total)"; returns the display
    // flags: SCHEDULED_BY when `by_resources` names it (case ignored), and
    // the resource's own FROM_STARTD and GENERATED flags.
    int display(string& text, const Vector<string>* by_resources, int with_marks) const;

    string name;
    int64_t total = 0;
    // On the wire: what is in use. In the negotiator the reported part plus
    // the bookings of steps the report did not list, kept within the total.
    int64_t used = 0;
    int flags = 0;
    // Configured with the ALL word (ConsumableCpus): the total follows the
    // machine's CPU count. Not on the wire.
    bool all_cpus = false;
    // What is in use now and in each virtual space of the backfill plan:
    // the cycle starts it from `used`, the plan books and gives back steps
    // in its spaces. Not on the wire.
    ResourceAmountUnsigned<uint64_t, int64_t> amount{ResourceAmount<uint64_t>::AMOUNT_USED};

    // Recomputes `used` from the parts (after the total changed).
    void recompute();

private:
    std::vector<Use> uses_;
    int64_t reported_ = 0;
};

// A machine's consumable resources, walked with a cursor.
class QxResourceList : public ModelList<QxResource> {
public:
    QxResource* getFirstResource(UiLink<QxResource>*& c) const {
        c = nullptr;
        return next(c);
    }
    QxResource* getNextResource(UiLink<QxResource>*& c) const { return next(c); }
    // The resource of that name (case ignored), or null.
    QxResource* find(const char* name) const;
};

// What one step holds of one resource on one machine; owns nothing.
class ResourceAllocation {
public:
    ResourceAllocation(const string& resource, int64_t amount_) : name(resource), amount(amount_) {}
    virtual ~ResourceAllocation() = default;

    string name;
    int64_t amount;
};
