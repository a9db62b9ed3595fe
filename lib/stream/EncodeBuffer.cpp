// Encoding into memory, then into the real stream without record marks.
#include "stream/EncodeBuffer.h"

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

int EncodeBuffer::flush_into(QxStream& out) {
    if (!buf_.endofrecord(1)) return 0;
    const std::vector<uint8_t>& b = mem_.output();
    int ok = 1;
    // The memory record's fragments, each behind a four-byte mark; XDR
    // items are whole words, so every fragment is too.
    for (size_t pos = 0; ok && pos + 4 <= b.size();) {
        uint32_t mark = (uint32_t(b[pos]) << 24) | (uint32_t(b[pos + 1]) << 16) | (uint32_t(b[pos + 2]) << 8) | b[pos + 3];
        uint32_t len = mark & 0x7fffffffu;
        pos += 4;
        if (len > b.size() - pos) {
            ok = 0;
            break;
        }
        if (len > 0) ok = xdr_opaque(out.xdrs(), reinterpret_cast<char*>(const_cast<uint8_t*>(b.data() + pos)), len);
        pos += len;
    }
    mem_.clear_output();
    return ok;
}
