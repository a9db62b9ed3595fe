// A Torrix partition: reading it from the control system, planning its
// components, defining, booting, freeing and removing it, its users and its
// reuse data.
#include "cm/torrix/cmZbPartition.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbWiring.h"
#include "job/torrix/ZbPartition.h"
#include "log/Log.h"

namespace {

constexpr unsigned D2_ZB_DETAIL = 0x100;
constexpr unsigned D2_ZB_WIRING = 0x20000000;
constexpr const char* kInit = "int cmZbPartition::initResources(rm_partition_t*)";
constexpr const char* kAdd = "ZbManager::return_codes cmZbPartition::addPartition(cmStep*)";
constexpr const char* kAddBPs = "ZbManager::return_codes cmZbPartition::addPartitionBPs(rm_partition_t*)";
constexpr const char* kAddSwitches = "ZbManager::return_codes cmZbPartition::addPartitionSwitches(rm_partition_t*)";

// Number used in the last generated id, shared by the whole process. It starts at 0 and is raised
// before use, so the first id ends in 01.
int g_idCounter = 0;

const char* connectionText(int c) { return c == ZB_TORUS ? "TORUS" : "MESH"; }
// The table is indexed by the mode value itself, so its order must follow the values of the ZB_
// mode constants. A value outside 0 to 4 gives UNKNOWN rather than reading past the table.
const char* modeText(int t) {
    static const char* const k[] = {"HPC", "SMP", "DUAL", "VN", "LINUX_SMP"};
    return t >= 0 && t <= 4 ? k[t] : "UNKNOWN";
}

// The parameter is a plain pointer in spite of its written size, so the caller must pass at least
// three strings. One empty name is enough to fail the set.
bool allNamed(const std::string images[3]) {
    return !images[0].empty() && !images[1].empty() && !images[2].empty();
}

// The boot option letter for a mode, the reverse of the decoding in initResources(). Mode 0 and
// values outside 1 to 4 give an empty option, which initResources() reads back as HPC.
const char* bootLetter(int type) {
    static const char* const k[] = {"", "s", "d", "v", "l"};
    return type >= 1 && type <= 4 ? k[type] : "";
}

// The user the negotiator runs as; "root" when the user database has no entry.
std::string processUser() {
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[1024];
    // getpwuid_r returns 0 also when the user has no entry and reports that through a null result,
    // so both are tested. The name points into buf, and the conversion to std::string copies it
    // before buf goes away.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
        return found->pw_name;
    return "root";
}

// The I/O node names of a whole base partition for its number of psets.
std::vector<std::string> psetNames(int psets) {
    std::vector<std::string> out;
    char name[32];
    auto add = [&](int card, int jack) {
        std::snprintf(name, sizeof name, "N%02d-J%02d", card, jack);
        out.emplace_back(name);
    };
    // The I/O nodes are spread evenly over the 16 node cards: for 8 psets the step is 16 / 8 = 2,
    // which gives N00-J00, N02-J00 up to N14-J00. With 32 psets both jacks of every card are
    // named. Any other number gives an empty list.
    if (psets == 4 || psets == 8 || psets == 16) {
        for (int c = 0; c < 16; c += 16 / psets) add(c, 0);
    } else if (psets == 32) {
        for (int c = 0; c < 16; ++c) {
            add(c, 0);
            add(c, 1);
        }
    }
    return out;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Builds an id from the local time to the second and a two-digit counter, so ids made within one
// second differ by the counter. Uniqueness in the control system is not checked here;
// addPartition() asks for another id when it is told of a duplicate.
std::string generatePartitionID() {
    // "QX", twelve digits of time and the counter: 16 characters and the end.
    char stamp[17];
    std::time_t now = std::time(nullptr);
    struct tm t {};
    ::localtime_r(&now, &t);
    std::strftime(stamp, sizeof stamp, "QX%y%m%d%H%M%S", &t);
    // Wrapping before the increment keeps the counter at two digits: after 98 comes 99, and after
    // 99 comes 01. The id therefore keeps its length of 16 characters.
    if (g_idCounter == 99) g_idCounter = 0;
    ++g_idCounter;
    char id[48];
    std::snprintf(id, sizeof id, "%s%02d", stamp, g_idCounter);
    return id;
}

// Sets the number that the next id counts on from: 7 makes the next id end in 08. The value should
// lie within 0 to 99, since a larger one prints more than two digits and misses the wrap in
// generatePartitionID().
void setPartitionIDCounter(int value) { g_idCounter = value; }

cmZbPartition::cmZbPartition(cmZbMachine* m) : machine(m) {}

// The component lists hold pointers to elements that the machine owns, so destroying a partition
// leaves the base partitions, wires and cards in place.
cmZbPartition::~cmZbPartition() = default;

int cmZbPartition::get_ref(const char*) { return ++refs_; }

// Drops one reference and deletes the partition when the count reaches zero. It must therefore
// live on the heap, and a caller that gets 0 back must not touch it again.
int cmZbPartition::rel_ref(const char*) {
    // The count is kept in a local because the member is gone once the object has deleted itself.
    const int n = --refs_;
    if (n == 0) delete this;
    return n;
}

// ---- reading ----------------------------------------------------------------

int cmZbPartition::loadResources() {
    // Reads the partition anew by its id and replaces the component lists with what the control
    // system reports. Returns 0 on success and nonzero on failure, and releases the record on
    // every path.
    rm_partition* record = nullptr;
    int rc = zbApi().rm_get_partition_p(id.c_str(), &record);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0,
                 "ZB: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n",
                 "int cmZbPartition::loadResources()", id.c_str(), rc);
        if (record) zbApi().rm_free_partition_p(record);
        return 1;
    }
    // The old lists are dropped only after the fetch has worked, so a failed fetch leaves the
    // partition as it was. Without the wipe initResources() would append to the old entries, since
    // it does not clear the lists itself.
    wipeResources();
    rc = initResources(record);
    zbApi().rm_free_partition_p(record);
    return rc;
}

