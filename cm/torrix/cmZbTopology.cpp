// The wiring tables of the Torrix machine: links between its elements, the
// order of the base partitions along the cabling and the wire lines.
#include <algorithm>

#include "cm/torrix/cmZbMachine.h"
#include "log/Log.h"

namespace {
// Turns the configured switches and wires into a graph, reorders the base partitions to follow it
// and files the wires by line. allocDataStructures makes the tables first; setupDataStructures
// then links the elements, searches each dimension for a closed cycle of switches and moves the
// BPs into the order found. The wire lines come after that, because they are keyed by the new
// positions. BPs, rmToQXloc and each BP's orderedLocation describe one placement, so a change to
// one has to be matched in the others.
constexpr unsigned D2_ZB_MODEL = 0x100;
const char* const kDimLetter[] = {"X", "Y", "Z"};
}  // namespace

// Returns 1 and allocates nothing while any of the three checked tables still exists. A use other
// than 1 gets just the BP table and the location map, and setupDataStructures does nothing for
// such a use.
int cmZbMachine::allocDataStructures(int use) {
    dprintfx(D_ALWAYS, 0, "QX: ZB: cmZbMachine::allocDataStructures() of ZB machine start\n");
    if (BPs || rmToQXloc || sizeToShapes) {
        dprintfx(D_ALWAYS, 0,
                 "ZB: ERROR - BPs or rmToQXloc or sizeToShapes not NULL. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    int n = size_.x * size_.y * size_.z;
    BPs = std::make_unique<std::vector<cmZbBP*>>(n, nullptr);
    rmToQXloc = std::make_unique<std::vector<int>>(n);
    // Starts as the identity map; applyBPOrder rewrites an entry when it places the BP of that
    // location.
    for (int i = 0; i < n; ++i) (*rmToQXloc)[i] = i;
    if (use == 1) {
        // The extra entry makes n itself a valid index, so sizes 0 to n each have a slot.
        sizeToShapes = std::make_unique<std::vector<std::vector<ZbSize3D>>>(n + 1);
        for (int c = 0; c < 2; ++c)
            for (int d = 0; d < 3; ++d) sizeToWirings[c][d] = std::make_unique<std::vector<std::vector<cmZbWiring>>>(size_[d]);
        // One entry per line of the dimension, numbered as in lineOf. A 4x3x2 machine has 3*2=6 X
        // lines, 4*2=8 Y lines and 4*3=12 Z lines.
        wireIndexToWire[0] = std::make_unique<std::vector<std::vector<cmZbWire*>>>(size_.y * size_.z);
        wireIndexToWire[1] = std::make_unique<std::vector<std::vector<cmZbWire*>>>(size_.x * size_.z);
        wireIndexToWire[2] = std::make_unique<std::vector<std::vector<cmZbWire*>>>(size_.x * size_.y);
    }
    dprintfx(D_ALWAYS, 0, "QX: ZB: cmZbMachine::allocDataStructures() of ZB machine end\n");
    return 0;
}

// The order of the steps matters: the cycle search follows the links made by wireBPsAndSwitches,
// and computeWireIndices reads the orderedLocation that the ordering step sets.
int cmZbMachine::setupDataStructures(int use) {
    if (use != 1) return 0;
    dprintfx(D_ALWAYS, 0, "QX: ZB: cmZbMachine::setupDataStructures() of ZB machine start\n");
    int rc = wireBPsAndSwitches();
    if (rc != 0) return rc;
    orderBPsRelativeToTopology();
    computeSizeToShapes();
    computeWireIndices();
    computeSizeToWirings();
    dprintfx(D_ALWAYS, 0, "QX: ZB: cmZbMachine::setupDataStructures() of ZB machine end\n");
    return 0;
}

// Resolves the textual ids to pointers and records each link at both ends. Returns 1 for an
// unknown id and 4 for a forbidden connection. The lists are appended to, so running it twice over
// the same elements would enter each link twice.
int cmZbMachine::wireBPsAndSwitches() {
    for (auto& s : switches_) {
        cmZbBP* bp = findBP(s->bpId);
        if (!bp) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - bp %s assigned to switch %s is not found in bp hash.\n",
                     s->bpId.c_str(), s->id.c_str());
            return 1;
        }
        s->bp = bp;
        bp->switches.push_back(s.get());
        dprintfx(0, D2_ZB_MODEL, "ZB: wireBPsAndSwitches() switch %s assigned to BP %s\n", s->id.c_str(),
                 bp->id.c_str());
    }
    for (auto& w : wires_) {
        auto sw = [&](const std::string& id) -> cmZbSwitch* {
            auto it = switchTable_.find(id);
            return it == switchTable_.end() ? nullptr : it->second;
        };
        // Switches are looked up before BPs, so exactly one of fs and fb is set once the check
        // below has passed, and an id known to both tables counts as a switch.
        cmZbSwitch* fs = sw(w->fromComponentId);
        cmZbBP* fb = fs ? nullptr : findBP(w->fromComponentId);
        if (!fs && !fb) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - wire's %s fromComponentId %s is not found in bp/switch hash.\n",
                     w->id.c_str(), w->fromComponentId.c_str());
            return 1;
        }
        cmZbSwitch* ts = sw(w->toComponentId);
        cmZbBP* tb = ts ? nullptr : findBP(w->toComponentId);
        if (!ts && !tb) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - wire's %s toComponentId %s is not found in bp/switch hash.\n",
                     w->id.c_str(), w->toComponentId.c_str());
            return 1;
        }
        // This keeps the cycle search inside one dimension: starting from a switch of dim, the
        // switch-to-switch wires can reach no other dimension.
        if (fs && ts && fs->dimension != ts->dimension) {
            dprintfx(D_ALWAYS, 0,
                     "ZB: ERROR - Inconsistent data. Wire %s connects switch=%s dim=%d to switch=%s dim=%d of "
                     "different dimensions.\n",
                     w->id.c_str(), fs->id.c_str(), fs->dimension, ts->id.c_str(), ts->dimension);
            return 4;
        }
        if (fb && tb) {
            dprintfx(D_ALWAYS, 0,
                     "ZB: ERROR - Inconsistent data. Wire %s connects BP %s to BP %s. Illegal to connect two BPs.\n",
                     w->id.c_str(), fb->id.c_str(), tb->id.c_str());
            return 4;
        }
        w->fromSwitch = fs;
        w->fromBP = fb;
        if (fs) fs->outgoingWires.push_back(w.get());
        else fb->outgoingWires.push_back(w.get());
        w->toSwitch = ts;
        w->toBP = tb;
        if (ts) ts->incomingWires.push_back(w.get());
        else tb->incomingWires.push_back(w.get());
        dprintfx(0, D2_ZB_MODEL, "ZB: wireBPsAndSwitches() wire %s goes from %s %s to %s %s\n", w->id.c_str(),
                 fs ? "switch" : "BP", w->fromComponentId.c_str(), ts ? "switch" : "BP", w->toComponentId.c_str());
    }
    return 0;
}

