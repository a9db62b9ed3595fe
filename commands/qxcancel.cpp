// qxcancel: cancel jobs, job steps, or the jobs of users and hosts.
#include "support/JobList.h"

int main(int argc, char** argv) {
    JobListDaemons daemons(JobListCommand::Cancel);
    joblist_main(JobListCommand::Cancel, argc, argv, daemons);
}
