// Administrator mail written as whole files into the mail spool directory.
#include "daemon/LocalMailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log/Log.h"
#include "util/WriteAll.h"

namespace {

// Made on first use and never deleted, so the mutex stays usable during static initialization and
// while other statics are destroyed at exit.
std::mutex& spool_mu() {
    static auto* m = new std::mutex;
    return *m;
}

std::string& spool_dir() {
    static auto* s = new std::string;
    return *s;
}

// Shared by all mailers of the process: it keeps file names apart when several mails go out within
// the same second.
std::atomic<unsigned> g_sequence{0};

}   // namespace

// The default is copied here, once: a later set_default_spool() does not reach a mailer that
// already exists.
LocalMailer::LocalMailer(const string& spool) : spool_(spool.empty() ? default_spool().c_str() : spool.c_str()) {}

void LocalMailer::set_default_spool(const string& dir) {
    std::lock_guard<std::mutex> g(spool_mu());
    spool_dir() = dir.c_str();
}

string LocalMailer::default_spool() {
    std::lock_guard<std::mutex> g(spool_mu());
    // The copy is made while the lock is held, so callers never hold a reference into the shared
    // string.
    return string(spool_dir().c_str());
}

void LocalMailer::initialize(const string& recipients, const string& from, const string& subject) {
    // Recipients made only of blanks end up empty here, and send() then refuses the mail.
    to_ = recipients.c_str();
    while (!to_.empty() && to_.back() == ' ') to_.pop_back();
    from_ = from.c_str();
    subject_ = subject.c_str();
    while (!subject_.empty() && (subject_.back() == '\n' || subject_.back() == '\r')) subject_.pop_back();
    // A mailer can be reused, but text appended before this call is lost: initialize() comes
    // first, then append_line().
    body_.clear();
    sent_path_.clear();
}

void LocalMailer::append_line(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // The measuring pass uses up the copy; `ap` stays unread for the pass that writes.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // A formatting error (negative) or an empty result leaves the body as it was.
    if (n > 0) {
        // One byte more than the text, for the terminator vsnprintf writes: "abc" gives n = 3, a
        // buffer of 4, then a resize back to 3.
        std::string piece(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(piece.data(), piece.size(), fmt, ap);
        piece.resize(static_cast<size_t>(n));
        body_ += piece;
    }
    va_end(ap);
}

int LocalMailer::send() {
    if (to_.empty()) {
        dprintfx(D_ALWAYS, 0, "LocalMailer: a mail without recipients is not sent.\n");
        return -1;
    }
    if (spool_.empty()) {
        dprintfx(D_ALWAYS, 0, "LocalMailer: no mail spool directory is set; mail to %s not sent.\n", to_.c_str());
        return -1;
    }
    // Only the last path component is created; a missing parent is an error. An existing entry
    // passes here, and the open below checks that it is a directory.
    if (::mkdir(spool_.c_str(), 0750) != 0 && errno != EEXIST) {
        dprintfx(D_ALWAYS, 0, "LocalMailer: cannot create the mail spool %s: %s\n", spool_.c_str(),
                 std::strerror(errno));
        return -1;
    }
    std::string text = "To: " + to_ + "\n";
    if (!from_.empty()) text += "From: " + from_ + "\n";
    text += "Subject: " + subject_ + "\n\n" + body_;
    // back() is valid because the text holds at least its headers.
    if (text.back() != '\n') text += '\n';

    // Everything happens inside the directory opened here: a spool replaced
    // by a symbolic link does not send the mail elsewhere.
    int dfd = ::open(spool_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        dprintfx(D_ALWAYS, 0, "LocalMailer: cannot open the mail spool %s: %s\n", spool_.c_str(), std::strerror(errno));
        return -1;
    }
    unsigned n = g_sequence.fetch_add(1);
    // For example, second 1000, process 42 and the first mail give "mail.1000.42.0", written first
    // as ".tmp.mail.1000.42.0".
    std::string name = "mail." + std::to_string(static_cast<long long>(::time(nullptr))) + "." +
                       std::to_string(static_cast<long long>(::getpid())) + "." + std::to_string(n);
    std::string tmp = ".tmp." + name;
    std::string final_path = spool_ + "/" + name;
    int fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
        dprintfx(D_ALWAYS, 0, "LocalMailer: cannot write %s/%s: %s\n", spool_.c_str(), tmp.c_str(),
                 std::strerror(errno));
        ::close(dfd);
        return -1;
    }
    // Synced before the rename, so the final name never stands for contents not yet flushed.
    bool ok = write_all(fd, text) && ::fsync(fd) == 0;
    // Saved at once, since close() and unlinkat() may overwrite errno before the failure is
    // logged.
    int err = errno;
    // close() stands first so that the descriptor is released even when writing failed.
    ok = (::close(fd) == 0) && ok;
    if (ok && ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlinkat(dfd, tmp.c_str(), 0);
        ::close(dfd);
        dprintfx(D_ALWAYS, 0, "LocalMailer: cannot write the mail to %s into %s: %s\n", to_.c_str(), spool_.c_str(),
                 std::strerror(err));
        return -1;
    }
    ::fsync(dfd);
    ::close(dfd);
    sent_path_ = final_path;
    return 0;
}
