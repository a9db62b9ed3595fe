// A machine's region and REGION_MANAGER_LIST[region], as the builder keeps them.
#include "config/RegionManagers.h"

#include "config/ClusterConfig.h"

string machine_region(const ClusterConfig& cfg, const string& machine) {
    if (machine.empty()) return string();
    StanzaRef s = cfg.find_stanza(machine.c_str(), StanzaKind::Machine, "machine_region");
    return s ? s->get_string("region") : string();
}

std::vector<string> region_managers(const ClusterConfig& cfg, const string& region) {
    std::vector<string> out;
    if (region.empty()) return out;
    string text;
    if (!cfg.macro(string::format("REGION_MANAGER_LIST[%s]", region.c_str()).c_str(), text)) return out;
    // The builder keeps the names one blank apart.
    int from = 0;
    while (from < text.length()) {
        int blank = text.find(" ", from);
        if (blank < 0) blank = text.length();
        if (blank > from) out.push_back(text.substr(from, blank - from));
        from = blank + 1;
    }
    return out;
}
