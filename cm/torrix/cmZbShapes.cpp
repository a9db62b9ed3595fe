// Shapes of each size and the candidate wirings along each line of the
// Torrix machine.
#include <algorithm>
#include <deque>

#include "cm/base/ReasonList.h"
#include "cm/torrix/cmZbMachine.h"
#include "log/Log.h"

namespace {
constexpr unsigned D2_ZB_MODEL = 0x100;
constexpr unsigned D2_ZB_WIRING = 0x20000000;
// These names are indexed by the dimension and connection numbers, so their order has to match the
// values of ZB_DIM_X, ZB_MESH and ZB_TORUS.
const char* const kDimName[] = {"X", "Y", "Z"};
const char* const kConnName[] = {"MESH", "TORUS"};
}  // namespace

// Lists the boxes that fit the machine by volume, one per set of edge lengths. With the machine's
// edges sorted, p <= q <= r fits in some rotation when each stays within its sorted edge. For a
// 2x3x4 machine, size 12 gets 1x3x4 and 2x2x3. The table must already reach up to the machine's
// volume.
void cmZbMachine::computeSizeToShapes() {
    int s[3] = {size_.x, size_.y, size_.z};
    std::sort(s, s + 3);
    auto& lists = *sizeToShapes;
    for (int p = 1; p <= s[0]; ++p)
        for (int q = p; q <= s[1]; ++q)
            for (int r = q; r <= s[2]; ++r) lists[p * q * r].push_back({p, q, r});
    // A size with no box of its own takes the list of the next larger one. Going downwards lets
    // gaps chain: for 2x3x4, 11 copies from 12 and 10 then copies from 11.
    for (int i = static_cast<int>(lists.size()) - 2; i >= 0; --i)
        if (lists[i].empty()) lists[i] = lists[i + 1];
}

const std::vector<ZbSize3D>* cmZbMachine::shapesOfSize(int s) const {
    if (!sizeToShapes || s < 0 || s >= static_cast<int>(sizeToShapes->size())) return nullptr;
    return &(*sizeToShapes)[s];
}

// k counts BPs from 1 while the table starts at 0. Null means an index out of range or a table not
// built, as opposed to an empty list of wirings.
const std::vector<cmZbWiring>* cmZbMachine::wiringsOf(int c, int d, int k) const {
    if (c < 0 || c > 1 || d < 0 || d > 2 || !sizeToWirings[c][d]) return nullptr;
    if (k < 1 || k > static_cast<int>(sizeToWirings[c][d]->size())) return nullptr;
    return &(*sizeToWirings[c][d])[k - 1];
}

void cmZbMachine::addValidRotationsOf(const ZbSize3D& shape, std::vector<ZbSize3D>& list) const {
    const ZbSize3D rot[6] = {{shape.x, shape.y, shape.z}, {shape.x, shape.z, shape.y}, {shape.y, shape.z, shape.x},
                           {shape.y, shape.x, shape.z}, {shape.z, shape.x, shape.y}, {shape.z, shape.y, shape.x}};
    for (const ZbSize3D& r : rot) {
        // Equal edges make rotations repeat: 1x1x2 has six entries but three different ones.
        // Shapes the caller already had in the list are not added again either.
        if (std::find(list.begin(), list.end(), r) != list.end()) continue;
        if (r.x > size_.x || r.y > size_.y || r.z > size_.z) {
            char text[160];
            std::snprintf(text, sizeof text, "shape %dx%dx%d does not fit machine %dx%dx%d.\n", r.x, r.y, r.z,
                          size_.x, size_.y, size_.z);
            dprintfx(D_QUEUES, 0, "ZB: addValidRotationsOf: %s", text);
            // The text itself is the key, so the same misfit is recorded once however often it is
            // met.
            if (!SchedulingReasons::reasons.find(text)) SchedulingReasons::reasons.insert(text);
            continue;
        }
        list.push_back(r);
    }
}

