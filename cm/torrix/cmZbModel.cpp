// Filling and refreshing the Torrix elements from their control-system records.
#include "cm/torrix/cmZbModel.h"

#include <cstring>

#include "cm/torrix/ZbManager.h"
#include "log/Log.h"

namespace {
// Copies control-system records into the negotiator's base partitions, node cards, I/O nodes,
// switches and wires. For each element initResources() runs once and stores identity, and
// updateResources() then refreshes what changes, such as states and current partitions. Values are
// read into locals with their return codes summed, so a failure in the checked first reads leaves
// the element as it was. A base partition fetches its own node cards, and these create or refresh
// their I/O nodes; a card or node with an unknown id makes the refresh return 5. The lookups and
// comparisons at the end rely on links and ordered positions set after loading.
constexpr unsigned D2_ZB_MODEL = 0x100;
constexpr unsigned D2_ZB_WIRING = 0x20000000;

const char* yn(int flag) { return flag ? "Y" : "N"; }

// A base partition's state: up only while all its node cards are there.
int bpState(int state, int cards) { return state == RM_BP_UP && cards != RM_BP_FULL_NODECARDS ? RM_BP_ERROR : state; }
}  // namespace

// The position in the table is the state number, so the order of the names must not change: 2
// gives READY, while -1 or 6 gives NAV. The texts are static and need no freeing.
const char* zbPartitionStateText(int state) {
    static const char* const names[] = {"FREE", "CONFIGURING", "READY", "BUSY", "DEALLOCATING", "ERROR"};
    return state >= 0 && state < 6 ? names[state] : "NAV";
}

// More I/O nodes allow smaller partitions. At each step the product is 512: 32 times 16, 16 times
// 32, 8 times 64, 4 times 128. Counts in between fall to the lower step, so 20 I/O nodes give 32,
// and anything below 4, zero included, gives 512.
int cmZbBP::minSizeFor(int ioNodes) {
    if (ioNodes >= 32) return 16;
    if (ioNodes >= 16) return 32;
    if (ioNodes >= 8) return 64;
    if (ioNodes >= 4) return 128;
    return 512;
}

// ---- base partitions --------------------------------------------------------------------
int cmZbBP::initResources(rm_BP* record) {
    std::string rid;
    int loc[3] = {0, 0, 0}, sdbFlag = 0, st = 0, cards = 0;
    zbread::text(record, RM_BPID, rid);
    zbread::triple(record, RM_BPLoc, loc);
    zbread::byte(record, RM_BPSDB, sdbFlag);
    int rc = zbread::integer(record, RM_BPState, st);
    rc += zbread::integer(record, RM_BPAvailableNodeCards, cards);
    // An up base partition short of node cards is recorded as RM_BP_ERROR; a state other than up
    // passes through whatever the card count.
    st = bpState(st, cards);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get BP info from DB\n");
        return rc;
    }
    sdb = sdbFlag;
    state = st;
    id = rid;
    location = {loc[0], loc[1], loc[2]};
    // The cabling position starts out equal to the physical one. Wire sorting uses this copy, so
    // it can be reordered without losing the real location.
    orderedLocation = location;

    rm_nodecard_list* list = nullptr;
    int count = 0, total = 0;
    // A failed card query is not an error here: the base partition is kept with no cards, no I/O
    // nodes and a minimum partition size of 512, and the result is still 0.
    if (zbApi().rm_get_nodecards_p(id.c_str(), &list) == 0 && list) {
        zbread::integer(list, RM_NodeCardListSize, count);
        for (int i = 0; i < count; ++i) {
            rm_nodecard* card = nullptr;
            zbread::record(list, i == 0 ? RM_NodeCardListFirst : RM_NodeCardListNext, card);
            if (!card) break;
            auto nc = std::make_unique<cmZbNodeCard>();
            // The card keeps a raw pointer to this base partition, which must therefore stay at
            // its address as long as its cards live.
            nc->initResources(this, card);
            // The card's partition id and partition state are read only by its update, so a new
            // card gets one at once.
            nc->updateResources(card);
            // A card without a valid quarter joins no quarter but still goes into the table and
            // adds to the I/O node total.
            if (nc->quarter >= 0 && nc->quarter < 4) {
                nc->quarterOf = &quarters[nc->quarter];
                quarters[nc->quarter].addNodeCard(nc.get());
            }
            total += nc->ioNodeCount;
            // The table only borrows the card and nodeCards owns it. The pointer is taken before
            // the move and stays good after it, since the move hands over ownership without
            // relocating the card.
            nodeCardTable[nc->id] = nc.get();
            nodeCards.push_back(std::move(nc));
        }
        zbApi().rm_free_nodecard_list_p(list);
    }
    ioNodeCount = total;
    minPartitionSize = minSizeFor(total);
    dprintfx(D_ALWAYS, 0,
             "QX: ZB: BP=%s rm_loc = (%d,%d,%d) nodecard_count = %d ionode_count = %d min_partition_size = %d\n",
             id.c_str(), location.x, location.y, location.z, count, total, minPartitionSize);
    return 0;
}

