// Sends one failover transaction to a master as a daemon of the machine at SOURCE would:
//   master_failover_client SOURCE HOST PORT NUMBER [NAME [FIELD...]]
// The connection comes from SOURCE (a loopback address), the credential is
// this user's from QUORX_MUNGE_SOCKET; NAME is the record's first string,
// each FIELD after it an int when it is a number, else a string.
// Exits 0 when the record went out, 2 otherwise. For 15 it prints the
// answer's schedd names, one a line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/MungeCredential.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "stream/FileDesc.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "stream/Vector.h"

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const char* socket = std::getenv("QUORX_MUNGE_SOCKET");
    std::string err;
    int fd = net::connect_tcp(argv[2], std::atoi(argv[3]), 5000, err, argv[1]);
    if (fd < 0) {
        std::printf("cannot connect: %s\n", err.c_str());
        return 2;
    }
    FileDesc desc(fd);
    QxStream s(&desc);
    TransactionHeader h;
    h.number = std::atoi(argv[4]);
    if (!MungeCredential::encode(socket ? socket : "", TransactionHeader::payload_for(h.number), h.credential, err)) {
        std::printf("no credential: %s\n", err.c_str());
        return 2;
    }
    s.encode();
    if (!h.route(s)) return 2;
    if (argc > 5) {
        string name = argv[5];
        if (!s.route(name)) return 2;
    }
    for (int i = 6; i < argc; ++i) {
        char* end = nullptr;
        const long v = std::strtol(argv[i], &end, 10);
        if (end != argv[i] && *end == '\0') {
            int n = static_cast<int>(v);
            if (!s.route(n)) return 2;
        } else {
            string field = argv[i];
            if (!s.route(field)) return 2;
        }
    }
    if (!s.endofrecord(1)) return 2;
    std::printf("sent\n");
    if (h.number == 15) {
        s.decode();
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return 2;
        Vector<string> names(0, 5);
        const int ok = e->to_vector(names);
        Element::dispose(e);
        if (!ok) return 2;
        for (int i = 0; i < names.size(); ++i) std::printf("%s\n", names[i].c_str());
    }
    return 0;
}
