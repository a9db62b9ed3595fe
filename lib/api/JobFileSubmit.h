// The submission entry point of qxsubmit: parse a job command file and hand the job to a schedd.
#pragma once

#include "util/String.h"

class Job;
class QxError;

// The handle of one submission: where the job went and what the schedd said.
class JobManagement {
public:
    string schedd_host;   // the schedd that took the job
    string job_id;        // "HOST.N"
    int job_number = 0;
};

// Parses `cmdfile` (parse_job_file with the calling process's options) and,
// when it is sound, hands the job to the schedd of this machine with
// transaction 303 SubmitJob (the Unix-domain socket COMM/schedd.NAME when it
// exists, else the schedd's TCP port on this machine). Returns 0 when the
// job was submitted; then *job holds it, with the schedd's job number, id
// and host filled in (the command does not free it) and *management the
// submission's handle, which the command deletes. Any other result means
// nothing was submitted; nothing is sent when parsing fails. *error
// receives an error object whenever there is something to explain; the
// command explains and deletes it.
//
// With a step-notify program, `notify_arg` ("host:port") becomes every
// step's notify address and the schedd sends each step's completion notice
// there itself (lib/api/StepNotice.h); a notify argument that is not such
// an address refuses the submission before anything is sent. `version` is the
// caller's interface version (qxsubmit passes 10), `reserved` is null, and
// `report` 1 asks for the error object rather than printed messages.
int qx_submit_xtnd(const char* cmdfile, JobManagement** management, Job** job, const char* notify_program,
                   const char* notify_arg, int version, void* reserved, QxError** error, int report);
// qx_submit_xtnd without a step-notify program for a job submitted with a
// reservation request: every step asks for `reservation` ("MAKERES"), so
// none runs before the central manager binds it, nor when it refuses.
int qx_submit_for_reservation(const char* cmdfile, const char* reservation, JobManagement** management,
                              QxError** error);

// Copies standard input into a new temporary job command file (mode 0600)
// and returns its path, which the caller frees with free(); null when the
// copy fails (nothing is left behind then).
char* write_stdin();
// Removes a file that write_stdin made.
void rm_temp_file(const char* path);
