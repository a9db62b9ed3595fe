// The peer machine record, its counters and the machine registry.
#include "job/Machine.h"

#include <algorithm>
#include <map>
#include <vector>

#include "stream/TransAction.h"
#include "thread/LockGuard.h"
#include "thread/LockOrder.h"
#include "util/Prefetch.h"

// Keeps what the daemons know of their peers: counters, versions, endpoints and outbound queues
// for each machine, and a registry that finds machines by name or numeric address. get_machine()
// looks a name up and otherwise allocates and registers a machine; lookups take a reference under
// MachineSync before they return. Registering and removing change the name map, the ordered list
// and the address index together under the write lock. Final releases happen after that lock is
// dropped, since destroying a machine shuts down its queues.
int64_t TransActionCounter::incrData(int countType) {
    if (countType < 0 || countType >= kCountTypes) return -1;
    // fetch_add gives the count before the addition, so the first event returns 1. Relaxed order
    // is enough because a count publishes no other data.
    return data_[countType].fetch_add(1, std::memory_order_relaxed) + 1;
}

int64_t TransActionCounter::getData(int countType) const {
    if (countType < 0 || countType >= kCountTypes) return -1;
    return data_[countType].load(std::memory_order_relaxed);
}

// Each counter is cleared by itself, so an event counted meanwhile may land before or after its
// own reset.
void TransActionCounter::reset() {
    for (auto& d : data_) d.store(0, std::memory_order_relaxed);
}

const char* daemon_kind_name(DaemonKind kind) {
    switch (kind) {
    case DaemonKind::Master: return "master";
    case DaemonKind::Schedd: return "schedd";
    case DaemonKind::Startd: return "startd";
    case DaemonKind::Negotiator: return "negotiator";
    case DaemonKind::Collector: return "collector";
    case DaemonKind::ResourceMgr: return "resource manager";
    case DaemonKind::RegionMgr: return "region manager";
    case DaemonKind::Count: break;
    }
    // Reached for Count and for a number cast to the enum that matches no kind.
    return "unknown daemon";
}

namespace {

// Guards every index into the per-daemon arrays: RegionMgr (6) passes, Count (7) does not.
bool valid(DaemonKind d) { return static_cast<int>(d) >= 0 && static_cast<int>(d) < kDaemonKinds; }

// Guarded by Machine::MachineSync. Never destroyed: queue threads may still
// look machines up while the process runs its exit handlers.
struct Registry {
    std::map<string, Machine*> by_name;      // each holds one reference
    std::map<string, Machine*> by_address;   // no references of its own
    // by_name's machines in its order, kept with it: the passes over every
    // machine each cycle read them in a row instead of walking the tree.
    std::vector<Machine*> in_order;
};

// The first call makes the registry, and the language runs that initialization once even when
// threads race. Callers take MachineSync before they touch the contents.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Atomic because it is installed and read without a lock; while it is null, queue() makes no
// queues.
std::atomic<Machine::QueueFactory> g_queue_factory{nullptr};

}  // namespace

// Bound to a heap object that is never deleted, so the lock outlives static destruction just as
// the registry does.
Semaphore& Machine::MachineSync = *new Semaphore(1, 0, 0, "MachineSync");
// A plain pointer that allocate() reads without a lock: set it before other threads make machines.
Machine* (*Machine::_allocFcn)() = nullptr;

Machine::Machine() : lock_(1, 0, 0), protocol_lock_(1, 0, 0, "protocol lock") { lock_.set_rank(kRankMachine); }

Machine::Machine(const char* name) : Machine() { set_name(name); }

// Queues hold a pointer back to this machine, so they are shut down while its members still exist.
Machine::~Machine() { shutdownQueues(); }

// A null name becomes the empty one, which add_machine() refuses. The lock's family is given the
// same name.
void Machine::set_name(const char* name) {
    if (registered_.load()) return;   // the registry's key stays what it was
    name_ = name ? name : "";
    lock_.set_family(kRankMachine, name_.c_str());
}

