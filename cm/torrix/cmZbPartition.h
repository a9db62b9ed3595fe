// One Torrix partition as the negotiator sees it: read from the control
// system, planned for a step and defined, booted, freed and removed there.
// Its components are resolved in a cmZbMachine (borrowed, valid until that
// machine's next wipe). Reference counted: the partition manager's table,
// a step and a query machine each hold one; the last release deletes it.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "cm/torrix/ZbManager.h"
#include "cm/torrix/cmZbModel.h"

class cmStep;
class cmZbMachine;
class cmZbWiring;
class ZbPartition;

// HTC boot modes; the step's requested type uses the same numbers.
enum zb_partition_type_t { ZB_HPC = 0, ZB_SMP = 1, ZB_DUAL = 2, ZB_VN = 3, ZB_LINUX_SMP = 4 };

// A new partition id: "QX", the local time to the second and a two-digit
// counter (01..99, then 01 again). Dispatch thread only, with the Torrix
// locks held: the counter has no lock of its own.
std::string generatePartitionID();
// Sets the counter (tests).
void setPartitionIDCounter(int value);

class cmZbPartition {
public:
    static constexpr const char* kQuorixDescription = "Quorix Partition";

    explicit cmZbPartition(cmZbMachine* machine);
    ~cmZbPartition();
    cmZbPartition(const cmZbPartition&) = delete;
    cmZbPartition& operator=(const cmZbPartition&) = delete;

    int get_ref(const char* label);
    // May delete the partition.
    int rel_ref(const char* label);
    int refCount() const { return refs_.load(); }

    // ---- reading (Caller holds the machine's lock) ----
    int loadResources();
    int initResources(rm_partition* record);
    int wipeResources();
    // Filled from the partition a reservation records, its components
    // resolved in the machine: 1 done, 0 when a component is unknown (the
    // lists then hold what was resolved) or there is no machine.
    int initializeFromZbPartition(ZbPartition* src);

    // ---- planning ----
    void setWiring(const cmZbWiring& x, const cmZbWiring& y, const cmZbWiring& z, bool split);
    void updateSwitches(cmZbWire* arriving, cmZbWire* leaving);
    void setDefaultParameters();

    // ---- local tests ----
    bool isOnDrain(cmStep* step) const;
    bool userExists(const std::string& name) const;
    bool checkUser(const std::string& name) const;
    bool isPartitionTORUS() const { return connection == ZB_TORUS; }
    // State 2, no control-system job, made by us, no step, not freed, HPC.
    bool isReusable() const;
    // The control system reports it FREE (a destroy has finished).
    bool freeInControlSystem() const {
        int cs = -1;
        return readState(cs) && cs == RM_PARTITION_FREE;
    }

    // ---- the control system (Caller holds the partition manager's lock for write) ----
    // `type` is the step's requested partition type (0 HPC).
    int addPartition(cmStep* step, int type = 0);
    int addPartitionBPs(rm_partition* record);
    int addPartitionSwitches(rm_partition* record);
    int createPartition();
    int destroyPartition();
    int removePartition();
    int setPartitionTypeForHTC(int type);
    // The boot images by the partition's boot option: the machine's
    // Linux-SMP images for "l", its default images for any other.
    int SetImageForHTC();
    int setOwner(const std::string& name);
    int addUser(const std::string& name);
    int setUser(const std::string& name);
    int ClearUsers();

    // ---- reuse data ----
    void update_reuse_weights();
    void compute_reuse_weight_vector();
    void reuse_weight_vector_insert(int weight, const std::string& holder);
    bool compare_reuse_weight_vector(const cmZbPartition* other) const;
    std::string reuse_weight_vector_string() const;
    void get_interfering_partitions(std::vector<std::string>& out) const;

    // The runtime library's form of the partition, for the Torrix query's
    // answer; a new object with no reference taken.
    ZbPartition* routed() const;

    // The record, as the control system and the planner fill it.
    std::string id, owner, description, bootImages[4], loadImages[2];
    // Sent instead of the first boot image and the load images in the
    // Linux-SMP mode.
    std::string linuxSmpImages[3];
    int state = RM_PARTITION_FREE;
    int connection = ZB_MESH;
    int small = 0, cnodeCount = 0, ioNodeCount = 0, htcType = ZB_HPC, psets = 0;
    ZbSize3D shape;
    std::vector<std::string> bpIds, wireIds, nodeCardIds, ioNodeIds, users;
    struct Switch {
        std::string id, bpId;
        int dimension = 0;
        std::vector<cmZbPortConnection> connections;
    };
    std::vector<Switch> switchList;

    // What the negotiator adds.
    cmStep* step = nullptr;
    std::string controlSystemJob;
    cmZbMachine* machine;
    std::vector<cmZbBP*> bps;
    std::vector<cmZbWire*> wires;
    std::vector<cmZbNodeCard*> nodeCards;
    std::vector<cmZbIONode*> ioNodes;
    bool initialized = false, inDatabase = false, qxCreated = false, notFreed = true;
    // Set by addPartition once the control system holds the definition:
    // only such a definition may be taken back after a failed boot.
    bool definedHere = false;
    bool topDogInterference = false;
    int reuseWeight = 0;
    std::vector<int> reuseWeights;
    std::vector<std::string> weight1Partitions, weight2Partitions;

    // ---- use (cmZbAccounting.cpp): bookings of the partition itself ----
    ZbAmount exclusive{ZbAmount::AMOUNT_USED};
    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void initializeVirtualResourcesFromVirtualSpace(const int& i) { exclusive.resetVirtual(i); }

private:
    // The four id lists and the components resolved from them.
    void clearComponents();
    std::atomic<int> refs_{0};
    // The partition's state in the control system; false when it cannot be read.
    bool readState(int& out) const;
};