int cmZbMachine::orderBPsRelativeToTopology() {
    orderBPsRelativeToTopology(ZB_DIM_X);
    orderBPsRelativeToTopology(ZB_DIM_Y);
    orderBPsRelativeToTopology(ZB_DIM_Z);
    printBPOrders();
    return 0;
}

// Finds the order of the switches along dim and applies it to the BPs. A failed search returns
// before applyBPOrder, so the BP table keeps its former order.
int cmZbMachine::orderBPsRelativeToTopology(int dim) {
    int n = size_[dim];
    std::vector<cmZbSwitch*> sw(n, nullptr);
    int rc;
    if (dim == ZB_DIM_X) {
        rc = computeBPOrderXOrder(dim, n, sw.data());
        // Without a valid split-wire layout, X falls back to the plain cycle order. The search
        // restarts at depth -1 and fills sw again from the origin.
        if (rc != 0) rc = computeBPOrderCycle(dim, n, sw.data(), -1);
    } else {
        rc = computeBPOrderCycle(dim, n, sw.data(), -1);
    }
    if (rc != 0) return rc;
    dprintfx(D_ALWAYS, 0, "QX: ZB: orderBPsRelativeToTopology dim=%d dim_size=%d\n", dim, n);
    for (cmZbSwitch* s : sw) dprintfx(D_ALWAYS, 0, "QX: ZB: switch=%s bp=%s\n", s->id.c_str(), s->bp->id.c_str());
    return applyBPOrder(sw.data(), dim);
}

