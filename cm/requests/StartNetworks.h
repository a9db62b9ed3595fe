// The Start request's adapter lookups: a machine's adapter by device name, and the network id of an sn_single request.
#pragma once

#include <vector>

#include "stream/Vector.h"
#include "util/String.h"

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
