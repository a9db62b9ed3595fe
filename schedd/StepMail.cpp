// Not Run mail of a step, written to the cluster's mail spool.
#include "schedd/StepMail.h"

#include "daemon/LocalMailer.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"

namespace step_mail {

NotRunMail not_run(const Step& step, const std::string& job_id, const std::string& owner,
                   const std::string& messages) {
    NotRunMail m;
    const StepVars* v = const_cast<Step&>(step).stepVars();
    // 0 always, 1 error, 4 complete: a step that will not run is an error and an end.
    const int notification = v ? v->notification : 3;
    if (notification != 0 && notification != 1 && notification != 4) return m;
    m.to = v && !v->notify_user.empty() ? v->notify_user.c_str() : owner;
    m.subject = "Quorix job step " + std::string(step.id.c_str()) + " will not run";
    m.body = "Job step " + std::string(step.id.c_str()) + " of job " + job_id + " will not run:\n" + messages;
    if (m.body.empty() || m.body.back() != '\n') m.body += "\n";
    return m;
}

bool send(const NotRunMail& mail, const std::string& spool_dir) {
    if (mail.to.empty()) return false;
    LocalMailer mailer(spool_dir.c_str());
    mailer.initialize(mail.to.c_str(), "", mail.subject.c_str());
    mailer.append_line("%s", mail.body.c_str());
    return mailer.send() == 0;
}

}  // namespace step_mail
