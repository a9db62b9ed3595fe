// The use of the Torrix model's elements: a partition's needs booked as
// requirements, then applied to what is used now (real) or at the planned
// points of the current range (virtual). Booking and apply share the
// requirements, so the caller holds the machine's lock for write across
// both.
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "log/Log.h"

namespace {
// Keeps the counts of who uses base partitions, node cards, I/O nodes, wires and partitions. A
// booking changes requirements only and notes the touched elements in bookedBPs_ and bookedWires_;
// an apply then hands a pointer to one ZbAmount method down the same tree, so a single walk serves
// the real and virtual updates alike. Partitions booked by an increase stay referenced in
// requirementPartitions_ until a real apply or a reset of the requirements releases them. The
// virtual applies release nothing, so the same booking can be applied again.
const char* const kRelease = "cmZbMachine::requirementPartitions";

using Apply = void (ZbAmount::*)();

// Every space up to the last in use at 0, and space 0 from the real value.
// Most elements of a large machine are free: the reads spare them the writes.
void clearAmount(ZbAmount& a) {
    // The loop stops at the first non-zero value. With lastSpace 3 and only V2 at 1, it reads the
    // real value, V0, V1 and V2, then falls through to the writes; if all are 0 it writes nothing.
    bool clear = a.getReal() == 0;
    for (int k = 0, last = virtual_spaces().lastSpace; clear && k <= last; ++k) clear = a.getVirtual(k) == 0;
    if (clear) return;
    a.setReal(0);
    a.resetVirtual(0);
}

// Space i from space i - 1 (from the real value for V0), written only where it differs.
void resetSpace(ZbAmount& a, int i) {
    // Space i - 1 must already hold its final value, so callers have to fill the spaces in
    // ascending order. With V1 at 2 and V2 at 0, a call for space 2 writes; with both at 2 it only
    // reads.
    if (a.getVirtual(i) != (i == 0 ? a.getReal() : a.getVirtual(i - 1))) a.resetVirtual(i);
}
}  // namespace

// ---- the elements ----------------------------------------------------------------------

int cmZbQuarter::ioNodeTotal() const {
    // Sums the count recorded on each card, not the length of its ioNodes list; a quarter without
    // cards gives 0.
    int n = 0;
    for (const cmZbNodeCard* c : nodeCards) n += c->ioNodeCount;
    return n;
}

void cmZbIONode::initializeRequirementsOnResources() { exclusive.resetRequirement(); }

void cmZbIONode::applyRequirements(Apply op) { (exclusive.*op)(); }

void cmZbIONode::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    resetSpace(exclusive, i);
    resetSpace(reserved, i);
}

void cmZbIONode::cleanPartitionData() {
    clearAmount(exclusive);
    clearAmount(reserved);
    currentPartitionId.clear();
    currentPartitionState = RM_PARTITION_FREE;
}

// A partition of 16 c-nodes adds 1 to its I/O nodes and leaves the card's exclusive amount alone,
// so others may share the card; one of 32 takes the card itself. stepsRunning grows in both cases.
// Every call walks the partition's whole ioNodes list, so a partition under 32 c-nodes is expected
// to list one card.
void cmZbNodeCard::increaseRequirementsOnResources(cmZbPartition* p) {
    // A small partition of fewer than 32 c-nodes holds I/O nodes, not the card.
    if (p->cnodeCount > 31)
        exclusive.increaseRequirement(1);
    else
        for (cmZbIONode* io : p->ioNodes) io->exclusive.increaseRequirement(1);
    stepsRunning.increaseRequirement(1);
}

// Mirrors the increase branch for branch. The 31/32 boundary must be the same in both, or a
// booking and its withdrawal would land on different amounts and not cancel.
void cmZbNodeCard::decreaseRequirementsOnResources(cmZbPartition* p) {
    if (p->cnodeCount > 31)
        exclusive.decreaseRequirement(1);
    else
        for (cmZbIONode* io : p->ioNodes) io->exclusive.decreaseRequirement(1);
    stepsRunning.decreaseRequirement(1);
}

