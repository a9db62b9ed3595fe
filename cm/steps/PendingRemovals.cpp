// The cancels the negotiator accepted whose orders no schedd has taken yet, kept across its restarts.
#include "cm/steps/PendingRemovals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "log/Log.h"
#include "util/WriteAll.h"

namespace {

// Keeps accepted cancels in a map and mirrors them in a line file, so that a restart can read back
// those still open. note() adds entries and syncs their lines, forget() drops them, and load()
// replays the file once, before the first use that needs it. compact() replaces the file when it
// holds too much that is settled, or removes it when nothing is pending. Words are separated by
// blanks in the file, so fields that are empty or hold blanks or control characters are refused
// before they are written.
bool plain_word(const std::string& w) {
    return !w.empty() && std::none_of(w.begin(), w.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    // For example "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Syncing a file does not make its name durable: after a create or rename the directory has to be
// synced as well.
bool sync_dir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// load() accepts exactly these four words, so a change of format here needs the same change there.
std::string removal_line(const PendingRemovals::Entry& e) {
    return "remove " + e.step_id + " " + e.schedd + " " + e.requester + "\n";
}

}  // namespace

PendingRemovals::PendingRemovals(std::string path) : path_(std::move(path)) {}

PendingRemovals::~PendingRemovals() {
    if (fd_ >= 0) ::close(fd_);
}

PendingRemovals& PendingRemovals::process() {
    // Never destroyed: orders are acknowledged on queue threads until the process ends.
    static PendingRemovals* const mine = new PendingRemovals(std::string());
    return *mine;
}

void PendingRemovals::keep_in(const std::string& path) {
    PendingRemovals& p = process();
    std::lock_guard<std::mutex> g(p.mu_);
    // Once loaded, the object keeps its path: switching then would part the map from the file it
    // was read from.
    if (!p.loaded_) p.path_ = path;
    p.load();
}

// Caller holds mu_.
void PendingRemovals::load() {
    if (loaded_) return;
    // Set before the read, so a failed read is not tried again by later calls.
    loaded_ = true;
    if (path_.empty()) {
        dprintfx(D_ALWAYS, 0, "No file is named for accepted cancels: they are not kept across a restart.\n");
        return;
    }
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        // No file is the normal state when nothing was pending, since compact() removes it.
        if (errno == ENOENT) return;
        // Left as it is for a look: writing it could drop what it holds.
        dprintfx(D_ALWAYS, 0, "Cannot read %s: %s; it is left alone and no cancel is kept across a restart\n",
                 path_.c_str(), std::strerror(errno));
        // An empty path makes append() and forget() leave the file alone, while the map goes on
        // working in memory.
        path_.clear();
        return;
    }
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    size_t at = 0;
    int number = 0;
    bool changed = false;
    while (at < text.size()) {
        ++number;
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            // A removal is synced whole before its answer: a torn line was never answered.
            dprintfx(D_ALWAYS, 0, "%s: line %d is incomplete and is skipped\n", path_.c_str(), number);
            changed = true;
            break;
        }
        const std::string whole_line = text.substr(at, end - at);
        std::istringstream line(whole_line);
        at = end + 1;
        std::string word, id, schedd, requester, rest;
        line >> word >> id;
        // A fifth word makes the line invalid. For a "done" line the first test already fails, so
        // no further word is read before the check below.
        if (word == "remove" && (line >> schedd >> requester) && !(line >> rest)) {
            // The first line for an id wins over a repeat. The flag is false because this process
            // has not queued the order yet.
            pending_.emplace(id, Entry{id, schedd, requester, false});
            continue;
        }
        // Anything but a valid removal is dead weight in the file, so it is rewritten after the
        // read.
        changed = true;
        if (word == "done" && !id.empty() && !(line >> rest)) {
            // Lines are replayed in order: remove, done, remove for one step leaves it pending,
            // while remove, done does not.
            pending_.erase(id);
            continue;
        }
        dprintfx(D_ALWAYS, 0, "%s: line %d is not understood and is skipped: %s\n", path_.c_str(), number,
                 whole_line.c_str());
    }
    lines_ = number;
    if (!pending_.empty())
        dprintfx(D_ALWAYS, 0, "%d accepted cancel(s) wait for their schedd's steps, read from %s\n",
                 static_cast<int>(pending_.size()), path_.c_str());
    if (changed) compact();
}

