// The elements of the negotiator's Torrix model: base partitions with their
// quarters, node cards and I/O nodes, switches and wires. The machine owns
// every element; the links between them are borrowed pointers that live
// until the machine's next wipe.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "torrix/api/RmApi.h"
#include "util/ResourceAmount.h"

// A shape or a position in base partitions (the runtime Size3D is a routed
// context; the model keeps plain values).
struct ZbSize3D {
    int x = 0, y = 0, z = 0;
    int& operator[](int d) { return d == 0 ? x : d == 1 ? y : z; }
    int operator[](int d) const { return d == 0 ? x : d == 1 ? y : z; }
    bool operator==(const ZbSize3D&) const = default;
};

enum zb_switch_dimension_t { ZB_DIM_X = 0, ZB_DIM_Y = 1, ZB_DIM_Z = 2, ZB_DIM_NONE = 3 };
enum zb_connection_t { ZB_MESH = 0, ZB_TORUS = 1 };

class cmStep;
class cmZbBP;
class cmZbNodeCard;
class cmZbPartition;
class cmZbSwitch;
class cmZbWire;

// Every amount of use counts users of the element: more is less free.
using ZbAmount = ResourceAmount<int>;

class cmZbIONode {
public:
    std::string id, fullName, nodeCardId, ipAddress, currentPartitionId;
    int currentPartitionState = 0;

    int initResources(cmZbNodeCard* nodeCard, rm_ionode* record);
    int updateResources(rm_ionode* record);

    // ---- use (cmZbAccounting.cpp) ----
    ZbAmount exclusive{ZbAmount::AMOUNT_USED}, reserved{ZbAmount::AMOUNT_USED};
    bool reservationIncluded = false;
    void initializeRequirementsOnResources();
    void applyRequirements(void (ZbAmount::*op)());
    void initializeVirtualResourcesFromVirtualSpace(const int& i);
    void cleanPartitionData();
    // ---- placement checks (cmZbChecks.cpp): 0 usable, 1 not with a reason ----
    int test_schedule_with_requirements(bool have, cmStep* step, int purpose, bool unused);
};

class cmZbQuarter {
public:
    std::vector<cmZbNodeCard*> nodeCards;
    bool reservationIncluded = false;
    void addNodeCard(cmZbNodeCard* c) { nodeCards.push_back(c); }

    // ---- use (cmZbAccounting.cpp) ----
    ZbAmount stepsRunning{ZbAmount::AMOUNT_USED};
    // I/O nodes of the quarter's node cards.
    int ioNodeTotal() const;
};

class cmZbNodeCard {
public:
    std::string id, fullName, bpId, currentPartitionId;
    int state = 0, quarter = RM_Q_NONE, ioNodeCount = 0, currentPartitionState = 0, sdb = 0;
    int reuseWeight = 0;
    cmZbQuarter* quarterOf = nullptr;   // into its base partition's quarters; null for none
    std::vector<std::unique_ptr<cmZbIONode>> ioNodes;   // in reading order

    int initResources(cmZbBP* bp, rm_nodecard* record);
    int updateResources(rm_nodecard* record);

    // ---- use (cmZbAccounting.cpp); a null partition walks every own I/O node ----
    ZbAmount exclusive{ZbAmount::AMOUNT_USED}, stepsRunning{ZbAmount::AMOUNT_USED};
    ZbAmount reserved{ZbAmount::AMOUNT_USED}, partlyReserved{ZbAmount::AMOUNT_USED};
    bool reservationIncluded = false, reservationPartlyIncluded = false;
    cmZbBP* bp = nullptr;
    void increaseRequirementsOnResources(cmZbPartition* p);
    void decreaseRequirementsOnResources(cmZbPartition* p);
    void initializeRequirementsOnResources();
    void applyRequirements(cmZbPartition* p, void (ZbAmount::*op)());
    void initializeVirtualResourcesFromVirtualSpace(const int& i);
    void cleanPartitionData();
    int test_schedule_with_requirements(cmZbPartition* p, bool have, cmStep* step, int purpose, bool forReservation);
    // The include marks (cmZbReservedPartitions.cpp).
    void reservationInclude(bool on);
    void initializeReservationIncludeResources();
};

