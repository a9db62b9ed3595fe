// QxCluster: the process's cluster object as the model sees it, with its multicluster record and network ids.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "config/QxClusterConfig.h"
#include "job/model/ModelFields.h"
#include "job/model/ModelTypes.h"
#include "job/cluster/QxMCluster.h"
#include "job/machine/Resource.h"
#include "thread/Semaphore.h"

class ClusterConfig;

// The model's cluster object is the process's cluster object itself:
// register_model_allocators() makes QxClusterConfig::_allocFcn build a
// QxCluster, so QxConfig::this_cluster, thisCluster() and the framework's
// cluster object are this one object. Every re-read refreshes it in place
// (refresh), and configure() then rebuilds what the model derives from the
// configuration: the multicluster flag, the name and the multicluster
// record. The configured values themselves (expressions, intervals) are
// read through QxClusterConfig's accessors; this class keeps no copy.
//
// The multicluster record is held with one reference. Two locks: the
// network lock guards the network-id list, the multicluster lock the record
// pointer; both are traced under the name of the function that takes them.
// The multicluster flag changes only in configure, which runs under the
// Configuration lock for write (its readers hold it for read).
//
// Wire form: the name (a decode names an unnamed cluster and refuses
// another name), the multicluster flag, the network ids, the scale-across
// time-out, and the configured values as this object's configuration
// answers them, and the floating resources' amounts. A decode reads the configured values and leaves them: a
// peer never rewrites a cluster's configuration. Then come two values of
// the serving negotiator, not of the configuration: the scheduler type in
// use and the active central manager; a decode stores them. Last the
// machine list and its submit-only machines, which a decode stores only on
// a cluster without a configuration: another cluster's commands have none
// of these machines.
class QxCluster : public model::Routed<QxCluster, QxClusterConfig> {
public:
    enum Spec : int {
        kName = 75001, kMulticluster, kNetworkIds, kMachprio, kSysprio, kMaxCycleDelay, kScaleAcrossTimeout,
        kLocalCmPolling, kSchedulerType, kActiveCentralManager, kFloatingResources, kMachineList, kSubmitOnly
    };

    QxCluster();
    ~QxCluster() override;

    int sub_type() const override { return QX_CLUSTER_OBJECT; }
    const char* type_name() const override { return "QxCluster"; }
    QxCluster* asCluster() override { return this; }
    static model::Fields<QxCluster> fields();

    // The process's cluster object (QxConfig::this_cluster) when it is a
    // QxCluster, else null; no reference is taken (the caller holds the
    // Configuration lock for read, or takes one).
    static QxCluster* thisCluster();
    // For a process that installs no configuration (tests, tools): makes `c`
    // QxConfig::this_cluster, holding one reference on it while installed
    // and giving back the one it held on the cluster installed before; null
    // uninstalls. A later install of a configuration adopts and refreshes
    // `c`. Caller holds the Configuration lock for write when the process
    // has one.
    static void setThisCluster(QxCluster* c);
    // A member cluster of the process cluster's multicluster record by
    // name, with a reference for the caller; null when none.
    static QxMCluster* locateCluster(const string& name);

    // QxClusterConfig's refresh, then configure() from the configuration it
    // took. Caller holds the Configuration lock for write.
    int refresh(QxConfig* from) override;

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

    // Takes what the model derives from a configuration: the multicluster
    // flag and, for a multicluster, a record per cluster stanza with the
    // local one as this cluster's own record (every cluster its member) and
    // its name as this cluster's name. Caller holds the Configuration lock
    // for write, or the cluster is not the process's yet.
    void configure(const ClusterConfig& cfg);

