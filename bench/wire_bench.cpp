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
#include "support/WireItem.h"

namespace {

// Times two wire forms in both directions over the same kind of list. setup() prepares the
// process, fill() makes the items and encoded() turns them into bytes. BM_Encode times encoded()
// itself, while BM_Decode calls it once beforehand and reads those bytes back into a new list each
// time. The argument picks the form, 0 tagged and 1 fast, and must be the same for writing and
// reading.
constexpr int kItems = 100000;

using Item = qxtest::WireItem;

void setup() {
    // Each benchmark run calls setup(), but the static's initializer runs once, so the allocator
    // is registered a single time.
    static bool done = [] {
        Printer::disablePrint();
        context_factory().add_context_allocator(Item::kSubType, Item::create);
        return true;
    }();
    (void)done;
}

void fill(ContextList<Item>& list) {
    list.refCounting = true;
    qxtest::fill_items(list, kItems, "step%06d");
}

// Returns an empty vector when routing fails or the record cannot be ended; the bytes are taken
// only after endofrecord succeeds.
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
        // The source list dies with this block, so only its bytes remain during the timing.
        wire = encoded(list, fast);
    }
    for (auto _ : state) {
        MemoryFileDesc in(wire);
        QxStream s(&in, 64 * 1024, 64 * 1024);
        s.decode();
        ContextList<Item> back;
        back.refCounting = true;
        // Aimed at back beforehand, because the check below counts the items there in both forms.
        Element* e = &back;
        int ok = fast ? back.routeFastPath(s) : Element::route_decode(s, e);
        if (!ok || back.count() != kItems) state.SkipWithError("decode failed");
        state.PauseTiming();
        // Must come before the clock restarts: back is destroyed at the end of the iteration, in
        // timed code, and by then should be empty.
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
