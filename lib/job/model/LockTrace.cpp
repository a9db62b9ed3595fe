// The named-lock lines under a caller-chosen lock name.
#include "job/model/LockTrace.h"

namespace lock_trace {

// Supplies the message texts that NamedWriteGuard and NamedReadGuard pass to their base guards;
// the lock name chosen by the caller fills {id}, and read and write locks share one release line.
const LockTraceForm kCallerNamed = {
    .request_write = "LOCK: ({fn}) Attempting to lock {id} for write.  Current state is {state}, {shared} shared locks\n",
    .grant_write = "{fn} : Got {id} write lock.  state = {state}, {shared} shared locks\n",
    .request_read = "LOCK: ({fn}) Attempting to lock {id} for read.  Current state is {state}, {shared} shared locks\n",
    .grant_read = "{fn} : Got {id} read lock.  state = {state}, {shared} shared locks\n",
    .release = "LOCK: ({fn}) Releasing lock on {id}.  state = {state}, {shared} shared locks\n",
};

}  // namespace lock_trace
