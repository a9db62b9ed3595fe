// QxCluster: the cluster a process belongs to, with its multicluster record and network ids.
#pragma once

#include <vector>

#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "job/cluster/QxMCluster.h"
#include "thread/Semaphore.h"

class ClusterConfig;

// The configured values come from the configuration (setters below); the
// multicluster record is held with one reference. Two locks: the network
// lock guards the network-id list, the multicluster lock the record
// pointer; both are traced under the name of the function that takes them.
class QxCluster : public model::Routed<QxCluster, Context> {
public:
    enum Spec : int {
        kName = 75001, kMulticluster, kNetworkIds, kMachprio, kSysprio, kMaxCycleDelay, kScaleAcrossTimeout,
        kLocalCmPolling
    };

    QxCluster();
    ~QxCluster() override;

    int sub_type() const override { return QX_CLUSTER_OBJECT; }
    const char* type_name() const override { return "QxCluster"; }
    static model::Fields<QxCluster> fields();

    // The process's cluster (one reference held while installed), or null.
    static QxCluster* thisCluster();
    // Installs `c` (taking a reference) and gives the old one's back.
    static void setThisCluster(QxCluster* c);
    // A member cluster of the process cluster's multicluster record by
    // name, with a reference for the caller; null when none.
    static QxMCluster* locateCluster(const string& name);

    // The record with a reference for the caller (released with rel_ref),
    // or null without one.
    QxMCluster* getMCluster();
    // Holds `m` (taking a reference) instead of the old record.
    void setMCluster(QxMCluster* m);
    QxMCluster* getMainCluster();
    QxMCluster* getRemoteCluster(const string& name);

    bool isScaleAcrossMain();
    bool isScaleAcrossLocal();

    // Copies the network ids into `out` unless the list is empty (then
    // `out` stays as it was).
    void get_networkid_list_copy(Vector<unsigned long long>& out);
    void set_networkid_list(const Vector<unsigned long long>& ids);
    // Forward to the multicluster record when there is one; else 0.
    int requestRemoteCMContact(QxMCluster* cluster);
    int getActiveScaleAcrossClusters(ContextList<QxMCluster>& out, std::vector<string>* names);

    // Takes the configured values: the expressions, the cycle and polling
    // intervals and, for a multicluster, a record per cluster stanza with the
    // local one as this cluster's own record (every cluster its member).
    void configure(const ClusterConfig& cfg);

    string name;
    int multicluster = 0;     // non-zero: part of a multicluster
    string machprio;          // MACHPRIO expression text
    string sysprio;           // SYSPRIO expression text
    int max_cycle_delay = 0;  // Max_CM_cycle_delay, s
    int scale_across_timeout = 0;
    int local_cm_polling = 0;

private:
    static int route_networks(QxCluster& c, QxStream& s);

    Vector<unsigned long long> network_ids_{0, 5};
    QxMCluster* mcluster_ = nullptr;
    Semaphore network_lock_;
    Semaphore mcluster_lock_;
};
