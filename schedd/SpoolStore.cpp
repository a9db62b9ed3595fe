// The spool: the group commit into the log, the checkpoint into job files, the job-number file and the replay after a crash.
#include "schedd/SpoolStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "api/HistoryRecord.h"
#include "job/reservation/Reservation.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "schedd/HistoryFile.h"
#include "log/QxExcept.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"
#include "util/MonotonicClock.h"

namespace {

// The label for the references load() and load_reservations() take on what they decode. The jobs
// load() returns and the reservations take_reservations() hands out still carry that reference.
const char* const kLabel = "SpoolStore";
// Starts with none of the prefixes "job.", "log." and "res.", so the directory scans pass over it.
const char* const kNextFile = "next_job";

// A log record: mark, payload length, CRC-32 of the payload, then the
// payload: per job its number and its length (kRemoved: it left) and its
// bytes; per reservation kReservationEntry, the id's length, the id, then
// its length and bytes as a job's; per state file kStateEntry and the
// same as a reservation's, its name for the id; all words little-endian.
constexpr uint32_t kLogMark = 0x474c5851;   // "QXLG"
// Stands where a size would and is followed by no bytes. The readers test for it before they
// compare the size with what is left, because as a length it would run past the end.
constexpr uint32_t kRemoved = 0xffffffffu;
// With its top bit set the word would be negative as an int, and read_log takes only positive job
// numbers, so one word can tell the kinds of entry apart.
constexpr uint32_t kReservationEntry = 0x80000000u;   // never a job number
constexpr uint32_t kStateEntry = 0x80000001u;
// The same limit holds when a reservation is staged and when a log is read back, so an accepted id
// never makes its own record unreadable. In a file name the id takes twice as many characters,
// being hex.
constexpr uint32_t kMaxIdBytes = 4096;
// Three words of four bytes: the mark at 0, the payload length at 4, the checksum at 8. The length
// counts the payload alone, not this head.
constexpr size_t kLogHead = 12;
// Files of a checkpoint whose writes are started before the first is synced.
constexpr size_t kCheckpointBatch = 256;

// Reads errno when it is called, so write_synced builds its message before it closes or unlinks
// anything, as either call could overwrite the cause.
std::string errno_text(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Replaces what `out` held. An empty file is a success with no bytes: for a log that means no
// records, while a job file of that kind is refused later by its decoder.
bool read_all(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The same CRC-32 as the history's, sliced eight bytes at a time: every
// group's record is summed on the committer, between the stage and the sync.
uint32_t crc32(const unsigned char* p, size_t n) { return history_crc32(p, n); }

// Lowest byte first whatever the host's own order: 258, which is 0x102, is appended as 02 01 00
// 00.
void put_word(std::vector<unsigned char>& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

// Overwrites four bytes that must already be there. The commit needs it because a record's length
// and checksum are known only after its payload has been built behind the blank head.
void set_word(std::vector<unsigned char>& out, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<unsigned char>(v >> (8 * k));
}

// The inverse of put_word. It checks no bounds, so the caller first makes sure that four bytes are
// left; reading byte by byte, it needs no alignment.
uint32_t get_word(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The record of a spool file: mark, version, then `body` in the stream's
// direction.
template <class Body>
bool route_record(QxStream& s, Body body) {
    // Encoding writes these two values; decoding overwrites them with what the record holds, which
    // is why they are compared only then. Job records do not pass through here, since they may
    // carry a second version number.
    int mark = SpoolStore::kFormatMark;
    int version = SpoolStore::kFormatVersion;
    if (!s.route(mark) || !s.route(version)) return false;
    if (s.decoding() && (mark != SpoolStore::kFormatMark || version != SpoolStore::kFormatVersion)) return false;
    return body(s);
}

// Takes a name only if it is the prefix and a plain positive decimal to the very end. "job.7"
// gives 7, while "job.07", "job.7.tmp" and "job.7.bad" are refused, so each number has exactly one
// file name. On false, `number` is left as it was.
bool parse_number(const char* name, const char* prefix, long long limit, long long& number) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0) return false;
    const char* p = name + n;
    if (*p < '1' || *p > '9') return false;
    long long v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Tested after every digit, so v is at most the limit before it is multiplied by ten. With
        // the larger limit used here, fifteen nines, v stays below ten to the sixteenth and cannot
        // overflow.
        if (v > limit) return false;
    }
    number = v;
    return true;
}

bool parse_job_name(const char* name, int& number) {
    long long v = 0;
    // The limit is the largest 32-bit int, so the cast below loses nothing.
    if (!parse_number(name, "job.", 2147483647LL, v)) return false;
    number = static_cast<int>(v);
    return true;
}

// The job files and the logs of `dir`, each in number order.
void list_spool(const std::string& dir, std::vector<std::pair<int, std::string>>& jobs, std::vector<uint64_t>& logs,
                std::string& error) {
    // A failure is told only through `error`, with both lists left as they were. Temporary files,
    // ".bad" files and reservations match neither pattern and are skipped.
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        error = errno_text("cannot read", dir);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        int number = 0;
        long long log = 0;
        if (parse_job_name(e->d_name, number)) jobs.emplace_back(number, e->d_name);
        else if (parse_number(e->d_name, "log.", 999999999999999LL, log)) logs.push_back(static_cast<uint64_t>(log));
    }
    ::closedir(d);
    // readdir promises no order. Replay needs the logs oldest first, and callers take the last one
    // as the highest; sorting numbers rather than names puts log.9 before log.10.
    std::sort(jobs.begin(), jobs.end());
    std::sort(logs.begin(), logs.end());
}

using Bytes = std::shared_ptr<const std::vector<unsigned char>>;

// Reads the whole records of a log into `versions`, `reservations` and
// `states` (a later version replaces an earlier one); the length of those
// records, -1 when the log cannot be read. `highest` is raised to every job
// number seen.
int64_t read_log(const std::string& path, std::map<int, Bytes>& versions, std::map<std::string, Bytes>& reservations,
                 std::map<std::string, Bytes>& states, int& highest) {
    // Walks the log record by record and stops at the first one that fails a check. The offset
    // returned is where that record starts, so load() can cut the file there; an empty log gives
    // 0.
    std::vector<unsigned char> bytes;
    if (!read_all(path, bytes)) return -1;
    size_t at = 0;
    // `at` only moves past records that were found to fit, so the subtraction cannot wrap below
    // zero.
    while (bytes.size() - at >= kLogHead) {
        const unsigned char* head = bytes.data() + at;
        const uint32_t length = get_word(head + 4);
        // The length is compared with what remains behind the head, not added to an offset, so a
        // huge value cannot wrap. In a file of 100 bytes a first record may claim at most 88.
        if (get_word(head) != kLogMark || length > bytes.size() - at - kLogHead) break;
        const unsigned char* body = head + kLogHead;
        // A record can have its head and full length on the disk while part of its payload never
        // got there; the checksum finds that out.
        if (crc32(body, length) != get_word(head + 8)) break;
        // Checked whole before any of it is taken.
        std::vector<std::pair<int, Bytes>> entries;
        std::vector<std::pair<std::string, Bytes>> held;
        std::vector<std::pair<std::string, Bytes>> kept;
        size_t p = 0;
        bool whole = true;
        while (p < length) {
            // Every entry opens with two words, a job number and a size or a kind and an id
            // length, so fewer than eight bytes cannot start one.
            if (length - p < 8) {
                whole = false;
                break;
            }
            const uint32_t kind = get_word(body + p);
            // Tested before the word is taken as a job number, since the two kinds share its
            // place.
            if (kind == kReservationEntry || kind == kStateEntry) {
                auto& into = kind == kReservationEntry ? held : kept;
                const uint32_t id_size = get_word(body + p + 4);
                p += 8;
                // Asks for the id and the size word behind it together. Widening to size_t keeps
                // the sum from wrapping in 32 bits.
                if (id_size == 0 || id_size > kMaxIdBytes || length - p < size_t{id_size} + 4) {
                    whole = false;
                    break;
                }
                std::string id(reinterpret_cast<const char*>(body + p), id_size);
                p += id_size;
                const uint32_t size = get_word(body + p);
                p += 4;
                if (size != kRemoved && size > length - p) {
                    whole = false;
                    break;
                }
                if (size == kRemoved) {
                    // A null version means "removed". It has to stay in the map, because it must
                    // override an earlier version and later delete the file.
                    into.emplace_back(std::move(id), nullptr);
                    continue;
                }
                into.emplace_back(std::move(id), std::make_shared<const std::vector<unsigned char>>(body + p, body + p + size));
                p += size;
                continue;
            }
            const int number = static_cast<int>(get_word(body + p));
            const uint32_t size = get_word(body + p + 4);
            p += 8;
            // Any word with its top bit set, other than the two kinds handled above, becomes
            // negative here and spoils the record.
            if (number <= 0 || (size != kRemoved && size > length - p)) {
                whole = false;
                break;
            }
            if (size == kRemoved) {
                entries.emplace_back(number, nullptr);
                continue;
            }
            entries.emplace_back(number, std::make_shared<const std::vector<unsigned char>>(body + p, body + p + size));
            p += size;
        }
        // The checksum matched but the entries do not add up. Leaving before `at` moves keeps the
        // whole record out, so a group counts entirely or not at all.
        if (!whole) break;
        for (auto& [number, version] : entries) {
            // Raised for removed jobs as well, so that the number of a job which has left is not
            // given out again.
            highest = std::max(highest, number);
            versions[number] = std::move(version);
        }
        for (auto& [id, version] : held) reservations[id] = std::move(version);
        // Unlike jobs and reservations, a state has no removal: commit_loop logs it with its text,
        // so an entry without bytes leaves the earlier text standing.
        for (auto& [name, version] : kept)
            if (version) states[name] = std::move(version);
        // A record with one job of 5 bytes has a payload of 8 + 5 = 13, so the next record starts
        // 25 bytes further on.
        at += kLogHead + length;
    }
    return static_cast<int64_t>(at);
}

// A job's record: mark, version, the element form and, in the version with
// maps, the two maps.
bool encode_job(QxStream& s, Job& job, const JobMaps* maps) {
    // The version alone tells a reader whether the maps follow the element, so it must agree with
    // the null test below. `maps` that are present but empty still give the version with maps.
    int mark = SpoolStore::kFormatMark;
    int version = maps ? SpoolStore::kWithMapsVersion : SpoolStore::kFormatVersion;
    if (!s.route(mark) || !s.route(version) || !Element::route_encode(s, &job)) return false;
    if (maps == nullptr) return true;
    // The maps come in const, while route_bytes is also what decode_job reads into, so a copy is
    // routed.
    JobMaps copy = *maps;
    return s.route_bytes(copy.job_map) && s.route_bytes(copy.credential_map);
}

// The job a spool record holds, which must be job `number`, with its maps
// when the record has them; null with the reason.
Job* decode_job(const std::vector<unsigned char>& bytes, int number, std::string& why, JobMaps* maps = nullptr) {
    // On success the caller gets the job without a reference of its own and takes one at once. On
    // failure whatever was decoded is disposed of, `why` is set and `*maps` is not touched.
    MemoryFileDesc in(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    QxStream s(&in);
    s.decode();
    Element* e = nullptr;
    int mark = 0, version = 0;
    bool ok = s.route(mark) && s.route(version) && mark == SpoolStore::kFormatMark &&
              (version == SpoolStore::kFormatVersion || version == SpoolStore::kWithMapsVersion) &&
              Element::route_decode(s, e) != 0;
    JobMaps read;
    // In the version without maps `read` stays empty, so a caller's maps come back empty rather
    // than holding an older record's.
    if (ok && version == SpoolStore::kWithMapsVersion) ok = s.route_bytes(read.job_map) && s.route_bytes(read.credential_map);
    // The stream may hold an element of another class. The cast then gives null while `e` still
    // owns the object, so the failure path disposes of `e`.
    Job* job = dynamic_cast<Job*>(e);
    if (!ok || job == nullptr) {
        if (e) Element::dispose(e);
        why = "is not a spooled job";
        return nullptr;
    }
    // The number comes from the file name or the log entry. If the job disagreed with it, it would
    // be filed under one number and later saved or removed under another.
    if (job->number != number) {
        why = "holds job number " + std::to_string(job->number);
        Element::dispose(job);
        return nullptr;
    }
    if (maps != nullptr) *maps = std::move(read);
    return job;
}

// The reservation a spool record holds, which must be the one of `id`; null with the reason.
Reservation* decode_reservation(const std::vector<unsigned char>& bytes, const std::string& id, std::string& why) {
    // Works like decode_job, through route_record because a reservation has only one format
    // version. The caller takes the reference, and on failure nothing decoded is left behind.
    MemoryFileDesc in(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    QxStream s(&in);
    s.decode();
    Element* e = nullptr;
    bool ok = route_record(s, [&](QxStream& st) { return Element::route_decode(st, e) != 0; });
    auto* r = dynamic_cast<Reservation*>(e);
    if (!ok || r == nullptr) {
        if (e) Element::dispose(e);
        why = "is not a spooled reservation";
        return nullptr;
    }
    if (id != r->reservation_id.c_str()) {
        why = "holds reservation " + std::string(r->reservation_id.c_str());
        Element::dispose(r);
        return nullptr;
    }
    return r;
}

// Ids name files in hex: any byte of an id is safe that way.
std::string hex_of(const std::string& id) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Going through unsigned char keeps bytes above 127 from giving a negative index. The id "a/b"
    // becomes "612f62", so a slash in an id never reaches the path.
    for (unsigned char c : id) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The inverse of hex_of, taking only what that function writes: lower-case digits, an even count,
// at least one byte. "612f62.bad" fails at the dot, so files set aside are not read again. On
// false, `id` may hold a partial result.
bool id_of_hex(const char* hex, std::string& id) {
    const size_t n = std::strlen(hex);
    if (n == 0 || n % 2 != 0 || n > 2 * kMaxIdBytes) return false;
    id.clear();
    for (size_t i = 0; i < n; i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            const char c = hex[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        id += static_cast<char>(v);
    }
    return true;
}

}  // namespace

// Touches neither the disk nor a thread. The committer starts with the first accepted stage, and
// the checkpointer with the first log.
SpoolStore::SpoolStore(std::string dir, int64_t checkpoint_bytes)
    : dir_(std::move(dir)), checkpoint_bytes_(checkpoint_bytes) {}

// Stops the threads in the order in which work flows. The committer goes first, as it may still
// hand a checkpoint over or even start the checkpointer; the checkpointer then finishes what is
// due. Only after both joins can their members be used here without a lock.
SpoolStore::~SpoolStore() {
    {
        std::lock_guard<std::mutex> g(mu_);
        // Set under the lock so that the committer cannot miss it between its test and its sleep.
        // It still commits everything pending before it returns.
        stop_ = true;
    }
    work_cv_.notify_all();
    if (committer_.joinable()) committer_.join();
    // The committer has gone: what it owned is ours now.
    if (checkpointer_.joinable()) {
        {
            std::lock_guard<std::mutex> g(checkpoint_mu_);
            checkpoint_stop_ = true;
        }
        checkpoint_cv_.notify_all();
        checkpointer_.join();
    }
    // Only a store that made a log has changes of its own to write. Without one, logs that load()
    // could not checkpoint simply stay for the next start.
    if (log_fd_ >= 0) {
        ::close(log_fd_);
        // Assignment on purpose: `changed_` is newer than what a failed checkpoint left in
        // `retry_`, so it must win.
        for (auto& [n, v] : changed_) retry_.versions[n] = std::move(v);
        for (auto& [id, v] : changed_reservations_) retry_.reservations[id] = std::move(v);
        for (auto& [name, v] : changed_states_) retry_.states[name] = std::move(v);
        std::string error;
        // Covers every log up to the current one. If it succeeds they are deleted and the next
        // start reads files alone; if not, the logs are replayed.
        if (!write_checkpoint(retry_.versions, retry_.reservations, retry_.states, retire_from_, log_number_, error))
            dprintfx(D_ALWAYS, 0, "Spool: the last checkpoint failed, the log stays: %s\n", error.c_str());
    }
    if (spare_fd_ >= 0) {
        ::close(spare_fd_);
        ::unlink(log_path(spare_number_).c_str());
    }
    // Reservations that take_reservations() never handed out are still owned here.
    for (Reservation* r : loaded_reservations_) r->rel_ref(kLabel);
    std::lock_guard<std::mutex> g(number_mu_);
    std::string error;
    // After an orderly stop the file gets the true next number, so the unused rest of the reserved
    // block is not skipped. After a crash the file still names the end of the block, and numbering
    // goes on from there.
    if (numbers_taken_ && next_number_ != reserved_ && !save_next_number(next_number_, error))
        dprintfx(D_ALWAYS, 0, "Spool: the next job number could not be saved: %s\n", error.c_str());
}

std::string SpoolStore::job_path(int number) const { return dir_ + "/job." + std::to_string(number); }

std::string SpoolStore::reservation_path(const std::string& id) const { return dir_ + "/res." + hex_of(id); }

std::string SpoolStore::log_path(uint64_t n) const { return dir_ + "/log." + std::to_string(n); }
// Makes the directory ready before anything is loaded or staged: it exists, is a directory and
// holds no half-written files.
bool SpoolStore::open(std::string& error) {
    if (dir_.empty()) {
        error = "no spool directory";
        return false;
    }
    // EEXIST may also mean a plain file of that name, which the stat below finds out.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errno_text("cannot make", dir_);
        return false;
    }
    struct stat st;
    if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir_ + " is not a directory";
        return false;
    }
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) {
        error = errno_text("cannot read", dir_);
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        size_t n = std::strlen(e->d_name);
        // A ".tmp" file is a write that never reached its rename, so the real name still has the
        // previous version, or the log has the change. It is therefore never the only copy.
        if (n > 4 && std::strcmp(e->d_name + n - 4, ".tmp") == 0) ::unlink((dir_ + "/" + e->d_name).c_str());
    }
    ::closedir(d);
    return sync_dir(error);
}

