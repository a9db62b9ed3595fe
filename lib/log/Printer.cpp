// Printers and the default printer of the process.
#include "log/Printer.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "log/Catalog.h"
#include "log/Log.h"

// Routes log text to the process's default printer and lets that printer be swapped while other
// threads use it. A PrinterHold takes the use lock for read, then loads the default; print hands
// the text to the destination under the printer's own mutex. setDefPrinter and the default
// printer's destructor take the use lock for write, which waits for those holds to end. Changes of
// default, flags or the disabled switch end in update_gate, which republishes this word. The use
// lock is taken before a printer's mutex.
std::atomic<uint64_t> printer_gate::word{0};

namespace {
// Read: a use of the default printer; write: swapping it or destroying it.
// Writers go first, so threads that print all the time cannot hold a swap
// off; a thread's nested uses share its one read hold (a nested read would
// wait behind a waiting writer for ever).
class UseLock {
public:
    UseLock() {
        pthread_rwlockattr_t a;
        pthread_rwlockattr_init(&a);
        // In glibc the plain PREFER_WRITER_NP kind still lets new readers pass a waiting writer;
        // only this kind holds them back.
        pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &a);
        pthread_rwlockattr_destroy(&a);
    }
    void lock_shared() {
        if (depth_++ == 0) pthread_rwlock_rdlock(&lock_);
    }
    void unlock_shared() {
        if (--depth_ == 0) pthread_rwlock_unlock(&lock_);
    }
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }

private:
    pthread_rwlock_t lock_;
    // Counted per thread, not per lock object, which works because use_lock() makes the only
    // UseLock.
    static thread_local int depth_;
};
thread_local int UseLock::depth_ = 0;

UseLock& use_lock() {
    static UseLock* m = new UseLock;   // outlives every printer
    return *m;
}
std::atomic<Printer*> g_default{nullptr};   // changed under the use lock for write
std::atomic<bool> g_disabled{false};
std::mutex g_gate_mu;   // serialises the gate's updates; taken after the use lock

// Reads the state inside the mutex, so a slow thread cannot publish an older gate over a newer
// one. The second flag word fills the upper half: flags 0x20 and 0x200 give 0x0000020000000021.
// Bit 0 is set whenever a printer is active, so zero means nothing prints.
void update_gate() {
    std::lock_guard<std::mutex> g(g_gate_mu);
    Printer* p = g_default.load();
    uint64_t gate = 0;
    if (p && !g_disabled.load())
        gate = (uint64_t(p->flags2()) << 32) | ((p->flags() & ~D_CATALOG) | 0x1u);
    printer_gate::word.store(gate, std::memory_order_relaxed);
}

// Continues after a short write: 60 of 100 bytes written leaves 40 to send from offset 60. An
// error other than EINTR drops the rest silently.
void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}
}  // namespace

void PrinterToStdout::write(const char* text, size_t len) { fwrite(text, 1, len, stdout); }
void PrinterToStdout::flush() { fflush(stdout); }
void PrinterToStderr::write(const char* text, size_t len) { fwrite(text, 1, len, stderr); }

PrinterToFile::PrinterToFile(const char* path, bool truncate) : PrinterObj(path) {
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    fd_ = ::open(path, flags, 0644);
}

PrinterToFile::~PrinterToFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The stamp and line state have no lock here; Printer::print serialises the calls with its mutex.
void PrinterToFile::write(const char* text, size_t len) {
    if (fd_ < 0) return;
    // Each line gets a time stamp; the whole piece goes out in one write.
    const time_t now = time(nullptr);
    if (now != stamp_second_) {
        struct tm tmv;
        localtime_r(&now, &tmv);
        stamp_len_ = strftime(stamp_, sizeof stamp_, "%m/%d %H:%M:%S ", &tmv);
        stamp_second_ = now;
    }
    std::string out;
    out.reserve(len + 32);
    const char* end = text + len;
    // A line may arrive in pieces: "a\nb" followed by "c\n" stamps a and b, but not c, which
    // continues b's line.
    for (const char* p = text; p < end;) {
        if (at_line_start_) out.append(stamp_, stamp_len_);
        const void* nl = memchr(p, '\n', static_cast<size_t>(end - p));
        const char* stop = nl ? static_cast<const char*>(nl) + 1 : end;
        out.append(p, static_cast<size_t>(stop - p));
        at_line_start_ = nl != nullptr;
        p = stop;
    }
    write_all(fd_, out.data(), out.size());
}

