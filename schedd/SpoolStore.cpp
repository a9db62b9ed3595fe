// Spool files: atomic writes, the job-number file and the reload after a crash.
#include "schedd/SpoolStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "job/step/Job.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "schedd/HistoryFile.h"
#include "log/QxExcept.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

namespace {

const char* const kLabel = "SpoolStore";
const char* const kNextFile = "next_job";
// Files of one group written and synced at once.
constexpr size_t kSyncThreads = 16;

std::string errno_text(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

bool read_all(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The record of a spool file: mark, version, then `body` in the stream's
// direction.
template <class Body>
bool route_record(QxStream& s, Body body) {
    int mark = SpoolStore::kFormatMark;
    int version = SpoolStore::kFormatVersion;
    if (!s.route(mark) || !s.route(version)) return false;
    if (s.decoding() && (mark != SpoolStore::kFormatMark || version != SpoolStore::kFormatVersion)) return false;
    return body(s);
}

bool parse_job_name(const char* name, int& number) {
    if (std::strncmp(name, "job.", 4) != 0) return false;
    const char* p = name + 4;
    if (*p < '1' || *p > '9') return false;
    long long v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > 2147483647LL) return false;
    }
    number = static_cast<int>(v);
    return true;
}

}  // namespace

SpoolStore::SpoolStore(std::string dir) : dir_(std::move(dir)) {}

SpoolStore::~SpoolStore() {
    {
        std::lock_guard<std::mutex> g(mu_);
        stop_ = true;
    }
    work_cv_.notify_all();
    if (committer_.joinable()) committer_.join();
    std::lock_guard<std::mutex> g(number_mu_);
    std::string error;
    if (numbers_taken_ && next_number_ != reserved_ && !save_next_number(next_number_, error))
        dprintfx(D_ALWAYS, 0, "Spool: the next job number could not be saved: %s\n", error.c_str());
}

std::string SpoolStore::job_path(int number) const { return dir_ + "/job." + std::to_string(number); }

bool SpoolStore::open(std::string& error) {
    if (dir_.empty()) {
        error = "no spool directory";
        return false;
    }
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
        if (n > 4 && std::strcmp(e->d_name + n - 4, ".tmp") == 0) ::unlink((dir_ + "/" + e->d_name).c_str());
    }
    ::closedir(d);
    return sync_dir(error);
}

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
    return write_synced(path, bytes, error) && sync_dir(error);
}

