// The connection opening on the wire.
#include "daemon/TransactionHeader.h"

#include <vector>

#include "util/String.h"

int TransactionHeader::route(QxStream& s) {
    if (s.encoding()) {
        if (credential.size() > static_cast<size_t>(kMaxCredentialBytes)) return 0;
        char* p = const_cast<char*>(credential.c_str());
        if (!xdr_string(s.xdrs(), &p, kMaxCredentialBytes)) return 0;
    } else if (s.decoding()) {
        // The length is refused beyond the limit before any byte is read.
        u_int len = 0;
        if (!xdr_u_int(s.xdrs(), &len) || len > static_cast<u_int>(kMaxCredentialBytes)) return 0;
        std::vector<char> buf(len + 1, '\0');
        if (!qx_xdr_opaque_decode(s.xdrs(), buf.data(), len)) return 0;
        credential.assign(buf.data());
    }
    if (!protocol.route(s)) return 0;
    return s.route(number);
}

std::string TransactionHeader::payload_for(int number) {
    return string::format("quorix transaction %d", number).c_str();
}
