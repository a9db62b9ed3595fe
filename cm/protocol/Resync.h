// Outbound transactions to schedds: terminate orders (133) and the resynchronisation after a schedd reset (25/181, 118/182, 131).
#pragma once

#include "cm/base/cmTransactions.h"

class cmMachine;
class cmStep;

// 133: remove (type 0) or vacate (types 1 to 3) a step; succeeds only on
// the schedd's acknowledgement 1. Sent again until then, but not once the
// schedd has reported the step's end: it answers 0 for a step it no longer
// holds, and the order stood before every later one to that schedd.
class JobTerminateCommand : public OutboundStepTransAction {
public:
    JobTerminateCommand(cmStep* step, int type, const string& requester);
    void do_command() override;
    int reInit(int failures) override;

    int type;
    string requester;
};

// 25 (181 after a remote reset): every job of the schedd is fetched again
// and filed; retried while the schedd is up.
class SendAllJobsCommand : public OutboundTransAction {
public:
    SendAllJobsCommand(int number, cmMachine* schedd);
    void do_command() override;
    int reInit(int failures) override;

private:
    cmMachine* schedd_;   // not owned: machines live as long as the process
};

// 118 (182): an empty record that re-enables the schedd's queue towards the
// negotiator; its integer answer is read and not examined.
class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
public:
    EnableNegotiatorQueueOutboundTransaction(int number, cmMachine* schedd);
    void do_command() override;
    int reInit(int failures) override;

private:
    cmMachine* schedd_;
};

// 131: a schedd of protocol 133 or later sends its reservations, which are
// merged (ReservationSync.h), and takes back the negotiator's newer copies;
// an older one only acknowledges and opens 132 itself.
class SendAllReservationsOutbound : public OutboundTransAction {
public:
    SendAllReservationsOutbound(int number, cmMachine* schedd);
    void do_command() override;

private:
    cmMachine* schedd_;
};

namespace protocol {


}  // namespace protocol
