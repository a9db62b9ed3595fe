// XDR record streams over a file descriptor: NetStream and NetRecordStream.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "thread/SynchronizationEvent.h"
#include "util/String.h"

class FileDesc;

// 64-bit integers on the wire: the high word, then the low word (XDR ints).
bool_t qx_linux_xdr_int64_t(XDR* xdrs, int64_t* v);

// Decodes `len` opaque bytes and their padding, as xdr_opaque does, but
// reads the padding into the caller's stack: xdr_opaque reads it into one
// static buffer, which connection threads decoding at once write together.
bool_t qx_xdr_opaque_decode(XDR* xdrs, char* buf, u_int len);

// A stream owns one XDR handle; its direction (encode, decode, free) is the
// handle's operation. All route members answer 1 on success and 0 on failure.
// A stream belongs to the one thread that runs its transaction.
class NetStream : public SynchronizationEvent {
public:
    // Longest text a peer may send in one string.
    static constexpr int64_t kMaxStringBytes = 8 << 20;

    NetStream();
    ~NetStream() override;

    void post_ready() override {}
    virtual int get_fd();

    XDR* xdrs() { return &xdr_; }
    bool has_handle() const { return has_handle_; }
    xdr_op direction() const { return xdr_.x_op; }
    bool encoding() const { return xdr_.x_op == XDR_ENCODE; }
    bool decoding() const { return xdr_.x_op == XDR_DECODE; }
    void encode() { xdr_.x_op = XDR_ENCODE; }
    void decode() { xdr_.x_op = XDR_DECODE; }

    // Ends the record being written (flush: send it now).
    bool_t endofrecord(bool_t flush);
    // Skips what is left of the record being read and moves to the next one.
    bool_t skiprecord();

    [[nodiscard]] int route(int& v);
    [[nodiscard]] int route(unsigned& v);
    [[nodiscard]] int route(int64_t& v);
    [[nodiscard]] int route(uint64_t& v);
    [[nodiscard]] int route(double& v);
    // XDR string form: length, bytes, padding. A decoded length beyond
    // kMaxStringBytes or beyond what the record can still hold fails.
    [[nodiscard]] int route(string& s);
    // Writes `s` in that form (an encoding stream).
    [[nodiscard]] int put(const string& s) { return encode_counted(s.c_str(), static_cast<u_int>(s.length())); }
    // The same form for a buffer of any bytes: a text stops at its first
    // NUL, a buffer keeps every byte.
    [[nodiscard]] int route_bytes(std::string& bytes);

    // The largest record a stream accepts from a peer unless told otherwise.
    static constexpr int64_t kDefaultMaxRecordBytes = int64_t(64) << 20;
    // Upper bound of the bytes the record being read can still deliver; used
    // to refuse counts and lengths no honest record could carry.
    virtual int64_t record_room() const { return kDefaultMaxRecordBytes; }

protected:
    // The length and the bytes with their padding; a decode refuses a
    // length as route(string&) says.
    int encode_counted(const char* data, u_int len);
    int decode_counted(std::vector<char>& buf);
    // Called after a record boundary was crossed while reading.
    virtual void record_started() {}
    // Called after a record was ended while writing.
    virtual void record_ended() {}

    XDR xdr_;
    bool has_handle_ = false;
};

// A record stream over a file-descriptor object (not owned; may be null, and
// then every transfer fails). Stream use reads and writes the descriptor;
// datagram use receives and sends with the peer address below.
class NetRecordStream : public NetStream {
public:
    enum Kind { STREAM, DATAGRAM };

    explicit NetRecordStream(FileDesc* fd, unsigned sendsize = 4096, unsigned recvsize = 4096,
                             Kind kind = STREAM);
    ~NetRecordStream() override;

    int get_fd() override;
    FileDesc* fileDesc() const { return fd_; }

    virtual int read(void* buf, unsigned len);
    virtual int recvfrom(void* buf, unsigned len);
    virtual int write(void* buf, unsigned len);
    virtual int send(void* buf, unsigned len);
    virtual int sendto(void* buf, unsigned len);

    // The XDR record layer's callbacks; the handle is the stream itself.
    // End of input (0 bytes) is reported as -1, a failed read.
    static int FileRead(void* handle, void* buf, int len);
    static int FileWrite(void* handle, void* buf, int len);
    static int FileRecvFrom(void* handle, void* buf, int len);
    static int FileSend(void* handle, void* buf, int len);

    const sockaddr_storage& peer_address() const { return peer_; }
    socklen_t peer_address_length() const { return peer_len_; }
    void set_peer_address(const sockaddr* addr, socklen_t len);

    // The largest record this stream accepts from a peer.
    void set_max_record_bytes(int64_t n) { max_record_bytes_ = n; }
    int64_t record_room() const override;

protected:
    void record_started() override;
    void record_ended() override;

private:
    FileDesc* fd_;
    unsigned recvsize_;
    sockaddr_storage peer_{};
    socklen_t peer_len_ = 0;
    int64_t pulled_ = 0;   // bytes handed to the record layer since the record began
    int64_t max_record_bytes_ = kDefaultMaxRecordBytes;
};
