// What the backfill scheduler's Torrix searches share: the negotiator's
// Torrix objects, the settings they read, the size rounding and the
// accumulator's partition slot.
#pragma once

#include "util/String.h"

class Accumulator;
class Hard;
class ZbPartition;
class cmReservation;
class cmStep;
class cmZbMachine;
class cmZbManager;
class cmZbPartition;
class cmZbPartitionManager;

namespace torrix {

// The step's connection value that tries a torus first, then a mesh.
constexpr int kPreferTorus = 3;

struct Objects {
    cmZbManager* manager = nullptr;
    cmZbMachine* machine = nullptr;
    cmZbPartitionManager* partitions = nullptr;
    bool complete() const { return manager && machine && partitions; }
};
// The process's scheduling Torrix objects; missing ones are null.
Objects objects();

// TORRIX_ENABLED and TORRIX_PARTITION_REUSE of this cluster.
bool enabled();
bool reuseOn();
// The size a request must have: the largest of the configured minimum,
// the machine's smallest partition and the step's own size.
int requiredSize(const cmZbMachine& m, int size);
// The partition size that serves a required size: one of the five small
// sizes, else whole base partitions.
int allowedSize(const cmZbMachine& m, int req);

// Once per distinct text.
void addReason(const string& text);
// The slot holds one reference: putting takes one and gives the old one
// back; taking hands the slot's reference to the caller.
void putPartition(Accumulator* acc, cmZbPartition* p);
cmZbPartition* takePartition(Accumulator* acc);
// A candidate that lost: released, or deleted when nothing holds it.
void dropCandidate(cmZbPartition* p);
const char* connectionText(int c);
// The owner's name of the step's job; empty when unknown.
string stepUser(cmStep* step);

// ---- the cycle's hooks (TorrixResources.cpp); each does nothing for a
// step that is not a Torrix one or while Torrix is not enabled ----
// Space d of the Torrix model starts as a copy of space d-1.
void initializeVirtualSpace(int d);
// The step's partition: its own, else its placement's.
cmZbPartition* partitionOf(cmStep* step);
// The step's partition taken (or given back) in the current range.
void bookVirtual(cmStep* step, bool giveBack);
// After the top dog's placement is booked: the reusable partitions it runs
// over (its own among them) marked as in its way, every other mark cleared.
// Takes "zb_part_manager.lock" for read.
void markTopDogInterference(cmStep* step);
// At the cycle's end: the reusable partitions, free in the cycle's plans,
// booked again in the current range. Takes "zb_machine.lock" for write and
// "zb_part_manager.lock" for read.
void rebookReusable();
// The placement's partition bound to the step, with the names of the
// booted partitions in its way (its own left out), which its start waits
// for. Takes "zb_machine.lock" for read; caller holds the step's lock.
void assignPartition(cmStep* step, Accumulator* acc);
// After the step's machines are placed: its partition, named. 0 placed.
int placeStep(Hard& hard, cmStep* step, Accumulator* acc, int whatfor);
// At the start: the definitions this negotiator made of the partitions the
// step waited for removed, then the planned partition defined and booted (a
// reusable one given the step's user); 0, or -1 when the step cannot start.
int startPartition(cmStep* step);
// A reservation's partition taken (or given back) in the reservation
// amounts: the real ones (with V0 .. the range's end) or the current
// range's spaces. Takes "zb_machine.lock" for write.
void bookReserved(ZbPartition* p, bool real, bool giveBack);
// The include marks of the reservation's partition set for the steps bound
// to it; every mark cleared first (and only that for null or a reservation
// without a partition). Takes "zb_machine.lock" for write.
void includeReservation(cmReservation* r);

}  // namespace torrix
