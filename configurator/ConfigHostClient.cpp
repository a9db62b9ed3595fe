// ConfigHostClient: transactions 79 and 224 to the masters of the configuration hosts.
#include "configurator/ConfigHostClient.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/MungeCredential.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "log/Log.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

// Also the fallback when a word carries a port that parse_host() does not accept.
constexpr int kDefaultPort = 9618;
// Milliseconds, applied to the connect and then again to the socket's I/O, so an exchange with a
// slow host can last longer than 10 seconds in all.
constexpr int kTimeoutMs = 10000;

struct Host {
    string name;
    int port = kDefaultPort;
};

// Splits at the last colon, and only when a whole number from 1 to 65535 follows it: "cfg1:9700"
// gives cfg1 and 9700. For "cfg1", "cfg1:" or "cfg1:70000" the whole word becomes the name and the
// port stays 9618.
Host parse_host(const string& word) {
    Host h;
    const char* w = word.c_str();
    const char* colon = strrchr(w, ':');
    if (colon && colon[1] && strchr(colon + 1, ':') == nullptr) {
        char* end = nullptr;
        // `end` tells "97x" from "97", since strtol stops at the x. A number too large for a long
        // comes back as LONG_MAX and fails the range test.
        long port = strtol(colon + 1, &end, 10);
        if (end && *end == '\0' && port > 0 && port < 65536) {
            h.name = string(w, static_cast<int>(colon - w));
            h.port = static_cast<int>(port);
            return h;
        }
    }
    h.name = word;
    return h;
}

// An open connection with the transaction's header sent.
class Connection {
public:
    // Connects first, so an unreachable host costs no credential, then makes the credential and
    // sends the header. The record is left open: the caller ends it with endofrecord(1). On false,
    // `why` holds the reason for the caller to log.
    bool open(const Host& host, int number, string& why) {
        std::string err;
        const int fd = net::connect_tcp(host.name.c_str(), host.port, kTimeoutMs, err);
        if (fd < 0) {
            why = string::format("cannot reach %s:%d: %s", host.name.c_str(), host.port, err.c_str());
            return false;
        }
        net::set_io_timeout(fd, kTimeoutMs);
        // The stream is built on the raw pointer held by fd_, so the FileDesc has to exist first.
        fd_ = std::make_unique<FileDesc>(fd);
        stream_ = std::make_unique<QxStream>(fd_.get());
        TransactionHeader h;
        h.number = number;
        const char* sock = std::getenv("QUORX_MUNGE_SOCKET");
        // The payload depends on the transaction number, so a credential is made for each
        // connection and not shared between the two transactions.
        if (!MungeCredential::encode(sock ? sock : "", TransactionHeader::payload_for(number), h.credential, err)) {
            why = string::format("no credential: %s", err.c_str());
            return false;
        }
        stream_->encode();
        if (!h.route(*stream_)) {
            why = string::format("Cannot send the header to %s.", host.name.c_str());
            return false;
        }
        return true;
    }
    // Call only after open() returned true; before that stream_ can still be null.
    QxStream& stream() { return *stream_; }

private:
    // Members are destroyed in reverse order, so stream_ goes before the FileDesc it points to.
    // Keep fd_ declared first.
    std::unique_ptr<FileDesc> fd_;
    std::unique_ptr<QxStream> stream_;
};

