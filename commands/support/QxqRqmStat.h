// qxq -w: the workload statistics of running steps, asked of the startds of their machines.
#pragma once

#include <memory>

#include "job/step/RqmStat.h"
#include "support/QxqDriver.h"
#include "util/String.h"

// One question to the startd of `host`: the figures of `step` there.
// getObjs returns the record (owned by the query) or null, with the count
// (0 or 1) and *rc: the startd's answer (0 figures, 2 not running, 3 not
// enforced) or a negative QxQueryError when it could not be asked.
class QxQueryRqmStat {
public:
    const RqmStat* getObjs(const char* host, const char* step, int* count, int* rc);

private:
    RqmStat stat_;
};

// Prints the figures of `stat` on `host`; -1 for a missing record.
int DisplayRqmStatInfo(const char* host, const RqmStat* stat);
// -w -h HOST STEP: that host's startd; 0, or -1 when it could not be asked.
int ProcessRqmStat(const char* host, const char* step);
// -w otherwise: the running steps of the central manager's answer to
// `query`, each asked of the startds of its machines; -1 without a query.
int ProcessJobsForRqmStat(QxqJobQuery* query, const char* active_cm);
// The -w road of qxq: the gate, the request and the walk; the exit status.
int qxq_run_rqm_stat(const QxqOptions& o, const QxqQueryFactory& make, const char* active_cm);
