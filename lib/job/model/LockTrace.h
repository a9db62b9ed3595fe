// Scoped locks of model objects traced under a name given by the caller.
#pragma once

#include "thread/LockGuard.h"

// The named-lock trace forms with a lock name chosen per use (some model
// locks are traced under the name of the function that takes them); written
// for unnamed locks too. `fn` and `lock_name` must outlive the guard.
namespace lock_trace {
extern const LockTraceForm kCallerNamed;
}

class NamedWriteGuard : public WriteGuard {
public:
    NamedWriteGuard(Semaphore& s, const char* fn, const char* lock_name)
        : WriteGuard(s, fn, lock_trace::kCallerNamed, lock_name) {}
};

class NamedReadGuard : public ReadGuard {
public:
    NamedReadGuard(Semaphore& s, const char* fn, const char* lock_name)
        : ReadGuard(s, fn, lock_trace::kCallerNamed, lock_name) {}
};
