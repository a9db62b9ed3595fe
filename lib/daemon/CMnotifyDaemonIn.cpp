// A schedd's or startd's side of the master's central-manager notice: the daemon's queues to the negotiator follow it.
#include "daemon/CMnotifyDaemonIn.h"

#include <strings.h>

#include <algorithm>

#include "daemon/DaemonSettings.h"
#include "daemon/QxNetProcess.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "stream/QxStream.h"

CMnotifyDaemonIn::CMnotifyDaemonIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void CMnotifyDaemonIn::do_command() {
    auto* m = dynamic_cast<Machine*>(peer);
    const string from = m ? m->name() : string("");
    string name;
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->decode();
    if (!stream->route(name)) {
        dprintfx(D_ALWAYS, 0, "CM_NOTIFY: Cannot receive central manager name.\n");
        status = 0;
        return;
    }
    std::shared_ptr<const DaemonSettings> s = DaemonSettings::current();
    if (from.empty() || ::strcasecmp(from.c_str(), s->local_machine.c_str()) != 0) {
        dprintfx(D_ALWAYS, 0, "CMnotify from %s, which is not this machine's master: ignored.\n",
                 from.empty() ? "an unknown machine" : from.c_str());
        return;
    }
    const bool listed = std::any_of(s->central_managers.begin(), s->central_managers.end(),
                                    [&](const string& c) { return ::strcasecmp(c.c_str(), name.c_str()) == 0; });
    if (!listed) {
        dprintfx(D_ALWAYS, 0, "CMnotify names %s, which is not in CENTRAL_MANAGER_LIST: ignored.\n", name.c_str());
        return;
    }
    if (QxNetProcess::theQxNetProcess) QxNetProcess::theQxNetProcess->cmChange(name);
}
