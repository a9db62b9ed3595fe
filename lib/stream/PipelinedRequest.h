// An outbound transaction whose request may go out on a session before the answer of the one ahead of it.
#pragma once

class QxStream;

// For a transaction that sends the state of the moment it is sent, so that
// sending it again is harmless: a run of them goes out on a session one
// request after another, and their answers are read afterwards in turn.
// Its exchange is sendRequest (the request with its record ended), then
// readAnswer; both give the status. Its do_command runs them in turn.
class PipelinedRequest {
public:
    virtual ~PipelinedRequest() = default;
    virtual int sendRequest(QxStream* s) = 0;
    virtual int readAnswer(QxStream* s) = 0;
    // Whether the thread that queues it may send its request at once, on a
    // kept session of an idle queue, leaving its answer to the queue's turn:
    // for one whose sender waits for what its request brings about.
    virtual bool sentByQueuer() const { return false; }
};
