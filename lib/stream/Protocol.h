// Protocol: the header that opens every transaction on a connection.
#pragma once

#include "stream/NetObject.h"
#include "stream/PeerVersion.h"

// Seven XDR ints, in this order; the transaction number follows as one more
// XDR int (see docs/wire.md).
class Protocol : public NetObject {
public:
    Protocol() = default;
    Protocol(int kind, int version, int sender_version, int peer_version, int reserved1, int reserved2,
             int socket_type)
        : kind(kind), version(version), sender_version(sender_version), peer_version(peer_version),
          reserved1(reserved1), reserved2(reserved2), socket_type(socket_type) {}

    // Reads or writes the seven words in the stream's direction.
    [[nodiscard]] int route(NetStream& s) override;

    int kind = 0;                                   // 0: a transaction follows
    int version = kCurrentProtocolVersion;          // the writer's protocol version
    int sender_version = kCurrentProtocolVersion;   // version of the program the record came from
    int peer_version = kNoPeerVersion;              // writer's last known version of the reader
    int reserved1 = 0;
    int reserved2 = 0;
    int socket_type = 1;                            // 1: stream connection
};
