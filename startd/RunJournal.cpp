// The startd's journal of its runs, kept in its spool so that a restarted startd finds the tasks it left.
#include "startd/RunJournal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "util/WriteAll.h"

namespace run_journal {

namespace {

// The first form: the file written whole at every change.
constexpr const char* kHeader = "quorix startd runs 1";

// Fields are tab-separated; tabs, line breaks and '%' inside are escaped,
// and `also` (the separators within a field).
std::string escape(const std::string& s, const char* also = "") {
    std::string out;
    for (char c : s) {
        // strchr() also finds the terminating zero of `also`, so a zero byte is tested for first
        // and passes unescaped. '%' is escaped so that unescape() can tell it from the start of a
        // code: "50%" becomes "50%25", and with ",:" as `also`, "a:b" becomes "a%3Ab".
        if (c == '%' || c == '\t' || c == '\n' || c == '\r' || (c != '\0' && std::strchr(also, c) != nullptr)) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

bool unescape(const std::string& s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // An escape needs two characters after the '%': "a%3" is refused, "a%3A" gives "a:".
        if (i + 2 >= s.size()) return false;
        char hex[3] = {s[i + 1], s[i + 2], 0};
        char* end = nullptr;
        long v = std::strtol(hex, &end, 16);
        if (end != hex + 2) return false;
        out += static_cast<char>(v);
        i += 2;
    }
    return true;
}

// Empty fields are kept, as parse() goes by count and position: "a\t\tb" gives three fields, and
// an empty string gives one.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t tab = line.find('\t', pos);
        out.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
    }
    return out;
}

bool to_i64(const std::string& s, int64_t& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(s.c_str(), &end, 10);
    // The number must fill the whole field: "12x" is refused, and so is a value that does not fit
    // in 64 bits.
    if (errno != 0 || *end != '\0') return false;
    v = x;
    return true;
}

// name:amount:instances, comma-separated.
bool parse_resources(const std::string& field, std::vector<JournalRun::Held>& out) {
    std::istringstream in(field);
    // The field is split before names are unescaped, so an escaped separator stays within its
    // name: "a%3Ab:2:1" is the name "a:b", amount 2, instances 1. An empty field is a run without
    // resources.
    for (std::string item; std::getline(in, item, ',');) {
        const size_t a = item.find(':'), b = a == std::string::npos ? a : item.find(':', a + 1);
        JournalRun::Held h;
        if (b == std::string::npos || !unescape(item.substr(0, a), h.name) || h.name.empty() ||
            !to_i64(item.substr(a + 1, b - a - 1), h.amount) || !to_i64(item.substr(b + 1), h.instances) ||
            h.amount < 0 || h.instances < 0)
            return false;
        out.push_back(std::move(h));
    }
    return true;
}

// Reads what put_line() writes: six strings, eight numbers, the tasks, then the fields added
// later. The two must change together, and a new field goes at the end with a new count accepted
// here, so that older journals still load. On false `r` may be half filled and must be dropped.
bool parse(const std::string& line, JournalRun& r) {
    std::vector<std::string> f = split_tabs(line);
    // A line written before runs kept their resources, limits and suspend ends at the 15th field, one
    // written before they kept their task count at the 18th.
    if (f.size() != 15 && f.size() != 18 && f.size() != 19) return false;
    if (f.size() == 19 && (!to_i64(f[18], r.task_count) || r.task_count < 1)) return false;
    if (f.size() >= 18) {
        // This field is "hard:soft", as in "3600:3500".
        const size_t colon = f[16].find(':');
        if (!parse_resources(f[15], r.resources) || colon == std::string::npos ||
            !to_i64(f[16].substr(0, colon), r.hard_limit_s) || !to_i64(f[16].substr(colon + 1), r.soft_limit_s) ||
            !to_i64(f[17], r.suspended_ms) || r.suspended_ms < 0)
            return false;
    }
    int64_t n[8];
    if (!unescape(f[0], r.key) || !unescape(f[1], r.step_id) || !unescape(f[2], r.machine) ||
        !unescape(f[3], r.schedd_host) || !unescape(f[4], r.job_class) || !unescape(f[5], r.script_path))
        return false;
    for (int i = 0; i < 8; ++i)
        if (!to_i64(f[6 + i], n[i])) return false;
    r.simulated = n[0] != 0;
    r.hard_deadline_ms = n[1];
    r.soft_deadline_ms = n[2];
    r.soft_sent = n[3] != 0;
    r.simulated_end_ms = n[4];
    r.wait_status = static_cast<int>(n[5]);
    r.limit_exceeded = n[6] != 0;
    // One number carries two flags: 1 is terminated, 2 is terminated and vacated.
    r.terminated = n[7] != 0;
    r.vacated = n[7] == 2;
    std::istringstream tasks(f[14]);
    for (std::string t; std::getline(tasks, t, ',');) {
        size_t colon = t.find(':');
        int64_t pid = 0, ticks = 0;
        // "4321:88123" is pid 4321 with start ticks 88123. Pids of 1 and below are refused: none
        // is a task, and to kill() 0 and -1 mean whole groups of processes.
        if (colon == std::string::npos || !to_i64(t.substr(0, colon), pid) || !to_i64(t.substr(colon + 1), ticks) ||
            pid <= 1 || ticks < 0)
            return false;
        r.tasks.emplace_back(static_cast<pid_t>(pid), static_cast<uint64_t>(ticks));
    }
    return !r.key.empty() && !r.step_id.empty();
}

}   // namespace

