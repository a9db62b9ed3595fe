// Transactions: reference counts, route flags and the one-shot run.
#include "stream/TransAction.h"

#include "log/Log.h"
#include "log/QxExcept.h"
#include "stream/Element.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "thread/Thread.h"

// Counts the references on a transaction, deletes it with the last one, and runs its command
// between a start and an end trace. An outgoing exchange enters at executeCommand, which stores
// the stream, sets status to 1 and makes one reExecute pass; do_command can call send_record,
// which leaves its result in status for executeCommand to return. An incoming one is given its
// stream and peer at construction and takes its route flag from that stream. The count starts at
// 0, so a reference must be taken before any release.
TransAction::~TransAction() = default;

int TransAction::remoteVersion() { return peer ? peer->lastKnownVersion() : kNoPeerVersion; }

void TransAction::set_thread_control() {
    if (Thread* t = Thread::current()) t->gainControl();
}

int TransAction::reExecute() {
    set_thread_control();
    log_trans_start();
    do_command();
    log_trans_end();
    return 1;
}

int TransAction::get_ref(const char*) {
    // Relaxed order is enough for an increment, since it publishes no other data; the ordering
    // that deletion needs is in rel_ref.
    return ref_count_.fetch_add(1, std::memory_order_relaxed) + 1;
}

int TransAction::rel_ref(const char* label) {
    // The last release sees every write of the holders before it deletes.
    const int count = ref_count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count < 0)
        QX_EXCEPT("Transaction[%p]: reference count below zero (%d) at release by %s",
                  static_cast<void*>(this), count, label ? label : "?");
    if (count == 0) delete this;
    return count;
}

int TransAction::display_ref() {
    return ref_count_.load(std::memory_order_acquire);
}

int TransAction::get_ref_traced(const char* label) {
    int count = get_ref(label);
    dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", label ? label : "",
             static_cast<void*>(this), count);
    return count;
}

int TransAction::rel_ref_traced(const char* label) {
    void* self = this;   // only printed: the release may delete the object
    int count = rel_ref(label);
    dprintfx(0, D2_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", label ? label : "", self,
             count);
    return count;
}

InboundTransAction::InboundTransAction(QxStream* s, PeerVersionSource* from) {
    stream = s;
    peer = from;
}

int InboundTransAction::routeFlag() { return stream ? stream->route_flag : 0; }

int InboundTransAction::validateFailure() {
    status = 1;
    return 1;
}

OutboundTransAction::OutboundTransAction(int number, int socket_type)
    : number_(number), socket_type_(socket_type) {}

int OutboundTransAction::routeFlag() {
    // Origins 1 and 2 with number 5 give 0x12000005. The masks keep a large number or second
    // origin out of the neighbouring bits.
    uint32_t flag = (uint32_t(origin_first_) << 28) | ((uint32_t(origin_second_) & 0xFu) << 24) |
                    (uint32_t(number_) & 0xFFFFFFu);
    return static_cast<int>(flag);
}

bool OutboundTransAction::send_record(const Element* e) {
    if (stream == nullptr) {
        status = 0;
        return false;
    }
    stream->encode();
    // The record is closed only if the element was written; either failure leaves status at 0.
    status = Element::route_encode(*stream, e) && stream->endofrecord(TRUE);
    return status != 0;
}

int OutboundTransAction::executeCommand(QxStream* s) {
    stream = s;
    // Every attempt starts afresh: a failed one left status at 0, and a
    // retry would otherwise send nothing.
    status = 1;
    (void)TransAction::reExecute();   // one pass, whatever a subclass's passes are
    return status;
}