void cmZbMachine::sortShapesByRotationPreference(std::vector<ZbSize3D>& list) const {
    auto score = [&](const ZbSize3D& s) {
        // The weights rank the terms: spanning the machine in Y or Z, then an edge of 1 there,
        // then a larger y + z, then a smaller volume. On a 4x4x4 machine 2x1x4 scores 11005991 and
        // 1x2x4 scores 10006991, so 2x1x4 comes first. 2x4x1 ties with it, and ties come in no
        // fixed order.
        return 10000000LL * (s.y == size_.y) + 10000000LL * (s.z == size_.z) + 1000000LL * (s.y == 1) +
               1000000LL * (s.z == 1) + 1000LL * (s.y + s.z) + 999 - 1LL * s.x * s.y * s.z;
    };
    std::sort(list.begin(), list.end(), [&](const ZbSize3D& a, const ZbSize3D& b) { return score(a) > score(b); });
}

namespace {
using Path = std::vector<cmZbWire*>;

bool containsWire(const Path& p, const cmZbWire* w) { return std::find(p.begin(), p.end(), w) != p.end(); }

// Accepts a path that starts at `first`, ends there too for a torus, and touches each BP of the
// mask. BPs outside the mask may be passed through; they are neither marked nor listed. `bps` is
// in order of first visit, which the loop functions below rely on.
bool checkSolution(const Path& path, const ZbBits& m, const cmZbBP* first, int c, int d,
                   std::vector<cmZbBP*>& bps) {
    bps.clear();
    if (path.empty()) return false;
    if (path.front()->fromSwitch->bp != first) return false;
    if (c == ZB_TORUS && path.back()->toSwitch->bp != first) return false;
    ZbBits marked(m.size());
    auto visit = [&](cmZbBP* bp) {
        int p = bp->orderedLocation[d];
        if (p < static_cast<int>(m.size()) && m[p] && !marked[p]) {
            marked[p] = true;
            bps.push_back(bp);
        }
    };
    visit(path.front()->fromSwitch->bp);
    for (cmZbWire* w : path) visit(w->toSwitch->bp);
    return marked == m;
}

void postProcess(const Path& path, std::vector<cmZbWire*>& wires, int d, int c, const ZbBits& m, cmZbBP* first) {
    wires.clear();
    auto inMask = [&](const cmZbBP* bp) {
        int p = bp->orderedLocation[d];
        return p < static_cast<int>(m.size()) && m[p];
    };
    // An empty path stands for a single BP. A torus still takes that BP's own two switch wires; a
    // mesh takes none.
    if (path.empty()) {
        if (c == ZB_TORUS) {
            if (cmZbWire* w = first->toSwitchWire(d)) wires.push_back(w);
            if (cmZbWire* w = first->fromSwitchWire(d)) wires.push_back(w);
        }
        return;
    }
    // Puts each member's own wires around the path: to the switch before leaving, from the switch
    // after arriving. Two lists are needed because a torus leaves its first BP at the start and
    // enters it at the end. A mesh A-B-C gives 6 wires, and the torus back to A gives 9.
    std::vector<const cmZbBP*> outAdded, inAdded;
    for (cmZbWire* w : path) {
        cmZbBP* from = w->fromSwitch->bp;
        if (inMask(from) && std::find(outAdded.begin(), outAdded.end(), from) == outAdded.end()) {
            outAdded.push_back(from);
            if (cmZbWire* t = from->toSwitchWire(d)) wires.push_back(t);
        }
        wires.push_back(w);
        cmZbBP* to = w->toSwitch->bp;
        if (inMask(to) && std::find(inAdded.begin(), inAdded.end(), to) == inAdded.end()) {
            inAdded.push_back(to);
            if (cmZbWire* f = to->fromSwitchWire(d)) wires.push_back(f);
        }
    }
}
}  // namespace

