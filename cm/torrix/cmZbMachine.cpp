// Loading the Torrix machine from the control system: the first
// initialisation, the update in place, the wipe and the faulty link cards.
#include "cm/torrix/cmZbMachine.h"

#include <algorithm>

#include "cm/torrix/ZbManager.h"
#include "log/Log.h"

namespace {
// Passed as the second flag argument of dprintfx, with the first flag left at 0, for the trace of
// the smallest partition size.
constexpr unsigned D2_ZB_MODEL = 0x100;

// Serves both for base partitions in a machine and for c-nodes in a base partition: 4x3x2 gives
// 24. The result is a plain int.
int product(const ZbSize3D& s) { return s.x * s.y * s.z; }
}  // namespace

cmZbMachine::cmZbMachine(const char* lockName) : lockName_(lockName) { lock_.set_name(lockName); }

// Wiping releases the tables that borrow pointers before the stores that own the elements, so the
// destructor needs no order of its own.
cmZbMachine::~cmZbMachine() { wipeResources(); }

// Returns a borrowed pointer that stays valid until wipeResources(), or null for an unknown id.
// Using find() rather than the index operator keeps a miss from adding a null entry to the table,
// whose size updateResources() relies on.
cmZbBP* cmZbMachine::findBP(const std::string& id) const {
    auto it = bpTable_.find(id);
    return it == bpTable_.end() ? nullptr : it->second;
}

// The table holds one entry per id, so if two switches were loaded with the same id, this returns
// the later one.
cmZbSwitch* cmZbMachine::findSwitch(const std::string& id) const {
    auto it = switchTable_.find(id);
    return it == switchTable_.end() ? nullptr : it->second;
}

cmZbWire* cmZbMachine::findWire(const std::string& id) const {
    auto it = wireTable_.find(id);
    return it == wireTable_.end() ? nullptr : it->second;
}

// Also true after an initialisation that stopped half way, when initialized_ is still false. It
// looks at bpStore_ because that fills record by record, while bpList_ is built after the last
// base partition has been read.
bool cmZbMachine::holdsLeftovers() const {
    return !bpStore_.empty() || !switches_.empty() || !wires_.empty() || BPs || rmToQXloc || sizeToShapes;
}

