// The move-job request of the commands: a job handed to another cluster, the outcome awaited.
#pragma once

class QxError;

// One move: the target cluster and the job ("host.number").
struct QX_MOVE_RECORD {
    char* cluster_name;
    char* job_id;
};

// Sends the first record's move to the central manager (transaction 143)
// and waits for its outcome, which the negotiator or the job's schedd sends
// back; what it says is printed through the default printer. 0 when the
// job was moved; otherwise negative, with *error explaining a refusal the
// central manager answered at once or a request that could not be sent.
int qx_move_job(int version, QxError** error, QX_MOVE_RECORD** records);