// Wall-clock time, whose epoch is fixed, so that a stored value still compares after a restart or
// a reboot; setting the system's clock shifts it.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A pid can be reused, but not with the same start time during one boot, so pid and ticks together
// name a process.
bool start_ticks(pid_t pid, uint64_t& ticks) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string stat = ss.str();
    // The command name stands in parentheses and may itself hold spaces and ')', as in "4321 (a)
    // b) S 1", so the last ')' is the one that ends it. The state follows one space later; a
    // zombie ('Z') counts as not running.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z') return false;
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    // The state is field 3, the start time field 22.
    for (int i = 3; i < 22; ++i)
        if (!(fields >> field)) return false;
    return static_cast<bool>(fields >> ticks);
}

}   // namespace run_journal

namespace {

// The appending form: a run's line replaces an earlier one with the same key, and "-", a tab and a
// key drops that run.
constexpr const char* kHeaderV2 = "quorix startd runs 2";
// Rewritten once the appended records outnumber the runs this many times.
constexpr size_t kRewriteFactor = 4;
// Keeps a small journal from being rewritten all the time: with 10 runs the 257th appended record
// asks for a rewrite, with 100 runs the 401st.
constexpr size_t kRewriteFloor = 256;

// Writes one run as the 19 tab-separated fields parse() expects, in its order.
void put_line(std::string& out, const JournalRun& r) {
    for (const std::string* f : {&r.key, &r.step_id, &r.machine, &r.schedd_host, &r.job_class, &r.script_path}) {
        out += run_journal::escape(*f);
        out += '\t';
    }
    for (int64_t n : {int64_t{r.simulated}, r.hard_deadline_ms, r.soft_deadline_ms, int64_t{r.soft_sent},
                      r.simulated_end_ms, int64_t{r.wait_status}, int64_t{r.limit_exceeded},
                      int64_t{r.vacated ? 2 : r.terminated}}) {
        out += std::to_string(n);
        out += '\t';
    }
    for (size_t i = 0; i < r.tasks.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(r.tasks[i].first);
        out += ':';
        out += std::to_string(r.tasks[i].second);
    }
    out += '\t';
    for (size_t i = 0; i < r.resources.size(); ++i) {
        if (i) out += ',';
        // Commas and colons separate within this field, so a name's own are escaped too.
        out += run_journal::escape(r.resources[i].name, ",:");
        out += ':';
        out += std::to_string(r.resources[i].amount);
        out += ':';
        out += std::to_string(r.resources[i].instances);
    }
    out += '\t';
    out += std::to_string(r.hard_limit_s);
    out += ':';
    out += std::to_string(r.soft_limit_s);
    out += '\t';
    out += std::to_string(r.suspended_ms);
    out += '\t';
    // At least 1, as parse() refuses a line with a smaller count.
    out += std::to_string(std::max<int64_t>(r.task_count, 1));
    out += '\n';
}

}   // namespace

RunJournalFile::~RunJournalFile() { close(); }

void RunJournalFile::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the file as closed, so a second close() does nothing and append() refuses.
    fd_ = -1;
}

bool RunJournalFile::wants_rewrite(size_t live) const {
    return appended_ > std::max(kRewriteFloor, kRewriteFactor * live);
}

// Writes the records in one go and returns true only once fdatasync() has succeeded. It needs the
// descriptor that rewrite() leaves open.
bool RunJournalFile::append(const std::vector<JournalRun>& puts, const std::vector<std::string>& drops,
                            std::string& error) {
    if (fd_ < 0) {
        error = path_ + ": not open for appending";
        return false;
    }
    std::string text;
    for (const JournalRun& r : puts) put_line(text, r);
    for (const std::string& k : drops) {
        text += "-\t";
        text += run_journal::escape(k);
        text += '\n';
    }
    if (text.empty()) return true;
    if (write_all(fd_, text) && ::fdatasync(fd_) == 0) {
        // size_ is the length up to the last record known to be good, which is where a failed
        // append is cut back to.
        size_ += static_cast<off_t>(text.size());
        appended_ += puts.size() + drops.size();
        return true;
    }
    error = path_ + ": " + std::strerror(errno);
    // A half-written record must not run into the next one.
    if (::ftruncate(fd_, size_) != 0) error += "; and cannot cut it back";
    // Closed after a failure, so that further appends are refused until rewrite() has made a whole
    // new file.
    close();
    return false;
}

