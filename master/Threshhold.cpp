// The thresholds' hysteresis and their actions: the mails, the drains and resumes, the switches and the shutdown.
#include "master/Threshhold.h"

#include <cinttypes>
#include <cstdio>

#include "log/Log.h"
#include "master/Master.h"

string scaled_number(int64_t value, const char* unit) {
    static const char* const kScale[] = {"", "K", "M", "G", "T", "P", "E"};
    const char* u = unit ? unit : "";
    double v = static_cast<double>(value);
    int i = 0;
    while ((v >= 1024.0 || v <= -1024.0) && i < 6) {
        v /= 1024.0;
        ++i;
    }
    char buf[64];
    if (i == 0)
        std::snprintf(buf, sizeof buf, "%" PRId64 "%s%s", value, *u ? " " : "", u);
    else
        std::snprintf(buf, sizeof buf, "%.2f %s%s", v, kScale[i], u);
    return string(buf);
}

void Threshhold::check(int64_t reading, string& description) {
    current_ = reading;
    if (state_ == 1) {
        if (previous_ >= low_ && reading < low_) {
            lowAction(description);
            state_ = 0;
        }
    } else if (previous_ <= high_ && reading > high_) {
        highAction(description);
        state_ = 1;
    }
    previous_ = reading;
}

string Threshhold::body(const string& description, const char* phrase, int64_t value) const {
    string b = description;
    b += "\n";
    b += name_;
    b += phrase;
    b += scaled_number(value, unit_.c_str());
    b += "\nit is currently at ";
    b += scaled_number(current_, unit_.c_str());
    return b;
}

void Threshhold::tellAdministrator(const string& subject, const string& text) {
    if (master_) master_->mail_to_admin(subject.c_str(), text.c_str(), 0);
}

void NotifyThreshhold::lowAction(string& description) {
    string subject = name_ + " Low";
    string text = body(description, " has fallen below the specified lower Notify threshhold of ", low_);
    dprintfx(D_ALWAYS, 0, "%s\n", text.c_str());
    tellAdministrator(subject, text);
}

void NotifyThreshhold::highAction(string& description) {
    string text = body(description, " has recovered and is now above specified upper Notify threshhold of ", high_);
    dprintfx(D_ALWAYS, 0, "%s\n", text.c_str());
    tellAdministrator(string("Filesystem Space recovered"), text);
}

void SuspendThreshhold::lowAction(string& description) { act(description, true); }

void SuspendThreshhold::highAction(string& description) { act(description, false); }

void SuspendThreshhold::act(string& description, bool low) {
    static const char* const kLow[] = {"\nQuorix logs are being stopped", "\nQuorix savelogs are being stopped",
                                       "\nSchedd is being drained", "\nStartd is being drained",
                                       "\nAccounting is being turned off",
                                       "\nReservation accounting is being turned off"};
    static const char* const kHigh[] = {"\nQuorix logs are being resumed", "\nQuorix savelogs are being resumed",
                                        "\nSchedd is being resumed", "\nStartd is being resumed",
                                        "\nAccounting is being turned on",
                                        "\nReservation accounting is being turned on"};
    string text = low ? body(description, " has fallen below the specified lower Suspend threshhold of ", low_)
                      : body(description, " has risen above the upper Suspend threshhold of ", high_);
    for (int bit = 0; bit < 6; ++bit) {
        if (!has(bit)) continue;
        text += low ? kLow[bit] : kHigh[bit];
        if (master_ == nullptr) continue;
        if (bit == 2) low ? master_->sendDrainCommand(1) : master_->sendResumeCommand(1);
        if (bit == 3) low ? master_->sendDrainCommand(4) : master_->sendResumeCommand(4);
    }
    dprintfx(D_ALWAYS, 0, "%s\n", text.c_str());
    tellAdministrator(string(low ? "Quorix suspended" : "Quorix resumed"), text);
    if (master_ == nullptr) return;
    const int on = low ? 0 : 1;
    if (has(0)) master_->enableLogs(on);
    if (has(1)) master_->enableSavelogs(on);
    if (has(4)) master_->enableAccounting(on);
    if (has(5)) master_->enableReservationAccounting(on);
}

void TerminateThreshhold::lowAction(string& description) {
    string text = "Quorix is being terminated because " +
                  body(description, " has fallen below the specified lower Terminate threshhold of ", low_);
    int was_on = master_ ? master_->enableLogs(1) : 1;
    dprintfx(D_ALWAYS, 0, "%s\n", text.c_str());
    if (master_) master_->enableLogs(was_on);
    tellAdministrator(string("Quorix terminated"), text);
    if (master_) master_->sigShutdown();
}