bool SpoolStore::write_synced(const std::string& path, const std::vector<unsigned char>& bytes, std::string& error,
                              const std::shared_future<void>* gate, const std::string* refused) {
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
    if (gate) gate->wait();
    if (refused && !refused->empty()) {
        error = *refused;
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = errno_text("cannot rename", tmp);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

SpoolStore::Ticket SpoolStore::stage(Job& job, std::string& error, std::string history) {
    if (job.number <= 0) {
        error = "job " + std::string(job.id.c_str()) + " has no number";
        return 0;
    }
    MemoryFileDesc out;
    QxStream s(&out);
    s.encode();
    bool ok = route_record(s, [&](QxStream& st) { return Element::route_encode(st, &job) != 0; }) &&
              s.endofrecord(TRUE);
    if (!ok) {
        error = "cannot encode job " + std::string(job.id.c_str());
        return 0;
    }
    Change c;
    c.bytes = out.output();
    c.history = std::move(history);
    return enqueue(job.number, std::move(c));
}

SpoolStore::Ticket SpoolStore::stage_remove(int number, std::string history) {
    Change c;
    c.remove = true;
    c.history = std::move(history);
    return enqueue(number, std::move(c));
}

SpoolStore::Ticket SpoolStore::enqueue(int number, Change c) {
    std::lock_guard<std::mutex> g(mu_);
    if (!committer_.joinable()) committer_ = std::thread([this] { commit_loop(); });
    const Ticket t = next_ticket_++;
    Change& slot = pending_[number];
    // The latest version replaces what is pending and settles its stages too.
    c.tickets = std::move(slot.tickets);
    c.tickets.push_back(t);
    // The versions it replaces are never written; their records still are.
    if (!slot.history.empty()) c.history = std::move(slot.history) + c.history;
    slot = std::move(c);
    work_cv_.notify_one();
    return t;
}

bool SpoolStore::wait(Ticket t, std::string& error) {
    if (t == 0) return false;
    std::unique_lock<std::mutex> l(mu_);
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
    const Ticket upto = next_ticket_ - 1;
    if (std::this_thread::get_id() == committer_.get_id())
        QX_EXCEPT("SpoolStore::wait_all on the committer thread would never return");
    settled_cv_.wait(l, [&] { return settled_ >= upto; });
}

void SpoolStore::when_durable(Ticket t, std::function<void(bool)> action) {
    std::unique_lock<std::mutex> l(mu_);
    if (t != 0 && settled_ < t) {
        actions_.emplace_back(t, std::move(action));
        return;
    }
    bool ok = t != 0 && failed_.erase(t) == 0;
    l.unlock();
    action(ok);
}

void SpoolStore::commit_loop() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
        work_cv_.wait(l, [&] { return stop_ || !pending_.empty(); });
        if (pending_.empty()) return;   // stopping, with nothing left
        std::map<int, Change> group;
        group.swap(pending_);
        const Ticket upto = next_ticket_ - 1;
        l.unlock();
        // The files are written and synced meanwhile; only their renames
        // and removals wait for it.
        std::promise<void> first_done;
        const std::shared_future<void> gate = first_done.get_future().share();
        std::thread first;
        std::string records;
        for (auto& [number, c] : group) records += c.history;
        // Set before the gate opens, read by the changes once it has.
        std::string history_refused;
        // Asked once the group is taken: what its changes rely on was set before they were staged.
        const bool before = before_group_ && (!before_group_needed_ || before_group_needed_());
        auto run_first = [&] {
            if (before) before_group_();
            std::string why;
            if (!records.empty() && (history_ == nullptr || !history_->append(records, why))) {
                history_refused = "the history records cannot be saved: " + (history_ ? why : "no history file");
                dprintfx(D_ALWAYS, 0, "Spool: %s\n", history_refused.c_str());
            }
            first_done.set_value();
        };
        if (!before && records.empty()) {
            first_done.set_value();
        } else {
            try {
                first = std::thread(run_first);
            } catch (const std::system_error&) {
                run_first();
            }
        }

        std::map<Ticket, std::string> errors;
        std::vector<Ticket> written;
        std::vector<std::pair<int, Change*>> files;
        files.reserve(group.size());
        for (auto& [number, c] : group) files.emplace_back(number, &c);
        std::vector<std::string> why(files.size());
        std::vector<char> done(files.size(), 0);
        // Each file's sync waits for the disk on its own; a group of many
        // jobs syncs them side by side, or a release of thousands of steps
        // would hold every answer behind thousands of syncs in a row.
        std::atomic<size_t> next{0};
        auto commit_files = [&] {
            for (size_t i = next++; i < files.size(); i = next++) {
                const std::string path = job_path(files[i].first);
                Change& c = *files[i].second;
                const std::string* refused = c.history.empty() ? nullptr : &history_refused;
                if (c.remove) gate.wait();
                bool ok = false;
                if (c.remove && refused && !refused->empty()) {
                    why[i] = *refused;
                } else if (c.remove) {
                    ok = ::unlink(path.c_str()) == 0 || errno == ENOENT;
                    if (!ok) why[i] = errno_text("cannot remove", path);
                } else {
                    ok = write_synced(path, c.bytes, why[i], &gate, refused);
                }
                done[i] = ok ? 1 : 0;
            }
        };
        {
            std::vector<std::thread> helpers;
            const size_t extra = std::min(kSyncThreads, files.size()) - (files.empty() ? 0 : 1);
            // A thread that cannot start leaves its share to the others.
            try {
                for (size_t k = 0; k < extra; ++k) helpers.emplace_back(commit_files);
            } catch (const std::system_error&) {
            }
            commit_files();
            for (std::thread& h : helpers) h.join();
            if (first.joinable()) first.join();
        }
        for (size_t i = 0; i < files.size(); ++i)
            for (Ticket t : files[i].second->tickets) {
                if (done[i]) written.push_back(t);
                else errors[t] = why[i];
            }
        std::string e;
        if (!written.empty() && !sync_dir(e))
            for (Ticket t : written) errors[t] = e;

        std::vector<std::pair<Ticket, std::function<void(bool)>>> due;
        l.lock();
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
        for (auto& [t, action] : due) failed_.erase(t);
        settled_cv_.notify_all();
        l.unlock();
        for (auto& [t, action] : due) action(errors.count(t) == 0);
        l.lock();
    }
}

