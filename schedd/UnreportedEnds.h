// Ended jobs whose end reports are still on their way to the negotiator: a resend carries them.
#pragma once

#include <map>
#include <mutex>
#include <string>

class Job;
class QxStream;

// A job leaves the table when its last step ends, before the report of
// that end reaches the negotiator. A negotiator that asks for every job
// meanwhile would miss the step and end it as Terminated; kept here, the
// job goes in the answer with its steps' true ends until each end report
// was taken (or given up).
//
// Lock: mu_, a leaf (taken under the schedd's own lock too).
class UnreportedEnds {
public:
    ~UnreportedEnds();
    // An end report of `step` is made, before its job is committed.
    void made(const std::string& step);
    // That report is gone: taken by the negotiator, or given up.
    void gone(const std::string& step);
    // The ended `job` leaves the table: kept, with a reference of its own,
    // while an end report of one of its steps is owed.
    void keep(Job& job);
    // Routes each kept job (with empty maps when `with_maps`); 0 on a failure.
    int route(QxStream& s, bool with_maps);

private:
    bool owed(Job& job);

    std::mutex mu_;
    std::map<std::string, int> owed_;   // step id -> end reports not yet gone
    std::map<std::string, Job*> jobs_;  // job id -> the ended job
};
