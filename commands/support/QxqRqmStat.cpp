// qxq -w: the workload statistics of running steps, asked of the startds of their machines.
#include "support/QxqRqmStat.h"

#include "api/ApiProcess.h"
#include "api/CatalogMessage.h"
#include "api/CommandGlobals.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "config/ClusterConfig.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "stream/TransactionNumbers.h"
#include "support/CommandChecks.h"
#include "support/QxqMessages.h"
#include "support/TablePrint.h"

namespace {

// Gets the workload figures of running steps from the startds and prints them. qxq_run_rqm_stat
// checks the configuration, then either asks one named startd about one named step or has the
// central manager's jobs walked for running steps, with one question per machine. Both roads go
// through QxQueryRqmStat::getObjs and print through DisplayRqmStatInfo. Failures are gathered with
// set_rc, and the exit status is read back with get_rc.
constexpr const char* kStartd = "Quorx_startd";

void host_line(const char* host) {
    print_msg(qxqmsg::PlainText, host);
    dprintfx(kCommandMask, 0, ":\n");
}

}  // namespace

// Each call opens its own connection and fills the same stat_, so a returned pointer shows the new
// figures after the next successful call; print or copy them first. The count stays 0 unless
// figures arrived.
const RqmStat* QxQueryRqmStat::getObjs(const char* host, const char* step, int* count, int* rc) {
    *count = 0;
    CmConnection c;
    *rc = c.open(kQueryRqmStat, host, DaemonKind::Startd);
    if (*rc != 0) return nullptr;
    QxStream& s = *c.stream();
    string id(step), machine(host ? host : "");
    // The order is the protocol: step id, then machine name, then the end of the record, before
    // the stream is turned to reading.
    if (!s.route(id) || !s.route(machine) || !s.endofrecord(1)) {
        *rc = QX_QUERY_SEND_FAILED;
        return nullptr;
    }
    s.decode();
    int answer = -1;
    // Figures are read only after an answer of 0; any other answer ends the exchange here and is
    // handed to the caller through *rc.
    if (!s.route(answer) || (answer == 0 && !stat_.route(s))) {
        *rc = QX_QUERY_BAD_ANSWER;
        return nullptr;
    }
    *rc = answer;
    if (answer != 0) return nullptr;
    *count = 1;
    return &stat_;
}

// The host heading is printed only after the null check, so a missing record leaves no output at
// all.
int DisplayRqmStatInfo(const char* host, const RqmStat* stat) {
    if (stat == nullptr) return -1;
    host_line(host);
    print_msg(qxqmsg::RqmCpu);
    print_msg(qxqmsg::RqmSnapshot, stat->cpu_snapshot);
    print_msg(qxqmsg::RqmTotal, static_cast<long long>(stat->cpu_total));
    print_msg(qxqmsg::RqmReal);
    print_msg(qxqmsg::RqmSnapshot, stat->real_snapshot);
    print_msg(qxqmsg::RqmHighWater, static_cast<long long>(stat->real_high_water));
    print_msg(qxqmsg::RqmVirtual);
    print_msg(qxqmsg::RqmSnapshotLong, static_cast<long long>(stat->virtual_snapshot));
    print_msg(qxqmsg::RqmHighWater, static_cast<long long>(stat->virtual_high_water));
    print_msg(qxqmsg::RqmLargePage);
    print_msg(qxqmsg::RqmSnapshot, stat->large_page_snapshot);
    return 0;
}

// Answers that tell the user something (2, 3, no objects) return 0 and leave the exit status
// alone; only a failed question sets it to 1 and returns -1.
int ProcessRqmStat(const char* host, const char* step) {
    QxQueryRqmStat q;
    int count = 0, rc = 0;
    const RqmStat* stat = q.getObjs(host, step, &count, &rc);
    if (stat != nullptr) {
        print_msg(qxqmsg::RqmStepBanner, step);
        DisplayRqmStatInfo(host, stat);
        return 0;
    }
    // 3 and 2 have to be tested before the rc >= 0 case below, which would otherwise take them as
    // a plain lack of job status.
    if (rc == 3) {
        host_line(host);
        print_msg(qxqmsg::RqmNotEnforced);
        return 0;
    }
    if (rc == 2) {
        host_line(host);
        print_msg(qxqmsg::RqmNotRunning, step);
        return 0;
    }
    if (rc >= 0 || rc == QX_QUERY_NO_OBJECTS) {
        print_msg(qxqmsg::NoJobStatus, my_name());
        return 0;
    }
    print_msg(qxqmsg::ReceiveError, my_name(), kStartd, host);
    set_rc(1);
    return -1;
}

