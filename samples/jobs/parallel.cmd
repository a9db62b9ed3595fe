#!/bin/sh
# A parallel job: two machines with one task each (the default scheduler
# runs one task of a step per machine). A simulated machine "runs" it for
# its soft limit.
#QX job_name         = ring
#QX job_type         = parallel
#QX class            = large
#QX executable       = /bin/hostname
#QX node             = 2
#QX tasks_per_node   = 1
#QX resources        = ConsumableCpus(1) ConsumableMemory(512 mb)
#QX requirements     = (Memory >= 1024) && (OpSys == "Linux")
#QX wall_clock_limit = 0:05:00, 0:00:20
#QX output           = ring.$(jobid).out
#QX error            = ring.$(jobid).err
#QX queue
