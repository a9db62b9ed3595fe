// qxq -s: why a step does not run, from the state, flags and lists the negotiator keeps in the step.
#pragma once

#include "support/QxqRecords.h"

// Bits of the step's flag word that tell why it waits.
enum QxqReasonFlag : unsigned {
    QXQ_R_MAX_SCHEDULED = 0x80000000u,
    QXQ_R_DEPENDENCY = 0x40000000u,
    QXQ_R_USER_GROUP_QUEUE = 0x20000000u,
    QXQ_R_GROUP_RUNNING = 0x10000000u,
    QXQ_R_USER_RUNNING = 0x8000000u,
    QXQ_R_CLASS_RUNNING = 0x4000000u,
    QXQ_R_SCHEDD_DOWN = 0x2000000u,
    QXQ_R_RESOURCE_HOLD = 0x8000u,
    QXQ_R_USER_CLASS_STEPS = 0x2000u,
    QXQ_R_USER_CLASS_TASKS = 0x800u,
    QXQ_R_CLASS_TASKS = 0x400u,
    QXQ_R_GROUP_TASKS = 0x200u,
    QXQ_R_USER_TASKS = 0x100u,
    QXQ_R_USER_CLASS_QUEUE = 0x80u,
    QXQ_R_GROUP_QUEUE = 0x40u,
    QXQ_R_USER_QUEUE = 0x20u,
};

// The blank line and "===== EVALUATIONS FOR JOB STEP ... =====".
void Print_QXQDS_SimpleBanner(const QXQ_STEP* step);
// The reason a Not Queued or Idle step waits, or "\n" when there is none.
string GetNegotiatorMessage(const QXQ_STEP* step);
// -1 for null; prints the state line and the reasons: 0 when it printed
// only the state line, 1 when it printed reasons.
int NegotiatorFlagCheck(const QXQ_STEP* step);
// 1 after the consumable-resource hold notice, else 0.
int PrintConsResModifyHold(const QXQ_STEP* step);
void ShowDeferredDiag(const QXQ_STEP* step);
void ShowErrorDiag(const QXQ_STEP* step);
void ShowNonWaitingDiag(const QXQ_STEP* step);

// The report of one job's steps: for each step (with -l its long listing
// first) the banner and the diagnosis; idle and not-queued steps show the
// negotiator's stored messages or the reservation they wait for.
void qxq_analyse_job(QXQ_JOB* job, int long_flag);