// Searches breadth first over paths of switch wires, so the path accepted has the fewest of them.
// A wire is used once per path, which makes the search end; a switch may be crossed again. The
// mask needs at least one bit set.
int cmZbMachine::findWiring(int d, int c, const ZbBits& m, std::vector<cmZbWire*>& wires,
                            std::vector<cmZbBP*>& bps) {
    bps.clear();
    wires.clear();
    int first = getFirstBPinMask(c, m);
    // The distance in BPs between neighbours along d, on the line through the origin. For a 4x3x2
    // machine the strides are 1, 4 and 12, so position 2 in Y is BPs[8].
    const int stride[3] = {1, size_.x, size_.x * size_.y};
    cmZbBP* firstBP = (*BPs)[first * stride[d]];
    dprintfx(0, D2_ZB_MODEL, "ZB: findWiring(dim=%s, conn=%s, bp_mask=\"%s\", first_bp=%s index=%d)\n", kDimName[d],
             kConnName[c], bitText(m).c_str(), firstBP->id.c_str(), first);
    Path solution;
    if (popcount(m) < 2) {
        bps.push_back(firstBP);
    } else {
        cmZbSwitch* start = firstBP->getSwitch(d);
        bool found = false;
        std::deque<Path> queue{Path{}};
        while (!queue.empty() && start) {
            Path p = std::move(queue.front());
            queue.pop_front();
            if (checkSolution(p, m, firstBP, c, d, bps)) {
                solution = std::move(p);
                found = true;
                break;
            }
            cmZbSwitch* end = p.empty() ? start : p.back()->toSwitch;
            for (cmZbWire* w : end->outgoingWires) {
                if (!w->toSwitch || containsWire(p, w)) continue;
                Path next = p;
                next.push_back(w);
                queue.push_back(std::move(next));
            }
        }
        if (!found) {
            dprintfx(D_ALWAYS, 0, "ZB: findWiring() - no solution for \"%s\"\n", bitText(m).c_str());
            return 1;
        }
    }
    postProcess(solution, wires, d, c, m, firstBP);
    if (dprintf_flag_is_set(0, D2_ZB_WIRING))
        for (size_t i = 0; i < wires.size(); ++i)
            dprintfx(0, D2_ZB_WIRING, "ZB:     wire[%d]: %s from=%s:%d to=%s:%d\n", static_cast<int>(i),
                     wires[i]->id.c_str(), wires[i]->fromComponentId.c_str(), wires[i]->fromPort,
                     wires[i]->toComponentId.c_str(), wires[i]->toPort);
    return 0;
}

// Keeps one wiring per BP mask, the one with fewer wires; on a tie the earlier one stays. The mask
// must have a bit set, since its count less one is the index.
void cmZbMachine::addNewWiring(int d, int c, const cmZbWiring& w) {
    auto& list = (*sizeToWirings[c][d])[popcount(w.bp_mask) - 1];
    for (cmZbWiring& e : list)
        if (e.bp_mask == w.bp_mask) {
            if (popcount(w.wire_mask) < popcount(e.wire_mask)) e = w;
            return;
        }
    list.push_back(w);
}