// Answers 1 even on a registered machine, where the name stays unchanged.
int Machine::init(const string& name) {
    set_name(name.c_str());
    return 1;
}

std::vector<string> Machine::addresses() const {
    std::lock_guard<std::mutex> g(peer_mu_);
    return addresses_;
}

// Before registration only the machine's own list changes, and add_machine() indexes it later.
// Afterwards MachineSync is taken first and peer_mu_ inside it; the old list is read and replaced
// in one hold, so the index drops exactly what was replaced.
void Machine::set_addresses(const std::vector<string>& addresses) {
    if (!registered_.load()) {
        std::lock_guard<std::mutex> g(peer_mu_);
        addresses_ = addresses;
        return;
    }
    QX_REQUIRE_NOT_HELD(kRankMachine, "void Machine::set_addresses(const std::vector<string>&)");
    QX_REQUIRE_NOT_HELD(kRankMachineSync, "void Machine::set_addresses(const std::vector<string>&)");
    WriteGuard sync(MachineSync, "void Machine::set_addresses(const std::vector<string>&)");
    std::vector<string> old;
    {
        std::lock_guard<std::mutex> g(peer_mu_);
        old = addresses_;
        addresses_ = addresses;
    }
    index_addresses(old, addresses);
}

// Caller holds MachineSync for write.
void Machine::index_addresses(const std::vector<string>& old_addresses, const std::vector<string>& new_addresses) {
    Registry& r = registry();
    for (const string& a : old_addresses) {
        auto it = r.by_address.find(a);
        // Another machine may own the entry, having claimed the address first; only this machine's
        // own entries go. An address in both lists is erased and added again, which no lookup sees
        // under the write lock.
        if (it != r.by_address.end() && it->second == this) r.by_address.erase(it);
    }
    // An address claimed by two machines stays with the first one.
    for (const string& a : new_addresses) r.by_address.emplace(a, this);
}

void Machine::prefetch_for_start() const {
    __builtin_prefetch(this);   // the counts of references
    __builtin_prefetch(&registered_);
    // A lock's state and its mutex; the rest of it is for waiters.
    prefetch_lines(&lock_, 96);
    prefetch_lines(&protocol_lock_, 96);
    __builtin_prefetch(&version_);
}

int Machine::getLastKnownVersion() {
    ReadGuard g(protocol_lock_, "int Machine::getLastKnownVersion()");
    return version_;
}

int Machine::getSenderVersion() {
    ReadGuard g(protocol_lock_, "int Machine::getSenderVersion()");
    return sender_version_;
}

void Machine::setVersion(int version) {
    WriteGuard g(protocol_lock_, "void Machine::setVersion(int)");
    version_ = version;
}

// An invalid kind gives the same answer as a daemon that has not been heard from.
int Machine::daemonVersion(DaemonKind d) {
    if (!valid(d)) return kNoPeerVersion;
    ReadGuard g(protocol_lock_, "int Machine::daemonVersion(DaemonKind)");
    return daemon_versions_[static_cast<int>(d)];
}

void Machine::setDaemonVersion(DaemonKind d, int version) {
    if (!valid(d)) return;
    WriteGuard g(protocol_lock_, "void Machine::setDaemonVersion(DaemonKind, int)");
    daemon_versions_[static_cast<int>(d)] = version;
}

void Machine::setSenderVersion(int version) {
    WriteGuard g(protocol_lock_, "void Machine::setSenderVersion(int)");
    sender_version_ = version;
}

int Machine::daemonPort(DaemonKind d) const {
    if (!valid(d)) return 0;
    std::lock_guard<std::mutex> g(peer_mu_);
    return ports_[static_cast<int>(d)];
}

void Machine::setDaemonPort(DaemonKind d, int port) {
    if (!valid(d)) return;
    std::lock_guard<std::mutex> g(peer_mu_);
    ports_[static_cast<int>(d)] = port;
}

