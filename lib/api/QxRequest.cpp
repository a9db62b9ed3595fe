// The commands' connection to the central manager and the one-int requests over it.
#include "api/QxRequest.h"

#include <unistd.h>

#include <string>

#include "api/ApiProcess.h"
#include "api/ClusterRoute.h"
#include "api/CmRecord.h"
#include "api/QxError.h"
#include "api/QxQuery.h"
#include "daemon/DaemonSettings.h"
#include "daemon/MungeCredential.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "job/cluster/CmdParms.h"
#include "stream/ArrayElement.h"
#include "stream/Element.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

// The negotiator's Unix-domain socket in the comm directory.
constexpr const char* kNegotiatorSocket = "negotiator_unix_stream_socket";
constexpr CatalogMessage kRequestFailed{2, 900, "%1$s: %2$s\n"};

}  // namespace

CmConnection::~CmConnection() { close(); }

// The stream goes first because it was built on the raw pointer that fd_ holds; the other way
// round it would outlive its descriptor. Both resets accept an empty pointer, so close may be
// repeated, as open does at its start.
void CmConnection::close() {
    stream_.reset();
    fd_.reset();
}

// Works in stages: settings, host, socket, credential, header. Every failure sets why_, and one
// that comes after the socket was opened calls close, so stream() is null after any failed open.
int CmConnection::open(int number, const char* host, DaemonKind daemon) {
    // A startd is found like a schedd, by its machine's socket or port.
    const bool startd = daemon == DaemonKind::Startd;
    // A master listens on TCP only, and is found like a schedd.
    const bool master = daemon == DaemonKind::Master;
    // True for all three daemons that are found by machine name; false leaves the negotiator.
    // Where the three differ, the tests below ask for master and startd before schedd.
    const bool schedd = daemon == DaemonKind::Schedd || startd || master;
    close();
    // An existing process object is reused. A QxError thrown by create passes through to the
    // caller of open.
    ApiProcess* p = ApiProcess::theApiProcess ? ApiProcess::theApiProcess : ApiProcess::create(1);
    if (p == nullptr || p->theConfig() == nullptr) {
        why_ = "no configuration data";
        return QX_QUERY_NO_CONFIG;
    }
    DaemonSettings s = DaemonSettings::from_config(*p->theConfig());
    // With no host given these daemons default to this machine; only the negotiator is looked up
    // as the active central manager.
    if (schedd)
        host_ = (host && *host) ? string(host) : s.local_machine;
    else if (host && *host)
        host_ = string(host);
    else {
        // While an alternate serves, it is asked, not the primary it stands for.
        host_ = active_central_manager(p->theConfig());
        if (host_.empty()) host_ = s.local_machine;
    }
    // A request routed to another cluster goes to its central manager,
    // whichever host of this cluster the caller named.
    if (!schedd) {
        // Looked up even when the caller named a host: a remote route replaces that host, and an
        // unknown cluster ends the call before any socket is opened.
        ClusterRoute route = current_cluster_route(p->theConfig());
        if (route.kind == ClusterRoute::Unknown) {
            why_ = string::format("cluster %s is not configured in this multicluster", route.cluster.c_str());
            return QX_QUERY_CANNOT_CONNECT;
        }
        if (route.kind == ClusterRoute::Remote) host_ = route.host;
    }
    if (host_.empty()) {
        why_ = master ? "no master host is known" : schedd ? "no schedd host is known" : "no central manager is configured";
        return QX_QUERY_NO_CONFIG;
    }

    std::string err;
    // Negative means not connected yet. A Unix socket that is absent or does not accept leaves it
    // so, and TCP is tried next.
    int fd = -1;
    // For a schedd on n1 this is COMM_DIR/schedd.n1. A master gets a path too, but the !master
    // test below keeps it from being used.
    std::string path = std::string(s.comm_dir.c_str()) + "/" +
                       (schedd ? std::string(startd ? "startd." : "schedd.") + host_.c_str() : std::string(kNegotiatorSocket));
    // A startd of this host links a socket for every machine it stands for.
    if (!master && (host_ == s.local_machine || startd) && ::access(path.c_str(), F_OK) == 0)
        fd = net::connect_unix(path.c_str(), s.connect_timeout_ms, err);
    // Bound to the cluster's own address, so that a peer that tells clusters
    // apart by address sees this one.
    if (fd < 0)
        fd = net::connect_tcp(host_.c_str(), s.port(daemon), s.connect_timeout_ms, err, s.bind_address.c_str());
    if (fd < 0) {
        why_ = string::format("cannot reach the %s %s: %s",
                              master ? "master of" : startd ? "startd of" : schedd ? "schedd of" : "central manager",
                              host_.c_str(),
                              err.c_str());
        return QX_QUERY_CANNOT_CONNECT;
    }
    // Set before the header goes out, so the timeout also covers the body and the answer that
    // callers exchange over this descriptor.
    net::set_io_timeout(fd, s.io_timeout_ms);
    fd_ = std::make_unique<FileDesc>(fd);
    stream_ = std::make_unique<QxStream>(fd_.get());

    TransactionHeader h;
    h.number = number;
    // The credential is made for the payload of this transaction number, so it has to be encoded
    // from the same number that the header carries.
    if (!MungeCredential::encode(s.munge_socket.c_str(), TransactionHeader::payload_for(number), h.credential,
                                 err)) {
        why_ = string::format("no credential for the request: %s", err.c_str());
        close();
        return QX_QUERY_SEND_FAILED;
    }
    stream_->encode();
    if (!h.route(*stream_)) {
        why_ = string::format("the request could not be sent to %s", host_.c_str());
        close();
        return QX_QUERY_SEND_FAILED;
    }
    return 0;
}

