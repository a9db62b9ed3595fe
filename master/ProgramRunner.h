// Runs a helper program without a shell: fork, an optional switch to a user, exec with an argument vector, wait.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct RunAsUser {
    uid_t uid;
    gid_t gid;
    std::string name;   // for the supplementary groups
};

// Runs argv[0] with the arguments given (no shell sees them), standard input
// from /dev/null, and waits for it. With `as` and a root master the child
// takes that user's ids first. 0 with the wait status in *status, or -1
// when nothing could be started.
int run_program(const std::vector<std::string>& argv, const RunAsUser* as, int* status);
