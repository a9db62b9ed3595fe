// Scoped guards: the only way locks are taken; each guard writes its lock's trace lines.
#pragma once

#include <climits>

#include "log/Log.h"
#include "thread/LockOrder.h"
#include "thread/Semaphore.h"
#include "thread/SemaphoreConfig.h"

// The trace lines of one kind of lock, one per event (null: no line). A
// line may hold the placeholders {fn} (the guard's label), {id} (the
// subject the guard names, else the lock's name), {line}, {value}, {state}
// and {shared} (the lock's value, state and shared holders when the line is
// written). Lines are written under debug flag D_LOCKING only.
struct LockTraceForm {
    const char* request_write = nullptr;
    const char* grant_write = nullptr;
    const char* request_read = nullptr;
    const char* grant_read = nullptr;
    const char* request_promotable = nullptr;
    const char* grant_promotable = nullptr;
    const char* request_promote = nullptr;
    const char* grant_promote = nullptr;
    const char* demoting = nullptr;   // before the demotion
    const char* demoted = nullptr;    // after it
    const char* release = nullptr;
    bool release_after = false;   // the release line follows the release
    bool named_only = false;      // no lines for an unnamed lock
    // The lines of the lock itself, written inside these (request, inner
    // request, grant inner, grant; inner release lines inside the release).
    const LockTraceForm* inner = nullptr;
};

namespace lock_trace {
// The named-lock lines of the runtime: "LOCK: (fn) Attempting to lock ...".
extern const LockTraceForm kNamed;
// No lines: locks whose takers write none.
inline constexpr LockTraceForm kSilent{};
// Asked on every take and release: read inline.
inline bool on() { return printer_gate_open(D_LOCKING, 0); }
// Writes one line of a form (nothing when `line_form` is null or tracing is off).
void write(const char* line_form, const Semaphore& s, const char* fn, const char* id, int line);
}  // namespace lock_trace

// WriteOutOfPlace: a write hold kept off the lock-order stack, for the one
// nesting the table cannot state (a step's flag set under a machine's lock
// by a thread that holds "Update Queues" for write); say why at the use.
enum class LockMode { Read, Write, Promotable, PromotableWrite, WriteOutOfPlace };

// What a guard knows of its lock: the lock, its lines and the labels they print.
struct TracedLockRef {
    Semaphore& s;
    const LockTraceForm& form;
    const char* fn;
    const char* id;
    int line;
    // The traced steps; the guards below are made of them. A promotable
    // write is a promotable take, then a promotion. Untraced plain takes
    // and releases go straight to the lock: most of a cycle's are such.
    void take(LockMode mode) const {
        if (lock_trace::on()) return take_traced(mode);
        if (mode == LockMode::Write) return s.p();
        if (mode == LockMode::Read) return s.pr();
        take_traced(mode);
    }
    void promote() const;
    void demote() const;
    void give(const char* fn_of_release, bool out_of_place = false) const {
        if (lock_trace::on()) return give_traced(fn_of_release, out_of_place);
        if (out_of_place)
            s.internal()->v();
        else
            s.v();
    }
    void trace(const char* LockTraceForm::*which) const;

private:
    void take_traced(LockMode mode) const;
    void give_traced(const char* fn_of_release, bool out_of_place) const;
};

// Takes `s` in `mode` in the constructor and releases it on every path out
// of the scope. `fn` (and `id`) must outlive the guard: a literal or
// __PRETTY_FUNCTION__. A held lock may be given up and taken again
// (unlock/relock) and, when promotable, promoted and demoted.
class ScopedLock {
public:
    ScopedLock(Semaphore& s, LockMode mode, const char* fn, const LockTraceForm& form = lock_trace::kNamed,
               const char* id = nullptr, int line = 0);
    ~ScopedLock() { unlock(); }
    void unlock();
    // Takes the lock again in the mode it was first taken in.
    void relock();
    void promote();
    void demote();
    bool held() const { return held_; }
    bool is_write() const { return write_; }
    // The label of the release line when it differs from the request's.
    void set_release_label(const char* fn) { release_fn_ = fn; }
    Semaphore& lock() const { return ref_.s; }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    TracedLockRef ref_;
    const char* release_fn_;
    LockMode mode_;
    bool held_ = false;
    bool write_ = false;
};