int cmZbBP::updateResources(rm_BP* record, int use) {
    static const char* const fn = "ZbManager::return_codes cmZbBP::updateResources(rm_BP_t*, int)";
    int st = 0, memory = 0, partState = 0, sdbFlag = 0, sd = 0, cards = 0;
    std::string partId;
    int rc = zbread::integer(record, RM_BPState, st);
    rc += zbread::integer(record, RM_BPComputeNodeMemory, memory);
    rc += zbread::text(record, RM_BPPartID, partId);
    rc += zbread::integer(record, RM_BPPartState, partState);
    rc += zbread::byte(record, RM_BPSDB, sdbFlag);
    rc += zbread::byte(record, RM_BPSD, sd);
    rc += zbread::integer(record, RM_BPAvailableNodeCards, cards);
    st = bpState(st, cards);
    // The old values must be saved before the fields are overwritten, because the test below looks
    // at both sides of a change.
    int oldState = state, oldSdb = sdb;
    if (rc == 0) {
        currentPartitionId = partId;
        state = st;
        cnodeMemory = memory;
        currentPartitionState = partState;
        sdb = sdbFlag;
        // Cards are fetched again only if the state or the SDB flag is set now or was set before,
        // or if use is 2. When the state goes from 1 to 0 the cards are read once more, which
        // picks up their final values; at the next refresh, with 0 on both sides, the query is
        // skipped.
        if (state != 0 || oldState != 0 || sdb || oldSdb || use == 2) {
            rm_nodecard_list* list = nullptr;
            int count = 0, total = 0;
            if (zbApi().rm_get_nodecards_p(id.c_str(), &list) == 0 && list) {
                zbread::integer(list, RM_NodeCardListSize, count);
                for (int i = 0; i < count; ++i) {
                    rm_nodecard* card = nullptr;
                    rc += zbread::record(list, i == 0 ? RM_NodeCardListFirst : RM_NodeCardListNext, card);
                    std::string cid;
                    if (card) rc += zbread::text(card, RM_NodeCardID, cid);
                    // Refreshing never adds cards, so an id missing from the table means the model
                    // no longer fits the hardware. A missing record leaves cid empty and is looked
                    // up the same way.
                    auto it = nodeCardTable.find(cid);
                    if (it == nodeCardTable.end()) {
                        dprintfx(D_ALWAYS, 0, "ERROR in %s: failed to locate nodecard %s! Must re-init.\n", fn,
                                 cid.c_str());
                        // The early return has to free the list itself. By now the fields above
                        // and the earlier cards have already been refreshed.
                        zbApi().rm_free_nodecard_list_p(list);
                        return 5;
                    }
                    it->second->updateResources(card);
                    total += it->second->ioNodeCount;
                }
                zbApi().rm_free_nodecard_list_p(list);
            }
            // If the query fails, count is still 0, so the base partition drops to no I/O nodes
            // and a minimum size of 512.
            ioNodeCount = count == 0 ? 0 : total;
            minPartitionSize = minSizeFor(ioNodeCount);
        }
    }
    dprintfx(D_ALWAYS, 0, "QX: ZB: BP=%s SDB=%s PT=%s(%s)\n", id.c_str(), yn(sdb), currentPartitionId.c_str(),
             zbPartitionStateText(currentPartitionState));
    return rc;
}

