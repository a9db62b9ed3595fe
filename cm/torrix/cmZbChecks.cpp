// Whether the pieces of a Torrix partition can be used in the range of
// virtual spaces being tested. Each check stops at the first failure and
// leaves its why-not text in the scheduling reasons, once per text; none
// books anything. The callers hold the machine's lock.
#include <string>

#include "cm/base/ReasonList.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "log/Log.h"

namespace {

// Decides whether a step can use a set of Torrix hardware, in two ways.
// cmZbMachine::check_solution tests a candidate box, first its base partitions and then the wires
// on the lines through it; cmZbMachine::test_schedule_with_requirements tests an existing
// partition through its I/O nodes, node cards, base partitions and wires. The answer is 0 for
// usable and 1 for not. Results depend on the range set in virtual_spaces(), and for existing
// partitions also on requirements already booked. Texts gather in the shared
// SchedulingReasons::reasons list, where a repeated one is dropped.
void addReason(const string& text) {
    if (!SchedulingReasons::reasons.find(text)) SchedulingReasons::reasons.insert(text);
}

template <class... A>
string format(const char* f, A... a) {
    return string::format(f, a...);
}

// One unit free in every space of the range.
bool freeTest(const ZbAmount& a) { return a.testVirtual(1, 1); }

// Taken now, rather than held for a later top dog: the range leaves V0 or
// covers V0 alone, or the element (or its running steps) is taken in V0.
bool takenNow(const ZbAmount& a, const ZbAmount* running = nullptr) {
    const VirtualSpaces& vs = virtual_spaces();
    // With the range V0 to V3, V0 at 0 and V2 at 1, the element is free now and the answer is
    // false, which callers report as set aside for a top dog. A range starting at V2 gives true
    // whatever the amounts are.
    if (vs.currentSpace != 0 || vs.lastSpace < 1) return true;
    return a.getVirtual(0) != 0 || (running && running->getVirtual(0) != 0);
}

// A step with a reservation id may only use elements marked as included in the reservation. A null
// step counts as not bound.
bool bound(cmStep* step) { return step && !step->reservation_id.empty(); }

}  // namespace

const char* zbBPStateText(int state) {
    static const char* const names[] = {"UP", "DOWN", "MISSING", "ERROR"};
    // Both ends are checked before indexing, so -1 or 4 gives "NAV". The checks here treat state 0
    // as the only usable one.
    return state >= 0 && state < 4 ? names[state] : "NAV";
}

// ---- a candidate box ---------------------------------------------------------------------

int cmZbWire::check_solution(cmStep* step, int purpose) {
    // The order of the tests decides which reason is given: a wire that is both busy and down is
    // reported as busy. Requirements are not looked at, so a candidate is judged by planned use
    // alone.
    const char* w = id.c_str();
    if (exclusive.getVirtual() > 0) {
        dprintfx(D_QUEUES, 0, "ZB: check_solution Wire \"%s\" has exclusiveVirt=%d\n", w, exclusive.getVirtual());
        addReason(format(takenNow(exclusive) ? "Wire \"%s\" is busy.\n" : "Wire \"%s\" is set aside for top-dog.\n", w));
        return 1;
    }
    if (state != 0) {
        dprintfx(D_QUEUES, 0, "ZB: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", w, zbBPStateText(state));
        addReason(format("Wire \"%s\" is not UP (state=\"%s\").\n", w, zbBPStateText(state)));
        return 1;
    }
    if (!freeTest(reserved)) {
        dprintfx(D_QUEUES, 0, "ZB: check_solution Wire \"%s\" is set aside for advance reservation\n", w);
        addReason(format("Wire \"%s\" is set aside for advance reservation.\n", w));
        return 1;
    }
    // A step in a reservation is confined to that reservation's wires. Purpose 1, a reservation's
    // size request, is exempt from this.
    if (bound(step) && !reservationIncluded && purpose != 1) {
        dprintfx(D_QUEUES, 0, "ZB: check_solution Wire \"%s\" is not included in advance reservation\n", w);
        addReason(format("Wire \"%s\" is not included in advance reservation.\n", w));
        return 1;
    }
    // A wire needs the switches at both of its ends. An end without a switch passes, and when both
    // are down the from side is the one reported.
    cmZbSwitch* down = fromSwitch && fromSwitch->state != 0 ? fromSwitch
                       : toSwitch && toSwitch->state != 0   ? toSwitch
                                                            : nullptr;
    if (down) {
        dprintfx(D_QUEUES, 0, "ZB: check_solution Switch \"%s\" is not UP (state=\"%s\")\n", down->id.c_str(),
                 zbBPStateText(down->state));
        addReason(format("Switch \"%s\" is not UP (state=\"%s\").\n", down->id.c_str(), zbBPStateText(down->state)));
        return 1;
    }
    dprintfx(D_QUEUES, 0, "ZB: check_solution Wire \"%s\" can be used\n", w);
    return 0;
}

