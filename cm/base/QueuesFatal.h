// The fatal-error text helper of the queue code, for every folder that keeps queues.
#pragma once

#include "log/QxExcept.h"

// Reports `fmt` through qxexcept with the file "cm/Queues" and the given line.
#define QX_QUEUES_FATAL(...)              \
    do {                                  \
        _qxexcept_File = "cm/Queues";     \
        _qxexcept_Line = __LINE__;        \
        _qxexcept_Exit = 1;               \
        qxexcept(__VA_ARGS__);            \
    } while (0)
