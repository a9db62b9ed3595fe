// Admission of connections past their opening: authenticated ones are counted per user, the cluster's daemons apart.
#pragma once

#include <map>
#include <mutex>
#include <string>

// A connection whose first record is in goes to a connection thread (an
// opening) and becomes authenticated once its credential was found valid.
// Users' connections are bounded in all and per user, so that one user
// cannot take every connection thread; the connections of the cluster's
// own daemons (a daemon's credential from a configured machine) count
// apart and never against a user's.
//
// Lock: mu_ guards every member; a leaf (nothing is called under it).
class ConnectionGate {
public:
    struct Limits {
        int users = 256;      // users' connections served at once
        int per_user = 32;    // of them, one user's
        int daemons = 256;    // daemons' connections served at once
    };
    enum class Refusal { None, Users, User, Daemons };

    // A connection's opening goes to a thread.
    void opening();
    // The opening's credential was valid: it is served unless a limit is
    // reached, and then it is no longer counted at all.
    Refusal authenticate(const std::string& user, bool daemon, const Limits& limits);
    // An opening that was never authenticated ends.
    void opening_ends();
    // An authenticated connection ends.
    void release(const std::string& user, bool daemon);

    int openings() const;
    int authenticated() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, int> by_user_;
    int openings_ = 0;
    int users_ = 0;
    int daemons_ = 0;
};