// The box is the product of the three masks: x {0,1}, y {2} and z {0,3} give four base partitions.
// All of them must pass before any wire is looked at, and the first failure ends the whole check.
int cmZbMachine::check_solution(const cmZbWiring& wx, const cmZbWiring& wy, const cmZbWiring& wz, cmStep* step,
                                int purpose, bool extraSplitWires) {
    // Turns a mask into the ascending list of its set positions, so bits 0 and 2 become {0, 2}. An
    // empty mask gives an empty list, and the loops over it do nothing.
    auto positions = [](const ZbBits& b) {
        std::vector<int> v;
        for (size_t i = 0; i < b.size(); ++i)
            if (b[i]) v.push_back(static_cast<int>(i));
        return v;
    };
    const std::vector<int> xs = positions(wx.bp_mask), ys = positions(wy.bp_mask), zs = positions(wz.bp_mask);
    // The texts cost more than the check: made only when traced.
    if (dprintf_flag_is_set(D_QUEUES, 0)) {
        dprintfx(D_QUEUES, 0, "ZB: check_solution wiringX = %s\n", wx.toString(false).c_str());
        dprintfx(D_QUEUES, 0, "ZB: check_solution wiringY = %s\n", wy.toString(false).c_str());
        dprintfx(D_QUEUES, 0, "ZB: check_solution wiringZ = %s\n", wz.toString(false).c_str());
    }
    // The first space of the range, used further down to tell a base partition that is occupied at
    // the start from one that is claimed later.
    const int first = virtual_spaces().currentSpace;
    for (int x : xs)
        for (int y : ys)
            for (int z : zs) {
                cmZbBP* bp = bpAt(x, y, z);
                // A position with no base partition makes the box unusable, and it leaves no
                // reason text.
                if (!bp) return 1;
                const char* b = bp->id.c_str();
                if (bp->drained) {
                    dprintfx(D_QUEUES, 0, "ZB: check_solution BP(%d, %d, %d)=\"%s\" is drained so can not use it.\n", x,
                             y, z, b);
                    addReason(format("BP \"%s\" is on drain list.\n", b));
                    return 1;
                }
                // A reservation's size request (purpose 1) has no job class.
                if (!step || (!step->class_rec && purpose != 1)) {
                    string r = format("BP \"%s\" cannot be used by job class.\n", b);
                    dprintfx(D_QUEUES, 0, "ZB: test_schedule_with_requirements() - %s", r.c_str());
                    addReason(r);
                    return 1;
                }
                if (bp->state != 0) {
                    dprintfx(D_QUEUES, 0, "ZB: check_solution BP(%d, %d, %d)=\"%s\" is not UP (state=\"%s\")\n", x, y,
                             z, b, zbBPStateText(bp->state));
                    addReason(format("BP \"%s\" is not UP (state=\"%s\").\n", b, zbBPStateText(bp->state)));
                    return 1;
                }
                // A box takes base partitions whole, so a reservation on just part of one is
                // enough to refuse it.
                if (!freeTest(bp->reserved) || !freeTest(bp->partlyReserved)) {
                    dprintfx(D_QUEUES, 0,
                             "ZB: check_solution BP(%d, %d, %d)=\"%s\" is set aside for advance reservation\n", x, y, z,
                             b);
                    addReason(format("BP \"%s\" is set aside for advance reservation.\n", b));
                    return 1;
                }
                if (bound(step) && !bp->reservationIncluded && purpose != 1) {
                    dprintfx(D_QUEUES, 0,
                             "ZB: check_solution BP(%d, %d, %d)=\"%s\" is not included in advance reservation\n", x, y,
                             z, b);
                    addReason(format("BP \"%s\" is not included in advance reservation.\n", b));
                    return 1;
                }
                // The step can be dereferenced here because the job class test above has already
                // returned for a null one; keep that order.
                if (!step->zbRequirementsSatisfied(bp)) {
                    dprintfx(D_QUEUES, 0, "ZB: check_solution BP(%d, %d, %d)=\"%s\" fails zb_requirements check.\n", x,
                             y, z, b);
                    addReason(format("BP \"%s\" fails zb_requirements check.\n", b));
                    return 1;
                }
                // Two amounts show use: exclusive for a partition holding the whole element, and
                // stepsRunning for small ones on some of its cards. Either rules the element out
                // for a box.
                const ZbAmount* taken[2] = {&bp->exclusive, &bp->stepsRunning};
                const char* what[2] = {"exclusiveVirt", "stepsRunningVirt"};
                for (int k = 0; k < 2; ++k)
                    if (taken[k]->getVirtual() > 0) {
                        dprintfx(D_QUEUES, 0, "ZB: check_solution BP(%d, %d, %d)=\"%s\" has %s=%d so can not use it\n",
                                 x, y, z, b, what[k], taken[k]->getVirtual());
                        // Compares the first space of the range, not V0 as takenNow does. For a
                        // range from space 2, use in V4 but not in V2 reads as set aside for a top
                        // dog, while use in V2 reads as busy.
                        addReason(format(taken[k]->getVirtual(first) < 1 ? "BP \"%s\" is set aside for top-dog.\n"
                                                                          : "BP \"%s\" is busy.\n",
                                         b));
                        return 1;
                    }
                dprintfx(D_QUEUES, 0, "ZB: check_solution BP(%d, %d, %d)=\"%s\" can be used\n", x, y, z, b);
            }
    std::vector<int> xOrder;
    // Only the X dimension can have extra split wires; the order is then worked out from the X
    // positions. Y and Z use the order stored in their wiring.
    if (extraSplitWires)
        wireOrderWithExtraSplitWires(wx, xs, xOrder);
    else
        xOrder = wx.wireOrder;
    // Checks one line of wires along dimension d (0 for X, 1 for Y, 2 for Z), where a and b are
    // the other two coordinates in ascending dimension order. A line that does not exist has
    // nothing to fail, so it passes.
    auto line = [&](int d, int a, int b, const std::vector<int>& order) {
        const std::vector<cmZbWire*>* l = wireLine(d, a, b);
        if (!l) return 0;
        // The sign is tested before the cast, since a negative index would turn into a huge
        // unsigned one. Indexes outside the line are passed over, not treated as failures.
        for (int k : order)
            if (k >= 0 && static_cast<size_t>(k) < l->size() && (*l)[k]->check_solution(step, purpose)) return 1;
        return 0;
    };
    // Each dimension has one line for every pair of positions in the other two. For two X, one Y
    // and two Z positions that makes 2 lines along Z, 4 along Y and 2 along X.
    for (int x : xs)
        for (int y : ys)
            if (line(2, x, y, wz.wireOrder)) return 1;
    for (int x : xs)
        for (int z : zs)
            if (line(1, x, z, wy.wireOrder)) return 1;
    for (int y : ys)
        for (int z : zs)
            if (line(0, y, z, xOrder)) return 1;
    return 0;
}

