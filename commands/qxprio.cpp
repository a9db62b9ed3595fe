// qxprio: set or adjust the user priority of jobs.
#include "support/JobList.h"

int main(int argc, char** argv) {
    JobListDaemons daemons(JobListCommand::Prio);
    joblist_main(JobListCommand::Prio, argc, argv, daemons);
}
