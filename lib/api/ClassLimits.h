// What a step's class allows it to ask for, and the reservations a step may name.
#pragma once

#include <cstdint>
#include <vector>

#include "config/ConfigValue.h"
#include "util/String.h"

class ClusterConfig;
class Job;
class Step;

namespace class_limits {

// The maximum of `name` (compared without letter case) in a class's
// max_resources or max_node_resources list; false when the list has none.
bool class_maximum(const std::vector<ConsumableResource>& maxima, const char* name, int64_t& maximum);

// Why the step asks more of a resource than its class's max_resources
// (its tasks' and its data-staging requests) or max_node_resources (its
// nodes' requests) allow; empty when it does not. The class is the step's
// stanza, else the "default" class stanza.
string class_resource_refusal(Step& step, const ClusterConfig& cfg);

// The first class refusal over the job's steps ("step 1: ..").
string job_refusal(Job& job, const ClusterConfig& cfg);

}  // namespace class_limits
