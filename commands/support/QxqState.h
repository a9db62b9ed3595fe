// The command-wide state of qxq that its driver sets and its listings read.
#pragma once

#include "util/SimpleVector.h"
#include "util/String.h"

extern int Cmd_Debug;          // -D: debug prints of the command
extern int W_option;           // -W: columns fit the widest entry
extern int schedd_query;       // -x: the jobs came from the schedds
extern int query_main;         // the queried cluster is the main one of a scale-across configuration
extern int query_all_jobs;     // no selection: the totals line says "in queue"
extern int first_trip;         // the next standard or -f row is the first of its pass
extern int scheduler_is_api;   // -s: the local cluster's scheduler is the API scheduler

// Step counts over all DisplayJobInfo calls of a run.
extern int TotalJobSteps_qxqx;
extern int WaitingJobSteps_qxqx;
extern int PendingJobSteps_qxqx;
extern int RunningJobSteps_qxqx;
extern int HeldJobSteps_qxqx;
extern int PreemptedJobSteps_qxqx;

// The -h host list of -s (not owned here).
extern char** Host_List;
extern int Host_List_len;

// Listing kinds and report kinds of the driver.
enum QxqListing : int { QXQ_LONG = 1, QXQ_STANDARD = 2, QXQ_FIELDS = 4, QXQ_RAW = 8, QXQ_JCF = 64 };
enum QxqReport : int {
    QXQ_REPORT_STD = 1, QXQ_REPORT_EXTENDED = 2, QXQ_REPORT_ANALYSIS = 4, QXQ_REPORT_RQM = 64,
    QXQ_REPORT_TORRIX = 128, QXQ_REPORT_PMPT = 256,
};
