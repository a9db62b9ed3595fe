// The mail a step's owner gets when the negotiator will not run the step.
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

}  // namespace step_mail
