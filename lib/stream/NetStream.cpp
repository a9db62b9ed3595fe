// XDR record streams: record boundaries, scalar and string routes, descriptor callbacks.
#include "stream/NetStream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "log/Log.h"
#include "stream/FileDesc.h"

// Moves XDR records between routed values and a descriptor. A route call works on the XDR handle,
// whose operation decides whether the value is written or read; the record layer behind it calls
// the static File callbacks when it needs input or sends output, and these reach the descriptor
// through the stream's virtual transfer methods. The bytes pulled in are counted per record, and
// record_room turns that count into the bound that decode_counted applies to a length from the
// peer. A reader calls skiprecord between records, and a writer calls endofrecord after each one.
bool_t qx_linux_xdr_int64_t(XDR* xdrs, int64_t* v) {
    uint64_t u = static_cast<uint64_t>(*v);
    u_int hi = static_cast<u_int>(u >> 32);
    u_int lo = static_cast<u_int>(u & 0xffffffffu);
    if (!xdr_u_int(xdrs, &hi) || !xdr_u_int(xdrs, &lo)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) *v = static_cast<int64_t>((uint64_t(hi) << 32) | lo);
    return TRUE;
}

NetStream::NetStream() {
    // Until a derived constructor creates the record layer, the handle is all zeros and
    // has_handle_ is false, so endofrecord and skiprecord return FALSE without touching it.
    memset(&xdr_, 0, sizeof xdr_);
    xdr_.x_op = XDR_ENCODE;
}

NetStream::~NetStream() = default;

int NetStream::get_fd() { return -1; }

bool_t NetStream::endofrecord(bool_t flush) {
    bool_t rc = has_handle_ ? xdrrec_endofrecord(&xdr_, flush) : FALSE;
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    // Runs even when ending the record failed, so an override can't take the call as proof that
    // the record went out.
    record_ended();
    return rc;
}

bool_t NetStream::skiprecord() {
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    if (!has_handle_) return FALSE;
    bool_t rc = xdrrec_skiprecord(&xdr_);
    // The count restarts only after the skip, so bytes of the new record that the skip already
    // buffered are not in pulled_; record_room allows for them.
    record_started();
    return rc;
}

int NetStream::route(int& v) { return xdr_int(&xdr_, &v) ? 1 : 0; }

int NetStream::route(unsigned& v) { return xdr_u_int(&xdr_, &v) ? 1 : 0; }

int NetStream::route(int64_t& v) { return qx_linux_xdr_int64_t(&xdr_, &v) ? 1 : 0; }

int NetStream::route(uint64_t& v) {
    int64_t s = static_cast<int64_t>(v);
    if (!qx_linux_xdr_int64_t(&xdr_, &s)) return 0;
    v = static_cast<uint64_t>(s);
    return 1;
}

int NetStream::route(double& v) { return xdr_double(&xdr_, &v) ? 1 : 0; }

bool_t qx_xdr_opaque_decode(XDR* xdrs, char* buf, u_int len) {
    if (len == 0) return TRUE;
    if (!XDR_GETBYTES(xdrs, buf, len)) return FALSE;
    // Bytes up to the next multiple of four: 5 bytes give 3 of padding, and 8 give none. Leaving
    // them unread would shift every later value in the record.
    const u_int pad = (4 - len % 4) % 4;
    char scratch[4];
    return pad == 0 || XDR_GETBYTES(xdrs, scratch, pad);
}

