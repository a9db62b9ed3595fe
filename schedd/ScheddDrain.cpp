// The master's drain and resume of the schedd.
#include "schedd/ScheddDrain.h"

#include "daemon/DaemonSettings.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

void DrainScheddInbound::do_command() {
    if (!stream->skiprecord()) {
        status = 0;
        return;
    }
    const bool drain = (stream->route_flag & 0xFFFFFF) == kDrainStartd;
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    const std::string from = peer_ ? peer_->name().c_str() : "";
    // The master of this machine only: the credential says a daemon sent it,
    // the peer's name says from where.
    if (d == nullptr || (from != d->name().c_str() && from != DaemonSettings::current()->local_machine.c_str())) {
        dprintfx(D_ALWAYS, 0, "%s refused: %s is not this machine's master\n", drain ? "Drain" : "Resume",
                 from.empty() ? "?" : from.c_str());
        status = 0;
        return;
    }
    d->setDrained(drain);
}
