// cmStep consumable resources: what a step books of its machines' and of the cluster's consumable resources.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "cm/base/CallerHolds.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/StepUsages.h"
#include "cm/steps/cmStep.h"

#include "job/cluster/QxCluster.h"
#include "job/machine/Adapter.h"
#include "job/machine/Resource.h"
#include "job/step/AdapterReq.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "util/CString.h"

namespace {

QxResourceList* floating_list() {
    QxCluster* c = QxCluster::thisCluster();
    // Points into the cluster object, so callers must not free it; null when there is no cluster.
    return c ? &c->floating_resources : nullptr;
}

bool is_floating(const string& name) {
    QxResourceList* f = floating_list();
    return f && f->find(name.c_str()) != nullptr;
}

using Amounts = std::vector<std::pair<string, int64_t>>;

// The switch adapters of a machine, members of aggregate adapters included.
std::vector<QxSwitchAdapter*> switch_adapters(cmMachine* m) {
    std::vector<QxSwitchAdapter*> out;
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = m->adapters.next(c); a; a = m->adapters.next(c)) {
        if (auto* s = dynamic_cast<QxSwitchAdapter*>(a)) out.push_back(s);
        // Members follow their aggregate in the result, and this order decides which adapter
        // book_windows_on tries first. The pointers are borrowed from the machine.
        if (auto* g = dynamic_cast<QxAggregateAdapter*>(a)) {
            UiLink<QxSwitchAdapter>* mc = nullptr;
            for (QxSwitchAdapter* s = g->members.next(mc); s; s = g->members.next(mc)) out.push_back(s);
        }
    }
    return out;
}

bool any_network(const AdapterReq* r) { return r->name.empty() || r->name == "sn_all"; }

void add_to(Amounts& into, const Amounts& more) {
    for (const auto& [name, amount] : more) {
        bool found = false;
        for (auto& e : into)
            if (strcasecmpx(e.first.c_str(), name.c_str()) == 0) {
                // Tests for overflow before adding, since signed overflow is undefined; the sum
                // stops at INT64_MAX. Equal names share one entry under the spelling that came
                // first, so 4 and then 3 give 7.
                e.second = e.second > INT64_MAX - amount ? INT64_MAX : e.second + amount;
                found = true;
                break;
            }
        if (!found) into.emplace_back(name, amount);
    }
}

// What the step's nodes hold on the machine of that name; every machine
// when `machine` is null.
Amounts amounts_of(const cmStep& s, const string* machine) {
    Amounts out;
    // The index spares the walk over all nodes but serves only lookups by machine; without it, or
    // for all machines, the loops below add up the same per-usage amounts.
    if (const StepUsages* ix = machine ? StepUsages::of(&s) : nullptr) {
        for (const StepUsages::Entry& e : ix->on(machine->c_str(), machine->length()))
            add_to(out, e.node->resourcesOnMachine(e.usage->count()));
        return out;
    }
    UiLink<Node>* nc = nullptr;
    for (Node* n = s.nodes.next(nc); n; n = s.nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc))
            if (machine == nullptr || u->machine_name == *machine) add_to(out, n->resourcesOnMachine(u->count()));
    }
    return out;
}
}  // namespace

// Books under the step's id, which is the key release_resources_on uses to undo it. The caller
// must hold the machine's lock at least for reading.
void cmStep::book_resources_on(cmMachine* m) {
    if (m != nullptr) QX_REQUIRE_READ(m->lock(), __PRETTY_FUNCTION__);
    // A machine without consumable resources has nothing the step could hold.
    if (m == nullptr || m->resources.size() == 0) return;
    const string& mname = m->name();
    for (const auto& [name, amount] : amounts_of(*this, &mname)) {
        // Floating resources belong to the cluster and are booked by book_floating; taking them
        // here too would count them twice.
        if (is_floating(name)) continue;
        QxResource* r = m->resources.find(name.c_str());
        if (r == nullptr) continue;
        r->consume(amount, id);
        // A step the startd already reported is inside its reported amount.
        r->setReported(r->reportedAmount(), [m](const string& s) { return m->startdListed(s); });
        dprintfx(D_NEGOTIATE, D2_CONSUMABLE, "CONS %s: step %s holds %lld of %s on machine %s\n",
                 "void cmStep::book_resources_on(cmMachine*)", id.c_str(), static_cast<long long>(amount),
                 r->name.c_str(), mname.c_str());
    }
}

