// The opening of every connection: the sender's credential, the protocol header and the transaction number.
#pragma once

#include <string>

#include "stream/Protocol.h"
#include "stream/QxStream.h"

// Wire form (docs/wire.md, "Connection opening"): the credential as an XDR
// string, the seven words of Protocol, the transaction number; the
// transaction's own data follows in the same record.
class TransactionHeader {
public:
    // A credential longer than this is refused before it is read.
    static constexpr int kMaxCredentialBytes = 4096;

    // Reads or writes the three parts in the stream's direction; 0 on a
    // stream error or a credential beyond the limit.
    [[nodiscard]] int route(QxStream& s);

    // The protocol versions this side speaks: the oldest whose forms the
    // code still reads, up to its own. A peer announcing another is refused.
    static constexpr int kOldestVersion = 80;
    static bool version_spoken(int version) {
        return version >= kOldestVersion && version <= kCurrentProtocolVersion;
    }

    // What the credential of a transaction carries, so that a credential
    // made for one transaction number cannot open another.
    static std::string payload_for(int number);

    std::string credential;
    Protocol protocol;
    int number = 0;
};