// One 79 exchange; false when the host failed (another may be tried).
bool fetch_from(const Host& host, std::vector<QxShmConfig::FileText>& files) {
    static const char* fn = "virtual void RawConfigOutboundConfiguratorTx::do_command()";
    Connection c;
    string why;
    if (!c.open(host, kRawConfig, why)) {
        dprintfx(D_ALWAYS, 0, "%s: %s\n", fn, why.c_str());
        return false;
    }
    QxStream& s = c.stream();
    // Transaction 79 has no body: the record ends right after the header that open() sent, and the
    // stream then turns round to read the answer.
    if (!s.endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot send end of record to %s.\n", fn, host.name.c_str());
        return false;
    }
    dprintfx(D_QUEUES, 0, "%s: ConfigStats transaction sent.\n", fn);
    s.decode();
    int ack = -1;
    if (!s.route(ack)) {
        dprintfx(D_ALWAYS, 0, "%s Error receiving acknowledgement from %s.\n", fn, host.name.c_str());
        return false;
    }
    dprintfx(D_QUEUES, 0, "%s: ConfigStats acknowledgement, %d, received.\n", fn, ack);
    // -1 is a refusal of this machine and other nonzero values a failure on the host. They differ
    // only in the message; both let fetch() go on to the next host.
    if (ack == -1) {
        dprintfx(D_ALWAYS, 0, "%s Quorix on %s does not serve its configuration to this machine.\n", fn,
                 host.name.c_str());
        return false;
    }
    if (ack != 0) {
        dprintfx(D_ALWAYS, 0, "%s The master daemon on %s was unable to provide configuration statistics.\n", fn,
                 host.name.c_str());
        return false;
    }
    int count = 0;
    if (!s.route(count)) {
        dprintfx(D_ALWAYS, 0, "%s: Error receiving buffer_count from %s.\n", fn, host.name.c_str());
        return false;
    }
    dprintfx(D_QUEUES, 0, "%s Receiving count of raw buffers = %d from %s.\n", fn, count, host.name.c_str());
    // The count comes from the network, so it is checked before it sizes the vector: a negative
    // one would turn into a huge size_t. 1 to 64 pass; 0 is refused, as there would be nothing to
    // build from.
    if (count <= 0 || count > ConfigHostClient::kMaxFiles) {
        dprintfx(D_ALWAYS, 0, "%s: Received buffer cnt %d from %s, expected is 1 to %d files.\n", fn, count,
                 host.name.c_str(), ConfigHostClient::kMaxFiles);
        return false;
    }
    // Filled aside and moved into `files` only when complete. If the second of three files fails
    // to arrive, the caller's vector is untouched and the next host starts afresh.
    std::vector<QxShmConfig::FileText> got(static_cast<size_t>(count));
    for (QxShmConfig::FileText& f : got) {
        if (!s.route(f.path) || !s.route(f.text)) {
            dprintfx(D_ALWAYS, 0, "%s: Error receiving raw buffer from %s.\n", fn, host.name.c_str());
            return false;
        }
        dprintfx(D_QUEUES, 0, "%s: Received raw buffer from %s.\n", fn, host.name.c_str());
    }
    files = std::move(got);
    return true;
}

}  // namespace

// Each attempt goes through the whole list: with hosts A and B and two attempts the order is A, B,
// A, B, with no pause between passes. An empty list gives false at once.
bool ConfigHostClient::fetch(const MasterConfig& master, int attempts, std::vector<QxShmConfig::FileText>& files) {
    dprintfx(D_QUEUES, 0, "There are %d machine(s).\n", static_cast<int>(master.config_hosts().size()));
    for (int a = 0; a < attempts; ++a)
        for (const string& word : master.config_hosts())
            if (fetch_from(parse_host(word), files)) return true;
    dprintfx(D_ALWAYS, 0, "%s: No server could be used to retrieve configuration data.\n",
             "int QxConfigToShm::sendTransactionToConfigServer(QxConfigOutboundTx*)");
    return false;
}

// A host that cannot be reached or written to is logged and the next one tried. When none takes
// the record, the function still returns normally, so the caller learns of it only from the log.
void ConfigHostClient::deregister(const MasterConfig& master) {
    static const char* fn = "virtual void DeregisterHostTx::do_command()";
    for (const string& word : master.config_hosts()) {
        const Host host = parse_host(word);
        Connection c;
        string why;
        if (!c.open(host, kDeregisterHost, why)) {
            dprintfx(D_ALWAYS, 0, "%s: %s\n", fn, why.c_str());
            continue;
        }
        // Success means that the record went out, since no answer is awaited. The return keeps the
        // other hosts from getting it too.
        if (c.stream().endofrecord(1)) {
            dprintfx(D_QUEUES, 0, "%s: DeregisterHostTx transaction sent to %s.\n", fn, host.name.c_str());
            return;
        }
        dprintfx(D_ALWAYS, 0, "%s: Cannot send end of record to %s.\n", fn, host.name.c_str());
    }
}
