// Encoding into memory, then into the real stream without record marks.
#include "stream/EncodeBuffer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {
constexpr unsigned kFragmentBytes = 1u << 16;
}

EncodeBuffer::EncodeBuffer(const QxStream& like) : buf_(&mem_, kFragmentBytes) {
    buf_.encode();
    buf_.route_flag = like.route_flag;
    buf_.listUpdateMode = like.listUpdateMode;
    buf_.refFlagOverride = like.refFlagOverride;
    buf_.ownerOverride = like.ownerOverride;
    buf_.withhold_private = like.withhold_private;
}

namespace {

// Calls `part` with each fragment of a memory record, behind its four-byte
// mark; XDR items are whole words, so every fragment is too. 0 on a
// malformed record or when `part` fails.
template <class Part>
int each_fragment(const std::vector<uint8_t>& b, Part part) {
    int ok = 1;
    for (size_t pos = 0; ok && pos + 4 <= b.size();) {
        uint32_t mark = (uint32_t(b[pos]) << 24) | (uint32_t(b[pos + 1]) << 16) | (uint32_t(b[pos + 2]) << 8) | b[pos + 3];
        uint32_t len = mark & 0x7fffffffu;
        pos += 4;
        if (len > b.size() - pos) return 0;
        if (len > 0) ok = part(b.data() + pos, len);
        pos += len;
    }
    return ok;
}

int write_opaque(QxStream& out, const uint8_t* data, size_t len) {
    return xdr_opaque(out.xdrs(), reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<u_int>(len));
}

}  // namespace

int EncodeBuffer::flush_into(QxStream& out) {
    if (!buf_.endofrecord(1)) return 0;
    int ok = each_fragment(mem_.output(), [&](const uint8_t* d, uint32_t len) { return write_opaque(out, d, len); });
    mem_.clear_output();
    return ok;
}

int EncodeBuffer::append_to(std::vector<uint8_t>& bytes) {
    if (!buf_.endofrecord(1)) return 0;
    int ok = each_fragment(mem_.output(), [&](const uint8_t* d, uint32_t len) {
        bytes.insert(bytes.end(), d, d + len);
        return 1;
    });
    mem_.clear_output();
    return ok;
}

int EncodeBuffer::write_bytes(QxStream& out, const std::vector<uint8_t>& bytes) {
    // In slices, so that no single write is longer than an XDR count holds.
    constexpr size_t kSlice = size_t(1) << 24;
    for (size_t pos = 0; pos < bytes.size(); pos += kSlice)
        if (!write_opaque(out, bytes.data() + pos, std::min(kSlice, bytes.size() - pos))) return 0;
    return 1;
}
