// The transaction numbers the programs speak, defined once for all of them (docs/wire.md).
#pragma once

enum TransactionNumber : int {
    kMachineDown = 2,
    kJobStart = 3,
    kJobFlags = 4,
    kJobPrio = 5,
    kJobNew = 7,
    kJobRemoved = 8,
    kJobStarted = 9,
    kJobCompleted = 10,
    kJobRejected = 11,
    kJobVacated = 12,
    kStartdInfo = 20,
    kScheddReset = 22,
    kScheddInfo = 23,
    kScheddShutdown = 24,
    kSendAllJobs = 25,
    kStartdShutdown = 27,
    kModifyJob = 35,
    kProtocolReset = 36,
    kDrainStartd = 45,
    kResumeStartd = 46,
    kFlushStartd = 47,
    kSuspendStartd = 48,
    kVerifyJobs = 50,
    kAcctEvent = 61,
    kJobNotRun = 65,
    kControl = 71,             // command -> master
    kDrainClass = 85,
    kResumeClass = 86,
    kStepLimit = 90,
    kCkptUpdate = 93,          // master -> startd
    kCkptOrder = 94,           // startd -> master
    kPreemptJob = 95,
    kResumeJob = 96,
    kPreemptedJob = 98,
    kResumedJob = 99,
    kHierarchicalFailure = 102,
    kHierarchicalMessage = 103,
    kLogsSwitch = 111,         // master -> its daemons: logs on/off
    kSavelogsSwitch = 112,
    kAccountingSwitch = 113,
    kJobStarting = 114,
    kRefetchJobs = 116,
    kEnableNegotiatorQueue = 118,
    kDisableSavelog = 121,     // daemon -> master
    kSendAllReservations = 131,
    kJobTerminate = 133,
    kReservationAccountingSwitch = 145,
    kQueryJobSchedd = 147,
    kFairShareOrder = 155,
    kDaemonsRunHere = 169,
    kDumplogs = 170,
    kJobEligible = 235,
    kUpdateRqm = 260,
    // Between the stand-in schedd and startd.
    kStartStepOrder = 300,     // schedd -> startd
    kKillStepOrder = 301,      // schedd -> startd
    kStepStatusReport = 302,   // startd -> schedd
    kSubmitJob = 303,
    kQueryRqmStat = 304,       // command -> startd
    kSuspendStepOrder = 305,   // schedd -> startd
    kCkptRequest = 320,        // command -> schedd
    kCkptStepOrder = 321,      // schedd -> startd
    kTransactionSession = 306, // daemon -> daemon: opens a connection that carries many transactions
};
