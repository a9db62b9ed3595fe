// The checks a job passes before a schedd takes it, shared with the job command file's reader and the negotiator.
#pragma once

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

// Why the step's resource requests are not what a job command file can ask
// for (a name that is no name or that one list names twice, a negative
// amount, a consumable in both resources and node_resources) or name a
// resource outside `defined`; empty when they are sound.
string resource_refusal(Step& step, const std::set<std::string>& defined);

// The first refusal of any step of the job ("step 2: ..."), empty when the
// job may be taken. Resources are checked against `defined` when it is given.
string job_refusal(Job& job, const std::set<std::string>* defined);

// The complaint about a consumable that resources and node_resources both name.
string named_by_both(const string& name);

}  // namespace submission
