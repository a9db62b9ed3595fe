// Job and step identifiers as the commands read them: PROC_ID and ConvertToProcId.
#pragma once

#include <cstdint>

// One parsed job or step identifier. Arrays of them end with an entry whose
// job number is 0. The host points into storage of the runtime that lives as
// long as the process; the array never owns it.
struct PROC_ID {
    int32_t jobid;    // > 0; 0 marks the end of an array
    int32_t stepid;   // >= 0, or -1 for the whole job
    char* host;       // the machine the job was submitted from
};

// Parses "host.jobid.stepid", "host.jobid", "jobid.stepid" or "jobid"
// (host omitted: this machine, OfficialHostname or else the system's name).
// The two trailing dot-separated parts are read as numbers when both are
// decimal, so a dotted host name may stand in front: "node1.lab.12.3" is
// job 12, step 3 of node1.lab. Job numbers run from 1, step numbers from 0,
// both at most 2147483647. A host is made of letters, digits, '-' and '_'
// in dot-separated labels none of which is empty.
// Returns a record that the next call overwrites (one per thread), or null
// when the word is no identifier.
PROC_ID* ConvertToProcId(const char* word);