// Fills the partition from a control system record in two stages: first the plain fields go into
// locals, then the components are read and matched with the machine's elements. It runs without a
// machine too; then the names are kept, but no element pointers, node count or shape are worked
// out. The lists should be empty on entry. Returns 0 on success, and only then sets initialized.
int cmZbPartition::initResources(rm_partition* record) {
    std::string pid, pown, pboot, pdesc, pimage, pload[2];
    int pstate = 0, pconn = 0, psmall = 0, ppsets = 0, nbp = 0, nsw = 0, nnc = 0, nusers = 0;
    int rc = zbread::text(record, RM_PartitionID, pid);
    rc += zbread::integer(record, RM_PartitionState, pstate) != 0;
    rc += zbread::integer(record, RM_PartitionConnection, pconn) != 0;
    rc += zbread::text(record, RM_PartitionOwner, pown) != 0;
    rc += zbread::integer(record, RM_PartitionSmall, psmall) != 0;
    rc += zbread::text(record, RM_PartitionBootOptions, pboot) != 0;
    rc += zbread::text(record, RM_PartitionBootImage, pimage) != 0;
    rc += zbread::text(record, RM_PartitionLoadImage1, pload[0]) != 0;
    rc += zbread::text(record, RM_PartitionLoadImage2, pload[1]) != 0;
    rc += zbread::integer(record, RM_PartitionPsetsPerBP, ppsets) != 0;
    rc += zbread::text(record, RM_PartitionDescription, pdesc) != 0;
    rc += zbread::integer(record, RM_PartitionBPNum, nbp) != 0;
    rc += zbread::integer(record, RM_PartitionSwitchNum, nsw) != 0;
    rc += zbread::integer(record, RM_PartitionNodeCardNum, nnc) != 0;
    rc += zbread::integer(record, RM_PartitionUsersNum, nusers) != 0;
    // The sum counts the fields that failed to read; from here on it is just 0 or 1, and the loops
    // below use it as their stop condition.
    rc = rc != 0 ? 1 : 0;
    std::string use;
    int ioCounter = 0;
    cmZbBP* foundBP = nullptr;
    if (rc == 0) {
        // A state outside the known range rejects the record before a member is assigned, so the
        // previous id, state and owner stay.
        if (pstate < RM_PARTITION_FREE || pstate > RM_PARTITION_ERROR) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: partition %s has the unknown state %d\n", kInit, pid.c_str(),
                     pstate);
            rc = 1;
        }
    }
    if (rc == 0) {
        id = pid;
        state = pstate;
        // Whatever is not a torus is taken as a mesh, so the member holds one of two values.
        connection = pconn == ZB_TORUS ? ZB_TORUS : ZB_MESH;
        owner = pown;
        small = psmall ? 1 : 0;
        description = pdesc;
        bootImages[0] = pimage;
        for (int i = 1; i < 4; ++i) bootImages[i].clear();
        loadImages[0] = pload[0];
        loadImages[1] = pload[1];
        // Decodes the letters that bootLetter() writes. The match is exact and in lower case, and
        // every other option text counts as HPC.
        htcType = pboot == "s" ? ZB_SMP : pboot == "d" ? ZB_DUAL : pboot == "v" ? ZB_VN : pboot == "l" ? ZB_LINUX_SMP : ZB_HPC;
        // The description is the mark by which a partition defined through addPartition() is
        // recognised when it is read again. isReusable() depends on it, so changing that text
        // would make such partitions look foreign.
        qxCreated = description == kQuorixDescription;
        psets = ppsets;

        // The interface lists components by a first item and then next items, so the loop has to
        // ask in order and cannot jump to an index. The same pattern serves the switches, node
        // cards, I/O nodes and users below.
        for (int i = 0; i < nbp && rc == 0; ++i) {
            rm_record* b = nullptr;
            if (zbread::record(record, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, b) != 0 || !b) {
                rc = 1;
                break;
            }
            std::string bid;
            int bstate = 0;
            if (zbread::text(b, RM_BPID, bid) == 0 && zbread::integer(b, RM_BPState, bstate) == 0) {
                if (machine) {
                    // A base partition that the machine does not know is logged but does not fail
                    // the read by itself. Its id still goes into bpIds, so bps can be shorter than
                    // bpIds and the two must not be walked with one index.
                    if (cmZbBP* bp = machine->findBP(bid)) {
                        bps.push_back(bp);
                        foundBP = bp;
                    } else {
                        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: bp \"%s\" not found in internal structs\n", kInit,
                                 bid.c_str());
                    }
                }
                bpIds.push_back(bid);
                use += bid + " ";
            }
        }
        // Tells a switch list that could not be walked from a hard error. In that case rc stays 0,
        // but the wires, node cards and users below are skipped.
        bool switchesRead = true;
        for (int j = 0; j < nsw && rc == 0; ++j) {
            rm_record* s = nullptr;
            if (zbread::record(record, j == 0 ? RM_PartitionFirstSwitch : RM_PartitionNextSwitch, s) != 0 || !s) {
                switchesRead = false;
                break;
            }
            cmZbSwitch sw;
            // A temporary switch decodes the record: the first call and the second are both made,
            // and their results are added. Its values are then copied into the partition's own
            // list, so the machine's switch is not altered.
            if (sw.initResources(s) + sw.updateResources(s) != 0) {
                rc = 1;
                break;
            }
            switchList.push_back(Switch{sw.id, sw.bpId, sw.dimension, sw.connections});
        }
        // The record names switches and port connections but no wires, so the wires are worked out
        // here. A wire belongs to the partition when its port on one of the listed switches occurs
        // in a connection of that switch.
        if (rc == 0 && machine && switchesRead) {
            for (const Switch& s : switchList) {
                cmZbSwitch* m = machine->findSwitch(s.id);
                if (!m) {
                    dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: switch \"%s\" of partition \"%s\" not found in internal structures!\n",
                             kInit, s.id.c_str(), id.c_str());
                    continue;
                }
                auto take = [&](cmZbWire* w) {
                    // A wire between two switches is met twice, as outgoing at one and incoming at
                    // the other, and several connections can name one port. The search keeps it in
                    // the list once.
                    if (std::find(wires.begin(), wires.end(), w) != wires.end()) return;
                    wires.push_back(w);
                    wireIds.push_back(w->id);
                    dprintfx(0, D2_ZB_WIRING, "ZB: PT: wire_id=%s\n", w->id.c_str());
                };
                // The from port of a connection is the one where a wire leaves the switch and the
                // to port the one where a wire enters. Outgoing wires are therefore compared by
                // fromPort and incoming wires by toPort, matching the way updateSwitches() builds
                // a connection.
                for (cmZbWire* w : m->outgoingWires)
                    for (const cmZbPortConnection& c : s.connections)
                        if (c.fromPort == w->fromPort) take(w);
                for (cmZbWire* w : m->incomingWires)
                    for (const cmZbPortConnection& c : s.connections)
                        if (c.toPort == w->toPort) take(w);
            }
        }
        if (switchesRead) {
            for (int k = 0; k < nnc && rc == 0; ++k) {
                rm_record* c = nullptr;
                std::string cid;
                if (zbread::record(record, k == 0 ? RM_PartitionFirstNodeCard : RM_PartitionNextNodeCard, c) != 0 ||
                    !c || zbread::text(c, RM_NodeCardID, cid) != 0) {
                    rc = 1;
                    break;
                }
                nodeCardIds.push_back(cid);
                // Node cards are accepted only in a partition with one base partition, which the
                // check after the loops enforces. The first id is thus enough to label them in the
                // log text.
                const std::string bp0 = bpIds.empty() ? std::string() : bpIds[0];
                use += bp0 + "-" + cid + " ";
                cmZbNodeCard* card = nullptr;
                // The card is looked up within the base partition found above, as card ids are
                // kept in a table for each base partition. Unlike an unknown base partition, an
                // unknown card fails the read.
                if (machine && foundBP) {
                    auto it = foundBP->nodeCardTable.find(cid);
                    if (it != foundBP->nodeCardTable.end()) {
                        card = it->second;
                        nodeCards.push_back(card);
                    } else {
                        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: nodecard %s not found in BP %s\n", kInit, cid.c_str(),
                                 foundBP->id.c_str());
                        rc = 1;
                        break;
                    }
                }
                int count = 0;
                if (zbread::integer(c, RM_NodeCardIONodeNum, count) != 0) {
                    rc = 1;
                    break;
                }
                // The announced number is added, even if the walk below ends early. The node count
                // of a small partition is derived from this sum.
                ioCounter += count;
                for (int n = 0; n < count; ++n) {
                    rm_record* io = nullptr;
                    std::string ioid;
                    if (zbread::record(c, n == 0 ? RM_NodeCardFirstIONode : RM_NodeCardNextIONode, io) != 0 || !io)
                        break;
                    if (zbread::text(io, RM_IONodeID, ioid) != 0) break;
                    dprintfx(0, D2_ZB_DETAIL, "ZB: PT: ionode_count=%d IONodes=%d IONodeNum=%d NC=%s ION=%s\n", ioCounter,
                             count, n, cid.c_str(), ioid.c_str());
                    // The id is stored with its card in front, as card, dash, I/O node, which has
                    // the same form as the names from psetNames().
                    ioNodeIds.push_back(cid + "-" + ioid);
                    use += bp0 + "-" + cid + "-" + ioid + " ";
                    if (card) {
                        cmZbIONode* hit = nullptr;
                        for (auto& ion : card->ioNodes)
                            if (ion->id == ioid) hit = ion.get();
                        if (hit) {
                            ioNodes.push_back(hit);
                            dprintfx(0, D2_ZB_DETAIL, "ZB: PT: ION: %s added to partition %s\n", ioid.c_str(), id.c_str());
                        } else {
                            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: ION %s not found in NC %s\n", kInit, ioid.c_str(),
                                     cid.c_str());
                            rc = 1;
                            // This leaves only the I/O node loop; the card loop and the user loop
                            // then end through their test of rc.
                            break;
                        }
                    }
                }
            }
            for (int u = 0; u < nusers && rc == 0; ++u) {
                std::string name;
                if (zbread::text(record, u == 0 ? RM_PartitionFirstUser : RM_PartitionNextUser, name) != 0) break;
                users.push_back(name);
            }
        }
        dprintfx(D_ALWAYS, 0,
                 "QX: ZB: PT=%s small=%s QX's=%s ST=%s conn=%s mode=%s owner=%s psets/bp=%d BPNum=%d SwitchNum=%d "
                 "NcNum=%d Use: %s\n",
                 id.c_str(), small ? "T" : "F", qxCreated ? "T" : "F", zbPartitionStateText(state),
                 connectionText(connection), modeText(htcType), owner.c_str(), psets, nbp, nsw, nnc, use.c_str());
        // Two contradictions reject the record: node cards in a partition that does not have
        // exactly one base partition, and a machine in which none of the partition's base
        // partitions was found. Without a machine the second test does not apply.
        if (rc == 0 && ((nbp != 1 && nnc > 0) || (machine && !foundBP))) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: Partition %s has BPNum=%d and NodeCardNum=%d\n", kInit, id.c_str(),
                     nbp, nnc);
            rc = 1;
        }
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: failure reading partition data\n", kInit);
        return rc;
    }
    initialized = true;
    inDatabase = true;
    if (machine) {
        const ZbSize3D& b = machine->bpSize();
        const int c = b.x * b.y * b.z;
        const int n = static_cast<int>(bps.size());
        if (small) {
            // The share of a base partition's nodes that the I/O nodes serve. With 512 nodes, 32
            // psets and one I/O node this is 512 * 1 / 32 = 16. Multiplying first matters, because
            // 1 / 32 would be cut to 0 in integers; zero psets give 0 instead of a division by
            // zero.
            cnodeCount = psets > 0 ? c * ioCounter / psets : 0;
        } else {
            cnodeCount = c * n;
            // Each extent is the number of base partitions that share the other two coordinates
            // with the first one, which counts itself. For (0,0,0), (0,0,1), (1,0,0) and (1,0,1)
            // the shape becomes 2 x 1 x 2. This presumes that the base partitions form a full
            // block.
            shape = ZbSize3D{0, 0, 0};
            if (n > 0) {
                const ZbSize3D& f = bps[0]->location;
                for (cmZbBP* bp : bps) {
                    if (bp->location.y == f.y && bp->location.z == f.z) ++shape.x;
                    if (bp->location.x == f.x && bp->location.z == f.z) ++shape.y;
                    if (bp->location.x == f.x && bp->location.y == f.y) ++shape.z;
                }
            }
        }
        // No I/O nodes were listed, as with a partition of whole base partitions, so the number
        // follows from the psets. Two base partitions of 512 nodes with 8 psets each give 8 * 1024
        // / 512 = 16.
        if (ioCounter == 0 && c > 0) {
            ioCounter = psets * cnodeCount / c;
            ioNodeIds = psetNames(psets);
        }
    }
    ioNodeCount = ioCounter;
    return 0;
}

