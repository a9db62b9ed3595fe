// GetJobsFromCM: the query helper's fetch of every job from the negotiator of its machine.
#pragma once

#include "stream/TransAction.h"
#include "util/UiList.h"

class Event;
class Job;
class QueryParms;

// Outbound transaction 31 over the negotiator's Unix socket. do_command
// sends the refresh parameters and reads the reply into the job list, each
// job with one reference for the list. Neither the parameters, the list
// nor the completion event is owned; the destructor posts the event, so
// the refresh loop learns that the runtime is done with the transaction,
// whatever its outcome.
class GetJobsFromCM : public OutboundTransAction {
public:
    static constexpr const char* kLabel = "virtual void GetJobsFromCM::do_command()";

    GetJobsFromCM(QueryParms* parms, UiList<Job>* jobs, Event* done);
    ~GetJobsFromCM() override;

    void do_command() override;

    // Releases the list's reference on every job and empties the list.
    static void release_all(UiList<Job>* jobs, const char* label);

private:
    QueryParms* parms_;
    UiList<Job>* jobs_;
    Event* done_;
};