// Caller holds mu_. The pending entries alone, replacing the file whole;
// the old file stays when the new one cannot be written.
void PendingRemovals::compact() {
    // An open descriptor would still point at the old file after the rename or unlink, and later
    // lines would be lost with it.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (pending_.empty()) {
        ::unlink(path_.c_str());
        return;
    }
    // Kept in the same directory, so that the rename replaces the old file in one step.
    const std::string fresh = path_ + ".new";
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    std::string text;
    for (const auto& [id, e] : pending_) text += removal_line(e);
    // Synced before the rename, or a crash could leave the real name on a file whose content never
    // reached the disk.
    const bool ok = fd >= 0 && write_all(fd, text) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok || ::rename(fresh.c_str(), path_.c_str()) != 0) {
        dprintfx(D_ALWAYS, 0, "Cannot rewrite %s: %s; it is kept as it is\n", path_.c_str(), std::strerror(errno));
        ::unlink(fresh.c_str());
        return;
    }
    lines_ = static_cast<int>(pending_.size());
    sync_dir(dir_of(path_));
}

// Caller holds mu_.
bool PendingRemovals::append(const std::string& text, bool sync) {
    if (path_.empty()) return false;
    bool made = false;
    if (fd_ < 0) {
        const std::string dir = dir_of(path_);
        // Makes only the last directory of the path; when it already exists, mkdir fails and the
        // open below decides.
        if (::mkdir(dir.c_str(), 0700) == 0) sync_dir(dir_of(dir));
        // Tried without O_CREAT first, so that made tells whether the file is new and its
        // directory entry needs a sync.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
        if (fd_ < 0 && errno == ENOENT) {
            fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            made = fd_ >= 0;
        }
        if (fd_ < 0) return false;
    }
    // A failed write is cut off again, so that the next line starts a line.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (!write_all(fd_, text)) {
        // The cleanup may change errno, which the caller prints.
        const int err = errno;
        if (end >= 0 && ::ftruncate(fd_, end) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        errno = err;
        return false;
    }
    lines_ += static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    if (!sync) return true;
    return ::fdatasync(fd_) == 0 && (!made || sync_dir(dir_of(path_)));
}

bool PendingRemovals::note(const std::vector<Entry>& removals) {
    std::lock_guard<std::mutex> g(mu_);
    load();
    std::string text;
    int added = 0;
    for (const Entry& r : removals) {
        if (!plain_word(r.step_id) || !plain_word(r.schedd) || !plain_word(r.requester)) {
            dprintfx(D_ALWAYS, 0, "The cancel of step \"%s\" by \"%s\" cannot be kept across a restart\n",
                     r.step_id.c_str(), r.requester.c_str());
            continue;
        }
        // An entry already pending keeps its schedd and requester; only its flag is raised, and no
        // second line is written.
        auto [at, fresh] = pending_.emplace(r.step_id, Entry{r.step_id, r.schedd, r.requester, true});
        at->second.ordered_here = true;
        if (!fresh) continue;
        ++added;
        text += removal_line(at->second);
    }
    if (added == 0) return true;
    if (path_.empty()) return false;
    if (!append(text, true)) {
        dprintfx(D_ALWAYS, 0, "Cannot write %s: %s; %d accepted cancel(s) are not kept across a restart\n",
                 path_.c_str(), std::strerror(errno), added);
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        return false;
    }
    return true;
}

void PendingRemovals::forget(const std::string& step_id) {
    std::lock_guard<std::mutex> g(mu_);
    load();
    // The entry leaves memory even when there is no file to update.
    if (pending_.erase(step_id) == 0 || path_.empty()) return;
    // A schedd away for long keeps one entry pending while others come and go.
    if (pending_.empty() || lines_ > 2 * static_cast<int>(pending_.size()) + 256) {
        // With one entry still pending the limit is 258 lines, so a count of 259 brings the
        // rewrite. The entry is already erased, so the new file needs no done line for it.
        compact();
        return;
    }
    if (!append("done " + step_id + "\n", false) && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Changes memory only, and an unknown id is ignored; the flag is not in the file and starts false
// after a restart.
void PendingRemovals::ordered(const std::string& step_id) {
    std::lock_guard<std::mutex> g(mu_);
    auto known = pending_.find(step_id);
    if (known != pending_.end()) known->second.ordered_here = true;
}

// Returns copies, so the caller can use them after the lock is released; later changes do not show
// in them.
std::vector<PendingRemovals::Entry> PendingRemovals::of_schedd(const std::string& schedd) {
    std::lock_guard<std::mutex> g(mu_);
    load();
    std::vector<Entry> out;
    for (const auto& [id, e] : pending_)
        if (e.schedd == schedd) out.push_back(e);
    return out;
}

std::vector<PendingRemovals::Entry> PendingRemovals::all() {
    std::lock_guard<std::mutex> g(mu_);
    load();
    std::vector<Entry> out;
    for (const auto& [id, e] : pending_) out.push_back(e);
    return out;
}
