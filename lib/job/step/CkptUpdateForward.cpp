// A checkpoint update handed on to the next daemon.
#include "job/step/CkptUpdateForward.h"

#include "log/Log.h"
#include "stream/TransactionNumbers.h"

// Sends one checkpoint update and, if the receiver is expected to answer, reads its
// acknowledgement; data_ keeps a reference to the update for as long as the transaction lives.
CkptUpdateForward::CkptUpdateForward(CkptUpdateData* data, const char* label, Answer answer, int attempts)
    : OutboundTransAction(kCkptUpdate, 1), data_(data, label), answer_(answer), attempts_(attempts) {}

void CkptUpdateForward::do_command() {
    // With Answer::kNone nothing may be read, since no reply will come.
    if (!send_record(data_.get()) || answer_ == Answer::kNone) return;
    stream->decode();
    int ack = 0;
    status = stream->route(ack) && stream->skiprecord();
    // An answer other than 1 is only logged; status stays good, as the exchange itself worked.
    if (status && ack != 1)
        dprintfx(D_ALWAYS, 0, "CKPT: the schedd did not take the update of step %s.\n", data_->step_id.c_str());
}