bool SpoolStore::save(Job& job, std::string& error) {
    Ticket t = stage(job, error);
    return t != 0 && wait(t, error);
}

bool SpoolStore::remove(int number, std::string& error) { return wait(stage_remove(number), error); }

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
    if (next_number_ <= 0 || next_number_ == 2147483647) {
        error = "job numbers are used up";
        return -1;
    }
    if (next_number_ >= reserved_) {
        // A whole block is saved before its first number goes out.
        const int limit = static_cast<int>(std::min<int64_t>(int64_t{next_number_} + kNumberBlock, 2147483647));
        if (!save_next_number(limit, error)) return -1;
        reserved_ = limit;
    }
    numbers_taken_ = true;
    return next_number_++;
}

std::vector<Job*> SpoolStore::load(std::vector<std::string>& problems) {
    std::vector<std::pair<int, std::string>> files;
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) {
        problems.push_back(errno_text("cannot read", dir_));
        return {};
    }
    while (dirent* e = ::readdir(d)) {
        int number = 0;
        if (parse_job_name(e->d_name, number)) files.emplace_back(number, e->d_name);
    }
    ::closedir(d);
    std::sort(files.begin(), files.end());

    std::vector<Job*> jobs;
    int highest = 0;
    for (const auto& [number, name] : files) {
        std::string path = dir_ + "/" + name;
        std::vector<unsigned char> bytes;
        std::string why;
        Job* job = nullptr;
        if (!read_all(path, bytes)) {
            why = "cannot be read";
        } else {
            MemoryFileDesc in(std::vector<uint8_t>(bytes.begin(), bytes.end()));
            QxStream s(&in);
            s.decode();
            Element* e = nullptr;
            bool ok = route_record(s, [&](QxStream& st) { return Element::route_decode(st, e) != 0; });
            job = dynamic_cast<Job*>(e);
            if (!ok || job == nullptr) {
                if (e) Element::dispose(e);
                job = nullptr;
                why = "is not a spooled job";
            } else if (job->number != number) {
                why = "holds job number " + std::to_string(job->number);
                Element::dispose(job);
                job = nullptr;
            }
        }
        if (job == nullptr) {
            std::string bad = path + ".bad";
            ::rename(path.c_str(), bad.c_str());
            problems.push_back(path + " " + why + "; kept as " + bad);
            continue;
        }
        job->get_ref(kLabel);
        jobs.push_back(job);
        highest = std::max(highest, number);
    }
    std::string error;
    sync_dir(error);

    int next = read_next_number();
    std::lock_guard<std::mutex> g(number_mu_);
    // A lost or damaged number file never makes a number come back.
    int64_t after_highest = int64_t(highest) + 1;
    next_number_ = static_cast<int>(std::min<int64_t>(std::max<int64_t>(next, after_highest), 2147483647));
    reserved_ = next_number_;
    return jobs;
}
