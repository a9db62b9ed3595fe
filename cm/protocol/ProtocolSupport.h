// What the negotiator's daemon protocol handlers share: peer checks and report buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "util/String.h"

class Machine;
class TransAction;
class cmMachine;
class cmStep;

namespace protocol {

// The peer of an inbound transaction as the negotiator's machine; null when
// the connection came from no known machine.
cmMachine* peer_machine(TransAction& t);

// The daemons a machine stanza says run on the machine. A machine without
// a stanza runs neither.
bool runs_schedd(const char* machine);
bool runs_startd(const char* machine);
// Whether `peer` may report for the startd of `machine`: the machine itself
// when its startd runs there, or the host its stanza names in `startd_host`
// (a startd that stands for simulated machines).
bool speaks_for_startd(const char* peer, const char* machine);

// Logs why a transaction was refused: "<what> from <peer> refused: <why>."
void log_refusal(const char* what, const char* peer, const char* why);

// The undecoded rest of one record, read on the listener thread and decoded
// afterwards. A report larger than the limit is refused.
class ReportBuffer {
public:
    static constexpr int64_t kMaxBytes = int64_t(16) << 20;
    // Reads up to the end of the current record; false on a short or
    // oversized record (nothing is kept then).
    bool read(QxStream& s);
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // A decoding stream over a copy of the bytes, framed as one record.
    class Reader {
    public:
        explicit Reader(const std::vector<uint8_t>& bytes);
        QxStream& stream() { return stream_; }

    private:
        MemoryFileDesc fd_;
        QxStream stream_;
    };

private:
    std::vector<uint8_t> bytes_;
};

// Whether the process's scheduler is the backfill one.
bool backfill();

// Local date and time of `t`, or "UNKNOWN" for 0.
string time_text(int t);

}  // namespace protocol
