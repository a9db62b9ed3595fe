// qxq's handling of one answer: snapshot records, step counts by state, the listing passes and the totals line.
#pragma once

class Job;
class QxqJobQuery;

// `first` and `count` come from the query's getObjs, the further jobs from
// its nextObj(). `codes`/`ncodes` are the -f/-r field codes. `listing` is
// the listing kind (1 long, 2 standard, 4 -f, 8 -r, 64 -d) and `report`
// the report kind (1, 2 -x, 128 -b, 256 -p).
// -d: the job command file as submitted, after a banner with the job's id; the
// no-status message when the job carries none.
void DisplayUsersJCF(Job* job);
void DisplayJobInfo(QxqJobQuery* query, Job* first, int count, const int* codes, int ncodes, int listing, int report);

// The totals line with the given counts, in the wording of query_all_jobs.
void qxq_print_totals(int total, int waiting, int pending, int running, int held, int preempted);
// Frees the collected status lines.
void qxq_clear_status_lines();
