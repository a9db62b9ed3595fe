// ProtoExchange: runs one inbound transaction of the negotiator over memory and hands back what it answered.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cm/protocol/ProtocolHandlers.h"
#include "daemon/CommandDriver.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "cm/TestCluster.h"

namespace proto {

// The record a peer sends: `body` writes it, the record is ended.
inline std::vector<uint8_t> record(const std::function<void(QxStream&)>& body) {
    MemoryFileDesc out;
    QxStream w(&out);
    w.encode();
    body(w);
    EXPECT_TRUE(w.endofrecord(1));
    return out.output();
}

// What the negotiator wrote back.
struct Answer {
    std::vector<uint8_t> bytes;
    // The first int of the answer; none when nothing came back.
    std::optional<int> first() const {
        if (bytes.empty()) return std::nullopt;
        MemoryFileDesc in(bytes);
        QxStream r(&in);
        r.decode();
        int v = 0;
        if (!r.route(v)) return std::nullopt;
        return v;
    }
};

// Runs handler CMD on `request` as transaction `number` from `peer` (null:
// a connection from no known machine).
template <class CMD>
Answer run(int number, Machine* peer, const std::vector<uint8_t>& request) {
    MemoryFileDesc io(request);
    QxStream s(&io);
    s.route_flag = number;
    s.decode();
    (void)CommandDriver<CMD>::run(s, peer, nullptr);
    return {io.output()};
}

// A step id string, then the given ints, then the given strings.
inline std::vector<uint8_t> report(const std::string& id, std::vector<int> ints,
                                   std::vector<std::string> strings = {}) {
    return record([&](QxStream& w) {
        string sid(id.c_str());
        EXPECT_TRUE(w.route(sid));
        for (int& v : ints) EXPECT_TRUE(w.route(v));
        for (std::string& t : strings) {
            string v(t.c_str());
            EXPECT_TRUE(w.route(v));
        }
    });
}

// A negotiator of the four-machine fixture with the protocol handlers in place.
class ProtoCluster : public TestCluster {
public:
    explicit ProtoCluster(const std::string& extra = "", const std::string& stanzas = "") : TestCluster(extra, stanzas) {}

    // Submits a one-step job for the machines and starts it; the step.
    cmStep* started(const std::string& job, std::vector<std::string> machines = {"m2"}) {
        StepSpec spec;
        spec.machines = std::move(machines);
        submit(job, {spec});
        cmStep* s = step(job + ".0");
        EXPECT_NE(s, nullptr);
        if (s == nullptr) return nullptr;
        UpdateQueuesGuard q("ProtoCluster::started");
        StepWriteGuard g(s, "ProtoCluster::started", __LINE__);
        process().start_step(s);
        return s;
    }

    // The recorded outbound transactions of a number, in order.
    static std::vector<OutboundTransAction*> sent_of(int number) {
        std::vector<OutboundTransAction*> out;
        for (const SentTransaction& t : sent())
            if (t.number == number) out.push_back(t.t);
        return out;
    }
};

}  // namespace proto
