// qxhold: put jobs on user or system hold, or release them.
#include "support/JobList.h"

int main(int argc, char** argv) {
    JobListDaemons daemons(JobListCommand::Hold);
    joblist_main(JobListCommand::Hold, argc, argv, daemons);
}
