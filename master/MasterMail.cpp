// The master's mail to the administrators: obituaries, the exhausted restart budget and general reports.
#include "api/TextServices.h"
#include "daemon/LocalMailer.h"
#include "log/Log.h"
#include "master/LogTail.h"
#include "master/Master.h"

namespace {

// The administrators, each followed by a blank; empty when there are none.
string recipients_of(const std::vector<string>& admins) {
    string r;
    for (const string& a : admins) {
        if (a.empty()) break;
        r += a;
        r += " ";
    }
    return r;
}

string catalog_text(int number, const char* fmt) {
    string s;
    dprintfToBuf(s, D_CATALOG, 20, number, "%s", fmt);
    return s;
}

// Appends the tail of `log` between the two marker lines.
void append_tail(LocalMailer& mail, int lines, const string& label, const string& log, const char* end_fmt) {
    string text;
    dprintfToBuf(text, D_CATALOG, 20, 35, "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines,
                 label.c_str());
    mail.append_line("%s", text.c_str());
    std::vector<std::string> tail;
    if (lines > 0) {
        if (log_tail(log.c_str(), lines, tail)) {
            for (const std::string& l : tail) mail.append_line("%s\n", l.c_str());
        } else {
            dprintfx(D_ALWAYS, 0, "Can't open %s\n", log.c_str());
            mail.append_line("Can't open %s\n", log.c_str());
        }
    }
    dprintfToBuf(text, D_CATALOG, 20, 36, end_fmt, lines, label.c_str());
    mail.append_line("%s", text.c_str());
}

}   // namespace

void Master::obituary(int status, const string& name, const string& program, const string& log) {
    dprintfx(D_QUEUES, 0, "Entering Master::obituary\n");
    int publish, lines;
    std::vector<string> admins;
    {
        std::lock_guard<std::mutex> g(params_mu_);
        publish = publish_obituaries_;
        lines = obituary_lines_;
        admins = admins_;
    }
    string to = recipients_of(admins);
    if (publish && !to.empty()) {
        dprintfx(D_QUEUES, 0, "Sending obituary to %s\n", to.c_str());
        LocalMailer mail;
        mail.initialize(to, string(), catalog_text(32, "Quorix Problem\n"));
        string text;
        if ((status & 0x7f) != 0)
            dprintfToBuf(text, D_CATALOG, 20, 33, "\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(),
                         localName().c_str(), status & 0x7f);
        else
            dprintfToBuf(text, D_CATALOG, 20, 34, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n",
                         name.c_str(), program.c_str(), localName().c_str(), (status >> 8) & 0xff);
        mail.append_line("%s", text.c_str());
        append_tail(mail, lines, name, log, "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n");
        mail.send();
    }
    dprintfx(D_QUEUES, 0, "Leaving Master::obituary\n");
}

void Master::mail_exceeded_restarts_per_hour(const char* name, const string& log) {
    dprintfx(D_QUEUES, 0, "Entering Master::mail_exceeded_restarts_per_hour\n");
    std::vector<string> admins;
    int rph, lines;
    {
        std::lock_guard<std::mutex> g(params_mu_);
        admins = admins_;
        rph = restarts_per_hour_;
        lines = obituary_lines_;
    }
    string to = recipients_of(admins);
    if (!to.empty()) {
        dprintfx(D_QUEUES, 0, "Sending mail to %s\n", to.c_str());
        LocalMailer mail;
        mail.initialize(to, string(), catalog_text(32, "Quorix Problem\n"));
        string text;
        mail.append_line("%s", catalog_text(37, "HELP!\n\n").c_str());
        dprintfToBuf(text, D_CATALOG, 20, 38,
                     "The Quorx_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n", localName().c_str(),
                     rph, name);
        mail.append_line("%s", text.c_str());
        mail.append_line("%s", catalog_text(39, "Quorix will be terminated.\n").c_str());
        // What the daemon last logged tells why it keeps dying.
        if (!log.empty()) {
            mail.append_line("\n");
            append_tail(mail, lines, string(name), log,
                        "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n");
        }
        mail.send();
        dprintfx(D_ALWAYS, 0, "%s daemon exceeded Restarts_Per_Hour\n", name);
        dprintfx(D_ALWAYS, 0, "Quorix will be terminated.\n");
    }
    dprintfx(D_QUEUES, 0, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

void Master::mail_to_admin(const char* subject, const char* body, int lines) {
    dprintfx(D_QUEUES, 0, "Entering Master::mail_to_admin\n");
    std::vector<string> admins;
    string log;
    {
        std::lock_guard<std::mutex> g(params_mu_);
        admins = admins_;
        log = master_log_;
    }
    string to = recipients_of(admins);
    if (!to.empty()) {
        dprintfx(D_QUEUES, 0, "Sending mail to %s\n", to.c_str());
        LocalMailer mail;
        mail.initialize(to, string(), string(subject ? subject : ""));
        mail.append_line("%s\n\n", body ? body : "");
        if (lines > 0) append_tail(mail, lines, log, log, "\n ***** End of the last %d lines of the \"%s\"  *****\n\n");
        mail.send();
    }
    dprintfx(D_QUEUES, 0, "Leaving Master::mail_to_admin\n");
}
