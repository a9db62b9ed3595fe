// The scoped guard family and the trace lines it writes.
#include "thread/LockGuard.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "log/Log.h"
#include "log/Printer.h"

namespace lock_trace {

// A promotable read is traced as a read, a promotion as a write and a
// demotion as a granted read: named locks have no promotion lines of their own.
const LockTraceForm kNamed = {
    "LOCK: ({fn}) Attempting to lock {id} for write.  Current state is {state}, {shared} shared locks\n",
    "{fn} : Got {id} write lock.  state = {state}, {shared} shared locks\n",
    "LOCK: ({fn}) Attempting to lock {id} for read.  Current state is {state}, {shared} shared locks\n",
    "{fn} : Got {id} read lock.  state = {state}, {shared} shared locks\n",
    "LOCK: ({fn}) Attempting to lock {id} for read.  Current state is {state}, {shared} shared locks\n",
    "{fn} : Got {id} read lock.  state = {state}, {shared} shared locks\n",
    "LOCK: ({fn}) Attempting to lock {id} for write.  Current state is {state}, {shared} shared locks\n",
    "{fn} : Got {id} write lock.  state = {state}, {shared} shared locks\n",
    nullptr,
    "{fn} : Got {id} read lock.  state = {state}, {shared} shared locks\n",
    "LOCK: ({fn}) Releasing lock on {id}.  state = {state}, {shared} shared locks\n",
    false,
    true,
};

// Copies the form to the log line, replacing each known {key} by its value. The lock's state is
// read here, at the moment of the call, so where a caller places the trace decides which state the
// line shows.
void write(const char* line_form, const Semaphore& s, const char* fn, const char* id, int line) {
    if (line_form == nullptr || !on()) return;
    std::string out;
    for (const char* p = line_form; *p != '\0'; ++p) {
        if (*p != '{') {
            out += *p;
            continue;
        }
        const char* end = std::strchr(p, '}');
        // A brace that is never closed ends the expansion: the rest of the form is copied as it
        // stands.
        if (end == nullptr) {
            out += p;
            break;
        }
        std::string key(p + 1, end);
        char num[32];
        if (key == "fn") {
            out += fn ? fn : "";
        } else if (key == "id") {
            // Without a label of its own, the line uses the semaphore's name.
            out += id ? id : s.name();
        } else if (key == "line") {
            std::snprintf(num, sizeof num, "%d", line);
            out += num;
        } else if (key == "value") {
            std::snprintf(num, sizeof num, "%d", s.value());
            out += num;
        } else if (key == "state") {
            out += s.state();
        } else if (key == "shared") {
            std::snprintf(num, sizeof num, "%d", s.shared_count());
            out += num;
        } else {
            // An unknown key stays in the text with its braces, so a misspelt one shows up in the
            // log.
            out.append(p, end + 1);
        }
        // Leaves p on the closing brace; the loop's own step then moves past it.
        p = end;
    }
    // The text goes through "%s" so that a percent sign in a name or label is not read as a
    // format.
    dprintfx(D_LOCKING, 0, "%s", out.c_str());
}

}  // namespace lock_trace

// The member pointer picks the line of the form, so one function serves every kind of line. A
// named_only form stays silent for a semaphore whose name is empty.
void TracedLockRef::trace(const char* LockTraceForm::*which) const {
    if (form.named_only && *s.name() == '\0') return;
    lock_trace::write(form.*which, s, fn, id, line);
}

namespace {
// The inner lines of a form, written with the same labels.
TracedLockRef inner_of(const TracedLockRef& r) { return TracedLockRef{r.s, *r.form.inner, r.fn, r.id, r.line}; }
}  // namespace

// Takes the lock with its trace lines nested: outer request, inner request, the wait, inner grant,
// outer grant. The flag is read again after the wait, so tracing switched on meanwhile can give a
// grant line with no request line before it.
void TracedLockRef::take_traced(LockMode mode) const {
    const bool in = form.inner != nullptr;
    // Tracing is mostly off: the flag is read once for the lines before the
    // wait and once for those after it, instead of once per line.
    switch (mode) {
        case LockMode::Write:
        case LockMode::WriteOutOfPlace:
            if (lock_trace::on()) {
                trace(&LockTraceForm::request_write);
                if (in) inner_of(*this).trace(&LockTraceForm::request_write);
            }
            // An out-of-place write goes through the internal semaphore, and give_traced() must be
            // told so to release the same one.
            if (mode == LockMode::Write)
                s.p();
            else
                s.internal()->p();
            if (lock_trace::on()) {
                if (in) inner_of(*this).trace(&LockTraceForm::grant_write);
                trace(&LockTraceForm::grant_write);
            }
            break;
        case LockMode::Read:
            if (lock_trace::on()) {
                trace(&LockTraceForm::request_read);
                if (in) inner_of(*this).trace(&LockTraceForm::request_read);
            }
            s.pr();
            if (lock_trace::on()) {
                if (in) inner_of(*this).trace(&LockTraceForm::grant_read);
                trace(&LockTraceForm::grant_read);
            }
            break;
        case LockMode::Promotable:
        case LockMode::PromotableWrite:
            // No check of the flag is needed around these lines, because write() makes it for each
            // of them.
            trace(&LockTraceForm::request_promotable);
            if (in) inner_of(*this).trace(&LockTraceForm::request_promotable);
            s.pr_promote();
            if (in) inner_of(*this).trace(&LockTraceForm::grant_promotable);
            trace(&LockTraceForm::grant_promotable);
            // The write hold is reached in two steps, first promotable and then promoted, so a
            // traced take also writes the promotion's lines.
            if (mode == LockMode::PromotableWrite) promote();
            break;
    }
}

