// The master's report to the negotiator of the daemons configured on its machine.
#include "master/MasterOrders.h"

#include "log/Log.h"
#include "stream/QxStream.h"

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->route(startd_) && stream->route(schedd_) && stream->endofrecord(1);
    if (!status) dprintfx(D_ALWAYS, 0, "Cannot send the daemons that run here to the central manager\n");
}
