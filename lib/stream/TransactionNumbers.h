// The transaction numbers the programs speak, defined once for all of them (docs/wire.md).
#pragma once

enum TransactionNumber : int {
    kMachineDown = 2,
    kConfigStats = 13,         // any -> configuration host's master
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
    kResumeStartd = 46,
    kFlushStartd = 47,
    kVerifyJobs = 50,
    kJobNotRun = 65,
    kRawConfig = 79,           // configurator -> configuration host's master
    kStepLimit = 90,
    kCkptUpdate = 93,          // master -> startd
    kCkptOrder = 94,           // startd -> master
    kPreemptJob = 95,
    kResumeJob = 96,
    kPreemptedJob = 98,
    kResumedJob = 99,
    kJobStarting = 114,
    kRefetchJobs = 116,
    kEnableNegotiatorQueue = 118,
    kSendAllReservations = 131,
    kJobTerminate = 133,
    kQueryJobSchedd = 147,
    kFairShareOrder = 155,
    kDeregisterHost = 224,     // configurator -> configuration host's master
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
