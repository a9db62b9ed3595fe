// A step found by its id in a step tree, with the lookup's lock trace.
#include "cm/steps/StepLookup.h"

namespace step_lookup {
const LockTraceForm kSteppath = {
    .request_read = "{fn}: Attempting to acquire read lock for global_steppath\n",
    .release = "{fn}: Acquired, and released read lock for global_steppath\n",
};
}  // namespace step_lookup

Ref<cmStep> lookup_step(BTreeManager<cmStep, string>& tree, const string& id, const char* fn,
                        const LockTraceForm& form) {
    lock_trace::write(form.request_read, tree.lock, fn, nullptr, 0);
    string key = id;
    Ref<cmStep> found = Ref<cmStep>::adopt(tree.find_r(&key), fn);
    lock_trace::write(form.grant_read, tree.lock, fn, nullptr, 0);
    lock_trace::write(form.release, tree.lock, fn, nullptr, 0);
    return found;
}