bool cmZbMachine::SWinSWs(const cmZbSwitch* s, cmZbSwitch* const* begin, cmZbSwitch* const* end) {
    return std::find(begin, end, s) != end;
}

// Depth-first search with backtracking for a cycle through n different switches. Depth -1 starts
// it at the origin BP; at other depths sw[0] to sw[depth] hold the path so far. Returns 0 with the
// full cycle in sw, or 1 when no continuation closes.
int cmZbMachine::computeBPOrderCycle(int dim, int n, cmZbSwitch** sw, int depth) {
    if (depth == -1) {
        cmZbBP* origin = BPs ? (*BPs)[0] : nullptr;
        sw[0] = origin ? origin->getSwitch(dim) : nullptr;
        // The origin must have a switch of every dimension; without one there is no order.
        if (!sw[0]) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - the BP at position 0x0x0 has no switch of dimension %d\n", dim);
            return 1;
        }
        depth = 0;
    }
    // A path of full length counts only if it closes: with n=4, A B C D is accepted when D has a
    // wire back to A. A single switch needs no wire.
    if (depth == n - 1) {
        if (n == 1) return 0;
        for (cmZbWire* w : sw[depth]->outgoingWires)
            if (w->toSwitch && w->toSwitch == sw[0]) return 0;
        return 1;
    }
    for (cmZbWire* w : sw[depth]->outgoingWires) {
        // Wires ending at a BP and switches already on the path are skipped, which keeps the path
        // free of repeats and bounds the recursion.
        if (!w->toSwitch || SWinSWs(w->toSwitch, sw, sw + depth + 1)) continue;
        // A failed attempt needs no undoing, since the next candidate overwrites this slot and the
        // check above reads only up to depth.
        sw[depth + 1] = w->toSwitch;
        if (computeBPOrderCycle(dim, n, sw, depth + 1) == 0) return 0;
    }
    return 1;
}

namespace {
// Tests one direction only, so a two-way pair takes two calls with the arguments swapped.
bool leadsTo(const cmZbSwitch* a, const cmZbSwitch* b) {
    for (const cmZbWire* w : a->outgoingWires)
        if (w->toSwitch == b) return true;
    return false;
}
}  // namespace