// ---- an existing partition -----------------------------------------------------------------

int cmZbMachine::test_schedule_with_requirements(cmStep* step, cmZbPartition* p, bool reuse, int purpose,
                                                  bool forReservation) {
    // The partition's state is judged first and yields `have`, which says whether the use now
    // counted on its elements may be disregarded for this step. The elements are then tested with
    // that flag, and the first refusal ends the call. p must not be null, while step may be.
    static const char* const fn =
        "ZbManager::return_codes cmZbMachine::test_schedule_with_requirements(cmStep*, cmZbPartition*, bool, int, bool)";
    const char* name = p->id.c_str();
    const int wanted = step && step->stepVars() ? step->stepVars()->zb_partition_mode : 0;
    // Any mode other than 0 needs a free partition, even one already of the wanted type. A
    // partition that is not free and gets past this test was therefore asked for with mode 0.
    if (p->state != RM_PARTITION_FREE && wanted != 0) {
        addReason(format("partition \"%s\" is NOT in FREE state, so can not be used for HTC mode.\n", name));
        return 1;
    }
    if ((p->state == 5 || p->state == 6) && !forReservation) {
        string r = format("partition \"%s\" is in \"%s\" state so it can not be used.\n", name,
                          zbPartitionStateText(p->state));
        dprintfx(D_NEGOTIATE, 0, "ZB: test_schedule_with_requirements() - %s. (cmZbMachine)\n", r.c_str());
        addReason(r);
        return 1;
    }
    bool have = false;
    switch (p->state) {
        case 0:
            break;
        case 1:
        case 3:
        case 4:
            // In these states a partition can be planned on only if Quorix created it or its
            // manager lists it as terminating and available. Without a manager, creation by Quorix
            // is the only way to pass.
            if (!p->qxCreated &&
                !(partitionManager_ && partitionManager_->isOnTerminatingAndAvailablePartitions(p->id))) {
                string r = format("partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE but Quorix "
                                  "does not own this partition so it cannot be used.\n",
                                  name, zbPartitionStateText(p->state));
                dprintfx(D_NEGOTIATE, 0, "ZB: test_schedule_with_requirements() - %s", r.c_str());
                addReason(r);
                return 1;
            }
            break;
        case 2:
            // A differing type is only traced; unlike the refusals around it, it adds nothing to
            // the scheduling reasons.
            if (wanted != p->htcType) {
                dprintfx(D_NEGOTIATE, 0,
                         "ZB: test_schedule_with_requirements() - partition \"%s\" has partition type \"%d\" different "
                         "from requested partition type \"%d\" (cmZbMachine)\n",
                         name, p->htcType, wanted);
                return 1;
            }
            // A partition Quorix created counts as held only by the step it is tied to: for
            // another step `have` is false, so its present use blocks. For one that Quorix did not
            // create, `have` is true for every step.
            have = p->qxCreated ? (step && p->step == step) : true;
            break;
        default: {
            string r = format("partition \"%s\" has unrecognizable state %d and can not be used.\n", name, p->state);
            dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: %s", fn, r.c_str());
            addReason(r);
            return 1;
        }
    }
    // Under reuse the partition's present use is never disregarded, whoever holds it. It has to be
    // free of use in the tested range.
    if (reuse) have = false;
    // The smallest pieces are asked first, so the most specific reason is recorded before the
    // broader one. A busy I/O node leaves its own text, then the one naming the partition, and its
    // card and base partition are not asked.
    for (cmZbBP* bp : p->bps) {
        // Below 32 c-nodes the I/O nodes are what the partition holds exclusively, so they need
        // their own test. The boundary matches the one used when such partitions are booked.
        if (p->small && p->cnodeCount < 32)
            for (cmZbIONode* io : p->ioNodes)
                if (io->test_schedule_with_requirements(have, step, purpose, forReservation)) {
                    string r = format("IONode \"%s\" of Partition \"%s\" is not available.\n", io->id.c_str(), name);
                    dprintfx(D_NEGOTIATE, 0, "ZB: test_schedule_with_requirements() - %s\n", r.c_str());
                    addReason(r);
                    return 1;
                }
        if (p->small)
            for (cmZbNodeCard* n : p->nodeCards)
                if (n->test_schedule_with_requirements(p, have, step, purpose, forReservation)) {
                    string r = format("NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n",
                                      n->id.c_str(), bp->id.c_str(), name);
                    dprintfx(D_NEGOTIATE, 0, "ZB: test_schedule_with_requirements() - %s\n", r.c_str());
                    addReason(r);
                    return 1;
                }
        if (bp->test_schedule_with_requirements(p, have, step, purpose, forReservation)) {
            string r = format("BP \"%s\" of Partition \"%s\" is not available.\n", bp->id.c_str(), name);
            dprintfx(D_NEGOTIATE, 0, "ZB: test_schedule_with_requirements() - %s", r.c_str());
            addReason(r);
            return 1;
        }
    }
    // Wires belong to the partition and not to one base partition, so they are tested once, after
    // all the base partitions have passed.
    for (cmZbWire* w : p->wires)
        if (w->test_schedule_with_requirements(have, step, purpose, forReservation)) {
            string r = format("Wire \"%s\" of Partition \"%s\" is not available.\n", w->id.c_str(), name);
            dprintfx(D_NEGOTIATE, 0, "ZB: test_schedule_with_requirements() - %s", r.c_str());
            addReason(r);
            return 1;
        }
    return 0;
}

