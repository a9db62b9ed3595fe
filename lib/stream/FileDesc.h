// A file descriptor that record streams read and write: socket, pipe or file.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

// Owns its descriptor unless built with own = false; closing is idempotent.
// Reads return what arrived (at most len bytes), 0 at end of input and -1 on
// error; writes return len when every byte went out, else -1. Interrupted
// calls are retried. Writes to a socket never raise SIGPIPE.
class FileDesc {
public:
    explicit FileDesc(int fd, bool own = true) : fd_(fd), own_(own) {}
    virtual ~FileDesc();
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    int fd() const { return fd_; }
    // Gives the descriptor up without closing it (a hand-over elsewhere).
    int release();
    virtual int close();

    virtual int read(void* buf, unsigned len);
    virtual int write(const void* buf, unsigned len);
    virtual int recvfrom(void* buf, unsigned len, int flags, sockaddr* from, socklen_t* fromlen);
    virtual int send(const void* buf, unsigned len, int flags);
    virtual int sendto(const void* buf, unsigned len, int flags, const sockaddr* to, socklen_t tolen);

    // Bytes that can still arrive, when the source knows (a memory buffer);
    // -1 when it cannot tell (sockets, pipes).
    virtual int64_t bytes_left() const { return -1; }

    // A record stream over this descriptor ended the record it wrote or
    // moved to the next one it reads (descriptors with per-record deadlines).
    virtual void record_boundary() {}

    // Both ends of a Unix stream socket pair; false with errno set on failure.
    static bool socketpair(FileDesc*& a, FileDesc*& b);

protected:
    FileDesc() : fd_(-1), own_(false) {}

private:
    int fd_;
    bool own_;
};
