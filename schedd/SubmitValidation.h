// What the schedd refuses in a submission before it takes it: the checks the job command file's reader makes.
#pragma once

#include <string>

class Job;

namespace schedd {

// Why the job cannot be taken (a step's requirements or preferences do not
// parse, its resource requests are not what a job command file can state or
// name resources this cluster does not define, or no machine of the cluster
// could ever run it); empty when it can. A step that states no wall-clock
// limit is given its class's on the way. Reads the process's current
// configuration.
std::string submission_refusal(Job& job);

}  // namespace schedd