// Gives up a lock the caller holds (taken in `mode`) for the scope and takes
// it back at the end, with the lock's lines: for work that must not run
// under the caller's hold (a wait, a call that takes outer locks).
class HeldLockReleased {
public:
    HeldLockReleased(Semaphore& s, LockMode mode, const char* fn, const LockTraceForm& form = lock_trace::kNamed,
                     const char* id = nullptr, int line = 0);
    ~HeldLockReleased() { ref_.take(mode_); }
    HeldLockReleased(const HeldLockReleased&) = delete;
    HeldLockReleased& operator=(const HeldLockReleased&) = delete;

private:
    TracedLockRef ref_;
    LockMode mode_;
};

class WriteGuard : public ScopedLock {
public:
    WriteGuard(Semaphore& s, const char* fn, const LockTraceForm& form = lock_trace::kNamed, const char* id = nullptr,
               int line = 0)
        : ScopedLock(s, LockMode::Write, fn, form, id, line) {}
};

class ReadGuard : public ScopedLock {
public:
    ReadGuard(Semaphore& s, const char* fn, const LockTraceForm& form = lock_trace::kNamed, const char* id = nullptr,
              int line = 0)
        : ScopedLock(s, LockMode::Read, fn, form, id, line) {}
};

// A read lock that may become a write lock and back; released in either mode.
// With `for_write` the lock starts as a write lock that may be demoted.
class PromotableGuard : public ScopedLock {
public:
    PromotableGuard(Semaphore& s, const char* fn, bool for_write = false,
                    const LockTraceForm& form = lock_trace::kNamed, const char* id = nullptr, int line = 0)
        : ScopedLock(s, for_write ? LockMode::PromotableWrite : LockMode::Promotable, fn, form, id, line) {}
};

// The Configuration lock writes its own trace lines (it knows each thread's
// holds). A null lock is that of a tool that runs without one: the guard
// then takes nothing and writes nothing.
class ScopedConfigLock {
public:
    ScopedConfigLock(SemaphoreConfig* s, bool write, const char* label) : s_(s), label_(label) {
        if (s_ == nullptr) return;
        if (write)
            s_->p(label_);
        else
            s_->pr(label_);
    }
    ~ScopedConfigLock() { unlock(); }
    void unlock() {
        if (s_ != nullptr) s_->v(label_);
        s_ = nullptr;
    }
    bool held() const { return s_ != nullptr; }
    ScopedConfigLock(const ScopedConfigLock&) = delete;
    ScopedConfigLock& operator=(const ScopedConfigLock&) = delete;

private:
    SemaphoreConfig* s_;
    const char* label_;
};

class ConfigReadGuard : public ScopedConfigLock {
public:
    ConfigReadGuard(SemaphoreConfig* s, const char* label) : ScopedConfigLock(s, false, label) {}
    ConfigReadGuard(SemaphoreConfig& s, const char* label) : ScopedConfigLock(&s, false, label) {}
};

class ConfigWriteGuard : public ScopedConfigLock {
public:
    ConfigWriteGuard(SemaphoreConfig* s, const char* label) : ScopedConfigLock(s, true, label) {}
    ConfigWriteGuard(SemaphoreConfig& s, const char* label) : ScopedConfigLock(&s, true, label) {}
};

// Posts a signal semaphore with the named release line (signals are not locks).
void post_traced(Semaphore& signal, const char* fn);

// A "caller holds" precondition, checked when the lock order is checked.
#define QX_REQUIRE_WRITE(sem, fn) (sem).require_held(true, fn)
#define QX_REQUIRE_READ(sem, fn) (sem).require_held(false, fn)
// A "caller holds no ..." precondition: no lock of that row of the lock
// table (one lock, or every member of a family such as the machines).
#define QX_REQUIRE_NOT_HELD(rank, fn) lock_order::require_none((rank), (rank), fn)
// No ranked lock at all but the Configuration lock, which a working thread
// holds for read.
#define QX_REQUIRE_NO_LOCK(fn) lock_order::require_none(kRankConfiguration + 1, INT_MAX, fn)
