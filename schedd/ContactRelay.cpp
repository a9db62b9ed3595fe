// The inbound schedd's part of a first contact: the request checked, passed on to this cluster's negotiator, answered.
#include "schedd/ContactRelay.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "config/Stanza.h"
#include "daemon/DaemonSettings.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

constexpr int kStopLookMs = 100;

// The negotiator's answer, awaited by the inbound thread.
struct RelayAnswer {
    std::mutex mu;
    std::condition_variable done_cv;
    bool done = false;
    int answer = -1;   // -1: none came

    void finish(int a) {
        std::lock_guard<std::mutex> g(mu);
        if (done) return;
        answer = a;
        done = true;
        done_cv.notify_all();
    }
};

// 104 to this cluster's negotiator: the cluster's name and the machine the
// request came from. Tried once; its end (answered or not) is posted.
class RelayedContactOutbound : public OutboundTransAction {
public:
    RelayedContactOutbound(const string& name, const string& origin, std::shared_ptr<RelayAnswer> answer)
        : OutboundTransAction(kRemoteCMContact, 1), name_(name), origin_(origin), answer_(std::move(answer)) {}
    ~RelayedContactOutbound() override { answer_->finish(-1); }

    void do_command() override {
        int answer = -1;
        status = stream != nullptr;
        if (status) {
            stream->encode();
            status = stream->route(name_) && stream->route(origin_) && stream->endofrecord(1);
        }
        if (status) {
            stream->decode();
            status = stream->route(answer) && stream->skiprecord();
        }
        if (status) answer_->finish(answer);
    }
    int reInit(int) override { return 0; }

private:
    string name_;
    string origin_;
    std::shared_ptr<RelayAnswer> answer_;
};

// Why the request is not passed on; empty when it is.
std::string refusal(const string& name, Machine* peer) {
    std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current();
    StanzaRef st = cfg ? cfg->find_stanza(name.c_str(), StanzaKind::Cluster) : StanzaRef();
    if (!st) return "cluster " + std::string(name.c_str()) + " is not configured";
    if (st->get_bool("local")) return "it names this cluster";
    const string& cm = st->get_string("central_manager");
    if (peer == nullptr || cm.empty() || cm != peer->name())
        return std::string(peer ? peer->name().c_str() : "the sender") + " is not the central manager of cluster " +
               name.c_str();
    return "";
}

}  // namespace

void RemoteCMContactRelayInbound::do_command() {
    string name;
    stream->decode();
    if (!stream->route(name) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "RemoteCMContact: Failed to receive cluster name from %s.\n",
                 peer_ ? peer_->name().c_str() : "an unknown machine");
        status = 0;
        return;
    }
    const std::string why = refusal(name, peer_);
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    int answer = why.empty() ? -1 : 0;
    if (!why.empty()) {
        dprintfx(D_ALWAYS, 0, "RemoteCMContact for cluster %s refused: %s.\n", name.c_str(), why.c_str());
    } else if (d != nullptr) {
        auto relay = std::make_shared<RelayAnswer>();
        d->queueNegotiator(new RelayedContactOutbound(name, peer_->name(), relay));
        // The queue ends the transaction within its own timeouts; this bound
        // only keeps the thread from waiting past the sender's patience. The
        // schedd's stop, which waits for this thread, ends the wait.
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(DaemonSettings::current()->io_timeout_ms);
        std::unique_lock<std::mutex> g(relay->mu);
        while (!relay->done && !d->outboundCalls().stopping() && std::chrono::steady_clock::now() < until)
            relay->done_cv.wait_for(g, std::chrono::milliseconds(kStopLookMs));
        answer = relay->done ? relay->answer : -1;
    }
    if (answer < 0) {
        dprintfx(D_ALWAYS, 0, "RemoteCMContact for cluster %s from %s: the negotiator gave no answer.\n",
                 name.c_str(), peer_->name().c_str());
        status = 0;
        return;
    }
    dprintfx(D_QUEUES, 0, "RemoteCMContact for cluster %s from %s answered %d.\n", name.c_str(),
             peer_ ? peer_->name().c_str() : "", answer);
    stream->encode();
    status = stream->route(answer) && stream->endofrecord(TRUE);
}
