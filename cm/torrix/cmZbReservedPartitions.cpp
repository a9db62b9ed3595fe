// What advance reservations hold of the Torrix model: the elements of a
// reserved partition booked into the reservation amounts, which keep other
// steps off them, and the include marks, which keep the steps bound to one
// reservation on its elements.
#include <string>

#include "cm/reservation/cmReservation.h"
#include "cm/torrix/cmZbMachine.h"
#include "job/torrix/ZbPartition.h"
#include "log/Log.h"

namespace {

using Apply = void (ZbAmount::*)();

// A reservation holds an element once, whatever an earlier booking left.
void bookOnce(ZbAmount& a, Apply op) {
    // Clears first, then asks for one, so op moves the amounts by one: with a requirement of 3
    // left over it would be 4 without the reset. An element named twice in the partition is booked
    // on both visits.
    a.resetRequirement();
    a.increaseRequirement(1);
    (a.*op)();
}

cmZbIONode* ioNodeOf(cmZbNodeCard* n, const std::string& id) {
    for (auto& io : n->ioNodes)
        if (io->id == id) return io.get();
    return nullptr;
}

std::string text(const string& s) { return std::string(s.c_str()); }

// The walk of 10.131's booking, shared by the four forms; `name` is the
// form's name in the messages.
int bookReserved(cmZbMachine& m, ZbPartition* r, Apply op, const char* name) {
    // Books the wires, then the BPs and what lies in them, and stops at the first name the machine
    // does not have. What was booked up to there stays booked, so a caller that gets 1 may face a
    // partial booking. A null partition gives 1 without a message.
    if (!r) return 1;
    for (int i = 0; i < r->wires.size(); ++i) {
        cmZbWire* w = m.findWire(text(r->wires[i]));
        if (!w) {
            dprintfx(D_ALWAYS, 0, "RES: %s() ERROR: wire \"%s\" not found in zb machine\n", name, r->wires[i].c_str());
            return 1;
        }
        bookOnce(w->reserved, op);
    }
    // Decides how deep the booking goes. One node card with size 16 is booked by its I/O nodes;
    // with size 32, or with two cards, whole cards are booked.
    const bool oneSmallCard = r->node_cards.size() == 1 && r->size <= 31;
    for (int i = 0; i < r->bps.size(); ++i) {
        cmZbBP* b = m.findBP(text(r->bps[i]));
        if (!b) {
            dprintfx(D_ALWAYS, 0, "RES: %s() ERROR: bp \"%s\" not found in zb machine\n", name, r->bps[i].c_str());
            return 1;
        }
        // No node cards named means the whole BP. The amount is kept at that level; the cards and
        // I/O nodes below are not touched, unlike the include marks, which are pushed down to
        // them.
        if (r->node_cards.size() == 0) {
            bookOnce(b->reserved, op);
            continue;
        }
        bookOnce(b->partlyReserved, op);
        for (int k = 0; k < r->node_cards.size(); ++k) {
            // The card names apply to every BP of the partition: two BPs and two cards make four
            // card bookings, and a card missing from one BP is an error.
            auto at = b->nodeCardTable.find(text(r->node_cards[k]));
            if (at == b->nodeCardTable.end()) {
                dprintfx(D_ALWAYS, 0, "RES: %s() ERROR: nc \"%s\" not found in bp \"%s\" of zb machine\n", name,
                         r->node_cards[k].c_str(), b->id.c_str());
                return 1;
            }
            cmZbNodeCard* n = at->second;
            if (!oneSmallCard) {
                bookOnce(n->reserved, op);
                continue;
            }
            bookOnce(n->partlyReserved, op);
            for (int j = 0; j < r->io_nodes.size(); ++j) {
                cmZbIONode* io = ioNodeOf(n, text(r->io_nodes[j]));
                if (!io) {
                    dprintfx(D_ALWAYS, 0, "RES: %s() ERROR: IONode \"%s\" not found in NC \"%s\" of zb machine\n",
                             name, r->io_nodes[j].c_str(), n->id.c_str());
                    return 1;
                }
                bookOnce(io->reserved, op);
            }
        }
    }
    return 0;
}

}  // namespace

// The four forms differ in the operation they hand to the shared walk, so an increase with an
// unchanged partition visits the same elements as its decrease. The text goes into the error
// messages and has to follow the method's name.
int cmZbMachine::decreaseRealResourcesByReservedPartition(ZbPartition* r) {
    return bookReserved(*this, r, &ZbAmount::decreaseRealResourcesByRequirements,
                        "decreaseRealResourcesByReservedPartition");
}

int cmZbMachine::increaseRealResourcesByReservedPartition(ZbPartition* r) {
    return bookReserved(*this, r, &ZbAmount::increaseRealResourcesByRequirements,
                        "increaseRealResourcesByReservedPartition");
}

int cmZbMachine::decreaseVirtualResourcesByReservedPartition(ZbPartition* r) {
    return bookReserved(*this, r, &ZbAmount::decreaseVirtualResourcesByRequirements,
                        "decreaseVirtualResourcesByReservedPartition");
}