int NetStream::route(string& s) {
    switch (xdr_.x_op) {
    case XDR_ENCODE:
        return put(s);
    case XDR_DECODE: {
        std::vector<char> buf;
        if (!decode_counted(buf)) return 0;
        // An empty vector may have a null data pointer, so the empty string is built without it.
        s = buf.empty() ? string() : string(buf.data(), static_cast<int>(buf.size()));
        return 1;
    }
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int NetStream::route_bytes(std::string& bytes) {
    switch (xdr_.x_op) {
    case XDR_ENCODE:
        return encode_counted(bytes.data(), static_cast<u_int>(bytes.size()));
    case XDR_DECODE: {
        std::vector<char> buf;
        if (!decode_counted(buf)) return 0;
        bytes.assign(buf.begin(), buf.end());
        return 1;
    }
    case XDR_FREE:
        return 1;
    }
    return 0;
}

int NetStream::encode_counted(const char* data, u_int len) {
    if (!xdr_u_int(&xdr_, &len)) return 0;
    return xdr_opaque(&xdr_, const_cast<char*>(data), len) ? 1 : 0;
}

int NetStream::decode_counted(std::vector<char>& buf) {
    u_int len = 0;
    if (!xdr_u_int(&xdr_, &len)) return 0;
    // Checked before the resize, so a false length fails without allocating memory for it.
    if (len > kMaxStringBytes || int64_t(len) > record_room()) {
        dprintfx(D_ROUTE, 0, "%s: refused a string of %u bytes from fd %d.\n", dprintf_command(), len, get_fd());
        return 0;
    }
    buf.resize(len);
    return len == 0 || qx_xdr_opaque_decode(&xdr_, buf.data(), len) ? 1 : 0;
}

// recvsize_ repeats the rounding the record layer applies to its own buffer size, because
// record_room reckons with the real size: 50 becomes 4000, and 4097 becomes 4100.
NetRecordStream::NetRecordStream(FileDesc* fd, unsigned sendsize, unsigned recvsize, Kind kind)
    : fd_(fd), recvsize_(recvsize < 100 ? 4000 : (recvsize + 3) & ~3u) {
    if (kind == DATAGRAM)
        xdrrec_create(&xdr_, sendsize, recvsize, this, FileRecvFrom, FileSend);
    else
        xdrrec_create(&xdr_, sendsize, recvsize, this, FileRead, FileWrite);
    has_handle_ = true;
    // A new record layer refuses to read until a record has been entered;
    // entering the first one reads nothing yet.
    xdr_.x_op = XDR_DECODE;
    // Called directly instead of through skiprecord, so the descriptor is not told of a record
    // boundary here.
    xdrrec_skiprecord(&xdr_);
    xdr_.x_op = XDR_ENCODE;
}

NetRecordStream::~NetRecordStream() {
    // Frees the record layer's buffers without sending them: output not flushed by endofrecord
    // before this point is lost.
    if (has_handle_) xdr_destroy(&xdr_);
    has_handle_ = false;
}

int NetRecordStream::get_fd() { return fd_ ? fd_->fd() : -1; }

int NetRecordStream::read(void* buf, unsigned len) { return fd_ ? fd_->read(buf, len) : -1; }

int NetRecordStream::recvfrom(void* buf, unsigned len) {
    if (!fd_) return -1;
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    int n = fd_->recvfrom(buf, len, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    // The latest sender becomes the address that sendto uses; a failed receive keeps the earlier
    // one.
    if (n >= 0) set_peer_address(reinterpret_cast<sockaddr*>(&from), fromlen);
    return n;
}

int NetRecordStream::write(void* buf, unsigned len) { return fd_ ? fd_->write(buf, len) : -1; }

int NetRecordStream::send(void* buf, unsigned len) { return fd_ ? fd_->send(buf, len, 0) : -1; }

int NetRecordStream::sendto(void* buf, unsigned len) {
    if (!fd_) return -1;
    return fd_->sendto(buf, len, 0, reinterpret_cast<const sockaddr*>(&peer_), peer_len_);
}

void NetRecordStream::set_peer_address(const sockaddr* addr, socklen_t len) {
    // Clamped to the storage, since the length comes from the caller and sizes the copy below.
    len = std::min<socklen_t>(len, sizeof peer_);
    memset(&peer_, 0, sizeof peer_);
    if (addr && len > 0) memcpy(&peer_, addr, len);
    peer_len_ = addr ? len : 0;
}

void NetRecordStream::record_started() {
    pulled_ = 0;
    if (fd_) fd_->record_boundary();
}

void NetRecordStream::record_ended() {
    if (fd_) fd_->record_boundary();
}

int NetRecordStream::FileRead(void* handle, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(handle);
    if (len <= 0) return -1;
    int n = s->read(buf, static_cast<unsigned>(len));
    // The record layer takes only -1 as failure; a 0 passed on at end of input would make it ask
    // for more again and again.
    if (n <= 0) return -1;
    s->pulled_ += n;
    return n;
}

int NetRecordStream::FileWrite(void* handle, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(handle);
    if (len < 0) return -1;
    return s->write(buf, static_cast<unsigned>(len));
}

int NetRecordStream::FileRecvFrom(void* handle, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(handle);
    if (len <= 0) return -1;
    int n = s->recvfrom(buf, static_cast<unsigned>(len));
    if (n <= 0) return -1;
    s->pulled_ += n;
    return n;
}

int NetRecordStream::FileSend(void* handle, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(handle);
    if (len < 0) return -1;
    return s->send(buf, static_cast<unsigned>(len));
}

int64_t NetRecordStream::record_room() const {
    // What the record layer may already hold counts as still to come.
    int64_t room = std::max<int64_t>(0, max_record_bytes_ - pulled_) + 2 * int64_t(recvsize_);
    if (fd_) {
        int64_t left = fd_->bytes_left();
        // With 10 bytes left and a 4096-byte buffer the room is at most 4106, so a string claiming
        // 5000 bytes is refused. A negative count from the descriptor leaves the first bound in
        // force.
        if (left >= 0) room = std::min(room, left + int64_t(recvsize_));
    }
    return room;
}
