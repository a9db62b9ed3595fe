// Consumable resources: field tables and display text.
#include "job/machine/Resource.h"

#include <algorithm>
#include <climits>

#include "util/CString.h"

// Keeps the account of consumable amounts on a machine, step by step. Bookings sit in uses_ and
// the startd's own figure in reported_; consume, release, releaseAll and the header's setReported
// change these and then end in recompute, which derives used from both. Code that writes total
// directly has to call recompute itself, or used may stay above the new total.
model::Fields<QxResourceReq> QxResourceReq::fields() {
    using R = QxResourceReq;
    static const model::Field<R> k[] = {
        model::value<&R::name>(kName, "Name"),
        model::value<&R::amount, 0>(kAmount, "Amount"),
    };
    return k;
}

model::Fields<QxResource> QxResource::fields() {
    using R = QxResource;
    static const model::Field<R> k[] = {
        model::value<&R::name>(kName, "Name"),
        model::value<&R::total, 0>(kTotal, "Total"),
        model::value<&R::used, 0>(kUsed, "Used"),
        model::value<&R::flags>(kFlags, "Flags"),
    };
    return k;
}

int QxResource::display(string& text, const Vector<string>* by_resources, int with_marks) const {
    // SCHEDULED_BY is masked out of the stored flags, so it can come only from the list passed in;
    // with a null list it is not returned.
    int shown = flags & (FROM_STARTD | GENERATED);
    if (by_resources)
        for (int i = 0; i < by_resources->size(); ++i)
            if (strcasecmpx((*by_resources)[i].c_str(), name.c_str()) == 0) shown |= SCHEDULED_BY;
    text = string::format("%s(%lld,%lld)", name.c_str(), static_cast<long long>(available()),
                          static_cast<long long>(total));
    if (with_marks) {
        if (shown & SCHEDULED_BY) text += "*";
        if (shown & FROM_STARTD) text += "+";
        if (shown & GENERATED) text += "#";
    }
    return shown;
}

QxResource* QxResourceList::find(const char* n) const {
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = next(c); r; r = next(c))
        if (strcasecmpx(r->name.c_str(), n) == 0) return r;
    return nullptr;
}

// Bookings the startd has listed are already inside reported_ and are skipped, or they would count
// twice. With total 8, reported_ 6, a listed booking of 2 and an unlisted one of 3, sum is 9 and
// used becomes 8.
void QxResource::recompute() {
    int64_t sum = reported_;
    // Stops at INT64_MAX instead of overflowing; the test relies on amounts not being negative,
    // which consume ensures.
    for (const Use& u : uses_)
        if (!u.reported) sum = sum > INT64_MAX - u.amount ? INT64_MAX : sum + u.amount;
    used = sum > total ? (total < 0 ? 0 : total) : sum;
}

void QxResource::consume(int64_t amount, const string& step) {
    if (amount < 0) amount = 0;
    for (Use& u : uses_)
        if (u.step == step) {
            u.amount = amount;
            recompute();
            return;
        }
    // A new booking starts as unreported, so it counts on top of reported_ until a report lists
    // the step.
    uses_.push_back({step, amount, false});
    recompute();
}

bool QxResource::release(const string& step) {
    for (size_t i = 0; i < uses_.size(); ++i)
        if (uses_[i].step == step) {
            // The step has ended: its part of the startd's last report is
            // free now, not only from the startd's next report on (else
            // nothing in the plan would give it back, and later steps
            // would take it ahead of the one waiting for it).
            if (uses_[i].reported) reported_ = std::max<int64_t>(reported_ - uses_[i].amount, 0);
            uses_.erase(uses_.begin() + static_cast<long>(i));
            recompute();
            return true;
        }
    return false;
}

int64_t QxResource::bookedFor(const string& step) const {
    for (const Use& u : uses_)
        if (u.step == step) return u.amount;
    return 0;
}

// A listed step's amount shows both in the startd figure and in its own entry, so the numbers can
// add up to more than used.
string QxResource::usageText() const {
    string text = name + ":";
    if (reported_ != 0) text += string::format(" startd(%lld)", static_cast<long long>(reported_));
    for (const Use& u : uses_) text += string::format(" %s(%lld)", u.step.c_str(), static_cast<long long>(u.amount));
    text += "\n";
    return text;
}

void QxResource::releaseAll() {
    uses_.clear();
    reported_ = 0;
    recompute();
}
