// The schedd's history file: appends synced as a whole or not at all, rotation by size, the check at start.
#include "schedd/HistoryFile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepUsage.h"
#include "job/step/StepVars.h"

namespace {

std::string errno_text(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool sync_dir(const std::string& dir, std::string& error) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = errno_text("cannot open", dir);
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    if (!ok) error = errno_text("cannot sync", dir);
    ::close(fd);
    return ok;
}

}  // namespace

HistoryFile::HistoryFile(std::string path, int64_t rotate_bytes)
    : path_(std::move(path)), rotate_bytes_(rotate_bytes) {}

HistoryFile::~HistoryFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool HistoryFile::open_fd(std::string& error) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        error = errno_text("cannot open", path_);
        return false;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path_ + " is not a regular file";
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    size_ = st.st_size;
    return sync_dir(dir_of(path_), error);
}

bool HistoryFile::open(std::string& error, int64_t* repaired) {
    if (repaired) *repaired = 0;
    const int64_t whole = history_complete_length(path_);
    if (whole < 0) {
        error = errno_text("cannot read", path_);
        return false;
    }
    if (!open_fd(error)) return false;
    if (whole < size_) {
        // The append a crash cut off was never acknowledged: its step ends again.
        if (::ftruncate(fd_, whole) != 0 || ::fsync(fd_) != 0) {
            error = errno_text("cannot repair", path_);
            return false;
        }
        if (repaired) *repaired = size_ - whole;
        size_ = whole;
    }
    return true;
}

std::set<std::string> HistoryFile::recorded_among(const std::set<std::string>& ids) const {
    std::set<std::string> found;
    if (ids.empty()) return found;
    HistoryReadStats stats;
    std::string error;
    (void)read_history_file(
        path_,
        [&](const HistoryRecord& r) {
            if (ids.count(r.step_id)) found.insert(r.step_id);
            return found.size() < ids.size();
        },
        nullptr, stats, error);
    return found;
}

bool HistoryFile::rotate(std::string& error) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t);
    std::string target = path_ + "." + stamp;
    for (int n = 1; ::access(target.c_str(), F_OK) == 0; ++n) target = path_ + "." + stamp + "." + std::to_string(n);
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        error = errno_text("cannot rotate", path_);
        return false;
    }
    ::close(fd_);
    fd_ = -1;
    return open_fd(error);
}

bool HistoryFile::append(const std::string& records, std::string& error) {
    if (records.empty()) return true;
    if (fd_ < 0) {
        error = "the history file " + path_ + " is not open";
        return false;
    }
    if (rotate_bytes_ > 0 && size_ >= rotate_bytes_ && !rotate(error)) return false;
    size_t done = 0;
    while (done < records.size()) {
        const ssize_t w = ::write(fd_, records.data() + done, records.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = errno_text("cannot write", path_);
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (done == records.size() && ::fdatasync(fd_) == 0) {
        size_ += static_cast<int64_t>(done);
        return true;
    }
    if (done == records.size()) error = errno_text("cannot sync", path_);
    // Nothing of a failed group stays: its steps are not ended either.
    if (::ftruncate(fd_, size_) != 0) error += "; and cannot cut it back";
    return false;
}

namespace schedd_history {

HistoryRecord record_of(Job& job, Step& step, bool detail) {
    HistoryRecord r;
    r.job_id = job.id.c_str();
    r.step_id = step.id.c_str();
    r.job_name = job.name.c_str();
    r.step_name = step.name.c_str();
    if (const Credential* c = job.credential) {
        r.owner = c->uname.c_str();
        r.unix_group = c->gname.c_str();
        if (r.unix_group.empty()) {
            struct group g, *found = nullptr;
            std::vector<char> buf(4096);
            if (::getgrgid_r(static_cast<gid_t>(c->gid), &g, buf.data(), buf.size(), &found) == 0 && found)
                r.unix_group = found->gr_name;
            else
                r.unix_group = std::to_string(c->gid);
        }
    }
    if (StepVars* v = step.stepVars()) {
        r.group = v->group.c_str();
        r.job_class = v->job_class.c_str();
        r.account = v->account.c_str();
    }
    r.submit_host = job.submit_host.c_str();
    r.queue_date = job.queue_date;
    r.dispatch_time = step.dispatch_time;
    r.end_time = step.state_change_time;
    // The schedd keeps a run's length in wall_clock_used when it ends.
    // A step ran when its length or usage was reported, even for less than a second.
    if (step.dispatch_time > 0 && (step.wall_clock_used > 0 || step.step_rusage.size() > 0))
        r.start_time = r.end_time - step.wall_clock_used;
    const StepUsage u = StepUsage::from(step.step_rusage);
    r.user_cpu_us = u.v[StepUsage::kUtimeSec] * 1000000 + u.v[StepUsage::kUtimeUsec];
    r.system_cpu_us = u.v[StepUsage::kStimeSec] * 1000000 + u.v[StepUsage::kStimeUsec];
    r.wait_status = step.state == Step::COMPLETED ? step.completion_code : 0;
    r.state = Step::stateName(step.state);
    for (int i = 0; i < step.machine_names.size(); ++i) {
        if (step.machine_names[i].empty()) continue;
        if (!r.machines.empty()) r.machines += ',';
        r.machines += step.machine_names[i].c_str();
    }
    if (detail && !u.empty())
        for (int i = StepUsage::kFirstCounter; i < StepUsage::kValues; ++i) {
            if (i > StepUsage::kFirstCounter) r.detail += ',';
            r.detail += std::to_string(u.v[i]);
        }
    return r;
}

}  // namespace schedd_history
