// History records: their line form, its checksum, and the reading of a history file record by record.
#include "api/HistoryRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Slicing by eight: the reader checks every byte of a large history.
struct CrcTables {
    // t[0] is the ordinary byte-at-a-time table; t[s][i] is the effect of byte i followed by s
    // zero bytes, which lets eight bytes be folded in one step.
    uint32_t t[8][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // One round per bit, low bit first, with the bit-reversed CRC-32 polynomial.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // This needs t[0] complete, since an entry may look up any index of it; the two loops
        // cannot be merged.
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
};
// The tables are built on the first call; the language makes concurrent first callers wait until
// they are ready.
const CrcTables& crc_tables() {
    static const CrcTables tables;
    return tables;
}

// Leaves no raw tab or newline in a field, so a reader can split on those bytes before undoing the
// escapes.
void put_text(std::string& out, const std::string& v) {
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
}

// The longest int64_t text is 20 characters with its sign, so 24 bytes suffice and the conversion
// result needs no check.
void put_number(std::string& out, int64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
}

// Reverses put_text. A backslash at the end or before an unknown letter fails, and out may then
// hold part of the text.
bool get_text(std::string_view f, std::string& out) {
    out.clear();
    if (f.find('\\') == std::string_view::npos) {
        out.assign(f.data(), f.size());
        return true;
    }
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '\\') {
            out += f[i];
            continue;
        }
        if (++i == f.size()) return false;
        switch (f[i]) {
            case '\\': out += '\\'; break;
            case 't': out += '\t'; break;
            case 'n': out += '\n'; break;
            default: return false;
        }
    }
    return true;
}

// The whole field must be a number in T's range: an empty field, "12x" and an overflowing value
// all fail.
template <class T>
bool get_number(std::string_view f, T& out) {
    if (f.empty()) return false;
    auto r = std::from_chars(f.data(), f.data() + f.size(), out);
    return r.ec == std::errc() && r.ptr == f.data() + f.size();
}

}  // namespace

uint32_t history_crc32(const void* data, size_t n) {
    const CrcTables& T = crc_tables();
    const auto* p = static_cast<const unsigned char*>(data);
    // CRC-32 starts with all bits set and inverts the result at the end; both are needed to match
    // the stored checksums.
    uint32_t c = 0xffffffffu;
    while (n >= 8) {
        uint32_t lo, hi;
        // memcpy allows p to have any alignment.
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // The table lookups take the lowest byte as the first in memory, so a big-endian machine
        // must swap.
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        lo ^= c;
        // The first of the eight bytes has seven after it and so uses t[7]; the last uses t[0].
        c = T.t[7][lo & 0xff] ^ T.t[6][(lo >> 8) & 0xff] ^ T.t[5][(lo >> 16) & 0xff] ^ T.t[4][lo >> 24] ^
            T.t[3][hi & 0xff] ^ T.t[2][(hi >> 8) & 0xff] ^ T.t[1][(hi >> 16) & 0xff] ^ T.t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) c = T.t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    return c ^ 0xffffffffu;
}

// The order of fields here must agree with the index order in decode_history_line. The checksum
// covers the escaped payload, so it is taken after the last field is appended.
std::string HistoryRecord::encode() const {
    std::string payload;
    payload.reserve(256);
    const std::string* texts1[] = {&job_id, &step_id, &job_name, &step_name, &owner,
                                   &unix_group, &group, &job_class, &account, &submit_host};
    for (const std::string* t : texts1) {
        put_text(payload, *t);
        payload += '\t';
    }
    for (int64_t v : {queue_date, dispatch_time, start_time, end_time, user_cpu_us, system_cpu_us,
                      int64_t{wait_status}}) {
        put_number(payload, v);
        payload += '\t';
    }
    put_text(payload, state);
    payload += '\t';
    put_text(payload, machines);
    payload += '\t';
    put_text(payload, detail);
    // For version 1 the head is 14 characters: "QXH1", a tab, eight digits and a tab.
    char head[32];
    std::snprintf(head, sizeof head, "QXH%d\t%08x\t", kVersion, history_crc32(payload.data(), payload.size()));
    std::string line = head;
    line += payload;
    line += '\n';
    return line;
}

