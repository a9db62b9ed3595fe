#!/bin/sh
# A serial job: the script of this file is what runs.
#QX job_name         = hello
#QX class            = small
#QX output           = hello.$(jobid).out
#QX error            = hello.$(jobid).err
#QX wall_clock_limit = 0:10:00
#QX notification     = never
#QX environment      = LANG=C; $HOME
#QX queue

echo "hello from $(hostname)"
date
