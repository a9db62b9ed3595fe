// WireCapture: stands where a daemon listens and keeps the first transaction each connection carries, without its opening.
//
// A listener may also pass each connection on to the real daemon (a tap):
// the first record goes on whole, and whatever follows is relayed both
// ways, so that a command reads the daemon's answer and goes on to the
// transactions that follow it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/NetSockets.h"

namespace road {

// One captured transaction: its number and the bytes of its record after
// the opening (credential, protocol words, number): what a receiver's
// handler reads.
struct Captured {
    int number = 0;
    std::vector<uint8_t> payload;
};

class WireCapture {
public:
    WireCapture() = default;
    ~WireCapture() { stop(); }
    WireCapture(const WireCapture&) = delete;
    WireCapture& operator=(const WireCapture&) = delete;

    // Listens at `path` (or `port`); with `to_path` (or `to_port`) each
    // connection is passed on to the daemon listening there.
    bool listen_unix(const std::string& path, const std::string& to_path = "") {
        std::string err;
        ::unlink(path.c_str());
        int fd = net::listen_unix(path.c_str(), 16, err);
        if (fd >= 0) add(fd, Upstream{to_path, 0});
        return fd >= 0;
    }
    bool listen_tcp(int port, int to_port = 0) {
        std::string err;
        int bound = 0;
        int fd = net::listen_tcp(port, 16, bound, err);
        if (fd >= 0) add(fd, Upstream{"", to_port});
        return fd >= 0;
    }
    void start() {
        thread_ = std::thread([this] { serve(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (std::thread& t : relays_) t.join();
        relays_.clear();
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }
    // Everything captured so far, in arrival order.
    std::vector<Captured> taken() {
        std::lock_guard<std::mutex> g(lock_);
        return captured_;
    }

    // Splits one record's payload into the opening's number and what
    // follows; a session (306) is opened up to its first transaction.
    static bool parse_opening(const std::vector<uint8_t>& rec, Captured& c) {
        size_t at = 0;
        auto word = [&](uint32_t& w) {
            if (at + 4 > rec.size()) return false;
            w = uint32_t(rec[at]) << 24 | uint32_t(rec[at + 1]) << 16 | uint32_t(rec[at + 2]) << 8 | rec[at + 3];
            at += 4;
            return true;
        };
        uint32_t len = 0, w = 0;
        if (!word(len) || len > 4096) return false;
        at += (len + 3) & ~3u;
        for (int i = 0; i < 7; ++i)
            if (!word(w)) return false;
        uint32_t number = 0;
        if (!word(number)) return false;
        if (number == 306) {
            for (int i = 0; i < 7; ++i)
                if (!word(w)) return false;
            if (!word(number)) return false;
        }
        c.number = static_cast<int>(number);
        c.payload.assign(rec.begin() + long(at), rec.end());
        return true;
    }

private:
    struct Upstream {
        std::string path;
        int port = 0;
        bool none() const { return path.empty() && port == 0; }
    };

    void add(int fd, Upstream to) {
        fds_.push_back(fd);
        upstream_[fd] = std::move(to);
    }

    void serve() {
        while (!stop_) {
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(p.data(), p.size(), 100) <= 0) continue;
            for (const pollfd& x : p) {
                if (!(x.revents & POLLIN)) continue;
                int c = ::accept(x.fd, nullptr, nullptr);
                if (c < 0) continue;
                const Upstream& to = upstream_[x.fd];
                if (to.none()) {
                    take(c, nullptr);
                    ::close(c);
                } else {
                    relays_.emplace_back([this, c, to] { relay(c, to); });
                }
            }
        }
    }
    // Reads and keeps the first record of `c`; its bytes as sent, marks
    // included, in `raw` when asked.
    bool take(int c, std::vector<uint8_t>* raw) {
        std::vector<uint8_t> rec;
        Captured got;
        if (!read_record(c, rec, raw)) return false;
        if (parse_opening(rec, got)) {
            std::lock_guard<std::mutex> g(lock_);
            captured_.push_back(std::move(got));
        }
        return true;
    }
    // The first record to the daemon, then both ways until either side
    // ends or nothing moves for 10 s.
    void relay(int c, const Upstream& to) {
        std::vector<uint8_t> raw;
        std::string err;
        int d = -1;
        if (take(c, &raw))
            d = to.path.empty() ? net::connect_tcp("127.0.0.1", to.port, 2000, err) : net::connect_unix(to.path.c_str(), 2000, err);
        if (d >= 0 && write_all(d, raw.data(), raw.size())) {
            uint8_t buf[16384];
            for (;;) {
                pollfd p[2] = {{c, POLLIN, 0}, {d, POLLIN, 0}};
                if (::poll(p, 2, 10000) <= 0) break;
                bool ended = false;
                for (int i = 0; i < 2 && !ended; ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                    ended = n <= 0 || !write_all(p[1 - i].fd, buf, static_cast<size_t>(n));
                }
                if (ended) break;
            }
        }
        if (d >= 0) ::close(d);
        ::close(c);
    }
    static bool write_all(int fd, const uint8_t* buf, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, buf, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            buf += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    // The fragments of one record, within 5 s; the bytes as read in `raw`.
    static bool read_record(int fd, std::vector<uint8_t>& out, std::vector<uint8_t>* raw = nullptr) {
        for (;;) {
            uint8_t mark[4];
            if (!read_all(fd, mark, 4)) return false;
            if (raw) raw->insert(raw->end(), mark, mark + 4);
            const uint32_t m = uint32_t(mark[0]) << 24 | uint32_t(mark[1]) << 16 | uint32_t(mark[2]) << 8 | mark[3];
            const uint32_t len = m & 0x7fffffffu;
            if (out.size() + len > (64u << 20)) return false;
            const size_t at = out.size();
            out.resize(at + len);
            if (len > 0 && !read_all(fd, out.data() + at, len)) return false;
            if (raw) raw->insert(raw->end(), out.begin() + long(at), out.end());
            if (m & 0x80000000u) return true;
        }
    }
    static bool read_all(int fd, uint8_t* buf, size_t n) {
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return false;
            ssize_t r = ::recv(fd, buf, n, 0);
            if (r <= 0) return false;
            buf += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    std::vector<int> fds_;
    std::map<int, Upstream> upstream_;   // by listening descriptor; set before start()
    std::vector<std::thread> relays_;    // the serving thread's own until stop()
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Captured> captured_;
};

}  // namespace road
