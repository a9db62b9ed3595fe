// The kinds of scheduler, for code that asks which one runs without reaching the scheduler.
#pragma once

// Also the configured SCHEDULER_TYPE values.
struct SchedulerTypes {
    enum Type : int { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2 };
};