void cmZbNodeCard::initializeRequirementsOnResources() {
    for (auto& io : ioNodes) io->initializeRequirementsOnResources();
    exclusive.resetRequirement();
    stepsRunning.resetRequirement();
}

// Without a partition every I/O node of the card is visited. With one of up to 31 c-nodes only its
// own I/O nodes are, and with a larger one none, because its booking put nothing on them.
void cmZbNodeCard::applyRequirements(cmZbPartition* p, Apply op) {
    if (!p) {
        for (auto& io : ioNodes) io->applyRequirements(op);
    } else if (p->cnodeCount <= 31) {
        for (cmZbIONode* io : p->ioNodes) io->applyRequirements(op);
    }
    (exclusive.*op)();
    (stepsRunning.*op)();
}

void cmZbNodeCard::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    for (auto& io : ioNodes) io->initializeVirtualResourcesFromVirtualSpace(i);
    resetSpace(exclusive, i);
    resetSpace(stepsRunning, i);
    resetSpace(reserved, i);
    resetSpace(partlyReserved, i);
}

void cmZbNodeCard::cleanPartitionData() {
    for (auto& io : ioNodes) io->cleanPartitionData();
    clearAmount(exclusive);
    clearAmount(stepsRunning);
    clearAmount(reserved);
    clearAmount(partlyReserved);
    currentPartitionId.clear();
    currentPartitionState = RM_PARTITION_FREE;
    reuseWeight = 0;
}

// A small partition leaves the base partition's exclusive amount untouched, so several can share
// it, while stepsRunning still shows that it is not empty. A partition that is not small takes
// exclusive and does not touch cards or quarters.
void cmZbBP::increaseRequirementsOnResources(cmZbPartition* p) {
    if (p->small) {
        for (cmZbNodeCard* n : p->nodeCards) n->increaseRequirementsOnResources(p);
        // A quarter counts the partitions that begin in it; one of eight
        // cards spans two quarters and counts on both.
        if (!p->nodeCards.empty() && p->nodeCards[0]->quarterOf)
            p->nodeCards[0]->quarterOf->stepsRunning.increaseRequirement(1);
        // Index 4 is the fifth card, so the order of nodeCards matters. Eight cards count on the
        // quarters of cards 0 and 4; four cards or fewer count on the first card's quarter alone.
        if (p->nodeCards.size() > 4 && p->nodeCards[4]->quarterOf)
            p->nodeCards[4]->quarterOf->stepsRunning.increaseRequirement(1);
    } else {
        exclusive.increaseRequirement(1);
    }
    stepsRunning.increaseRequirement(1);
}

// Has to pick the same cards and quarters as the increase, so the partition's card list and its
// order must not change between the two calls.
void cmZbBP::decreaseRequirementsOnResources(cmZbPartition* p) {
    if (p->small) {
        for (cmZbNodeCard* n : p->nodeCards) n->decreaseRequirementsOnResources(p);
        if (!p->nodeCards.empty() && p->nodeCards[0]->quarterOf)
            p->nodeCards[0]->quarterOf->stepsRunning.decreaseRequirement(1);
        if (p->nodeCards.size() > 4 && p->nodeCards[4]->quarterOf)
            p->nodeCards[4]->quarterOf->stepsRunning.decreaseRequirement(1);
    } else {
        exclusive.decreaseRequirement(1);
    }
    stepsRunning.decreaseRequirement(1);
}

void cmZbBP::initializeRequirementsOnResources() {
    for (auto& n : nodeCards) n->initializeRequirementsOnResources();
    for (cmZbQuarter& q : quarters) q.stepsRunning.resetRequirement();
    exclusive.resetRequirement();
    stepsRunning.resetRequirement();
}

