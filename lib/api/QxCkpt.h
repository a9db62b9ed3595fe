// The checkpoint request of the commands: one running step checkpointed through its schedd, the outcome awaited.
#pragma once

// The checkpoint record, in the order the command fills it.
struct QX_CKPT_RECORD {
    int version;          // QX_API_VERSION
    char* step_name;      // "host.jobid.stepid"; the host defaults to this machine
    int ckpt_type;        // 0 checkpoint and go on, 1 end the step after it, 2 user hold after it
    int wait;             // 1 wait for the outcome, 0 return once the schedd took the request
    int kind_word;        // 2
    char** result;        // ten words; the first receives an error text (malloc'd; the caller frees it)
    int outcome;          // after a waited checkpoint: non-zero when it failed
    int reserved1;
    int reserved2;
};

// Sends the request to the schedd of the step's host (transaction 320) and,
// when waiting, waits for the outcome, which the startd of the machine that
// runs the step sends back. 0 when the request was accepted (and, waiting,
// the checkpoint ended: `outcome` says whether it worked); another value
// when the request failed, with the reason in result[0].
int qx_ckpt(QX_CKPT_RECORD* record);