// Gives the first switch of that dimension, or nullptr if the base partition has none, so callers
// must test the result.
cmZbSwitch* cmZbBP::getSwitch(int d) const {
    for (cmZbSwitch* s : switches)
        if (s->dimension == d) return s;
    return nullptr;
}

// Finds the wire leading from this base partition into a switch of dimension d. Wires to another
// base partition are passed over, and so are those whose toSwitch is still null, so before the
// links are set the answer is nullptr.
cmZbWire* cmZbBP::toSwitchWire(int d) const {
    for (cmZbWire* w : outgoingWires)
        if (!w->isToBP() && w->toSwitch && w->toSwitch->dimension == d) return w;
    return nullptr;
}

// The counterpart for the incoming side: it looks at the far end the wire comes from, hence
// fromSwitch.
cmZbWire* cmZbBP::fromSwitchWire(int d) const {
    for (cmZbWire* w : incomingWires)
        if (!w->isFromBP() && w->fromSwitch && w->fromSwitch->dimension == d) return w;
    return nullptr;
}

// ---- node cards and I/O nodes -----------------------------------------------------------
int cmZbNodeCard::initResources(cmZbBP* bp, rm_nodecard* record) {
    static const char* const fn = "ZbManager::return_codes cmZbNodeCard::initResources(cmZbBP*, rm_nodecard_t*)";
    std::string cid;
    int q = 0, ions = 0, st = 0, sdbFlag = 0;
    int rc = zbread::text(record, RM_NodeCardID, cid);
    rc += zbread::integer(record, RM_NodeCardQuarter, q);
    rc += zbread::integer(record, RM_NodeCardIONodes, ions);
    rc += zbread::integer(record, RM_NodeCardState, st);
    rc += zbread::byte(record, RM_NodeCardSDB, sdbFlag);
    int result = 0;
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s when initializing resources.\n", fn);
        result = 1;
    } else {
        id = cid;
        this->bp = bp;
        // Full names are built from the top down. With base partition B, card N and I/O node I,
        // the card becomes B-N and the node B-N-I, so this must be set before the I/O nodes below
        // are initialised.
        fullName = bp->id + "-" + cid;
        bpId = bp->id;
        // Any quarter outside 0 to 3 is stored as RM_Q_NONE, so one value stands for a card
        // without a quarter.
        quarter = q >= 0 && q < 4 ? q : RM_Q_NONE;
        ioNodeCount = ions;
        state = st;
        sdb = sdbFlag;
        for (int i = 0; i < ions; ++i) {
            rm_ionode* io = nullptr;
            zbread::record(record, i == 0 ? RM_NodeCardFirstIONode : RM_NodeCardNextIONode, io);
            // A missing record ends the walk early, and ioNodeCount still keeps the number the
            // control system gave.
            if (!io) break;
            auto node = std::make_unique<cmZbIONode>();
            node->initResources(this, io);
            ioNodes.push_back(std::move(node));
        }
        dprintfx(D_ALWAYS, 0, "QX: ZB: NC=%s Quarter = %d ionodeCount = %d\n", fullName.c_str(), quarter, ioNodeCount);
    }
    dprintfx(0, D2_ZB_MODEL, "ZB: NC=%s: ex: %s in %s\n", fullName.c_str(), "0", fn);
    dprintfx(0, D2_ZB_MODEL, "ZB: NC=%s: ru: %s in %s\n", fullName.c_str(), "0", fn);
    return result;
}

