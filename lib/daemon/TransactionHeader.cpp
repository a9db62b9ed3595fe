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
        // xdr_string refuses a length beyond the limit before it reads the bytes.
        std::vector<char> buf(kMaxCredentialBytes + 1, '\0');
        char* p = buf.data();
        if (!xdr_string(s.xdrs(), &p, kMaxCredentialBytes)) return 0;
        credential.assign(p);
    }
    if (!protocol.route(s)) return 0;
    return s.route(number);
}

std::string TransactionHeader::payload_for(int number) {
    return string::format("quorix transaction %d", number).c_str();
}
