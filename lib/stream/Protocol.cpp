// Transaction header.
#include "stream/Protocol.h"

#include "stream/NetStream.h"

// Routes the header words in wire order and stops at the first failure, leaving later fields
// unchanged.
int Protocol::route(NetStream& s) {
    int* fields[] = {&kind, &version, &sender_version, &peer_version, &reserved1, &reserved2, &socket_type};
    for (int* f : fields)
        if (!s.route(*f)) return 0;
    return 1;
}