    // The scheduler type in use (0 hold-and-defer, 1 backfill, 2 API): what
    // set_scheduler_type stored, else the configured SCHEDULER_TYPE.
    int scheduler_type_in_use();
    // The negotiator chooses its scheduler at start-up only, so the one in
    // use may differ from a re-read configuration; -1 goes back to the
    // configured value.
    void set_scheduler_type(int type);
    // The scheduler type's name: "BACKFILL" (1), "API" (2), else
    // "HOLD_AND_DEFER".
    static const char* scheduler_type_name(int type);
    // The central manager that serves the cluster; empty when not known.
    string active_central_manager();
    void set_active_central_manager(const string& name);

    // The cluster's floating consumable resources (FLOATING_RESOURCES), each
    // marked SCHEDULED_BY when SCHEDULE_BY_RESOURCES names it. configure
    // rebuilds the list and keeps what steps booked of a resource it still
    // names; bookings are made and given back under the negotiator's
    // "Update Queues", configure runs under the Configuration write lock.
    QxResourceList floating_resources;
    // What the cluster record shows of them: name, total and amount in use,
    // copied by publish_floating after every change (the caller holds what
    // guards floating_resources), read on the wire under a lock of its own,
    // so a query never waits for a dispatch cycle. A decode fills it.
    void publish_floating();
    QxResourceList floating_amounts;

    // The configured machines in the configuration's order and those of them
    // that run neither a schedd nor a startd: configure takes them from the
    // configuration, a decode from the record (and leaves a configured
    // cluster's). A record that carried no machine list (an older peer)
    // answers no kMachineList fetch, so a command can tell it from an empty
    // list.
    void set_machine_lists(const Vector<string>& machines, const Vector<string>& submit_only);
    Vector<string> machine_list();
    Vector<string> submit_only_machines();

    int multicluster = 0;   // non-zero: part of a multicluster
    int scale_across_timeout = 0;

private:
    void configure_floating(const ClusterConfig& cfg);
    void configure_networks(const ClusterConfig& cfg);
    void configure_machines(const ClusterConfig& cfg);
    // Under machines_lock_.
    void fill_machines(const ClusterConfig& cfg);
    void fill_configured_machines();
    static int route_networks(QxCluster& c, QxStream& s);
    static int route_floating(QxCluster& c, QxStream& s);
    static int write_machines(QxCluster& c, QxStream& s);
    static int put_machines(QxCluster& c, Element* e);
    static Element* get_machines(QxCluster& c);
    static int write_submit_only(QxCluster& c, QxStream& s);
    static int put_submit_only(QxCluster& c, Element* e);
    static Element* get_submit_only(QxCluster& c);
    static string name_value(QxCluster& c) { return c.name(); }
    static int set_name_value(QxCluster& c, const string& v);
    static string machprio_value(QxCluster& c);
    static string sysprio_value(QxCluster& c);
    static int max_cycle_delay_value(QxCluster& c) { return c.max_cm_cycle_delay(); }
    static int local_cm_polling_value(QxCluster& c) { return c.local_cm_polling_interval(); }
    static int scheduler_type_value(QxCluster& c) { return c.scheduler_type_in_use(); }
    static int set_scheduler_type_value(QxCluster& c, const int& v);
    static string active_cm_value(QxCluster& c) { return c.active_central_manager(); }
    static int set_active_cm_value(QxCluster& c, const string& v);
    template <class V>
    static int leave_configured(QxCluster&, const V&) { return 1; }

    Vector<unsigned long long> network_ids_{0, 5};
    QxMCluster* mcluster_ = nullptr;
    Semaphore network_lock_;
    std::mutex floating_mu_;
    Semaphore mcluster_lock_;
    // Guards the two serving values below; taken with no other lock.
    std::mutex status_lock_;
    int scheduler_type_ = -1;   // -1: the configured one
    string active_cm_;
    // Guards the machine lists; taken with no other lock.
    std::mutex machines_lock_;
    std::shared_ptr<const ClusterConfig> machines_from_;   // the lists not made yet
    Vector<string> machine_list_{0, 5};
    Vector<string> submit_only_{0, 5};
    bool machines_known_ = false;
    bool machines_configured_ = false;
};