// The partition decides how deep the walk goes: null visits all cards, a small one visits its own
// cards, and any other skips cards and quarters. All quarters are visited in the first two cases,
// since one without a requirement has nothing to apply.
void cmZbBP::applyRequirements(cmZbPartition* p, Apply op) {
    if (!p || p->small) {
        if (!p)
            for (auto& n : nodeCards) n->applyRequirements(nullptr, op);
        else
            for (cmZbNodeCard* n : p->nodeCards) n->applyRequirements(p, op);
        for (cmZbQuarter& q : quarters) (q.stepsRunning.*op)();
    }
    (exclusive.*op)();
    (stepsRunning.*op)();
}

void cmZbBP::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    for (auto& n : nodeCards) n->initializeVirtualResourcesFromVirtualSpace(i);
    for (cmZbQuarter& q : quarters) resetSpace(q.stepsRunning, i);
    resetSpace(exclusive, i);
    resetSpace(stepsRunning, i);
    resetSpace(reserved, i);
    resetSpace(partlyReserved, i);
}

// Empties use, reservation amounts, partition marks and reuse weight from the cards upwards, which
// leaves the element as if no partition were defined on it.
void cmZbBP::cleanPartitionData() {
    for (auto& n : nodeCards) n->cleanPartitionData();
    for (cmZbQuarter& q : quarters) clearAmount(q.stepsRunning);
    clearAmount(exclusive);
    clearAmount(stepsRunning);
    clearAmount(reserved);
    clearAmount(partlyReserved);
    currentPartitionId.clear();
    currentPartitionState = RM_PARTITION_FREE;
    reuseWeight = 0;
}

void cmZbWire::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    resetSpace(exclusive, i);
    resetSpace(reserved, i);
}

void cmZbWire::cleanPartitionData() {
    clearAmount(exclusive);
    clearAmount(reserved);
    currentPartitionId.clear();
    currentPartitionState = RM_PARTITION_FREE;
    reuseWeight = 0;
}

// ---- the machine ---------------------------------------------------------------------------

void cmZbMachine::releaseRequirementPartitions() {
    // The list is emptied by the swap before any reference is dropped. A release may end a
    // partition's life, and by then the member no longer holds a pointer to it.
    std::vector<cmZbPartition*> held;
    held.swap(requirementPartitions_);
    for (cmZbPartition* p : held) p->rel_ref(kRelease);
}

// With a partition, only the requirements of its own elements are zeroed, and the booked flags and
// lists stay so that a later full reset still finds them. Without one, everything noted since the
// last full reset is zeroed. Both forms drop all the references in requirementPartitions_, not
// just the one for p.
int cmZbMachine::initializeRequirementsOnResources(cmZbPartition* p) {
    if (p) {
        for (cmZbBP* b : p->bps) b->initializeRequirementsOnResources();
        for (cmZbWire* w : p->wires) w->initializeRequirementsOnResources();
        p->initializeRequirementsOnResources();
    } else {
        for (cmZbBP* b : bookedBPs_) {
            b->initializeRequirementsOnResources();
            // The flags must fall together with the lists. An element still flagged as booked
            // would be passed over by noteBooked, and a later apply over the lists would miss it.
            b->booked = b->cardsBooked = false;
        }
        for (cmZbWire* w : bookedWires_) {
            w->initializeRequirementsOnResources();
            w->booked = false;
        }
        bookedBPs_.clear();
        bookedWires_.clear();
        // The whole registry is walked because a decrease booking changes a partition's
        // requirement without entering it in requirementPartitions_.
        if (partitionManager_)
            for (cmZbPartition* q : partitionManager_->partitions()) q->initializeRequirementsOnResources();
    }
    releaseRequirementPartitions();
    return 0;
}