int qx_cm_request(int number, CmdParms& parms, const char* host, int* answer, QxError** error,
                  std::vector<std::string>* missed) {
    return qx_daemon_request(number, parms, host, DaemonKind::Negotiator, answer, error, missed);
}

// Each call makes its own connection, which the local CmConnection closes on every return. *answer
// is written only once an int has been read; after a failure it keeps what the caller put there.
int qx_daemon_request(int number, CmdParms& parms, const char* host, DaemonKind daemon, int* answer,
                      QxError** error, std::vector<std::string>* missed) {
    if (error) *error = nullptr;
    auto fail = [&](int rc, const string& why) {
        if (error) *error = new QxError(kRequestFailed, why.c_str());
        return rc;
    };
    CmConnection c;
    int rc = c.open(number, host, daemon);
    if (rc != 0) return fail(rc, c.why());
    QxStream& s = *c.stream();
    // Overwrites any user name the caller set, so the request carries the name of the process's
    // own user.
    if (ApiProcess::theApiProcess) parms.user_name = ApiProcess::theApiProcess->getProcessUidName();
    if (!Element::route_encode(s, &parms) || !s.endofrecord(1))
        return fail(QX_QUERY_SEND_FAILED, string::format("the request could not be sent to %s", c.host().c_str()));
    s.decode();
    int value = 0;
    if (!s.route(value))
        return fail(QX_QUERY_BAD_ANSWER, string::format("the %s %s gave no answer",
                                                        daemon == DaemonKind::Master ? "master of" : "central manager",
                                                        c.host().c_str()));
    // Stored before the list is read, so a missing list does not cost the caller the answer.
    if (answer) *answer = value;
    if (missed) {
        missed->clear();
        // The list is optional: if nothing can be decoded, or the element is not an array of
        // strings, missed stays empty and the call still returns 0. The decoded element is
        // disposed of whatever its type.
        Element* e = nullptr;
        if (Element::route_decode(s, e) && e != nullptr) {
            if (auto* a = dynamic_cast<ArrayElement*>(e); a && a->entry_type() == QX_STRING)
                for (int i = 0; i < a->strings.size(); ++i) missed->emplace_back(a->strings[i].c_str());
        }
        if (e) Element::dispose(e);
    }
    return 0;
}

QxJobListCommand::QxJobListCommand(const char* program, int number) : program_(program ? program : ""), number_(number) {
    if (ApiProcess::theApiProcess == nullptr) ApiProcess::create(1);
}

QxJobListCommand::~QxJobListCommand() { delete error_; }

int QxJobListCommand::send(CmdParms& parms, const char* host) {
    // Pointers obtained earlier from lastError() are dead from here on.
    delete error_;
    error_ = nullptr;
    answer_ = 0;
    // Cancel and hold name what they could not act on.
    const bool acted = number_ == kRemove || number_ == kHold;
    // The list is asked for only with cancel and hold. As number_ is fixed at construction,
    // missed_ stays empty for the other requests.
    int rc = qx_cm_request(number_, parms, host, &answer_, &error_, acted ? &missed_ : nullptr);
    if (rc != 0) return 0;
    // A cancel that acted on 3 steps has answer_ 3 and returns 1; an answer of -2 returns -1. The
    // 0 above is kept for requests without an answer.
    return answer_ >= 0 ? 1 : -1;
}

// The null host makes open choose the active central manager, or the one of the cluster the
// request is routed to.
int QxJobListCommand::sendTransaction(CmdParms& parms) { return send(parms, nullptr); }

int QxJobListCommand::sendRemoteCommand(CmdParms& parms, const char* cluster_cm_host) {
    return send(parms, cluster_cm_host);
}
