// The peer machine record and its registry, transaction counters, and the settings read from a configuration.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "daemon/DaemonSettings.h"
#include "job/Machine.h"
#include "log/Printer.h"
#include "stream/PeerVersion.h"
#include "stream/TransAction.h"

namespace {

// Tests the peer machine records, the registry that finds them by name or address, the transaction
// counters, and the settings taken from a configuration. The registry and its allocator hook are
// static, so the fixture clears both after each of its tests. A successful lookup hands the caller
// a reference to release with rel_ref, and the reference counts checked here follow from that
// rule. The settings tests write a temporary cluster.cfg, load it through ConfigStore and pass the
// result to DaemonSettings::from_config; one of them also swaps the host name resolver to count
// lookups.
class MachineRegistry : public ::testing::Test {
protected:
    void TearDown() override {
        Machine::clear_registry();
        Machine::_allocFcn = nullptr;
    }
};

TEST_F(MachineRegistry, FindsByNameAndAddressWithAReferenceForTheCaller) {
    // An unknown name makes get_machine() create and register the machine, unlike find_machine(),
    // which returns null for one.
    Machine* a = Machine::get_machine("node1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->display_ref(), 2);   // the registry's and ours
    a->set_addresses({"10.0.0.1", "fd00::1"});
    EXPECT_EQ(Machine::get_machine("node1"), a);
    // The same object came back with one more reference, 2 to 3; releasing it at once keeps 2 as
    // the base for the table below.
    EXPECT_EQ(a->display_ref(), 3);
    a->rel_ref("test");
    struct Case {
        const char* name;
        // Both finders have the same signature, so one table can drive them through a pointer.
        Machine* (*lookup)(const char*);
        const char* key;
        bool found;
    };
    const Case kCases[] = {
        {"by name", Machine::find_machine, "node1", true},
        {"by IPv4 address", Machine::find_by_address, "10.0.0.1", true},
        {"by IPv6 address", Machine::find_by_address, "fd00::1", true},
        {"unknown name", Machine::find_machine, "node2", false},
        {"unknown address", Machine::find_by_address, "10.0.0.2", false},
        {"null", Machine::find_machine, nullptr, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Machine* m = c.lookup(c.key);
        EXPECT_EQ(m != nullptr, c.found);
        if (m) {
            EXPECT_EQ(m, a);
            // Each hit raises the count from 2 to 3. Without the release below, the next hit would
            // see 4.
            EXPECT_EQ(m->display_ref(), 3);
            m->rel_ref("test");
        }
    }
    // New addresses replace the old ones in the index.
    a->set_addresses({"10.0.0.3"});
    EXPECT_EQ(Machine::find_by_address("10.0.0.1"), nullptr);
    Machine* moved = Machine::find_by_address("10.0.0.3");
    EXPECT_EQ(moved, a);
    moved->rel_ref("test");
    // An empty name registers nothing, which is why the count below is still 1.
    EXPECT_EQ(Machine::get_machine(""), nullptr);
    EXPECT_EQ(Machine::machine_count(), 1);
    a->rel_ref("test");
}

TEST_F(MachineRegistry, AddAndRemove) {
    Machine* m = new Machine("node7");
    // A new Machine starts with no references, so this one and the registry's make the 2 checked
    // below. It also keeps m usable after remove_machine() has dropped the registry's.
    m->get_ref("test");
    ASSERT_EQ(Machine::add_machine(m), 1);
    EXPECT_EQ(Machine::add_machine(m), 0);
    // A refused add takes no reference, so the caller still owns the object and deletes it
    // directly, here and for the unnamed one.
    Machine* dup = new Machine("node7");
    EXPECT_EQ(Machine::add_machine(dup), 0);   // the name is taken
    delete dup;
    Machine* unnamed = new Machine;
    EXPECT_EQ(Machine::add_machine(unnamed), 0);
    delete unnamed;
    EXPECT_EQ(m->display_ref(), 2);
    EXPECT_EQ(Machine::remove_machine("node7"), 1);
    EXPECT_EQ(Machine::remove_machine("node7"), 0);
    EXPECT_EQ(m->display_ref(), 1);
    EXPECT_EQ(Machine::find_machine("node7"), nullptr);
    m->rel_ref("test");
}

// The pass over every machine reads them in name order whatever order they
// came and went in: "b2", "a1", "c3", "a10" added; "b2" removed, added again.
TEST_F(MachineRegistry, MachinesByNameFollowAddsAndRemovals) {
    // Joins the names in the order the pass yields them. Each machine comes with a reference that
    // has to be given back, or the registry's machines would pile up counts with every call.
    auto names = [] {
        std::string out;
        for (Machine* m : Machine::machines_by_name()) {
            out += std::string(m->name().c_str()) + " ";
            m->rel_ref("test");
        }
        return out;
    };
    // Giving our reference back at once leaves the machine alive on the registry's own.
    for (const char* n : {"b2", "a1", "c3", "a10"}) Machine::get_machine(n)->rel_ref("test");
    // The order is by characters and not by number: a10 follows a1 and comes before b2.
    EXPECT_EQ(names(), "a1 a10 b2 c3 ");
    EXPECT_EQ(Machine::remove_machine("b2"), 1);
    EXPECT_EQ(Machine::remove_machine("c3"), 1);
    EXPECT_EQ(names(), "a1 a10 ");
    Machine::get_machine("b2")->rel_ref("test");
    // Only b2 was added again, so c3 stays away and b2 returns to its sorted place after a10.
    EXPECT_EQ(names(), "a1 a10 b2 ");
    Machine::clear_registry();
    EXPECT_EQ(names(), "");
}

// A program's own machine class is what the registry builds.
class ProgramMachine : public Machine {
public:
    static inline int made = 0;
    ProgramMachine() { ++made; }
};

TEST_F(MachineRegistry, BuildsThroughTheProgramsAllocator) {
    // The hook builds a machine without a name, so get_machine() has to name it afterwards, as the
    // check for cm1 shows.
    Machine::_allocFcn = [] () -> Machine* { return new ProgramMachine; };
    ProgramMachine::made = 0;
    Machine* m = Machine::get_machine("cm1");
    EXPECT_NE(dynamic_cast<ProgramMachine*>(m), nullptr);
    EXPECT_EQ(ProgramMachine::made, 1);
    EXPECT_EQ(std::string(m->name().c_str()), "cm1");
    m->rel_ref("test");
}

// The named-lock read traces of the "protocol lock" taken by `fn`.
std::string protocol_read_traces(const std::string& fn) {
    // The traces are written before the attempt, after the lock is taken and before it is
    // released. The count therefore reads 0, 1 and 1 for a single reader.
    return "LOCK: (" + fn + ") Attempting to lock protocol lock for read.  Current state is free, 0 shared locks\n" +
           fn + " : Got protocol lock read lock.  state = held shared, 1 shared locks\n" + "LOCK: (" + fn +
           ") Releasing lock on protocol lock.  state = held shared, 1 shared locks\n";
}

// Both versions are read under the protocol lock; the stream layer's peer
// version is the last known one.
TEST(Machine, RecordsThePeersProtocolVersions) {
    Machine m("node1");
    EXPECT_EQ(m.getLastKnownVersion(), kNoPeerVersion);
    EXPECT_EQ(m.getSenderVersion(), kNoPeerVersion);
    m.setVersion(150);
    m.setSenderVersion(90);
    struct Case {
        const char* name;
        int (*read)(Machine&);
        int version;
        const char* fn;
    };
    // The two versions differ, 150 and 90, so reading the wrong one shows. The third case ignores
    // its argument and expects the trace of getLastKnownVersion(), which proves that the stream
    // layer asks the machine itself.
    const Case kCases[] = {
        {"last known", [](Machine& x) { return x.getLastKnownVersion(); }, 150, "int Machine::getLastKnownVersion()"},
        {"sender", [](Machine& x) { return x.getSenderVersion(); }, 90, "int Machine::getSenderVersion()"},
        {"the stream's peer", [](Machine&) { return current_peer_version(); }, 150,
         "int Machine::getLastKnownVersion()"},
    };
    // current_peer_version() takes no machine, so m has to be made the current peer before the
    // third case runs.
    ScopedPeer peer(&m);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so the text holds exactly one lock and release.
        ScopedLogCapture cap(D_LOCKING, 0);
        EXPECT_EQ(c.read(m), c.version);
        EXPECT_EQ(cap.text(), protocol_read_traces(c.fn));
    }
    EXPECT_EQ(m.sub_type(), QX_MACHINE);
}

// A machine is one configuration object with one reference count.
TEST(Machine, IsAConfigurationObjectWithOneCount) {
    auto* m = new Machine("node1");
    // The same object seen through its base class: references taken through m must show in inUse()
    // and in the Context count.
    QxConfig* as_config = m;
    EXPECT_EQ(as_config->getMyName(), "node1");
    EXPECT_FALSE(as_config->inUse());
    m->get_ref("test");
    m->get_ref("test");
    EXPECT_TRUE(as_config->inUse());
    EXPECT_EQ(static_cast<Context*>(as_config)->display_ref(), 2);
    as_config->init("node2");   // the name follows init until the machine is registered
    EXPECT_EQ(m->name(), "node2");
    m->rel_ref("test");
    m->rel_ref("test");
}

TEST(Machine, DaemonEndpoints) {
    Machine m("node1");
    EXPECT_EQ(m.daemonPort(DaemonKind::Schedd), 0);
    m.setDaemonPort(DaemonKind::Schedd, 19605);
    m.setDaemonPath(DaemonKind::Negotiator, "/tmp/cm.socket");
    EXPECT_EQ(m.daemonPort(DaemonKind::Schedd), 19605);
    EXPECT_EQ(m.daemonPort(DaemonKind::Startd), 0);
    EXPECT_EQ(std::string(m.daemonPath(DaemonKind::Negotiator).c_str()), "/tmp/cm.socket");
    EXPECT_TRUE(m.daemonPath(DaemonKind::Schedd).empty());
    // Count is no daemon of its own, and asking for its port gives 0 just as an unset port does.
    EXPECT_EQ(m.daemonPort(DaemonKind::Count), 0);
}

TEST(TransActionCounter, CountsByTypeAndIgnoresUnknownTypes) {
    TransActionCounter c;
    EXPECT_EQ(c.incrData(TransActionCounter::kReceived), 1);
    // Returns 2 because kReceived and 2 are the same type, already counted once on the line above.
    EXPECT_EQ(c.incrData(2), 2);
    EXPECT_EQ(c.incrData(3), 1);
    // 4 and -1 lie outside the counted types, so they yield -1 and leave the other counts alone.
    EXPECT_EQ(c.incrData(4), -1);
    EXPECT_EQ(c.incrData(-1), -1);
    EXPECT_EQ(c.getData(2), 2);
    EXPECT_EQ(c.getData(3), 1);
    EXPECT_EQ(c.getData(0), 0);
    EXPECT_EQ(c.getData(9), -1);
    c.reset();
    EXPECT_EQ(c.getData(2), 0);
}

// Counts its living objects, so the test can tell whether queueTransaction() deleted one.
class Nothing : public OutboundTransAction {
public:
    static inline int live = 0;
    Nothing() : OutboundTransAction(67, 1) { ++live; }
    ~Nothing() override { --live; }
    void do_command() override {}
};

TEST(Machine, WithoutAQueueFactoryATransactionIsNotQueued) {
    Machine::set_queue_factory(nullptr);
    Machine m("node1");
    EXPECT_EQ(m.queue(DaemonKind::Master), nullptr);
    Nothing::live = 0;
    EXPECT_EQ(m.queueTransaction(DaemonKind::Master, new Nothing), 0);
    EXPECT_EQ(Nothing::live, 0);   // nobody held it: deleted
    // This one lives on the stack, so a delete would be an error. The reference taken next is what
    // tells queueTransaction() to leave it alone.
    Nothing kept;
    kept.get_ref("test");
    EXPECT_EQ(m.queueTransaction(DaemonKind::Master, &kept), 0);
    EXPECT_EQ(Nothing::live, 1);   // a held one stays its holder's
}

TEST(DaemonSettings, FromAConfiguration) {
    // mkdtemp() writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/qx-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/cluster.cfg";
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // load_files() finds all of it on disk.
    std::ofstream(file) << "QUORX_ADMIN = ops, admin\n"
                           "COMM = /var/quorx/comm\n"
                           "NEGOTIATOR_STREAM_PORT = 19614\n"
                           "MACHINE_AUTHENTICATE = true\n"
                           "CENTRAL_MANAGER_LIST = localhost\n"
                           "MUNGE_SOCKET = /var/quorx/munge.socket\n"
                           "localhost: type = machine\n"
                           "node9: type = machine\n"
                           "    alias = 127.0.0.2\n";
    ConfigStore store;
    ConfigStatus st = store.load_files({string(file.c_str())});
    ASSERT_TRUE(st.ok());
    ::unsetenv("QUORX_MUNGE_SOCKET");
    // QUORX_MUNGE_SOCKET takes precedence over the file's MUNGE_SOCKET, as the end of this test
    // shows, so it had to be unset before this call.
    DaemonSettings s = DaemonSettings::from_config(*store.current());
    EXPECT_EQ(s.port(DaemonKind::Negotiator), 19614);
    // The file sets no collector port, so this is the default.
    EXPECT_EQ(s.port(DaemonKind::Collector), 9612);
    EXPECT_EQ(std::string(s.comm_dir.c_str()), "/var/quorx/comm");
    EXPECT_TRUE(s.machine_authenticate);
    // The list "ops, admin" is split at the comma and the blank after it is dropped; otherwise "
    // admin" would not match.
    EXPECT_TRUE(s.is_administrator("admin"));
    EXPECT_FALSE(s.is_administrator("alice"));
    EXPECT_EQ(std::string(s.munge_socket.c_str()), "/var/quorx/munge.socket");
    ASSERT_EQ(s.machines.size(), 2u);
    const ConfiguredMachine* local = s.find("localhost");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->lookup_names, std::vector<string>{string("localhost")});
    const ConfiguredMachine* n9 = s.machine_for_address("127.0.0.2");
    // 127.0.0.2 is loopback: it is the local machine, whatever node9 lists.
    ASSERT_NE(n9, nullptr);
    EXPECT_EQ(std::string(n9->name.c_str()), std::string(s.local_machine.c_str()));
    EXPECT_EQ(std::string(s.local_machine.c_str()), "localhost");
    ::setenv("QUORX_MUNGE_SOCKET", "/run/private/munge.socket", 1);
    EXPECT_EQ(std::string(DaemonSettings::from_config(*store.current()).munge_socket.c_str()),
              "/run/private/munge.socket");
    ::unsetenv("QUORX_MUNGE_SOCKET");
    std::remove(file.c_str());
    ::rmdir(tmpl);
}

// Regression: every program resolved every configured name at start, so a
// slow name server stalled even qxstatus. Names are looked up only when a
// connection's address must be matched, until one matches, once each.
std::vector<std::string> g_lookups;
// Records every host it is asked for and knows an address only for far2-alt, so a search has to go
// on past the names before it.
std::vector<string> counting_resolver(const char* host) {
    g_lookups.push_back(host);
    if (std::string(host) == "far2-alt") return {string("192.0.2.9")};
    return {};
}

TEST(DaemonSettings, NamesAreResolvedOnlyWhenAnAddressMustBeMatched) {
    char tmpl[] = "/tmp/qx-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/cluster.cfg";
    std::ofstream(file) << "CENTRAL_MANAGER_LIST = localhost\n"
                           "localhost: type = machine\n"
                           "node9: type = machine\n    alias = 127.0.0.2\n"
                           "far1: type = machine\n"
                           "far2: type = machine\n    alias = far2-alt\n";
    ConfigStore store;
    ASSERT_TRUE(store.load_files({string(file.c_str())}).ok());
    g_lookups.clear();
    // Swapped in before from_config(), so that a lookup made while the settings are built would be
    // counted too.
    HostAddressResolver saved = set_host_address_resolver(&counting_resolver);
    DaemonSettings s = DaemonSettings::from_config(*store.current());
    EXPECT_EQ(std::string(s.local_machine.c_str()), "localhost");
    EXPECT_TRUE(g_lookups.empty()) << g_lookups.size() << " names resolved at start";
    EXPECT_NE(s.machine_for_address("127.0.0.2"), nullptr);
    EXPECT_TRUE(g_lookups.empty()) << "loopback needs no lookup";
    const ConfiguredMachine* far = s.machine_for_address("192.0.2.9");
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(std::string(far->name.c_str()), "far2");
    // In the machines' order (by name), up to the one that matches.
    EXPECT_EQ(g_lookups, (std::vector<std::string>{"far1", "far2", "far2-alt"}));
    // The repeated question is answered from the results already kept, so the list stays at three
    // names.
    EXPECT_EQ(s.machine_for_address("192.0.2.9"), far);
    EXPECT_EQ(g_lookups.size(), 3u) << "each name once";
    set_host_address_resolver(saved);
    std::remove(file.c_str());
    ::rmdir(tmpl);
}

}  // namespace
