// The runtime's logging entry points: debug-flag masks, catalogue messages.
#pragma once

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

// Writes one log line when any bit of (flags, flags2) is enabled on the
// default printer; D_ALWAYS lines are always written.
void dprintfx(unsigned flags, unsigned flags2, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Catalogue form: flags carries D_CATALOG; the text of (set, number) comes
// from the open catalogue, else default_fmt. Positional %1$s arguments work.
void dprintfx(unsigned flags, unsigned flags2, int set, int number, const char* default_fmt, ...);

// True when a line with these flags would be written now.
int dprintf_flag_is_set(unsigned flags, unsigned flags2);

// The program's name, the %1$s of catalogue messages.
const char* dprintf_command();
void set_dprintf_command(const char* name);
