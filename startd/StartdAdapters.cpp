// The adapters a machine's report carries: those its machine stanza lists.
#include "startd/StartdAdapters.h"

#include "job/machine/Adapter.h"
#include "job/machine/QxMachine.h"

// Looks up the machine's stanza and turns the adapter stanzas it lists into records on q, adding
// nothing when the machine has no stanza and passing over a label whose stanza is not found.
void add_stanza_adapters(const ClusterConfig& cfg, const char* machine, QxMachine& q) {
    static const char* const fn = "add_stanza_adapters";
    StanzaRef m = cfg.find_stanza(machine, StanzaKind::Machine, fn);
    if (!m) return;
    for (const string& label : m->get_list("adapter_stanzas")) {
        // The configuration check makes every listed stanza exist.
        StanzaRef s = cfg.find_stanza(label.c_str(), StanzaKind::Adapter, fn);
        if (!s) continue;
        const int network = s->get_int("network_id");
        const int windows = s->get_int("window_count");
        QxAdapter* a = nullptr;
        // One value above zero is enough: network_id 0 with window_count 16 gives a
        // QxSwitchAdapter with 16 windows, total and free, while 0 for both gives a plain
        // QxAdapter.
        if (network > 0 || windows > 0) {
            auto* sw = new QxSwitchAdapter;
            sw->network_id = static_cast<unsigned long long>(network);
            sw->total_windows = sw->free_windows = windows;
            a = sw;
        } else {
            a = new QxAdapter;
        }
        const string& name = s->get_string("adapter_name");
        // The stanza's label stands in when adapter_name is empty.
        a->name = name.empty() ? label : name;
        a->interface_address = s->get_string("interface_address");
        a->network_type = s->get_string("network_type");
        a->state = QxAdapter::UP;
        q.adapters.append(a);
    }
}
