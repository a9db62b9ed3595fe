// The job command file: what qxsubmit reads, and what reading it gives back.
#pragma once

#include <string_view>
#include <vector>

#include "job/step/Job.h"
#include "job/step/Step.h"
#include "stream/Ref.h"
#include "util/String.h"

// Who submits and from where. The parser takes nothing from the process
// itself; from_process() fills these from the calling process.
struct JobFileOptions {
    string user;                  // the submitting user's name
    unsigned uid = 0;
    string group;                 // the user's Unix group name
    unsigned gid = 0;
    string submit_host;           // this machine's name
    string cwd;                   // absolute; relative paths of the file start here
    string shell = "/bin/sh";     // the user's login shell: the default of `shell`
    std::vector<string> environment;   // "NAME=value" texts, for `environment`
    unsigned umask = 022;         // the submitter's; output files are created with it
    int max_steps = 1000;         // a file asking for more steps is refused

    // The calling process's user, group, host, working directory, login
    // shell, environment and umask. Fields it cannot find stay empty.
    static JobFileOptions from_process();
};

// One reason to refuse a file: "file:line: keyword: reason". The line is 0
// and the keyword empty where they do not apply (an unreadable file).
struct JobFileError {
    string file;
    int line = 0;
    string keyword;
    string reason;

    string text() const;
};

// A built job (one reference held for the caller) or the reasons why there
// is none: never both.
struct JobFileResult {
    Ref<Job> job;
    std::vector<JobFileError> errors;

    bool ok() const { return static_cast<bool>(job); }
    // Every error's text, one per line.
    string error_text() const;
};

// Reads the job command file at `path` (relative paths from options.cwd).
JobFileResult parse_job_file(const char* path, const JobFileOptions& options);
// The same for a text already read; `path` names it in messages and is the
// script of steps that give no executable.
JobFileResult parse_job_text(const char* path, std::string_view text, const JobFileOptions& options);
