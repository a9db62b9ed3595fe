// The preempt and resume request of the commands: steps named by jobs, users or hosts.
#pragma once

class QxError;

// One request. Lists end with a null entry; a null list names nothing.
struct QX_PREEMPT_RECORD {
    int type;           // 0 preempt, 1 resume
    int method;         // -1 the default (suspend), 0 suspend .. 4 user hold
    char** user_list;
    char** host_list;
    char** job_list;    // "host.jobid.stepid", "host.jobid", "jobid.stepid" or "jobid"
};

// Sends the first record to the central manager (transaction 95). 0 when
// the request was taken; kPreemptedInPart when it was taken and acted on
// some steps but not on every one it named (*error names those); -1 when it
// was refused (a step of another user's job named by a requester who is no
// administrator: nothing changed), acted on nothing or was malformed,
// another negative value when it could not be sent. *error explains every
// result but 0 (the caller explains and deletes it).
constexpr int kPreemptedInPart = 1;
int qx_preempt_jobs(int version, QxError** error, QX_PREEMPT_RECORD** records);

// The methods by their command-line names "su", "vc", "rm", "sh", "uh"; -1 for another name.
int preemptMethodEnum(const char* name);