void PrinterToBuffer::write(const char* text, size_t len) {
    std::lock_guard<std::mutex> g(mu_);
    buf_.append(text, len);
}

std::string PrinterToBuffer::text() const {
    std::lock_guard<std::mutex> g(mu_);
    return buf_;
}

void PrinterToBuffer::clear() {
    std::lock_guard<std::mutex> g(mu_);
    buf_.clear();
}

Printer::Printer(std::unique_ptr<PrinterObj> out, unsigned flags, unsigned flags2)
    : out_(std::move(out)), flags_(flags), flags2_(flags2) {}

Printer::~Printer() {
    // Only the default printer can be in use by other threads.
    if (g_default.load() != this) return;
    std::lock_guard<UseLock> g(use_lock());
    Printer* self = this;
    // The default may have changed before the lock was granted, so it is compared again; a newer
    // default and its gate stay untouched.
    if (g_default.compare_exchange_strong(self, nullptr)) update_gate();
}

Printer* Printer::defPrinter() { return g_default.load(); }

Printer* Printer::setDefPrinter(Printer* p) {
    std::lock_guard<UseLock> g(use_lock());
    Printer* old = g_default.exchange(p);
    update_gate();
    return old;
}

// Does not wait for printing threads: a print already past its g_disabled test still writes its
// text.
void Printer::disablePrint() {
    g_disabled = true;
    update_gate();
}

void Printer::enablePrint() {
    g_disabled = false;
    update_gate();
}

void Printer::set_debug_flags(unsigned flags, unsigned flags2) {
    flags_.store(flags);
    flags2_.store(flags2);
    if (g_default.load() == this) update_gate();
}

PrinterHold::PrinterHold() {
    use_lock().lock_shared();
    p_ = g_default.load();
}

PrinterHold::~PrinterHold() { use_lock().unlock_shared(); }

Printer* Printer::openLog(const char* path, unsigned flags, unsigned flags2, bool truncate,
                          std::string* error) {
    auto out = std::make_unique<PrinterToFile>(path, truncate);
    if (!out->ok()) {
        if (error) *error = std::string("cannot open log file ") + (path ? path : "") + ": " + strerror(errno);
        return nullptr;
    }
    auto* p = new Printer(std::move(out), flags, flags2);
    setDefPrinter(p);
    return p;
}

void Printer::dumpLogsToFile() {
    PrinterHold p;
    if (!p) return;
    std::lock_guard<std::mutex> g(p->mu_);
    // PrinterToFile keeps the empty base flush, since its bytes have already gone to write(2);
    // standard output needs this to empty its stdio buffer.
    if (p->out_) p->out_->flush();
}

// Bit 0x1 passes whatever the printer's flags are; otherwise one shared bit in either word is
// enough. D_CATALOG is masked out so that it cannot turn a line on by itself.
bool Printer::enabled(unsigned flags, unsigned flags2) const {
    if (g_disabled) return false;
    if (flags & 0x1u) return true;
    return (flags & this->flags() & ~D_CATALOG) != 0 || (flags2 & this->flags2()) != 0;
}

bool Printer::catalog(const char* file, const char* product) {
    auto c = std::make_unique<Catalog>();
    std::string err;
    if (!c->load(file, &err)) return false;
    c->set_product(product);
    std::lock_guard<std::mutex> g(mu_);
    // catalog_text reads this pointer without the mutex, so the catalogue must be loaded and named
    // before it is stored here.
    catalog_.store(c.get());
    catalogs_.push_back(std::move(c));
    return true;
}