// Rearranges the cycle for split X wiring, where switches are joined two-way in pairs across the
// ring. sw is rewritten with the new order only after every pair has been checked; any failure
// returns nonzero.
int cmZbMachine::computeBPOrderXOrder(int dim, int n, cmZbSwitch** sw) {
    int rc = computeBPOrderCycle(dim, n, sw, -1);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - computeBPOrderXOrder() cycle not detected at dim=%d, err=%d\n", dim, rc);
        return rc;
    }
    if (n <= 1) return 0;
    int first = -1;
    // Looks for two neighbours on the cycle wired both ways; the modulo includes the closing pair
    // of last and first.
    for (int i = 0; i < n && first < 0; ++i)
        if (leadsTo(sw[i], sw[(i + 1) % n]) && leadsTo(sw[(i + 1) % n], sw[i])) first = i;
    if (first < 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - computeBPOrderXOrder() ZB split wires incorrectly configured.\n");
        return 1;
    }
    std::vector<cmZbSwitch*> s(n);
    // Rotates the cycle so that this pair becomes s[0] and s[1]. The origin may thereby lose its
    // first place.
    for (int i = 0; i < n; ++i) s[i] = sw[(first + i) % n];
    // The other pairs mirror each other around the first one: for n=8 they are s2-s7, s3-s6 and
    // s4-s5.
    for (int k = 2; k <= n / 2; ++k)
        if (!leadsTo(s[k], s[n + 1 - k]) || !leadsTo(s[n + 1 - k], s[k])) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - computeBPOrderXOrder() ZB split wires incorrectly configured.\n");
            return 1;
        }
    if (n <= 2) {
        std::copy(s.begin(), s.end(), sw);
        return 0;
    }
    // Walks both sides of the ring at once, so that paired switches end up adjacent. For n=8 the
    // result is s0 s1 s7 s2 s6 s3 s5 s4.
    for (int j = 0; j < n / 2; ++j) {
        sw[2 * j] = s[(n - j) % n];
        sw[2 * j + 1] = s[j + 1];
    }
    // An odd ring leaves one switch without a partner: for n=5 the pairs give s0 s1 s4 s2, and s3
    // goes last.
    if (n % 2 == 1) sw[n - 1] = s[(n + 1) / 2];
    return 0;
}

// Applies the order found on one line to the whole machine by moving entire planes. If src[0][1]
// is 3, every BP at x=3 moves to x=1, whatever its y and z.
int cmZbMachine::applyBPOrder(cmZbSwitch** sw, int dim) {
    std::vector<int> src[3];
    const int stride[3] = {1, size_.x, size_.x * size_.y};
    // The old coordinates are copied out first, because the loop below overwrites orderedLocation
    // while it still needs them.
    for (int d = 0; d < 3; ++d)
        for (int i = 0; i < size_[d]; ++i)
            src[d].push_back(d == dim ? sw[i]->bp->orderedLocation[d] : (*BPs)[i * stride[d]]->orderedLocation[d]);
    // Built in a separate table, since writing into BPs directly would destroy entries not yet
    // moved.
    std::vector<cmZbBP*> next(BPs->size(), nullptr);
    for (int k = 0; k < size_.z; ++k)
        for (int j = 0; j < size_.y; ++j)
            for (int i = 0; i < size_.x; ++i) {
                cmZbBP* bp = (*BPs)[index(src[0][i], src[1][j], src[2][k])];
                if (!bp) continue;
                next[index(i, j, k)] = bp;
                bp->orderedLocation = {i, j, k};
                (*rmToQXloc)[index(bp->location.x, bp->location.y, bp->location.z)] = index(i, j, k);
            }
    for (size_t p = 0; p < next.size(); ++p) {
        if (!next[p]) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n");
            return 1;
        }
        (*BPs)[p] = next[p];
    }
    return 0;
}

// Prints the same table three times, changing only the loop nesting so that consecutive rows
// follow one axis. Every position must hold a BP.
int cmZbMachine::printBPOrders() const {
    int n = size_.x * size_.y * size_.z;
    dprintfx(D_ALWAYS, 0, "QX: ZB: %d BPs ordered along X-lines:\n", n);
    for (int z = 0; z < size_.z; ++z)
        for (int y = 0; y < size_.y; ++y)
            for (int x = 0; x < size_.x; ++x)
                dprintfx(D_ALWAYS, 0, "QX: ZB: BPs[%d]=%s\n", index(x, y, z), (*BPs)[index(x, y, z)]->id.c_str());
    dprintfx(D_ALWAYS, 0, "QX: ZB: %d BPs ordered along Y-lines:\n", n);
    for (int z = 0; z < size_.z; ++z)
        for (int x = 0; x < size_.x; ++x)
            for (int y = 0; y < size_.y; ++y)
                dprintfx(D_ALWAYS, 0, "QX: ZB: BPs[%d]=%s\n", index(x, y, z), (*BPs)[index(x, y, z)]->id.c_str());
    dprintfx(D_ALWAYS, 0, "QX: ZB: %d BPs ordered along Z-lines:\n", n);
    for (int y = 0; y < size_.y; ++y)
        for (int x = 0; x < size_.x; ++x)
            for (int z = 0; z < size_.z; ++z)
                dprintfx(D_ALWAYS, 0, "QX: ZB: BPs[%d]=%s\n", index(x, y, z), (*BPs)[index(x, y, z)]->id.c_str());
    return 0;
}

