// The adapter lookups of a Calvex parallel step's start: a machine's primary adapter and the network it is on.
#pragma once

#include "util/String.h"

class ClusterConfig;
class QxMachine;

// The two texts that name `machine`'s primary adapter, its name and its
// interface address: those of the first adapter its startd reported up
// that has both, else of the first one up (a text may then be empty).
// Takes the machine's lock for read. 0, else (no adapter up) -1 with both
// texts empty.
int getPrimaryAdapterInfo(QxMachine& machine, string& name, string& address);

// The network of the adapter that (name, address) name: the network type
// of `config`'s adapter stanza of that adapter name (the stanza's own name
// when it gives none) and interface address. 0, else -1 with `network`
// empty.
int EvaluateAdapterPhysnet(const ClusterConfig& config, const string& name, const string& address, string& network);
