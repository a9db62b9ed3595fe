// The active schedd list of a master acting as central manager: its replacement by each answer and its rotation.
#include "master/ActiveScheddList.h"

#include <algorithm>

#include "config/ClusterConfig.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "master/Master.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/QxTypes.h"
#include "stream/Vector.h"

// Holds the list of schedds under mu_ and hands out the public ones, starting one further on at
// each request. The outbound transaction asks the central manager for names, marks each known
// machine as public or not from the configuration, and replaces the list in one step. The inbound
// transaction answers a peer with the rotated names. The timer only posts an event for the
// failover thread and sets its next interval. The cursor survives a replacement, so rotation goes
// on from the old position.
void ActiveScheddList::setActiveSchedds(const std::vector<Schedd>& schedds) {
    std::lock_guard<std::mutex> g(mu_);
    schedds_ = schedds;
}

int ActiveScheddList::cursor() {
    std::lock_guard<std::mutex> g(mu_);
    return cursor_;
}

// With A and C public and B not, a cursor of -1 gives A, C; the next call skips B and gives C, A;
// the third wraps round to A, C.
std::vector<string> ActiveScheddList::getActivePublicSchedds() {
    std::vector<string> out;
    std::lock_guard<std::mutex> g(mu_);
    const int n = static_cast<int>(schedds_.size());
    // Also brings back a cursor left beyond the end by a shorter new list.
    if (++cursor_ >= n) cursor_ = 0;
    if (n == 0) {
        cursor_ = -1;
        return out;
    }
    int found = -1;
    for (int probe = 0; probe < n; ++probe) {
        const int at = (cursor_ + probe) % n;
        if (schedds_[at].is_public) {
            found = at;
            break;
        }
    }
    if (found < 0) {
        // The next call then starts again at index 0.
        cursor_ = -1;
        return out;
    }
    cursor_ = found;
    for (int i = found; i < n; ++i)
        if (schedds_[i].is_public) out.push_back(schedds_[i].name);
    for (int i = 0; i < found; ++i)
        if (schedds_[i].is_public) out.push_back(schedds_[i].name);
    return out;
}

namespace {

// A configured machine whose stanza runs a schedd takes the users' jobs.
bool public_schedd(const string& name) {
    Master* m = Master::theMaster;
    std::shared_ptr<const ClusterConfig> cfg = m ? m->configuration() : nullptr;
    if (!cfg) return false;
    StanzaRef s = cfg->get_stanza(name.c_str(), StanzaKind::Machine, "public_schedd");
    return s && s->get_bool("schedd_runs_here");
}

}   // namespace

void GetActiveScheddsOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    QxStream& s = *stream;
    s.encode();
    // The request is an empty record; the answer is read from the same stream after switching to
    // decode.
    status = s.endofrecord(1) ? 1 : 0;
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Unable to send endofrecord to central manager for active schedd request.\n");
        return;
    }
    dprintfx(D_QUEUES, 0, "Requesting list of active schedds from central manager.\n");
    s.decode();
    // Names gather here, so an answer that breaks off midway leaves the current list untouched.
    std::vector<ActiveScheddList::Schedd> fresh;
    for (;;) {
        Element* e = nullptr;
        status = Element::route_decode(s, e);
        if (!status || e == nullptr) {
            if (e != nullptr) Element::dispose(e);
            dprintfx(D_ALWAYS, 0, "Unable to receive active schedd name from central manager.\n");
            status = 0;
            return;
        }
        const int type = e->type();
        // An integer element ends the list; its value is not read.
        if (type == QX_INTEGER) {
            Element::dispose(e);
            break;
        }
        string name;
        e->to_string(name);
        Element::dispose(e);
        // Names of machines not found are left out.
        if (Machine* m = Machine::find_machine(name.c_str())) {
            fresh.push_back({m->name(), public_schedd(m->name())});
            // Gives back the reference from the lookup, so m must not be used after this.
            m->rel_ref("GetActiveScheddsOutboundTransaction::do_command");
        }
    }
    (void)s.skiprecord();
    // An answer without one known machine keeps the previous list, and status still reports
    // success.
    if (fresh.empty()) return;
    dprintfx(D_QUEUES, 0, "Received %d active schedds from central manager.\n", static_cast<int>(fresh.size()));
    list_.setActiveSchedds(fresh);
}

GetScheddListInboundTransaction::GetScheddListInboundTransaction(QxStream& s, Machine* peer)
    : InboundTransAction(&s, peer) {}

void GetScheddListInboundTransaction::do_command() {
    Master* m = Master::theMaster;
    // Taken before the stream is checked, so the rotation advances even when nothing can be sent.
    std::vector<string> names = m ? m->scheddList().getActivePublicSchedds() : std::vector<string>();
    dprintfx(0, D2_TRANSACTION, "@@@ GetScheddListTx\n");
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->encode();
    Vector<string> v(0, 5);
    for (const string& n : names) v.insert(n);
    Element* e = Element::allocate_array(QX_STRING, v);
    // A failed allocation counts as a failed send. An empty list is still sent, as an array
    // without elements.
    status = e != nullptr && Element::route_encode(*stream, e);
    if (status) status = stream->endofrecord(1) ? 1 : 0;
    if (e != nullptr) e->deallocate();
}

void ScheddHostTimer::IntervalAction() {
    // Queued by the failover thread: the machine lookups rank before this
    // timer's lock, which the tick holds.
    if (Master::theMaster) Master::theMaster->postFailover(Master::FailoverEvent::ScheddRequest);
    // Runs without a master too, so the interval is recomputed on each tick.
    update_interval(next_interval(interval()));
}