// Returns 0 on success and 1 on any failure. A failure undoes nothing: elements and tables built
// so far stay in place and initialized_ stays false, so wipeResources() has to run before another
// attempt.
int cmZbMachine::initResources(rm_ZB* record, int use) {
    dprintfx(D_ALWAYS, 0, "ZB: starting initialization of ZB Machine resources\n");
    if (initialized_) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    if (!bpList_.empty() || !switches_.empty() || !wires_.empty()) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n");
        return 1;
    }
    int msize[3] = {0, 0, 0}, bsize[3] = {0, 0, 0}, bpCount = 0, swCount = 0, wireCount = 0;
    int rc = zbread::triple(record, RM_Msize, msize);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "ZB: Mach size from bridge  = %dx%dx%d BPs\n", msize[0], msize[1], msize[2]);
    if ((rc = zbread::triple(record, RM_BPSize, bsize)) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "ZB: BP size from bridge    = %dx%dx%d c-nodes\n", bsize[0], bsize[1], bsize[2]);
    if ((rc = zbread::integer(record, RM_BPNum, bpCount)) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "ZB: BP count from bridge   = %d BPs\n", bpCount);
    if ((rc = zbread::integer(record, RM_SwitchNum, swCount)) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "ZB: SW count from bridge   = %d Switches\n", swCount);
    if ((rc = zbread::integer(record, RM_WireNum, wireCount)) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_ALWAYS, 0, "ZB: Wire count from bridge = %d Wires\n", wireCount);

    // 8 / size per dimension below: a size outside 1 to 8 would divide by
    // zero or give no base partition per quotient.
    for (int d = 0; d < 3; ++d) {
        if (bsize[d] < 1 || bsize[d] > 8) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - BP size %dx%dx%d from bridge is outside 1 to 8 c-nodes per dimension\n",
                     bsize[0], bsize[1], bsize[2]);
            return 1;
        }
        if (msize[d] < 1) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - machine size %dx%dx%d from bridge is not a machine\n", msize[0],
                     msize[1], msize[2]);
            return 1;
        }
    }
    // The members are set after all five values have been read and both sizes checked, so a
    // failure up to here leaves the former sizes untouched.
    bpSize_ = {bsize[0], bsize[1], bsize[2]};
    size_ = {msize[0], msize[1], msize[2]};
    for (int d = 0; d < 3; ++d) {
        // Integer division: a base partition of 4 c-nodes along a dimension gives 8 / 4 = 2 per
        // quotient, and a machine 4 base partitions long then has 4 / 2 = 2 quotients there. A
        // size of 8 gives one base partition per quotient.
        perBP_[d] = fixed_[d] / bpSize_[d];
        perQuotient_[d] = size_[d] / perBP_[d];
    }
    // This has to come after the sizes and ratios are set and before the loading loop, which
    // writes through BPs and rmToQXloc.
    if (allocDataStructures(use) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to allocate ZB data structures in cmZbMachine\n");
        return 1;
    }
    int n = product(size_);
    // The record must report one base partition for each place in the grid: a 4x3x2 machine needs
    // exactly 24. The search for holes after the loading loop builds on this equality.
    if (n != bpCount) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - machine size mismatch (BPs_in_ZB=%d rmbpnum=%d)\n", n, bpCount);
        return 1;
    }

    // Starts at a whole base partition, 512 c-nodes for 8x8x8, and can only go down as the base
    // partitions report their own minimum.
    int minimum = product(bpSize_);
    for (int i = 0; i < bpCount; ++i) {
        rm_BP* rec = nullptr;
        // The first pass asks for the first element and later passes for the next one, so the loop
        // reads each record once and in order. A successful call that yields a null record counts
        // as a failure too.
        if (zbread::record(record, i == 0 ? RM_FirstBP : RM_NextBP, rec) != 0 || !rec) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get the next BP from DB\n");
            return 1;
        }
        auto bp = std::make_unique<cmZbBP>();
        if (bp->initResources(rec) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to initialize BP\n");
            return 1;
        }
        const ZbSize3D& l = bp->location;
        // A location outside the machine would be stored outside the table.
        if (l.x < 0 || l.y < 0 || l.z < 0 || l.x >= size_.x || l.y >= size_.y || l.z >= size_.z) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - BP %s location %dx%dx%d is outside the machine\n", bp->id.c_str(), l.x,
                     l.y, l.z);
            return 1;
        }
        minimum = std::min(minimum, bp->minPartitionSize);
        (*BPs)[(*rmToQXloc)[index(l.x, l.y, l.z)]] = bp.get();
        bpTable_[bp->id] = bp.get();
        // bpStore_ is the owner, while BPs, bpTable_ and bpList_ hold plain pointers. These stay
        // valid when the vector grows, since only the unique_ptr moves and not the object. The
        // move comes last because bp is null afterwards.
        bpStore_.push_back(std::move(bp));
    }
    minPartitionSize_ = minimum;
    for (int j = 0; j < n; ++j) {
        cmZbBP* bp = (*BPs)[j];
        // With as many records as places, two base partitions at one location leave another place
        // empty, and it shows up here. The message splits j with x running fastest: in a 4x3x2
        // machine, j = 17 gives 1x1x1.
        if (!bp) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - inconsistent rm locations. Missing BP at %dx%dx%d.\n", j % size_.x,
                     (j / size_.x) % size_.y, j / (size_.x * size_.y));
            return 1;
        }
        // bpList_ follows the order of BPs, whereas bpStore_ keeps the order in which the control
        // system delivered the records.
        bpList_.push_back(bp);
    }
    for (int i = 0; i < swCount; ++i) {
        rm_switch* rec = nullptr;
        if (zbread::record(record, i == 0 ? RM_FirstSwitch : RM_NextSwitch, rec) != 0 || !rec) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get the next Switch from DB\n");
            return 1;
        }
        auto sw = std::make_unique<cmZbSwitch>();
        if (sw->initResources(rec) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to initialize Switch\n");
            return 1;
        }
        switchTable_[sw->id] = sw.get();
        // The position in switches_ matters later: updateResources() first looks for the i-th
        // record's switch at index i.
        switches_.push_back(std::move(sw));
    }
    for (int i = 0; i < wireCount; ++i) {
        rm_wire* rec = nullptr;
        if (zbread::record(record, i == 0 ? RM_FirstWire : RM_NextWire, rec) != 0 || !rec) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        auto w = std::make_unique<cmZbWire>();
        if (w->initResources(rec) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to initialize Wire\n");
            return 1;
        }
        wireTable_[w->id] = w.get();
        wires_.push_back(std::move(w));
    }
    // Runs once all base partitions, switches and wires are loaded and bpList_ is complete.
    if (setupDataStructures(use) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to setup ZB data structures in cmZbMachine\n");
        return 1;
    }
    // Set as the very last step, so a true value means that every stage above succeeded.
    initialized_ = true;
    return 0;
}

