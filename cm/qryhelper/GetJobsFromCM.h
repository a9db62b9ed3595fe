// GetJobsFromCM: the query helper's fetch of every job from the negotiator of its machine.
#pragma once

#include <list>

#include "stream/Ref.h"
#include "stream/TransAction.h"

class Event;
class Job;
class QueryParms;

// The reply: the jobs read, each held by one reference, the last read first.
using FetchedJobs = std::list<Ref<Job>>;

// Outbound transaction 31 over the negotiator's Unix socket. do_command
// sends the refresh parameters and reads the reply into the job list.
// Neither the parameters, the list
// nor the completion event is owned; the destructor posts the event, so
// the refresh loop learns that the runtime is done with the transaction,
// whatever its outcome.
class GetJobsFromCM : public OutboundTransAction {
public:
    static constexpr const char* kLabel = "virtual void GetJobsFromCM::do_command()";

    GetJobsFromCM(QueryParms* parms, FetchedJobs* jobs, Event* done);
    ~GetJobsFromCM() override;

    void do_command() override;

private:
    QueryParms* parms_;
    FetchedJobs* jobs_;
    Event* done_;
};
