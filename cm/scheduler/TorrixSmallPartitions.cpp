// Partitions smaller than a base partition: an I/O node, a node card, a
// pair of cards, a quarter or a pair of quarters of one base partition.
// Base partitions and quarters that already run small partitions come
// first, so that small steps pack together and whole base partitions stay
// free for wide ones.
#include <algorithm>

#include "cm/cycle/Scheduler.h"
#include "cm/scheduler/Placement.h"
#include "cm/scheduler/TorrixSupport.h"
#include "cm/steps/cmStep.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbPartition.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "log/Log.h"

using namespace torrix;

namespace {

const char* const kLabel = "schedule_torrix_by_small";

// With reason false the text goes to the log alone and is not reported as a cause for the step.
void refuse(const string& text, bool reason = true) {
    dprintfx(D_QUEUES, 0, "ZB: schedule_torrix_by_small: %s", text.c_str());
    if (reason) addReason(text);
}

// Applied here to reservation amounts; false is read as set aside for a reservation.
bool freeTest(const ZbAmount& a) { return a.testVirtual(1, 1); }

// "busy" when the range leaves V0, covers V0 alone or V0 holds the use.
const char* busyOrTopDog(bool inV0) {
    // With the current space 0, a last space of 2 and no use in V0, the answer is "set aside for
    // top-dog"; with use in V0 the same case is "busy".
    const VirtualSpaces& vs = virtual_spaces();
    return vs.currentSpace != 0 || vs.lastSpace < 1 || inV0 ? "busy" : "set aside for top-dog";
}

// Quarters are counted from 0 in the code and from 1 in messages: index 3 reads "Q4".
std::string quarterText(int q) { return "Q" + std::to_string(q + 1); }

// Bundles what the card and quarter tests need to know about the step, so that they apply the same
// rules for the different sizes.
struct Request {
    cmStep* step;
    int mode;
    int size;
    // A step with a reservation id may use just the hardware included in a reservation, except in
    // mode 1, where the callers skip that test.
    bool bound() const { return !step->reservation_id.empty(); }
    // A partition of 16 takes one I/O node: a card a reservation holds
    // some I/O nodes of may serve it.
    bool ioNodeOnly() const { return size < 32; }
};

// The checks every node card of sizes 32, 64 and 128 gets; io is false for
// the cards whose I/O nodes are tested elsewhere.
bool cardPasses(const Request& r, cmZbNodeCard* n, int q, bool io, bool inUse) {
    // The quarter number serves the messages alone; the tests below look at the card itself.
    const std::string qt = quarterText(q);
    const char* c = n->id.c_str();
    const char* b = n->bpId.c_str();
    if (n->state != 0) {
        refuse(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n", c, qt.c_str(),
                              b, zbBPStateText(n->state)));
        return false;
    }
    // Callers pass false where a card without I/O nodes may still be good: in a pair or a quarter
    // another card can supply them, and size 16 makes a stricter test of its own.
    if (io && n->ioNodeCount == 0) {
        refuse(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n", c, qt.c_str(), b));
        return false;
    }
    // A card reserved as a whole is refused for every size. One reserved in part is refused from
    // 32 up, while a request for 16 goes on and has the reservation of the single I/O node tested
    // later.
    if (!freeTest(n->reserved) || (!r.ioNodeOnly() && !freeTest(n->partlyReserved))) {
        refuse(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is set aside for advance reservation.\n", c,
                              qt.c_str(), b));
        return false;
    }
    // The mirror case for a step bound to a reservation: the card must be included as a whole, but
    // for 16 a part is enough.
    if (r.bound() && r.mode != 1 && !n->reservationIncluded && !(r.ioNodeOnly() && n->reservationPartlyIncluded)) {
        refuse(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not part of advance reservation.\n", c,
                              qt.c_str(), b));
        return false;
    }
    // Skipped for size 16, which allows one other step on the card, and for whole quarters, whose
    // running steps are tested by quarterPasses.
    if (inUse && (n->exclusive.getVirtual() > 0 || n->stepsRunning.getVirtual() > 0)) {
        const bool v0 = n->exclusive.getVirtual(0) != 0 || n->stepsRunning.getVirtual(0) > 0;
        refuse(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", c, qt.c_str(), b,
                              busyOrTopDog(v0)));
        return false;
    }
    return true;
}