void cmZbMachine::computeSizeToWirings() {
    for (int d = 0; d < 3; ++d) {
        int n = size_[d];
        // A line of 4 gives mask values 1 to 15; from 11 positions on, the values stop at 2047.
        unsigned M = n <= 10 ? 1U << n : 2048U;
        size_t wireLen = (*wireIndexToWire[d])[0].size();
        for (unsigned v = 1; v < M; ++v) {
            cmZbWiring w;
            w.bp_mask = int_to_bit_vector(v, n);
            w.wire_mask.assign(wireLen, false);
            int k = popcount(w.bp_mask);
            bool contiguous = is_contiguous(w.bp_mask);
            // X gets unbroken runs here, and its broken sets come from the loop functions below.
            // In Y and Z a mesh may also run round the end, such as positions 3 and 0 of 4, and a
            // torus may take any set, such as 0 and 2.
            bool mesh = d == ZB_DIM_X ? contiguous : contiguous || is_contiguous_wrap(w.bp_mask);
            bool torus = d == ZB_DIM_X ? contiguous : true;
            if (mesh) (*sizeToWirings[ZB_MESH][d])[k - 1].push_back(w);
            if (torus) (*sizeToWirings[ZB_TORUS][d])[k - 1].push_back(w);
        }
    }
    // The order counts: mesh before torus, small sizes before large. The loop functions add to X
    // lists of smaller sizes, which have been walked by then, so the list that `w` refers to does
    // not move and the added wirings keep the wires they were given.
    for (int c = 0; c < 2; ++c)
        for (int d = 0; d < 3; ++d)
            for (size_t k = 0; k < sizeToWirings[c][d]->size(); ++k)
                for (size_t i = 0; i < (*sizeToWirings[c][d])[k].size(); ++i) {
                    std::vector<cmZbWire*> wires;
                    std::vector<cmZbBP*> bps;
                    cmZbWiring& w = (*sizeToWirings[c][d])[k][i];
                    findWiring(d, c, w.bp_mask, wires, bps);
                    w.setWires(wires, bps);
                    if (d != ZB_DIM_X && dprintf_flag_is_set(D_NEGOTIATE, 0))
                        dprintfx(D_NEGOTIATE, 0, "ZB: sizeToWirings[%s][%s][%d][%d] = %s\n", kConnName[c],
                                 kDimName[d], static_cast<int>(k), static_cast<int>(i), w.toString(true).c_str());
                    // Three wires per BP means a ring whose hops lead straight from member to
                    // member, as a detour through another switch would add a wire. Smaller sets
                    // are then derived by leaving out one BP, or two from 5 BPs on.
                    if (c == ZB_TORUS && d == ZB_DIM_X && !bps.empty() && wires.size() == 3 * bps.size()) {
                        dprintfx(0, D2_ZB_WIRING, "ZB: Fully connected TORUS loop in X: %d BPs\n",
                                 static_cast<int>(bps.size()));
                        std::vector<cmZbWire*> wcopy = wires;
                        std::vector<cmZbBP*> bcopy = bps;
                        if (bps.size() >= 3) computeSizeToWiringsFromFullyConnectedTorusLoop(wcopy, bcopy);
                        if (bps.size() >= 5) computeSizeToWiringsFromFullyConnectedTorusLoop2(wcopy, bcopy);
                    }
                }
    printWiring(ZB_DIM_X, ZB_MESH);
    printWiring(ZB_DIM_X, ZB_TORUS);
}

// In the ring, wires 3i, 3i+1 and 3i+2 lead from bps[i] to its switch, on to the next switch and
// into bps[i+1]. A round leaves out bps[s] and starts the mesh at bps[s+1]: with k = 4 and s = 1
// it takes wires 6 to 11 and joins bps 2, 3 and 0.
void cmZbMachine::computeSizeToWiringsFromFullyConnectedTorusLoop(const std::vector<cmZbWire*>& wires,
                                                                  const std::vector<cmZbBP*>& bps) {
    int k = static_cast<int>(bps.size()), W = 3 * k;
    auto at = [&](int i) { return wires[((i % W) + W) % W]; };
    for (int s = 1; s < k; ++s) {
        cmZbWiring w;
        w.bp_mask.assign(size_.x, false);
        w.wire_mask.assign((*wireIndexToWire[0])[0].size(), false);
        std::vector<cmZbBP*> members;
        for (int i = 1; i < k; ++i) members.push_back(bps[(s + i) % k]);
        for (cmZbBP* b : members) w.bp_mask[b->orderedLocation.x] = true;
        std::vector<cmZbWire*> list;
        for (int i = 0; i < W - 6; ++i) list.push_back(at(3 * (s + 1) + i));
        w.setWires(list, members);
        dprintfx(0, D2_ZB_WIRING, "ZB: sizeToWirings MESH X bps=%d %s\n", k - 1, w.toString(true).c_str());
        addNewWiring(ZB_DIM_X, ZB_MESH, w);
        // Closes the ring through the switch of bps[s] without that BP's own two wires: for k = 4
        // and s = 1 it adds 0, 1, 4 and 5 and skips 2 and 3.
        for (int e : {3 * (s - 1), 3 * (s - 1) + 1, 3 * s + 1, 3 * s + 2}) list.push_back(at(e));
        w.setWires(list, members);
        dprintfx(0, D2_ZB_WIRING, "ZB: sizeToWirings TORUS X bps=%d %s\n", k - 1, w.toString(true).c_str());
        addNewWiring(ZB_DIM_X, ZB_TORUS, w);
    }
}

