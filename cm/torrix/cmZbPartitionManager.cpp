// The partition registry: the per-cycle reload, the query's load, the
// terminating-and-available list, the reusable set and the clean-up timer.
#include "cm/torrix/cmZbPartitionManager.h"

#include <algorithm>

#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbManager.h"
#include "job/torrix/ZbMachine.h"
#include "log/Log.h"
#include "thread/LockGuard.h"
#include "util/CString.h"
#include "util/ResourceAmount.h"

namespace {

// The per-cycle reload asks for every state but FREE and BUSY; the query
// and the clean-up for every state.
constexpr int kCycleStates = 0x76;
constexpr int kAllStates = 0xff;

}  // namespace

// The machine points to one manager at a time: the first one built for it attaches itself, and a
// later one is not reachable through the machine. The destructor mirrors this and clears the
// pointer if it is still its own.
cmZbPartitionManager::cmZbPartitionManager(cmZbMachine* machine) : machine_(machine) {
    lock_.set_name("zb_part_manager.lock");
    if (machine_ && !machine_->partitionManager()) machine_->setPartitionManager(this);
}

cmZbPartitionManager::~cmZbPartitionManager() {
    if (machine_ && machine_->partitionManager() == this) machine_->setPartitionManager(nullptr);
}

// The order is that of the hash table and can change from one load to the next; partitionIds()
// gives a fixed one. The pointers hold no reference and go stale when a reload or removal drops
// the entry.
std::vector<cmZbPartition*> cmZbPartitionManager::partitions() const {
    std::vector<cmZbPartition*> out;
    out.reserve(table_.size());
    for (const auto& [id, p] : table_) out.push_back(p.get());
    return out;
}

cmZbPartition* cmZbPartitionManager::findPartition(const std::string& id) const {
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : it->second.get();
}

// Finds or creates under the write lock, so two callers cannot both register one id. A new entry
// gets its machine and id here and no data from the control system.
cmZbPartition* cmZbPartitionManager::getPartition(const std::string& id) {
    lock_.require_held(true, "cmZbPartition* cmZbPartitionManager::getPartition(const String&)");
    if (cmZbPartition* p = findPartition(id)) return p;
    auto* p = new cmZbPartition(machine_);
    p->id = id;
    table_.emplace(id, Ref<cmZbPartition>(p, nullptr));
    return p;
}

int cmZbPartitionManager::removePartition(const std::string& id) {
    lock_.require_held(true, "int cmZbPartitionManager::removePartition(const String&)");
    return table_.erase(id) ? 1 : 0;
}

std::vector<std::string> cmZbPartitionManager::partitionIds() const {
    std::vector<std::string> out;
    out.reserve(table_.size());
    for (const auto& [id, p] : table_) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

int cmZbPartitionManager::definePartition(cmZbPartition* p, cmStep* step, int type) {
    lock_.require_held(true, "int cmZbPartitionManager::definePartition(cmZbPartition*, cmStep*, int)");
    // Registered before the control system hears of it, so that the
    // clean-up never sees it free and unknown.
    Ref<cmZbPartition> hold(p, nullptr);
    // The table is keyed by id and addPartition() can change it, so the planned id is copied to
    // find the entry again. If A comes back as B, the entry under A is erased and p goes in under
    // B, replacing one already there; `hold` keeps p alive in between.
    const std::string planned = p->id;
    table_.insert_or_assign(planned, Ref<cmZbPartition>(p, nullptr));
    const int rc = p->addPartition(step, type);
    if (p->id != planned) {
        table_.erase(planned);
        table_.insert_or_assign(p->id, Ref<cmZbPartition>(p, nullptr));
    }
    // With definedHere set, a failed call keeps the entry, which also keeps garbageCollector() off
    // the partition; the caller still gets 1.
    if (rc != 0 && !p->definedHere) table_.erase(p->id);
    return rc == 0 ? 0 : 1;
}

// Builds a new table and exchanges it for the old one, so a failed read of the list leaves the
// registry untouched. Listed ids get new objects: a pointer borrowed before the reload does not
// refer to the entry now found under that id.
int cmZbPartitionManager::loadPartitions() {
    static const char* const fn = "ZbManager::return_codes cmZbPartitionManager::loadPartitions()";
    dprintfx(D_NEGOTIATE, 0, "ZB: %s begin\n", fn);
    rm_partition_list* list = nullptr;
    int rc = zbApi().rm_get_partitions_p(kCycleStates, &list);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
        if (list) zbApi().rm_free_partition_list_p(list);
        return ZbManager::ERROR;
    }
    // Read outside the lock; the table is swapped under it.
    std::unordered_map<std::string, Ref<cmZbPartition>> fresh;
    int count = 0;
    zbread::integer(list, RM_PartListSize, count);
    for (int i = 0; i < count; ++i) {
        rm_record* entry = nullptr;
        // The list is read through a cursor, so the index picks the kind of request and not the
        // entry. Skipping a bad partition at i = 0 is therefore fine: the next round asks for the
        // next one. A failed or null read ends the walk and keeps what was gathered.
        if (zbread::record(list, i == 0 ? RM_PartListFirstPart : RM_PartListNextPart, entry) != 0 || !entry) break;
        auto* p = new cmZbPartition(machine_);
        if (p->initResources(entry) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: Failed to initialize partition. Skipping current partition.\n", fn);
            // No Ref has taken this object yet, so it is deleted by hand.
            delete p;
            continue;
        }
        std::string id = p->id;
        fresh.insert_or_assign(id, Ref<cmZbPartition>(p, nullptr));
    }
    zbApi().rm_free_partition_list_p(list);
    {
        WriteGuard g(lock_, fn);
        // A partition defined here and still free stays registered: it may
        // be about to boot.
        for (auto& [id, p] : table_)
            if (p->definedHere && p->notFreed && !fresh.count(id) && p->state == RM_PARTITION_FREE)
                fresh.insert_or_assign(id, Ref<cmZbPartition>(p.get(), nullptr));
        table_.swap(fresh);
    }
    // After the swap this holds the old table. Clearing it here drops the old references outside
    // the lock; a partition carried over lives on through its reference in the new table.
    fresh.clear();
    dprintfx(D_NEGOTIATE, 0, "ZB: %s end successfully\n", fn);
    return ZbManager::OK;
}

