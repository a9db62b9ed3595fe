// EncodeBuffer: what a writer encodes into memory first, then copies into a stream's record at once.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

// For writers that must hold locks while encoding and must not hold them
// while a slow reader keeps the socket full: encode under the locks into
// stream(), release them, then flush_into() the real stream. The buffer
// takes the settings of the stream it was made for; the copied bytes are
// exactly what encoding into that stream would have written.
class EncodeBuffer {
public:
    explicit EncodeBuffer(const QxStream& like);
    EncodeBuffer(const EncodeBuffer&) = delete;
    EncodeBuffer& operator=(const EncodeBuffer&) = delete;

    QxStream& stream() { return buf_; }
    // Appends what was encoded since the last flush to `out`'s record
    // being written (no record end there) and empties the buffer; 0 on a
    // failed write.
    [[nodiscard]] int flush_into(QxStream& out);
    // Appends what was encoded since the last flush to `bytes`, as
    // flush_into would write it, and empties the buffer; 0 on a fault.
    [[nodiscard]] int append_to(std::vector<uint8_t>& bytes);
    // Writes bytes that append_to gathered into `out`'s record.
    [[nodiscard]] static int write_bytes(QxStream& out, const std::vector<uint8_t>& bytes);

private:
    MemoryFileDesc mem_;
    QxStream buf_;
};
