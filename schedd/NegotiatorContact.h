// The schedd's contact with the negotiator: reports it could not deliver, and the full resends that reconcile after a loss.
#pragma once

#include <ctime>
#include <mutex>
#include <string>

// A report to the negotiator that fails is kept and retried in order (its
// queue does that); this records the series of failures, so that it is
// logged once when it begins and once when the negotiator takes reports
// again, and says when the two views of the steps are to be reconciled by a
// full resend (ScheddReset, which the negotiator answers by asking for every
// job and ending the steps the answer leaves out). A resend asked for is not
// asked again until the negotiator asked for the jobs, or kResendRetryS
// passed without that.
//
// Lock: mu_ guards everything; a leaf, held around its own members only.
class NegotiatorContact {
public:
    static constexpr int kResendRetryS = 30;

    // Transaction `number` about `subject` could not be delivered: the
    // first failure of a series is logged.
    void failed(int number, const std::string& subject);
    // A report was taken: true when that ends a series (logged here), after
    // which the views are to be reconciled.
    bool taken();
    // Whether a full resend is to be asked for now, for `why` (logged when
    // it is).
    bool want_resend(const std::string& why);
    // The negotiator asked for every job: the asked resend is answered.
    void resent(int jobs);
    // A resend was asked and the negotiator has not asked for the jobs
    // since (a negotiator busy with another send-all drops the ask).
    bool resend_unanswered();

private:
    std::mutex mu_;
    bool failing_ = false;
    time_t failing_since_ = 0;
    time_t resend_asked_ = 0;   // 0: none waits for its answer
};