// Leaves the registry alone and works on short-lived partitions, of which the result of routed()
// reaches the target. A named partition that cannot be loaded is left out and the call still
// returns OK.
int cmZbPartitionManager::loadPartitions(ZbMachine* target, const std::vector<std::string>& ids,
                                         cmZbMachine* in) const {
    static const char* const fn = "ZbManager::return_codes cmZbPartitionManager::loadPartitions(ZbMachine*, Vector<string>&) const";
    // Tested on the first id alone: "all", "P1" loads the whole list, while "P1", "all" looks for
    // a partition called all.
    const bool all = !ids.empty() && strcasecmpx(ids[0].c_str(), "all") == 0;
    if (!all) {
        for (const std::string& id : ids) {
            cmZbPartition p(in);
            p.id = id;
            if (p.loadResources() == 0) target->partitions.insert_last(p.routed());
        }
        return ZbManager::OK;
    }
    rm_partition_list* list = nullptr;
    int rc = zbApi().rm_get_partitions_p(kAllStates, &list);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n",
                 fn, rc);
        if (list) zbApi().rm_free_partition_list_p(list);
        return ZbManager::ERROR;
    }
    int count = 0;
    zbread::integer(list, RM_PartListSize, count);
    for (int i = 0; i < count; ++i) {
        rm_record* entry = nullptr;
        if (zbread::record(list, i == 0 ? RM_PartListFirstPart : RM_PartListNextPart, entry) != 0 || !entry) break;
        cmZbPartition p(in);
        if (p.initResources(entry) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to initialize partition\n");
            continue;
        }
        target->partitions.insert_last(p.routed());
    }
    zbApi().rm_free_partition_list_p(list);
    return ZbManager::OK;
}

// ---- terminating and available --------------------------------------------------

bool cmZbPartitionManager::isOnTerminatingAndAvailablePartitions(const std::string& id) const {
    return std::find(terminating_.begin(), terminating_.end(), id) != terminating_.end();
}

void cmZbPartitionManager::addTerminatingAndAvailablePartition(const std::string& id) {
    if (id.empty()) {
        dprintfx(D_QUEUES, 0, "ZB: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list\n");
    } else if (isOnTerminatingAndAvailablePartitions(id)) {
        dprintfx(D_QUEUES, 0, "ZB: partition \"%s\" is already on terminatingAndAvailablePartitions list\n", id.c_str());
    } else {
        terminating_.push_back(id);
        dprintfx(D_QUEUES, 0, "ZB: partition \"%s\" added to terminatingAndAvailablePartitions list\n", id.c_str());
    }
}

// Drops ids whose partition has left the table, is free or has become reusable. It judges by the
// table as it stands, so a reload has to come first for it to see new states.
void cmZbPartitionManager::reinitTerminatingAndAvailablePartitions() {
    std::vector<std::string> kept;
    for (const std::string& id : terminating_) {
        const cmZbPartition* p = findPartition(id);
        if (p && p->state != RM_PARTITION_FREE && !p->isReusable())
            kept.push_back(id);
        else
            dprintfx(D_QUEUES, 0, "ZB: partition \"%s\" removed from terminatingAndAvailablePartitions list\n", id.c_str());
    }
    terminating_.swap(kept);
}

