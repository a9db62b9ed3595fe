// The trace lines of the model's lock kinds.
#include "job/model/LockForms.h"

namespace lock_forms {

// Holds the message texts for tracing locks, one constant table per kind of lock, with places such
// as {fn}, {line}, {id} and {value} for the details of a call. Kinds differ in which steps they
// have a text for, in whether release_after is set, and in whether inner points to a further form.
// Two constexpr helpers build the machine and cm_machine tables, whose variants share most of
// their texts. Designated initializers must keep the order in which the members are declared.
const LockTraceForm kStep = {
    .request_write = "{fn}-{line}: Attempting to lock Step {id} for write, value = {value}\n",
    .grant_write = "{fn}: Got Step write lock, value = {value}\n",
    .request_read = "{fn}-{line}: Attempting to lock Step {id} for read, value = {value}\n",
    .grant_read = "{fn}: Got Step read lock, value = {value}\n",
    .request_promotable = "{fn}-{line}: Attempting to lock Step {id} for read_to_promote, value = {value}\n",
    .grant_promotable = "{fn}: Got promotable Step read lock, value = {value}\n",
    .request_promote = "{fn}-{line}: Attempting to promote lock on Step {id} to write, value = {value}\n",
    .grant_promote = "{fn}: Promoted to Step write lock, value = {value}\n",
    .demoting = "{fn}-{line}: Demoting lock on Step {id} to read, value = {value}\n",
    .release = "{fn}-{line}: Releasing lock on Step {id} , value = {value}\n",
};

// Has texts for the write request and the release only, both without the value, and sets
// release_after, which kStep leaves at its default.
const LockTraceForm kStepQuiet = {
    .request_write = "{fn}-{line}: Attempting to lock Step {id} for write\n",
    .release = "{fn}-{line}: Releasing lock on Step {id}\n",
    .release_after = true,
};

// The texts have no {id}, because they name the queues themselves.
const LockTraceForm kUpdateQueues = {
    .request_write = " LOCK: Update Queues lock requested for {fn}\n",
    .grant_write = " LOCK: Update Queues lock was acquired for {fn}\n",
    .release = " LOCK: Queues lock was released for {fn}\n",
    .release_after = true,
};

namespace {

// Machine and cm_machine locks differ only in what frames their lines.
constexpr LockTraceForm machine_form(const LockTraceForm* inner) {
    LockTraceForm f{
        .request_write = "{fn}: Requesting lock for machine {id}.\n",
        .grant_write = "{fn}: Acquired lock for machine {id}.\n",
        .request_read = "{fn}: Requesting shared lock for machine {id}.\n",
        .grant_read = "{fn}: Acquired shared lock for machine {id}.\n",
        .release = "{fn}: Released lock for machine {id}.\n",
        .release_after = true,
    };
    // Null for kMachine and the address of lock_trace::kNamed for kMachineNamed; the texts are the
    // same in both.
    f.inner = inner;
    return f;
}

// The release text is the one part that varies. The form does not copy it, so it has to outlive
// the form, as the string literals passed below do.
constexpr LockTraceForm cm_machine_form(const char* release) {
    return {
        .request_write = " LOCK: Requested lock for cm_machine for machine {id} in {fn}\n",
        .grant_write = " LOCK: Acquired lock for cm_machine for machine {id} in {fn}\n",
        .request_read = " LOCK: Requested shared lock for cm_machine for machine {id} in {fn}\n",
        .grant_read = " LOCK: Acquired shared lock for cm_machine for machine {id} in {fn}\n",
        .release = release,
        .release_after = true,
    };
}

}  // namespace

// constinit makes the compiler refuse a table that would need setting up at run time, so these are
// ready before any dynamic initialization. Only the address of kNamed is used here, so the order
// in which the two are set up does not matter.
constinit const LockTraceForm kMachine = machine_form(nullptr);
constinit const LockTraceForm kMachineNamed = machine_form(&lock_trace::kNamed);

// The second newline in the release text leaves a blank line after it in the trace.
const LockTraceForm kQxMachine = {
    .request_write = " LOCK: Requested lock for qxmachine for machine {id} in {fn}\n",
    .grant_write = " LOCK: Acquired lock for qxmachine for machine {id} in {fn}\n",
    .release = " LOCK: Released lock for qxmachine for machine {id} in {fn}\n\n",
    .release_after = true,
    .inner = &lock_trace::kNamed,
};

// These two differ only in the release text: the second says "shared lock" and ends with a blank
// line.
constinit const LockTraceForm kCmMachine = cm_machine_form(" LOCK: Released lock for cm_machine for machine {id} in {fn}\n");
constinit const LockTraceForm kCmMachineLast =
    cm_machine_form(" LOCK: Released shared lock for cm_machine for machine {id} in {fn}\n\n");

// Has no text for a granted write, though it has one for a granted read.
const LockTraceForm kJob = {
    .request_write = "{fn}: Attempting to lock Job {id} for write, value = {value}\n",
    .request_read = "{fn}: Attempting to lock Job {id} for read, value = {value}\n",
    .grant_read = "{fn}: Got Job read lock, value = {value}\n",
    .release = "{fn}: Releasing lock on Job {id} , value = {value}\n",
};

// Covers write locks only, and leaves release_after at its default, unlike kQxMachine.
const LockTraceForm kCmJob = {
    .request_write = " LOCK: Requested lock for cmJob for job {id} in {fn}\n",
    .grant_write = " LOCK: Acquired lock for cmJob for job {id} in {fn}\n",
    .release = " LOCK: Released lock for cmJob for job {id} in {fn}\n\n",
};

// {id} has to say by itself what is locked, since no kind is named before it: id "X" in function
// "f" reads "Requested lock for X in f".
const LockTraceForm kIndex = {
    .request_write = " LOCK: Requested lock for {id} in {fn}\n",
    .grant_write = " LOCK: Acquired lock for {id} in {fn}\n",
    .request_read = " LOCK: Requested read lock for {id} in {fn}\n",
    .grant_read = " LOCK: Acquired read lock for {id} in {fn}\n",
    .release = " LOCK: Released lock for {id} in {fn}\n\n",
    .release_after = true,
};

// Only writes have texts here, and the queue's name is part of them, so no {id} is needed.
const LockTraceForm kWaitingQueue = {
    .request_write = "{fn}: Attempting to lock waitingqueue lock for write, value = {value}\n",
    .grant_write = "{fn}: Got waitingqueue write lock, value = {value}\n",
    .release = "{fn}: Releasing lock on waitingqueue, value = {value}\n",
};

}  // namespace lock_forms