// Leaves out bps[t + 2] and bps[k - 1 - t], which move towards each other as t grows. With k = 7
// the pairs are 2 and 6, then 3 and 5. The caller's minimum of 5 BPs and the test at the end keep
// at least one member between them.
void cmZbMachine::computeSizeToWiringsFromFullyConnectedTorusLoop2(const std::vector<cmZbWire*>& wires,
                                                                   const std::vector<cmZbBP*>& bps) {
    int k = static_cast<int>(bps.size()), W = 3 * k;
    auto at = [&](int i) { return wires[((i % W) + W) % W]; };
    for (int t = 0;; ++t) {
        cmZbWiring w;
        w.bp_mask.assign(size_.x, false);
        w.wire_mask.assign((*wireIndexToWire[0])[0].size(), false);
        std::vector<cmZbBP*> members;
        for (int i = t + 3; i <= k - 2 - t; ++i) members.push_back(bps[i]);
        for (int i = k - t; i <= k - 1; ++i) members.push_back(bps[i]);
        for (int i = 0; i <= t + 1; ++i) members.push_back(bps[i]);
        for (cmZbBP* b : members) w.bp_mask[b->orderedLocation.x] = true;
        std::vector<cmZbWire*> list;
        // The mesh runs from bps[t + 3] round to bps[t + 1], crossing the switch of bps[k - 1 -
        // t]. For k = 7 and t = 0 it takes wires 9 to 16, 19 and 20, then 0 to 2; 17 and 18 are
        // bps[6]'s own and are skipped.
        for (int i = 3 * (t + 3); i <= 3 * (k - 1 - t) - 2; ++i) list.push_back(at(i));
        for (int i = 3 * (k - 1 - t) + 1; i <= W - 1; ++i) list.push_back(at(i));
        for (int i = 0; i <= 3 * t + 2; ++i) list.push_back(at(i));
        w.setWires(list, members);
        dprintfx(0, D2_ZB_WIRING, "ZB: sizeToWirings MESH X bps=%d %s\n", static_cast<int>(members.size()),
                 w.toString(true).c_str());
        addNewWiring(ZB_DIM_X, ZB_MESH, w);
        // Closes the ring past bps[t + 2], whose own wires, 3t + 5 and 3t + 6, stay unused.
        for (int e : {3 * t + 3, 3 * t + 4, 3 * t + 7, 3 * t + 8}) list.push_back(at(e));
        w.setWires(list, members);
        dprintfx(0, D2_ZB_WIRING, "ZB: sizeToWirings TORUS X bps=%d %s\n", static_cast<int>(members.size()),
                 w.toString(true).c_str());
        addNewWiring(ZB_DIM_X, ZB_TORUS, w);
        if (!(2 * (t + 3) < k)) break;
    }
}