// The flag keeps each element in its list once, however many partitions book it; a second entry
// would apply its requirement twice.
void cmZbMachine::noteBooked(const cmZbPartition* p) {
    for (cmZbBP* b : p->bps) {
        if (!b->booked) {
            b->booked = true;
            bookedBPs_.push_back(b);
        }
        // Set outside the first-time branch on purpose: a base partition first noted for a large
        // partition and then for a small one must still have its cards visited.
        if (p->small) b->cardsBooked = true;
    }
    for (cmZbWire* w : p->wires)
        if (!w->booked) {
            w->booked = true;
            bookedWires_.push_back(w);
        }
}

int cmZbMachine::increaseRequirementsOnResourcesBy(cmZbPartition* p) {
    noteBooked(p);
    for (cmZbBP* b : p->bps) b->increaseRequirementsOnResources(p);
    for (cmZbWire* w : p->wires) w->exclusive.increaseRequirement(1);
    p->exclusive.increaseRequirement(1);
    // The reference keeps the partition alive between booking and apply. It is given back by
    // releaseRequirementPartitions under the same tag.
    p->get_ref(kRelease);
    requirementPartitions_.push_back(p);
    return 0;
}

// Takes no reference and adds no list entry, so there is nothing to release for it afterwards. The
// elements are still noted, so that a full reset or apply reaches them.
int cmZbMachine::decreaseRequirementsOnResourcesBy(cmZbPartition* p) {
    noteBooked(p);
    for (cmZbBP* b : p->bps) b->decreaseRequirementsOnResources(p);
    for (cmZbWire* w : p->wires) w->exclusive.decreaseRequirement(1);
    p->exclusive.decreaseRequirement(1);
    return 0;
}

namespace {
// Every own part of each base partition and each wire; the parts that only
// small bookings reach hold no requirement unless one did since the last
// reset of the whole machine, and are passed over otherwise.
void applyBooked(const std::vector<cmZbBP*>& bps, const std::vector<cmZbWire*>& wires, Apply op) {
    for (cmZbBP* b : bps)
        if (b->cardsBooked) {
            // Null is passed so that the cards of every small booking on this base partition are
            // reached, not those of one partition alone.
            b->applyRequirements(nullptr, op);
        } else {
            (b->exclusive.*op)();
            (b->stepsRunning.*op)();
        }
    for (cmZbWire* w : wires) w->applyRequirements(op);
}
}  // namespace

// With a partition, the apply covers its elements and its own amount; without one, it covers all
// that is booked. Requirements and references remain, so the caller must reset them before booking
// something unrelated.
int cmZbMachine::increaseVirtualResourcesByRequirements(cmZbPartition* p) {
    const Apply op = &ZbAmount::increaseVirtualResourcesByRequirements;
    if (p) {
        applyBooked(p->bps, p->wires, op);
        (p->exclusive.*op)();
    } else {
        applyBooked(bookedBPs_, bookedWires_, op);
        for (cmZbPartition* q : requirementPartitions_) (q->exclusive.*op)();
    }
    return 0;
}

int cmZbMachine::decreaseVirtualResourcesByRequirements(cmZbPartition* p) {
    const Apply op = &ZbAmount::decreaseVirtualResourcesByRequirements;
    if (p) {
        applyBooked(p->bps, p->wires, op);
        (p->exclusive.*op)();
    } else {
        applyBooked(bookedBPs_, bookedWires_, op);
        for (cmZbPartition* q : requirementPartitions_) (q->exclusive.*op)();
    }
    return 0;
}

// The partition must not be null. Unlike the other applies, this one passes p down, so on a shared
// base partition only the cards of p are visited. The references go at the end, after the loop
// that still reads the list.
int cmZbMachine::increaseRealResourcesByRequirements(cmZbPartition* p) {
    const Apply op = &ZbAmount::increaseRealResourcesByRequirements;
    for (cmZbBP* b : p->bps) b->applyRequirements(p, op);
    for (cmZbWire* w : p->wires) w->applyRequirements(op);
    for (cmZbPartition* q : requirementPartitions_) (q->exclusive.*op)();
    releaseRequirementPartitions();
    return 0;
}