// The quarter tests of sizes 128 and 256 before the I/O node total.
bool quarterPasses(const Request& r, cmZbBP* bp, int q) {
    // Refuses the quarter if a step runs anywhere in it, since sizes 128 and 256 take whole
    // quarters. The I/O nodes are left to the callers, which need the total for the quarter and
    // not a number per card.
    cmZbQuarter& quarter = bp->quarters[q];
    const std::string qt = quarterText(q);
    if (quarter.stepsRunning.getVirtual() > 0) {
        refuse(string::format("Quarter \"%s\" of BP \"%s\" is %s.\n", qt.c_str(), bp->id.c_str(),
                              busyOrTopDog(quarter.stepsRunning.getVirtual(0) != 0)));
        return false;
    }
    // One failing card is enough to lose the quarter, and the cards after it are not looked at.
    for (cmZbNodeCard* n : quarter.nodeCards)
        if (!cardPasses(r, n, q, false, false)) return false;
    return true;
}

}  // namespace

// Works in two stages. First the base partitions that can be used at all are put in order, then
// node cards, pairs or quarters are offered from them until a candidate cannot be improved. The
// best ends up in the slot with a return of 0; otherwise the result is -1.
int Hard::schedule_torrix_by_small(cmStep* step, int size, Accumulator* acc, int mode) {
    // Callers have to round first, as allowedSize does; a raw size such as 20 is an error here.
    if (size != 16 && size != 32 && size != 64 && size != 128 && size != 256) {
        dprintfx(D_ALWAYS, 0, "ZB: ERROR in %s: invoked with size = %d; valid sizes are 16, 32, 64, 128 or 256 only\n",
                 "int Hard::schedule_torrix_by_small(cmStep*, int, Accumulator*, int)", size);
        return -1;
    }
    const int asked = step->stepVars()->zb_connection;
    // Just an explicit TORUS is refused. PREFER_TORUS passes and gets a mesh like the rest.
    if (asked == ZB_TORUS) {
        refuse("zb_connection=TORUS not supported for small partitions.\n");
        return -1;
    }
    const int conn = ZB_MESH;
    const Objects zb = objects();
    cmZbMachine& m = *zb.machine;
    const Request r{step, mode, size};

    // The usable base partitions, fullest first, ties in machine order.
    std::vector<cmZbBP*> order;
    for (cmZbBP* bp : m.bpList()) {
        const char* b = bp->id.c_str();
        // States 0 and 3 both pass. For the others the reason is recorded without a log line of
        // its own.
        if (bp->state != 0 && bp->state != 3) {
            addReason(string::format("BP \"%s\" is in %s state.\n", b, zbBPStateText(bp->state)));
            continue;
        }
        if (bp->drained) {
            refuse(string::format("BP \"%s\" is on drain list.\n", b));
            continue;
        }
        // A base partition with a minimum of 32 is passed over for a request of 16 but stays good
        // for 32 and up.
        if (bp->minPartitionSize > size) {
            refuse(string::format("BP \"%s\" has insufficient I/O nodes to support partitions of size %d.\n", b, size));
            continue;
        }
        // Depends on the step and not on the base partition, so a step without a class record
        // loses them all unless the mode is 1.
        if (!step->class_rec && mode != 1) {
            refuse(string::format("BP \"%s\" cannot be used by job class.\n", b));
            continue;
        }
        // Logged without a recorded reason, unlike the other refusals in this loop.
        if (!freeTest(bp->reserved)) {
            refuse(string::format("BP \"%s\" is set aside for advance reservation.\n", b), false);
            continue;
        }
        // Partial inclusion is enough at this level, because the node cards and I/O nodes are
        // tested one by one later.
        if (r.bound() && mode != 1 && !bp->reservationIncluded && !bp->reservationPartlyIncluded) {
            refuse(string::format("BP \"%s\" is not part of advance reservation.\n", b));
            continue;
        }
        if (!step->zbRequirementsSatisfied(bp)) {
            refuse(string::format("BP \"%s\" fails zb_requirements check.\n", b));
            continue;
        }
        // An exclusive use takes the whole base partition, while running steps without it just
        // move the base partition forward in the order.
        if (bp->exclusive.getVirtual() > 0) {
            refuse(string::format("BP \"%s\" is %s.\n", b, busyOrTopDog(bp->exclusive.getVirtual(0) != 0)));
            continue;
        }
        // Inserts before the first entry with fewer running steps, so equal counts keep machine
        // order. Base partitions A, B, C and D with 0, 2, 1 and 2 steps end up as B, D, C, A. A
        // count of 0 can precede nothing and goes straight to the end.
        const int running = bp->stepsRunning.getVirtual();
        auto at = order.end();
        if (running > 0)
            at = std::find_if(order.begin(), order.end(),
                              [&](cmZbBP* o) { return o->stepsRunning.getVirtual() < running; });
        order.insert(at, bp);
    }
    if (order.empty()) {
        dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix_by_small: all BPs are busy/drained; no solution for step %s\n",
                 step->id.c_str());
        addReason("All BPs are busy and/or drained.\n");
        return -1;
    }

    // Follows the same rule as the shape search. With reuse off the weights are still computed
    // when terminating partitions are available, but they do not decide between candidates.
    const bool weigh = reuseOn() || !zb.partitions->terminatingAndAvailable().empty();
    cmZbPartition* best = nullptr;
    bool done = false;
    // Builds a candidate from the hardware given and hands it to the comparison, which keeps it as
    // best or drops it. The outcome lands in done, which the loops below test before they offer
    // more.
    auto offer = [&](cmZbBP* bp, const std::vector<cmZbNodeCard*>& cards, cmZbIONode* io) {
        auto* cand = new cmZbPartition(&m);
        cand->connection = conn;
        cand->bps.push_back(bp);
        cand->bpIds.push_back(bp->id);
        for (cmZbNodeCard* c : cards) {
            cand->nodeCards.push_back(c);
            cand->nodeCardIds.push_back(c->id);
        }
        // Filled for size 16 alone; the larger sizes pass null and are described by their node
        // cards.
        if (io) {
            cand->ioNodes.push_back(io);
            cand->ioNodeIds.push_back(io->id);
        }
        // The rounded size, which can be more than the step asked for.
        cand->cnodeCount = size;
        // Comes after the lists are filled, since before that the candidate names no hardware that
        // could interfere with a reusable partition.
        if (weigh) cand->compute_reuse_weight_vector();
        done = evaluate_and_compare_torrix_solutions(cand, best, kLabel);
    };

    for (cmZbBP* bp : order) {
        if (done) break;
        const char* b = bp->id.c_str();
        dprintfx(D_QUEUES, 0, "ZB: schedule_torrix_by_small: considering BP \"%s\"; steps virtual Q1=%d, Q2=%d, Q3=%d, Q4=%d\n",
                 b, bp->quarters[0].stepsRunning.getVirtual(), bp->quarters[1].stepsRunning.getVirtual(),
                 bp->quarters[2].stepsRunning.getVirtual(), bp->quarters[3].stepsRunning.getVirtual());
        // Up to 64 the request fits within one quarter, so the quarters with the most running
        // steps are tried first. Counts of 0, 2, 1 and 2 give the order Q2, Q4, Q3, Q1; the stable
        // sort keeps Q2 ahead of Q4. Larger sizes need idle quarters and go through them in plain
        // order.
        if (size <= 64) {
            int qs[4] = {0, 1, 2, 3};
            std::stable_sort(qs, qs + 4, [&](int a, int c) {
                return bp->quarters[a].stepsRunning.getVirtual() > bp->quarters[c].stepsRunning.getVirtual();
            });
            for (int q : qs) {
                if (done) break;
                const std::vector<cmZbNodeCard*>& cards = bp->quarters[q].nodeCards;
                const std::string qt = quarterText(q);
                if (size == 32) {
                    for (cmZbNodeCard* n : cards) {
                        if (done) break;
                        // Size 32 is one whole card, so it gets the full set of tests: it needs
                        // I/O nodes of its own and no other use.
                        if (!cardPasses(r, n, q, true, true)) continue;
                        dprintfx(D_NEGOTIATE, 0,
                                 "ZB: schedule_torrix_by_small: NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is "
                                 "available!\n",
                                 n->id.c_str(), qt.c_str(), b);
                        offer(bp, {n}, nullptr);
                    }
                } else if (size == 64) {
                    // Pairs are fixed: cards 0 and 1, then 2 and 3, but not 1 and 2. The bound i +
                    // 1 keeps an odd last card from being paired with one past the end.
                    for (size_t i = 0; i + 1 < cards.size() && !done; i += 2) {
                        cmZbNodeCard* a = cards[i];
                        cmZbNodeCard* c = cards[i + 1];
                        // One card with I/O nodes is enough for the pair, which is why cardPasses
                        // is called without its own I/O test below.
                        if (a->ioNodeCount == 0 && c->ioNodeCount == 0) {
                            refuse(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" has no io_nodes.\n",
                                                  a->id.c_str(), qt.c_str(), b));
                            continue;
                        }
                        if (!cardPasses(r, a, q, false, true) || !cardPasses(r, c, q, false, true)) continue;
                        dprintfx(D_NEGOTIATE, 0,
                                 "ZB: schedule_torrix_by_small: NodeCards \"%s\" and \"%s\" of Quarter \"%s\" of BP "
                                 "\"%s\" are available!\n",
                                 a->id.c_str(), c->id.c_str(), qt.c_str(), b);
                        offer(bp, {a, c}, nullptr);
                    }
                } else {
                    for (cmZbNodeCard* n : cards) {
                        if (done) break;
                        const char* c = n->id.c_str();
                        // Tested ahead of the I/O node count, so that a card that is down is
                        // reported as such.
                        if (n->state != 0) {
                            refuse(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is not UP (state = %s).\n",
                                                  c, qt.c_str(), b, zbBPStateText(n->state)));
                            continue;
                        }
                        if (n->ioNodes.size() < 2) {
                            refuse(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" does not have 2 "
                                                  "io_nodes.\n",
                                                  c, qt.c_str(), b));
                            continue;
                        }
                        // Two I/O nodes serve two partitions of 16: one other may be here.
                        if (n->exclusive.getVirtual() > 0 || n->stepsRunning.getVirtual() > 1) {
                            const bool v0 = n->exclusive.getVirtual(0) != 0 || n->stepsRunning.getVirtual(0) > 1;
                            refuse(string::format("NodeCard \"%s\" of Quarter \"%s\" of BP \"%s\" is %s.\n", c,
                                                  qt.c_str(), b, busyOrTopDog(v0)));
                            continue;
                        }
                        // The use of the card was judged above with the looser limit; the strict
                        // test would refuse a card with one step on it.
                        if (!cardPasses(r, n, q, false, false)) continue;
                        for (auto& io : n->ioNodes) {
                            if (done) break;
                            // The card may have passed although reserved in part, so the
                            // reservation has to be tested on the I/O node itself.
                            if (!freeTest(io->reserved)) {
                                refuse(string::format("IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is set aside for "
                                                      "advance reservation.\n",
                                                      io->id.c_str(), c, b));
                                continue;
                            }
                            // The same goes for a bound step: the card may be included in part,
                            // and this I/O node can lie outside that part.
                            if (r.bound() && mode != 1 && !io->reservationIncluded) {
                                refuse(string::format("IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is not part of "
                                                      "advance reservation.\n",
                                                      io->id.c_str(), c, b));
                                continue;
                            }
                            // Finds the I/O node already taken by the other partition of 16, so
                            // that the second one gets the free node.
                            if (io->exclusive.getVirtual() > 0) {
                                refuse(string::format("IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is %s.\n",
                                                      io->id.c_str(), c, b,
                                                      busyOrTopDog(io->exclusive.getVirtual(0) != 0)));
                                continue;
                            }
                            dprintfx(D_NEGOTIATE, 0,
                                     "ZB: schedule_torrix_by_small: IONode \"%s\" of NodeCard \"%s\" of BP \"%s\" is "
                                     "available!\n",
                                     io->id.c_str(), c, b);
                            // The candidate lists the whole card and the one I/O node it uses. The
                            // card goes on owning the I/O node; just a plain pointer is passed.
                            offer(bp, {n}, io.get());
                        }
                    }
                }
            }
        } else if (size == 128) {
            for (int q = 0; q < 4 && !done; ++q) {
                if (!quarterPasses(r, bp, q)) continue;
                const std::string qt = quarterText(q);
                // The quarter may have cards without I/O nodes as long as at least one card has
                // some.
                if (bp->quarters[q].ioNodeTotal() == 0) {
                    refuse(string::format("Quarter \"%s\" of BP \"%s\" does not have a nodecard with > 0 io_nodes.\n",
                                          qt.c_str(), b));
                    continue;
                }
                dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix_by_small: Quarter \"%s\" of BP \"%s\" is available!\n",
                         qt.c_str(), b);
                offer(bp, bp->quarters[q].nodeCards, nullptr);
            }
        } else {
            // Quarters pair up as Q1 with Q2 and Q3 with Q4, so idle Q2 and Q3 beside busy
            // neighbours do not serve a request for 256.
            for (int q = 0; q < 4 && !done; q += 2) {
                int total[2] = {0, 0};
                bool ok = true;
                for (int k = 0; k < 2 && ok; ++k) {
                    const int at = q + k;
                    if (!quarterPasses(r, bp, at)) {
                        ok = false;
                        break;
                    }
                    total[k] = bp->quarters[at].ioNodeTotal();
                    // Tested per quarter, since two totals of 0 would pass the equality test
                    // below.
                    if (total[k] == 0) {
                        refuse(string::format("Quarter \"%s\" of BP \"%s\" do not have a nodecard with > 0 io_nodes.\n",
                                              quarterText(at).c_str(), b));
                        ok = false;
                    }
                }
                if (!ok) continue;
                const std::string q1 = quarterText(q), q2 = quarterText(q + 1);
                // Both halves must bring the same number: 4 and 4 pass, 4 and 2 do not.
                if (total[0] != total[1]) {
                    refuse(string::format("Quarters \"%s\" and \"%s\" of BP \"%s\" do not have the same number of I/O "
                                          "nodes.\n",
                                          q1.c_str(), q2.c_str(), b));
                    continue;
                }
                dprintfx(D_NEGOTIATE, 0, "ZB: schedule_torrix_by_small: Quarters \"%s\" and \"%s\" of BP \"%s\" is available!\n",
                         q1.c_str(), q2.c_str(), b);
                // A copy, so that adding the second quarter's cards does not change the first
                // quarter's own list.
                std::vector<cmZbNodeCard*> cards = bp->quarters[q].nodeCards;
                cards.insert(cards.end(), bp->quarters[q + 1].nodeCards.begin(), bp->quarters[q + 1].nodeCards.end());
                offer(bp, cards, nullptr);
            }
        }
    }
    if (!best) return -1;
    // Set once on the winner instead of on each candidate, and before the default parameters, as
    // the shape search also does.
    best->small = 1;
    best->connection = conn;
    best->setDefaultParameters();
    // The slot takes its reference here; until then best was held by a plain pointer, and the
    // comparison dropped the losers.
    putPartition(acc, best);
    return 0;
}
