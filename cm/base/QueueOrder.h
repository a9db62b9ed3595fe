// The orderings of the negotiator's indexes and delay queues: plain comparisons of two untyped pointers (defined with their types: cm/steps/StepOrder.cpp, cm/machines/MachineOrder.cpp, cm/base/ReservationOrder.cpp).
#pragma once

// Each answers negative when the first is ordered before the second, 0 when
// they are equal for the ordering and positive otherwise. They change
// nothing and take no lock; the caller holds the lock of the index.

// Steps by priority: ordered step, step of an ordered user, higher sysprio,
// earlier queue date, lower StepCnt (unsigned).
int step_prio_compare(void* a, void* b);
// Steps in a user's own order: ordered step, higher user priority, higher
// evaluated SYSPRIO, earlier job queue date, then the id by host, job number
// and step number (the order they were submitted in).
int step_uprio_compare(void* a, void* b);
// User-preempted steps before system-preempted ones, then step_prio_compare.
int step_preempted_prio_compare(void* a, void* b);
// Steps by id (-1, 0 or 1).
int step_compare(void* a, void* b);
// A step against an id text (a `string*`).
int step_id_compare(void* step, void* id);
// Delay-queue orders of steps: the stamp, then step_compare.
int step_date_compare(void* a, void* b);
int step_assigned_date_compare(void* a, void* b);
int step_wallclock_hard_date_compare(void* a, void* b);
int step_wallclock_soft_date_compare(void* a, void* b);
// Rejected-start records: time, then the steps, then the machine names.
int step_rejected_date_compare(void* a, void* b);
// For qsort over arrays of step pointers.
int step_compare_qsort(const void* a, const void* b);
// Jobs by id (-1, 0 or 1).
int job_compare(void* a, void* b);
// Jobs by their inactive stamp, then job_compare.
int job_date_compare(void* a, void* b);
// A job against an id text (a `string*`).
int job_id_compare(void* job, void* id);
// Machines: higher machine priority first, then strcmpx of the names.
int machine_prio_compare(void* a, void* b);
// Reservation candidates: already reserved, reservation priority, earlier
// latest end time, then machine_prio_compare.
int RESmachine_prio_compare(void* a, void* b);
// Machines by index, the higher index first.
int machine_index_compare(void* a, void* b);
// For qsort over arrays of machine pointers: the machines' name comparison.
int mach_compare_qsort(const void* a, const void* b);
// Reservations: by start time, by end time, and against an id text (a
// `string*`), as the process's reservation services show them; without
// reservations none exists to be compared.
int reservation_start_time_compare(void* a, void* b);
int reservation_end_time_compare(void* a, void* b);
int reservation_id_compare(void* r, void* id);
