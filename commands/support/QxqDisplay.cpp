// qxq's handling of one answer: records, counts, listing passes and the totals line.
#include "support/QxqDisplay.h"

#include <memory>
#include <vector>

#include "api/CatalogMessage.h"
#include "api/CommandGlobals.h"
#include "job/step/Job.h"
#include "support/QxqFields.h"
#include "support/QxqLong.h"
#include "support/QxqMessages.h"
#include "support/QxqQuery.h"
#include "support/QxqRecords.h"
#include "support/QxqStandard.h"
#include "support/QxqState.h"
#include "support/TablePrint.h"

// Turns the jobs of one answer into records, counts their steps by state and prints the chosen
// listing with a totals line. DisplayJobInfo does this in two passes: the first pulls jobs from
// the query, counts, and prints long or raw output at once, while the second prints the tabular
// listings after column widths could be measured. The globals here are shared with the option and
// analysis code; the step counters grow from one call to the next, so several answers can be added
// up.
int Cmd_Debug = 0;
int W_option = 0;
int schedd_query = 0;
int query_main = 0;
int query_all_jobs = 1;
int first_trip = 1;
int scheduler_is_api = 0;
int TotalJobSteps_qxqx = 0;
int WaitingJobSteps_qxqx = 0;
int PendingJobSteps_qxqx = 0;
int RunningJobSteps_qxqx = 0;
int HeldJobSteps_qxqx = 0;
int PreemptedJobSteps_qxqx = 0;
char** Host_List = nullptr;
int Host_List_len = 0;

void qxq_print_totals(int total, int waiting, int pending, int running, int held, int preempted) {
    // query_all_jobs is cleared by the option pass once a user, class, host, reservation or job
    // list narrows the query, which switches the wording.
    print_msg(query_all_jobs ? qxqmsg::TotalsQueue : qxqmsg::TotalsQuery, total, waiting, pending, running, held,
              preempted);
}

void qxq_clear_status_lines() { query_status_lines.clear(); }

void DisplayUsersJCF(Job* job) {
    // A missing job and a job without text get the same message, so callers need not test for
    // null.
    if (job == nullptr || job->jcf_text.empty()) {
        print_msg(qxqmsg::NoJobStatus, my_name());
        return;
    }
    print_msg(qxqmsg::JcfBanner, job->id.c_str());
    print_msg(qxqmsg::PlainText, job->jcf_text.c_str());
}

void DisplayJobInfo(QxqJobQuery* query, Job* first, int count, const int* codes, int ncodes, int listing, int report) {
    // The records must outlive the first loop because the tabular listings print from them later.
    std::vector<std::unique_ptr<QXQ_JOB>> jobs;
    int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
    int seen = 0;
    // The loop ends at the reported count or at the first null job, whichever comes first. Without
    // a query object only the first job is handled.
    for (Job* j = first; j && seen < count; j = query ? query->nextObj() : nullptr, ++seen) {
        if (listing == QXQ_JCF) {
            DisplayUsersJCF(j);
            // This listing builds no record and adds one per job to the running total; the local
            // counts stay zero.
            ++TotalJobSteps_qxqx;
            continue;
        }
        jobs.emplace_back(Create_QXQ_JOB(j));
        QXQ_JOB* job = jobs.back().get();
        for (auto& slot : job->steps) {
            QXQ_STEP* st = slot.get();
            if (!st) continue;
            // The cast lets one comparison catch negative states too: -1 becomes a huge unsigned
            // number and is above 22.
            if (static_cast<unsigned>(st->state) > 22) {
                if (Cmd_Debug)
                    dprintfx(D_ALWAYS | D_NOHEADER, 0, "Status of job step %s.%d.%d can not be determined. Status = %d\n",
                             st->id_host.c_str(), st->job_number, st->step_number, st->state);
                // Emptying the slot keeps the step out of the second pass as well; it has not been
                // added to the total either.
                slot.reset();
                continue;
            }
            ++total;
            // A user or system hold moves a step from waiting to held: state 0 with QXQ_USER_HOLD
            // set adds to held, not waiting.
            bool hold = st->flags & (QXQ_USER_HOLD | QXQ_SYSTEM_HOLD);
            switch (st->state) {
            // A Not Queued step waits for a limit of its user or class, on no hold.
            case 0:
            case 15:
            case 19: ++(hold ? held : waiting); break;
            case 17:
            case 18: ++held; break;
            case 1:
            case 2:
            case 21:
            case 22: ++pending; break;
            case 3: ++running; break;
            case 20: ++preempted; break;
            // Other states, such as 5, count in the total only, so the total can exceed the sum of
            // the five groups.
            default: break;
            }
            if (listing == QXQ_FIELDS) {
                // With W_option the measuring call must see every counted step before the header
                // is printed, which is why rows wait for the second pass.
                if (W_option) Display_F_Format(QXQ_MEASURE, st, codes, ncodes);
            } else if (listing == QXQ_RAW) {
                Display_R_Format(st, codes, ncodes);
            } else if (listing == QXQ_LONG) {
                DisplayStepLong(4, st, report, j);
            } else if (W_option) {
                DisplayStepStandard(QXQ_MEASURE, st, report);
            }
        }
    }
    if (listing == QXQ_STANDARD || listing == QXQ_FIELDS) {
        // The header flag is reset here so that each call prints its own header, once, before its
        // first row.
        first_trip = 1;
        for (const auto& job : jobs) {
            for (const auto& slot : job->steps) {
                const QXQ_STEP* st = slot.get();
                if (!st) continue;
                // This report gives each step its own id line and table header, so it skips the
                // shared header logic below.
                if (report == QXQ_REPORT_PMPT) {
                    dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s:\n", CreateIdString(st, 24, 18, 5).c_str());
                    DisplayStepPmpt(QXQ_HEADER, nullptr, report);
                    DisplayStepPmpt(QXQ_SEPARATOR, nullptr, report);
                    DisplayStepPmpt(QXQ_ROW, st, report);
                    continue;
                }
                if (first_trip == 1) {
                    first_trip = 0;
                    if (listing == QXQ_FIELDS) {
                        Display_F_Format(QXQ_HEADER, nullptr, codes, ncodes);
                        Display_F_Format(QXQ_SEPARATOR, nullptr, codes, ncodes);
                    } else {
                        DisplayStepStandard(QXQ_HEADER, nullptr, report);
                        DisplayStepStandard(QXQ_SEPARATOR, nullptr, report);
                    }
                }
                if (listing == QXQ_FIELDS)
                    Display_F_Format(QXQ_ROW, st, codes, ncodes);
                else
                    DisplayStepStandard(QXQ_ROW, st, report);
            }
        }
    }
    jobs.clear();
    if (!query_status_lines.empty()) DisplayQueryStatusLines();
    // The running totals are updated before the early return, so raw and extended listings still
    // add to them although they print no totals line here.
    TotalJobSteps_qxqx += total;
    WaitingJobSteps_qxqx += waiting;
    PendingJobSteps_qxqx += pending;
    RunningJobSteps_qxqx += running;
    HeldJobSteps_qxqx += held;
    PreemptedJobSteps_qxqx += preempted;
    if (listing == QXQ_RAW || report == QXQ_REPORT_EXTENDED) return;
    NewLine();
    qxq_print_totals(total, waiting, pending, running, held, preempted);
}
