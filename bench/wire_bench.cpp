// Wire throughput: encoding and decoding a list of 10^5 small contexts over a memory stream, tagged and fast forms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "log/Printer.h"
#include "stream/Context.h"
#include "stream/ContextFactory.h"
#include "stream/ContextList.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "stream/ValueElement.h"

namespace {

constexpr QX_Specification kName = static_cast<QX_Specification>(9101);
constexpr QX_Specification kValue = static_cast<QX_Specification>(9102);
constexpr int kItems = 100000;

// A small keyed context: a short name and an int.
class Item : public Context {
public:
    static constexpr int kSubType = 9001;
    int sub_type() const override { return kSubType; }
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element* k) { return StringElement::holds(k, name.c_str()); }
    virtual int enableRoute() { return 1; }
    int encode(QxStream& s) override { return route_variable(s, kName) && route_variable(s, kValue); }
    Element* fetch(QX_Specification f) override {
        if (f == kName) return Element::allocate_string(name);
        if (f == kValue) return Element::allocate_int(value);
        return Context::fetch(f);
    }
    int do_insert(QX_Specification f, Element* e) override {
        if (f == kName) {
            e->to_string(name);
            return 1;
        }
        if (f == kValue) return e->to_int(value);
        return Context::do_insert(f, e);
    }
    int routeFastPath(QxStream& s) override { return s.route(name) && s.route(value); }
    static Context* create() { return new Item; }

    string name;
    int value = 0;
};

void setup() {
    static bool done = [] {
        Printer::disablePrint();
        context_factory().add_context_allocator(Item::kSubType, Item::create);
        return true;
    }();
    (void)done;
}

void fill(ContextList<Item>& list) {
    list.refCounting = true;
    for (int i = 0; i < kItems; ++i) {
        Item* it = new Item;
        it->name = string::format("step%06d", i);
        it->value = i;
        list.insert_last(it);
    }
}

std::vector<uint8_t> encoded(ContextList<Item>& list, bool fast) {
    MemoryFileDesc out;
    QxStream s(&out, 64 * 1024, 64 * 1024);
    s.encode();
    int ok = fast ? list.routeFastPath(s) : s.route(static_cast<Element&>(list));
    if (!ok || !s.endofrecord(TRUE)) return {};
    return out.output();
}

void BM_Encode(benchmark::State& state) {
    setup();
    const bool fast = state.range(0) != 0;
    ContextList<Item> list;
    fill(list);
    size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> wire = encoded(list, fast);
        if (wire.empty()) state.SkipWithError("encode failed");
        bytes = wire.size();
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetLabel(fast ? "fast form" : "tagged form");
}

void BM_Decode(benchmark::State& state) {
    setup();
    const bool fast = state.range(0) != 0;
    std::vector<uint8_t> wire;
    {
        ContextList<Item> list;
        fill(list);
        wire = encoded(list, fast);
    }
    for (auto _ : state) {
        MemoryFileDesc in(wire);
        QxStream s(&in, 64 * 1024, 64 * 1024);
        s.decode();
        ContextList<Item> back;
        back.refCounting = true;
        Element* e = &back;
        int ok = fast ? back.routeFastPath(s) : Element::route_decode(s, e);
        if (!ok || back.count() != kItems) state.SkipWithError("decode failed");
        state.PauseTiming();
        back.clearList();   // freeing the items is not the decoder's cost
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetLabel(fast ? "fast form" : "tagged form");
}

}  // namespace

BENCHMARK(BM_Encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