namespace {
// The overbooking rule of base partitions and node cards: `partial` is a
// partition smaller than the element, which shares it with others.
bool overbooked(const ZbAmount& exclusive, const ZbAmount& running, bool have, bool partial) {
    // Requirements already booked count even when the step has the resource, while planned use
    // counts only when it does not. Take a running requirement of 1 and the rest at 0: a partial
    // partition passes because it shares the element, but a whole one is refused. With `have` true
    // and exclusive use of 1, no requirements booked, both pass.
    return exclusive.getAmountRequirement() != 0 || (!partial && running.getAmountRequirement() >= 1) ||
           (!have && exclusive.getVirtual() != 0) || (!have && !partial && running.getVirtual() >= 1);
}

// A failing element's own reason: first the trace, then the text.
int refuse(const string& r) {
    dprintfx(D_QUEUES, 0, "ZB: test_schedule_with_requirements() - %s", r.c_str());
    addReason(r);
    return 1;
}
}  // namespace

// The rules are looser for a small partition, because it needs only some of the cards and those
// are tested on their own. A null p is judged like a partition that takes the whole element.
int cmZbBP::test_schedule_with_requirements(cmZbPartition* p, bool have, cmStep* step, int purpose,
                                            bool forReservation) {
    const bool small = p && p->small;
    const char* b = id.c_str();
    if (state != 0) {
        // A base partition that is not up does not refuse a small partition; the state of the
        // cards it uses decides. The warning is left out for a reservation's size request. For a
        // whole partition the state refuses, unless the test is for a reservation.
        if (small) {
            if (purpose != 1)
                dprintfx(D_QUEUES, 0,
                         "ZB: test_schedule_with_requirements() - WARNING! cmZbBP is not UP (BP=\"%s\" state=\"%s\")\n",
                         b, zbBPStateText(state));
        } else if (!forReservation) {
            return refuse(format("BP \"%s\" is not UP (state=\"%s\").\n", b, zbBPStateText(state)));
        }
    }
    // A null step passes this line and is refused two tests further on, so the null check here
    // must stay.
    if (step && !step->zbRequirementsSatisfied(this))
        return refuse(format("BP \"%s\" does not pass zb_requirements check.\n", b));
    if (drained) return refuse(format("BP \"%s\" is on drain list.\n", b));
    if (!step || (!step->class_rec && purpose != 1)) return refuse(format("BP \"%s\" cannot be used by job class.\n", b));
    // A partly reserved base partition blocks only those that need all of it. A small partition
    // may still fit on cards outside the reservation, which the card test finds out.
    if (!freeTest(reserved) || (!small && !freeTest(partlyReserved)))
        return refuse(format("BP \"%s\" is set aside for advance reservation.\n", b));
    // For a small partition it is enough that the reservation covers part of the base partition,
    // as its cards must be included themselves.
    if (bound(step) && !reservationIncluded && !(small && reservationPartlyIncluded) && purpose != 1)
        return refuse(format("BP \"%s\" is not included in advance reservation.\n", b));
    if (overbooked(exclusive, stepsRunning, have, small)) {
        dprintfx(D_QUEUES, 0,
                 "ZB: test_schedule_with_requirements() - cmZbBP::exclusive overbooked (BP=\"%s\" have_this_resource=%d "
                 "exclusive_req=%d exclusive_virtual=%d steps_running_req=%d steps_running_virtual=%d "
                 "small_partition=%d)\n",
                 b, have, exclusive.getAmountRequirement(), exclusive.getVirtual(), stepsRunning.getAmountRequirement(),
                 stepsRunning.getVirtual(), small);
        // Running steps are left out for a small partition because they did not cause the refusal.
        // Naming them could turn a claim by a later top dog into "busy".
        const bool now = takenNow(exclusive, small ? nullptr : &stepsRunning);
        addReason(format(now ? "BP \"%s\" is busy.\n" : "BP \"%s\" is set aside for top-dog.\n", b));
        return 1;
    }
    return 0;
}

