// A daemon's side of its master's manager notices: the daemon's queues to that manager follow it.
#include "daemon/CMnotifyDaemonIn.h"

#include <strings.h>

#include <algorithm>
#include <vector>

#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "config/RegionManagers.h"
#include "daemon/DaemonSettings.h"
#include "daemon/QxNetProcess.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "stream/QxStream.h"

namespace {

// The name the notice carries, when it comes from this machine's master and
// names one of `managers`; empty otherwise (logged).
string read_notice(InboundTransAction& t, QxStream* stream, const char* what, const char* tag,
                   const std::vector<string>& managers, const char* list_name) {
    // The cast gives null for a missing peer as well as for a peer that is no Machine. Both leave
    // `from` empty, which the sender test below refuses.
    auto* m = dynamic_cast<Machine*>(t.peer);
    const string from = m ? m->name() : string("");
    string name;
    if (stream == nullptr) {
        t.status = 0;
        return string();
    }
    // The name is taken off the stream before the sender is checked, so even a notice that ends up
    // ignored has had its record read. Only a missing stream or a failed read sets status to 0,
    // which CommandDriver counts as a failed transaction; a refusal leaves status as it was.
    stream->decode();
    if (!stream->route(name)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive %s name.\n", tag, what);
        t.status = 0;
        return string();
    }
    std::shared_ptr<const DaemonSettings> s = DaemonSettings::current();
    // The string_view makes this a comparison of text; two plain char pointers would compare
    // addresses.
    const char* notice = tag == std::string_view("CM_NOTIFY") ? "CMnotify" : tag;
    if (from.empty() || ::strcasecmp(from.c_str(), s->local_machine.c_str()) != 0) {
        dprintfx(D_ALWAYS, 0, "%s from %s, which is not this machine's master: ignored.\n", notice,
                 from.empty() ? "an unknown machine" : from.c_str());
        return string();
    }
    // Letter case is ignored, and an empty list refuses every name.
    const bool listed = std::any_of(managers.begin(), managers.end(),
                                    [&](const string& c) { return ::strcasecmp(c.c_str(), name.c_str()) == 0; });
    if (!listed) {
        dprintfx(D_ALWAYS, 0, "%s names %s, which is not in %s: ignored.\n", notice, name.c_str(), list_name);
        return string();
    }
    return name;
}

}   // namespace

CMnotifyDaemonIn::CMnotifyDaemonIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void CMnotifyDaemonIn::do_command() {
    // The temporary shared_ptr from current() lives until the end of this full expression, so the
    // list passed by reference stays valid during the read even if new settings are installed
    // meanwhile.
    const string name = read_notice(*this, stream, "central manager", "CM_NOTIFY",
                                    DaemonSettings::current()->central_managers, "CENTRAL_MANAGER_LIST");
    // An empty name means the notice failed or was refused, and the reason is already logged.
    if (!name.empty() && QxNetProcess::theQxNetProcess) QxNetProcess::theQxNetProcess->cmChange(name);
}

RESDnotifyDaemonIn::RESDnotifyDaemonIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void RESDnotifyDaemonIn::do_command() {
    // Without a configuration the list is empty, so read_notice ignores whatever name arrives.
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    const std::vector<string> managers = cfg ? cfg->get_list("RESOURCE_MANAGER_LIST") : std::vector<string>();
    const string name = read_notice(*this, stream, "resource manager", "RESD_NOTIFY", managers, "RESOURCE_MANAGER_LIST");
    if (!name.empty()) dprintfx(D_ALWAYS, 0, "RESD_NOTIFY: Received new resource manager: %s\n", name.c_str());
}

RegMgrnotifyDaemonIn::RegMgrnotifyDaemonIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void RegMgrnotifyDaemonIn::do_command() {
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    // The region is worked out anew for each notice, from the current configuration and the
    // installed local machine name.
    const std::vector<string> managers =
        cfg ? region_managers(*cfg, machine_region(*cfg, DaemonSettings::current()->local_machine))
            : std::vector<string>();
    const string name =
        read_notice(*this, stream, "region manager", "REGMGR_NOTIFY", managers, "this machine's REGION_MANAGER_LIST");
    if (!name.empty()) dprintfx(D_ALWAYS, 0, "REGMGR_NOTIFY: Received new region manager: %s\n", name.c_str());
}
