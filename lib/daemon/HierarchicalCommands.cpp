// The hierarchical reports: read whole and logged.
#include "daemon/HierarchicalCommands.h"

#include "log/Log.h"
#include "stream/QxStream.h"

namespace {

void read_report(InboundTransAction& t, const char* what) {
    dprintfx(0, D2_TRANSACTION, "@@@ %s\n", what);
    t.stream->decode();
    t.status = t.stream->skiprecord();
    dprintfx(D_ALWAYS, 0, "%s: %s report received; no fan-out runs here.\n", dprintf_command(), what);
}

}   // namespace

void HierarchicalFailureIn::do_command() { read_report(*this, "HierarchicalFailure"); }

void HierarchicalMessageIn::do_command() { read_report(*this, "HierarchicalMessage"); }
