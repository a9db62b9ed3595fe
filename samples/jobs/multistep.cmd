#!/bin/sh
# Three steps: prepare; compute when prepare succeeded; report in any case.
# Every step takes the values above it unless it states them again.
#QX job_name         = pipeline
#QX class            = small
#QX output           = pipeline.$(jobid).$(step_name).out
#QX error            = pipeline.$(jobid).$(step_name).err
#QX wall_clock_limit = 0:20:00

#QX step_name        = prepare
#QX executable       = /bin/echo
#QX arguments        = preparing the input
#QX queue

#QX step_name        = compute
#QX dependency       = prepare == 0
#QX job_type         = parallel
#QX class            = large
#QX executable       = /bin/sleep
#QX arguments        = 5
#QX node             = 2
#QX tasks_per_node   = 2
#QX wall_clock_limit = 1:00:00
#QX queue

# compute's node and tasks_per_node do not apply to a serial step: left out.
#QX step_name        = report
#QX dependency       = (prepare == 0) && (compute >= 0)
#QX job_type         = serial
#QX class            = small
#QX executable       = /bin/date
#QX arguments        =
#QX wall_clock_limit = 0:05:00
#QX queue
