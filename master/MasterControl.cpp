// The master's control actions: shutdown and recycle requests, and the orders it queues to its daemons and the negotiator.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "job/Machine.h"
#include "job/cluster/CtlParms.h"
#include "daemon/ProtocolReset.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "master/Master.h"
#include "master/MasterDaemonOrders.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"

namespace {

// Tests one bit of the mask made by table_slots(): index 2 looks at bit value 4.
bool has(unsigned slots, int index) { return (slots & (1u << index)) != 0; }

}   // namespace

void Master::shutdownCmd() {
    dprintfx(D_ALWAYS, 0, "Master shutting down now.\n");
    sigShutdown();
}

// Thread entry point; the argument must be the Master itself, since the cast from void* checks
// nothing.
void Master::recycleThread(void* master) { static_cast<Master*>(master)->restart_master(); }

void Master::restart_master() {
    static const char* const fn = "void Master::restart_master()";
    {
        // Test and set happen under one write lock, so of two recycle requests arriving together
        // only one goes on; the other finds 1 and returns.
        WriteGuard g(shutting_down_lock_, fn);
        if (shutting_down_ != 0) return;
        shutting_down_ = 1;
    }
    stopTimers();
    stopListening();
    // An exec keeps the pid and its children but wipes the memory, so the children have to be
    // ended while this process still has its records of them.
    terminateDaemons();
    terminateUserProcesses();
    string program;
    {
        std::lock_guard<std::mutex> g(params_mu_);
        // Copied so that params_mu_ is not held across the logging and the exec.
        program = master_program_;
    }
    const char* slash = std::strrchr(program.c_str(), '/');
    // The new program's argv[0] is the last part of the path: "/a/b/prog" gives "prog". A path
    // without a slash is used whole, and execl does not search PATH for it.
    const char* base = slash ? slash + 1 : program.c_str();
    dprintfx(D_ALWAYS, 0, "Re-executing %s -r\n", program.c_str());
    // Has to come before the exec, which does not return on success and takes everything still in
    // memory with it.
    Printer::dumpLogsToFile();
    // Regains root for the new program when only the effective id was lowered. The result is
    // dropped on purpose: the exec is tried either way.
    if (::geteuid() != 0 && ::getuid() == 0) (void)!::seteuid(0);
    ::execl(program.c_str(), base, "-r", static_cast<char*>(nullptr));
    // Reached only when the exec failed. errno is saved at once, because the logging below may
    // change it.
    int err = errno;
    dprintfx(D_ALWAYS, 0, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Quorix will be terminated.\n",
             program.c_str(), localName().c_str(), err);
    {
        // Gives back the claim made at the top, in a scope of its own so that the lock is free
        // again before sigShutdown() runs.
        WriteGuard g(shutting_down_lock_, fn);
        shutting_down_ = 0;
    }
    sigShutdown();
}

// Takes a snapshot, one bit for each filled slot, so that callers can queue orders without holding
// daemon_list_lock_. A slot may change after the lock is released.
unsigned Master::table_slots() {
    ReadGuard g(daemon_list_lock_, "unsigned Master::table_slots()");
    unsigned slots = 0;
    for (int i = 0; i < kDaemonSlots; ++i)
        if (daemons_[i] != nullptr) slots |= 1u << i;
    return slots;
}

// Takes over the transaction: callers pass a new one and must not touch it afterwards, as it is
// either queued or deleted here.
void Master::queue_to_daemon(int index, OutboundTransAction* t) {
    switch (index) {
        case NEGOTIATOR: queueNegotiator(t); return;
        case REGMGR: queueRegionalManager(t); return;
        case RESMGR: queueResourceManager(t); return;
        default: break;
    }
    Machine* m = Machine::find_machine(localName().c_str());
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: this machine (%s) is not known; transaction %d not sent.\n", myName(),
                 localName().c_str(), t->transactionNumber());
        // With no machine to queue it on, nobody else would free the transaction.
        delete t;
        return;
    }
    // Any index other than STARTD ends at the schedd here, so a new kind of daemon needs its own
    // case in the switch above.
    m->queueTransaction(index == STARTD ? DaemonKind::Startd : DaemonKind::Schedd, t);
    // Drops the reference that find_machine() took for this caller.
    m->rel_ref("void Master::queue_to_daemon(int, OutboundTransAction*)");
}

