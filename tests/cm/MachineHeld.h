// Run-class lookups in tests under the machine's lock, as the negotiator makes them.
#pragma once

#include "cm/machines/cmMachine.h"
#include "thread/LockGuard.h"

namespace machine_held {

// `m`'s record for class `c`, found or made with the machine's lock held for write.
inline RunClassRec* runclass(cmMachine* m, ClassRec* c) {
    WriteGuard g(m->lock(), "machine_held::runclass");
    return m->get_runclass(c);
}

}  // namespace machine_held
