// The negotiator's report that it is up: noted and logged by the master.
#include "master/CMnotifyCommandIn.h"

#include "job/Machine.h"
#include "log/Log.h"
#include "stream/QxStream.h"

CMnotifyCommandIn::CMnotifyCommandIn(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

void CMnotifyCommandIn::do_command() {
    auto* m = dynamic_cast<Machine*>(peer);
    central_manager = m ? m->name() : string("");
    dprintfx(D_ALWAYS, 0, "CMnotify: the central manager on %s is up.\n", central_manager.c_str());
    status = 1;
}
