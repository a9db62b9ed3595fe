// qxfavorjob: favour or unfavour jobs.
#include "support/JobList.h"

int main(int argc, char** argv) {
    JobListDaemons daemons(JobListCommand::Favorjob);
    joblist_main(JobListCommand::Favorjob, argc, argv, daemons);
}