void cmZbPartition::clearComponents() {
    wireIds.clear();
    bpIds.clear();
    nodeCardIds.clear();
    ioNodeIds.clear();
    bps.clear();
    wires.clear();
    nodeCards.clear();
    ioNodes.clear();
}

// Forgets the components, switches and users but keeps the id, state, owner and images. The id has
// to survive, since the partition is still known by it. The machine's elements are not touched.
int cmZbPartition::wipeResources() {
    dprintfx(D_QUEUES, 0, "ZB: PT: cmZbPartition::wipeResources() of partition %s\n", id.c_str());
    clearComponents();
    switchList.clear();
    users.clear();
    initialized = false;
    return 0;
}

// Takes over a routed partition by looking up every name in the machine. Returns 1 on success and
// 0 on failure, the reverse of loadResources() and initResources(). Without a machine the old
// lists stay; with a null source they end up empty.
int cmZbPartition::initializeFromZbPartition(ZbPartition* src) {
    static const char* const fn = "cmZbPartition::initializeFromZbPartition()";
    if (!machine) {
        dprintfx(D_ALWAYS, 0, "%s ERROR: zb_mach == NULL\n", fn);
        return 0;
    }
    clearComponents();
    if (!src) return 0;
    for (int i = 0; i < src->wires.size(); ++i) {
        const std::string w = src->wires[i].c_str();
        cmZbWire* found = machine->findWire(w);
        if (!found) {
            dprintfx(D_ALWAYS, 0, "%s ERROR: wire \"%s\" not found in zb_mach\n", fn, w.c_str());
            return 0;
        }
        wires.push_back(found);
        wireIds.push_back(w);
    }
    cmZbBP* bp = nullptr;
    for (int i = 0; i < src->bps.size(); ++i) {
        const std::string b = src->bps[i].c_str();
        bp = machine->findBP(b);
        if (!bp) {
            dprintfx(D_ALWAYS, 0, "%s ERROR: bp \"%s\" not found in zb_mach\n", fn, b.c_str());
            return 0;
        }
        bps.push_back(bp);
        bpIds.push_back(b);
    }
    for (int i = 0; i < src->node_cards.size(); ++i) {
        const std::string n = src->node_cards[i].c_str();
        // After the loop above bp is the last base partition listed, and the node cards are sought
        // there. Without a base partition the iterator is only a placeholder: the test below
        // checks bp first and never compares it.
        auto at = bp ? bp->nodeCardTable.find(n) : std::unordered_map<std::string, cmZbNodeCard*>::iterator();
        if (!bp || at == bp->nodeCardTable.end()) {
            dprintfx(D_ALWAYS, 0, "%s ERROR: nc \"%s\" not found in bp \"%s\" of zb_mach\n", fn, n.c_str(),
                     bp ? bp->id.c_str() : "");
            return 0;
        }
        nodeCards.push_back(at->second);
        nodeCardIds.push_back(n);
    }
    // Each I/O node belongs to one of the partition's node cards.
    for (int i = 0; i < src->io_nodes.size(); ++i) {
        const std::string io = src->io_nodes[i].c_str();
        cmZbIONode* found = nullptr;
        // Searches the cards already matched above, so the node cards have to be resolved before
        // the I/O nodes. The first card that has the id wins.
        for (cmZbNodeCard* n : nodeCards)
            for (auto& x : n->ioNodes)
                if (!found && x->id == io) found = x.get();
        if (!found) {
            dprintfx(D_ALWAYS, 0, "%s ERROR: IONode \"%s\" not found in NC \"%s\" of zb_mach\n", fn, io.c_str(),
                     nodeCards.empty() ? "" : nodeCards.back()->id.c_str());
            return 0;
        }
        ioNodes.push_back(found);
        ioNodeIds.push_back(io);
    }
    // The plain fields follow once every name has been found, so a failed lookup leaves the id,
    // state and owner as they were.
    id = src->name.c_str();
    state = src->state;
    connection = src->connection;
    owner = src->owner.c_str();
    bootImages[0] = src->mloader_image.c_str();
    description = "HELLO";
    small = src->small;
    cnodeCount = src->size;
    shape = ZbSize3D{src->shape.x, src->shape.y, src->shape.z};
    loadImages[0] = src->cnload_image.c_str();
    loadImages[1] = src->ioload_image.c_str();
    htcType = src->mode;
    initialized = true;
    return 1;
}