// Walks jobs, then steps, then machines. A running step on two machines gives one banner and two
// questions, and a failure at one machine does not stop the others.
int ProcessJobsForRqmStat(QxqJobQuery* query, const char* active_cm) {
    if (query == nullptr) {
        set_rc(1);
        return -1;
    }
    QxQueryRqmStat q;
    int count = 0, err = 0;
    bool shown = false;
    for (Job* job = query->getObjs(QX_CM, active_cm, &count, &err); job != nullptr; job = query->nextObj()) {
        UiLink<Step>* c = nullptr;
        for (Step* s = job->getFirstStep(c); s != nullptr; s = job->getNextStep(c)) {
            if (s->state != Step::RUNNING) continue;
            // Set before any startd is asked: a running step counts as shown even if all its
            // machines fail, so the closing messages appear only when no running step was found.
            shown = true;
            print_msg(qxqmsg::RqmStepBanner, s->id.c_str());
            for (int i = 0; i < s->machine_names.size(); ++i) {
                const char* host = s->machine_names[i].c_str();
                int n = 0, rc = 0;
                const RqmStat* stat = q.getObjs(host, s->id.c_str(), &n, &rc);
                if (stat != nullptr) {
                    DisplayRqmStatInfo(host, stat);
                } else if (rc == QX_QUERY_NO_OBJECTS) {
                    print_msg(qxqmsg::NoJobStatus, my_name());
                } else if (rc == 3) {
                    host_line(host);
                    print_msg(qxqmsg::RqmNotEnforced);
                } else {
                    print_msg(qxqmsg::ReceiveError, my_name(), kStartd, host);
                    set_rc(1);
                }
            }
        }
    }
    if (!shown && err < 0 && err != QX_QUERY_NO_OBJECTS) {
        print_msg(qxqmsg::ReceiveError, my_name(), "Quorx_negotiator", active_cm ? active_cm : "");
        set_rc(1);
    } else if (!shown) {
        print_msg(qxqmsg::NoJobStatus, my_name());
    }
    // The jobs and steps walked above come from the query, so its objects are released only after
    // the last use.
    query->freeObjs();
    return 0;
}

int qxq_run_rqm_stat(const QxqOptions& o, const QxqQueryFactory& make, const char* active_cm) {
    const ClusterConfig* cfg = ApiProcess::theApiProcess ? ApiProcess::theApiProcess->theConfig() : nullptr;
    // Without a configuration or with RQM_ENABLED off, nothing is asked and the exit status stays
    // as it was.
    if (cfg == nullptr || !cfg->get_bool("RQM_ENABLED")) {
        dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s: Consumable resources are not being enforced for this cluster.\n", my_name());
        return get_rc();
    }
    // With both a job list and a host option the central manager is not asked; only the first host
    // and the first step are used.
    if (o.job_list && o.h) {
        if (o.step_count > 0 && o.hosts && o.hosts[0] && o.steps && o.steps[0]) ProcessRqmStat(o.hosts[0], o.steps[0]);
        return get_rc();
    }
    std::unique_ptr<QxqJobQuery> q = make();
    if (!q) InternalErrors();
    if (o.job_list) {
        if (o.step_count > 0) q->setRequest(QX_QUERY_STEPIDS, o.steps);
        if (o.job_count > 0) q->setRequest(QX_QUERY_JOBIDS, o.jobs);
    } else {
        q->setRequest(QX_QUERY_ALL, nullptr);
    }
    ProcessJobsForRqmStat(q.get(), active_cm);
    return get_rc();
}
