// Peer identity from the connection: address matching, the user a request names, descriptions, the opening's bounds.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "daemon/DaemonSettings.h"
#include "daemon/PeerIdentity.h"
#include "daemon/TransactionHeader.h"
#include "daemon/UserNameCache.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

namespace {

// Checks what a daemon concludes about the other end of a connection: the configured machine
// behind an address, the uids that count as daemons, the user a request may name, the text that
// describes a peer, and the opening record it accepts. cluster() builds its settings in memory,
// and each test gets its own copy to alter. The header test encodes into a MemoryFileDesc and
// decodes the same bytes again, whole and cut short. The user name tests hand the cache a lookup
// function that counts its calls, so they can tell a kept name from one read again.
DaemonSettings cluster() {
    DaemonSettings s;
    s.local_machine = "cm1";
    s.machines = {{"cm1", {"10.0.0.1"}}, {"node2", {"10.0.0.2", "fd00::2"}}, {"node3", {}}};
    s.administrators = {"admin", "ops"};
    s.daemon_user = "quorx";
    s.daemon_uid = 500;
    return s;
}

TEST(DaemonSettings, MachineForAddress) {
    DaemonSettings s = cluster();
    struct Case {
        const char* name;
        const char* address;
        const char* machine;   // null: no configured machine
    };
    const Case kCases[] = {
        {"IPv4 loopback is the local machine", "127.0.0.1", "cm1"},
        {"all of 127/8 is loopback", "127.45.6.7", "cm1"},
        {"IPv6 loopback", "::1", "cm1"},
        {"a listed address", "10.0.0.2", "node2"},
        {"a listed IPv6 address", "fd00::2", "node2"},
        {"the local machine's own address", "10.0.0.1", "cm1"},
        {"an address nobody lists", "10.0.0.9", nullptr},
        {"128.0.0.1 is no loopback", "128.0.0.1", nullptr},
        {"not an address", "node2", nullptr},
        {"empty", "", nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const ConfiguredMachine* m = s.machine_for_address(c.address);
        if (c.machine == nullptr) {
            EXPECT_EQ(m, nullptr);
        } else {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(std::string(m->name.c_str()), c.machine);
        }
    }
    // Loopback is resolved through the local machine's name, so a name that is not among the
    // machines gives null and not some other entry.
    s.local_machine = "unlisted";
    EXPECT_EQ(s.machine_for_address("127.0.0.1"), nullptr);
}

TEST(DaemonSettings, SocketAddressesReadAsNumbersAndMappedIPv4AsIPv4) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.0.0.2", &mapped.sin6_addr), 1);
    EXPECT_EQ(std::string(numeric_address(reinterpret_cast<sockaddr*>(&mapped)).c_str()), "10.0.0.2");
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
    DaemonSettings s = cluster();
    const ConfiguredMachine* m = s.machine_for_address(reinterpret_cast<sockaddr*>(&mapped));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->name.c_str()), "cm1");
    // A family that is neither IPv4 nor IPv6 has no numeric address, and an empty address matches
    // no machine.
    sockaddr unknown{};
    unknown.sa_family = AF_UNIX;
    EXPECT_TRUE(numeric_address(&unknown).empty());
    EXPECT_EQ(s.machine_for_address(&unknown), nullptr);
}

TEST(DaemonSettings, DaemonUids) {
    DaemonSettings s = cluster();
    EXPECT_TRUE(s.is_daemon_uid(0));
    EXPECT_TRUE(s.is_daemon_uid(500));
    EXPECT_FALSE(s.is_daemon_uid(501));
    // The value -1 means that no uid is known, so it must not pass as a daemon's.
    EXPECT_FALSE(s.is_daemon_uid(static_cast<uid_t>(-1)));
    // With no daemon uid and a user name that should not exist, 500 no longer counts, while root
    // still does.
    s.daemon_uid = static_cast<uid_t>(-1);
    s.daemon_user = "no-such-user-here";
    EXPECT_FALSE(s.is_daemon_uid(500));
    EXPECT_TRUE(s.is_daemon_uid(0));
}

