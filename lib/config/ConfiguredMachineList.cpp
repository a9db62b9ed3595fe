// ConfiguredMachineList: made from a whole configuration, kept in the configuration segment.
#include "config/ConfiguredMachineList.h"

#include <cstdint>
#include <cstring>

#include "config/ClusterConfig.h"
#include "config/ConfigFile.h"

namespace {

// Turns a configuration's machine stanzas into a list of names with two daemon flags, and converts
// that list to and from bytes. The bytes hold a 32-bit count, then per entry a flag byte, a 32-bit
// name length and the name without a terminator. Integers are in the host's byte order, so encode
// and decode must change together.
constexpr unsigned char kSchedd = 1, kStartd = 2;
constexpr uint32_t kMaxMachines = 1u << 24;

void put_u32(std::vector<unsigned char>& out, uint32_t v) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&v);
    out.insert(out.end(), b, b + sizeof v);
}

}  // namespace

ConfiguredMachineList ConfiguredMachineList::of(const ClusterConfig& cfg) {
    ConfiguredMachineList list;
    for (const string& name : cfg.stanza_names(StanzaKind::Machine)) {
        if (name == "default") continue;
        Entry e;
        e.name = name;
        // A name whose stanza is not found stays in the list with both flags false, so it counts
        // as submit-only.
        if (StanzaRef s = cfg.find_stanza(name.c_str(), StanzaKind::Machine, "ConfiguredMachineList::of")) {
            e.schedd_runs_here = s->get_bool("schedd_runs_here");
            e.startd_runs_here = s->get_bool("startd_runs_here");
        }
        list.entries_.push_back(std::move(e));
    }
    return list;
}

void ConfiguredMachineList::encode(std::vector<unsigned char>& out) const {
    put_u32(out, static_cast<uint32_t>(entries_.size()));
    for (const Entry& e : entries_) {
        out.push_back(static_cast<unsigned char>((e.schedd_runs_here ? kSchedd : 0) | (e.startd_runs_here ? kStartd : 0)));
        put_u32(out, static_cast<uint32_t>(e.name.length()));
        out.insert(out.end(), e.name.c_str(), e.name.c_str() + e.name.length());
    }
}

bool ConfiguredMachineList::decode(const unsigned char* p, size_t n, ConfiguredMachineList& out) {
    size_t at = 0;
    auto u32 = [&](uint32_t& v) {
        // No step moves at past n, so this subtraction cannot wrap.
        if (n - at < sizeof v) return false;
        std::memcpy(&v, p + at, sizeof v);
        at += sizeof v;
        return true;
    };
    uint32_t count = 0;
    // The cap comes before reserve, so a damaged count cannot request room for more than
    // 16,777,216 entries.
    if (!u32(count) || count > kMaxMachines) return false;
    ConfiguredMachineList list;
    list.entries_.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        if (at >= n) return false;
        const unsigned char flags = p[at++];
        uint32_t len = 0;
        if ((flags & ~(kSchedd | kStartd)) != 0 || !u32(len) || len == 0 || len > n - at ||
            len > static_cast<uint32_t>(ConfigFile::kMaxFileBytes))
            return false;
        Entry e;
        e.name = string(reinterpret_cast<const char*>(p + at), static_cast<int>(len));
        e.schedd_runs_here = (flags & kSchedd) != 0;
        e.startd_runs_here = (flags & kStartd) != 0;
        at += len;
        list.entries_.push_back(std::move(e));
    }
    // Leftover bytes also mean failure; out is assigned only after this last check.
    if (at != n) return false;
    out = std::move(list);
    return true;
}
