// The Start request's adapter lookups and its network-id pick for the adapter-usage form.
#include "cm/requests/StartNetworks.h"

#include <strings.h>

#include <algorithm>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/CallerHolds.h"
#include "cm/scheduler/Placement.h"
#include "cm/steps/PreemptedWindows.h"
#include "cm/steps/cmStep.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "stream/Ref.h"

namespace {

// Finds the network a started step communicates over and takes the adapter windows for it. The id
// comes either from the devices named in the request, looked up on the first machine, or from
// trying the cluster's networks in turn until each node instance fits. Booking then lowers the
// free windows of the machine's switch adapters and notes each amount in the step. The lookups
// lock one machine at a time by themselves, while booking expects the caller to hold that lock.
constexpr unsigned D_START = 0x20000;
constexpr unsigned D_NETWORK = 0x2020000;

const char* service_class(int c) {
    switch (c) {
    case AdapterReq::LOW: return "Low";
    case AdapterReq::AVERAGE: return "Average";
    case AdapterReq::HIGH: return "High";
    default: return "Unknown";
    }
}

// The user-space requests of the step need a ready switch adapter of the
// candidate network with windows for the instance's tasks: the candidate is
// what the adapters are told to serve, beyond the scheduler's own test.
bool serves_network(cmStep* step, cmMachine* m, unsigned long long network, int tasks) {
    const std::vector<QxSwitchAdapter*> adapters = preempt_windows::switch_adapters(m);
    UiLink<AdapterReq>* c = nullptr;
    for (AdapterReq* r = step->adapter_reqs.next(c); r; r = step->adapter_reqs.next(c)) {
        if (r->subsystem != AdapterReq::US) continue;
        // One adapter has to supply the whole amount: 2 instances for 4 tasks want 8 windows, and
        // two adapters with 4 free each do not serve that. An instance count below 1 is taken as
        // 1, and the product is formed in 64 bits so it cannot overflow an int.
        const long long want = static_cast<long long>(std::max(1, r->instances)) * tasks;
        const bool served = std::any_of(adapters.begin(), adapters.end(), [&](const QxSwitchAdapter* a) {
            return a->isReady() && a->network_id == network && a->free_windows >= want;
        });
        if (!served) return false;
    }
    return true;
}

// Whether every machine entry, dealt to the node instances, fits the step
// on the candidate network.
bool every_entry_fits(cmStep* step, const std::vector<cmMachine*>& machines, unsigned long long network) {
    static const char* const fn = "int StartCommand::verifyNetworkUsage()";
    ProcessView* view = ProcessView::current();
    Scheduler* sched = view ? view->scheduler() : nullptr;
    size_t k = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n && k < machines.size(); n = step->nodes.next(nc)) {
        const int t = start_tasks_per_instance(n);
        // The machine list has one entry per task, so k moves by a whole instance. With 4 tasks
        // per instance, two instances look at entries 0 and 4.
        for (int inst = 0; inst < n->max_instances && k < machines.size(); ++inst, k += static_cast<size_t>(t)) {
            cmMachine* m = machines[k];
            // The guard ends with the iteration, so two machine locks are never held together.
            MachineWriteGuard g(m, fn);
            Ref<Machine_Allocation> alloc(new Machine_Allocation(), fn);
            alloc->machine = m;
            // Without a scheduler the switch adapter test decides alone.
            const bool fits =
                (sched == nullptr || sched->check_adapter_usage(step, n, alloc.get(), 0, step->mpl_id) > 0) &&
                serves_network(step, m, network, t);
            alloc.reset();
            if (!fits) {
                dprintfx(D_NETWORK, 0, "%s: network %llu cannot serve step %s on machine %s.\n", fn, network,
                         step->id.c_str(), m->name().c_str());
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int start_tasks_per_instance(const Node* n) { return std::max(1, n->totalTasks()); }

StartAdapter start_adapter_of(cmMachine* m, const string& device) {
    static const char* const fn = "StartAdapter start_adapter_of(cmMachine*, const string&)";
    StartAdapter out;
    if (m == nullptr) return out;
    // Copies what is needed while the machine is locked, so the result holds no pointer into the
    // adapter list. An adapter that is not a switch adapter counts as found but leaves the network
    // id at 0.
    auto take = [&out](const QxAdapter* a) {
        out.found = true;
        if (auto* sw = dynamic_cast<const QxSwitchAdapter*>(a)) {
            out.on_switch = true;
            out.network_id = sw->network_id;
        }
    };
    MachineWriteGuard g(m, fn);
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = m->adapters.next(c); a && !out.found; a = m->adapters.next(c)) {
        if (a->name == device) {
            take(a);
        } else if (auto* agg = dynamic_cast<QxAggregateAdapter*>(a)) {
            UiLink<QxSwitchAdapter>* mc = nullptr;
            for (QxSwitchAdapter* s = agg->members.next(mc); s && !out.found; s = agg->members.next(mc))
                if (s->name == device) take(s);
        }
    }
    return out;
}

int start_pick_network_id(cmStep* step, const std::vector<cmMachine*>& machines, const Vector<string>& devices,
                          const Vector<string>& protocols, const Vector<string>& subsystems,
                          unsigned long long* network_id) {
    *network_id = 0;
    bool found = false;
    const int nM = static_cast<int>(machines.size());
    UiLink<AdapterReq>* c = nullptr;
    for (AdapterReq* r = step->adapter_reqs.next(c); r; r = step->adapter_reqs.next(c)) {
        dprintfx(D_START, 0, "processing adapter request [%s] and pick up network id from input adapter usages.\n",
                 r->name.c_str());
        const char* name = r->name.c_str();
        // The length test leaves out short names: "ib0" needs no network id here, "ib_x" does. The
        // first request that needs one settles the outcome, since it either finds the id for the
        // whole step or ends the method with -20.
        const bool needs = strcasecmp(name, "sn_single") == 0 || (r->name.length() > 3 && strncasecmp(name, "ib", 2) == 0);
        if (!needs || found) continue;
        // Windows per task; no machine or fewer protocols than machines leave none.
        const int w = nM > 0 ? protocols.size() / nM : 0;
        // Only the first task's windows are read, and they belong to machines[0]. With 8 protocols
        // for 4 machines w is 2, so entries 0 and 1 are tried; if both match, the id of the later
        // one stays.
        for (int j = 0; j < w && j < devices.size(); ++j) {
            dprintfx(D_NETWORK, 0, "Device = %s, Protocol = %s, Subsystem = %s\n", devices[j].c_str(),
                     protocols[j].c_str(), j < subsystems.size() ? subsystems[j].c_str() : "");
            if (strcasecmp(r->comm.c_str(), protocols[j].c_str()) != 0) continue;
            const StartAdapter a = start_adapter_of(machines[0], devices[j]);
            if (!a.on_switch) continue;
            *network_id = a.network_id;
            found = true;
            dprintfx(D_NETWORK, 0, "The network id of adapter %s on machine %s is %llu.\n", devices[j].c_str(),
                     machines[0]->name().c_str(), a.network_id);
        }
        if (!found) {
            dprintfx(D_NETWORK, 0,
                     "Invalid input adapter usage! Could not find valid network id for sn_single job on machine %s.\n",
                     nM > 0 ? machines[0]->name().c_str() : "");
            return -20;
        }
    }
    return 0;
}

int start_auto_pick(cmStep* step, const std::vector<cmMachine*>& machines, const Vector<unsigned long long>& networks,
                    unsigned long long* network_id) {
    static const char* const fn = "int StartCommand::verifyNetworkUsage()";
    QX_REQUIRE_WRITE(step->stepLock(), fn);
    // User-space requests are judged at the average service class while the
    // outside scheduler picks; each gets its own class back afterwards.
    std::vector<int> classes;
    bool changed = false;
    UiLink<AdapterReq>* c = nullptr;
    for (AdapterReq* r = step->adapter_reqs.next(c); r; r = step->adapter_reqs.next(c)) {
        dprintfx(D_START, 0, "Service Class = %s\n", service_class(r->comm_level));
        // Each request's class is stored, changed or not, so that position i in classes still
        // belongs to request i when they are put back.
        classes.push_back(r->comm_level);
        if (r->subsystem == AdapterReq::US && r->comm_level != AdapterReq::AVERAGE) {
            r->comm_level = AdapterReq::AVERAGE;
            changed = true;
        }
    }
    if (changed) dprintfx(D_START, 0, "One or more network statements was changed to AVERAGE\n");
    c = nullptr;
    AdapterReq* first = step->adapter_reqs.next(c);
    const int candidates = first != nullptr && first->name == "sn_all" ? std::min(1, networks.size()) : networks.size();
    // The code also steers the loop: it stays -12 until a network fits, and 0 ends the search at
    // the first fit. An empty network list starts at 0 and so succeeds without a pick.
    int code = networks.size() == 0 ? 0 : -12;
    for (int i = 0; i < candidates && code != 0; ++i) {
        if (!every_entry_fits(step, machines, networks[i])) continue;
        dprintfx(D_NETWORK, 0, "%s: network %llu could satisfy.\n", fn, networks[i]);
        *network_id = networks[i];
        code = 0;
    }
    if (changed) {
        dprintfx(D_START, 0,
                 "COMM_LEVEL of network statements in %s was forced to AVERAGE because external scheduler is active\n",
                 step->id.c_str());
        // Reached after success and failure alike. A return inserted above this block would leave
        // the step with the forced classes.
        size_t i = 0;
        c = nullptr;
        for (AdapterReq* r = step->adapter_reqs.next(c); r; r = step->adapter_reqs.next(c), ++i)
            r->comm_level = classes[i];
    }
    return code;
}

bool start_book_windows(cmStep* step, cmMachine* m, int tasks) {
    // Free windows are read and then lowered, so the lock must cover both or two bookings could
    // take the same windows.
    QX_REQUIRE_WRITE(m->lock(), __PRETTY_FUNCTION__);
    const std::vector<QxSwitchAdapter*> adapters = preempt_windows::switch_adapters(m);
    bool taken = false;
    UiLink<QxNetworkUsage>* c = nullptr;
    for (QxNetworkUsage* u = step->network_usages.list.next(c); u; u = step->network_usages.list.next(c)) {
        const long long want = static_cast<long long>(u->windowsPerTask()) * tasks;
        if (want <= 0) continue;
        for (QxSwitchAdapter* a : preempt_windows::serving(*u, adapters)) {
            // Takes no more than is free: wanting 8 with 5 left takes 5, and the booking records
            // 5. The wanted amount is not reduced from one serving adapter to the next, so each is
            // charged for it separately.
            const int take = static_cast<int>(std::min<long long>(want, a->free_windows));
            if (take <= 0) continue;
            a->free_windows -= take;
            step->window_bookings.push_back({m->name(), a->name, take});
            taken = true;
            dprintfx(D_START, 0, "Step %s takes %d windows of adapter %s on machine %s for network %llu.\n",
                     step->id.c_str(), take, a->name.c_str(), m->name().c_str(), u->network_id);
        }
    }
    return taken;
}
