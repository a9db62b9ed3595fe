// QxStream: the record stream of every transaction, with the settings routed objects read.
#pragma once

#include <cstdint>

#include "stream/NetStream.h"

class Element;

// Adds to the record stream what routed objects consult: the route flag and
// the list routing settings. Belongs to the thread that runs its transaction.
class QxStream : public NetRecordStream {
public:
    // Deepest nesting of elements inside elements a decoder follows.
    static constexpr int kMaxNesting = 64;

    explicit QxStream(FileDesc* fd, unsigned sendsize = 4096, unsigned recvsize = 4096,
                      Kind kind = STREAM)
        : NetRecordStream(fd, sendsize, recvsize, kind) {}

    // Bits 0-23 the transaction number, bits 24-27 and 28-31 two codes.
    int route_flag = 0;
    // How a receiving list merges what arrives (0 replace, 1 update or add,
    // 2 update only); a decoded list stores the received mode here.
    int listUpdateMode = 0;
    // 2: each list writes its own flag; any other value is written as 0 or 1.
    int refFlagOverride = 2;
    int ownerOverride = 2;
    // Encoding for a reader who is neither the owner of what is written nor
    // an administrator: the owner's private fields (environments, scripts)
    // go out empty, in the same layout.
    bool withhold_private = false;

    using NetStream::route;
    // Encoding writes the element (a null pointer as the null element).
    // Decoding reads into `e` when it is set, else makes a new element and
    // stores it in `e` (the caller then owns it).
    [[nodiscard]] int route(Element*& e);
    // Decoding reads into *e; with a null `e` the element read is dropped.
    [[nodiscard]] int route(Element* const& e);
    [[nodiscard]] int route(Element& e);

    // Nesting bookkeeping of the decoders; see NestingGuard.
    bool enter_nested() { return ++depth_ <= kMaxNesting; }
    void leave_nested() { --depth_; }

private:
    int depth_ = 0;
};

// Counts one level of element nesting on a stream for its scope; false when
// the stream is nested too deep to go on.
class NestingGuard {
public:
    explicit NestingGuard(QxStream& s) : s_(s), ok_(s.enter_nested()) {}
    ~NestingGuard() { s_.leave_nested(); }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    explicit operator bool() const { return ok_; }

private:
    QxStream& s_;
    bool ok_;
};
