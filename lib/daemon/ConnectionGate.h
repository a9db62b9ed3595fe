// Admission of connections: unauthenticated ones have small limits of their own, per peer and in total.
#pragma once

#include <map>
#include <mutex>
#include <string>

// A connection is admitted unauthenticated at accept time and becomes
// authenticated once its credential was found valid, so that clients which
// never present one cannot take the slots of daemons and users.
//
// Lock: mu_ guards every member; a leaf (nothing is called under it).
class ConnectionGate {
public:
    struct Limits {
        int authenticated = 256;          // connections served at once
        int unauthenticated = 128;        // awaiting their credential, in total
        int unauthenticated_per_peer = 16;
    };

    // At accept: true when `peer` may open one more unauthenticated
    // connection, else false with the reason.
    bool admit(const std::string& peer, const Limits& limits, const char** why);
    // The connection of `peer` presented a valid credential: it leaves the
    // unauthenticated counts; false (and released) when no authenticated
    // slot is left.
    bool authenticate(const std::string& peer, const Limits& limits);
    // The connection ends in whichever state it is.
    void release(const std::string& peer, bool authenticated);

    int unauthenticated() const;
    int authenticated() const;

private:
    void drop_unauthenticated(const std::string& peer);

    mutable std::mutex mu_;
    std::map<std::string, int> by_peer_;   // unauthenticated connections per peer
    int unauthenticated_ = 0;
    int authenticated_ = 0;
};