// Applies the base partition's sharing rules one level down: a partition of up to 31 c-nodes takes
// part of the card, and a larger one or a null p takes all of it. Here state is a plain refusal
// with no allowance for partial use; only forReservation lifts it.
int cmZbNodeCard::test_schedule_with_requirements(cmZbPartition* p, bool have, cmStep* step, int purpose,
                                                  bool forReservation) {
    const bool smaller = p && p->cnodeCount <= 31;
    const char* n = id.c_str();
    // Quarters are counted from 0 in the model and from 1 in the texts, so quarter 0 is shown as
    // "Q1".
    const std::string q = "Q" + std::to_string(quarter + 1);
    const char* b = bpId.c_str();
    if (state != 0 && !forReservation)
        return refuse(format("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not UP at the moment (state=\"%s\").\n", n,
                             q.c_str(), b, zbBPStateText(state)));
    // A partial reservation on the card leaves room for a partition smaller than the card; whether
    // its I/O nodes are reserved is tested on the nodes themselves.
    if (!freeTest(reserved) || (!smaller && !freeTest(partlyReserved)))
        return refuse(
            format("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for advance reservation.\n", n, q.c_str(), b));
    if (bound(step) && !reservationIncluded && !(smaller && reservationPartlyIncluded) && purpose != 1)
        return refuse(format("NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is not included in advance reservation.\n", n,
                             q.c_str(), b));
    // Two partitions of 16 c-nodes can share a card: the first one's running count does not refuse
    // the second, and their I/O nodes keep them apart. One of 32 c-nodes is refused as soon as
    // anything runs there, unless the step already has the resource.
    if (overbooked(exclusive, stepsRunning, have, smaller)) {
        dprintfx(D_QUEUES, 0,
                 "ZB: test_schedule_with_requirements() - cmNodeCard::exclusive overbooked (NodeCard=%s BP=%s "
                 "have_this_resource=%d exclusive_req=%d exclusive_virtual=%d steps_running_req=%d "
                 "steps_running_virtual=%d smallerThanNodeCard=%d)\n",
                 n, b, have, exclusive.getAmountRequirement(), exclusive.getVirtual(),
                 stepsRunning.getAmountRequirement(), stepsRunning.getVirtual(), smaller);
        const bool now = takenNow(exclusive, smaller ? nullptr : &stepsRunning);
        addReason(format(now ? "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is busy.\n"
                             : "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for top-dog.\n",
                         n, q.c_str(), b));
        return 1;
    }
    return 0;
}

