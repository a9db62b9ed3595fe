// Several clusters on one host: daemons bound to their own loopback address, and peers told apart by it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon/DaemonSettings.h"
#include "daemon/NetSockets.h"

namespace {

// Two clusters' hosts on 127.0.0.2 and 127.0.0.3, this one the first.
DaemonSettings two_hosts() {
    DaemonSettings s;
    s.local_machine = "127.0.0.2";
    s.bind_address = "127.0.0.2";
    for (const char* name : {"127.0.0.2", "127.0.0.3"}) s.machines.push_back(ConfiguredMachine{name, {}});
    s.machines.push_back(ConfiguredMachine{"node", {"127.0.0.9"}});
    return s;
}

TEST(BindAddress, ALoopbackPeerIsTheMachineOfItsAddress) {
    const DaemonSettings s = two_hosts();
    struct Case {
        const char* from;
        const char* machine;   // null: none
    };
    const Case kCases[] = {
        {"127.0.0.3", "127.0.0.3"},   // the other cluster's host, by its name
        {"127.0.0.9", "node"},        // by a numeric alias
        {"127.0.0.2", "127.0.0.2"},
        {"127.0.0.1", "127.0.0.2"},   // any other loopback address: this machine
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.from);
        const ConfiguredMachine* m = s.machine_for_address(c.from);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(m->name.c_str()), c.machine);
    }
    // A host of one cluster binds to no address: all of loopback is itself.
    DaemonSettings one = two_hosts();
    one.bind_address = "";
    const ConfiguredMachine* m = one.machine_for_address("127.0.0.3");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->name.c_str()), "127.0.0.2");
}

TEST(BindAddress, ListenerAndConnectionUseTheirOwnAddresses) {
    std::string error;
    int port = 0;
    const int lfd = net::listen_tcp(0, 4, port, error, "127.0.0.2");
    ASSERT_GE(lfd, 0) << error;
    // Nothing answers on another loopback address at that port.
    EXPECT_LT(net::connect_tcp("127.0.0.4", port, 2000, error), 0);
    const int cfd = net::connect_tcp("127.0.0.2", port, 2000, error, "127.0.0.3");
    ASSERT_GE(cfd, 0) << error;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int afd = ::accept(lfd, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GE(afd, 0);
    EXPECT_EQ(std::string(numeric_address(reinterpret_cast<sockaddr*>(&from)).c_str()), "127.0.0.3");
    // A source that is no numeric address is refused, not ignored.
    EXPECT_LT(net::listen_tcp(0, 4, port, error, "not-an-address"), 0);
    EXPECT_LT(net::connect_tcp("127.0.0.2", port, 2000, error, "not-an-address"), 0);
    for (int fd : {afd, cfd, lfd}) ::close(fd);
}

}  // namespace
