// The protocol reset: reading and writing its record, and the recorded version it changes.
#include "daemon/ProtocolReset.h"

#include "job/Machine.h"
#include "log/Log.h"
#include "stream/QxStream.h"

// Receives a machine name and a version and records the version on that machine, or sends such a
// pair. Both directions route name_ before value_, so that order must change on both sides
// together.
void InProtocolResetCommand::do_command() {
    stream->decode();
    if (!stream->route(name_) || !stream->route(value_) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot receive the protocol reset, nothing is changed.\n", dprintf_command());
        status = 0;
        return;
    }
    reset(name_, value_);
}

void InProtocolResetCommand::reset(string& name, int value) {
    Machine* m = Machine::find_machine(name.c_str());
    // Unlike a failed read, an unknown name leaves status untouched.
    if (m == nullptr) {
        dprintfx(D_ALWAYS, 0, "%s: Protocol reset for unknown machine %s ignored.\n", dprintf_command(), name.c_str());
        return;
    }
    m->setVersion(value);
    // Gives back the reference from find_machine(); m must not be used after this.
    m->rel_ref("void InProtocolResetCommand::reset(string&, int)");
}

void OutProtocolResetCommand::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    status = stream->route(name_) && stream->route(value_) && stream->endofrecord(1);
}
