// The empty up-notice of a manager daemon to its master.
#include "daemon/DaemonUpTxOut.h"

#include "stream/QxStream.h"
#include "thread/Thread.h"

void DaemonUpTxOut::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->endofrecord(1) ? 1 : 0;
}

void DaemonUpTxOut::set_thread_control() {
    if (Thread* t = Thread::current()) t->loseControl();
}
