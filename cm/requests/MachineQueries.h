// QueryMachines (transaction 32) and QueryClusters (18): the machine listing and the cluster object.
#pragma once

#include <vector>

#include "cm/requests/UserCommand.h"

class ProcessView;
class QxCluster;
class QxMachine;
class cmMachine;

// The machines a machine query sends, with the whole-cluster mark. Holds a
// reference on each machine until it is destroyed.
class MachineRouter {
public:
    MachineRouter() = default;
    ~MachineRouter();
    MachineRouter(const MachineRouter&) = delete;
    MachineRouter& operator=(const MachineRouter&) = delete;

    // Adds a machine once (a second add of the same machine is ignored);
    // takes a reference.
    void addHost(QxMachine* m);
    // Adds the listable members of the group of `m`'s kind: every machine of
    // the negotiator's group tables under "globalMachineGroup_lock".
    void addMachineGroup(const std::vector<Ref<QxMachine>>& members);
    // Whether a machine element goes out: with the whole-cluster mark every
    // listable machine, else the machines added.
    int enableRoute(Element* e) const;
    // Writes the machines: each as its element form. 1 when all went out.
    int route_machines(QxStream& s);

    bool whole_cluster = false;
    const std::vector<Ref<QxMachine>>& machines() const { return machines_; }

private:
    bool added(const QxMachine* m) const;

    std::vector<Ref<QxMachine>> machines_;
};

// Whether a machine may be listed: in the current configuration (the
// configured mark) or a provisioned node. Caller holds the machine's lock
// for read or nothing (it reads one flag word and one counter).
bool machine_listable(QxMachine* m);

class QueryMachines : public UserCommand {
public:
    // Host names a peer may name in one request.
    static constexpr int kMaxHosts = 65536;

    QueryMachines(QxStream& s, Machine* peer);
    ~QueryMachines() override;

    int enableRoute(Element* e) override;
    void set_thread_control() override;
    void do_command() override;

    MachineRouter router;
};

// Stamps the cluster object with what the serving negotiator `p` (null:
// none, the scheduler stays the configured one) adds to its configuration:
// this machine as the active central manager and the scheduler in use.
// Takes only the cluster's status lock.
void mark_serving(QxCluster& cluster, ProcessView* p);

class QueryClusters : public UserCommand {
public:
    QueryClusters(QxStream& s, Machine* peer);
    ~QueryClusters() override;

    void do_command() override;
    // The callback of cm::send_cluster_status: routes the cluster object
    // on the query's stream (`data` is the QueryClusters). 1 sent.
    static int send_status_all(cmMachine* machine, void* data);
};