void cmZbMachine::wireOrderWithExtraSplitWires(const cmZbWiring& w, const std::vector<int>& positions,
                                               std::vector<int>& out) const {
    out = w.wireOrder;
    auto firstTo = [](const cmZbSwitch* a, const cmZbSwitch* b) -> cmZbWire* {
        for (cmZbWire* x : a->outgoingWires)
            if (x->toSwitch == b) return x;
        return nullptr;
    };
    for (size_t i = 0; i < positions.size(); ++i)
        for (size_t j = i + 1; j < positions.size(); ++j) {
            cmZbSwitch* a = (*BPs)[positions[i]]->getSwitch(ZB_DIM_X);
            cmZbSwitch* b = (*BPs)[positions[j]]->getSwitch(ZB_DIM_X);
            if (!a || !b) continue;
            cmZbWire* ab = firstTo(a, b);
            cmZbWire* ba = firstTo(b, a);
            // A pair counts when it is wired directly both ways. Wires that w already uses are
            // skipped below, so `out` is w's order with the extra ones at the end.
            if (!ab || !ba) continue;
            for (cmZbWire* x : {ab, ba}) {
                if (x->lineIndex < 0 || x->lineIndex >= static_cast<int>(w.wire_mask.size()) || w.wire_mask[x->lineIndex])
                    continue;
                dprintfx(0, 0x1, "RES: Add extra split wires (lineIndex=%d).\n", x->lineIndex);
                out.push_back(x->lineIndex);
            }
        }
}

void cmZbMachine::printWiring(int d, int c) const {
    if (!dprintf_flag_is_set(D_NEGOTIATE, 0)) return;
    dprintfx(D_NEGOTIATE, 0, "ZB: printWiring: dim=%s conn=%s\n", kDimName[d], kConnName[c]);
    for (size_t i = 0; i < sizeToWirings[c][d]->size(); ++i)
        for (size_t j = 0; j < (*sizeToWirings[c][d])[i].size(); ++j)
            dprintfx(D_NEGOTIATE, 0, "ZB: sizeToWirings[%s][%s][%d][%d] = %s\n", kConnName[c], kDimName[d],
                     static_cast<int>(i), static_cast<int>(j), (*sizeToWirings[c][d])[i][j].toString(true).c_str());
}

// The text ends at the first table not built: without BPs it is empty, without shapes it has just
// the axes and BPs. The wirings are taken to exist once the shapes do. Sizes appear as k + 1, the
// number of BPs, where printWiring() shows the bare index.
std::string cmZbMachine::tablesText() const {
    std::string out;
    if (!BPs) return out;
    static const char* const kAxes[3] = {"X", "Y", "Z"};
    for (int d = 0; d < 3; ++d) {
        out += std::string("order ") + kAxes[d] + ":";
        const int stride[3] = {1, size_.x, size_.x * size_.y};
        for (int i = 0; i < size_[d]; ++i) out += " " + (*BPs)[i * stride[d]]->id;
        out += "\n";
    }
    for (int z = 0; z < size_.z; ++z)
        for (int y = 0; y < size_.y; ++y)
            for (int x = 0; x < size_.x; ++x)
                out += "BPs[" + std::to_string(index(x, y, z)) + "]=" + (*BPs)[index(x, y, z)]->id + "\n";
    if (!sizeToShapes) return out;
    for (size_t s = 0; s < sizeToShapes->size(); ++s) {
        out += "size " + std::to_string(s) + ":";
        for (const ZbSize3D& sh : (*sizeToShapes)[s])
            out += " " + std::to_string(sh.x) + "x" + std::to_string(sh.y) + "x" + std::to_string(sh.z);
        out += "\n";
    }
    for (int c = 0; c < 2; ++c)
        for (int d = 0; d < 3; ++d)
            for (size_t k = 0; k < sizeToWirings[c][d]->size(); ++k)
                for (size_t i = 0; i < (*sizeToWirings[c][d])[k].size(); ++i)
                    out += std::string(kConnName[c]) + " " + kDimName[d] + " " + std::to_string(k + 1) + " " +
                           (*sizeToWirings[c][d])[k][i].toString(true) + "\n";
    return out;
}