// ---- planning ---------------------------------------------------------------

void cmZbPartition::setWiring(const cmZbWiring& wx, const cmZbWiring& wy, const cmZbWiring& wz, bool split) {
    // Turns a wiring for each dimension into the partition's base partitions, wires and switch
    // connections. The lists are appended to, not cleared, so they should be empty when planning
    // starts. Without a machine or its grid nothing is added.
    if (!machine || !machine->BPs) return;
    const ZbSize3D& m = machine->machineSize();
    auto positions = [](const ZbBits& b) {
        std::vector<int> v;
        for (size_t i = 0; i < b.size(); ++i)
            if (b[i]) v.push_back(static_cast<int>(i));
        return v;
    };
    // The masks become lists of the chosen positions in each dimension, and the partition is the
    // product of the three. Masks with 2, 1 and 2 positions set give up to 4 base partitions.
    const std::vector<int> X = positions(wx.bp_mask), Y = positions(wy.bp_mask), Z = positions(wz.bp_mask);
    dprintfx(D_QUEUES, 0, "ZB: cmZbPartition::setWiring() wiringX = %s\n", wx.toString(false).c_str());
    dprintfx(D_QUEUES, 0, "ZB: cmZbPartition::setWiring() wiringY = %s\n", wy.toString(false).c_str());
    dprintfx(D_QUEUES, 0, "ZB: cmZbPartition::setWiring() wiringZ = %s\n", wz.toString(false).c_str());
    for (int x : X)
        for (int y : Y)
            for (int z : Z) {
                // The grid is stored flat with x running fastest. In a machine of 4 x 4 x 2 the
                // position (1, 2, 1) is at 1 + 4 * 2 + 16 * 1 = 25. An empty place in the grid is
                // skipped.
                cmZbBP* bp = (*machine->BPs)[x + m.x * y + m.x * m.y * z];
                if (!bp) continue;
                bps.push_back(bp);
                bpIds.push_back(bp->id);
            }
    // Extra split wires are asked for in the X dimension only; Y and Z keep the order that their
    // wiring gives.
    std::vector<int> xOrder;
    if (split) machine->wireOrderWithExtraSplitWires(wx, X, xOrder);
    else xOrder = wx.wireOrder;
    // Follows one line of wires in dimension d; a and b are its coordinates in the other two
    // dimensions, in the order x, y, z. Neighbours in the order are first joined through their
    // switch, then the wires themselves are recorded. Negative positions in the order are passed
    // over.
    auto walk = [&](int d, int a, int b, const std::vector<int>& order) {
        const std::vector<cmZbWire*>* line = machine->wireLine(d, a, b);
        if (!line) return;
        // The test is written as k + 1 < size because size - 1 would wrap around for an empty
        // order, which is unsigned.
        for (size_t k = 0; k + 1 < order.size(); ++k)
            if (order[k] >= 0 && order[k + 1] >= 0 && static_cast<size_t>(order[k + 1]) < line->size())
                updateSwitches((*line)[order[k]], (*line)[order[k + 1]]);
        for (int k : order)
            if (k >= 0 && static_cast<size_t>(k) < line->size()) {
                wires.push_back((*line)[k]);
                wireIds.push_back((*line)[k]->id);
            }
    };
    // A line in Z exists for each chosen pair of x and y, and likewise for the other dimensions
    // below. The sequence Z, Y, X fixes the order of wires and switchList, and with it the order
    // in which addPartitionSwitches() reports the switches.
    for (int x : X)
        for (int y : Y) walk(2, x, y, wz.wireOrder);
    for (int x : X)
        for (int z : Z) walk(1, x, z, wy.wireOrder);
    for (int y : Y)
        for (int z : Z) walk(0, y, z, xOrder);
    for (const Switch& s : switchList) {
        dprintfx(D_NEGOTIATE, 0, "ZB: cmZbPartition::setWiring() Switch id = %s bp_id = %s dim = %s\n", s.id.c_str(),
                 s.bpId.c_str(), s.dimension == 0 ? "X" : s.dimension == 1 ? "Y" : "Z");
        for (const cmZbPortConnection& c : s.connections)
            dprintfx(D_QUEUES, 0, "ZB: cmZbPartition::setWiring()   connection: from=%d to=%d\n", c.fromPort, c.toPort);
    }
}

void cmZbPartition::updateSwitches(cmZbWire* a, cmZbWire* b) {
    // Two wires in sequence need a connection only if the first ends at a switch and the second
    // starts from one. Where a wire ends at or starts from a base partition, the path passes no
    // switch and nothing is recorded.
    if (!a || !b || a->isToBP() || b->isFromBP() || !a->toSwitch) return;
    Switch* s = nullptr;
    for (Switch& x : switchList)
        if (x.id == a->toComponentId) s = &x;
    if (!s) {
        // The first connection through a switch creates its entry; later ones, for example from
        // other wires of the same line, are added to it. The pointer is taken after the insertion,
        // since growing the vector can move its elements.
        switchList.push_back(Switch{a->toSwitch->id, a->toSwitch->bpId, a->toSwitch->dimension, {}});
        s = &switchList.back();
    }
    cmZbPortConnection c;
    // From is the port where the second wire leaves the switch, to the port where the first one
    // enters. If a arrives at port 3 and b leaves from port 5, the connection is from 5 to 3.
    c.fromPort = b->fromPort;
    c.toPort = a->toPort;
    s->connections.push_back(c);
}

// Prepares a partition that is about to be planned here, with the images configured for the
// machine. Without a machine the images keep their values. The owner set here is not the one
// defined in the control system: addPartition() writes the user of the process there.
void cmZbPartition::setDefaultParameters() {
    owner = "root";
    state = RM_PARTITION_FREE;
    if (machine) {
        for (int i = 0; i < 4; ++i) bootImages[i] = machine->bootImages[i];
        for (int i = 0; i < 2; ++i) loadImages[i] = machine->loadImages[i];
        for (int i = 0; i < 3; ++i) linuxSmpImages[i] = machine->linuxSmpImages[i];
    }
    description = kQuorixDescription;
    htcType = ZB_HPC;
    qxCreated = true;
}

// ---- local tests --------------------------------------------------------------

bool cmZbPartition::isOnDrain(cmStep*) const {
    // One drained base partition is enough to put the whole partition on drain, and the search
    // ends at the first. Without a machine the answer is no.
    if (!machine) return false;
    for (cmZbBP* bp : bps)
        if (bp->drained) {
            dprintfx(D_QUEUES, 0, "ZB: BP \"%s\" of partition \"%s\" is on drain list\n", bp->id.c_str(), id.c_str());
            return true;
        }
    return false;
}

bool cmZbPartition::userExists(const std::string& name) const { return name == owner || contains(users, name); }