// Tests the prefix, version and checksum before splitting the fields. On Corrupt, out may already
// hold some fields of the bad line, so use it only after Good.
HistoryLine decode_history_line(std::string_view line, HistoryRecord& out) {
    if (line.size() < 4 || line.compare(0, 3, "QXH") != 0) return HistoryLine::Corrupt;
    const size_t tab = line.find('\t');
    int version = 0;
    if (tab == std::string_view::npos || !get_number(line.substr(3, tab - 3), version)) return HistoryLine::Corrupt;
    // Tested before the checksum, so a line of another version is reported as such whatever
    // follows its first tab.
    if (version != HistoryRecord::kVersion) return HistoryLine::UnknownVersion;
    // For version 1 the first tab is at 4, the digits at 5 to 12, the second tab at 13 and the
    // payload from 14.
    if (line.size() < tab + 10 || line[tab + 9] != '\t') return HistoryLine::Corrupt;
    uint32_t crc = 0;
    const std::string_view hex = line.substr(tab + 1, 8);
    auto r = std::from_chars(hex.data(), hex.data() + 8, crc, 16);
    if (r.ec != std::errc() || r.ptr != hex.data() + 8) return HistoryLine::Corrupt;
    const std::string_view payload = line.substr(tab + 10);
    if (history_crc32(payload.data(), payload.size()) != crc) return HistoryLine::Corrupt;

    std::array<std::string_view, HistoryRecord::kFields> f;
    size_t at = 0;
    for (int i = 0; i < HistoryRecord::kFields; ++i) {
        const size_t end = payload.find('\t', at);
        // Each field but the last must end in a tab and the last must hold none, which enforces
        // exactly kFields fields. Escaped tabs are two other characters and do not count.
        if ((end == std::string_view::npos) != (i == HistoryRecord::kFields - 1)) return HistoryLine::Corrupt;
        f[i] = payload.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // After the last field end is npos and this wraps to 0, but the loop ends before at is
        // used again.
        at = end + 1;
    }
    std::string* texts1[] = {&out.job_id, &out.step_id, &out.job_name, &out.step_name, &out.owner,
                             &out.unix_group, &out.group, &out.job_class, &out.account, &out.submit_host};
    for (int i = 0; i < 10; ++i)
        if (!get_text(f[i], *texts1[i])) return HistoryLine::Corrupt;
    int64_t* numbers[] = {&out.queue_date, &out.dispatch_time, &out.start_time, &out.end_time,
                          &out.user_cpu_us, &out.system_cpu_us};
    for (int i = 0; i < 6; ++i)
        if (!get_number(f[10 + i], *numbers[i])) return HistoryLine::Corrupt;
    // wait_status is an int, so it is parsed apart from the int64_t fields and a value outside
    // int's range is refused.
    if (!get_number(f[16], out.wait_status)) return HistoryLine::Corrupt;
    if (!get_text(f[17], out.state) || !get_text(f[18], out.machines) || !get_text(f[19], out.detail))
        return HistoryLine::Corrupt;
    return HistoryLine::Good;
}

// Reads in chunks, cuts them at newlines and passes each line to decode_history_line. One
// HistoryRecord is reused for the whole file, so the record callback must copy what it wants to
// keep.
bool read_history_file(const std::string& path, const std::function<bool(const HistoryRecord&)>& record,
                       const std::function<void(size_t, const char*)>& problem, HistoryReadStats& stats,
                       std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the history file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + " is not a history file (not a regular file)";
        ::close(fd);
        return false;
    }
    constexpr size_t kChunk = 4 << 20;
    std::vector<char> buf(kChunk);
    size_t have = 0;   // bytes of buf in use; a partial line is kept at its start
    size_t line_no = 0;
    HistoryRecord r;
    bool go_on = true;
    // complete is false just for the bytes left after the last newline. Skipped lines count in
    // line_no too, so a reported number matches the file.
    auto one = [&](std::string_view line, bool complete) {
        ++line_no;
        HistoryLine how = complete ? decode_history_line(line, r) : HistoryLine::Truncated;
        if (how == HistoryLine::Good) {
            ++stats.records;
            go_on = record(r);
            return;
        }
        ++stats.skipped;
        if (problem)
            problem(line_no, how == HistoryLine::Truncated        ? "a truncated record (no end of line)"
                             : how == HistoryLine::UnknownVersion ? "a record of an unknown version"
                                                                  : "a corrupt record (its checksum or form is wrong)");
    };
    for (;;) {
        if (have == buf.size()) buf.resize(buf.size() * 2);   // one line longer than a chunk
        ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read the history file " + path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        const size_t end = have + static_cast<size_t>(n);
        size_t from = 0;
        for (;;) {
            const void* nl = std::memchr(buf.data() + from, '\n', end - from);
            if (nl == nullptr) break;
            const size_t at = static_cast<const char*>(nl) - buf.data();
            one(std::string_view(buf.data() + from, at - from), true);
            from = at + 1;
            if (!go_on) break;
        }
        if (!go_on) break;
        // The partial line moves to the start of buf so the next read can extend it. The ranges
        // may overlap, hence memmove.
        std::memmove(buf.data(), buf.data() + from, end - from);
        have = end - from;
    }
    ::close(fd);
    // If the callback stopped the reading, have is out of date and the remainder must not be
    // reported.
    if (go_on && have > 0) one(std::string_view(buf.data(), have), false);
    return true;
}

int64_t history_complete_length(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing file has no complete lines and counts as length 0; other open errors give -1.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return -1;
    }
    // Back from the end to the last newline, a block at a time.
    int64_t pos = st.st_size;
    char b[4096];
    while (pos > 0) {
        const int64_t from = pos > int64_t(sizeof b) ? pos - int64_t(sizeof b) : 0;
        const ssize_t n = ::pread(fd, b, static_cast<size_t>(pos - from), from);
        // A short read, for example because the file shrank meanwhile, counts as a failure.
        if (n != pos - from) {
            ::close(fd);
            return -1;
        }
        for (ssize_t i = n - 1; i >= 0; --i)
            if (b[i] == '\n') {
                ::close(fd);
                // In a file of 10000 bytes the first block starts at 5904; a newline at index 100
                // of it gives 6005.
                return from + i + 1;
            }
        pos = from;
    }
    ::close(fd);
    return 0;
}
