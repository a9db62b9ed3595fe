// The runtime's peer record: a machine the daemons talk to, its counters and queues, and the machine registry.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "config/QxConfig.h"
#include "stream/PeerVersion.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Machine;
class OutboundTransAction;

// Transactions exchanged with one peer, by count type. The command driver
// counts every inbound transaction as received (2) and a failed one as
// failed (3); the outbound queues count what they queue (0), what went out
// (1) and every failed attempt (3). Lock-free; any thread may count.
class TransActionCounter {
public:
    enum CountType : int { kQueued = 0, kSent = 1, kReceived = 2, kFailed = 3, kCountTypes = 4 };

    // The new count; -1 (and nothing counted) for an unknown type.
    int64_t incrData(int countType);
    int64_t getData(int countType) const;
    void reset();

private:
    std::atomic<int64_t> data_[kCountTypes] = {};
};

// The daemons of a machine that other programs send transactions to.
enum class DaemonKind : int {
    Master = 0,
    Schedd,
    Startd,
    Negotiator,
    Collector,   // the negotiator's collector port
    ResourceMgr,
    RegionMgr,
    Count
};
constexpr int kDaemonKinds = static_cast<int>(DaemonKind::Count);
const char* daemon_kind_name(DaemonKind kind);

// The outbound queue of one daemon of one machine: it runs the queued
// transactions one after the other on a thread of its own and retries a
// failed one while its reInit allows. The daemon layer implements it; the
// machine owns its queues and deletes them when it goes.
class MachineQueue {
public:
    MachineQueue(Machine* machine, DaemonKind daemon) : machine_(machine), daemon_(daemon) {}
    virtual ~MachineQueue() = default;
    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;

    // Queues `t` and takes a reference on it (released when the queue is done
    // with it). 0 when the queue is shut down: nothing is taken then.
    virtual int enQueue(OutboundTransAction* t) = 0;
    // Transactions queued or running.
    virtual int pending() = 0;
    // Stops taking transactions, ends the running attempt, purges and
    // releases what is still queued and waits for the queue's thread (unless
    // called on that thread).
    virtual void shutdown() = 0;

    Machine* machine() const { return machine_; }
    DaemonKind daemon() const { return daemon_; }

private:
    Machine* machine_;
    DaemonKind daemon_;
};

// One peer machine: its name and numeric addresses, the protocol version it
// spoke last, its transaction counter and its outbound queues per daemon.
// A later model class (QxMachine) derives from it and adds the routed
// fields; this base routes nothing of its own.
//
// A machine is also a configuration object (a QxConfig, through it a
// ConfigContext and one Context): its name is the ConfigContext name, and
// the model machine continues QxConfig's operations (init, reInit,
// default_is_initialized, the config count). There is one reference count,
// the Context's.
//
// Reference counted: the registry holds one reference on each machine in
// it; lookups return a machine with a reference for the caller.
// Locks: the two protocol versions under the "protocol lock" (traced); the
// other peer fields (addresses, endpoints, flags) and the queue slots under
// short leaf locks of the machine; lock() is the machine's own lock for its
// model state (rank "machine"); the registry is guarded by MachineSync,
// which is taken before any machine's lock.
class Machine : public QxConfig, public PeerVersionSource {
public:
    Machine();
    explicit Machine(const char* name);
    ~Machine() override;

    int sub_type() const override { return QX_MACHINE; }
    const char* type_name() const override { return "Machine"; }
    // A peer record has no fields of its own to route: 1, so a routed
    // subclass writes its fields after it.
    [[nodiscard]] int encode(QxStream&) override { return 1; }

    // The name is the ConfigContext's: set before the machine enters the
    // registry, fixed afterwards.
    void set_name(const char* name);
    // Sets the name as set_name does; 1.
    int init(const string& name) override;
    // In the registry, under its name: find_machine of that name gives
    // this machine for as long as this holds.
    bool registered() const { return registered_.load(); }

    // Numeric address texts ("10.0.0.5", "::1") that identify the machine's
    // connections. On a registered machine the registry's address index is
    // updated too: the caller holds no machine lock and not MachineSync.
    std::vector<string> addresses() const;
    void set_addresses(const std::vector<string>& addresses);

