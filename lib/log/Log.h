// The runtime's logging entry points: debug-flag masks, catalogue messages.
#pragma once

#include <atomic>
#include <cstdint>

// First flag word.
constexpr unsigned D_ALWAYS = 0x1;
constexpr unsigned D_NOHEADER = 0x2;      // continues the previous line, no line header
constexpr unsigned D_LOCKING = 0x20;
constexpr unsigned D_RECORDS = 0x40;
constexpr unsigned D_CATALOG = 0x80;      // set and number follow the mask
constexpr unsigned D_ROUTE = 0x400;
constexpr unsigned D_HOLD_DEFER = 0x4000;    // the hold-and-defer scheduler's per-step traces
constexpr unsigned D_TREES = 0x8000;
constexpr unsigned D_SERVERLIST = 0x10000;   // server-list dumps around a load-average change
constexpr unsigned D_THREADS = 0x10;
constexpr unsigned D_CHECKPOINT = 0x200;   // checkpoint orders and their helper
constexpr unsigned D_QUEUES = 0x20000;    // queues and configuration
constexpr unsigned D_NEGOTIATE = 0x100000;
constexpr unsigned D_DUMPS = 0x400000;
constexpr unsigned D_ADAPTER_WINDOWS = 0x2000000;
constexpr unsigned D_QUEUE_DUMP = 0x4000000;
constexpr unsigned D_TXCOUNT = 0x20000000;
// Second flag word.
constexpr unsigned D2_RESERVATION = 0x1;
constexpr unsigned D2_REFCOUNT = 0x2;
constexpr unsigned D2_CONSUMABLE = 0x4;
constexpr unsigned D2_ORDERS = 0x8;           // outbound orders to the schedds
constexpr unsigned D2_FAIRSHARE = 0x20;
constexpr unsigned D2_TRANSACTION = 0x200;
constexpr unsigned D2_NEWJOBS = 0x400;

namespace printer_gate {
// The default printer's flag words as enabled() tests them (first word in
// the low half, D_CATALOG cleared and D_ALWAYS set; second word in the high
// half); 0 when there is no default printer or printing is disabled.
extern std::atomic<uint64_t> word;
}  // namespace printer_gate

// The gate: true when a line with these flags would be written through the
// default printer now. One atomic load, read inline: every log line and
// every lock take and release asks it.
inline bool printer_gate_open(unsigned flags, unsigned flags2) {
    const uint64_t gate = printer_gate::word.load(std::memory_order_relaxed);
    return (flags & uint32_t(gate)) != 0 || (flags2 & uint32_t(gate >> 32)) != 0;
}

// Formats and writes the line of an open gate.
void dprintfx_write(unsigned flags, unsigned flags2, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Writes one log line when any bit of (flags, flags2) is enabled on the
// default printer; D_ALWAYS lines are always written. The gate is asked at
// the caller: most lines are not written, and a call that returns at the
// gate still set up all its arguments. The arguments are evaluated either way.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((always_inline, format(printf, 3, 4))) inline void dprintfx(unsigned flags, unsigned flags2,
                                                                           const char* fmt, ...) {
    if (printer_gate_open(flags, flags2)) dprintfx_write(flags, flags2, fmt, __builtin_va_arg_pack());
}
#else
void dprintfx(unsigned flags, unsigned flags2, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#endif

// Catalogue form: flags carries D_CATALOG; the text of (set, number) comes
// from the open catalogue, else default_fmt. Positional %1$s arguments work.
void dprintfx(unsigned flags, unsigned flags2, int set, int number, const char* default_fmt, ...);

// True when a line with these flags would be written now.
inline int dprintf_flag_is_set(unsigned flags, unsigned flags2) { return printer_gate_open(flags, flags2) ? 1 : 0; }

// The program's name, the %1$s of catalogue messages.
const char* dprintf_command();
void set_dprintf_command(const char* name);
