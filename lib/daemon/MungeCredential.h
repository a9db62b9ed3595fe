// Credentials of the MUNGE service: made by the sender, decoded into the sender's uid and gid by the receiver.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/String.h"

// What a decoded credential says about its maker.
struct MungeIdentity {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string payload;
};

// The client library is loaded on first use, so that programs that never
// authenticate do not need it. Every call talks to the munged behind
// `socket` (null or empty: the library's default socket). A credential can
// be decoded once only (the service refuses replays) and only within its
// time to live.
class MungeCredential {
public:
    // Whether the client library could be loaded; the reason when not.
    static bool library_available(std::string* why = nullptr);
    // A credential of the calling process carrying `payload`. False with the
    // service's reason in `error`.
    static bool encode(const char* socket, const std::string& payload, std::string& credential,
                       std::string& error);
    // The maker's uid, gid and payload. False with the reason in `error`
    // for a credential that is malformed, forged, expired or replayed.
    static bool decode(const char* socket, const char* credential, MungeIdentity& out, std::string& error);
};