int cmZbNodeCard::updateResources(rm_nodecard* record) {
    static const char* const fn = "ZbManager::return_codes cmZbNodeCard::updateResources(rm_nodecard_t*)";
    std::string partId;
    int partState = 0, st = 0, ions = 0, sdbFlag = 0;
    int rc = zbread::text(record, RM_NodeCardPartID, partId);
    rc += zbread::integer(record, RM_NodeCardPartState, partState);
    rc += zbread::integer(record, RM_NodeCardState, st);
    rc += zbread::integer(record, RM_NodeCardIONodes, ions);
    rc += zbread::byte(record, RM_NodeCardSDB, sdbFlag);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get node card state from the Bridge API.\n");
        return 1;
    }
    // Saved before the overwrite, since the test below compares old with new.
    int oldCount = ioNodeCount, oldState = state, oldSdb = sdb;
    ioNodeCount = ions;
    state = st;
    currentPartitionId = partId;
    currentPartitionState = partState;
    sdb = sdbFlag;
    // I/O nodes are visited only when the card's state or SDB flag is or was set, or their number
    // changed. A card that stays at 0 with the same count skips the walk, and its nodes keep the
    // values they had.
    if (ions > 0 && (state != 0 || oldState != 0 || sdb || oldSdb || ions != oldCount)) {
        for (int i = 0; i < ions; ++i) {
            rm_ionode* io = nullptr;
            zbread::record(record, i == 0 ? RM_NodeCardFirstIONode : RM_NodeCardNextIONode, io);
            std::string ioid;
            if (io) zbread::text(io, RM_IONodeID, ioid);
            cmZbIONode* found = nullptr;
            for (auto& n : ioNodes)
                if (n->id == ioid) found = n.get();
            // Nodes are created in initResources() only. If a card grows from 2 to 4 I/O nodes,
            // the changed count starts the walk, the first new id is not found and 5 is returned.
            if (!found) {
                dprintfx(D_ALWAYS, 0, "ERROR in %s: failed to locate ionode %s! Must re-init.\n", fn, ioid.c_str());
                return 5;
            }
            found->updateResources(io);
        }
    }
    if (partState != 0)
        dprintfx(D_ALWAYS, 0, "QX: ZB: NC=%s SDB=%s PT=%s(%s)\n", fullName.c_str(), yn(sdb), partId.c_str(),
                 zbPartitionStateText(partState));
    dprintfx(0, D2_ZB_MODEL, "ZB: NC=%s: ex: %s in %s\n", fullName.c_str(), "0", fn);
    dprintfx(0, D2_ZB_MODEL, "ZB: NC=%s: ru: %s in %s\n", fullName.c_str(), "0", fn);
    return 0;
}

int cmZbIONode::initResources(cmZbNodeCard* nodeCard, rm_ionode* record) {
    static const char* const fn = "ZbManager::return_codes cmZbIONode::initResources(cmZbNodeCard*, rm_ionode_t*)";
    std::string ioid, ip;
    int rc = zbread::text(record, RM_IONodeID, ioid);
    rc += zbread::text(record, RM_IONodeIP, ip);
    int result = 0;
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s when initializing resources.\n", fn);
        result = 1;
    } else {
        // The IP address is read here and not by the update, so it stays fixed for the life of the
        // node.
        id = ioid;
        fullName = nodeCard->fullName + "-" + ioid;
        nodeCardId = nodeCard->id;
        ipAddress = ip;
        dprintfx(0, D2_ZB_MODEL, "ZB: ION=%s IP=%s\n", fullName.c_str(), ipAddress.c_str());
    }
    dprintfx(0, D2_ZB_MODEL, "ZB: ION=%s: %s in %s\n", fullName.c_str(), "0", fn);
    return result;
}

