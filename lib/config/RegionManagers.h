// The regions of a configuration: a machine's region and the region's manager list.
#pragma once

#include <vector>

#include "util/String.h"

class ClusterConfig;

// The `region` of the machine's stanza; empty without a stanza or a region.
string machine_region(const ClusterConfig& cfg, const string& machine);
// REGION_MANAGER_LIST[region] in order; empty when the region has none.
std::vector<string> region_managers(const ClusterConfig& cfg, const string& region);