// An I/O node is the smallest unit and is not shared, so there is no partial case and no running
// count. Its state is not tested, and the unnamed last argument changes nothing.
int cmZbIONode::test_schedule_with_requirements(bool have, cmStep* step, int purpose, bool) {
    const char* i = id.c_str();
    const char* n = nodeCardId.c_str();
    if (!freeTest(reserved)) return refuse(format("IONode \"%s\" of NC \"%s\" is set aside for advance reservation.\n", i, n));
    if (bound(step) && !reservationIncluded && purpose != 1)
        return refuse(format("IONode \"%s\" of NC \"%s\" is not included in advance reservation.\n", i, n));
    // A requirement booked earlier in the same round refuses the node even for a step that already
    // has it, which keeps two bookings from claiming it together.
    if (exclusive.getAmountRequirement() != 0 || (!have && exclusive.getVirtual() != 0)) {
        dprintfx(D_QUEUES, 0,
                 "ZB: test_schedule_with_requirements() - cmZbIONode::exclusive overbooked (IONode=%s NC=%s "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 i, n, have, exclusive.getAmountRequirement(), exclusive.getVirtual());
        addReason(format(takenNow(exclusive) ? "IONode \"%s\" of NC \"%s\" is busy.\n"
                                             : "IONode \"%s\" of NC \"%s\" is set aside for top-dog.\n",
                         i, n));
        return 1;
    }
    return 0;
}

