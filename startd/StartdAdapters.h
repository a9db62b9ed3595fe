// The adapters a machine's report carries: those its machine stanza lists.
#pragma once

#include "config/ClusterConfig.h"

class QxMachine;

// Appends to q's adapters one record for each adapter stanza that the
// machine stanza of `machine` names in `adapter_stanzas`, in that order.
// An adapter with a `network_id` or a `window_count` sits on a switch
// fabric and reports its windows, all of them free: the negotiator counts
// the windows its steps take. Every adapter is reported ready.
void add_stanza_adapters(const ClusterConfig& cfg, const char* machine, QxMachine& q);
