// A machine's primary adapter and its network, for a Calvex parallel step.
#include "job/machine/AdapterInfo.h"

#include "config/ClusterConfig.h"
#include "config/Stanza.h"
#include "job/machine/QxMachine.h"
#include "thread/LockGuard.h"

// Finds a machine's primary adapter and, from the configuration, the network such an adapter is
// on. The name and address that getPrimaryAdapterInfo yields are the pair EvaluateAdapterPhysnet
// matches against the adapter stanzas. Both clear their output texts first, so a failed call
// leaves no old value behind.
int getPrimaryAdapterInfo(QxMachine& machine, string& name, string& address) {
    name = string();
    address = string();
    ReadGuard g(machine.lock(), "int getPrimaryAdapterInfo(QxMachine&, string&, string&)");
    QxAdapter* primary = nullptr;
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = machine.adapters.next(c); a; a = machine.adapters.next(c)) {
        if (a->state != QxAdapter::UP) continue;
        // Remembered as the fallback only; the search goes on for an adapter with both texts.
        if (primary == nullptr) primary = a;
        if (!a->name.empty() && !a->interface_address.empty()) {
            primary = a;
            break;
        }
    }
    if (primary == nullptr) return -1;
    name = primary->name;
    address = primary->interface_address;
    return 0;
}

int EvaluateAdapterPhysnet(const ClusterConfig& config, const string& name, const string& address, string& network) {
    network = string();
    for (const string& stanza_name : config.stanza_names(StanzaKind::Adapter)) {
        StanzaRef s = config.find_stanza(stanza_name.c_str(), StanzaKind::Adapter);
        if (!s) continue;
        const string& own = s->get_string("adapter_name");
        if (!((own.empty() ? stanza_name : own) == name) || !(s->get_string("interface_address") == address)) continue;
        network = s->get_string("network_type");
        // The first matching stanza decides: if it gives no network type the result is -1, and
        // later stanzas are not tried.
        return network.empty() ? -1 : 0;
    }
    return -1;
}