int cmZbIONode::updateResources(rm_ionode* record) {
    static const char* const fn = "ZbManager::return_codes cmZbIONode::updateResources(rm_ionode_t*)";
    std::string partId;
    int partState = 0;
    int rc = zbread::text(record, RM_IONodePartID, partId);
    rc += zbread::integer(record, RM_IONodePartState, partState);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get ionode info from the Bridge API.\n");
        return 1;
    }
    // Both values are replaced together after both reads succeeded, so the partition id always
    // fits the state beside it.
    currentPartitionId = partId;
    currentPartitionState = partState;
    dprintfx(0, D2_ZB_MODEL, "ZB: updateResources() IONode=%s IP=%s currentPartitionId/State=%s/%s\n",
             fullName.c_str(), ipAddress.c_str(), partId.c_str(), zbPartitionStateText(partState));
    if (partState != 0)
        dprintfx(D_ALWAYS, 0, "QX: ZB: ION=%s PT=%s(%s)\n", fullName.c_str(), partId.c_str(),
                 zbPartitionStateText(partState));
    dprintfx(0, D2_ZB_MODEL, "ZB: ION=%s: %s in %s\n", fullName.c_str(), "0", fn);
    return 0;
}

// ---- switches and wires -----------------------------------------------------------------
int cmZbSwitch::initResources(rm_switch* record) {
    std::string sid, bid;
    int dim = 0;
    int rc = zbread::text(record, RM_SwitchID, sid);
    rc += zbread::text(record, RM_SwitchBPID, bid);
    rc += zbread::integer(record, RM_SwitchDim, dim);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get Switch info from DB\n");
        return rc;
    }
    id = sid;
    bpId = bid;
    // Dimensions 0, 1 and 2 are X, Y and Z; getSwitch() and the wire order compare this number
    // directly.
    dimension = dim;
    dprintfx(0, D2_ZB_WIRING, "ZB: switch_id=%s bp_id=%s dim=%s (in init)\n", id.c_str(), bpId.c_str(),
             dim == 0 ? "X" : dim == 1 ? "Y" : dim == 2 ? "Z" : "?");
    return 0;
}

int cmZbSwitch::updateResources(rm_switch* record) {
    int st = 0, count = 0;
    int rc = zbread::integer(record, RM_SwitchState, st);
    rc += zbread::integer(record, RM_SwitchConnNum, count);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - could not get switch state from the Bridge API.\n");
        return rc;
    }
    state = st;
    // The connections are rebuilt from scratch at each refresh, or old ones would pile up.
    // Clearing comes after the check, so a record with an unreadable state or count keeps the
    // former list.
    connections.clear();
    if (dprintf_flag_is_set(D_QUEUES, 0))
        dprintfx(0, D2_ZB_WIRING, "ZB: switch_id=%s state=%d (in update)\n", id.c_str(), state);
    for (int i = 0; i < count; ++i) {
        rm_connection c{};
        int r = zbApi().rm_get_data_p(record, i == 0 ? RM_SwitchFirstConnection : RM_SwitchNextConnection, &c);
        // A failure here returns with the new state and the connections read so far, not the old
        // list.
        if (r != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get the next Switch Connection from DB\n");
            return r;
        }
        cmZbPortConnection pc;
        pc.fromPort = c.from_port;
        pc.toPort = c.to_port;
        // The partition id may be null, and building a std::string from null is undefined, so null
        // becomes an empty id. The text is copied, so it does not depend on the record afterwards.
        pc.partitionId = c.part_id ? c.part_id : "";
        pc.partitionState = c.part_state;
        if (dprintf_flag_is_set(D_QUEUES, 0))
            dprintfx(0, D2_ZB_WIRING, "ZB:   conn: from=%d to=%d partId=%s partState=%s\n", pc.fromPort, pc.toPort,
                     pc.partitionId.c_str(), zbPartitionStateText(pc.partitionState));
        connections.push_back(pc);
    }
    return 0;
}