// Only the outer form is traced here and in demote(). The caller must hold the lock promotably;
// ScopedLock checks that before it calls.
void TracedLockRef::promote() const {
    trace(&LockTraceForm::request_promote);
    s.promote();
    trace(&LockTraceForm::grant_promote);
}

void TracedLockRef::demote() const {
    trace(&LockTraceForm::demoting);
    s.demote();
    trace(&LockTraceForm::demoted);
}

// Releases under the name of the releasing function, which may differ from the one that took the
// lock. Each form's release_after decides whether its line is written before or after the release;
// a line written after may show a state that another thread has already changed.
void TracedLockRef::give_traced(const char* fn_of_release, bool out_of_place) const {
    TracedLockRef r{s, form, fn_of_release, id, line};
    const bool in = form.inner != nullptr;
    if (lock_trace::on()) {
        if (!form.release_after) r.trace(&LockTraceForm::release);
        if (in && !form.inner->release_after) inner_of(r).trace(&LockTraceForm::release);
    }
    // Must match the way the lock was taken, or a different semaphore is raised from the one that
    // was lowered.
    if (out_of_place)
        s.internal()->v();
    else
        s.v();
    if (lock_trace::on()) {
        if (in && form.inner->release_after) inner_of(r).trace(&LockTraceForm::release);
        if (form.release_after) r.trace(&LockTraceForm::release);
    }
}

ScopedLock::ScopedLock(Semaphore& s, LockMode mode, const char* fn, const LockTraceForm& form, const char* id,
                       int line)
    : ref_{s, form, fn, id, line}, release_fn_(fn), mode_(mode) {
    relock();
}

// Takes the lock again in the guard's original mode, whatever promote() or demote() did before: a
// PromotableWrite guard that was demoted and unlocked comes back holding write. A call while held
// does nothing, so the lock is not taken twice.
void ScopedLock::relock() {
    if (held_) return;
    ref_.take(mode_);
    held_ = true;
    write_ = mode_ == LockMode::Write || mode_ == LockMode::PromotableWrite || mode_ == LockMode::WriteOutOfPlace;
}

// Silently does nothing unless a promotable guard is held without write, so a plain Read guard
// stays a read. Code that needs write access must start from a promotable mode.
void ScopedLock::promote() {
    if (!held_ || write_ || (mode_ != LockMode::Promotable && mode_ != LockMode::PromotableWrite)) return;
    ref_.promote();
    write_ = true;
}

// A guard taken with plain Write is not demoted and keeps excluding others.
void ScopedLock::demote() {
    if (!held_ || !write_ || (mode_ != LockMode::Promotable && mode_ != LockMode::PromotableWrite)) return;
    ref_.demote();
    write_ = false;
}

// The flags are cleared first and a second call returns at once, so the lock is given back once
// per take. Promoted and demoted holds are released by the same call.
void ScopedLock::unlock() {
    if (!held_) return;
    held_ = false;
    write_ = false;
    ref_.give(release_fn_, mode_ == LockMode::WriteOutOfPlace);
}

// The reverse of ScopedLock: the caller already holds the lock, and the constructor gives it up.
// The mode must be the one it is held in, since that selects which semaphore is released.
HeldLockReleased::HeldLockReleased(Semaphore& s, LockMode mode, const char* fn, const LockTraceForm& form,
                                   const char* id, int line)
    : ref_{s, form, fn, id, line}, mode_(mode) {
    ref_.give(fn, mode == LockMode::WriteOutOfPlace);
}

// Posting a signal is a release with no take before it: the semaphore is raised and a thread
// waiting in p() can go on, as the interval timer's action thread does.
void post_traced(Semaphore& signal, const char* fn) {
    TracedLockRef{signal, lock_trace::kNamed, fn, nullptr, 0}.give(fn);
}
