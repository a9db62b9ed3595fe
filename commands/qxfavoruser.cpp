// qxfavoruser: favour or unfavour users.
#include "support/JobList.h"

int main(int argc, char** argv) {
    JobListDaemons daemons(JobListCommand::Favoruser);
    joblist_main(JobListCommand::Favoruser, argc, argv, daemons);
}