// Broader than userExists(): a free partition, or one with neither owner nor users, is open to
// everyone. setUser() relies on this to leave such partitions alone.
bool cmZbPartition::checkUser(const std::string& name) const {
    if ((owner.empty() && users.empty()) || state == RM_PARTITION_FREE) return true;
    return userExists(name);
}

bool cmZbPartition::isReusable() const {
    // All conditions must hold together: booted, no job of the control system, defined by this
    // program, not held by a step, not already given up for freeing, and in HPC mode.
    // destroyPartition() and removePartition() clear notFreed at their start, so a partition on
    // its way out is not offered again.
    return state == RM_PARTITION_READY && controlSystemJob.empty() && qxCreated && step == nullptr && notFreed &&
           htcType == ZB_HPC;
}

// Asks the control system for the current state without changing the cached one. If no record
// comes back, out is left untouched, which is why the callers preset it to -1, a value that is not
// taken for FREE.
bool cmZbPartition::readState(int& out) const {
    rm_partition* r = nullptr;
    int rc = zbApi().rm_get_partition_p(id.c_str(), &r);
    if (rc == 0 && r) rc = zbread::integer(r, RM_PartitionState, out);
    if (r) zbApi().rm_free_partition_p(r);
    return rc == 0;
}

// ---- the control system -----------------------------------------------------------

int cmZbPartition::addPartition(cmStep* s, int type) {
    // Defines the planned partition in the control system: plain data, components, id, and last
    // the boot mode. Defining does not boot it; that is createPartition(). On success the members
    // have been read back from the control system. The result is a ZbManager code, whereas the
    // helpers return 0 or 1.
    const ZbApi& api = zbApi();
    rm_partition* record = nullptr;
    int rc = api.rm_new_partition_p(&record);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to allocate new rm_partition, rc=%d\n", rc);
        return ZbManager::ERROR;
    }
    // Releases the record on the error paths. It must not be used after the record has been freed
    // near the end, where a failure returns the error directly.
    auto fail = [&]() {
        api.rm_free_partition_p(record);
        return ZbManager::ERROR;
    };
    std::string me = processUser();
    int conn = connection;
    std::string desc = kQuorixDescription;
    // Failures are counted and tested once after the last field, so a single message covers them
    // and no partition is added with incomplete data.
    int sum = api.rm_set_data_p(record, RM_PartitionOwner, me.data()) != 0;
    sum += api.rm_set_data_p(record, RM_PartitionConnection, &conn) != 0;
    // The Linux-SMP mode boots its own three images, and cannot without them.
    std::string images[3] = {bootImages[0], loadImages[0], loadImages[1]};
    if (type == ZB_LINUX_SMP) {
        if (!allNamed(linuxSmpImages)) {
            dprintfx(D_ALWAYS, 0, "ZB: %s: The bridge configuration file does not contain all required parameter.\n",
                     kAdd);
            return fail();
        }
        for (int i = 0; i < 3; ++i) images[i] = linuxSmpImages[i];
    }
    sum += api.rm_set_data_p(record, RM_PartitionBootImage, images[0].data()) != 0;
    sum += api.rm_set_data_p(record, RM_PartitionLoadImage1, images[1].data()) != 0;
    sum += api.rm_set_data_p(record, RM_PartitionLoadImage2, images[2].data()) != 0;
    sum += api.rm_set_data_p(record, RM_PartitionDescription, desc.data()) != 0;
    if (sum != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: failure setting partition data\n", kAdd);
        return fail();
    }
    if (addPartitionBPs(record) != 0) return fail();
    // A small partition lies within one base partition and is described by node cards, so no
    // switches are written for it.
    if (!small && addPartitionSwitches(record) != 0) return fail();

    // A duplicate id is tried again with a fresh one; ten in a row leave
    // nothing defined.
    bool added = false;
    std::string tryId = id;
    // The first attempt uses the planned id and the other nine use generated ones. The same record
    // serves them all, with just the id overwritten. Errors other than a duplicate end the loop at
    // once, since a new id would not help.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0) tryId = generatePartitionID();
        rc = api.rm_set_data_p(record, RM_PartitionID, tryId.data());
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to set partition ID to %s, rc=%d\n", tryId.c_str(), rc);
            return fail();
        }
        rc = api.rm_add_partition_p(record);
        if (rc == 0) {
            added = true;
            break;
        }
        if (rc != RM_DUPLICATE) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to add new rm_partition, rc=%d\n", rc);
            return fail();
        }
        dprintfx(0, D2_ZB_DETAIL, "ZB: PT: partition ID %s is a duplicate, num_retries=%d\n", tryId.c_str(),
                 9 - attempt);
    }
    if (!added) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - partition not added: 10 partition IDs in a row were duplicates\n");
        return fail();
    }
    // From here on the definition is this object's own, which allows createPartition() to remove
    // it if booting fails.
    definedHere = true;
    std::string readId, readOwner;
    zbread::text(record, RM_PartitionID, readId);
    zbread::text(record, RM_PartitionOwner, readOwner);
    // The id is read back because a retry may have replaced it. The later calls address the
    // partition by id, so the member has to be corrected before the boot mode is set and the data
    // are loaded.
    if (!readId.empty() && readId != id) {
        dprintfx(D_ALWAYS, 0, "QX: ZB: Step %s: partition ID: new=%s old=%s\n", s ? s->id.c_str() : "-",
                 readId.c_str(), id.c_str());
        id = readId;
    }
    dprintfx(D_QUEUES, 0, "ZB: PT: Partition %s owned by %s added to the database\n", id.c_str(), readOwner.c_str());
    if (type >= ZB_SMP && type <= ZB_LINUX_SMP) {
        // The modify call works on a partition that exists under its id, so the mode can only be
        // set after the add. HPC needs no call, having no letter.
        rc = api.rm_modify_partition_p(id.c_str(), RM_MODIFY_BOOT_OPTIONS, bootLetter(type));
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to set HTC boot mode to partition %s, rc=%d\n", id.c_str(), rc);
            return fail();
        }
        htcType = type;
    } else if (type != ZB_HPC && type != 5) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - The partition type %d is invalid.\n", type);
    }
    // The record is no longer needed: loadResources() fetches one of its own and fills the lists
    // from it, so they show what the control system has rather than the plan.
    api.rm_free_partition_p(record);
    if (loadResources() != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to load resources for new partition\n");
        return ZbManager::ERROR;
    }
    return ZbManager::OK;
}