TEST(PeerIdentity, RequestsNameTheirOwnUserUnlessAnAdministrator) {
    DaemonSettings s = cluster();
    struct Case {
        const char* name;
        const char* peer_user;
        const char* named;
        int rc;
    };
    // An empty peer user is refused even when the request names nobody. Plain equality would let
    // those two empty strings match and accept a peer whose uid has no name.
    const Case kCases[] = {
        {"own user", "alice", "alice", 0},
        {"another user", "alice", "bob", -1},
        {"an administrator for another user", "ops", "bob", 0},
        {"an administrator for itself", "admin", "admin", 0},
        {"no name for the uid", "", "bob", -1},
        {"no name for the uid, naming nobody", "", "", -1},
        {"naming nobody", "alice", "", -1},
        {"a null name", "alice", nullptr, -1},
        {"names compare exactly", "alice", "Alice", -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        PeerIdentity p;
        p.uid = 1000;
        p.user = c.peer_user;
        p.address = "10.0.0.2";
        p.port = 4000;
        ScopedLogCapture cap(D_ALWAYS, 0);
        EXPECT_EQ(check_request_user(p, c.named, s), c.rc);
        // A refusal logs where the peer is, while an accepted request must log nothing.
        if (c.rc != 0) {
            EXPECT_NE(cap.text().find("at 10.0.0.2 port 4000"), std::string::npos) << cap.text();
        } else {
            EXPECT_TRUE(cap.text().empty());
        }
    }
}

TEST(PeerIdentity, Descriptions) {
    Machine m("node2");
    struct Case {
        const char* name;
        PeerIdentity id;
        const char* text;
    };
    PeerIdentity tcp;
    tcp.uid = 1000;
    tcp.user = "alice";
    tcp.address = "10.0.0.2";
    tcp.port = 4000;
    tcp.machine = &m;
    tcp.configured_machine = true;
    // Starts as a copy of the TCP peer and then loses its machine, uid and user. Address and port
    // stay, since the connection gives them without a credential.
    PeerIdentity unknown = tcp;
    unknown.machine = nullptr;
    unknown.uid = static_cast<uid_t>(-1);
    unknown.user = "";
    // configured_machine keeps its default, which adds "(not configured)" to the text, and without
    // a user name the uid stands alone.
    PeerIdentity local;
    local.transport = PeerIdentity::Transport::Unix;
    local.uid = 7;
    local.pid = 99;
    local.machine = &m;
    const Case kCases[] = {
        {"tcp", tcp, "user alice (uid 1000) at 10.0.0.2 port 4000 on machine node2"},
        {"before the credential", unknown, "unauthenticated peer at 10.0.0.2 port 4000"},
        {"unix, unconfigured", local, "uid 7 on the Unix-domain socket (pid 99) on machine node2 (not configured)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(c.id.describe().c_str()), c.text);
    }
    EXPECT_EQ(PeerIdentity::current(), nullptr);
    {
        ScopedPeerIdentity a(&tcp);
        {
            ScopedPeerIdentity b(&local);
            EXPECT_EQ(PeerIdentity::current(), &local);
        }
        // The inner scope puts back the identity it found, not null, so nested scopes unwind in
        // order.
        EXPECT_EQ(PeerIdentity::current(), &tcp);
    }
    EXPECT_EQ(PeerIdentity::current(), nullptr);
}

// The opening on the wire: round trip, a credential beyond the limit, every truncation.
TEST(TransactionHeader, WireForm) {
    TransactionHeader h;
    h.credential = "MUNGE:abc";
    h.number = 147;
    h.protocol.peer_version = 150;
    MemoryFileDesc out;
    QxStream w(&out);
    w.encode();
    ASSERT_TRUE(h.route(w));
    ASSERT_TRUE(w.endofrecord(TRUE));
    // The nine credential bytes follow a four-byte length and are padded to twelve, as XDR works
    // in units of four. That makes 4 + 16 + 28 + 4 = 52 bytes.
    const std::vector<uint8_t> wire = out.output();
    // mark, "MUNGE:abc" (4 + 12), seven words, the number
    ASSERT_EQ(wire.size(), 4u + 16u + 28u + 4u);

    MemoryFileDesc in(wire);
    QxStream r(&in);
    r.decode();
    TransactionHeader back;
    ASSERT_TRUE(back.route(r));
    EXPECT_EQ(back.credential, "MUNGE:abc");
    EXPECT_EQ(back.number, 147);
    EXPECT_EQ(back.protocol.version, kCurrentProtocolVersion);
    EXPECT_EQ(back.protocol.peer_version, 150);

    // Tries every length from 0 to 51. Each one lacks at least the last byte of the number, so
    // decoding has to fail.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> part(wire.begin(), wire.begin() + static_cast<long>(cut));
        MemoryFileDesc pin(part);
        QxStream pr(&pin);
        pr.decode();
        TransactionHeader t;
        EXPECT_FALSE(t.route(pr));
    }

    TransactionHeader big;
    // One byte beyond the limit, which the sending side refuses as well.
    big.credential.assign(TransactionHeader::kMaxCredentialBytes + 1, 'x');
    MemoryFileDesc bout;
    QxStream bw(&bout);
    bw.encode();
    EXPECT_FALSE(big.route(bw));
    // A peer that claims a longer credential is refused before its bytes are read.
    std::vector<uint8_t> claim = {0x80, 0, 0, 8, 0, 0, 0x10, 0x01, 'x', 'x', 'x', 'x'};
    MemoryFileDesc cin(claim);
    QxStream cr(&cin);
    cr.decode();
    TransactionHeader t;
    EXPECT_FALSE(t.route(cr));
    EXPECT_NE(TransactionHeader::payload_for(31), TransactionHeader::payload_for(147));
}

// A name is looked up once while the watched file stands; any change to it
// (rewritten in place, replaced by a rename, removed) makes the next lookup
// read the database again, so that a renamed user is never named wrongly.
TEST(UserNameCache, KeepsNamesUntilTheFileChanges) {
    char dir[] = "/tmp/qx_names_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/passwd";
    std::map<uid_t, std::string> db{{1000, "alice"}};
    int lookups = 0;
    // The function reads db through a reference, so a rename made there is visible to the next
    // real lookup. A uid that is not in db gives an empty name.
    UserNameCache cache(file, [&](uid_t u) {
        ++lookups;
        auto it = db.find(u);
        return it == db.end() ? std::string() : it->second;
    });
    auto write = [&](const std::string& path, const char* text) { std::ofstream(path) << text; };
    write(file, "alice:x:1000\n");

    EXPECT_EQ(cache.name_of(1000), "alice");
    EXPECT_EQ(cache.name_of(1000), "alice");
    EXPECT_EQ(cache.name_of(4242), "");
    EXPECT_EQ(cache.name_of(4242), "");
    // Four calls but two lookups, one for each uid: the empty answer for 4242 is kept just like a
    // name.
    EXPECT_EQ(lookups, 2) << "a name, or the lack of one, is read once";

    struct Case {
        const char* name;
        std::function<void()> change;
        const char* renamed;
    };
    const Case kCases[] = {
        {"rewritten in place, longer", [&] { write(file, "carol:x:1000\nbob:x:1001\n"); }, "carol"},
        {"same length, another time", [&] {
             write(file, "dave0:x:1000\nbob:x:1001\n");
             // The new text is as long as the old one, so only the modification time can give the
             // change away. It is set to a fixed value here, so the case does not depend on the
             // clock's resolution; UTIME_OMIT leaves the access time alone.
             timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         }, "dave0"},
        {"replaced by a rename", [&] {
             // Written beside the watched file and then moved over it, so the path now leads to a
             // different file of the same length.
             write(file + ".new", "erin0:x:1000\nbob:x:1001\n");
             ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
         }, "erin0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Changing db alone does not reach the cache; the file change that follows is what makes
        // it look again.
        db[1000] = c.renamed;
        c.change();
        const int before = lookups;
        EXPECT_EQ(cache.name_of(1000), c.renamed);
        EXPECT_EQ(cache.name_of(1000), c.renamed);
        // Two calls after the change cost one lookup: the first reads the new name and the second
        // finds it kept.
        EXPECT_EQ(lookups, before + 1);
    }

    // Without the file there is nothing to judge a kept name by.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    const int before = lookups;
    db[1000] = "frank";
    EXPECT_EQ(cache.name_of(1000), "frank");
    EXPECT_EQ(cache.name_of(1000), "frank");
    // Both calls had to look up, since nothing is kept while the file is gone.
    EXPECT_EQ(lookups, before + 2);
    ::rmdir(dir);
}

// Names from a directory service behind the same database change without
// the file: none is kept past its age.
TEST(UserNameCache, NamesAgeOut) {
    int lookups = 0;
    // The final 0 is the age limit, so a name is already too old at the next call, although the
    // test does nothing to the watched path.
    UserNameCache cache("/", [&](uid_t) { ++lookups; return std::string("alice"); }, 0);
    cache.name_of(1000);
    cache.name_of(1000);
    EXPECT_EQ(lookups, 2);
}

}  // namespace
