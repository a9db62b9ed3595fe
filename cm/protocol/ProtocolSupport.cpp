// Peer checks, report buffers and event hooks of the daemon protocol handlers.
#include "cm/protocol/ProtocolSupport.h"

#include <rpc/xdr.h>

#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/cycle/Scheduler.h"
#include "cm/machines/cmMachine.h"
#include "config/QxConfig.h"
#include "config/Stanza.h"
#include "log/Log.h"
#include "stream/TransAction.h"
#include "util/CString.h"

namespace protocol {

// Gives the protocol handlers their shared tests on who a peer is and which daemons a stanza puts
// on a machine, plus a buffer that takes one record off a stream and plays it back later.
// ReportBuffer::read keeps the raw words and a Reader frames them again as one record in memory,
// so decoding needs neither the connection nor the thread that read it. The stanza tests answer
// false when the machine has no stanza.
cmMachine* peer_machine(TransAction& t) { return dynamic_cast<cmMachine*>(static_cast<Machine*>(t.peer)); }

namespace {

bool machine_switch(const char* machine, const char* field) {
    if (machine == nullptr || *machine == '\0') return false;
    StanzaRef s = QxConfig::find_stanza(machine, static_cast<int>(StanzaKind::Machine), "protocol::machine_switch");
    return s && s->has_field(field) && s->get_bool(field);
}

}  // namespace

bool runs_schedd(const char* machine) { return machine_switch(machine, "schedd_runs_here"); }
bool runs_startd(const char* machine) { return machine_switch(machine, "startd_runs_here"); }

bool speaks_for_startd(const char* peer, const char* machine) {
    if (peer == nullptr || machine == nullptr) return false;
    // For the machine's own name its startd_runs_here alone decides; startd_host is not consulted.
    if (strcmpx(peer, machine) == 0) return runs_startd(machine);
    StanzaRef s = QxConfig::find_stanza(machine, static_cast<int>(StanzaKind::Machine), "protocol::speaks_for_startd");
    return s && s->has_field("startd_host") && s->get_string("startd_host") == peer;
}

void log_refusal(const char* what, const char* peer, const char* why) {
    dprintfx(D_ALWAYS, 0, "%s from %s refused: %s.\n", what, peer && *peer ? peer : "an unknown machine", why);
}

bool ReportBuffer::read(QxStream& s) {
    bytes_.clear();
    s.decode();
    // The words up to the end of the record: a read fails there. The skip
    // then tells a complete record from a connection that broke off.
    XDR* x = s.xdrs();
    char word[4];
    while (xdr_opaque(x, word, 4)) {
        // Tested before the append, so bytes_ stays within kMaxBytes: at 16777212 bytes one more
        // word fits, at 16777216 the next one is refused.
        if (static_cast<int64_t>(bytes_.size()) + 4 > kMaxBytes) {
            bytes_.clear();
            return false;
        }
        bytes_.insert(bytes_.end(), word, word + 4);
    }
    if (!s.skiprecord()) {
        bytes_.clear();
        return false;
    }
    return true;
}

namespace {

std::vector<uint8_t> framed(const std::vector<uint8_t>& bytes) {
    MemoryFileDesc out;
    QxStream w(&out);
    w.encode();
    // xdr_opaque pads to four bytes, but read stores whole words, so no padding is added. An empty
    // buffer becomes an empty record.
    if (!bytes.empty())
        (void)xdr_opaque(w.xdrs(), const_cast<char*>(reinterpret_cast<const char*>(bytes.data())),
                         static_cast<unsigned>(bytes.size()));
    (void)w.endofrecord(1);
    return out.output();
}

}  // namespace

// fd_ is declared before stream_ and so is built first, which matters because stream_ is given its
// address.
ReportBuffer::Reader::Reader(const std::vector<uint8_t>& bytes) : fd_(framed(bytes)), stream_(&fd_) {
    stream_.decode();
}

bool backfill() {
    ProcessView* p = ProcessView::current();
    Scheduler* s = p ? p->scheduler() : nullptr;
    return s && s->type() == Scheduler::BACKFILL;
}

string time_text(int t) {
    if (t == 0) return string("UNKNOWN");
    time_t v = t;
    struct tm tmv;
    char buf[64] = "";
    // localtime_r fills a local struct, so threads formatting times at once do not share a buffer.
    strftime(buf, sizeof buf, "%c", localtime_r(&v, &tmv));
    return string(buf);
}

}  // namespace protocol
