// The schedd's inbound transactions: their base (peer check, schedd up, job decoding, cycle request) and the job arrivals 7 and 171.
#pragma once

#include "cm/base/RefList.h"
#include "cm/steps/cmJob.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"

class Machine;
class cmMachine;

// The base of every transaction a schedd sends. A transaction from no known
// machine, or from a machine whose stanza runs no schedd, is refused at its
// start: logged, status 0, nothing read or answered. The destructor asks
// for a dispatch cycle when the transaction queued work.
class InboundScheddTransAction : public InboundTransAction {
public:
    InboundScheddTransAction(QxStream& s, Machine* peer);
    ~InboundScheddTransAction() override;

    void log_trans_start() override;
    // Decodes the jobs that follow, files them in the new-jobs list when the
    // schedd is up, answers the schedd. Caller holds no lock.
    virtual void receive_steps(bool recurring);

    // The transaction number of the stream (low 24 bits).
    int number() const { return stream ? (stream->route_flag & 0xffffff) : 0; }
    bool refused() const { return refused_; }
    cmMachine* schedd() const { return schedd_; }
    const char* peerName() const;

protected:
    JobRefList jobs;

private:
    cmMachine* schedd_ = nullptr;   // the peer, not owned
    bool refused_ = false;
};

// 7: new jobs. Runs without the runtime's thread control.
class JobNewCommand : public InboundScheddTransAction {
public:
    JobNewCommand(QxStream& s, Machine* peer);
    void set_thread_control() override;
    void do_command() override;
};

// 171: a job of a recurring reservation; its steps are bound to the next
// occurrence and the schedd hears the occurrence number before the 1.
class RecurringJobArrivedCommand : public InboundScheddTransAction {
public:
    RecurringJobArrivedCommand(QxStream& s, Machine* peer);
    void set_thread_control() override;
    void do_command() override;
};