// ---- reuse -------------------------------------------------------------------

void cmZbPartitionManager::getReusablePartitions(std::vector<cmZbPartition*>& out) const {
    const size_t first = out.size();
    for (const std::string& id : partitionIds()) {
        cmZbPartition* p = findPartition(id);
        if (p && p->isReusable()) out.push_back(p);
    }
    // Besides saving work, this keeps out.size() - 1 from wrapping round when `out` is empty.
    if (out.size() - first < 2) return;
    // Moves torus partitions ahead of the others by swapping from both ends, without keeping the
    // id order or touching what the caller already had in `out`. If B and D of A, B, C, D are
    // torus, A and D change places, then i and j meet at C: D, B, C, A.
    size_t i = first, j = out.size() - 1;
    for (;;) {
        while (i < j && out[i]->isPartitionTORUS()) ++i;
        while (i < j && !out[j]->isPartitionTORUS()) --j;
        if (i >= j) break;
        std::swap(out[i], out[j]);
    }
}

void cmZbPartitionManager::setReusablePartitionTopDogInterference(const std::vector<std::string>& interfering) {
    // Old marks are wiped first, so a call replaces the whole set and an empty list clears it. Ids
    // that are not registered are passed over.
    for (auto& [id, p] : table_) p->topDogInterference = false;
    for (const std::string& id : interfering)
        if (cmZbPartition* p = findPartition(id)) p->topDogInterference = true;
}

int cmZbPartitionManager::setupPartitionData(cmZbManager* zbManager, const char* reservationId) {
    zbManager->lock().require_held(false, "int cmZbPartitionManager::setupPartitionData(cmZbManager*, String*)");
    // Requirements are gathered in the loop and taken from the real amounts in one go after it;
    // without this reset, amounts left from an earlier count would be taken too.
    machine_->initializeRequirementsOnResources(nullptr);
    for (auto& [id, p] : table_) {
        cmStep* s = p->step;
        // The conditional binds more loosely than &&, so the state range is tested for a partition
        // without a step; one with a step counts as in use whatever its state.
        const bool inUse = s ? true : p->state >= RM_PARTITION_CONFIGURING && p->state <= 6;
        if (!inUse) continue;
        if (s && reservationId && *reservationId && s->reservation_id == reservationId) continue;
        machine_->increaseRequirementsOnResourcesBy(p.get());
        dprintfx(D_ALWAYS, 0, "QX: ZB: -R(zb_part=%s)\n", id.c_str());
    }
    machine_->decreaseRealResourcesByRequirements(nullptr, nullptr);
    for (auto& [id, p] : table_) {
        const std::string* job = zbManager->partitionToJob(id);
        // Assigned for partitions without a job too, so that a name from an earlier call does not
        // stay behind.
        p->controlSystemJob = job ? *job : std::string();
        if (const int* number = job ? zbManager->jobToDbJob(*job) : nullptr)
            dprintfx(D_NEGOTIATE, 0, "ZB: partition %s holds control-system job %s (db job %d)\n", id.c_str(),
                     job->c_str(), *number);
    }
    return 0;
}

// ---- clean-up ------------------------------------------------------------------