// Use is tested before state, so a wire that is taken and also down is reported as taken.
// forReservation lifts the state tests of the wire and its switches, but not those for use or for
// other reservations.
int cmZbWire::test_schedule_with_requirements(bool have, cmStep* step, int purpose, bool forReservation) {
    const char* w = id.c_str();
    const char* st = zbBPStateText(state);
    if (exclusive.getAmountRequirement() != 0 || (!have && exclusive.getVirtual() != 0)) {
        dprintfx(D_QUEUES, 0,
                 "ZB: test_schedule_with_requirements() - cmZbWire::exclusive overbooked (Wire=\"%s\" "
                 "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
                 w, have, exclusive.getAmountRequirement(), exclusive.getVirtual());
        addReason(format(takenNow(exclusive) ? "Wire \"%s\" is busy.\n" : "Wire \"%s\" is set aside for top-dog.\n", w));
        return 1;
    }
    if (state != 0 && !forReservation) {
        dprintfx(D_QUEUES, 0, "ZB: test_schedule_with_requirements() - cmZbWire is not UP (Wire=\"%s\" state=\"%s\"\n", w,
                 st);
        addReason(format("Wire \"%s\" is not UP (state = %s).\n", w, st));
        return 1;
    }
    // The reserved amount has to leave one unit in every space of the range; being free at the
    // start is not enough.
    if (!freeTest(reserved)) {
        dprintfx(D_QUEUES, 0,
                 "ZB: test_schedule_with_requirements() - cmZbWire is set aside for advance reservation (Wire=\"%s\" "
                 "state=\"%s\"\n",
                 w, st);
        addReason(format("Wire \"%s\" is set aside for advance reservation.\n", w));
        return 1;
    }
    if (bound(step) && !reservationIncluded && purpose != 1) {
        dprintfx(D_QUEUES, 0,
                 "ZB: test_schedule_with_requirements() - cmZbWire is not included in advance reservation (Wire=\"%s\" "
                 "state=\"%s\"\n",
                 w, st);
        addReason(format("Wire \"%s\" is not included in advance reservation.\n", w));
        return 1;
    }
    // With forReservation both conditions fail and `down` stays null, so switch states are
    // ignored. Otherwise the from side is looked at first, and an end without a switch passes.
    cmZbSwitch* down = !forReservation && fromSwitch && fromSwitch->state != 0 ? fromSwitch
                       : !forReservation && toSwitch && toSwitch->state != 0   ? toSwitch
                                                                               : nullptr;
    if (down) {
        dprintfx(D_QUEUES, 0, "ZB: test_schedule_with_requirements() - cmZbSwitch is not UP (Switch=\"%s\" state=\"%s\"\n",
                 down->id.c_str(), zbBPStateText(down->state));
        addReason(format("Switch \"%s\" is not UP (state = %s).\n", down->id.c_str(), zbBPStateText(down->state)));
        return 1;
    }
    return 0;
}