void cmZbMachine::readImages(rm_ZB* record) {
    // An image the configuration does not name is empty; the partitions
    // that need it refuse to go on without it.
    auto read = [&](int code, std::string& to) {
        if (zbread::text(record, code, to) != 0) to.clear();
    };
    // Steps through consecutive codes from the first of each group, so the codes within a group
    // must stay adjacent and in the order of the array.
    for (int i = 0; i < 4; ++i) read(RM_DefaultBootImage + i, bootImages[i]);
    for (int i = 0; i < 2; ++i) read(RM_DefaultLoadImage + i, loadImages[i]);
    for (int i = 0; i < 3; ++i) read(RM_DefaultLinuxSmpImage + i, linuxSmpImages[i]);
}

// Refreshes the existing elements without replacing them, so pointers to them stay valid. Returns
// 0 on success, 1 when reading or updating fails, and 5 when the machine no longer matches the
// loaded one and must be initialised anew. A return from inside the loops leaves the elements
// already visited with their new values.
int cmZbMachine::updateResources(rm_ZB* record, int use) {
    dprintfx(D_QUEUES, 0, "ZB: starting update of ZB Machine resources\n");
    int msize[3] = {0, 0, 0}, bsize[3] = {0, 0, 0}, bpCount = 0, swCount = 0, wireCount = 0;
    int rc = zbread::triple(record, RM_Msize, msize);
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read machine size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_QUEUES, 0, "ZB: Mach size from bridge  = %dx%dx%d BPs\n", msize[0], msize[1], msize[2]);
    // Sizes and counts are compared before any element is touched, because the location tables
    // were built for the old shape and cannot be adapted in place.
    if (ZbSize3D{msize[0], msize[1], msize[2]} != size_) {
        dprintfx(D_ALWAYS, 0, "ZB: orig mach size %dx%dx%d BPs doesn't match %dx%dx%d from bridge. Will re-init!\n",
                 size_.x, size_.y, size_.z, msize[0], msize[1], msize[2]);
        return 5;
    }
    if ((rc = zbread::triple(record, RM_BPSize, bsize)) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read BP size from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_QUEUES, 0, "ZB: BP size from bridge    = %dx%dx%d c-nodes\n", bsize[0], bsize[1], bsize[2]);
    if (ZbSize3D{bsize[0], bsize[1], bsize[2]} != bpSize_) {
        dprintfx(D_ALWAYS, 0,
                 "ZB: orig BP size %dx%dx%d c-nodes doesn't match %dx%dx%d from bridge. Must re-init!\n", bpSize_.x,
                 bpSize_.y, bpSize_.z, bsize[0], bsize[1], bsize[2]);
        return 5;
    }
    if ((rc = zbread::integer(record, RM_BPNum, bpCount)) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read BPCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_QUEUES, 0, "ZB: BP count from bridge   = %d BPs\n", bpCount);
    if (bpCount != static_cast<int>(bpList_.size())) {
        dprintfx(D_ALWAYS, 0, "ZB: orig BP count %d doesn't match %d from bridge. Must re-init!\n",
                 static_cast<int>(bpList_.size()), bpCount);
        return 5;
    }
    if ((rc = zbread::integer(record, RM_SwitchNum, swCount)) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read SwitchCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_QUEUES, 0, "ZB: SW count from bridge   = %d Switches\n", swCount);
    if (swCount != static_cast<int>(switches_.size())) {
        dprintfx(D_ALWAYS, 0, "ZB: orig switch count %d doesn't match %d from bridge. Must re-init!\n",
                 static_cast<int>(switches_.size()), swCount);
        return 5;
    }
    if ((rc = zbread::integer(record, RM_WireNum, wireCount)) != 0) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR - failed to read WireCount from bridge (rc=%d)\n", rc);
        return 1;
    }
    dprintfx(D_QUEUES, 0, "ZB: Wire count from bridge = %d Wires\n", wireCount);
    if (wireCount != static_cast<int>(wires_.size())) {
        dprintfx(D_ALWAYS, 0, "ZB: orig wire count %d doesn't match %d from bridge. Must re-init!\n",
                 static_cast<int>(wires_.size()), wireCount);
        return 5;
    }
    // The table is keyed by id, so fewer entries than base partitions means that ids were
    // repeated.
    if (bpCount != static_cast<int>(bpTable_.size())) return 5;
    readImages(record);

    int minimum = product(bpSize_);
    for (int i = 0; i < bpCount; ++i) {
        rm_BP* rec = nullptr;
        int loc[3] = {0, 0, 0};
        if (zbread::record(record, i == 0 ? RM_FirstBP : RM_NextBP, rec) != 0 || !rec ||
            zbread::triple(rec, RM_BPLoc, loc) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get the next BP from DB\n");
            return 1;
        }
        bool inside = loc[0] >= 0 && loc[1] >= 0 && loc[2] >= 0 && loc[0] < size_.x && loc[1] < size_.y &&
                      loc[2] < size_.z;
        // Base partitions are matched by location, not by id. The range test comes first because
        // index() of a location outside the machine would read past the table.
        cmZbBP* bp = inside && BPs ? (*BPs)[(*rmToQXloc)[index(loc[0], loc[1], loc[2])]] : nullptr;
        if (!bp) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to locate BP at %dx%dx%d. Must re-init!\n", loc[0], loc[1],
                     loc[2]);
            return 5;
        }
        int r = bp->updateResources(rec, use);
        // A 5 from a single base partition is passed on unchanged, so the caller initialises the
        // whole machine again instead of treating it as a failed read.
        if (r == 5) return 5;
        if (r != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to update BP\n");
            return 1;
        }
        minimum = std::min(minimum, bp->minPartitionSize);
    }
    minPartitionSize_ = minimum;
    dprintfx(0, D2_ZB_MODEL, "ZB: min_zb_partition == %d\n", minimum);

    // The control system hands the switches and wires out in the order of
    // the first load: the one in the same place is the one of that id,
    // while the ids are unique.
    auto inPlace = [](const auto& list, const auto& table, int i, const std::string& id) {
        using Element = decltype(list[0].get());
        // Equal sizes prove that the ids are unique, since a repeated id would leave the table
        // shorter than the list. The id is still compared, so a changed order costs a table lookup
        // and never yields the wrong element.
        if (table.size() == list.size() && i < static_cast<int>(list.size()) && list[i]->id == id) return list[i].get();
        auto it = table.find(id);
        return it == table.end() ? Element{nullptr} : it->second;
    };
    for (int i = 0; i < swCount; ++i) {
        rm_switch* rec = nullptr;
        std::string sid;
        if (zbread::record(record, i == 0 ? RM_FirstSwitch : RM_NextSwitch, rec) != 0 || !rec ||
            zbread::text(rec, RM_SwitchID, sid) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get the next switch from DB\n");
            return 1;
        }
        // A null result means the id was not in the first load: equal counts alone do not rule out
        // that one switch was exchanged for another.
        cmZbSwitch* sw = inPlace(switches_, switchTable_, i, sid);
        if (!sw) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to locate Switch %s. Must re-init!\n",
                     sid.empty() ? "NULL" : sid.c_str());
            return 5;
        }
        if (sw->updateResources(rec) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to update Switch\n");
            return 1;
        }
    }
    // Parallel lists: entry k of both describes the two ends of the same faulty wire.
    std::vector<std::string> fromIds, toIds;
    for (int i = 0; i < wireCount; ++i) {
        rm_wire* rec = nullptr;
        std::string wid;
        if (zbread::record(record, i == 0 ? RM_FirstWire : RM_NextWire, rec) != 0 || !rec ||
            zbread::text(rec, RM_WireID, wid) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to get the next Wire from DB\n");
            return 1;
        }
        cmZbWire* w = inPlace(wires_, wireTable_, i, wid);
        if (!w) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to locate wire %s. Must re-init!\n",
                     wid.empty() ? "NULL" : wid.c_str());
            return 5;
        }
        if (w->updateResources(rec) != 0) {
            dprintfx(D_ALWAYS, 0, "ZB: ERROR - Failed to update Wire\n");
            return 1;
        }
        // Tested after the wire's own update, so the state is the one just read.
        if (w->state == RM_WIRE_ERROR) {
            fromIds.push_back(w->fromComponentId);
            toIds.push_back(w->toComponentId);
        }
    }
    // Comes after the base partitions have been updated, so the error state set there is not
    // overwritten by the same pass.
    if (!fromIds.empty() && fromIds.size() == toIds.size()) find_bad_midplane_by_wires(fromIds, toIds);
    dprintfx(D_QUEUES, 0, "ZB: update of ZB Machine resources ended successfully\n");
    return 0;
}

