// Adapters: field tables and display texts.
#include "job/machine/Adapter.h"

#include "thread/LockGuard.h"

// Supplies the field tables and display texts of the adapter classes, and keeps the window
// bookkeeping of QxWindowIds. The bookkeeping consists of plain counters plus a list per
// preempting step, searched linearly through find. Its public methods take the lock themselves,
// while find relies on its caller holding it. A value read through one call can therefore be
// outdated by the next, and a read followed by a separate write is not one atomic step.
model::Fields<QxAdapter> QxAdapter::fields() {
    using A = QxAdapter;
    static const model::Field<A> k[] = {
        model::value<&A::name>(kName, "Name"),
        model::value<&A::interface_address>(kInterfaceAddress, "InterfaceAddress"),
        model::value<&A::network_type>(kNetworkType, "NetworkType"),
        model::value<&A::kind, 0>(kKind, "Kind"),
        model::value<&A::state, DOWN, UP>(kState, "State"),
    };
    return k;
}

string& QxAdapter::format(string& text, int) const {
    text = string::format("%s(%s,%s,%s)", name.c_str(), network_type.c_str(), interface_address.c_str(),
                          state == UP ? "READY" : "DOWN");
    return text;
}

model::Fields<QxSwitchAdapter> QxSwitchAdapter::fields() {
    using A = QxSwitchAdapter;
    static const model::Field<A> k[] = {
        model::value<&A::network_id>(kNetworkId, "NetworkId"),
        model::value<&A::total_windows, 0>(kTotalWindows, "TotalWindows"),
        model::value<&A::free_windows, 0>(kFreeWindows, "FreeWindows"),
        model::value<&A::connectivity>(kConnectivity, "Connectivity"),
    };
    return k;
}

// Extends the base text with free over total windows and the network id, ending for instance in
// "READY,12/16 windows,network 3)".
string& QxSwitchAdapter::format(string& text, int) const {
    text = string::format("%s(%s,%s,%s,%d/%d windows,network %llu)", name.c_str(), network_type.c_str(),
                          interface_address.c_str(), state == UP ? "READY" : "DOWN", free_windows, total_windows,
                          network_id);
    return text;
}

model::Fields<QxAggregateAdapter> QxAggregateAdapter::fields() {
    static const model::Field<QxAggregateAdapter> k[] = {
        model::list<&QxAggregateAdapter::members>(kMembers, "Members"),
    };
    return k;
}

void QxWindowIds::setConsiderFlag(bool on) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    consider_ = on;
}

bool QxWindowIds::considerFlag() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    return consider_;
}

int QxWindowIds::freePreemptedWindowCount() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    return free_preempted_;
}

// Adds without a bound; preemptedStepStart is the counterpart that takes windows away again, and
// neither touches the per-step lists.
void QxWindowIds::addFreePreemptedWindowCount(int n) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    free_preempted_ += n;
}

void QxWindowIds::preemptedStepStart(int n) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    free_preempted_ -= n;
}

int QxWindowIds::pendingNeed() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    return pending_need_;
}

void QxWindowIds::addPendingNeed(int n) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    pending_need_ += n;
}

void QxWindowIds::settlePendingNeed() {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    // Subtracting a negative need raises the count: need -3 with 2 free windows gives 5. A need
    // above 0 is dropped without changing the free count.
    if (pending_need_ < 0) free_preempted_ -= pending_need_;
    pending_need_ = 0;
}

// Call with lock_ held. The pointer goes into preempting_, so it holds only until that vector
// grows or has an entry erased.
QxWindowIds::Preempting* QxWindowIds::find(const string& preemptor) {
    for (Preempting& p : preempting_)
        if (p.preemptor == preemptor) return &p;
    return nullptr;
}

// Sums over all the steps preempted; an unknown preemptor counts as 0.
int QxWindowIds::getUsingPreemptedWindowCount(const string& preemptor) {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    const Preempting* p = find(preemptor);
    int n = 0;
    if (p)
        for (const Use& u : p->uses) n += u.windows;
    return n;
}

