// qxq -x: which schedd is asked for which jobs and steps, and the queries to the schedds.
#pragma once

#include <vector>

#include "support/QxqDriver.h"
#include "util/String.h"

// One schedd and the job and step ids to ask it for (both empty: all).
struct SCHEDD_QUERY_RECORD {
    string host;
    std::vector<string> jobs;
    std::vector<string> steps;
};

// The names of the machines whose schedd runs and is not down, from the
// central manager's machine list, appended to `names`; the list's size, or
// -1 when the central manager had nothing to report, or -2 (logged) when it
// could not be asked.
int getActiveScheddList(const char* active_cm, std::vector<string>& names);

// With job or step ids: the central manager tells the schedd of each job;
// each id goes to its schedd's record (records in the order their schedds
// first appear; ids whose job is not returned are dropped). Without ids:
// one record per host, or per active schedd when no host is given. -1 when
// the central manager could not be asked (the message is printed).
int CreateScheddRecords(const QxqOptions& o, const QxqQueryFactory& make, const char* active_cm,
                        std::vector<SCHEDD_QUERY_RECORD>& records);

// -x: the listing chosen, answered by the schedds; the exit status so far.
int qxq_run_schedd_query(const QxqOptions& o, const QxqQueryFactory& make, const char* active_cm);