// Writes the base partitions and, for a small partition, its node cards into the record. Returns 0
// or 1 and never frees the partition record, which stays with addPartition().
int cmZbPartition::addPartitionBPs(rm_partition* record) {
    const ZbApi& api = zbApi();
    int n = static_cast<int>(bpIds.size());
    int sum = api.rm_set_data_p(record, RM_PartitionBPNum, &n) != 0;
    for (int i = 0; i < n; ++i) {
        rm_BP* b = nullptr;
        int rc = api.rm_new_BP_p(&b);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to allocate new rm_bp, rc=%d\n", rc);
            if (b) api.rm_free_BP_p(b);
            return 1;
        }
        sum += api.rm_set_data_p(b, RM_BPID, bpIds[i].data()) != 0;
        dprintfx(D_QUEUES, 0, "ZB: PT: BP: Adding BP=%s to partition\n", bpIds[i].c_str());
        // The first element and the following ones are set through different fields, so the
        // elements must be written in list order and after their number.
        sum += api.rm_set_data_p(record, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, b) != 0;
        api.rm_free_BP_p(b);
        if (sum != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: failure setting BP data\n", kAddBPs);
            return 1;
        }
    }
    if (small == 1) {
        int one = 1, cards = static_cast<int>(nodeCardIds.size());
        sum += api.rm_set_data_p(record, RM_PartitionSmall, &one) != 0;
        sum += api.rm_set_data_p(record, RM_PartitionNodeCardNum, &cards) != 0;
        for (int i = 0; i < cards; ++i) {
            rm_nodecard* c = nullptr;
            int rc = api.rm_new_nodecard_p(&c);
            if (rc != 0) {
                dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to allocate new rm_nodecard, rc=%d\n", rc);
                return 1;
            }
            // A partition of 16 nodes uses only part of its single node card, so it must name the
            // I/O node it wants. With more nodes or cards the cards are given without I/O nodes.
            // The loop index is 0 here, so the first I/O node is the one written.
            if (cnodeCount == 16 && cards == 1 && i < static_cast<int>(ioNodeIds.size())) {
                rm_ionode* io = nullptr;
                rc = api.rm_new_ionode_p(&io);
                if (rc != 0) {
                    dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to allocate new rm_ionode, rc=%d\n", rc);
                    api.rm_free_nodecard_p(c);
                    return 1;
                }
                sum += api.rm_set_data_p(io, RM_IONodeID, ioNodeIds[i].data()) != 0;
                dprintfx(D_QUEUES, 0, "ZB: PT: ION: Adding ION=%s to partition\n", ioNodeIds[i].c_str());
                sum += api.rm_set_data_p(c, RM_NodeCardIONodeNum, &one) != 0;
                sum += api.rm_set_data_p(c, RM_NodeCardFirstIONode, io) != 0;
                api.rm_free_ionode_p(io);
                if (sum != 0) {
                    dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: failure setting I/O node data for 16way partition\n", kAddBPs);
                    api.rm_free_nodecard_p(c);
                    return 1;
                }
            }
            sum += api.rm_set_data_p(c, RM_NodeCardID, nodeCardIds[i].data()) != 0;
            sum += api.rm_set_data_p(record, i == 0 ? RM_PartitionFirstNodeCard : RM_PartitionNextNodeCard, c) != 0;
            api.rm_free_nodecard_p(c);
            if (sum != 0) {
                dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: failure setting nodecard data\n", kAddBPs);
                return 1;
            }
        }
    }
    return 0;
}

// Writes the switches with their port pairs, as updateSwitches() gathered them, into the record.
// Here too the number comes before the elements, and the first element has its own field. Returns
// 0 or 1 and leaves the partition record to the caller.
int cmZbPartition::addPartitionSwitches(rm_partition* record) {
    const ZbApi& api = zbApi();
    int n = static_cast<int>(switchList.size());
    int sum = api.rm_set_data_p(record, RM_PartitionSwitchNum, &n) != 0;
    for (int i = 0; i < n; ++i) {
        rm_switch* s = nullptr;
        int rc = api.rm_new_switch_p(&s);
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to allocate new rm_switch, rc=%d\n", rc);
            if (s) api.rm_free_switch_p(s);
            return 1;
        }
        Switch& sw = switchList[i];
        int count = static_cast<int>(sw.connections.size());
        sum += api.rm_set_data_p(s, RM_SwitchID, sw.id.data()) != 0;
        sum += api.rm_set_data_p(s, RM_SwitchConnNum, &count) != 0;
        for (int k = 0; k < count; ++k) {
            // A connection is passed as two integers, from port first and to port second; swapping
            // them would describe the opposite path through the switch.
            int pair[2] = {sw.connections[k].fromPort, sw.connections[k].toPort};
            sum += api.rm_set_data_p(s, k == 0 ? RM_SwitchFirstConnection : RM_SwitchNextConnection, pair) != 0;
        }
        sum += api.rm_set_data_p(record, i == 0 ? RM_PartitionFirstSwitch : RM_PartitionNextSwitch, s) != 0;
        api.rm_free_switch_p(s);
        if (sum != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: failure setting switch data\n", kAddSwitches);
            return 1;
        }
    }
    return 0;
}

// Boots the partition by its id, so it must already be defined. The cached state is not advanced
// here; a caller that needs the new state has to read it.
int cmZbPartition::createPartition() {
    dprintfx(D_QUEUES, 0, "ZB: PT: Creating partition %s.\n", id.c_str());
    int rc = zbApi().pm_create_partition_p(id.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - pm_create_partition failed for partition %s, rc=%d\n", id.c_str(), rc);
        // Only a definition this partition made is taken back: an
        // administrator's partition stays as it was.
        if (definedHere) {
            zbApi().rm_remove_partition_p(id.c_str());
            definedHere = false;
            inDatabase = false;
        }
        return ZbManager::ERROR;
    }
    return ZbManager::OK;
}

// Frees the partition but keeps its definition, in contrast to removePartition(). notFreed is
// cleared first, so even a failed attempt takes the partition out of isReusable().
int cmZbPartition::destroyPartition() {
    notFreed = false;
    int cs = -1;
    // The call is skipped only when the cached state and the one just read both say free. If the
    // state cannot be read, or the two differ, the partition is destroyed to be sure.
    if (readState(cs) && state == RM_PARTITION_FREE && cs == RM_PARTITION_FREE) {
        dprintfx(D_QUEUES, 0, "ZB: PT: Partition %s is already free, no need to be destroyed.\n", id.c_str());
        return ZbManager::OK;
    }
    int rc = zbApi().pm_destroy_partition_p(id.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - pm_destroy_partition failed for partition %s, rc=%d\n", id.c_str(), rc);
        return ZbManager::ERROR;
    }
    dprintfx(D_QUEUES, 0, "ZB: PT: Partition %s has been destroyed.\n", id.c_str());
    return ZbManager::OK;
}

// Deletes the definition from the control system, not just the booted state. The object itself
// lives on until its references are released.
int cmZbPartition::removePartition() {
    notFreed = false;
    int rc = zbApi().rm_remove_partition_p(id.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - rm_remove_partition failed for partition %s, rc=%d\n", id.c_str(), rc);
        return ZbManager::ERROR;
    }
    dprintfx(D_QUEUES, 0, "ZB: PT: Partition %s has been removed.\n", id.c_str());
    return ZbManager::OK;
}

// Changes the boot mode of a defined partition. Both the cached and the current state must be
// free, and an unreadable state is refused as well. HPC is not accepted, since the allowed range
// starts at ZB_SMP.
int cmZbPartition::setPartitionTypeForHTC(int type) {
    int cs = -1;
    if (!readState(cs) || state != RM_PARTITION_FREE || cs != RM_PARTITION_FREE) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Partition %s is not in FREE state\n", id.c_str());
        return ZbManager::ERROR;
    }
    if (type < ZB_SMP || type > ZB_LINUX_SMP) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - The partition type value is invalid\n");
        return ZbManager::ERROR;
    }
    htcType = type;
    if (zbApi().rm_modify_partition_p(id.c_str(), RM_MODIFY_BOOT_OPTIONS, bootLetter(type)) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to set partition type for partition %s\n", id.c_str());
        return ZbManager::ERROR;
    }
    dprintfx(D_ALWAYS, 0, "ZB: Set partition type for partition %s successfully\n", id.c_str());
    return ZbManager::OK;
}