void cmStep::release_resources_on(cmMachine* m) {
    if (m != nullptr) QX_REQUIRE_READ(m->lock(), "void cmStep::release_resources_on(cmMachine*)");
    if (m == nullptr) return;
    UiLink<QxResource>* c = nullptr;
    // Goes through all the machine's resources instead of recomputing amounts, so the release does
    // not depend on what the nodes hold by now.
    for (QxResource* r = m->resources.getFirstResource(c); r; r = m->resources.getNextResource(c)) r->release(id);
}

void cmStep::book_floating() {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    QxResourceList* f = floating_list();
    if (f == nullptr || f->size() == 0) return;
    const Amounts all = amounts_of(*this, nullptr);
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = f->getFirstResource(c); r; r = f->getNextResource(c)) {
        int64_t amount = 0;
        // amounts_of has already merged equal names, so at most one entry matches and plain
        // assignment is enough.
        for (const auto& [name, a] : all)
            if (strcasecmpx(name.c_str(), r->name.c_str()) == 0) amount = a;
        // A resource the step no longer needs is released, so calling this again after its nodes
        // changed also drops old bookings.
        if (amount > 0)
            r->consume(amount, id);
        else
            r->release(id);
    }
    QxCluster::thisCluster()->publish_floating();
}

void cmStep::release_floating() {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    QxResourceList* f = floating_list();
    if (f == nullptr) return;
    UiLink<QxResource>* c = nullptr;
    bool released = false;
    // release() stands left of the || so that it runs for every resource; the other way round, the
    // first success would skip the rest.
    for (QxResource* r = f->getFirstResource(c); r; r = f->getNextResource(c)) released = r->release(id) || released;
    if (released) QxCluster::thisCluster()->publish_floating();
}

void cmStep::book_windows_on(cmMachine* m, int tasks) {
    if (m != nullptr) QX_REQUIRE_READ(m->lock(), __PRETTY_FUNCTION__);
    if (m == nullptr || tasks <= 0) return;
    // Makes a repeated call for the same machine harmless: free_windows is not reduced twice.
    for (const WindowBooking& b : window_bookings)
        if (b.machine == m->name()) return;   // booked there already
    const std::vector<QxSwitchAdapter*> adapters = switch_adapters(m);
    UiLink<AdapterReq>* rc = nullptr;
    for (AdapterReq* r = adapter_reqs.next(rc); r; r = adapter_reqs.next(rc)) {
        if (r->subsystem != AdapterReq::US) continue;
        // An instance count of zero or less counts as one. 2 instances with 4 tasks want 8
        // windows, from each adapter tried.
        const int64_t want = int64_t{r->instances > 0 ? r->instances : 1} * tasks;
        for (QxSwitchAdapter* a : adapters) {
            if (a->state != QxAdapter::UP) continue;
            // "sn_single" accepts any network type but, like a named network, stops at one
            // adapter; an empty name or "sn_all" goes on through all that are UP.
            if (!any_network(r) && r->name != "sn_single" && r->name != a->network_type) continue;
            // Takes what is there if that is less: wanting 8 with 5 free books 5. The booking
            // records the number actually taken, not the one wanted.
            const int take = static_cast<int>(std::min<int64_t>(want, a->free_windows));
            if (take > 0) {
                a->free_windows -= take;
                window_bookings.push_back({m->name(), a->name, take});
            }
            if (!any_network(r)) break;   // one network: its first adapter
        }
    }
    // Reflects the bookings on all machines, so it stays true when this call adds none but earlier
    // ones exist.
    adapter_windows_booked = !window_bookings.empty();
}
