// Named-lock traces with a caller-chosen lock name.
#include "job/model/LockTrace.h"

#include "log/Log.h"

namespace {

bool tracing() { return dprintf_flag_is_set(D_LOCKING, 0) != 0; }

void trace(const char* fmt, const char* fn, const char* name, Semaphore& s) {
    dprintfx(D_LOCKING, 0, fmt, fn, name, s.state(), s.shared_count());
}

void trace_release(const char* fn, const char* name, Semaphore& s) {
    if (tracing()) trace("LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, name, s);
    s.v();
}

}  // namespace

NamedWriteGuard::NamedWriteGuard(Semaphore& s, const char* fn, const char* lock_name)
    : s_(s), fn_(fn), name_(lock_name) {
    bool traced = tracing();
    if (traced) trace("LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n", fn_, name_, s_);
    s_.p();
    if (traced) trace("%s : Got %s write lock.  state = %s, %d shared locks\n", fn_, name_, s_);
}

NamedWriteGuard::~NamedWriteGuard() { trace_release(fn_, name_, s_); }

NamedReadGuard::NamedReadGuard(Semaphore& s, const char* fn, const char* lock_name)
    : s_(s), fn_(fn), name_(lock_name) {
    bool traced = tracing();
    if (traced) trace("LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", fn_, name_, s_);
    s_.pr();
    if (traced) trace("%s : Got %s read lock.  state = %s, %d shared locks\n", fn_, name_, s_);
}

NamedReadGuard::~NamedReadGuard() { trace_release(fn_, name_, s_); }
