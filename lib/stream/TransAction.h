// Transactions: one request/response exchange between programs.
#pragma once

#include <cstdint>
#include <atomic>

class Element;
class MachineQueue;
class PeerVersionSource;
class QxStream;
template <class T>
class Vector;

// Transaction numbers; the command table names them.
enum AllCommands : int;

// Reference counted like contexts: the creator takes the first reference,
// rel_ref to 0 deletes, below 0 ends the process. The count has its own lock.
class TransAction {
public:
    TransAction() = default;
    virtual ~TransAction();
    TransAction(const TransAction&) = delete;
    TransAction& operator=(const TransAction&) = delete;

    virtual int enableRoute(Element*) { return 1; }
    // The peer's protocol version; kNoPeerVersion without a peer.
    virtual int remoteVersion();
    // The running thread takes the runtime's thread control.
    virtual void set_thread_control();
    // The fields to route, when the transaction restricts them; none here.
    virtual const Vector<int>* specificationVector() { return nullptr; }
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();
    virtual int routeFlag() { return 0; }
    virtual void do_command() = 0;
    virtual void log_trans_start() {}
    virtual void log_trans_end() {}
    // Runs the transaction once more: set_thread_control, log_trans_start
    // and do_command, then log_trans_end. Nonzero when done; a handler that
    // needs further passes overrides it and answers 0 until it is.
    virtual int reExecute();

    // get_ref and rel_ref with the reference-count trace (second flag word
    // 0x2): "%s: Transaction[%p] reference count incremented to %d\n" and
    // "... decremented to %d\n", with the count after the change.
    int get_ref_traced(const char* label);
    int rel_ref_traced(const char* label);

    // 1 while the exchange succeeds; the driver reads it afterwards.
    int status = 1;
    QxStream* stream = nullptr;          // not owned
    PeerVersionSource* peer = nullptr;   // the peer machine, not owned
    void* argument = nullptr;

private:
    // Counted without a mutex: a lock and an unlock per count were a cost
    // of every hand-over of a model object.
    std::atomic<int> ref_count_{0};
};

// A transaction that arrived on a listener's stream from a peer.
class InboundTransAction : public TransAction {
public:
    InboundTransAction(QxStream* s, PeerVersionSource* from);

    // The route flag of the stream it arrived on.
    int routeFlag() override;
    // Non-zero makes the command driver refuse the transaction.
    virtual int commandFilter() { return 0; }
    virtual int validateFailure();
};

// A transaction this program sends. Its route flag packs the number (low 24
// bits) with two 4-bit origin codes: the first in bits 28-31, the low four
// bits of the second in bits 24-27.
class OutboundTransAction : public TransAction {
public:
    OutboundTransAction(int number, int socket_type);

    int routeFlag() override;
    // Runs the exchange on `s` once: thread control, start trace, do_command,
    // end trace; status is 1 before each attempt. The status afterwards.
    virtual int executeCommand(QxStream* s);
    virtual void enqueued(MachineQueue*) {}
    virtual void dequeued() {}
    virtual void requeue() {}
    virtual void start() {}
    virtual void purge() {}
    virtual void cancel() {}
    // Whether a failed transaction may be sent again as it is.
    virtual int reInit(int) { return 1; }

    int transactionNumber() const { return number_; }
    int socketType() const { return socket_type_; }
    void set_origin(int first, int second) {
        origin_first_ = first;
        origin_second_ = second;
    }

protected:
    // Sends `e` as the whole request record; status is whether it went out
    // (0 without a stream). The stream stays in encode mode.
    bool send_record(const Element* e);

private:
    int number_;
    int socket_type_;
    int origin_first_ = 0;
    int origin_second_ = 0;
};