string Machine::daemonPath(DaemonKind d) const {
    if (!valid(d)) return string();
    std::lock_guard<std::mutex> g(peer_mu_);
    return paths_[static_cast<int>(d)];
}

void Machine::setDaemonPath(DaemonKind d, const char* path) {
    if (!valid(d)) return;
    std::lock_guard<std::mutex> g(peer_mu_);
    paths_[static_cast<int>(d)] = path ? path : "";
}

// Creation happens under queue_mu_, so two first users cannot each make a queue. The factory must
// therefore not call queue() on the same machine, as the mutex is not recursive. If it returns
// null the slot stays empty and the next call tries again.
MachineQueue* Machine::queue(DaemonKind d) {
    if (!valid(d)) return nullptr;
    std::lock_guard<std::mutex> g(queue_mu_);
    MachineQueue*& q = queues_[static_cast<int>(d)];
    if (q == nullptr) {
        QueueFactory f = g_queue_factory.load();
        if (f != nullptr) q = f(this, d);
    }
    return q;
}

// On success the queue holds its own reference. After a 0 the caller may use `t` again only if it
// holds a reference, since an unreferenced transaction has been deleted.
int Machine::queueTransaction(DaemonKind d, OutboundTransAction* t) {
    if (t == nullptr) return 0;
    MachineQueue* q = queue(d);
    if (q != nullptr && q->enQueue(t)) return 1;
    // Nobody took it: a transaction without holders goes now.
    if (t->display_ref() == 0) delete t;
    return 0;
}

// The slots are emptied under the lock, but the shutdowns run outside it: shutdown() waits for the
// queue's thread, which would deadlock if it needed queue_mu_. A repeated call finds only nulls,
// while a later queue() may make a new one.
void Machine::shutdownQueues() {
    MachineQueue* taken[kDaemonKinds];
    {
        std::lock_guard<std::mutex> g(queue_mu_);
        for (int i = 0; i < kDaemonKinds; ++i) {
            taken[i] = queues_[i];
            queues_[i] = nullptr;
        }
    }
    for (MachineQueue* q : taken) {
        if (q == nullptr) continue;
        q->shutdown();
        delete q;
    }
}

void Machine::set_queue_factory(QueueFactory f) { g_queue_factory.store(f); }

// A null result from the program's own maker falls back to a plain Machine.
Machine* Machine::allocate() {
    Machine* m = _allocFcn ? _allocFcn() : nullptr;
    return m ? m : new Machine;
}

Machine* Machine::find_machine(const char* name) {
    if (name == nullptr) return nullptr;
    ReadGuard sync(MachineSync, "static Machine* Machine::find_machine(const char*)");
    Registry& r = registry();
    auto it = r.by_name.find(string(name));
    if (it == r.by_name.end()) return nullptr;
    // Taken while MachineSync is still held: removal needs the write lock, so the registry's
    // reference keeps the machine alive up to here.
    it->second->get_ref("static Machine* Machine::find_machine(const char*)");
    return it->second;
}

Machine* Machine::find_by_address(const char* numeric_address) {
    if (numeric_address == nullptr) return nullptr;
    ReadGuard sync(MachineSync, "static Machine* Machine::find_by_address(const char*)");
    Registry& r = registry();
    auto it = r.by_address.find(string(numeric_address));
    if (it == r.by_address.end()) return nullptr;
    it->second->get_ref("static Machine* Machine::find_by_address(const char*)");
    return it->second;
}

Machine* Machine::get_machine(const char* name) {
    if (name == nullptr || *name == '\0') return nullptr;
    if (Machine* m = find_machine(name)) return m;
    Machine* fresh = allocate();
    fresh->set_name(name);
    // The caller's reference comes before registration. On success the machine holds two, the
    // caller's and the registry's; if another thread won the name, giving this one back discards
    // the unused machine.
    fresh->get_ref("static Machine* Machine::get_machine(const char*)");
    if (add_machine(fresh)) return fresh;
    // Another thread registered the name meanwhile: take that one.
    fresh->rel_ref("static Machine* Machine::get_machine(const char*)");
    // Null if the other machine has been removed again in the meantime.
    return find_machine(name);
}

