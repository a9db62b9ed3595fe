// The negotiator's model of the Torrix machine: its elements by position
// and id, the tables that order them along the cabling, and the shapes and
// wirings that the partition searches walk. Loading, wiping and the drain
// file run under the machine's lock, held for write by the caller
// ("zb_machine.lock" on the scheduling machine).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm/torrix/cmZbModel.h"
#include "cm/torrix/cmZbWiring.h"
#include "thread/Semaphore.h"

class ZbPartition;
class cmReservation;
class cmStep;
class cmZbPartition;
class cmZbPartitionManager;

class cmZbMachine {
public:
    // The name is the lock's in the trace lines of its callers.
    explicit cmZbMachine(const char* lockName = "zb_machine.lock");
    ~cmZbMachine();
    cmZbMachine(const cmZbMachine&) = delete;
    cmZbMachine& operator=(const cmZbMachine&) = delete;

    Semaphore& lock() { return lock_; }
    const char* lockName() const { return lockName_; }

    // ---- loading (Caller holds the machine's lock for write) ----
    int initResources(rm_ZB* record, int use);
    int updateResources(rm_ZB* record, int use);
    int wipeResources();
    void find_bad_midplane_by_wires(std::vector<std::string> fromIds, std::vector<std::string> toIds);
    // Something of an earlier load is still here.
    bool holdsLeftovers() const;

    // ---- wiring tables and orders ----
    int allocDataStructures(int use);
    int setupDataStructures(int use);
    int wireBPsAndSwitches();
    int orderBPsRelativeToTopology();
    int orderBPsRelativeToTopology(int dim);
    int computeBPOrderCycle(int dim, int n, cmZbSwitch** sw, int depth);
    int computeBPOrderXOrder(int dim, int n, cmZbSwitch** sw);
    static bool SWinSWs(const cmZbSwitch* s, cmZbSwitch* const* begin, cmZbSwitch* const* end);
    int applyBPOrder(cmZbSwitch** sw, int dim);
    int printBPOrders() const;
    void computeWireIndices();
    static void insertWireToWireIndex(cmZbWire* w, std::vector<cmZbWire*>& line);

    // ---- shapes and wirings ----
    void computeSizeToShapes();
    void addValidRotationsOf(const ZbSize3D& shape, std::vector<ZbSize3D>& list) const;
    void sortShapesByRotationPreference(std::vector<ZbSize3D>& list) const;
    void computeSizeToWirings();
    int findWiring(int d, int c, const ZbBits& m, std::vector<cmZbWire*>& wires, std::vector<cmZbBP*>& bps);
    void addNewWiring(int d, int c, const cmZbWiring& w);
    void computeSizeToWiringsFromFullyConnectedTorusLoop(const std::vector<cmZbWire*>& wires,
                                                         const std::vector<cmZbBP*>& bps);
    void computeSizeToWiringsFromFullyConnectedTorusLoop2(const std::vector<cmZbWire*>& wires,
                                                          const std::vector<cmZbBP*>& bps);
    void wireOrderWithExtraSplitWires(const cmZbWiring& w, const std::vector<int>& positions,
                                      std::vector<int>& out) const;
    void printWiring(int d, int c) const;

    // ---- reading the model ----
    bool initialized() const { return initialized_; }
    const ZbSize3D& bpSize() const { return bpSize_; }
    const ZbSize3D& machineSize() const { return size_; }
    int minPartitionSize() const { return minPartitionSize_; }
    int index(int x, int y, int z) const { return x + size_.x * (y + size_.y * z); }
    cmZbBP* bpAt(int x, int y, int z) const { return BPs ? (*BPs)[index(x, y, z)] : nullptr; }
    cmZbBP* findBP(const std::string& id) const;
    cmZbSwitch* findSwitch(const std::string& id) const;
    cmZbWire* findWire(const std::string& id) const;
    const std::vector<cmZbBP*>& bpList() const { return bpList_; }
    const std::vector<std::unique_ptr<cmZbSwitch>>& switchList() const { return switches_; }
    const std::vector<std::unique_ptr<cmZbWire>>& wireList() const { return wires_; }
    std::unordered_map<std::string, cmZbBP*>& drainedTable() { return drained_; }
    const std::vector<ZbSize3D>* shapesOfSize(int s) const;
    const std::vector<cmZbWiring>* wiringsOf(int c, int d, int k) const;
    const std::vector<cmZbWire*>* wireLine(int d, int a, int b) const;
    // A text of the orders, shapes and wirings, one item a line (tests and benchmarks).
    std::string tablesText() const;

