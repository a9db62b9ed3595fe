// The registry of the Torrix partitions the control system knows, reloaded
// every dispatch cycle, with what the scheduler needs to reuse them and the
// clean-up of the free partitions the negotiator made and no longer knows.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "cm/torrix/cmZbPartition.h"
#include "stream/Ref.h"
#include "thread/Semaphore.h"

class cmStep;
class cmZbMachine;
class cmZbManager;
class ZbMachine;

class cmZbPartitionManager {
public:
    // Cleaned every ten minutes.
    static constexpr int kCleanIntervalMs = 600000;

    explicit cmZbPartitionManager(cmZbMachine* machine);
    ~cmZbPartitionManager();
    cmZbPartitionManager(const cmZbPartitionManager&) = delete;
    cmZbPartitionManager& operator=(const cmZbPartitionManager&) = delete;

    // "zb_part_manager.lock", after "zb_machine.lock" and the Torrix
    // manager's lock.
    Semaphore& lock() { return lock_; }
    cmZbMachine* machine() const { return machine_; }

    // ---- the table (Caller holds the manager's lock: for write to change it) ----
    cmZbPartition* findPartition(const std::string& id) const;
    cmZbPartition* getPartition(const std::string& id);
    int removePartition(const std::string& id);
    std::vector<std::string> partitionIds() const;
    // The registered partitions, borrowed.
    std::vector<cmZbPartition*> partitions() const;
    size_t size() const { return table_.size(); }

    // Registers a planned partition and defines it in the control system;
    // the entry follows an id the definition had to change. 0 defined, 1
    // not (the entry is then gone). Caller holds the manager's lock for
    // write and the machine's lock.
    int definePartition(cmZbPartition* p, cmStep* step, int type = 0);

    // Per cycle: the partitions that are not free. Takes the manager's lock
    // for write; the caller holds the machine's lock. 0, or 1 when the list
    // cannot be read (the table stays as it was).
    int loadPartitions();
    // The query's load: the named partitions (or every one for "all"),
    // resolved against `in`, into `target`'s list. The caller holds `in`'s
    // lock.
    int loadPartitions(ZbMachine* target, const std::vector<std::string>& ids, cmZbMachine* in) const;

    // ---- terminating and available (Caller holds the manager's lock for write) ----
    bool isOnTerminatingAndAvailablePartitions(const std::string& id) const;
    void addTerminatingAndAvailablePartition(const std::string& id);
    void reinitTerminatingAndAvailablePartitions();
    const std::vector<std::string>& terminatingAndAvailable() const { return terminating_; }

    // ---- reuse (Caller holds the manager's lock) ----
    void getReusablePartitions(std::vector<cmZbPartition*>& out) const;
    void setReusablePartitionTopDogInterference(const std::vector<std::string>& interfering);
    // The control-system jobs of the registered partitions. Caller holds
    // the Torrix manager's lock for read, then this one for write.
    // Books every partition in use (real amounts) first: those of steps and
    // those not free; a step of the reservation `reservationId` (null for
    // none) is left out.
    int setupPartitionData(cmZbManager* zbManager, const char* reservationId = nullptr);
    // The reusable partitions given back (increase) or taken again
    // (decrease) in the virtual spaces of the current range; while the range
    // runs from V0 into later spaces, one marked as in the top dog's way in
    // V0 only. Caller holds the machine's lock for write and this one.
    void increaseVirtualByReusablePartitions();
    void decreaseVirtualByReusablePartitions();

    // Removes the free partitions with the negotiator's description that
    // are not registered. Takes the manager's lock for read around each
    // look-up and removal. The number removed.
    int garbageCollector();

private:
    Semaphore lock_{1, 0, 0};
    cmZbMachine* machine_;
    std::unordered_map<std::string, Ref<cmZbPartition>> table_;
    std::vector<std::string> terminating_;
};
