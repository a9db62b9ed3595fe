// The submission entry point of qxsubmit: parse a job command file and hand the job to a schedd.
#pragma once

class Job;
class JobManagement;
class QxError;

// Parses `cmdfile` (parse_job_file with the calling process's options) and,
// when it is sound, hands the job to a schedd. Returns 0 when the job was
// submitted; then *job holds it (the command does not free it) and
// *management the submission's handle, which the command deletes. Any
// other result means nothing was submitted. *error receives an error object
// whenever there is something to explain, with either result; the command
// explains and deletes it.
//
// With a step-notify program, its path and its argument (the host name and
// port of the command's listener, joined by ":") go with the job, and the
// program reports each completed step. `version` is the caller's interface
// version (qxsubmit passes 10), `reserved` is null, and `report` 1 asks for
// the error object rather than printed messages.
//
// Declared ahead of the schedd protocol: the hand-over is not built yet.
int qx_submit_xtnd(const char* cmdfile, JobManagement** management, Job** job, const char* notify_program,
                   const char* notify_arg, int version, void* reserved, QxError** error, int report);