// Syncing a file does not secure its name. Creations, renames and removals in the spool are sure
// to survive a crash only after this sync of the directory itself.
bool SpoolStore::sync_dir(std::string& error) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text("cannot open", dir_);
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    if (!ok) error = errno_text("cannot sync", dir_);
    ::close(fd);
    return ok;
}

bool SpoolStore::write_atomically(const std::string& path, const std::vector<unsigned char>& bytes,
                                  std::string& error) {
    // The rename counts as durable only once the directory is synced. If that second step fails,
    // the new file already has its name although the result is false.
    return write_synced(path, bytes, error) && sync_dir(error);
}

// Writes beside the target, syncs, then renames over it, so a reader sees the old file or the new
// one but no mixture. The sync has to come before the rename, or after a crash the name could
// stand for contents that never reached the disk.
bool SpoolStore::write_synced(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno_text("cannot create", tmp);
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure too; otherwise the loop could spin without
        // getting on.
        if (w <= 0) {
            error = errno_text("cannot write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0) {
        error = errno_text("cannot sync", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = errno_text("cannot rename", tmp);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Encodes on the caller's thread, so the queued bytes are a snapshot and later changes to the job
// do not reach them. Ticket 0 means refused, with `error` set and nothing queued; any other ticket
// can go to wait() or when_durable().
SpoolStore::Ticket SpoolStore::stage(Job& job, std::string& error, std::string history, const JobMaps* maps) {
    if (job.number <= 0) {
        error = "job " + std::string(job.id.c_str()) + " has no number";
        return 0;
    }
    MemoryFileDesc out;
    QxStream s(&out);
    s.encode();
    bool ok = encode_job(s, job, maps) && s.endofrecord(TRUE);
    if (!ok) {
        error = "cannot encode job " + std::string(job.id.c_str());
        return 0;
    }
    Change c;
    c.bytes = out.output();
    c.history = std::move(history);
    return enqueue(job.number, std::move(c));
}

// The number must be positive, as read_log refuses a record holding any other. A removal needs no
// encoding, so it always gets a ticket.
SpoolStore::Ticket SpoolStore::stage_remove(int number, std::string history) {
    Change c;
    c.remove = true;
    c.history = std::move(history);
    return enqueue(number, std::move(c));
}

SpoolStore::Ticket SpoolStore::stage_reservation(Reservation& r, std::string& error) {
    const std::string id = r.reservation_id.c_str();
    // Checked here because read_log refuses a whole record over an empty or overlong id, and with
    // it everything else committed in the same group.
    if (id.empty() || id.size() > kMaxIdBytes) {
        error = "a reservation without a usable id";
        return 0;
    }
    MemoryFileDesc out;
    QxStream s(&out);
    s.encode();
    bool ok = route_record(s, [&](QxStream& st) { return Element::route_encode(st, &r) != 0; }) && s.endofrecord(TRUE);
    if (!ok) {
        error = "cannot encode reservation " + id;
        return 0;
    }
    Change c;
    c.bytes = out.output();
    return enqueue_reservation(id, std::move(c));
}

SpoolStore::Ticket SpoolStore::stage_reservation_remove(const std::string& id) {
    // There is no error text on this path; ticket 0 is the only sign, and wait() turns it into
    // false.
    if (id.empty() || id.size() > kMaxIdBytes) return 0;
    Change c;
    c.remove = true;
    return enqueue_reservation(id, std::move(c));
}

std::map<int, JobMaps> SpoolStore::take_job_maps() {
    std::map<int, JobMaps> out;
    // The swap leaves the store's own map empty, so a second call returns nothing.
    out.swap(loaded_maps_);
    return out;
}

std::vector<Reservation*> SpoolStore::take_reservations() {
    std::vector<Reservation*> out;
    // The references taken while loading pass to the caller with the pointers; the destructor
    // releases only what is still here.
    out.swap(loaded_reservations_);
    return out;
}

SpoolStore::Ticket SpoolStore::stage_state(const std::string& name) {
    // `states_` is read before the lock is taken, and by the committer as well, so its entries
    // must be in place before any staging starts.
    if (states_.count(name) == 0) return 0;
    std::lock_guard<std::mutex> g(mu_);
    if (!committer_.joinable()) committer_ = std::thread([this] { commit_loop(); });
    const Ticket t = next_ticket_++;
    // Queues only the name. The text is asked for when the group is committed, so several stages
    // before that share one text, the latest.
    pending_states_[name].push_back(t);
    work_cv_.notify_one();
    return t;
}

bool SpoolStore::plain_field(const std::string& s) {
    // Refuses an empty string and any byte up to and including the blank, so tabs and line ends
    // too. Compared as unsigned, bytes above 127 pass.
    return !s.empty() && std::none_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; });
}

SpoolStore::Ticket SpoolStore::enqueue_reservation(const std::string& id, Change c) {
    std::lock_guard<std::mutex> g(mu_);
    // The index creates an empty slot when nothing is pending for this id; otherwise the waiting
    // change is replaced.
    return settle_into(pending_reservations_[id], std::move(c));
}

SpoolStore::Ticket SpoolStore::enqueue(int number, Change c) {
    std::lock_guard<std::mutex> g(mu_);
    return settle_into(pending_[number], std::move(c));
}

// Called with mu_ held. If a job is staged as ticket 4 and again as ticket 5 before the commit,
// the slot ends up with the second bytes, tickets 4 and 5, and both histories in that order; one
// write then settles both.
SpoolStore::Ticket SpoolStore::settle_into(Change& slot, Change c) {
    if (!committer_.joinable()) committer_ = std::thread([this] { commit_loop(); });
    const Ticket t = next_ticket_++;
    // The latest version replaces what is pending and settles its stages too.
    c.tickets = std::move(slot.tickets);
    c.tickets.push_back(t);
    // The versions it replaces are never written; their records still are.
    if (!slot.history.empty()) c.history = std::move(slot.history) + c.history;
    slot = std::move(c);
    work_cv_.notify_one();
    return t;
}

// Blocks until the group holding the ticket is settled. The reason for a failure is handed out
// once, since it is erased as it is read.
bool SpoolStore::wait(Ticket t, std::string& error) {
    if (t == 0) return false;
    std::unique_lock<std::mutex> l(mu_);
    // Only the committer raises settled_, so waiting on that thread would block the very work it
    // waits for. The test is made under mu_, where committer_ is also assigned.
    if (std::this_thread::get_id() == committer_.get_id())
        QX_EXCEPT("SpoolStore::wait on the committer thread would never return");
    settled_cv_.wait(l, [&] { return settled_ >= t; });
    auto f = failed_.find(t);
    if (f == failed_.end()) return true;
    error = f->second;
    failed_.erase(f);
    return false;
}

void SpoolStore::wait_all() {
    std::unique_lock<std::mutex> l(mu_);
    // Fixed before the wait, so stages made meanwhile do not prolong it. Failures are not reported
    // here and stay for wait() on their own tickets.
    const Ticket upto = next_ticket_ - 1;
    if (std::this_thread::get_id() == committer_.get_id())
        QX_EXCEPT("SpoolStore::wait_all on the committer thread would never return");
    settled_cv_.wait(l, [&] { return settled_ >= upto; });
}

// The action runs in one of two places: on the committer once the ticket settles, or at once on
// this thread if it already has. On the committer it must not call wait() or wait_all(), which
// stop the program there.
void SpoolStore::when_durable(Ticket t, std::function<void(bool)> action) {
    std::unique_lock<std::mutex> l(mu_);
    if (t != 0 && settled_ < t) {
        actions_.emplace_back(t, std::move(action));
        return;
    }
    bool ok = t != 0 && failed_.erase(t) == 0;
    // Released before the action runs, so that the action may itself stage or queue more.
    l.unlock();
    action(ok);
}

int SpoolStore::create_log(uint64_t n, std::string& error) {
    const std::string path = log_path(n);
    // O_APPEND matters after a failed append: append_log cuts the file back, and the next write
    // must land at the new end rather than at the old offset. O_TRUNC lets log_size_ start at
    // zero.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = errno_text("cannot create", path);
        return -1;
    }
    // Its name is durable before anything is logged in it.
    if (!sync_dir(error)) {
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

// log_size_ is the length known to be durable and grows only after the sync. That makes it the
// right place to cut back to, so a failed group leaves no half record for later ones to follow.
bool SpoolStore::append_log(const std::vector<unsigned char>& record, std::string& error) {
    const std::string path = log_path(log_number_);
    size_t done = 0;
    while (done < record.size()) {
        const ssize_t w = ::write(log_fd_, record.data() + done, record.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = errno_text("cannot write", path);
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (done == record.size() && ::fdatasync(log_fd_) == 0) {
        log_size_ += static_cast<int64_t>(record.size());
        return true;
    }
    if (done == record.size()) error = errno_text("cannot sync", path);
    // A record that is not durable as a whole is not there at all.
    if (::ftruncate(log_fd_, log_size_) != 0 || ::fdatasync(log_fd_) != 0)
        dprintfx(D_ALWAYS, 0, "Spool: %s cannot be cut back after a failed append: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
}

// Gives everything logged since the last hand-over to the checkpointer and moves on to the spare
// log. It runs on the committer without mu_, as the changed_ maps and the current log belong to
// that thread.
void SpoolStore::maybe_hand_over(bool force) {
    if (changed_.empty() && changed_reservations_.empty() && changed_states_.empty()) return;
    const int64_t now = monotonic_seconds();
    // Either the size or the age of the log is enough. With neither reached the changes stay put,
    // and more versions of the same job can replace each other before a file is written.
    if (!force && log_size_ < checkpoint_bytes_ && now - handed_at_ < kCheckpointSeconds) return;
    {
        std::lock_guard<std::mutex> g(checkpoint_mu_);
        // The log goes on growing until the last checkpoint is done and the next log is made.
        if (checkpoint_due_ || checkpoint_busy_ || spare_fd_ < 0) return;
        due_.versions = std::move(changed_);
        due_.reservations = std::move(changed_reservations_);
        due_.states = std::move(changed_states_);
        // The log being left is the last one whose changes are all in this checkpoint, so it may
        // be deleted with it. Changes from now on go to the next log and are not covered.
        due_.upto = log_number_;
        checkpoint_due_ = true;
        ::close(log_fd_);
        log_fd_ = spare_fd_;
        log_number_ = spare_number_;
        // An empty spare slot is the sign on which the checkpointer makes the log with the number
        // set below.
        spare_fd_ = -1;
        spare_number_ = log_number_ + 1;
    }
    // A moved-from map is valid but not promised to be empty, so it is cleared before it is filled
    // again.
    changed_.clear();
    changed_reservations_.clear();
    changed_states_.clear();
    log_size_ = 0;
    handed_at_ = now;
    checkpoint_cv_.notify_all();
}

// Each round takes all that is pending as one group, writes it as a single log record with one
// sync, then settles its tickets together. mu_ is held only to take the group and to publish the
// result, so callers can stage during the disk work and form the next group meanwhile.
void SpoolStore::commit_loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
        // False only when the time ran out with nothing pending, which is how the loop knows that
        // it is idle.
        const bool woken =
            work_cv_.wait_for(l, std::chrono::seconds(kCheckpointSeconds),
                              [&] {
                                  return stop_ || !pending_.empty() || !pending_reservations_.empty() ||
                                         !pending_states_.empty();
                              });
        if (pending_.empty() && pending_reservations_.empty() && pending_states_.empty()) {
            if (stop_) return;   // stopping, with nothing left; the destructor checkpoints
            l.unlock();
            // Idle: what the log holds goes into the files meanwhile.
            if (!woken) maybe_hand_over(false);
            l.lock();
            continue;
        }
        std::map<int, Change> group;
        group.swap(pending_);
        std::map<std::string, Change> held;
        held.swap(pending_reservations_);
        std::map<std::string, std::vector<Ticket>> kept;
        kept.swap(pending_states_);
        // Tickets are issued under the same lock, so all those up to this one are in the group
        // just taken or were settled earlier.
        const Ticket upto = next_ticket_ - 1;
        l.unlock();
        // A state whose last append failed joins this group with no tickets of its own, so its
        // text gets logged although nobody staged it again.
        for (const std::string& name : unlogged_states_) kept[name];
        unlogged_states_.clear();

        // Asked once the group is taken: what its changes rely on was set before they were staged.
        if (before_group_ && (!before_group_needed_ || before_group_needed_())) before_group_();
        std::string records;
        for (auto& [number, c] : group) records += c.history;
        std::string history_refused;
        std::string why;
        // History goes first: a change that carries records is logged only once they are saved, so
        // a job cannot leave the spool while its history is missing.
        if (!records.empty() && (history_ == nullptr || !history_->append(records, why))) {
            history_refused = "the history records cannot be saved: " + (history_ ? why : "no history file");
            dprintfx(D_ALWAYS, 0, "Spool: %s\n", history_refused.c_str());
        }

        std::map<Ticket, std::string> errors;
        // Starts with a blank head, filled in once the payload is complete.
        std::vector<unsigned char> record(kLogHead);
        std::vector<Change*> logged;
        for (auto& [number, c] : group) {
            // Only the changes that brought history fail with it; the others in the group are
            // still logged.
            if (!c.history.empty() && !history_refused.empty()) {
                for (Ticket t : c.tickets) errors[t] = history_refused;
                continue;
            }
            put_word(record, static_cast<uint32_t>(number));
            put_word(record, c.remove ? kRemoved : static_cast<uint32_t>(c.bytes.size()));
            record.insert(record.end(), c.bytes.begin(), c.bytes.end());
            logged.push_back(&c);
        }
        for (auto& [id, c] : held) {
            put_word(record, kReservationEntry);
            put_word(record, static_cast<uint32_t>(id.size()));
            record.insert(record.end(), id.begin(), id.end());
            put_word(record, c.remove ? kRemoved : static_cast<uint32_t>(c.bytes.size()));
            record.insert(record.end(), c.bytes.begin(), c.bytes.end());
            logged.push_back(&c);
        }
        // Taken now, after the group: what its changes rely on is in it.
        std::map<std::string, Bytes> texts;
        for (const auto& [name, tickets] : kept) {
            // The state's function runs on this thread with mu_ released.
            const std::string text = states_[name]();
            put_word(record, kStateEntry);
            put_word(record, static_cast<uint32_t>(name.size()));
            record.insert(record.end(), name.begin(), name.end());
            put_word(record, static_cast<uint32_t>(text.size()));
            record.insert(record.end(), text.begin(), text.end());
            texts[name] = std::make_shared<const std::vector<unsigned char>>(text.begin(), text.end());
        }
        // If every change was refused there is nothing to log, and no empty record is written.
        if (!logged.empty() || !kept.empty()) {
            const size_t length = record.size() - kLogHead;
            set_word(record, 0, kLogMark);
            set_word(record, 4, static_cast<uint32_t>(length));
            set_word(record, 8, crc32(record.data() + kLogHead, length));
            std::string e;
            // True once the first log has been made; until then the first group to get here
            // creates it.
            bool ok = log_fd_ >= 0 || log_number_ != 0;
            if (!ok) {
                // The first log of this store: above every log there is, and its checkpoints start with it.
                if (first_log_ == 0) {
                    std::vector<std::pair<int, std::string>> jobs;
                    std::vector<uint64_t> logs;
                    list_spool(dir_, jobs, logs, e);
                    // Needed when load() has not set the number. If the spool holds log.3 and
                    // log.7, the new one is log.8, so no old log is truncated or replayed after
                    // it.
                    first_log_ = logs.empty() ? 1 : logs.back() + 1;
                }
                // load() has already set this when its own checkpoint failed. Keeping that lower
                // number lets a later checkpoint delete the old logs too.
                if (retire_from_ == 0) retire_from_ = first_log_;
                const int fd = create_log(first_log_, e);
                if (fd >= 0) {
                    log_fd_ = fd;
                    log_number_ = first_log_;
                    handed_at_ = monotonic_seconds();
                    std::lock_guard<std::mutex> g(checkpoint_mu_);
                    spare_number_ = log_number_ + 1;
                    // Started only now, with spare_number_ set under its lock, because its first
                    // act is to make that spare log.
                    checkpointer_ = std::thread([this] { checkpoint_loop(); });
                    ok = true;
                }
            }
            ok = ok && append_log(record, e);
            for (Change* c : logged)
                for (Ticket t : c->tickets)
                    if (!ok) errors[t] = e;
            for (auto& [name, tickets] : kept) {
                if (ok) {
                    changed_states_[name] = std::move(texts[name]);
                    continue;
                }
                // Remembered for the next group, since no ticket holder is bound to ask for it
                // again.
                unlogged_states_.insert(name);
                for (Ticket t : tickets) errors[t] = e;
            }
            // The changed_ maps get only what is durable in the log. A checkpoint therefore never
            // writes a version whose caller was told it failed.
            if (ok) {
                for (auto& [number, c] : group)
                    if (c.history.empty() || history_refused.empty())
                        changed_[number] =
                            c.remove ? nullptr : std::make_shared<const std::vector<unsigned char>>(std::move(c.bytes));
                for (auto& [id, c] : held)
                    changed_reservations_[id] =
                        c.remove ? nullptr : std::make_shared<const std::vector<unsigned char>>(std::move(c.bytes));
            }
        }
        maybe_hand_over(false);

        std::vector<std::pair<Ticket, std::function<void(bool)>>> due;
        l.lock();
        // Published under one lock with the reasons that follow, so a waiter that sees its ticket
        // settled also finds why it failed.
        settled_ = upto;
        for (auto& [t, why] : errors) failed_[t] = why;
        for (auto it = actions_.begin(); it != actions_.end();) {
            if (it->first <= upto) {
                due.push_back(std::move(*it));
                it = actions_.erase(it);
            } else {
                ++it;
            }
        }
        // These tickets report through their actions, so their reasons are not kept for a wait().
        for (auto& [t, action] : due) failed_.erase(t);
        settled_cv_.notify_all();
        l.unlock();
        for (auto& [t, action] : due) action(errors.count(t) == 0);
        l.lock();
    }
}

// Does two jobs for the committer: keeps a spare log ready and writes handed-over changes into
// files. Both involve slow syncs, so checkpoint_mu_ is released around them.
void SpoolStore::checkpoint_loop() {
    std::unique_lock<std::mutex> l(checkpoint_mu_);
    for (;;) {
        if (spare_fd_ < 0 && !checkpoint_stop_) {
            // Stays right while the lock is released, because maybe_hand_over changes the number
            // only when a spare exists.
            const uint64_t n = spare_number_;
            l.unlock();
            std::string error;
            const int fd = create_log(n, error);
            if (fd < 0) dprintfx(D_ALWAYS, 0, "Spool: the next log cannot be made: %s\n", error.c_str());
            l.lock();
            if (fd >= 0) spare_fd_ = fd;
        }
        // A spare that could not be made is tried again a second later.
        checkpoint_cv_.wait_for(l, std::chrono::seconds(1),
                                [&] { return checkpoint_due_ || checkpoint_stop_ || spare_fd_ < 0; });
        if (checkpoint_due_) {
            Checkpoint c = std::move(due_);
            due_ = Checkpoint{};
            checkpoint_due_ = false;
            // Until this is cleared no new hand-over happens, so at most one checkpoint is in work
            // and retry_ has one user.
            checkpoint_busy_ = true;
            l.unlock();
            // What a failed checkpoint left is written with this one; the later version wins.
            for (auto& [n, v] : retry_.versions) c.versions.emplace(n, std::move(v));
            // emplace leaves an existing entry alone, so the newer version already in `c` is kept.
            for (auto& [id, v] : retry_.reservations) c.reservations.emplace(id, std::move(v));
            for (auto& [name, v] : retry_.states) c.states.emplace(name, std::move(v));
            retry_ = Checkpoint{};
            std::string error;
            if (!write_checkpoint(c.versions, c.reservations, c.states, retire_from_, c.upto, error)) {
                dprintfx(D_ALWAYS, 0, "Spool: a checkpoint failed, its logs stay: %s\n", error.c_str());
                // Its logs were not deleted, and retire_from_ still names the first of them, so
                // the next success removes them all.
                retry_ = std::move(c);
            }
            l.lock();
            checkpoint_busy_ = false;
        } else if (checkpoint_stop_) {
            // Reached only when nothing is due, so a checkpoint handed over before the stop is
            // still written.
            return;
        }
    }
}

// Brings the files up to date, makes that durable, and only then deletes the logs `from` to
// `upto`. A crash at any point before the deletion leaves logs that can be replayed over the files
// again with the same result.
bool SpoolStore::write_checkpoint(const Versions& versions, const IdVersions& reservations, const IdVersions& states,
                                  uint64_t from, uint64_t upto, std::string& error) {
    bool ok = true;
    bool removed = false;
    // Points into the versions of the caller's maps, which must stay unchanged until this returns.
    std::vector<std::pair<std::string, const std::vector<unsigned char>*>> files;
    const auto take = [&](const std::string& path, const Bytes& version) {
        if (version) {
            files.emplace_back(path, version.get());
            return;
        }
        // A file that is not there is no failure: a job may be staged and removed before any
        // checkpoint has written it.
        if (::unlink(path.c_str()) == 0) removed = true;
        else if (errno != ENOENT && ok) {
            error = errno_text("cannot remove", path);
            ok = false;
        }
    };
    for (const auto& v : versions) take(job_path(v.first), v.second);
    for (const auto& v : reservations) take(reservation_path(v.first), v.second);
    for (const auto& v : states) take(dir_ + "/" + v.first, v.second);
    // A batch's writes all go to the disk before the first of them is waited for.
    for (size_t first = 0; first < files.size(); first += kCheckpointBatch) {
        const size_t last = std::min(files.size(), first + kCheckpointBatch);
        std::vector<int> fds(last - first, -1);
        for (size_t i = first; i < last; ++i) {
            const std::string tmp = files[i].first + ".tmp";
            const std::vector<unsigned char>& bytes = *files[i].second;
            int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            size_t done = 0;
            while (fd >= 0 && done < bytes.size()) {
                const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    ::close(fd);
                    fd = -1;
                    break;
                }
                done += static_cast<size_t>(w);
            }
            if (fd < 0) {
                if (ok) error = errno_text("cannot write", tmp);
                ok = false;
                ::unlink(tmp.c_str());
                // One bad file does not stop the rest, but `ok` stays false and so the logs are
                // kept.
                continue;
            }
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
            fds[i - first] = fd;
        }
        for (size_t i = first; i < last; ++i) {
            const int fd = fds[i - first];
            if (fd < 0) continue;
            const std::string& path = files[i].first;
            const std::string tmp = path + ".tmp";
            // As in write_synced, the contents must be on the disk before the rename gives them
            // the real name.
            const bool synced = ::fdatasync(fd) == 0;
            ::close(fd);
            if (synced && ::rename(tmp.c_str(), path.c_str()) == 0) continue;
            if (ok) error = errno_text(synced ? "cannot rename" : "cannot sync", tmp);
            ok = false;
            ::unlink(tmp.c_str());
        }
    }
    // Must come before any log is deleted, otherwise a crash could lose both the renamed file and
    // the log that held its contents.
    if ((!files.empty() || removed) && !sync_dir(error)) return false;
    // The logs still hold what the files do not.
    if (!ok) return false;
    bool gone = false;
    // Logs removed by an earlier checkpoint merely fail to unlink. A `from` of 0 means that there
    // are none to delete.
    for (uint64_t n = from; n != 0 && n <= upto; ++n) gone = ::unlink(log_path(n).c_str()) == 0 || gone;
    return !gone || sync_dir(error);
}
bool SpoolStore::save(Job& job, std::string& error) {
    Ticket t = stage(job, error);
    return t != 0 && wait(t, error);
}

bool SpoolStore::remove(int number, std::string& error) { return wait(stage_remove(number), error); }

// A missing, damaged or non-positive number all give -1, which load() overrides with the highest
// job number seen plus one.
int SpoolStore::read_next_number() {
    std::vector<unsigned char> bytes;
    if (!read_all(dir_ + "/" + kNextFile, bytes)) return -1;
    MemoryFileDesc in(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    QxStream s(&in);
    s.decode();
    int n = -1;
    if (!route_record(s, [&](QxStream& st) { return st.route(n) != 0; })) return -1;
    return n > 0 ? n : -1;
}

bool SpoolStore::save_next_number(int n, std::string& error) {
    MemoryFileDesc out;
    QxStream s(&out);
    s.encode();
    if (!route_record(s, [&](QxStream& st) { return st.route(n) != 0; }) || !s.endofrecord(TRUE)) {
        error = "cannot encode the next job number";
        return false;
    }
    return write_atomically(dir_ + "/" + kNextFile, out.output(), error);
}

int SpoolStore::take_job_number(std::string& error) {
    std::lock_guard<std::mutex> g(number_mu_);
    // The largest int is never given out; it serves as the end mark at which next_number_ stops.
    if (next_number_ <= 0 || next_number_ == 2147483647) {
        error = "job numbers are used up";
        return -1;
    }
    // The file always names a number at or above the next one to be issued. Most calls are
    // answered from the reserved block without touching the disk.
    if (next_number_ >= reserved_) {
        // A whole block is saved before its first number goes out.
        const int limit = static_cast<int>(std::min<int64_t>(int64_t{next_number_} + kNumberBlock, 2147483647));
        if (!save_next_number(limit, error)) return -1;
        reserved_ = limit;
    }
    // Tells the destructor that there may be an unused rest worth giving back.
    numbers_taken_ = true;
    return next_number_++;
}

// Reads the job files first and lays the logs over them, then folds the logs into the files and
// settles the next number. The result is in job-number order, and what could not be read goes into
// `problems` without stopping the rest.
std::vector<Job*> SpoolStore::load(std::vector<std::string>& problems) {
    std::vector<std::pair<int, std::string>> files;
    std::vector<uint64_t> logs;
    std::string listed;
    list_spool(dir_, files, logs, listed);
    if (!listed.empty()) {
        problems.push_back(listed);
        return {};
    }

    std::map<int, Job*> jobs;
    std::map<int, JobMaps> found_maps;
    int highest = 0;
    for (const auto& [number, name] : files) {
        std::string path = dir_ + "/" + name;
        std::vector<unsigned char> bytes;
        std::string why = "cannot be read";
        JobMaps maps;
        Job* job = read_all(path, bytes) ? decode_job(bytes, number, why, &maps) : nullptr;
        if (job == nullptr) {
            // The new name no longer parses as a job file, so later loads skip it while its bytes
            // are kept.
            std::string bad = path + ".bad";
            ::rename(path.c_str(), bad.c_str());
            problems.push_back(path + " " + why + "; kept as " + bad);
            continue;
        }
        job->get_ref(kLabel);
        jobs[number] = job;
        if (!maps.job_map.empty() || !maps.credential_map.empty()) found_maps[number] = std::move(maps);
        highest = std::max(highest, number);
    }

    // The logs in order, each over what came before; a torn last record never was acknowledged.
    Versions versions;
    IdVersions held;
    IdVersions kept;
    for (uint64_t n : logs) {
        const std::string path = log_path(n);
        struct stat st;
        const int64_t whole = read_log(path, versions, held, kept, highest);
        if (whole < 0) {
            problems.push_back(errno_text("cannot read", path));
            continue;
        }
        // Cutting the torn tail off leaves a log that ends with a whole record, so another replay
        // reads the same versions.
        if (::stat(path.c_str(), &st) == 0 && st.st_size > whole) {
            dprintfx(D_ALWAYS, 0, "Spool: %s: the last %lld bytes were not a whole record and are cut away\n",
                     path.c_str(), static_cast<long long>(st.st_size - whole));
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || ::ftruncate(fd, whole) != 0 || ::fsync(fd) != 0)
                problems.push_back(errno_text("cannot cut", path));
            if (fd >= 0) ::close(fd);
        }
    }
    for (auto it = versions.begin(); it != versions.end();) {
        const int number = it->first;
        auto had = jobs.find(number);
        Job* job = nullptr;
        JobMaps maps;
        if (it->second) {
            std::string why;
            job = decode_job(*it->second, number, why, &maps);
            if (job == nullptr) {
                // Not checkpointed: the file keeps the last version that can be read.
                problems.push_back("the logged version of job " + std::to_string(number) + " " + why);
                // Dropping the entry also keeps the checkpoint below from touching this job's
                // file, and the job loaded from that file stays.
                it = versions.erase(it);
                continue;
            }
            job->get_ref(kLabel);
        }
        // The logged version, or its removal, takes the place of the one read from the file, whose
        // reference is given back.
        if (had != jobs.end()) {
            had->second->rel_ref(kLabel);
            jobs.erase(had);
        }
        // Erased even when the new version has no maps, or the job would be paired with maps from
        // an older record.
        found_maps.erase(number);
        if (job) jobs[number] = job;
        if (job && (!maps.job_map.empty() || !maps.credential_map.empty())) found_maps[number] = std::move(maps);
        ++it;
    }
    // Must run before the checkpoint, since it takes unreadable entries out of `held`, which is
    // then written.
    load_reservations(held, problems);
    if (!logs.empty()) {
        std::string error;
        if (!write_checkpoint(versions, held, kept, logs.front(), logs.back(), error)) {
            problems.push_back("the logs cannot be checkpointed and stay: " + error);
            // The versions wait in retry_ for a checkpoint made while running or at the end, and
            // until then the old logs remain the durable copy.
            retry_.versions = versions;
            retry_.reservations = held;
            retry_.states = kept;
            retire_from_ = logs.front();
        }
        first_log_ = logs.back() + 1;
    } else {
        std::string error;
        sync_dir(error);   // the files renamed ".bad"
    }

    loaded_maps_ = std::move(found_maps);
    std::vector<Job*> out;
    out.reserve(jobs.size());
    for (auto& [number, job] : jobs) out.push_back(job);

    int next = read_next_number();
    std::lock_guard<std::mutex> g(number_mu_);
    // A lost or damaged number file never makes a number come back.
    int64_t after_highest = int64_t(highest) + 1;
    // With 57 as the highest number seen, a file saying 40, or no file (-1), gives 58, while a
    // file saying 100 gives 100.
    next_number_ = static_cast<int>(std::min<int64_t>(std::max<int64_t>(next, after_highest), 2147483647));
    // Equal to the next number, so nothing counts as reserved and the first take_job_number saves
    // a new block.
    reserved_ = next_number_;
    return out;
}

// Reads a spool without changing it, so a running store may be writing there at the same time.
// After twenty tries the last result is returned as it is.
std::set<int> SpoolStore::spooled_numbers(const std::string& dir) {
    std::set<int> numbers;
    // A log that a checkpoint deleted after the listing had its jobs in files the listing may have missed.
    for (int tries = 0; tries < 20; ++tries) {
        std::vector<std::pair<int, std::string>> files;
        std::vector<uint64_t> logs;
        std::string error;
        list_spool(dir, files, logs, error);
        numbers.clear();
        for (const auto& f : files) numbers.insert(f.first);
        Versions versions;
        IdVersions held, kept;
        int highest = 0;
        bool whole = true;
        for (uint64_t n : logs)
            whole = read_log(dir + "/log." + std::to_string(n), versions, held, kept, highest) >= 0 && whole;
        for (const auto& [number, version] : versions) {
            // The log is newer than the file, so a removal in it takes out a number whose file
            // still exists.
            if (version) numbers.insert(number);
            else numbers.erase(number);
        }
        if (whole) break;
    }
    return numbers;
}

// Does for reservations what load() does for jobs: files first, logged versions over them. Entries
// that cannot be decoded are erased from `logged`, which keeps their files as they are.
void SpoolStore::load_reservations(IdVersions& logged, std::vector<std::string>& problems) {
    std::map<std::string, Reservation*> found;
    if (DIR* d = ::opendir(dir_.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string id;
            if (std::strncmp(e->d_name, "res.", 4) != 0 || !id_of_hex(e->d_name + 4, id)) continue;
            const std::string path = dir_ + "/" + e->d_name;
            std::vector<unsigned char> bytes;
            std::string why = "cannot be read";
            Reservation* r = read_all(path, bytes) ? decode_reservation(bytes, id, why) : nullptr;
            if (r == nullptr) {
                const std::string bad = path + ".bad";
                ::rename(path.c_str(), bad.c_str());
                problems.push_back(path + " " + why + "; kept as " + bad);
                continue;
            }
            r->get_ref(kLabel);
            found[id] = r;
        }
        ::closedir(d);
    }
    for (auto it = logged.begin(); it != logged.end();) {
        Reservation* r = nullptr;
        if (it->second) {
            std::string why;
            r = decode_reservation(*it->second, it->first, why);
            if (r == nullptr) {
                problems.push_back("the logged version of reservation " + it->first + " " + why);
                it = logged.erase(it);
                continue;
            }
            r->get_ref(kLabel);
        }
        auto had = found.find(it->first);
        if (had != found.end()) {
            had->second->rel_ref(kLabel);
            found.erase(had);
        }
        if (r) found[it->first] = r;
        ++it;
    }
    // Releases what an earlier load left untaken, so that loading again does not leak those
    // references.
    for (Reservation* r : loaded_reservations_) r->rel_ref(kLabel);
    loaded_reservations_.clear();
    for (auto& [id, r] : found) loaded_reservations_.push_back(r);
}
