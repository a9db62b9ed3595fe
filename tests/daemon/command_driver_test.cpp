// The command driver with toy handlers: filters, passes, failures, lost connections, references; the command table.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "daemon/CommandDriver.h"
#include "daemon/CommandTable.h"
#include "job/Machine.h"
#include "log/Printer.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"

namespace {

// The driver constructs its handler itself, so a test cannot pass values in: it sets g_behaviour
// before CommandDriver::run and reads g_seen after it.
struct Behaviour {
    int filter = 0;
    int passes = 1;    // passes until done
    int status = 1;    // the status the last pass leaves
};

// What the handlers saw; reset per case.
struct Seen {
    int constructed = 0;
    int destroyed = 0;
    int passes = 0;
    std::vector<std::thread::id> threads;
    void* argument = nullptr;
};
Behaviour g_behaviour;
// No lock guards this, because the passes are expected on the test's own thread, which the
// recorded thread ids check.
Seen g_seen;

class ToyHandler : public InboundTransAction {
public:
    ToyHandler(QxStream& s, Machine* m) : InboundTransAction(&s, m) { ++g_seen.constructed; }
    ~ToyHandler() override { ++g_seen.destroyed; }
    int commandFilter() override { return g_behaviour.filter; }
    void do_command() override {
        ++g_seen.passes;
        g_seen.threads.push_back(std::this_thread::get_id());
        g_seen.argument = argument;
        // passes is already incremented here. With {0, 3, 1} passes 1 and 2 leave 1 and pass 3
        // leaves the configured status; with {0, 1, 0} the first pass leaves 0.
        status = g_seen.passes >= g_behaviour.passes ? g_behaviour.status : 1;
    }
    // Several passes: not done until the behaviour's count is reached.
    int reExecute() override {
        // The base is called for its effects only, and its result is dropped. With a count of 3
        // this method returns 0 while g_seen.passes is 1 or 2, and 1 from 3 on.
        TransAction::reExecute();
        return g_seen.passes >= g_behaviour.passes ? 1 : 0;
    }
};

// A handler without a pass override: done after one pass.
class OnePass : public InboundTransAction {
public:
    OnePass(QxStream& s, Machine* m) : InboundTransAction(&s, m) {}
    // Leaves status as the base class set it and does not touch the stream.
    void do_command() override { ++g_seen.passes; }
};

TEST(CommandDriver, RunsFiltersAndCountsOnThePeer) {
    struct Case {
        const char* name;
        Behaviour b;
        bool hang_up;      // the peer closes its end before the driver returns
        int rc;
        int passes;
        // Kept apart from rc: a lost connection makes rc 0 without counting as a failed
        // transaction, while a failure status does both.
        int64_t failed;
    };
    const Case kCases[] = {
        {"one pass succeeds", {0, 1, 1}, false, 1, 1, 0},
        {"the filter refuses: not run, not failed", {1, 1, 1}, false, 1, 0, 0},
        {"three passes on one thread", {0, 3, 1}, false, 1, 3, 0},
        {"failure status", {0, 1, 0}, false, 0, 1, 1},
        {"success over a lost connection", {0, 1, 1}, true, 0, 1, 0},
        {"refused over a lost connection", {2, 1, 1}, true, 0, 0, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        g_behaviour = c.b;
        // ToyHandler decides when it is done from g_seen.passes, so the 3 left by the three-pass
        // case would carry over into the next one.
        g_seen = Seen();
        FileDesc* a = nullptr;
        FileDesc* b = nullptr;
        ASSERT_TRUE(FileDesc::socketpair(a, b));
        QxStream s(a);
        Machine peer("peer");
        // The peer lives on the stack. This extra reference is not given back here, so balanced
        // takes and releases in the driver do not bring its count to zero.
        peer.get_ref("test");
        // Closed before the run, so the result does not depend on timing. ToyHandler neither reads
        // nor writes, so its pass still succeeds and the loss shows only in rc.
        if (c.hang_up) b->close();
        int arg = 0;
        ScopedLogCapture cap(D_CATALOG | 0x8, 0);
        int rc = CommandDriver<ToyHandler>::run(s, &peer, &arg);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(g_seen.passes, c.passes);
        // One handler serves all passes of a run and is gone when run returns, even when its
        // filter refused.
        EXPECT_EQ(g_seen.constructed, 1);
        EXPECT_EQ(g_seen.destroyed, 1);
        for (std::thread::id id : g_seen.threads) EXPECT_EQ(id, std::this_thread::get_id());
        // A refused handler never ran do_command, so the recorded argument is still null.
        if (c.passes > 0) {
            EXPECT_EQ(g_seen.argument, &arg);
        }
        // Counted once per run, not per pass, and also when the filter refuses.
        EXPECT_EQ(peer.transactionCounter().getData(TransActionCounter::kReceived), 1);
        EXPECT_EQ(peer.transactionCounter().getData(TransActionCounter::kFailed), c.failed);
        bool filtered = cap.text().find("Filter prevented transaction from executing.") != std::string::npos;
        EXPECT_EQ(filtered, c.b.filter != 0);
        delete a;
        delete b;
    }
}

TEST(CommandDriver, TracesTheDriversReference) {
    g_seen = Seen();
    FileDesc* a = nullptr;
    FileDesc* b = nullptr;
    ASSERT_TRUE(FileDesc::socketpair(a, b));
    QxStream s(a);
    ScopedLogCapture cap(0, D2_REFCOUNT);
    EXPECT_EQ(CommandDriver<OnePass>::run(s, nullptr, nullptr), 1);
    EXPECT_EQ(g_seen.passes, 1);
    const std::string log = cap.text();
    // Matched in two pieces, which leaves open how the unnamed namespace before OnePass is
    // spelled.
    EXPECT_NE(log.find("CommandDriver<CMD>::run(QxStream&, Machine*, void*) [with CMD = "), std::string::npos) << log;
    EXPECT_NE(log.find("OnePass]: Transaction["), std::string::npos) << log;
    // The newline pins the whole number: "to 1" alone would also match "to 10".
    EXPECT_NE(log.find("] reference count incremented to 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] reference count decremented to 0\n"), std::string::npos) << log;
    delete a;
    delete b;
}

TEST(CommandDriver, AStreamWithoutADescriptorHasNoConnection) {
    QxStream s(nullptr);
    EXPECT_FALSE(stream_has_connection(s));
    g_seen = Seen();
    // OnePass needs nothing from the stream, so the 0 comes from the missing connection, not from
    // the handler.
    EXPECT_EQ(CommandDriver<OnePass>::run(s, nullptr, nullptr), 0);
}

TEST(CommandTable, RefusesNumbersOutsideOrWithoutAnEntry) {
    CommandTable t;
    ASSERT_EQ(t.set(31, "QueryJobs", CommandDriver<OnePass>::run, CommandAccess::User), 1);
    ASSERT_EQ(t.set(147, "QueryJobSchedd", CommandDriver<OnePass>::run, CommandAccess::User), 1);
    // No access is given here, so that the default can be checked below.
    ASSERT_EQ(t.set(0, "Zero", CommandDriver<ToyHandler>::run), 1);
    ASSERT_EQ(t.set(CommandTable::kSize - 1, "Last", CommandDriver<ToyHandler>::run), 1);
    EXPECT_EQ(t.set(CommandTable::kSize, "Beyond", CommandDriver<ToyHandler>::run), 0);
    EXPECT_EQ(t.set(-1, "Below", CommandDriver<ToyHandler>::run), 0);
    struct Case {
        int number;
        const char* name;   // null: refused
    };
    // 30 lies in range but was not set. The lowest int is written as a subtraction because
    // 2147483648 does not fit a 32-bit int.
    const Case kCases[] = {{31, "QueryJobs"}, {147, "QueryJobSchedd"}, {0, "Zero"}, {CommandTable::kSize - 1, "Last"},
                           {30, nullptr},     {-1, nullptr},           {CommandTable::kSize, nullptr},
                           {-2147483647 - 1, nullptr}, {2147483647, nullptr}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.number);
        const CommandTable::Entry* e = t.lookup(c.number);
        if (c.name == nullptr) {
            EXPECT_EQ(e, nullptr);
        } else {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(std::string(e->name.c_str()), c.name);
        }
    }
    EXPECT_EQ(t.lookup(31)->run, t.lookup(147)->run);
    EXPECT_EQ(t.lookup(0)->access, CommandAccess::Daemon);   // daemons only unless said
    t.clear(31);
    EXPECT_EQ(t.lookup(31), nullptr);
}

}  // namespace
