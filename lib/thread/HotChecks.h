// "Caller holds" checks of functions run once per machine and step.
#pragma once

#include "thread/LockGuard.h"

// The sanitized builds evaluate them; the optimised build leaves them out,
// since at thousands of steps on a thousand machines their cost would show in
// every cycle.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QX_HOT_CHECKS_ON)
#define QX_REQUIRE_HOT(check) check
#else
#define QX_REQUIRE_HOT(check) ((void)0)
#endif
