// Helpers of the stream tests: XDR byte builders, record framing and channels.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stream/FileDesc.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

using Bytes = std::vector<uint8_t>;

// Builds XDR bytes word by word.
class Xdr {
public:
    Xdr& i(int32_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(u >> shift));
        return *this;
    }
    Xdr& s(const std::string& text) {
        i(static_cast<int32_t>(text.size()));
        bytes.insert(bytes.end(), text.begin(), text.end());
        while (bytes.size() % 4) bytes.push_back(0);
        return *this;
    }
    Xdr& int_elem(int v) { return i(29).i(v); }
    Xdr& str_elem(const std::string& t) { return i(55).s(t); }
    Xdr& end_key() { return str_elem(".end of context list."); }
    Xdr& raw(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    operator Bytes() const { return bytes; }

    Bytes bytes;
};

// One record of a single, last fragment.
inline Bytes frame(const Bytes& payload) {
    Bytes out = Xdr().i(static_cast<int32_t>(0x80000000u | payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The payload of the records in `wire` (fragment marks removed); fails the
// test when the framing is broken.
inline Bytes unframe(const Bytes& wire) {
    Bytes out;
    size_t pos = 0;
    while (pos < wire.size()) {
        EXPECT_LE(pos + 4, wire.size());
        if (pos + 4 > wire.size()) break;
        uint32_t mark = (uint32_t(wire[pos]) << 24) | (uint32_t(wire[pos + 1]) << 16) |
                        (uint32_t(wire[pos + 2]) << 8) | wire[pos + 3];
        uint32_t len = mark & 0x7fffffffu;
        pos += 4;
        EXPECT_LE(pos + len, wire.size());
        if (pos + len > wire.size()) break;
        out.insert(out.end(), wire.begin() + long(pos), wire.begin() + long(pos + len));
        pos += len;
    }
    return out;
}

inline std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(buf, sizeof buf, "%02x", b[i]);
        s += buf;
        if (i % 4 == 3 && i + 1 < b.size()) s += ' ';
    }
    return s;
}

// A writer over memory: what was written comes back as record payload.
struct MemWriter {
    MemoryFileDesc fd;
    QxStream s{&fd};
    MemWriter() { s.encode(); }
    Bytes record() {
        EXPECT_TRUE(s.endofrecord(TRUE));
        Bytes p = unframe(fd.output());
        fd.clear_output();
        return p;
    }
};

// A reader of one record holding `payload`.
struct MemReader {
    MemoryFileDesc fd;
    QxStream s{&fd};
    explicit MemReader(const Bytes& payload) : fd(frame(payload)) { s.decode(); }
};

// Two ends of a connection: what `out` writes, `in` reads after end_record.
class Channel {
public:
    virtual ~Channel() = default;
    virtual QxStream& out() = 0;
    virtual QxStream& in() = 0;
    // Ends the record on `out` and lets `in` enter it.
    void end_record() {
        EXPECT_TRUE(out().endofrecord(TRUE));
        deliver();
    }
    // Makes what `out` sent so far readable on `in`.
    virtual void deliver() = 0;
    virtual const char* name() const = 0;
};

class MemoryChannel : public Channel {
public:
    MemoryChannel() {
        out_.encode();
        in_.decode();
    }
    QxStream& out() override { return out_; }
    QxStream& in() override { return in_; }
    void deliver() override {
        in_fd_.append_input(out_fd_.output());
        out_fd_.clear_output();
    }
    const char* name() const override { return "memory"; }

private:
    MemoryFileDesc out_fd_, in_fd_;
    QxStream out_{&out_fd_}, in_{&in_fd_};
};

class SocketPairChannel : public Channel {
public:
    SocketPairChannel() {
        FileDesc *a = nullptr, *b = nullptr;
        EXPECT_TRUE(FileDesc::socketpair(a, b));
        a_.reset(a);
        b_.reset(b);
        out_ = std::make_unique<QxStream>(a_.get());
        in_ = std::make_unique<QxStream>(b_.get());
        out_->encode();
        in_->decode();
    }
    ~SocketPairChannel() override {
        in_.reset();
        out_.reset();
    }
    QxStream& out() override { return *out_; }
    QxStream& in() override { return *in_; }
    void deliver() override {}
    const char* name() const override { return "socketpair"; }

private:
    std::unique_ptr<FileDesc> a_, b_;
    std::unique_ptr<QxStream> out_, in_;
};

inline std::vector<std::unique_ptr<Channel>> all_channels() {
    std::vector<std::unique_ptr<Channel>> v;
    v.push_back(std::make_unique<MemoryChannel>());
    v.push_back(std::make_unique<SocketPairChannel>());
    return v;
}
