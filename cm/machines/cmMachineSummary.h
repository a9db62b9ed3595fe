// The grouping summaries of a negotiator machine: resources, adapters, MCMs, features, pools, run classes.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "cm/machines/cmMcmManager.h"
#include "util/String.h"

// Consumable resource name -> initial amount ("RDMA" left out), by name.
using ResourceListSummary_t = std::map<string, unsigned long long>;

// Names of non-switch and striped adapters (sorted), and per network id the
// counts of ready and not-ready switch adapters.
struct AdapterSummary_t {
    std::vector<string> names;
    std::map<unsigned long long, std::pair<int, int>> networks;
    bool operator==(const AdapterSummary_t& o) const { return names == o.names && networks == o.networks; }
};

// One entry per MCM, owned, sorted (fewer CPUs first, then by ports).
using McmMgrSummary_t = std::vector<QxMcmSummary*>;

using FeatureListSummary_t = std::vector<string>;
using PoolListSummary_t = std::vector<int>;
// Class name -> (flags, configured initiators) of the run policy's classes.
using RunclassSummary_t = std::map<string, std::pair<int, int>>;

// Equal contents, entry by entry in order.
bool equal_mcm_summaries(const McmMgrSummary_t& a, const McmMgrSummary_t& b);

// Frees the cached summaries of a machine or machine group and clears the
// pointers; `owner_kind` ("machine", "machineGroup") names the holder in the log.
void clean_summaries(const char* owner_kind, const char* name, ResourceListSummary_t*& rl, AdapterSummary_t*& adp,
                     McmMgrSummary_t*& mcm, FeatureListSummary_t*& fl, PoolListSummary_t*& pl,
                     RunclassSummary_t*& runclass);
