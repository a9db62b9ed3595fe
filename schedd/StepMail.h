// The mail a step's owner gets on the events its notification names: start, end, error, Not Run.
#pragma once

#include <string>

class Step;

namespace step_mail {

// What a Not Run mail says: recipient, subject and body; empty recipient
// when the step's notification setting asks for none (never, start).
struct NotRunMail {
    std::string to, subject, body;
};
NotRunMail not_run(const Step& step, const std::string& job_id, const std::string& owner,
                   const std::string& messages);

// Writes the mail into the mail spool `spool_dir`; false (logged) when it cannot.
bool send(const NotRunMail& mail, const std::string& spool_dir);

// The mail of a step that started (Running) or ended (Completed, Removed,
// Canceled, Terminated), as its notification asks: always both, start the
// start, complete the end, error an end whose status is not 0 (the status
// qxsubmit -s ends with). Empty recipient for no mail, and for every other
// state (a Not Run step has its own mail).
NotRunMail event(const Step& step, const std::string& job_id, const std::string& owner);

// Queues the mail for a sender thread of its own, which writes it into
// `spool_dir` (logged when it cannot), so that the caller may hold its locks.
void post(const NotRunMail& mail, const std::string& spool_dir);
// Waits until every posted mail has been written (tests; the end of a daemon).
void drain();

}  // namespace step_mail
