// The checks a job passes before a schedd takes it, shared with the job command file's reader and the negotiator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "config/Expr.h"
#include "util/String.h"

class ClusterConfig;
class Job;
class Step;

namespace submission {

// A requirements or preferences text read as the job command file reads
// it; null with `why` set (the parser's position and complaint) when it does
// not parse.
std::unique_ptr<Expr> parse_step_expression(const string& text, string& why);

// Why a requirements or preferences text of the step's nodes cannot be
// read ("the requirements ... cannot be parsed: ..."); empty when all can.
string expression_refusal(Step& step);

// The names of the consumable resources the cluster defines (the machines'
// and machine groups' resources and FLOATING_RESOURCES), lower case.
std::set<std::string> defined_resources(const ClusterConfig& cfg);

// The same, read once per configuration generation: a large cluster has
// many machine stanzas, which one request should not read again.
std::shared_ptr<const std::set<std::string>> defined_resources_of(const ClusterConfig& cfg);

// Whether `name` (any letter case) is one of `defined`.
bool is_defined(const std::set<std::string>& defined, const string& name);

// Why the step's resource requests are not what a job command file can ask
// for (a name that is no name or that one list names twice, a negative
// amount, a consumable in both resources and node_resources) or name a
// resource outside `defined`; empty when they are sound.
string resource_refusal(Step& step, const std::set<std::string>& defined);

// The first refusal of any step of the job ("step 2: ..."), empty when the
// job may be taken. Resources are checked against `defined` when it is given.
string job_refusal(Job& job, const std::set<std::string>* defined);

// Gives each step that states no wall-clock limit its class's limit, so
// that the step runs under the limit it shows and the scheduler plans with.
void apply_class_limits(Job& job, const ClusterConfig& cfg);

// What the machine stanzas of a configuration offer a step: their number,
// the classes they run and the largest amount of each consumable resource
// of theirs (lower-case names; FLOATING_RESOURCES are the cluster's, not a
// machine's, and are left out). -1 where a machine has "all" of its host's,
// a size only its startd knows.
struct ClusterMachines {
    explicit ClusterMachines(const ClusterConfig& cfg);

    int count = 0;
    std::set<std::string> classes;
    std::map<std::string, int64_t> largest;
};

// Whether `cls` is a class of the cluster of `cfg`: the default and the
// staging class, one with a class stanza, or one a machine offers. The
// machines are read only for a class without a stanza.
bool class_defined(const string& cls, const ClusterConfig& cfg, const ClusterMachines* machines = nullptr);

// Why no machine of the cluster of `cfg` could ever run a step of the job
// ("step 1: ..."): its class is defined nowhere, the configured scheduler
// needs a wall-clock limit the step and its class lack, it asks for more
// machines than the cluster has or for more of a consumable resource than
// the largest machine has; empty when none holds.
string cluster_refusal(Job& job, const ClusterConfig& cfg, const ClusterMachines& machines);

// The complaint about a consumable that resources and node_resources both name.
string named_by_both(const string& name);

}  // namespace submission