// Refuses a taken name and also a machine that is already registered. The name is the key in both
// by_name and in_order, so set_name() ignores changes once registered_ is set.
int Machine::add_machine(Machine* m) {
    if (m == nullptr || m->name_.empty()) return 0;
    WriteGuard sync(MachineSync, "static int Machine::add_machine(Machine*)");
    Registry& r = registry();
    if (r.by_name.count(m->name_) != 0 || m->registered_.load()) return 0;
    m->get_ref("static int Machine::add_machine(Machine*)");
    r.by_name.emplace(m->name_, m);
    const auto before = r.by_name.key_comp();
    // Uses the map's own comparison so that both orders agree. Names are unique here, so the
    // position is exact: "b" goes between "a" and "c".
    r.in_order.insert(std::lower_bound(r.in_order.begin(), r.in_order.end(), m->name_,
                                       [&before](Machine* o, const string& n) { return before(o->name_, n); }),
                      m);
    m->registered_.store(true);
    // MachineSync is held and addresses() takes peer_mu_ inside it, the same order as in
    // set_addresses().
    m->index_addresses({}, m->addresses());
    return 1;
}

int Machine::remove_machine(const char* name) {
    if (name == nullptr) return 0;
    Machine* m = nullptr;
    {
        WriteGuard sync(MachineSync, "static int Machine::remove_machine(const char*)");
        Registry& r = registry();
        auto it = r.by_name.find(string(name));
        if (it == r.by_name.end()) return 0;
        // The registry's reference passes to `m`, which keeps the machine alive after its entries
        // are erased.
        m = it->second;
        r.in_order.erase(std::find(r.in_order.begin(), r.in_order.end(), m));
        r.by_name.erase(it);
        // Only the index entries go; the machine keeps its address list, so adding it again
        // indexes the same addresses.
        m->index_addresses(m->addresses(), {});
        m->registered_.store(false);
    }
    // Released outside the lock: the last release shuts the queues down.
    m->rel_ref("static int Machine::remove_machine(const char*)");
    return 1;
}

int Machine::machine_count() {
    ReadGuard sync(MachineSync, "static int Machine::machine_count()");
    return static_cast<int>(registry().by_name.size());
}

// Copies the names, so the result stays usable after the lock is dropped, though a listed machine
// may be gone by then.
std::vector<string> Machine::machine_names() {
    ReadGuard sync(MachineSync, "static std::vector<string> Machine::machine_names()");
    std::vector<string> names;
    for (const auto& e : registry().by_name) names.push_back(e.first);
    return names;
}

// The caller must release each machine in the result. Until then they stay alive even if they are
// removed from the registry.
std::vector<Machine*> Machine::machines_by_name() {
    ReadGuard sync(MachineSync, "static std::vector<Machine*> Machine::machines_by_name()");
    std::vector<Machine*> out;
    const Registry& r = registry();
    out.reserve(r.in_order.size());
    for (Machine* m : r.in_order) {
        m->get_ref("static Machine* Machine::find_machine(const char*)");
        out.push_back(m);
    }
    return out;
}

void Machine::clear_registry() {
    std::vector<Machine*> taken;
    {
        WriteGuard sync(MachineSync, "static void Machine::clear_registry()");
        Registry& r = registry();
        for (auto& e : r.by_name) {
            // Cleared so that a machine someone else still references may be renamed or registered
            // again.
            e.second->registered_.store(false);
            taken.push_back(e.second);
        }
        r.by_name.clear();
        r.in_order.clear();
        r.by_address.clear();
    }
    // Runs after MachineSync is released, because a last release waits for queue threads, and
    // those may themselves need the registry.
    for (Machine* m : taken) m->rel_ref("static void Machine::clear_registry()");
}
