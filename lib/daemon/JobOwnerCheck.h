// Whose jobs this daemon may run: anybody's as root, else only those of the user it runs as.
#pragma once

#include <string>

// True when a process with this one's effective uid can run a job of
// `owner` as `owner`: always as root; otherwise only when `owner` is the
// process's own user. False with the reason for the submitter in `why`.
bool may_run_jobs_of(const std::string& owner, std::string& why);
