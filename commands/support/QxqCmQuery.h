// qxq's job query through the command-side query interface of the runtime.
#pragma once

#include <memory>

#include "support/QxqQuery.h"

// A new job query object; the first one makes the command's process object
// (a QxError it throws reaches the caller).
std::unique_ptr<QxqJobQuery> qxq_cm_query();
