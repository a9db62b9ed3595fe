// The Start request's adapter lookups and its network-id pick for the adapter-usage form.
#include "cm/requests/StartNetworks.h"

#include <strings.h>

#include "cm/machines/cmMachine.h"
#include "cm/process/cm.h"
#include "cm/steps/cmStep.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "log/Log.h"

namespace {

constexpr unsigned D_START = 0x20000;
constexpr unsigned D_NETWORK = 0x2020000;

}  // namespace

StartAdapter start_adapter_of(cmMachine* m, const string& device) {
    static const char* const fn = "StartAdapter start_adapter_of(cmMachine*, const string&)";
    StartAdapter out;
    if (m == nullptr) return out;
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
        const bool needs = strcasecmp(name, "sn_single") == 0 || (r->name.length() > 3 && strncasecmp(name, "ib", 2) == 0);
        if (!needs || found) continue;
        // Windows per task; no machine or fewer protocols than machines leave none.
        const int w = nM > 0 ? protocols.size() / nM : 0;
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
