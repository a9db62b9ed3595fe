// The outbound queue of one daemon of one machine over TCP or a Unix-domain socket.
#pragma once

#include <memory>

#include "job/Machine.h"

// Runs the queued transactions in order, one at a time, in turns (see
// QueueTurns): a queue with work waits, without a thread, until its peer has
// a session free and the queues' pool a thread, and gives the thread back
// when it is empty or its transaction waits to be retried. One
// attempt: connect to the daemon (the machine's Unix-domain path for it, else
// its address and the daemon's port), write the connection opening with a
// fresh credential, then the transaction's executeCommand. A failed attempt
// (no connection, no credential, or status 0) is counted as failed on the
// machine and retried, after 100 ms, then twice as long each time up to the
// retry interval (a wait that holds no thread), while reInit(failures) says
// so; a successful one is counted as sent. While the peer cannot be reached,
// each failed round of the running transaction counts as a failure of every
// one queued behind it too: one whose reInit then declines leaves the queue
// untried, so a transaction retried without end holds back no other past
// its own allowance. The queue holds one reference on
// each transaction until it is done with it. A pipelined transaction that
// asks to be sent by its queuer (PipelinedRequest::sentByQueuer), queued to
// an idle queue while a kept session to the peer is free, has its request
// sent by the queuing thread on that session, and the queue's turn reads
// its answer there (found ended before the peer read it, the session is
// left and the turn sends it again at once). A transaction's enqueued() runs
// with the queue's lock held (it must not queue); its start(), reInit(),
// dequeued() and purge() run without it.
class NetMachineQueue : public MachineQueue {
public:
    NetMachineQueue(Machine* machine, DaemonKind daemon);
    ~NetMachineQueue() override;

    int enQueue(OutboundTransAction* t) override;
    int pending() override;
    void shutdown() override;
    // Nothing queued or running and no turn held or asked: the running
    // transaction's release comes before its turn ends, so pending() falls
    // to 0 a little earlier.
    bool idle();

    // The factory that Machine::set_queue_factory takes.
    static MachineQueue* create(Machine* machine, DaemonKind daemon);

    struct State;

private:
    std::shared_ptr<State> state_;
};
