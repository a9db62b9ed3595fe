// Cluster up, down and reset: the negotiator's record of which other negotiators can be reached.
#pragma once

#include "stream/Ref.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"
#include "stream/Vector.h"
#include "util/String.h"

class Machine;
class QxMCluster;

namespace multicluster {

// The own cluster's scale-across role: 1 main, 2 local, 0 neither.
int role();
// The own, the main, and the named cluster record, held for the caller; empty
// when the process has no multicluster configuration or no such cluster.
Ref<QxMCluster> ownCluster(const char* label);
Ref<QxMCluster> mainCluster(const char* label);
Ref<QxMCluster> clusterNamed(const string& name, const char* label);
// The other cluster whose negotiator runs on `m` (its central_manager), or
// empty: only that machine speaks for the cluster.
Ref<QxMCluster> clusterOfMachine(Machine* m, const char* label);

// The three starters. Each change runs in a thread of its own that holds a
// reference on the record; the caller may hold no lock of the record.
// A sign that the cluster's negotiator is up: a thread marks it UP when
// contact was made (flag 8), else contact is asked for.
void startClusterUpThread(QxMCluster* cluster);
// The cluster's negotiator cannot be reached: a thread marks it down.
void startClusterDownThread(QxMCluster* cluster);
// The cluster's negotiator has restarted: down when up, then up.
void startResetClusterThread(QxMCluster* cluster);

// The work of the threads. On the main cluster they also walk every step's
// arrival table; they take "global_steppath" (read), then one step's lock
// (read) and its scale-across lock (write) at a time.
void markClusterUp(QxMCluster* cluster);
void markClusterDown(QxMCluster* cluster);

// Sets the cluster's contact flag (8). Every flag change of this code goes
// through one short lock, so a contact and an up or down never lose each other.
// On a local, contact with the main cluster sends the reset notice it owes.
void markContacted(QxMCluster* cluster);
// set_cluster_up under that lock; whether UP changed.
bool setUp(QxMCluster* cluster, bool up);

// Asks for contact with the cluster's negotiator (transaction 104).
void requestContact(QxMCluster* cluster);
// The threads started by the starters that have not ended yet.
int changesRunning();

}  // namespace multicluster

// 187 to a schedd: these of its steps lost the named cluster.
class ClusterDownOutboundTx : public OutboundTransAction {
public:
    ClusterDownOutboundTx(const string& cluster, const Vector<string>& steps)
        : OutboundTransAction(kClusterDown, 1), cluster(cluster), steps(steps) {}
    void do_command() override;
    string cluster;
    Vector<string> steps;
};