// Sets the three images that suit the partition's boot mode. The mode is taken from the control
// system rather than from htcType, so it follows the option that is really set there.
int cmZbPartition::SetImageForHTC() {
    static const char* const fn = "ZbManager::return_codes cmZbPartition::SetImageForHTC()";
    const ZbApi& api = zbApi();
    rm_partition* r = nullptr;
    int rc = api.rm_get_partition_p(id.c_str(), &r);
    if (rc != 0 || !r) {
        dprintfx(D_ALWAYS, 0,
                 "ZB: ERROR in %s: Unable to read partition data from database (rm_get_partition(%s) rmrc=%d)\n", fn,
                 id.c_str(), rc);
        if (r) api.rm_free_partition_p(r);
        return ZbManager::ERROR;
    }
    std::string option;
    rc = zbread::text(r, RM_PartitionBootOptions, option);
    api.rm_free_partition_p(r);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: %s: The rm_get_data_p can not get the partition boot option.\n", fn);
        return ZbManager::ERROR;
    }
    const bool linuxSmp = option == "l" || option == "L";
    std::string images[3];
    if (linuxSmp) {
        // Stands in for the images when there is no machine: the empty names fail the test below,
        // and the method returns an error instead of following a null pointer.
        const std::string none[3];
        const std::string* from = machine ? machine->linuxSmpImages : none;
        if (!allNamed(from)) {
            dprintfx(D_ALWAYS, 0, "ZB: %s: The bridge configuration file does not contain all required parameter.\n",
                     fn);
            return ZbManager::ERROR;
        }
        for (int i = 0; i < 3; ++i) images[i] = from[i];
    } else if (machine) {
        images[0] = machine->bootImages[0];
        images[1] = machine->loadImages[0];
        images[2] = machine->loadImages[1];
    }
    // The three changes are separate calls and all are tried, even after one has failed. An error
    // can therefore leave some of the new images in place in the control system.
    int sum = api.rm_modify_partition_p(id.c_str(), RM_MODIFY_BOOT_IMAGE, images[0].c_str()) != 0;
    sum += api.rm_modify_partition_p(id.c_str(), RM_MODIFY_LOAD_IMAGE1, images[1].c_str()) != 0;
    sum += api.rm_modify_partition_p(id.c_str(), RM_MODIFY_LOAD_IMAGE2, images[2].c_str()) != 0;
    if (sum != 0) {
        if (linuxSmp)
            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: failure setting partition boot images for LINUX_SMP mode.\n", fn);
        else
            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: failure setting partition boot images for HTC mode\n", fn);
        return ZbManager::ERROR;
    }
    // The cached images change only after all three calls have succeeded.
    bootImages[0] = images[0];
    loadImages[0] = images[1];
    loadImages[1] = images[2];
    return ZbManager::OK;
}

// The cached owner follows the control system and is kept when the call fails. userExists() and
// checkUser() then judge by the new name.
int cmZbPartition::setOwner(const std::string& name) {
    if (zbApi().rm_modify_partition_p(id.c_str(), RM_MODIFY_OWNER, name.c_str()) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: failure setting partition owner\n",
                 "ZbManager::return_codes cmZbPartition::setOwner(const String&)");
        return ZbManager::ERROR;
    }
    owner = name;
    return ZbManager::OK;
}

// Adds a user beside those already there. It asks userExists() and not checkUser(), so the user is
// registered on a free partition too, where setUser() would do nothing.
int cmZbPartition::addUser(const std::string& name) {
    if (userExists(name)) return ZbManager::OK;
    dprintfx(D_QUEUES, 0, "ZB: PT: Adding user %s to partition %s.\n", name.c_str(), id.c_str());
    int rc = zbApi().rm_add_part_user_p(id.c_str(), name.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", name.c_str(),
                 id.c_str(), rc);
        return ZbManager::ERROR;
    }
    users.push_back(name);
    return ZbManager::OK;
}

// Makes the named user the only one listed, unless checkUser() already lets the name in; then
// neither the list nor the control system changes. The owner is left as it is.
int cmZbPartition::setUser(const std::string& name) {
    if (checkUser(name)) return ZbManager::OK;
    for (const std::string& u : users) {
        dprintfx(D_QUEUES, 0, "ZB: PT: Removing user %s from partition %s.\n", u.c_str(), id.c_str());
        int rc = zbApi().rm_remove_part_user_p(id.c_str(), u.c_str());
        // A failed removal is logged and does not stop the loop, so the new user is still added.
        if (rc != 0)
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n", u.c_str(),
                     id.c_str(), rc);
    }
    dprintfx(D_QUEUES, 0, "ZB: PT: Adding user %s to partition %s.\n", name.c_str(), id.c_str());
    int rc = zbApi().rm_add_part_user_p(id.c_str(), name.c_str());
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - rm_add_part_user failed for user %s partition %s, rc=%d\n", name.c_str(),
                 id.c_str(), rc);
        return ZbManager::ERROR;
    }
    users.assign(1, name);
    return ZbManager::OK;
}

// Removes the users that the control system lists, not the cached ones, so users added by others
// go too. The first failed removal ends it with an error, and the cached list is emptied only when
// every removal has worked.
int cmZbPartition::ClearUsers() {
    rm_partition* r = nullptr;
    int count = 0;
    if (zbApi().rm_get_partition_p(id.c_str(), &r) != 0 || !r || zbread::integer(r, RM_PartitionUsersNum, count) != 0) {
        if (r) zbApi().rm_free_partition_p(r);
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - cannot read the users of partition %s\n", id.c_str());
        return ZbManager::ERROR;
    }
    // The names are copied out first, so the record can be freed before the users are removed and
    // need not be tracked on the error path.
    std::vector<std::string> listed;
    for (int i = 0; i < count; ++i) {
        std::string u;
        if (zbread::text(r, i == 0 ? RM_PartitionFirstUser : RM_PartitionNextUser, u) != 0) break;
        listed.push_back(u);
    }
    zbApi().rm_free_partition_p(r);
    for (const std::string& u : listed) {
        dprintfx(D_QUEUES, 0, "ZB: PT: Removing user %s from partition %s.\n", u.c_str(), id.c_str());
        int rc = zbApi().rm_remove_part_user_p(id.c_str(), u.c_str());
        if (rc != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - rm_remove_part_user failed for user %s partition %s, rc=%d\n", u.c_str(),
                     id.c_str(), rc);
            return ZbManager::ERROR;
        }
    }
    users.clear();
    return ZbManager::OK;
}

// ---- reuse data ---------------------------------------------------------------

void cmZbPartition::update_reuse_weights() {
    // Marks the partition's components with its own weight, for compute_reuse_weight_vector() of
    // other partitions to find. A small partition marks just its node cards, because its base
    // partition is shared with others.
    if (small) {
        for (cmZbNodeCard* c : nodeCards) c->reuseWeight = reuseWeight;
        return;
    }
    for (cmZbBP* b : bps) b->reuseWeight = reuseWeight;
    for (cmZbWire* w : wires) w->reuseWeight = reuseWeight;
}

// Collects the distinct weights of the components this partition would take, and the holders of
// those with weight 1 and 2. It reads the marks left by update_reuse_weights(), so those must be
// up to date. A partition of whole base partitions also looks at their node cards, where small
// partitions leave their marks; a small one looks at its own cards.
void cmZbPartition::compute_reuse_weight_vector() {
    reuseWeights.clear();
    weight1Partitions.clear();
    weight2Partitions.clear();
    for (cmZbBP* b : bps) {
        reuse_weight_vector_insert(b->reuseWeight, b->currentPartitionId);
        if (!small)
            for (auto& c : b->nodeCards) reuse_weight_vector_insert(c->reuseWeight, c->currentPartitionId);
    }
    for (cmZbWire* w : wires) reuse_weight_vector_insert(w->reuseWeight, w->currentPartitionId);
    for (cmZbNodeCard* c : nodeCards) reuse_weight_vector_insert(c->reuseWeight, c->currentPartitionId);
}

