// The one-int answers of the requests whose senders tell the refusals apart, shared by the
// receivers that write them and the library and commands that read them (docs/wire.md).
// 0 is success in each; the numbers are the wire's.
#pragma once

// RunScheduler (134).
enum RunSchedulerAnswer : int {
    kRunSchedulerPosted = 0,
    kRunSchedulerTimerRuns = -4,          // the negotiator cycles on its timer (NEGOTIATOR_INTERVAL is not 0)
    kRunSchedulerNotAdministrator = -7,
};

// Start (84): the codes a caller of the interface tells apart; the others
// name the check of the step, machine or adapter that failed.
enum StartAnswer : int {
    kStartDone = 0,
    kStartNotAdministrator = -7,
    kStartNoApiScheduler = -14,           // the negotiator does not run the API scheduler
};

// ModifyJob (35): the refusals a return-code list carries, one a step.
enum ModifyAnswer : int {
    kModifyDone = 0,
    kModifyNotIdle = -12,
    kModifyNotAdministrator = -13,          // an administrator-only change
    kModifyNotOwner = -14,                  // neither the step's owner nor an administrator
    kModifyNoSuchStep = -15,
    kModifyNotRunningNorIdle = -16,
    kModifyClassNotForUser = -17,
    kModifyClassNotForGroup = -18,
    kModifyLimitOverlapsReservation = -19,
    kModifyTerminating = -20,
    kModifyOverlapsReservation = -21,       // cannot be made non-preemptable
    kModifyBadShape = -22,
    kModifyNotTorrix = -23,
    kModifyBadSize = -24,
    kModifyBadConnection = -25,             // ZB_CONNECTION or ZB_PARTITION_TYPE
    kModifyEmptyPartition = -26,
    kModifyNamesPartition = -27,
    kModifyResourcesRefused = -28,          // with a message
    kModifyClusterOptionRefused = -30,      // with a message
    kModifyScaleAcross = -31,
    kModifyScaleAcrossTopDog = -32,
    kModifyDataStageClass = -33,
    kModifyNotPreemptable = -34,
    kModifyLimitNotAbove = -35,
    kModifyAffinityConsumables = -37,
};

// MoveJob (143): the answer before the outcome follows as return data.
enum MoveJobAnswer : int {
    kMoveJobTaken = 0,
    kMoveJobNotAdministrator = -1,
    kMoveJobNoSuchJob = -2,
};

// Control (71) at the master.
enum ControlAnswer : int {
    kControlDone = 0,
    kControlNotAdministrator = -1,
};

// FairShareOrder (155) and QueryFairShare (154); 154 answers the number of
// entries when it does not refuse.
enum FairShareResult : int {
    FS_CANT_TRANSMIT = -6, FS_SCHEDD_DOWN = -38, FS_NOT_SUPPORTED = -39, FS_NOT_ENABLED = -40,
    FS_NO_PERMISSION = -41, FS_CANT_READ_FILE = -42, FS_CANT_WRITE_FILE = -43,
};
