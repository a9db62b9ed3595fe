// The schedd's contact with the negotiator: retry series and the full resends that follow a loss.
#include "schedd/NegotiatorContact.h"

#include "log/Log.h"

// Tracks two separate states under one mutex: a series of failed reports, opened by failed() and
// closed by taken(), and a full resend waiting for its answer, opened by want_resend() and closed
// by resent(). Nothing is sent from here; callers act on the booleans returned, and taken() gives
// true once per series.
void NegotiatorContact::failed(int number, const std::string& subject) {
    std::lock_guard<std::mutex> g(mu_);
    if (failing_) return;
    failing_ = true;
    failing_since_ = ::time(nullptr);
    dprintfx(D_ALWAYS, 0,
             "The negotiator cannot be reached for transaction %d (%s): reports to it are kept and retried in order "
             "until it takes them\n",
             number, subject.c_str());
}

bool NegotiatorContact::taken() {
    std::lock_guard<std::mutex> g(mu_);
    if (!failing_) return false;
    dprintfx(D_ALWAYS, 0, "The negotiator takes reports again, after %lld s\n",
             static_cast<long long>(::time(nullptr) - failing_since_));
    failing_ = false;
    return true;
}

bool NegotiatorContact::want_resend(const std::string& why) {
    const time_t now = ::time(nullptr);
    std::lock_guard<std::mutex> g(mu_);
    // With a resend asked at 1000 and unanswered, a call at 1029 is refused and one at 1030 asks
    // again, restarting the 30 seconds.
    if (resend_asked_ != 0 && now - resend_asked_ < kResendRetryS) return false;
    resend_asked_ = now;
    dprintfx(D_ALWAYS, 0, "Reconciling with the negotiator (%s): it is asked to take every job again\n", why.c_str());
    return true;
}

bool NegotiatorContact::resend_unanswered() {
    std::lock_guard<std::mutex> g(mu_);
    return resend_asked_ != 0;
}

void NegotiatorContact::resent(int jobs) {
    std::lock_guard<std::mutex> g(mu_);
    if (resend_asked_ == 0) return;
    resend_asked_ = 0;
    dprintfx(D_ALWAYS, 0, "Reconciled with the negotiator: %d job(s) sent again\n", jobs);
}