const char* Printer::catalog_text(int set, int number) const {
    const Catalog* c = catalog_.load();
    return c ? c->text(set, number) : nullptr;
}

// Tests no debug flags; a caller that wants filtering asks enabled() first.
void Printer::print(const char* text, size_t len) {
    if (g_disabled || !out_) return;
    std::lock_guard<std::mutex> g(mu_);
    out_->write(text, len);
}

// Depends on the member order: printer_ takes ownership of buf_, and must be built before the
// initialiser of previous_ installs it as the default.
ScopedLogCapture::ScopedLogCapture(unsigned flags, unsigned flags2)
    : buf_(new PrinterToBuffer),
      printer_(std::unique_ptr<PrinterObj>(buf_), flags, flags2),
      previous_(Printer::setDefPrinter(&printer_)) {}

// Puts the previous printer back before printer_ is destroyed. Nested captures must end innermost
// first, or an ended capture's printer could be reinstalled.
ScopedLogCapture::~ScopedLogCapture() { Printer::setDefPrinter(previous_); }

std::string ScopedLogCapture::text() const { return buf_->text(); }
void ScopedLogCapture::clear() { buf_->clear(); }

namespace {
struct FlagName {
    const char* name;
    unsigned word;   // 1 or 2
    unsigned bit;
};
// D_FULLDEBUG covers the first word except bits 0x80 and 0x80000000, and nothing of the second.
const FlagName kFlagNames[] = {
    {"D_ALWAYS", 1, 0x1},           {"D_THREADS", 1, 0x10},
    {"D_LOCKING", 1, 0x20},         {"D_RECORDS", 1, 0x40},
    {"D_ROUTE", 1, 0x400},          {"D_TREES", 1, 0x8000},
    {"D_QUEUES", 1, 0x20000},       {"D_NEGOTIATE", 1, 0x100000},
    {"D_DUMPS", 1, 0x400000},       {"D_QUEUE_DUMP", 1, 0x4000000},
    {"D_TXCOUNT", 1, 0x20000000},   {"D_REFCOUNT", 2, 0x2},
    {"D_FAIRSHARE", 2, 0x20},       {"D_TRANSACTION", 2, 0x200},
    {"D_NEWJOBS", 2, 0x400},        {"D_FULLDEBUG", 1, 0x7fffff7f},
    {"D_CHECKPOINT", 1, 0x200},     {"D_RESERVATION", 2, 0x1},
};
}  // namespace

// "d_locking 2:0x200 bogus" gives 0x20 and 0x200, appends "bogus" to bad and returns false. Both
// words are written even then; null text gives two zeros and true.
bool parse_debug_flags(const char* text, unsigned* flags, unsigned* flags2, std::string* bad) {
    unsigned f1 = 0, f2 = 0;
    bool ok = true;
    std::istringstream in(text ? text : "");
    std::string w;
    while (in >> w) {
        bool found = false;
        for (const FlagName& n : kFlagNames) {
            if (strcasecmp(w.c_str(), n.name) == 0) {
                (n.word == 1 ? f1 : f2) |= n.bit;
                found = true;
                break;
            }
        }
        if (!found) {
            // "0x20000" sets first-word bits, "2:0x200" second-word bits.
            unsigned word = 1;
            const char* s = w.c_str();
            if (strncmp(s, "2:", 2) == 0) { word = 2; s += 2; }
            char* end = nullptr;
            unsigned long v = strtoul(s, &end, 0);
            // Needs at least one digit and nothing after the number, so "2:" and "0x20z" are both
            // refused.
            if (end != s && *end == '\0') {
                (word == 1 ? f1 : f2) |= static_cast<unsigned>(v);
                found = true;
            }
        }
        if (!found) {
            ok = false;
            if (bad) {
                if (!bad->empty()) *bad += ' ';
                *bad += w;
            }
        }
    }
    *flags = f1;
    *flags2 = f2;
    return ok;
}
