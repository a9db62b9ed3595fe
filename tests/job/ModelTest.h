// Helpers of the model tests: allocator set-up, wire round trips and populated objects.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "job/model/ModelFactory.h"
#include "stream/Context.h"
#include "stream/Element.h"
#include "support/WireTest.h"

// Every model test program decodes through the registered allocators.
inline const bool kModelRegistered = (register_model_allocators(), true);

// The payload of one record holding `e` in its whole element form.
inline Bytes wire_of(Element& e) {
    MemWriter w;
    EXPECT_TRUE(Element::route_encode(w.s, &e));
    return w.record();
}

// Decodes one element from a record holding `payload`; null on failure.
inline Element* decode_payload(const Bytes& payload) {
    MemReader r(payload);
    Element* e = nullptr;
    if (!Element::route_decode(r.s, e)) return nullptr;
    return e;
}

// Sends `e` over the channel and reads it back as a new object of type T
// (null when the decode failed or made another type).
template <class T>
T* send_and_receive(Channel& ch, Element& e) {
    EXPECT_TRUE(Element::route_encode(ch.out(), &e));
    ch.end_record();
    Element* got = nullptr;
    if (!Element::route_decode(ch.in(), got)) return nullptr;
    EXPECT_TRUE(ch.in().skiprecord());
    T* t = dynamic_cast<T*>(got);
    if (!t) Element::dispose(got);
    return t;
}

// Owns a decoded context of count 0 (or a counted one with a first reference).
struct ContextDeleter {
    void operator()(Context* c) const { Element::dispose(c); }
};
template <class T>
using Owned = std::unique_ptr<T, ContextDeleter>;

// Builders of hand-made contexts on the wire.
inline Xdr& ctx_open(Xdr& x, int sub_type) { return x.i(17).i(sub_type); }
inline Xdr& ctx_close(Xdr& x) { return x.i(0); }
