// Running inbound transactions: one execution pass, the pass loop, and the driver of every command-table entry.
#pragma once

#include "job/Machine.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"
#include "thread/Thread.h"

// Whether the stream still has a usable connection: a descriptor that is
// open and whose peer has not hung up.
bool stream_has_connection(QxStream& s);

// Runs passes (TransAction::reExecute, which a handler needing several
// overrides) until the transaction is done, then gives the thread control up.
inline void drive_execute(TransAction& t) {
    while (t.reExecute() == 0) {
    }
    if (Thread* th = Thread::current()) th->loseControl();
}

// The run function of a command-table entry for handler class CMD, whose
// constructor takes the stream and the peer machine. Returns 1 when the
// transaction ended with success status over a stream that still has its
// connection, else 0. Runs on the listener thread of the connection.
template <class CMD>
struct CommandDriver {
    static int run(QxStream& stream, Machine* peer, void* arg) {
        // A throwing constructor frees the object and the exception goes on.
        CMD* t = new CMD(stream, peer);
        t->get_ref(nullptr);
        dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t), t->display_ref());
        t->argument = arg;
        if (peer) peer->transactionCounter().incrData(TransActionCounter::kReceived);
        if (t->commandFilter()) {
            dprintfx(D_CATALOG | 0x8, 0, 28, 1, "%1$s: Filter prevented transaction from executing.\n",
                     dprintf_command());
        } else {
            drive_execute(*t);
        }
        if (t->status == 0 && peer) peer->transactionCounter().incrData(TransActionCounter::kFailed);
        int result = (t->status != 0 && stream_has_connection(stream)) ? 1 : 0;
        dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t), t->display_ref() - 1);
        t->rel_ref(nullptr);
        return result;
    }
};
