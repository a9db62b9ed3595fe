// Connection counts per state and user.
#include "daemon/ConnectionGate.h"

void ConnectionGate::opening() {
    std::lock_guard<std::mutex> g(mu_);
    ++openings_;
}

ConnectionGate::Refusal ConnectionGate::authenticate(const std::string& user, bool daemon, const Limits& limits) {
    std::lock_guard<std::mutex> g(mu_);
    // The opening ends here whether or not the connection is admitted, so a refused caller must
    // call neither opening_ends nor release afterwards.
    if (openings_ > 0) --openings_;
    if (daemon) {
        if (daemons_ >= limits.daemons) return Refusal::Daemons;
        ++daemons_;
        return Refusal::None;
    }
    if (users_ >= limits.users) return Refusal::Users;
    // Looked up with find, so that a refused user gets no map entry. With per_user 32, the 32nd
    // connection is admitted and the 33rd refused.
    auto it = by_user_.find(user);
    if (it != by_user_.end() && it->second >= limits.per_user) return Refusal::User;
    ++by_user_[user];
    ++users_;
    return Refusal::None;
}

void ConnectionGate::opening_ends() {
    std::lock_guard<std::mutex> g(mu_);
    if (openings_ > 0) --openings_;
}

void ConnectionGate::release(const std::string& user, bool daemon) {
    std::lock_guard<std::mutex> g(mu_);
    if (daemon) {
        if (daemons_ > 0) --daemons_;
        return;
    }
    auto it = by_user_.find(user);
    // An unknown user changes no count, which keeps users_ equal to the sum of by_user_.
    if (it == by_user_.end()) return;
    if (--it->second <= 0) by_user_.erase(it);
    if (users_ > 0) --users_;
}

int ConnectionGate::openings() const {
    std::lock_guard<std::mutex> g(mu_);
    return openings_;
}

int ConnectionGate::authenticated() const {
    std::lock_guard<std::mutex> g(mu_);
    return users_ + daemons_;
}