void Master::sendDrainCommand(int destination) {
    // Returns before the flag below is set, so a drain refused here is not remembered for a later
    // startd either.
    if (no_daemons_count_ != 0) return;
    // A startd started again after it ended (or a recycle) keeps the drain
    // or the resume that last came this way.
    if (destination == 4) startd_debug_ = 1;
    const unsigned slots = table_slots();
    if (destination == 4 && has(slots, STARTD)) queue_to_daemon(STARTD, new DrainCommand());
    if (destination == 1 && has(slots, SCHEDD)) queue_to_daemon(SCHEDD, new DrainCommand());
}

void Master::sendResumeCommand(int destination) {
    if (no_daemons_count_ != 0) return;
    // Set whether or not a startd is in the table now, so one started later comes up resumed.
    if (destination == 4) startd_debug_ = 0;
    const unsigned slots = table_slots();
    if (destination == 4 && has(slots, STARTD)) queue_to_daemon(STARTD, new ResumeCommand());
    if (destination == 1 && has(slots, SCHEDD)) queue_to_daemon(SCHEDD, new ResumeCommand());
}

void Master::sendSuspendCommand() {
    const unsigned slots = table_slots();
    if (has(slots, STARTD)) queue_to_daemon(STARTD, new SuspendCommand());
}

void Master::sendFlushCommand() {
    // Does not consult table_slots(), so the order is queued even when this master has no
    // negotiator in its own table.
    queue_to_daemon(NEGOTIATOR, new FlushCommand());
}

namespace {

// The order of the tests matters, as each guards the next. Only the first class is looked at, so a
// list that begins with an empty name counts as empty whatever follows.
bool empty_class_list(const CtlParms* p) { return p == nullptr || p->classes.size() == 0 || p->classes[0].empty(); }

}   // namespace

void Master::sendDrainClassCommand(int destination, CtlParms* parms) {
    static const char* const fn = "void Master::sendDrainClassCommand(int, CtlParms*)";
    // Covers the whole function, early return included, so parms is still held when the command is
    // built from it.
    Ref<CtlParms> held(parms, fn);
    if (empty_class_list(parms)) {
        dprintfx(D_ALWAYS, 0, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n");
        return;
    }
    const unsigned slots = table_slots();
    // Only 4, the startd, is accepted. Unlike in sendDrainCommand(), 1 is not the schedd here but
    // is logged as unknown and dropped.
    if (destination != 4)
        dprintfx(D_QUEUES, 0, "Unknown destination for the DRAINCLASS command \n");
    else if (has(slots, STARTD))
        queue_to_daemon(STARTD, new DrainClassCommand(parms));
}

void Master::sendResumeClassCommand(int destination, CtlParms* parms) {
    static const char* const fn = "void Master::sendResumeClassCommand(int, CtlParms*)";
    Ref<CtlParms> held(parms, fn);
    if (empty_class_list(parms)) {
        dprintfx(D_ALWAYS, 0, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
        return;
    }
    // The table is read only after the class list has passed, and a missing startd drops the order
    // without a log line.
    const unsigned slots = table_slots();
    if (destination != 4)
        dprintfx(D_QUEUES, 0, "Unknown destination for the RESUMECLASS command \n");
    else if (has(slots, STARTD))
        queue_to_daemon(STARTD, new ResumeClassCommand(parms));
}

void Master::sendAcctEventCommand(CtlParms* parms) {
    static const char* const fn = "void Master::sendAcctEventCommand(CtlParms*)";
    Ref<CtlParms> held(parms, fn);
    const unsigned slots = table_slots();
    if (has(slots, STARTD)) queue_to_daemon(STARTD, new AcctEventCommand(parms));
}

void Master::sendDumplogsCommand() {
    if (no_daemons_count_ != 0) return;
    // The master writes out its own logs first, then orders the same from each daemon it has.
    Printer::dumpLogsToFile();
    const unsigned slots = table_slots();
    for (int i : {NEGOTIATOR, SCHEDD, STARTD, REGMGR, RESMGR})
        if (has(slots, i)) queue_to_daemon(i, new DumplogsCommand());
}

void Master::reset_protocol(string& name, int value) {
    const unsigned slots = table_slots();
    // Each daemon gets a command of its own, because queue_to_daemon() takes over what it is
    // given; one shared object would end up with several owners.
    for (int i : {NEGOTIATOR, STARTD, SCHEDD, RESMGR, REGMGR})
        if (has(slots, i)) queue_to_daemon(i, new OutProtocolResetCommand(name, value));
}
