// cmReservation's mails: the setup trouble and the mode reset after a restart.
#include <ctime>

#include "api/TextServices.h"
#include "cm/reservation/cmReservation.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "daemon/LocalMailer.h"
#include "log/Log.h"

namespace {

// Composes and sends two mails about a reservation, both to the administrators and the owner. One
// lists the reserved machines that are unavailable at setup, with any partition trouble and
// running steps passed in as ready text; the other reports a changed mode. Subjects and bodies
// come from one message catalog set, with English defaults in the code.
constexpr int kMailSet = 53;

// The administrators, each followed by a blank, then the owner.
string recipients(const string& owner) {
    string to;
    // Without a cluster configuration the mail still goes out, to the owner alone. With
    // administrators a and b and owner c the result is "a b c".
    if (QxConfig::this_cluster != nullptr)
        for (const string& admin : QxConfig::this_cluster->administrators()) to = to + admin + " ";
    return to + owner;
}

// The result points into buf, so the caller must keep buf alive and unchanged while using the
// text.
const char* availability_text(string& buf, int code) {
    switch (code) {
        case 1:
            dprintfToBuf(buf, 0x82, kMailSet, 3, "2544-802 This machine is not in the Central Manager's machine list.");
            break;
        case cmMachine::RES_STARTD_DOWN: dprintfToBuf(buf, 0x82, kMailSet, 4, "2544-803 Startd is not running."); break;
        case cmMachine::RES_NONPREEMPTABLE:
            dprintfToBuf(buf, 0x82, kMailSet, 5, "2544-804 One or more nonpreemptable steps are running.");
            break;
        case cmMachine::RES_FLUSH: dprintfToBuf(buf, 0x82, kMailSet, 6, "2544-805 Startd is in flush state."); break;
        case cmMachine::RES_DRAIN:
            dprintfToBuf(buf, 0x82, kMailSet, 7, "2544-806 Startd is in draining or drained state.");
            break;
        case cmMachine::RES_SUSPEND: dprintfToBuf(buf, 0x82, kMailSet, 8, "2544-807 Startd is in suspend state."); break;
        default: buf = "UNKNOWN"; break;
    }
    return buf.c_str();
}

}  // namespace

void cmReservation::setupErrorMail(SimpleVector<cmMachine::RESAvailability>& availability, string invading, string torrix) {
    const char* program = dprintf_command();
    string subject;
    dprintfToBuf(subject, 0x82, kMailSet, 1, "%1$s: 2544-800 Action Required for Reservation %2$s", program,
                 reservation_id.c_str());
    LocalMailer mail;
    mail.initialize(recipients(owner), string(), subject);
    char when[64] = "";
    const time_t start = start_time;
    // ctime_r ends its text with a newline, which is why the body's format runs "%4$sand"
    // together. If the conversion fails, the time is left empty and the mail still goes out.
    if (ctime_r(&start, when) == nullptr) when[0] = '\0';
    string first;
    dprintfToBuf(first, 0x82, kMailSet, 2,
                 "%1$s: 2544-801\nReservation \"%2$s\" (owner=%3$s)\nis scheduled to start at %4$sand one or more "
                 "reserved resources are not available for use.\n\nThe following machines are not available:\n\n",
                 program, reservation_id.c_str(), owner.c_str(), when);
    mail.append_line("%s", first.c_str());
    for (int i = 0; i < availability.size(); ++i) {
        // A code of 0 means nothing to report for that machine, so it gets no line.
        if (availability[i] == 0) continue;
        string text;
        // Entry i of availability belongs to entry i of reserved_nodes; with more codes than
        // names, the extra lines show an empty host.
        const char* host = i < reserved_nodes.size() ? reserved_nodes[i].c_str() : "";
        mail.append_line("   %s:\t%s\n", host, availability_text(text, availability[i]));
    }
    // Passed as an argument rather than as the format, so a percent sign in the text is printed as
    // it is.
    if (!torrix.empty()) mail.append_line("%s", torrix.c_str());
    if (!invading.empty()) {
        string heading;
        dprintfToBuf(heading, 0x82, kMailSet, 14, "2544-813 The following nonpreemptable steps are running:\n\n");
        mail.append_line("%s%s", heading.c_str(), invading.c_str());
    }
    mail.send();
}

// Call it after the new mode has been stored: the body takes the new mode from the reservation
// itself, and the previous one is known only through old_mode.
void cmReservation::modeResetMail(int old_mode) {
    const char* program = dprintf_command();
    string subject;
    dprintfToBuf(subject, 0x82, kMailSet, 9, "%1$s: 2544-808 Mode Reset For Reservation %2$s", program,
                 reservation_id.c_str());
    LocalMailer mail;
    mail.initialize(recipients(owner), string(), subject);
    string body;
    dprintfToBuf(body, 0x82, kMailSet, 10,
                 "2544-809 Reservation %1$s was received from the\nSchedd on %2$s in state %3$s\nwith mode %4$s after "
                 "a Central Manager restart.\nThe reservation's mode has been set to %5$s.\nThe mode can be restored "
                 "to its previous value using the qxchres command.\n",
                 reservation_id.c_str(), schedd_host.c_str(), reservation_state(state), reservation_mode(old_mode),
                 reservation_mode(mode));
    mail.append_line("%s", body.c_str());
    mail.send();
}
