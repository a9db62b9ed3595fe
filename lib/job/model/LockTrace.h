// Scoped locks of model objects traced under a name given by the caller.
#pragma once

#include "thread/Semaphore.h"

// The named-lock trace forms with a lock name chosen per use (some model
// locks are traced under the name of the function that takes them). The
// traces are written only when lock tracing is on. `fn` and `lock_name`
// must outlive the guard.
class NamedWriteGuard {
public:
    NamedWriteGuard(Semaphore& s, const char* fn, const char* lock_name);
    ~NamedWriteGuard();
    NamedWriteGuard(const NamedWriteGuard&) = delete;
    NamedWriteGuard& operator=(const NamedWriteGuard&) = delete;

private:
    Semaphore& s_;
    const char* fn_;
    const char* name_;
};

class NamedReadGuard {
public:
    NamedReadGuard(Semaphore& s, const char* fn, const char* lock_name);
    ~NamedReadGuard();
    NamedReadGuard(const NamedReadGuard&) = delete;
    NamedReadGuard& operator=(const NamedReadGuard&) = delete;

private:
    Semaphore& s_;
    const char* fn_;
    const char* name_;
};