    // A configured machine is one the cluster configuration names.
    bool configured() const { return configured_.load(); }
    void set_configured(bool c) { configured_.store(c); }

    // The protocol version of the machine's last transaction header, and the
    // version of the program it came from; kNoPeerVersion until one arrived
    // (decoders then assume the current one). Each is read under the
    // "protocol lock" for read, with the named-lock traces.
    int getLastKnownVersion();
    int getSenderVersion();
    // The stream layer's peer version: getLastKnownVersion().
    int lastKnownVersion() override { return getLastKnownVersion(); }
    // Under the "protocol lock" for write.
    void setVersion(int version);
    void setSenderVersion(int version);
    // The protocol version of the last transaction that daemon of the
    // machine sent (a command run on the machine does not change it);
    // kNoPeerVersion until one came. Under the "protocol lock".
    int daemonVersion(DaemonKind d);
    void setDaemonVersion(DaemonKind d, int version);

    TransActionCounter& transactionCounter() { return counter_; }

    // Where a daemon of this machine listens, when it is not the cluster's
    // port: a TCP port (0: the cluster's) or a Unix-domain path (empty: TCP).
    int daemonPort(DaemonKind d) const;
    void setDaemonPort(DaemonKind d, int port);
    string daemonPath(DaemonKind d) const;
    void setDaemonPath(DaemonKind d, const char* path);

    // The daemon's queue, made on first use through the installed factory;
    // null when no factory is installed.
    MachineQueue* queue(DaemonKind d);
    // Queues `t` to the daemon. 1 when queued; 0 when no queue takes it, and
    // then a transaction that nobody holds a reference on is deleted.
    int queueTransaction(DaemonKind d, OutboundTransAction* t);
    // Shuts every queue of the machine down and deletes it.
    void shutdownQueues();

    // The machine's own lock (rank "machine").
    Semaphore& lock() { return lock_; }
    // Asks for the cache lines of this layer's fields that a start of a
    // step on the machine reads; the derived machines add theirs.
    void prefetch_for_start() const;

    // The registry lock: read for lookups and walks, write for changes.
    static Semaphore& MachineSync;
    // Set by a program to build its own machine class; null builds a Machine.
    static Machine* (*_allocFcn)();
    using QueueFactory = MachineQueue* (*)(Machine*, DaemonKind);
    // Installs the maker of outbound queues (the daemon layer's).
    static void set_queue_factory(QueueFactory f);

    // A new machine through _allocFcn, no reference taken.
    static Machine* allocate();
    // Lookups: the machine with a reference for the caller, or null.
    static Machine* find_machine(const char* name);
    static Machine* find_by_address(const char* numeric_address);
    // The registered machine of that name, made and registered when missing.
    static Machine* get_machine(const char* name);
    // Registers `m` under its name and addresses; the registry takes a
    // reference. 0 when the name is empty or taken.
    static int add_machine(Machine* m);
    // Takes the machine out and gives the registry's reference back.
    static int remove_machine(const char* name);
    static int machine_count();
    static std::vector<string> machine_names();
    // Every registered machine in name order, each with a reference taken
    // as find_machine takes it: one pass under the lock, no lookup by name.
    static std::vector<Machine*> machines_by_name();
    // Empties the registry (process end, tests).
    static void clear_registry();

private:
    void index_addresses(const std::vector<string>& old_addresses, const std::vector<string>& new_addresses);

    std::atomic<bool> configured_{false};
    std::atomic<bool> registered_{false};
    TransActionCounter counter_;
    Semaphore lock_;

    Semaphore protocol_lock_;   // "protocol lock": guards the two versions
    int version_ = kNoPeerVersion;
    int sender_version_ = kNoPeerVersion;
    std::array<int, kDaemonKinds> daemon_versions_ = [] {
        std::array<int, kDaemonKinds> v{};
        v.fill(kNoPeerVersion);
        return v;
    }();

    mutable std::mutex peer_mu_;   // guards the fields below
    std::vector<string> addresses_;
    int ports_[kDaemonKinds] = {};
    string paths_[kDaemonKinds];

    std::mutex queue_mu_;   // guards queues_
    MachineQueue* queues_[kDaemonKinds] = {};
};
