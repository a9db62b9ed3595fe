// Fuzz target: arbitrary bytes through the record stream and the element, context, list and vector decoders.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "log/Printer.h"
#include "stream/Context.h"
#include "stream/ContextFactory.h"
#include "stream/ContextList.h"
#include "stream/MemoryFileDesc.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "stream/ValueElement.h"
#include "stream/Vector.h"
#include "support/WireItem.h"

namespace {

constexpr QX_Specification kInner = static_cast<QX_Specification>(9103);

// A keyed list element with two tagged fields and a fast body.
using Item = qxtest::WireItem;

// An element that holds a counted list of items: lists nested in lists.
class Node : public Item {
public:
    static constexpr int kSubType = 9003;
    Node() { inner.refCounting = true; }
    int sub_type() const override { return kSubType; }
    int encode(QxStream& s) override { return Item::encode(s) && route_variable(s, kInner); }
    Element* fetch(QX_Specification f) override { return f == kInner ? &inner : Item::fetch(f); }
    int decode(QX_Specification f, QxStream& s) override {
        if (f != kInner) return Item::decode(f, s);
        Element* e = &inner;
        return Element::route_decode(s, e);
    }
    int routeFastPath(QxStream& s) override { return Item::routeFastPath(s) && inner.routeFastPath(s); }
    static Context* create() { return new Node; }

    ContextList<Item> inner;
};

struct Setup {
    Setup() {
        Printer::disablePrint();
        context_factory().add_context_allocator(Item::kSubType, Item::create);
        context_factory().add_context_allocator(Node::kSubType, Node::create);
    }
};

// Writes what was decoded back out: the encoders must take any decoded state.
template <class T>
void reencode(T& obj) {
    MemoryFileDesc out;
    QxStream w(&out);
    w.encode();
    if (obj.route(w)) (void)w.endofrecord(TRUE);
}

void prefill(ContextList<Item>& list, int n) { qxtest::fill_items(list, n, "i%d"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size < 3) return 0;
    const uint8_t which = data[0];
    const uint8_t knobs = data[1];
    const uint8_t chunk = data[2];
    std::vector<uint8_t> input(data + 3, data + size);

    MemoryFileDesc fd(std::move(input));
    if (chunk & 0x80) fd.set_read_chunk((chunk & 0x7f) + 1u);
    QxStream s(&fd);
    s.decode();
    s.listUpdateMode = knobs & 3;
    const int versions[] = {kNoPeerVersion, 99, 150, 212};
    ScopedPeerVersion peer(versions[(knobs >> 2) & 3]);
    const bool next_record = (knobs & 0x10) != 0;

    // Up to three records per input, so record boundaries are crossed.
    for (int round = 0; round < 3; ++round) {
        if (round > 0 && (!next_record || !s.skiprecord())) break;
        switch (which % 8) {
        case 0: {
            Element* e = nullptr;
            if (Element::route_decode(s, e) && e != nullptr) {
                MemoryFileDesc out;
                QxStream w(&out);
                w.encode();
                if (w.route(e)) (void)w.endofrecord(TRUE);
            }
            Element::dispose(e);
            break;
        }
        case 1: {
            // Counted, not owning: the owner flag is the peer's to set, and a
            // peer's 0 would leave an owning list's elements to nobody.
            ContextList<Item> list;
            list.refCounting = true;
            prefill(list, knobs >> 5);
            Element* e = &list;
            if (Element::route_decode(s, e)) reencode(list);
            break;
        }
        case 2: {
            ContextList<Item> list;
            list.refCounting = true;
            prefill(list, knobs >> 5);
            if (list.routeFastPath(s)) {
                MemoryFileDesc out;
                QxStream w(&out);
                w.encode();
                if (list.routeFastPath(w)) (void)w.endofrecord(TRUE);
            }
            break;
        }
        case 3: {
            Vector<int> v;
            if (v.route(s)) reencode(v);
            break;
        }
        case 4: {
            Vector<string> v;
            if (v.route(s)) reencode(v);
            break;
        }
        case 5: {
            Vector<Element*> v;
            int ok = v.route(s);
            if (ok) reencode(v);
            for (int i = 0; i < v.size(); ++i) Element::dispose(v[i]);
            break;
        }
        case 6: {
            Vector<uint64_t> v;
            if (v.route(s)) reencode(v);
            break;
        }
        default: {
            // The scalar routes one after the other, as a header reader does.
            int i = 0;
            int64_t l = 0;
            double d = 0;
            string t;
            for (int k = 0; k < 16; ++k) {
                int r = 0;
                switch ((knobs + k) % 4) {
                case 0: r = s.route(i); break;
                case 1: r = s.route(l); break;
                case 2: r = s.route(d); break;
                default: r = s.route(t); break;
                }
                if (!r) break;
            }
            break;
        }
        }
    }
    return 0;
}