// Writes a temporary file and renames it over the journal, so a crash leaves either the old
// journal or the new one, not a mix. On failure the old file and its open descriptor stay as they
// were, and appending can go on.
bool RunJournalFile::rewrite(const std::vector<JournalRun>& runs, std::string& error) {
    std::string text = kHeaderV2;
    text += '\n';
    for (const JournalRun& r : runs) put_line(text, r);
    const std::string tmp = path_ + ".tmp";
    // This descriptor goes on to serve append(), hence O_APPEND: after a cut by ftruncate() the
    // next write lands at the new end.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = tmp + ": " + std::strerror(errno);
        return false;
    }
    // Synced before the rename, or a crash could leave the journal's name on a file whose contents
    // never reached the disk.
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    // Kept now, as the close() and unlink() of the cleanup may change errno.
    int err = errno;
    if (ok && ::rename(tmp.c_str(), path_.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::close(fd);
        ::unlink(tmp.c_str());
        error = path_ + ": " + std::strerror(err);
        return false;
    }
    size_t slash = path_.rfind('/');
    // "/var/spool/runs" gives "/var/spool", "/runs" gives "/", and "runs" gives ".". Syncing the
    // directory makes the rename itself last; it is tried, but a failure does not fail the
    // rewrite.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    // The renamed file is the journal: later records go after its runs.
    close();
    // The descriptor follows the file through the rename, so it now refers to path_.
    fd_ = fd;
    size_ = static_cast<off_t>(text.size());
    appended_ = 0;
    return true;
}

// Replays the records in order and returns the runs still live. `bad` counts what could not be
// read or repaired, `torn` an unfinished last line. A missing file is an empty journal, not a bad
// one.
std::vector<JournalRun> RunJournalFile::load(int& bad, int& torn) {
    bad = 0;
    torn = 0;
    std::vector<JournalRun> runs;
    std::ifstream in(path_, std::ios::binary);
    if (!in) return runs;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    size_t pos = all.find('\n');
    if (pos == std::string::npos) {
        if (!all.empty()) ++bad;
        return runs;
    }
    const std::string header = all.substr(0, pos);
    const bool v2 = header == kHeaderV2;
    if (!v2 && header != run_journal::kHeader) {
        ++bad;
        return runs;
    }
    std::map<std::string, size_t> at;   // a live run's place in `runs`
    // Runs parallel to `runs`. Dropped runs are marked, not erased, so that the places stored in
    // `at` stay right.
    std::vector<bool> gone;
    ++pos;
    while (pos < all.size()) {
        const size_t end = all.find('\n', pos);
        if (end == std::string::npos) {
            // Cut by a crash in the middle of its append: never acknowledged.
            ++torn;
            break;
        }
        const std::string line = all.substr(pos, end - pos);
        pos = end + 1;
        // Only the second form has drop records. A drop for an unknown key is ignored.
        if (v2 && line.compare(0, 2, "-\t") == 0) {
            std::string key;
            if (!run_journal::unescape(line.substr(2), key)) {
                ++bad;
                continue;
            }
            auto it = at.find(key);
            if (it != at.end()) {
                gone[it->second] = true;
                at.erase(it);
            }
            continue;
        }
        JournalRun r;
        if (!run_journal::parse(line, r)) {
            // A damaged line costs only itself: an earlier record of the same run stays in force.
            ++bad;
            continue;
        }
        auto it = at.find(r.key);
        if (it != at.end()) {
            // A later record takes the place of the earlier one, so runs keep the order of their
            // first appearance. After a drop the key is no longer in `at`, and the run would get a
            // new place.
            runs[it->second] = std::move(r);
        } else {
            at.emplace(r.key, runs.size());
            runs.push_back(std::move(r));
            gone.push_back(false);
        }
    }
    // `pos` still stands at the start of the torn line: if the last line break is byte 79 of 100,
    // the file is cut to 80 bytes. Otherwise the next record appended would join the fragment.
    if (torn > 0 && ::truncate(path_.c_str(), static_cast<off_t>(pos)) != 0) ++bad;
    std::vector<JournalRun> live;
    live.reserve(at.size());
    for (size_t i = 0; i < runs.size(); ++i)
        if (!gone[i]) live.push_back(std::move(runs[i]));
    return live;
}