    // ---- use of the elements (cmZbAccounting.cpp); no lock taken: the
    // caller holds the machine's lock for write around a booking and its
    // apply, which share the requirements ----
    int initializeRequirementsOnResources(cmZbPartition* p);
    int increaseRequirementsOnResourcesBy(cmZbPartition* p);
    int decreaseRequirementsOnResourcesBy(cmZbPartition* p);
    int increaseVirtualResourcesByRequirements(cmZbPartition* p);
    int decreaseVirtualResourcesByRequirements(cmZbPartition* p);
    int increaseRealResourcesByRequirements(cmZbPartition* p);
    int decreaseRealResourcesByRequirements(cmStep* step, cmZbPartition* p);
    int initializeVirtualResourcesFromVirtualSpace(const int& i);
    int cleanPartitionData();
    // ---- what reservations hold (cmZbReservedPartitions.cpp): the elements
    // of a reserved partition, found by id, each booked exactly once into
    // its reservation amount; 1 when r is null or an element is unknown
    // (what was booked before stays), else 0. Same locking as above ----
    int decreaseRealResourcesByReservedPartition(ZbPartition* r);
    int increaseRealResourcesByReservedPartition(ZbPartition* r);
    int decreaseVirtualResourcesByReservedPartition(ZbPartition* r);
    int increaseVirtualResourcesByReservedPartition(ZbPartition* r);
    // The include marks: every one cleared, then those of one reservation's
    // partition set, for the steps bound to it (1: no partition or an
    // element unknown).
    int initializeReservationIncludeResources();
    int addReservationToIncludeResources(cmReservation* res);
    // The partitions booked as requirements, one reference each.
    const std::vector<cmZbPartition*>& requirementPartitions() const { return requirementPartitions_; }
    // The registry whose partitions the walks over every partition visit.
    void setPartitionManager(cmZbPartitionManager* m) { partitionManager_ = m; }
    cmZbPartitionManager* partitionManager() const { return partitionManager_; }
    // Compute nodes of one base partition and of the whole machine.
    int bpCnodes() const { return bpSize_.x * bpSize_.y * bpSize_.z; }
    int machineCnodes() const { return bpCnodes() * size_.x * size_.y * size_.z; }

    // ---- placement checks (cmZbChecks.cpp): 0 usable, 1 not, the reason
    // added to the scheduling reasons; nothing booked ----
    int check_solution(const cmZbWiring& wx, const cmZbWiring& wy, const cmZbWiring& wz, cmStep* step, int purpose,
                       bool extraSplitWires);
    int test_schedule_with_requirements(cmStep* step, cmZbPartition* p, bool reuse, int purpose, bool forReservation);

    // The control system's default images, read at each load: boot images,
    // load images, and the three images of the Linux-SMP mode.
    std::string bootImages[4], loadImages[2], linuxSmpImages[3];

    // The position and wiring tables; null until allocated.
    std::unique_ptr<std::vector<cmZbBP*>> BPs;
    std::unique_ptr<std::vector<int>> rmToQXloc;
    std::unique_ptr<std::vector<std::vector<ZbSize3D>>> sizeToShapes;
    std::unique_ptr<std::vector<std::vector<cmZbWiring>>> sizeToWirings[2][3];
    std::unique_ptr<std::vector<std::vector<cmZbWire*>>> wireIndexToWire[3];

private:
    int lineOf(int d, const ZbSize3D& p) const;
    int readSizes(rm_ZB* record, int sizes[5][3], bool update);
    void readImages(rm_ZB* record);

    Semaphore lock_{1, 0, 0};
    const char* lockName_;
    bool initialized_ = false;
    ZbSize3D bpSize_, fixed_{8, 8, 8}, perBP_, size_, perQuotient_;
    int minPartitionSize_ = 0;
    std::vector<std::unique_ptr<cmZbBP>> bpStore_;   // every base partition made by this load
    std::vector<cmZbBP*> bpList_;                    // in position order
    std::vector<std::unique_ptr<cmZbSwitch>> switches_;
    std::vector<std::unique_ptr<cmZbWire>> wires_;
    std::unordered_map<std::string, cmZbBP*> bpTable_;
    std::unordered_map<std::string, cmZbSwitch*> switchTable_;
    std::unordered_map<std::string, cmZbWire*> wireTable_;
    std::unordered_map<std::string, cmZbBP*> drained_;
    std::vector<cmZbPartition*> requirementPartitions_;
    // The base partitions and wires whose requirements a booking changed
    // since the last reset of the whole machine: only they can hold a
    // requirement, so the machine-wide reset and applies walk them alone.
    std::vector<cmZbBP*> bookedBPs_;
    std::vector<cmZbWire*> bookedWires_;
    cmZbPartitionManager* partitionManager_ = nullptr;

    void releaseRequirementPartitions();
    void noteBooked(const cmZbPartition* p);
};
