// StatusFanOut: a call for every machine whose daemons the negotiator is in contact with.
#pragma once

class cmMachine;

// The process object's send_status, send_cluster_status and sendRefetchTx
// forward here: none of them reads the process's own state.
class StatusFanOut {
public:
    // Calls `callback` for each machine in contact, in name order, under the
    // machine's shared lock, until one answers 0; the last answer (1: none).
    static int send_status(int (*callback)(cmMachine*, void*), void* arg);
    // One call of `callback`, given `arg` as the machine and as its argument.
    static int send_cluster_status(int (*callback)(cmMachine*, void*), void* arg);
    // A send_status callback: a refetch of the jobs of the cluster `cluster`
    // (a QxMCluster, may be null) for the machine's schedd. Always 1.
    static int sendRefetchTx(cmMachine* machine, void* cluster);
};
