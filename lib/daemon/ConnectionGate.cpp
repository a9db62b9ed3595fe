// Connection counts per peer and state.
#include "daemon/ConnectionGate.h"

bool ConnectionGate::admit(const std::string& peer, const Limits& limits, const char** why) {
    std::lock_guard<std::mutex> g(mu_);
    if (unauthenticated_ >= limits.unauthenticated) {
        if (why) *why = "too many connections await their credential";
        return false;
    }
    int& mine = by_peer_[peer];
    if (mine >= limits.unauthenticated_per_peer) {
        if (mine == 0) by_peer_.erase(peer);
        if (why) *why = "too many connections from this peer await their credential";
        return false;
    }
    ++mine;
    ++unauthenticated_;
    return true;
}

bool ConnectionGate::authenticate(const std::string& peer, const Limits& limits) {
    std::lock_guard<std::mutex> g(mu_);
    drop_unauthenticated(peer);
    if (authenticated_ >= limits.authenticated) return false;
    ++authenticated_;
    return true;
}

void ConnectionGate::release(const std::string& peer, bool authenticated) {
    std::lock_guard<std::mutex> g(mu_);
    if (authenticated) {
        if (authenticated_ > 0) --authenticated_;
    } else {
        drop_unauthenticated(peer);
    }
}

void ConnectionGate::drop_unauthenticated(const std::string& peer) {
    auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return;
    if (--it->second <= 0) by_peer_.erase(it);
    if (unauthenticated_ > 0) --unauthenticated_;
}

int ConnectionGate::unauthenticated() const {
    std::lock_guard<std::mutex> g(mu_);
    return unauthenticated_;
}

int ConnectionGate::authenticated() const {
    std::lock_guard<std::mutex> g(mu_);
    return authenticated_;
}
