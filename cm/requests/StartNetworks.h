// The Start request's network work: adapter lookups, the network-id picks, and the windows booked at the start.
#pragma once

#include <vector>

#include "stream/Vector.h"
#include "util/String.h"

class Node;
class cmMachine;
class cmStep;

// What the Start request needs of one adapter of a machine.
struct StartAdapter {
    bool found = false;
    bool on_switch = false;               // a switch adapter, with its network id
    unsigned long long network_id = 0;
};

// The adapter of the machine named `device` (a member of an aggregate
// adapter counts). Takes the machine's lock.
StartAdapter start_adapter_of(cmMachine* m, const string& device);

// Every adapter request of the step that is "sn_single" or an InfiniBand
// request ("ib..." longer than 3) needs the network id of a switch adapter
// of the first machine, whose protocol in one of the first task's windows is
// the request's: 0 with *network_id set (0 when none needed one), or -20.
int start_pick_network_id(cmStep* step, const std::vector<cmMachine*>& machines, const Vector<string>& devices,
                          const Vector<string>& protocols, const Vector<string>& subsystems,
                          unsigned long long* network_id);

// The tasks of one instance of node n (at least 1): how far a node instance
// moves along the machine entries.
int start_tasks_per_instance(const Node* n);

// The automatic pick: the first of the cluster's networks (only the first
// when the first request is "sn_all") on which every machine entry's node
// instance fits its adapter requests. 0 with *network_id set, 0 with it
// untouched when the cluster lists no network, or -12. Caller holds the
// step's write lock and no machine lock.
int start_auto_pick(cmStep* step, const std::vector<cmMachine*>& machines, const Vector<unsigned long long>& networks,
                    unsigned long long* network_id);

// Takes the windows of the step's network usages for `tasks` tasks on m's
// switch adapters, recorded in the step's window bookings; whether any was
// taken. Caller holds m's lock for write.
bool start_book_windows(cmStep* step, cmMachine* m, int tasks);
