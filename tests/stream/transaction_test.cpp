// Transactions: route flags, defaults, reference counts with their traces, one run.
#include <gtest/gtest.h>

#include "support/WireTest.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/PeerVersion.h"
#include "stream/TransAction.h"

namespace {

class Sender : public OutboundTransAction {
public:
    static inline int live = 0;
    Sender(int number, int value) : OutboundTransAction(number, 1), value_(value) { ++live; }
    ~Sender() override { --live; }
    void do_command() override {
        int n = transactionNumber();
        status = stream->route(n) && stream->route(value_) && stream->endofrecord(TRUE);
    }

private:
    int value_;
};

class Receiver : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
        status = stream->route(number) && stream->route(value);
    }
    int number = 0;
    int value = 0;
};

class FixedPeer : public PeerVersionSource {
public:
    int lastKnownVersion() override { return 150; }
};

TEST(OutboundTransAction, RouteFlagPacksNumberAndCodes) {
    struct Case {
        const char* name;
        int number;
        int first;
        int second;
        uint32_t flag;
    };
    const Case kCases[] = {
        {"user command to schedd", 31, 3, 1, 0x3100001Fu},
        {"second code keeps its low four bits", 31, 3, 0x13, 0x3300001Fu},
        {"no codes", 172, 0, 0, 0x000000ACu},
        {"number keeps its low 24 bits", 0x1234567, 9, 4, 0x94234567u},
        {"top code uses the sign bit", 93, 9, 4, 0x9400005Du},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Sender t(c.number, 0);
        t.set_origin(c.first, c.second);
        EXPECT_EQ(static_cast<uint32_t>(t.routeFlag()), c.flag);
    }
}

TEST(TransAction, Defaults) {
    MemWriter w;
    w.s.route_flag = 0x27000000;
    FixedPeer peer;
    Receiver in(&w.s, &peer);
    EXPECT_EQ(in.routeFlag(), 0x27000000);
    EXPECT_EQ(in.commandFilter(), 0);
    EXPECT_EQ(in.enableRoute(nullptr), 1);
    EXPECT_EQ(in.specificationVector(), nullptr);
    EXPECT_EQ(in.remoteVersion(), 150);
    in.status = 0;
    EXPECT_EQ(in.validateFailure(), 1);
    EXPECT_EQ(in.status, 1);

    Sender out(47, 0);
    EXPECT_EQ(out.reInit(3), 1);
    EXPECT_EQ(out.enableRoute(nullptr), 1);
    EXPECT_EQ(out.remoteVersion(), kNoPeerVersion);
    EXPECT_EQ(out.socketType(), 1);
    out.cancel();
    EXPECT_EQ(out.display_ref(), 0);
}

TEST(TransAction, ReferenceTracesAndDeletion) {
    ScopedLogCapture cap(0, D2_REFCOUNT);
    auto* t = new Sender(3, 0);
    char self[32];
    snprintf(self, sizeof self, "%p", static_cast<void*>(t));
    EXPECT_EQ(t->get_ref_traced("driver"), 1);
    EXPECT_EQ(t->get_ref_traced("queue"), 2);
    EXPECT_EQ(t->rel_ref_traced("queue"), 1);
    EXPECT_EQ(Sender::live, 1);
    EXPECT_EQ(t->rel_ref_traced("driver"), 0);
    EXPECT_EQ(Sender::live, 0);
    const std::string p = self;
    EXPECT_EQ(cap.text(), "driver: Transaction[" + p + "] reference count incremented to 1\n" +
                              "queue: Transaction[" + p + "] reference count incremented to 2\n" +
                              "queue: Transaction[" + p + "] reference count decremented to 1\n" +
                              "driver: Transaction[" + p + "] reference count decremented to 0\n");
}

TEST(TransActionDeathTest, ReleaseBelowZeroEndsTheProcess) {
    EXPECT_DEATH(
        {
            Sender t(3, 0);
            t.rel_ref("unbalanced");
        },
        "reference count below zero \\(-1\\) at release by unbalanced");
}

// One exchange over a connection: the sender's record arrives whole.
TEST(OutboundTransAction, ExecuteCommandRunsTheExchange) {
    for (auto& ch : all_channels()) {
        SCOPED_TRACE(ch->name());
        Sender out(172, 77);
        EXPECT_EQ(out.executeCommand(&ch->out()), 1);
        EXPECT_EQ(out.stream, &ch->out());
        ch->deliver();
        Receiver in(&ch->in(), nullptr);
        in.do_command();
        EXPECT_EQ(in.status, 1);
        EXPECT_EQ(in.number, 172);
        EXPECT_EQ(in.value, 77);
    }
}

// Every pass runs the hooks in order; an outbound run is one pass even when
// the transaction's own reExecute wants more.
class Recorder : public OutboundTransAction {
public:
    Recorder() : OutboundTransAction(3, 1) {}
    void set_thread_control() override { seen += "control "; }
    void log_trans_start() override { seen += "start "; }
    void do_command() override { seen += "command "; }
    void log_trans_end() override { seen += "end "; }
    int reExecute() override {
        TransAction::reExecute();
        return ++passes >= 2;
    }
    std::string seen;
    int passes = 0;
};

TEST(TransAction, ReExecuteRunsOnePassInOrder) {
    Recorder t;
    EXPECT_EQ(t.TransAction::reExecute(), 1);
    EXPECT_EQ(t.seen, "control start command end ");
    t.seen.clear();
    EXPECT_EQ(t.reExecute(), 0);
    EXPECT_EQ(t.reExecute(), 1);
    EXPECT_EQ(t.seen, "control start command end control start command end ");
    t.seen.clear();
    MemWriter w;
    EXPECT_EQ(t.executeCommand(&w.s), 1);
    EXPECT_EQ(t.seen, "control start command end ");
    EXPECT_EQ(t.passes, 2);
}

}  // namespace