int cmZbPartitionManager::garbageCollector() {
    // Works in two passes: candidates are gathered from a list read without the manager's lock,
    // then each is looked at again under it. A partition that was free in the first pass and is
    // booting by the second is therefore kept.
    static const char* const fn = "static void cmZbPartitionManager::garbageCollector()";
    dprintfx(D_QUEUES, 0, "ZB: Starting torrix partition cleanup\n");
    rm_partition_list* list = nullptr;
    int rc = zbApi().rm_get_partitions_p(kAllStates, &list);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
        if (list) zbApi().rm_free_partition_list_p(list);
        return 0;
    }
    struct Seen {
        std::string id;
        int state;
    };
    std::vector<Seen> candidates;
    int count = 0;
    zbread::integer(list, RM_PartListSize, count);
    for (int i = 0; i < count; ++i) {
        rm_record* entry = nullptr;
        if (zbread::record(list, i == 0 ? RM_PartListFirstPart : RM_PartListNextPart, entry) != 0 || !entry) break;
        std::string id, desc;
        int state = -1;
        if (zbread::text(entry, RM_PartitionID, id) != 0 || zbread::integer(entry, RM_PartitionState, state) != 0 ||
            zbread::text(entry, RM_PartitionDescription, desc) != 0)
            continue;
        if (desc == cmZbPartition::kQuorixDescription && (state == RM_PARTITION_FREE || state == RM_PARTITION_ERROR))
            candidates.push_back({id, state});
    }
    zbApi().rm_free_partition_list_p(list);

    int removed = 0;
    for (const Seen& c : candidates) {
        // Under the lock the dispatch thread needs to register and boot a
        // partition: it cannot start using this one between the test and
        // the removal.
        ReadGuard g(lock_, fn);
        // A registered partition stays, even when free. The guard lasts for one round, so a writer
        // waiting to define a partition can get in between two removals.
        if (findPartition(c.id)) continue;
        rm_partition* r = nullptr;
        int now = -1;
        std::string desc;
        // The order matters: r is checked before it is read. A failure at any point leaves the
        // partition in place.
        bool readable = zbApi().rm_get_partition_p(c.id.c_str(), &r) == 0 && r &&
                        zbread::integer(r, RM_PartitionState, now) == 0 &&
                        zbread::text(r, RM_PartitionDescription, desc) == 0;
        if (r) zbApi().rm_free_partition_p(r);
        if (!readable || desc != cmZbPartition::kQuorixDescription ||
            (now != RM_PARTITION_FREE && now != RM_PARTITION_ERROR))
            continue;
        rc = zbApi().rm_remove_partition_p(c.id.c_str());
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to remove partition %s (rc=%d)\n", c.id.c_str(), rc);
            continue;
        }
        dprintfx(D_QUEUES, 0, "ZB: partition %s removed\n", c.id.c_str());
        ++removed;
    }
    dprintfx(D_QUEUES, 0, "ZB: Partition cleanup completed, %d partitions removed.\n", removed);
    return removed;
}

namespace {
// While the range reaches past V0, a partition in the top dog's way is booked
// in V0 alone: the later spaces, where the top dog runs, keep it free.
void reusableVirtual(cmZbPartitionManager& pm, cmZbMachine* m, bool giveBack, const char* fn) {
    m->lock().require_held(true, fn);
    pm.lock().require_held(false, fn);
    VirtualSpaces& vs = virtual_spaces();
    // True for a range such as 0 to 3. A range of 0 to 0 has no later spaces to keep free, and 2
    // to 5 does not include V0; in both cases marked partitions are booked with the rest.
    const bool nowOnly = vs.currentSpace == 0 && vs.lastSpace > 0;
    std::vector<cmZbPartition*> list;
    pm.getReusablePartitions(list);
    if (list.empty()) return;
    auto apply = [m, giveBack] {
        if (giveBack)
            m->increaseVirtualResourcesByRequirements(nullptr);
        else
            m->decreaseVirtualResourcesByRequirements(nullptr);
    };
    bool passedOver = false;
    m->initializeRequirementsOnResources(nullptr);
    for (cmZbPartition* p : list) {
        if (nowOnly && p->topDogInterference) {
            passedOver = true;
            continue;
        }
        m->increaseRequirementsOnResourcesBy(p);
        dprintfx(D_QUEUES, 0, giveBack ? "ZB: +V(%s) (reusable)\n" : "ZB: -V(%s) (reusable)\n", p->id.c_str());
    }
    apply();
    if (!passedOver) return;
    // Without this second reset the partitions of the first pass would be booked in V0 twice.
    m->initializeRequirementsOnResources(nullptr);
    for (cmZbPartition* p : list) {
        if (!p->topDogInterference) continue;
        m->increaseRequirementsOnResourcesBy(p);
        dprintfx(D_QUEUES, 0,
                 giveBack ? "ZB: +V(%s) (reusable, interferes with top-dog)\n"
                          : "ZB: -V(%s) (reusable, interferes with top-dog)\n",
                 p->id.c_str());
    }
    // Shrinks the shared range to V0 for one booking. With a range of 0 to 3, P1 unmarked and P2
    // marked, the first apply() books P1 in V0 to V3 and this one books P2 in V0. The old value
    // must be back before returning, as later bookings use the same range.
    const int last = vs.lastSpace;
    vs.lastSpace = vs.currentSpace;
    apply();
    vs.lastSpace = last;
}
}  // namespace

// The matching decrease works out its list afresh, so the two cancel out if the range, the marks
// and the set of reusable partitions are the same in both calls.
void cmZbPartitionManager::increaseVirtualByReusablePartitions() {
    reusableVirtual(*this, machine_, true, "void cmZbPartitionManager::increaseVirtualByReusablePartitions()");
}

void cmZbPartitionManager::decreaseVirtualByReusablePartitions() {
    reusableVirtual(*this, machine_, false, "void cmZbPartitionManager::decreaseVirtualByReusablePartitions()");
}