int QxWindowIds::getPreemptingUsingPreemptedWindowCount(const string& preemptor, const string& step) {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    if (const Preempting* p = find(preemptor))
        for (const Use& u : p->uses)
            if (u.step == step) return u.windows;
    // An unknown preemptor and a step it does not use give the same answer, 0.
    return 0;
}

// Sets the number rather than adding to it: calls with 3 and then 5 leave 5. Entries for the
// preemptor and the step are made when missing, even for n 0.
void QxWindowIds::setPreemptingStepUsedPreemptedWindow(const string& preemptor, const string& step, int n) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    Preempting* p = find(preemptor);
    if (!p) {
        preempting_.push_back({preemptor, {}});
        // Taken from the vector after the insertion, because find returned null and push_back may
        // move the elements.
        p = &preempting_.back();
    }
    for (Use& u : p->uses)
        if (u.step == step) return void(u.windows = n);
    p->uses.push_back({step, n});
}

void QxWindowIds::removePreemptingStep(const string& preemptor) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    std::erase_if(preempting_, [&](const Preempting& p) { return p.preemptor == preemptor; });
}

void QxWindowIds::removePreemptingWindowElement(const string& preemptor, const string& step) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    Preempting* p = find(preemptor);
    if (!p) return;
    std::erase_if(p->uses, [&](const Use& u) { return u.step == step; });
    // A preemptor without uses is not kept. This erase ends the life of what p points to, so p
    // must not be used afterwards.
    if (p->uses.empty()) std::erase_if(preempting_, [&](const Preempting& x) { return x.preemptor == preemptor; });
}

void QxWindowIds::transferPreemptingWindowList(const string& preemptor, const string& step, int n) {
    WriteGuard g(lock_, __PRETTY_FUNCTION__);
    // The shares are copied out first, as the list they come from is erased before the preemptor's
    // list is changed.
    std::vector<Use> handed;
    if (Preempting* s = find(step)) {
        for (const Use& u : s->uses) {
            if (n <= 0) break;
            // Uses are served in list order until n runs out: with uses of 3 and 4 windows and n =
            // 5, the first hands over 3 and the second 2.
            const int take = u.windows < n ? u.windows : n;
            if (take > 0) handed.push_back({u.step, take});
            n -= take;
        }
    }
    std::erase_if(preempting_, [&](const Preempting& x) { return x.preemptor == step; });
    // Looked up only after the erase above, which can shift the entries and would leave an earlier
    // pointer wrong.
    Preempting* p = find(preemptor);
    if (!p) {
        // With nothing to hand over and no entry for the preemptor, no empty entry is created.
        if (handed.empty()) return;
        preempting_.push_back({preemptor, {}});
        p = &preempting_.back();
    }
    std::erase_if(p->uses, [&](const Use& u) { return u.step == step; });
    for (const Use& h : handed) {
        // Merging keeps one entry per step, which the lookups by step depend on since they stop at
        // the first match: 2 windows held plus 3 handed become one entry of 5.
        bool merged = false;
        for (Use& u : p->uses)
            if (u.step == h.step) {
                u.windows += h.windows;
                merged = true;
            }
        if (!merged) p->uses.push_back(h);
    }
    if (p->uses.empty()) std::erase_if(preempting_, [&](const Preempting& x) { return x.preemptor == preemptor; });
}

string QxWindowIds::printInfo() {
    ReadGuard g(lock_, __PRETTY_FUNCTION__);
    string out = string::format("free preempted windows %d, pending need %d", free_preempted_, pending_need_);
    for (const Preempting& p : preempting_) {
        out += string::format("; %s uses", p.preemptor.c_str());
        for (const Use& u : p.uses) out += string::format(" %d of %s", u.windows, u.step.c_str());
    }
    return out;
}
