// Readers for the values of job command file statements: times, sizes, limits, lists.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/String.h"

// Each reader takes the value text (already trimmed), fills its result and
// returns true, or returns false with a one-line reason that does not
// repeat the keyword. None of them keeps a pointer into the text.
namespace jobfile {

// How a limit's amounts are written.
enum class LimitKind { Time, Size, Count };

// A hard and a soft amount; -1 is "unlimited".
struct LimitPair {
    int64_t hard = -1;
    int64_t soft = -1;
};

struct ResourceSpec {
    string name;
    int64_t amount = 0;   // memory-like amounts written with a unit are in megabytes
};

struct NetworkSpec {
    string protocol;   // "MPI", "LAPI", ...
    string network;    // a network name, "sn_all" for any
    int sharing = 0;   // 0 shared, 1 step shared, 2 not shared
    int subsystem = 0; // 0 IP, 1 US
    int comm_level = 0;   // 0 low, 1 average, 2 high
    int instances = 1;
};

struct EnvEntry {
    enum Kind { CopyAll, Copy, Remove, Set };
    Kind kind = Set;
    string name;
    string value;
};

struct Shape {
    int x = 0;
    int y = 0;
    int z = 0;
};

std::string_view trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

// A letter or '_' followed by letters, digits and '_'.
bool is_identifier(std::string_view s);

// Seconds: [[hh:]mm:]ss (minutes and seconds below 60 after a larger part),
// or "unlimited" (-1). At most 2147483647 seconds.
bool read_time(std::string_view s, int64_t& seconds, string& why);
// Bytes: a whole number with an optional unit b, kb, mb, gb, tb or pb
// (powers of 1024, any letter case, blanks allowed before the unit), or
// "unlimited" (-1).
bool read_size(std::string_view s, int64_t& bytes, string& why);
// A whole number of at most 2147483647, or "unlimited" (-1).
bool read_count(std::string_view s, int64_t& count, string& why);
// "hard" or "hard, soft" in the kind's form; a missing soft amount is the
// hard one. The soft amount may not exceed the hard one.
bool read_limit(std::string_view s, LimitKind kind, LimitPair& out, string& why);

// A decimal integer (optionally signed) within [min, max].
bool read_int(std::string_view s, int64_t min, int64_t max, int64_t& out, string& why);
// yes, no, true, false in any letter case.
bool read_bool(std::string_view s, bool& out, string& why);
// One of the words of `choices` ("word=code word=code ..."), any letter case.
bool read_choice(std::string_view s, const char* choices, int& out, string& why);

// A local time, "YYYY-MM-DD HH:MM[:SS]" or "MM/DD/YYYY HH:MM[:SS]", as
// seconds since the epoch; it must fit in 32 bits.
bool read_date(std::string_view s, int& out, string& why);

// "Name(amount[ unit]) ..." separated by blanks; units kb, mb, gb, tb give
// megabytes (kb rounded up). Each name at most once. With `warnings`, a
// name given again is passed over (the first counts) and an amount beyond
// 64 bits becomes INT64_MAX, each with a line in `warnings`, instead of a
// refusal.
bool read_resources(std::string_view s, std::vector<ResourceSpec>& out, string& why,
                    std::vector<std::string>* warnings = nullptr);

// "{(0,1) (2,3,4)}": the task numbers of each node, every number from 0 to
// the number of tasks - 1 exactly once. Gives the tasks per node.
bool read_task_geometry(std::string_view s, std::vector<int>& tasks_per_node, string& why);

// "XxYxZ", each side at least 1, the volume within 32 bits.
bool read_shape(std::string_view s, Shape& out, string& why);

// "protocol, network[, sharing][, subsystem][, level][, instances=N]":
// sharing shared | step_shared | not_shared, subsystem ip | us, level low |
// average | high, each at most once and in any order.
bool read_network(std::string_view s, NetworkSpec& out, string& why);

// "entry; entry; ..." with entries COPY_ALL, $NAME (copy one variable),
// !NAME (leave it out) and NAME=value. Empty entries are skipped.
bool read_environment(std::string_view s, std::vector<EnvEntry>& out, string& why);

// Words separated by blanks or commas.
std::vector<string> split_words(std::string_view s);

}  // namespace jobfile