class cmZbBP {
public:
    std::string id, currentPartitionId;
    int state = 0;
    ZbSize3D location, orderedLocation;
    int currentPartitionState = 0, sdb = 0, drainedMark = 0, cnodeMemory = 0;
    int ioNodeCount = 0, minPartitionSize = 512;
    bool drained = false;
    int reuseWeight = 0;
    cmZbQuarter quarters[4];
    std::vector<std::unique_ptr<cmZbNodeCard>> nodeCards;   // in reading order
    std::unordered_map<std::string, cmZbNodeCard*> nodeCardTable;
    std::vector<cmZbSwitch*> switches;
    std::vector<cmZbWire*> outgoingWires;   // to a switch
    std::vector<cmZbWire*> incomingWires;   // from a switch

    int initResources(rm_BP* record);
    int updateResources(rm_BP* record, int use);
    cmZbSwitch* getSwitch(int d) const;
    cmZbWire* toSwitchWire(int d) const;
    cmZbWire* fromSwitchWire(int d) const;

    // Compute nodes of the smallest partition that the I/O nodes allow.
    static int minSizeFor(int ioNodes);

    // ---- use (cmZbAccounting.cpp); a null partition walks every own node card ----
    ZbAmount exclusive{ZbAmount::AMOUNT_USED}, stepsRunning{ZbAmount::AMOUNT_USED};
    ZbAmount reserved{ZbAmount::AMOUNT_USED}, partlyReserved{ZbAmount::AMOUNT_USED};
    bool reservationIncluded = false, reservationPartlyIncluded = false;
    // On the machine's list of elements whose requirements a booking
    // touched; cardsBooked when a small partition's booking reached its
    // node cards, I/O nodes and quarters too.
    bool booked = false, cardsBooked = false;
    void increaseRequirementsOnResources(cmZbPartition* p);
    void decreaseRequirementsOnResources(cmZbPartition* p);
    void initializeRequirementsOnResources();
    void applyRequirements(cmZbPartition* p, void (ZbAmount::*op)());
    void initializeVirtualResourcesFromVirtualSpace(const int& i);
    void cleanPartitionData();
    int test_schedule_with_requirements(cmZbPartition* p, bool have, cmStep* step, int purpose, bool forReservation);
    // The include marks (cmZbReservedPartitions.cpp).
    void reservationInclude(bool on);
    void initializeReservationIncludeResources();
};

struct cmZbPortConnection {
    int fromPort = 0, toPort = 0, partitionState = 0;
    std::string partitionId;
};

class cmZbSwitch {
public:
    std::string id, bpId;
    int state = 0, dimension = 0;
    std::vector<cmZbPortConnection> connections;
    cmZbBP* bp = nullptr;
    std::vector<cmZbWire*> outgoingWires, incomingWires;

    int initResources(rm_switch* record);
    int updateResources(rm_switch* record);
    void cleanPartitionData() { connections.clear(); }
};

class cmZbWire {
public:
    std::string id, fromComponentId, toComponentId, currentPartitionId;
    int state = 0, fromPort = 0, toPort = 0, currentPartitionState = 0;
    // The ends: one of each pair is set.
    cmZbBP* fromBP = nullptr;
    cmZbSwitch* fromSwitch = nullptr;
    cmZbBP* toBP = nullptr;
    cmZbSwitch* toSwitch = nullptr;
    int lineIndex = -1;
    int reuseWeight = 0;

    int initResources(rm_wire* record);
    int updateResources(rm_wire* record);
    bool isFromBP() const { return fromBP != nullptr; }
    bool isToBP() const { return toBP != nullptr; }
    int zbDimension() const;
    // The base partition the wire leaves: its own, or its from switch's.
    cmZbBP* fromSideBP() const { return fromBP ? fromBP : fromSwitch ? fromSwitch->bp : nullptr; }
    bool operator<(const cmZbWire& other) const;

    // ---- use (cmZbAccounting.cpp) ----
    ZbAmount exclusive{ZbAmount::AMOUNT_USED}, reserved{ZbAmount::AMOUNT_USED};
    bool reservationIncluded = false;
    bool booked = false;   // as cmZbBP::booked
    void initializeRequirementsOnResources() { exclusive.resetRequirement(); }
    void applyRequirements(void (ZbAmount::*op)()) { (exclusive.*op)(); }
    void initializeVirtualResourcesFromVirtualSpace(const int& i);
    void cleanPartitionData();
    int check_solution(cmStep* step, int purpose);
    int test_schedule_with_requirements(bool have, cmStep* step, int purpose, bool forReservation);
};

// 0 when a begins with b, 1 when b is longer than a, else the comparison of
// the first length-of-b characters.
int CmpBPID(const std::string& a, const std::string& b);

// The text of a partition state, for the inventory lines.
const char* zbPartitionStateText(int state);
// The text of a base partition's, switch's, wire's or node card's state.
const char* zbBPStateText(int state);