int cmZbWire::initResources(rm_wire* record) {
    std::string wid, fromId, toId;
    rm_port* from = nullptr;
    rm_port* to = nullptr;
    int fp = 0, tp = 0;
    int rc = zbread::text(record, RM_WireID, wid);
    rc += zbread::record(record, RM_WireFromPort, from);
    rc += zbread::record(record, RM_WireToPort, to);
    // A missing port adds 2, one for each read that could not be made, so a wire lacking either
    // end is refused. The same holds for the other end.
    if (from) rc += zbread::text(from, RM_PortComponentID, fromId), rc += zbread::integer(from, RM_PortID, fp);
    else rc += 2;
    if (to) rc += zbread::text(to, RM_PortComponentID, toId), rc += zbread::integer(to, RM_PortID, tp);
    else rc += 2;
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get Wire info from DB\n");
        return rc;
    }
    id = wid;
    // Only ids and port numbers are stored. The fromSwitch and toSwitch pointers are not set here,
    // and zbDimension() has no answer until one of them is.
    fromComponentId = fromId;
    fromPort = fp;
    toComponentId = toId;
    toPort = tp;
    dprintfx(0, D2_ZB_MODEL, "ZB: initResources() Wire id = %s from %s:%d to %s:%d\n", id.c_str(),
             fromComponentId.c_str(), fromPort, toComponentId.c_str(), toPort);
    return 0;
}

int cmZbWire::updateResources(rm_wire* record) {
    int st = 0, partState = 0;
    std::string partId;
    int rc = zbread::integer(record, RM_WireState, st);
    rc += zbread::text(record, RM_WirePartID, partId);
    rc += zbread::integer(record, RM_WirePartState, partState);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get wire state from the Bridge API.\n");
        return rc;
    }
    // Set only after all three reads succeeded, so a failed refresh leaves the wire's last state
    // and partition together.
    state = st;
    currentPartitionId = partId;
    currentPartitionState = partState;
    dprintfx(0, D2_ZB_WIRING, "ZB: updateResources() Wire=%s from %s:%d to %s:%d curPart=%s state=%d\n", id.c_str(),
             fromComponentId.c_str(), fromPort, toComponentId.c_str(), toPort, currentPartitionId.c_str(),
             currentPartitionState);
    return 0;
}

// The from end is asked first, then the to end; a wire between a base partition and a switch has
// just the one to ask. With no switch at either end the error is traced and ZB_DIM_NONE returned.
int cmZbWire::zbDimension() const {
    if (fromSwitch) return fromSwitch->dimension;
    if (toSwitch) return toSwitch->dimension;
    dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: Wire %s doesn't have a switch in at least one of its two ends\n",
             "ZbSwitchDimension_t cmZbWire::zbDimension() const", id.c_str());
    return ZB_DIM_NONE;
}

// Sorts by dimension, then by the from side's ordered position along it, then by from port. In one
// dimension, position 1 with port 5 comes before position 2 with port 3. Without a from-side base
// partition the position counts as 0. Since orderedLocation is part of the key, wires sorted
// before a reordering have to be sorted again.
bool cmZbWire::operator<(const cmZbWire& other) const {
    int d = zbDimension(), od = other.zbDimension();
    if (d != od) return d < od;
    const cmZbBP* a = fromSideBP();
    const cmZbBP* b = other.fromSideBP();
    int ca = a && d < 3 ? a->orderedLocation[d] : 0;
    int cb = b && d < 3 ? b->orderedLocation[d] : 0;
    if (ca != cb) return ca < cb;
    return fromPort < other.fromPort;
}

// A prefix test more than an ordering: 0 means that a begins with b. R00-M0 against R00 gives 0,
// but R00 against R00-M0 gives 1, so swapping the arguments changes the answer and it cannot serve
// as a sort comparison. An empty b matches any a.
int CmpBPID(const std::string& a, const std::string& b) {
    if (a.compare(0, b.size(), b) == 0 && a.size() >= b.size()) return 0;
    // Whenever b is the longer one the answer is 1, whatever the characters. Past this line a is
    // at least as long as b and differs from it within b's length, so the sign comes from the
    // first differing character: R00 against R01 is negative.
    if (b.size() > a.size()) return 1;
    return std::strncmp(a.c_str(), b.c_str(), b.size());
}
