// Forwarded user commands: a cancel or hold of a distributed copy is run against the main cluster.
#pragma once

#include <string>
#include <vector>

#include "cm/base/RefList.h"

class cmStep;

// Only the main cluster's negotiator decides about a scale-across step, so
// a local negotiator does not change a distributed copy itself: it runs the
// same user command against the main cluster ("<RELEASEDIR>/bin/<command>
// [option] -X <main> <step id>"), directly, without a shell, as its own
// user. That user's rights on the main cluster are not the requester's, so
// the caller forwards only steps the requester may change (the request's
// own permission check) and the original requester is logged.
struct ForwardedCommand {
    const char* command = "";          // "qxcancel" or "qxhold"
    const char* option = nullptr;      // qxhold's "-s" or "-r"; null for none
    const char* requester = "";        // who asked this negotiator
};

// Runs `argv` (the program first) without a shell, reads its standard output
// and error to the end and discards them. Its exit status; -1 when it could
// not be started, -2 when it did not end normally.
using ForwardRunner = int (*)(const std::vector<std::string>& argv);
// The runner the forwards use (tests put a recorder in its place); null
// restores the real one. Returns the previous runner.
ForwardRunner set_forward_runner(ForwardRunner runner);

// Forwards `c` for `step` to the main cluster and waits for the command's
// end. True when it exited with status 0; false (logged) when there is no
// release directory, no multicluster, no main cluster or this is the main
// cluster itself, when it could not be started or failed. The step is not
// changed in any case. No lock may be held: this blocks the request thread.
bool process_scale_across_step(cmStep* step, const ForwardedCommand& c);

// Forwards `c` for every distributed copy in `steps` and drops from the
// list those whose forward failed, so that the request answers them as not
// acted on; the other steps, and the copies forwarded, stay in place (the
// request's per-step work then leaves the copies alone). No lock may be held.
void forward_distributed_copies(StepRefList& steps, const ForwardedCommand& c);