// Looks for the one midplane that the faulty wires have in common. The first wire supplies the two
// suspects A and B, and each further wire is compared with them. Wires P-Q and P-R, for example,
// point to P. The caller passes non-empty lists, which the access to element 0 requires.
void cmZbMachine::find_bad_midplane_by_wires(std::vector<std::string> fromIds, std::vector<std::string> toIds) {
    // Skips the first two characters and takes up to eight, giving the part of a component id that
    // is compared with base partition ids. An id of two characters or fewer gives an empty string,
    // as substr() would throw for a start beyond the end.
    auto midplane = [](const std::string& id) { return id.size() > 2 ? id.substr(2, 8) : std::string(); };
    std::string A = midplane(fromIds[0]), B = midplane(toIds[0]), candidate;
    for (size_t k = 1; k < fromIds.size() && k < toIds.size(); ++k) {
        std::string a = midplane(fromIds[k]), b = midplane(toIds[k]);
        bool ina = a == A || a == B, inb = b == A || b == B;
        // A wire between the same two midplanes, or within one of them, does not tell which of the
        // two is at fault.
        if (ina && inb) continue;
        // A wire touching neither suspect means the errors cannot come from one midplane, so none
        // is taken out of use.
        if (!ina && !inb) {
            dprintfx(D_ALWAYS, 0,
                     "ZB: ERROR - Quorix has detected multiple midplanes with link card errors.  Please resolve this "
                     "hardware problem as scheduling is affected.  \n");
            return;
        }
        // Exactly one end is a suspect here, and that end becomes the candidate.
        candidate = ina ? a : b;
    }
    // Still empty when there is a single faulty wire, or when all of them join the first pair:
    // nothing then favours one end over the other, and no state changes.
    if (candidate.empty()) return;
    dprintfx(D_ALWAYS, 0,
             "ZB: ERROR - Detected errors in link card for midplane %s.  This midplane will not be used for "
             "scheduling\n",
             candidate.c_str());
    // An id that matches no base partition is logged above but changes nothing.
    if (cmZbBP* bp = findBP(candidate)) bp->state = RM_BP_ERROR;
}

int cmZbMachine::wipeResources() {
    dprintfx(D_ALWAYS, 0, "QX: ZB: cmZbMachine::wipeResources() of ZB machine start\n");
    // Called first, while the base partitions, switches and wires still exist.
    releaseRequirementPartitions();
    bookedBPs_.clear();
    bookedWires_.clear();
    BPs.reset();
    rmToQXloc.reset();
    sizeToShapes.reset();
    for (auto& c : sizeToWirings)
        for (auto& d : c) d.reset();
    for (auto& l : wireIndexToWire) l.reset();
    // The lookup tables hold borrowed pointers, so they are emptied before the stores below
    // destroy the elements.
    bpTable_.clear();
    switchTable_.clear();
    wireTable_.clear();
    // The drained table points at the base partitions that go now; the
    // next drain read fills it again.
    drained_.clear();
    bpList_.clear();
    bpStore_.clear();
    switches_.clear();
    wires_.clear();
    // Lets initResources() pass its first check again. The sizes and image names are not reset
    // here.
    initialized_ = false;
    dprintfx(D_ALWAYS, 0, "QX: ZB: cmZbMachine::wipeResources() of ZB machine end\n");
    return 0;
}