int cmZbMachine::increaseVirtualResourcesByReservedPartition(ZbPartition* r) {
    return bookReserved(*this, r, &ZbAmount::increaseVirtualResourcesByRequirements,
                        "increaseVirtualResourcesByReservedPartition");
}

// ---- include marks -----------------------------------------------------------------------

void cmZbNodeCard::reservationInclude(bool on) {
    for (auto& io : ioNodes) io->reservationIncluded = on;
    reservationIncluded = on;
    // Switching off clears the partial mark as well; switching on leaves it as it is, so a card
    // can carry both.
    if (!on) reservationPartlyIncluded = false;
}

void cmZbNodeCard::initializeReservationIncludeResources() {
    reservationInclude(false);
    reservationPartlyIncluded = false;
}

void cmZbBP::reservationInclude(bool on) {
    for (auto& n : nodeCards) n->reservationInclude(on);
    reservationIncluded = on;
}

void cmZbBP::initializeReservationIncludeResources() {
    reservationInclude(false);
    // Needed on its own: unlike the node card's version, reservationInclude(false) on a BP leaves
    // the partial mark alone.
    reservationPartlyIncluded = false;
}

// Has to run before the first reservation of a new set is added, since
// addReservationToIncludeResources() sets marks and does not clear them. Wires get their own loop
// because the BPs do not reset them.
int cmZbMachine::initializeReservationIncludeResources() {
    for (cmZbBP* b : bpList_) b->initializeReservationIncludeResources();
    for (auto& w : wires_) w->reservationIncluded = false;
    return 0;
}

// Adds to the marks already there, so calls for several reservations leave the union of their
// elements marked. A name the machine lacks ends the call with 1, and the marks made before it
// stay.
int cmZbMachine::addReservationToIncludeResources(cmReservation* res) {
    ZbPartition* r = res ? res->_reservation_zb_partition : nullptr;
    if (!r) {
        dprintfx(D_ALWAYS, 0,
                 "RES: addReservationToIncludeResources() ERROR: invoked with reservation %s which has NULL partition "
                 "object\n",
                 res ? res->reservation_id.c_str() : "");
        return 1;
    }
    const char* rid = res->reservation_id.c_str();
    dprintfx(D_QUEUES, 0, "RES: addReservationToIncludeResources(%s)\n", rid);
    for (int i = 0; i < r->wires.size(); ++i) {
        cmZbWire* w = findWire(text(r->wires[i]));
        if (!w) {
            dprintfx(D_ALWAYS, 0, "RES: addReservationToIncludeResources() ERROR: wire \"%s\" not found in zb machine\n",
                     r->wires[i].c_str());
            return 1;
        }
        w->reservationIncluded = true;
    }
    // The same split as in bookReserved(). The two must agree, or a reservation would hold whole
    // cards while the marks admit its steps to parts of them, or the reverse.
    const bool oneSmallCard = r->node_cards.size() == 1 && r->size <= 31;
    for (int i = 0; i < r->bps.size(); ++i) {
        cmZbBP* b = findBP(text(r->bps[i]));
        if (!b) {
            dprintfx(D_ALWAYS, 0, "RES: addReservationToIncludeResources() ERROR: bp \"%s\" not found in zb machine\n",
                     r->bps[i].c_str());
            return 1;
        }
        if (r->node_cards.size() == 0) {
            b->reservationInclude(true);
            continue;
        }
        b->reservationPartlyIncluded = true;
        for (int k = 0; k < r->node_cards.size(); ++k) {
            auto at = b->nodeCardTable.find(text(r->node_cards[k]));
            if (at == b->nodeCardTable.end()) {
                dprintfx(D_ALWAYS, 0,
                         "RES: addReservationToIncludeResources() ERROR: nc \"%s\" not found in bp \"%s\" of zb machine\n",
                         r->node_cards[k].c_str(), b->id.c_str());
                return 1;
            }
            cmZbNodeCard* n = at->second;
            if (!oneSmallCard) {
                n->reservationInclude(true);
                continue;
            }
            // Just the named I/O nodes get the full mark, so the rest of the card stays outside
            // the reservation.
            n->reservationPartlyIncluded = true;
            for (int j = 0; j < r->io_nodes.size(); ++j) {
                cmZbIONode* io = ioNodeOf(n, text(r->io_nodes[j]));
                if (!io) {
                    dprintfx(D_ALWAYS, 0,
                             "RES: addReservationToIncludeResources() ERROR: IONode \"%s\" not found in NC \"%s\" of zb "
                             "machine\n",
                             r->io_nodes[j].c_str(), n->id.c_str());
                    return 1;
                }
                io->reservationIncluded = true;
                dprintfx(0, 0x100,
                         "RES: ION: addReservationToIncludeResources(): IONode \"%s\" of NC \"%s\" in reservation %s is "
                         "included.\n",
                         io->id.c_str(), n->id.c_str(), rid);
            }
        }
    }
    return 0;
}