int cmZbMachine::lineOf(int d, const ZbSize3D& p) const {
    if (d == 0) return p.y + size_.y * p.z;
    if (d == 1) return p.x + size_.x * p.z;
    return p.x + size_.x * p.y;
}

// Insertion step that keeps the line sorted by the wires' own operator<, not by pointer. A wire
// equal to one already there goes in front of it.
void cmZbMachine::insertWireToWireIndex(cmZbWire* w, std::vector<cmZbWire*>& line) {
    line.push_back(w);
    size_t pos = line.size() - 1;
    while (pos > 0 && !(*line[pos - 1] < *w)) {
        line[pos] = line[pos - 1];
        --pos;
    }
    line[pos] = w;
}

// Files each wire under the line of the BP it starts from. A switch's wires use the switch's
// dimension, a BP's own wires use zbDimension(). Needs the tables made for use 1 and a BP at every
// position.
void cmZbMachine::computeWireIndices() {
    for (int x = 0; x < size_.x; ++x)
        for (int y = 0; y < size_.y; ++y)
            for (int z = 0; z < size_.z; ++z) {
                cmZbBP* bp = (*BPs)[index(x, y, z)];
                for (cmZbSwitch* s : bp->switches) {
                    if (s->dimension < 0 || s->dimension > 2) continue;
                    for (cmZbWire* w : s->outgoingWires)
                        insertWireToWireIndex(w, (*wireIndexToWire[s->dimension])[lineOf(s->dimension, bp->orderedLocation)]);
                }
                for (cmZbWire* w : bp->outgoingWires) {
                    int d = w->zbDimension();
                    if (d < 0 || d > 2) continue;
                    insertWireToWireIndex(w, (*wireIndexToWire[d])[lineOf(d, bp->orderedLocation)]);
                }
            }
    // Numbered only after all insertions, because a later insertion shifts the wires behind it.
    // cmZbWiring::setWires uses lineIndex as the bit position in wire_mask.
    for (auto& table : wireIndexToWire)
        for (auto& line : *table)
            for (size_t i = 0; i < line.size(); ++i) line[i]->lineIndex = static_cast<int>(i);
    if (dprintf_flag_is_set(D_QUEUES, 0) && dprintf_flag_is_set(0, D2_ZB_MODEL)) {
        const int extent[3][2] = {{size_.y, size_.z}, {size_.x, size_.z}, {size_.x, size_.y}};
        for (int d = 0; d < 3; ++d)
            for (int b = 0; b < extent[d][1]; ++b)
                for (int a = 0; a < extent[d][0]; ++a) {
                    const auto& line = (*wireIndexToWire[d])[a + extent[d][0] * b];
                    for (size_t i = 0; i < line.size(); ++i)
                        dprintfx(0, D2_ZB_MODEL, "ZB: wireIndexToWire_%s[%d][%d][%d]=%s\n", kDimLetter[d], a, b,
                                 static_cast<int>(i), line[i]->id.c_str());
                }
    }
}

// Takes the two coordinates in lineOf's order: y and z for X lines, x and z for Y lines, x and y
// for Z lines. The result points into the table and lasts no longer than it.
const std::vector<cmZbWire*>* cmZbMachine::wireLine(int d, int a, int b) const {
    if (d < 0 || d > 2 || !wireIndexToWire[d]) return nullptr;
    const int first[3] = {size_.y, size_.x, size_.x};
    size_t i = a + first[d] * b;
    return i < wireIndexToWire[d]->size() ? &(*wireIndexToWire[d])[i] : nullptr;
}