void cmZbPartition::reuse_weight_vector_insert(int w, const std::string& holder) {
    // Weight 0 means that no reuse is at stake, so the component leaves no trace in the vector.
    if (w == 0) return;
    // Holders are counted once, however many components they have: a partition holding five of the
    // wires adds one name.
    if (w == 1 && !contains(weight1Partitions, holder)) weight1Partitions.push_back(holder);
    if (w == 2 && !contains(weight2Partitions, holder)) weight2Partitions.push_back(holder);
    // Keeps the vector ascending and free of duplicates: inserting 2, 1 and 2 gives {1, 2}. The
    // comparison below relies on both properties.
    auto it = std::lower_bound(reuseWeights.begin(), reuseWeights.end(), w);
    if (it == reuseWeights.end() || *it != w) reuseWeights.insert(it, w);
}

// Tells whether this partition's vector is the greater one, that is, whether taking it would
// disturb more. Equal vectors with equal holder counts give false both ways. Both sides need
// compute_reuse_weight_vector() to have run first.
bool cmZbPartition::compare_reuse_weight_vector(const cmZbPartition* other) const {
    const std::vector<int>& a = reuseWeights;
    const std::vector<int>& b = other->reuseWeights;
    const size_t n = a.size(), m = b.size();
    // An empty vector is below every filled one, and two empty ones give false.
    if (n == 0 || m == 0) return n > m;
    // Compares from the largest weight down. For {1, 3} against {2, 3} the 3s tie, then 1 against
    // 2 decides, and the result is false.
    for (size_t i = 0; i < std::min(n, m); ++i)
        if (a[n - 1 - i] != b[m - 1 - i]) return a[n - 1 - i] > b[m - 1 - i];
    // One vector is the tail of the other here, and the longer one counts as greater: {1, 2} is
    // above {2}.
    if (n != m) return n > m;
    // The vectors are equal from here on, so the number of holders decides. With a single weight
    // other than 1 or 2 no holders are counted, and the result is a tie.
    if (n == 1) {
        if (a[0] == 1) return weight1Partitions.size() > other->weight1Partitions.size();
        if (a[0] == 2) return 10000 * weight2Partitions.size() > 10000 * other->weight2Partitions.size();
        return false;
    }
    // A holder of weight 2 counts as much as 10000 of weight 1, so the weight 2 holders decide
    // first in practice. With three of weight 1 and one of weight 2, x is 10003; against one and
    // two, y is 20001, and the result is false. Positive weights 1 and 2 can stand only in the
    // first two places of the sorted vector.
    unsigned long x = 0, y = 0;
    if (a[0] == 1 || a[1] == 1) {
        x = weight1Partitions.size();
        y = other->weight1Partitions.size();
    }
    if (a[0] == 2 || a[1] == 2) {
        x += 10000 * weight2Partitions.size();
        y += 10000 * other->weight2Partitions.size();
    }
    return x > y;
}

// Text for the log: weights 1 and 2 with one holder of weight 2 and three of weight 1 read {1,
// 2},|W2|=1,|W1|=3.
std::string cmZbPartition::reuse_weight_vector_string() const {
    std::string s = "{";
    for (size_t i = 0; i < reuseWeights.size(); ++i) s += (i ? ", " : "") + std::to_string(reuseWeights[i]);
    return s + "},|W2|=" + std::to_string(weight2Partitions.size()) + ",|W1|=" + std::to_string(weight1Partitions.size());
}

// Names the partitions whose marked components this one would take, each once. It appends to out
// without clearing it, so a caller can gather the holders for several partitions. It visits the
// same elements as compute_reuse_weight_vector(), and the two should stay in step.
void cmZbPartition::get_interfering_partitions(std::vector<std::string>& out) const {
    auto add = [&](const std::string& holder) {
        if (!contains(out, holder)) out.push_back(holder);
    };
    for (cmZbBP* b : bps) {
        if (b->reuseWeight > 0) {
            dprintfx(D_QUEUES, 0, "ZB: add interfering part %s for BP %s\n", b->currentPartitionId.c_str(), b->id.c_str());
            add(b->currentPartitionId);
        }
        // Small partitions hold node cards inside a base partition, so a partition taking the base
        // partition whole must look at its cards as well. A small partition skips this, as its
        // neighbours' cards do not concern it; its own come last.
        if (!small)
            for (auto& c : b->nodeCards)
                if (c->reuseWeight > 0) {
                    dprintfx(D_QUEUES, 0, "ZB: add interfering part %s for NC %s of BP %s\n",
                             c->currentPartitionId.c_str(), c->id.c_str(), b->id.c_str());
                    add(c->currentPartitionId);
                }
    }
    for (cmZbWire* w : wires)
        if (w->reuseWeight > 0) {
            dprintfx(D_QUEUES, 0, "ZB: add interfering part %s for Wire %s\n", w->currentPartitionId.c_str(), w->id.c_str());
            add(w->currentPartitionId);
        }
    for (cmZbNodeCard* c : nodeCards)
        if (c->reuseWeight > 0) {
            dprintfx(D_QUEUES, 0, "ZB: add interfering part %s for NC %s\n", c->currentPartitionId.c_str(), c->id.c_str());
            add(c->currentPartitionId);
        }
    for (size_t i = 0; i < out.size(); ++i)
        dprintfx(D_QUEUES, 0, "ZB: interfering_partition[%d]=%s\n", static_cast<int>(i), out[i].c_str());
}

// ---- the routed form ------------------------------------------------------------

ZbPartition* cmZbPartition::routed() const {
    // Builds a new routed partition on the heap and returns it; this object keeps no pointer to
    // it, so it is the caller's to release. The components go over by name, since pointers into
    // the machine's model mean nothing to a receiver.
    auto* p = new ZbPartition;
    p->name = id.c_str();
    for (const std::string& s : bpIds) p->bps.insert(string(s.c_str()));
    for (const std::string& s : nodeCardIds) p->node_cards.insert(string(s.c_str()));
    for (const std::string& s : ioNodeIds) p->io_nodes.insert(string(s.c_str()));
    for (const std::string& s : wireIds) p->wires.insert(string(s.c_str()));
    for (const std::string& s : users) p->users.insert(string(s.c_str()));
    for (const Switch& s : switchList) {
        // Each switch and each of its connections is a separate heap object that is handed to the
        // routed lists by pointer.
        auto* z = new ZbSwitch;
        z->id = s.id.c_str();
        z->base_partition = s.bpId.c_str();
        z->dimension = s.dimension;
        for (const cmZbPortConnection& c : s.connections) {
            auto* pc = new ZbPortConnection;
            pc->from_port = c.fromPort;
            pc->to_port = c.toPort;
            pc->partition = c.partitionId.c_str();
            pc->partition_state = c.partitionState;
            z->port_connections.insert_last(pc);
        }
        p->switches.insert_last(z);
    }
    p->connection = connection;
    p->size = cnodeCount;
    p->owner = owner.c_str();
    p->description = description.c_str();
    p->state = state;
    p->shape = Size3D(shape.x, shape.y, shape.z);
    p->small = small;
    p->mode = htcType;
    p->io_node_count = ioNodeCount;
    // The image fields pair up as in initializeFromZbPartition(): boot image with mloader, first
    // load image with cnload, second with ioload. Both methods have to keep the same pairing.
    p->mloader_image = bootImages[0].c_str();
    p->cnload_image = loadImages[0].c_str();
    p->ioload_image = loadImages[1].c_str();
    return p;
}
