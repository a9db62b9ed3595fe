// The mail of a step's events, written to the cluster's mail spool.
#include "schedd/StepMail.h"

#include <sys/wait.h>

#include <string>
#include <utility>

#include "api/StepNotice.h"
#include "daemon/LocalMailer.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/SenderQueue.h"

namespace step_mail {

// The recipient doubles as the yes-or-no answer: it is filled in only once the notification value
// has passed, and send() and post() take an empty one as no mail. A step without StepVars counts
// as 3, which is not accepted here, so it gets none.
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
    // Messages that end in a line break get no second one; with empty messages the break after the
    // heading line is enough.
    if (m.body.empty() || m.body.back() != '\n') m.body += "\n";
    return m;
}

bool send(const NotRunMail& mail, const std::string& spool_dir) {
    if (mail.to.empty()) return false;
    LocalMailer mailer(spool_dir.c_str());
    mailer.initialize(mail.to.c_str(), "", mail.subject.c_str());
    // The body goes in as an argument, so that a '%' in the messages is not read as a format.
    mailer.append_line("%s", mail.body.c_str());
    return mailer.send() == 0;
}

NotRunMail event(const Step& step, const std::string& job_id, const std::string& owner) {
    NotRunMail m;
    const StepVars* v = const_cast<Step&>(step).stepVars();
    const int notification = v ? v->notification : 3;
    const std::string id = step.id.c_str();
    std::string what;
    if (step.state == Step::RUNNING) {
        if (notification != 0 && notification != 2) return m;
        m.subject = "Quorix job step " + id + " has started";
        m.body = "Job step " + id + " of job " + job_id + " has started.\n";
    } else if (step.state == Step::COMPLETED || step.state == Step::REMOVED || step.state == Step::CANCELED ||
               step.state == Step::TERMINATED) {
        const int status = step_notice::step_status(step);
        // A step that ended with status 0 is mailed under 0 and 4 but not under 1; with status 2
        // it is mailed under all three.
        if (notification != 0 && notification != 4 && !(notification == 1 && status != 0)) return m;
        const int code = step.completion_code;
        if (step.state != Step::COMPLETED)
            what = std::string("was ") + Step::stateName(step.state);
        else if (WIFSIGNALED(code))
            what = "was ended by signal " + std::to_string(WTERMSIG(code));
        else
            what = "exited with status " + std::to_string(status);
        m.subject = "Quorix job step " + id + " has ended";
        m.body = "Job step " + id + " of job " + job_id + " " + what + ".\n";
    } else {
        return m;
    }
    // Set last, so that the early returns above leave the recipient empty.
    m.to = v && !v->notify_user.empty() ? v->notify_user.c_str() : owner;
    return m;
}

namespace {

using Mail = std::pair<NotRunMail, std::string>;

SenderQueue<Mail>& outbox() {
    // Allocated once and never deleted, so no destructor runs on the queue at exit. post() has
    // turned away empty recipients, so a false from send() here means the mailer failed.
    static auto* o = new SenderQueue<Mail>([](Mail& m) {
        if (!send(m.first, m.second))
            dprintfx(D_ALWAYS, 0, "The mail to %s (%s) could not be written to %s\n", m.first.to.c_str(),
                     m.first.subject.c_str(), m.second.c_str());
    });
    return *o;
}

}  // namespace

void post(const NotRunMail& mail, const std::string& spool_dir) {
    if (mail.to.empty()) return;
    // The pair holds copies, so the caller's own strings may go away before the sender thread
    // reaches the mail.
    outbox().post_one(Mail(mail, spool_dir));
}

void drain() { outbox().drain(); }

}  // namespace step_mail
