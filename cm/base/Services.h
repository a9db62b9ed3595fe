// The calls the negotiator makes into the subsystems that supply them, one interface per supplier, owned by the process object.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "stream/Ref.h"
#include "util/ResourceAmount.h"
#include "util/String.h"

class Accumulator;
class AdapterReq;
class ClusterConfig;
class Context;
class ExprContext;
class Hard;
class JobStartCommand;
class MasterConfig;
class MetaData;
class MetaResourceAllocation;
class OutboundTransAction;
class QxAggregateAdapter;
class QxMCluster;
class TopDog;
class ZbPartition;
class cmMachine;
class cmReservation;
class cmStep;
class cmJob;
class cmZbBP;
class cmZbPartition;
struct DaemonSettings;

// Each default does what the process does while the supplying subsystem is
// absent, so a default is never a change of behaviour. The set is installed
// once, before any thread starts (Services::install), and is not locked;
// an implementation keeps its own state safe.
namespace services {

// Preemption tracking: the marks and locks on a step's machines, what a
// preempted step gives back, and the start/preemption collection's events.
class Preemption {
public:
    virtual ~Preemption() = default;
    // Whether the three marking calls below are real; without them steps
    // compare their machine names instead.
    virtual bool marks_machines() const { return false; }
    virtual void mark_machines(cmStep*) {}
    virtual void unmark_machines(cmStep*) {}
    virtual bool machine_marked(cmMachine*) { return false; }
    // Releases what a preempted step holds.
    virtual void preempt_used_resources(cmStep*) {}
    // Rebuilds the adapter-window bookkeeping of a step a schedd reported
    // again after a restart.
    virtual void step_window_recovery(cmStep*) {}
    // The handlers of a terminated step (backfill only). Caller holds the
    // collection's and the step's write locks.
    virtual int terminate_success(cmStep*) { return 0; }
    virtual void post_terminate_success(cmStep*, int /*position*/) {}
    // The collection's events of the start and preemption reports; called
    // in the dispatch thread under the collection's write lock.
    virtual void start_success(cmStep*) {}
    virtual void preempt_success(cmStep*) {}
};

// The scheduler in use: machine changes, the booking of a started step,
// what a step reads of its top dog and its start placement.
class Scheduling {
public:
    virtual ~Scheduling() = default;
    // Records the time of a machine's change (changed_time).
    virtual void inform_changes(cmMachine* m);
    // Files a machine into the process object's machine groups at the end
    // of a startd report under the backfill scheduler.
    virtual void group_machine(cmMachine* m);
    // The scheduler's idle-machine count; null: none is kept.
    virtual ResourceAmount<int>* idle_machines() { return nullptr; }
    // The requirement phase of a started step's booking (real: the step runs).
    virtual void book_requirements(cmStep*, bool /*real*/) {}
    // A top dog's persistence flag and start time: not persistent, 0.
    virtual bool flag(TopDog*) { return false; }
    virtual time_t start_time(TopDog*) { return 0; }
    // The start-expression mark of machines in a placement's first n node slots.
    virtual int any_start_expr(Accumulator*, int /*n*/) { return 1; }
    // Start time of the current virtual space (0 without the table).
    virtual long current_space_time() { return 0; }
    // HoldandDefer::release_assignment: what a hold-and-defer assignment
    // booked on the step's machines goes back.
    virtual void release_assignment(cmStep* step, bool forget_machines);
    // A reference taken (take) or given back on a step's start placement.
    virtual void accumulator_ref(Accumulator* a, bool take, const char* label);
    // The scheduler's side of a reservation's states: its machines held by
    // it (1) or free for others again (0), its allocations taken out of the
    // plan when it is cancelled, and at setup the steps overlapping it
    // preempted (the ids of the nonpreemptable ones, each followed by "\n").
    virtual void change_reserved_machine_status(cmReservation*, int /*status*/) {}
    virtual void cancel_reservation(cmReservation*) {}
    virtual string preempt_invading_steps(cmReservation*) { return string(); }
    // ---- reservations: machines and dispatching
    // The id of the reservation whose allocation of the cycle holds the
    // machine in virtual space `space` (> 0); empty when none or no plan is kept.
    virtual string reservation_in_space(int /*space*/, const cmMachine* /*m*/) { return string(); }
    // ---- reservations: occurrences
    // What the plan holds for an occurrence starting at `start`
    // (Hard::reservation_in_resource_list): its Torrix partition (borrowed)
    // or else its machines' names. False: the plan holds none.
    virtual bool planned_resources(cmReservation*, time_t /*start*/, std::vector<string>& /*hosts*/,
                                   ZbPartition*& /*partition*/) {
        return false;
    }
};

// Torrix partitions and base partitions, and the bridge library's messages.
class Partitions {
public:
    virtual ~Partitions() = default;
    // The setup mail's text on the reservation's Torrix partition: empty
    // when it can be used or there is none.
    virtual string check_zb_resources(cmReservation*) { return string(); }
    // findPartition(name)->busy: -1 none, else busy.
    virtual int partition_busy(const string&) { return -1; }
    // A reference taken (take) or given back on a partition.
    virtual void partition_ref(cmZbPartition*, bool /*take*/) {}
    virtual void partition_clear_use(cmZbPartition*) {}
    // A base partition's requirement context, c-node memory (MB) and id.
    virtual const ExprContext* bp_context(cmZbBP*) { return nullptr; }
    virtual int64_t bp_real_memory(cmZbBP*) { return 0; }
    virtual const char* bp_id(cmZbBP*) { return ""; }
    // The bridge library's message stream and verbosity.
    virtual void setSayMessageParams(FILE*, int /*verbosity*/) {}
    // ---- reservations: step overlap
    // Whether a step's partition shares hardware with a reservation's;
    // without Torrix support no partition exists to overlap.
    virtual bool partitions_overlap(cmZbPartition* /*step*/, ZbPartition* /*reserved*/) { return false; }
};

// Switch networks and adapters.
class Network {
public:
    virtual ~Network() = default;
    // The adapter-window release of a step on a machine (cmStep::releaseNetwork).
    virtual void release_network(cmStep* step, cmMachine* m, int tasks, bool direct);
    // The tasks an aggregate adapter can serve under adapter affinity for an
    // MCM: free (when 0) or all (when 1) windows of matching member adapters.
    virtual int adapter_affinity_usage(QxAggregateAdapter* a, const AdapterReq* req, int max_tasks, int when,
                                       int mcm_id);
};

// The orders (outbound transactions) to schedds and startds, and the
// application of the schedds' step reports.
class Orders {
public:
    virtual ~Orders() = default;
    // An order (25, 50, 118, 131, 181, 182) for the machine's schedd or
    // startd, held by the caller, whose hold ends under `holder`; unclaimed
    // numbers make an order that sends nothing and reports its failure.
    virtual Ref<OutboundTransAction> make_transaction(int number, cmMachine* m, const char* holder);
    // JobTerminateCommand (133) for the step, held as make_transaction's
    // order; empty: none can be made.
    virtual Ref<OutboundTransAction> terminate_command(cmStep*, const string& reason, int type, const char* holder);
    // Queues an order on the schedd machine's outbound queue; 1 queued.
    virtual int queue_to_schedd(cmMachine* m, OutboundTransAction* t);
    // The start order (3, 109 or 110) of a step, owned by the caller until
    // it is queued; the protocol's JobStartCommand.
    virtual JobStartCommand* start_order(int number, cmStep* step);
    // Applies one schedd report (8, 9, 10, 11, 12, 98, 99, 114) to its
    // step; false: no handler, the report is logged and dropped.
    virtual bool status_work(int /*command*/, cmStep*) { return false; }
};

// Reservations: what machines and the queues need to know of one. Without
// the subsystem no reservation exists: ids are empty, order is by address.
class Reservations {
public:
    virtual ~Reservations() = default;
    virtual int get_ref(cmReservation*, const char* /*label*/) { return 0; }
    virtual int rel_ref(cmReservation*, const char* /*label*/) { return 0; }
    virtual string id(const cmReservation*) { return string(); }
    // 0 WAITING .. 5 COMPLETE; -1 unknown.
    virtual int state(const cmReservation*) { return -1; }
    // Whether the reservation's machine bit array holds the index.
    virtual bool has_machine_index(const cmReservation*, int) { return false; }
    // Whether its machine-name list holds the name.
    virtual bool lists_machine(const cmReservation*, const string&) { return false; }
    // 0 when equal, as reservation_compare.
    virtual int compare(const cmReservation* a, const cmReservation* b);
    // The reservation id without the occurrence number.
    virtual string cut_occurrence_id(const string& id) { return id; }
    // Whether reservations exist in the process; without them no time is
    // known, the queues order by address and a reservation's id is its name.
    virtual bool present() const { return false; }
    // The times and id the reservation queues order by.
    virtual int start_time(const cmReservation*) { return 0; }
    virtual int end_time(const cmReservation*) { return 0; }
    virtual const char* order_id(const cmReservation*) { return ""; }
    // The reserved machines in the order of the reservation's machine tree,
    // borrowed (machines live as long as the process).
    virtual std::vector<cmMachine*> machines_in_tree_order(const cmReservation*) { return {}; }
    // The reserved Torrix partition of a reservation (borrowed: the
    // reservation holds it); null for a reservation of machines.
    virtual ZbPartition* torrix_partition(const cmReservation*) { return nullptr; }
};

// Scale-across (multicluster) shares.
class MultiCluster {
public:
    virtual ~MultiCluster() = default;
    // A reference taken (take) or given back on a placement's share.
    virtual void meta_ref(MetaResourceAllocation* m, bool take);
    // A reference taken (take) or given back on a message for a step.
    virtual void message_ref(MetaData* m, bool take, const char* label);
    // The cluster's negotiator cannot be reached: it is marked down.
    virtual void cluster_down(QxMCluster* cluster);
    // Jobs that travel: the main cluster sends the job to its local
    // clusters; a local cluster reports that a distributed copy arrived.
    virtual void distribute_job(cmJob* job);
    virtual void distributed_step_arrived(const string& step_id);
    // The main cluster learnt again of a step it had started: its main node
    // goes back on it. Caller holds the step's write lock.
    virtual void reassign_step_main_node(cmStep* step);
    // At each dispatch cycle, the jobs with clusters still to be sent.
    virtual void distribute_pending();
    // Scale-across scheduling in the backfill cycle (dispatch thread; the
    // cycle holds "serverpath" and "Update Queues"). The start of a cycle
    // and its end, after the last queue.
    virtual void scale_across_cycle_start(Hard& hard);
    virtual void scale_across_cycle_end(Hard& hard, const std::function<void(cmStep*)>& decide);
    // The decision for a scale-across step; caller holds the step's lock.
    virtual void schedule_scale_across_step(Hard& hard, cmStep* step);
    // Before a step's decision on a synchronized local cluster: the steps
    // the main cluster synchronizes on that stand above it are decided by
    // `decide` first. Caller holds no step lock.
    virtual void process_scale_across_synchronization(Hard& hard, cmStep* step, const std::function<void(cmStep*)>& decide);
    // After the decision of a scale-across step; caller holds the step's lock.
    virtual void post_schedule_scale_across_step(Hard& hard, cmStep* step);
};

// The process's surroundings: how its settings are made, the fair share.
class Process {
public:
    virtual ~Process() = default;
    // The daemon settings of a loaded configuration (machine names resolved
    // to addresses); tests supply one that resolves nothing.
    virtual DaemonSettings settingsOf(const ClusterConfig& cfg, const MasterConfig* master);
    // Adds a machine's CPUs to the fair-share processor count.
    virtual void add_processors(int cpus, cmMachine* m);
};

}  // namespace services

// One implementation of each interface; a default-made set holds the
// defaults, Services::standard() the set the negotiator runs with.
struct Services {
    Services();
    Services(Services&&) noexcept;
    Services& operator=(Services&&) noexcept;
    ~Services();

    // The negotiator's set: its protocol's orders and report handlers, its
    // scheduler's calls, the defaults for the rest. Each build defines it
    // (cm/negotiator/, cm/qryhelper/), so that the folders below the process
    // can reach the set in use without linking the process.
    static Services standard();

    // The set in use: the one installed (Services::install), else the
    // standard set. Installed once at start-up before any thread starts;
    // tests install theirs the same way.
    static const Services& current();
    static void install(Services s);

    std::unique_ptr<services::Preemption> preemption;
    std::unique_ptr<services::Scheduling> scheduling;
    std::unique_ptr<services::Partitions> partitions;
    std::unique_ptr<services::Network> network;
    std::unique_ptr<services::Orders> orders;
    std::unique_ptr<services::Reservations> reservations;
    std::unique_ptr<services::MultiCluster> multicluster;
    std::unique_ptr<services::Process> process;

private:
    // The set in use, made the standard set at the first call; never
    // destroyed, since threads may still call a service while the process ends.
    static Services& installed();
};
