// Accepted connections waiting for their first record, read on one thread so that none holds a connection thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// A connection waits here until its first record, which carries the
// opening (credential, protocol header, number) and the request, is in
// whole, or kMaxBytes of it are, or until its deadline. Only then does a
// connection thread take it, so a connection that is idle, trickles its
// bytes or stalls after its credential costs a descriptor and no thread.
//
// The connections of the TCP listeners and those of the Unix-domain socket
// wait in two sets with limits of their own, in all and per peer (an
// address; a uid on the Unix-domain socket). A connection past a limit is
// never turned away: the oldest waiting connection of its peer goes
// instead, or, when the set is full, the oldest of the peer that has the
// most (unless its record is in by then: it is served, and the next one
// goes). A client that sends its opening at once, as the commands and the
// daemons do, is therefore not crowded out by peers that hold connections
// open, from however many addresses.
//
// Lock: mu_ guards the waiting connections; a leaf. The hook runs with mu_
// released, on the reader's thread or on the thread that called add().
class OpeningReader {
public:
    static constexpr size_t kMaxBytes = 64 * 1024;
    // Connections about to go that add() reads first, at most.
    static constexpr int kLookAhead = 8;

    enum class Set { Tcp = 0, Unix = 1 };
    enum class End {
        Ready,     // the first record is in (or kMaxBytes of it)
        Expired,   // the deadline passed first
        Closed,    // the peer closed or failed first
        PeerFull,  // its peer had the most waiting, and it was the peer's oldest
        SetFull,   // its set was full, its peer had the most, and it was the peer's oldest
        Stopped,   // the reader stops
    };
    struct Limits {
        int total = 512;
        int per_peer = 64;
    };
    struct Connection {
        int fd = -1;
        Set set = Set::Tcp;
        std::string peer;
        sockaddr_storage from{};
        std::string bytes;   // of the first record so far, its marks included
        bool received = false;
        void* tag = nullptr;   // the caller's own (its listener), given back
    };
    // Gets every connection that stops waiting, with why; it owns the
    // descriptor from then on.
    using Hook = std::function<void(Connection&, End)>;

    explicit OpeningReader(Hook hook);
    ~OpeningReader();
    OpeningReader(const OpeningReader&) = delete;
    OpeningReader& operator=(const OpeningReader&) = delete;

    // Takes an accepted connection: reads what has arrived, and lets it
    // wait for the rest until `wait_ms` from now. False when the reader
    // cannot take it (stopped, or no thread): the caller keeps the descriptor.
    bool add(Connection c, int wait_ms, const Limits& limits);
    // Ends every waiting connection (End::Stopped) and the thread; no
    // connection is taken afterwards.
    void stop();

    int waiting() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        Connection c;
        Clock::time_point deadline;
        uint64_t seq = 0;
        unsigned mark_have = 0;    // bytes of the next fragment mark read
        uint32_t frag_left = 0;    // bytes of the current fragment still to come
        bool last = false;         // the current fragment ends the record
        bool complete = false;
    };
    struct PerSet {
        std::map<uint64_t, int> by_age;                      // seq -> fd
        std::map<std::string, std::set<uint64_t>> by_peer;   // peer -> seqs
    };

    // Reads without blocking what has arrived; true when the connection is
    // done waiting, with why.
    static bool read_some(Waiting& w, End* end);
    void run();
    bool start_locked();
    // Caller holds mu_. Takes `fd` out of the sets (and the poll set).
    Waiting take_locked(int fd);
    // Caller holds mu_. The connection to end so that one more of `peer` may wait; -1 when none must.
    int victim_locked(Set set, const std::string& peer, const Limits& limits) const;

    Hook hook_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    mutable std::mutex mu_;
    std::map<int, Waiting> by_fd_;
    PerSet sets_[2];
    uint64_t next_seq_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};