// Besides applying the amounts, this puts the booked partitions in place: it ties p to its step
// and stamps partition id and state on switches, cards, base partitions and wires. With a null p
// all bookings are applied, but no partition is given the step.
int cmZbMachine::decreaseRealResourcesByRequirements(cmStep* step, cmZbPartition* p) {
    static const char* const fn =
        "ZbManager::return_codes cmZbMachine::decreaseRealResourcesByRequirements(cmStep*, cmZbPartition*)";
    const Apply op = &ZbAmount::decreaseRealResourcesByRequirements;
    if (p) {
        applyBooked(p->bps, p->wires, op);
        p->step = step;
    } else {
        applyBooked(bookedBPs_, bookedWires_, op);
    }
    for (cmZbPartition* q : requirementPartitions_) {
        for (const cmZbPartition::Switch& s : q->switchList) {
            cmZbSwitch* mine = findSwitch(s.id);
            if (!mine) {
                dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n", fn,
                         s.id.c_str(), q->id.c_str());
                // Only this switch is skipped; the partition's remaining switches, base partitions
                // and wires are still marked.
                continue;
            }
            for (const cmZbPortConnection& c : s.connections) {
                bool matched = false;
                // Ports identify a connection. If the machine's switch already joins the same two
                // ports, its entry takes over the new id and state; otherwise the connection is
                // appended, so repeating the apply does not make the list grow.
                for (cmZbPortConnection& m : mine->connections)
                    if (m.fromPort == c.fromPort && m.toPort == c.toPort) {
                        m.partitionId = c.partitionId;
                        m.partitionState = c.partitionState;
                        matched = true;
                    }
                if (!matched) mine->connections.push_back(c);
            }
        }
        // Once per base partition, as the marks of a small one are its cards'.
        for (cmZbBP* b : q->bps) {
            // A small partition marks its cards and not the base partition, whose single mark
            // could not name several partitions sharing it.
            if (q->small) {
                for (cmZbNodeCard* n : q->nodeCards) {
                    n->currentPartitionId = q->id;
                    n->currentPartitionState = q->state;
                }
            } else {
                b->currentPartitionId = q->id;
                b->currentPartitionState = q->state;
            }
        }
        for (cmZbWire* w : q->wires) {
            w->currentPartitionId = q->id;
            w->currentPartitionState = q->state;
        }
        (q->exclusive.*op)();
    }
    // Must follow the loop, which reads ids, switches and wires through these pointers; dropping
    // the references earlier could leave them dangling.
    releaseRequirementPartitions();
    return 0;
}

// Walks the whole machine and not the booked lists, because an element booked in an earlier round
// can carry use into space i too. One space is filled per call, starting from the lowest.
int cmZbMachine::initializeVirtualResourcesFromVirtualSpace(const int& i) {
    for (cmZbBP* b : bpList_) b->initializeVirtualResourcesFromVirtualSpace(i);
    for (auto& w : wires_) w->initializeVirtualResourcesFromVirtualSpace(i);
    if (partitionManager_)
        for (cmZbPartition* q : partitionManager_->partitions()) q->initializeVirtualResourcesFromVirtualSpace(i);
    return 0;
}

// Wipes the use and marks of the machine's elements, so whatever still occupies them has to be
// applied again afterwards. The booked lists and the references held for bookings are left alone.
int cmZbMachine::cleanPartitionData() {
    for (cmZbBP* b : bpList_) b->cleanPartitionData();
    for (auto& s : switches_) s->cleanPartitionData();
    for (auto& w : wires_) w->cleanPartitionData();
    // The registry may have been booked by this cycle's load already.
    if (partitionManager_)
        for (cmZbPartition* q : partitionManager_->partitions()) clearAmount(q->exclusive);
    return 0;
}

#include "cm/torrix/cmZbManager.h"

int cmZbManager::cleanPartitionData(cmZbMachine* machine) const { return machine->cleanPartitionData(); }
