// qxbind: bind job steps to an advance reservation, or unbind them.
#include <cstdlib>

#include "api/QxGetOpt.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "api/QxReservation.h"
#include "api/ReservationTimes.h"
#include "support/ArgLists.h"
#include "support/CommandFrame.h"
#include "support/ReservationCommand.h"
#include "support/ReservationMessages.h"
#include "support/SupportMessages.h"
#include "support/UsageText.h"

namespace {

// Reads the command line into one QX_bind_param, sends it with qx_bind and turns the return code
// into messages and an exit status. The options must ask for either a bind or an unbind and name
// at least one job step before anything is sent. The usage functions reach the command frame
// through this pointer, because they are passed on as plain functions; main sets it before handing
// any of them out.
CommandFrame* g_frame = nullptr;

// Prints the synopsis from catalog pieces, whose order in the list is the order on the screen.
// Status 2 means print and return; any other status is passed to finish.
void usage_line(int status) {
    using namespace cmdmsg;
    using namespace resmsg;
    for (const CatalogMessage* m : {&UsageHead, &UsageBraceOpen, &UsageQuery, &UsageOr, &UsageH, &UsageOr, &UsageV,
                                    &UsageOr, &UsageOpen, &UsageQ, &UsageClose, &UsageOpen, &UsageM,
                                    &UsageBindingMethod, &UsageClose, &UsageBraceOpen, &UsageRaw, &UsageOr, &UsageR,
                                    &UsageReservationId, &UsageBraceClose, &UsageJobsteplist, &UsageBraceClose})
        usage_piece(*m);
    usage_end();
    if (status != 2) g_frame->finish(status);
}

void usage() { usage_line(2); }

void extended_usage() {
    using namespace resmsg;
    // Status 2 makes this call return, so the longer help can follow the synopsis.
    usage_line(2);
    extended_usage_common(true);
    help_paragraph(HelpBindM);
    usage_piece(UsageRaw);
    help_paragraph(BindHelpR);
    usage_piece(UsageR);
    usage_piece(UsageReservationId);
    usage_end();
    usage_end();
    print_msg(BindHelpId);
    usage_end();
    usage_end();
    help_paragraph(HelpIdParts);
    usage_piece(cmdmsg::UsageJobsteplist);
    usage_end();
    usage_end();
    print_msg(BindHelpSteps);
    usage_end();
    usage_end();
    print_msg(HelpStepParts);
    usage_end();
    usage_end();
    help_paragraph(BindHelpAllSteps);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxbind");
    g_frame = &frame;
    frame.check_arguments(argc, argv);
    frame.early_options(argc, argv, usage, extended_usage);
    frame.create_process();
    if (!frame.have_config()) frame.finish(1);
    frame.startup_check(1);

    QX_bind_param record{nullptr, nullptr, 0, 0};
    bool quiet = false, unbind = false, bind = false;
    int steps = 0;
    QxGetOpt opt(argc, argv, "qm:rR:");
    for (int letter = 0; opt.next(&letter) != -1;) {
        switch (letter) {
        case '@': {
            char** words = opt.list();
            char** cursor = words;
            free_list(record.jobsteplist);
            // GetStrings2 receives a second pointer, so words still holds the start of the list
            // for freelist. A list stored earlier is released before it is replaced.
            record.jobsteplist = GetStrings2(&cursor, &steps);
            QxGetOpt::freelist(&words);
            break;
        }
        case 'R':
            if (opt.value() == nullptr) res_refuse(frame, usage_line, true, resmsg::NoBindId);
            if (parseReservationIdType(opt.value()) == 4) res_refuse(frame, usage_line, true, resmsg::BadBindId);
            // With a repeated -R the last id counts, and the earlier copy is released here.
            std::free(record.ID);
            record.ID = res_strdup(opt.value(), "commands/qxbind");
            bind = true;
            break;
        case 'm':
            if (opt.value() == nullptr) break;
            record.binding_method = binding_word(opt.value());
            // 0 is the result for an unknown word and also the initial value of the field, so a
            // record sent with 0 had no method chosen.
            if (record.binding_method == 0) res_refuse(frame, usage_line, true, resmsg::BadMethod);
            break;
        case 'q': quiet = true; break;
        case 'r': unbind = true; break;
        default: res_usage_exit(frame, usage_line);
        }
    }
    // Equal flags mean that neither -R nor -r was given, or both; each case ends in the usage
    // text.
    if (bind == unbind) res_usage_exit(frame, usage_line);
    // An unbind request carries no reservation id, just the flag and the job steps.
    if (unbind) {
        std::free(record.ID);
        record.ID = nullptr;
        record.unbind = 1;
    }
    if (steps == 0) res_refuse(frame, usage_line, true, resmsg::NoSteps);

    QxError* error = nullptr;
    QX_bind_param* pointer = &record;
    const int rc = qx_bind(QX_API_VERSION, &error, &pointer);
    if (rc == 0) {
        // -q silences the success messages only; the failure branches print regardless.
        if (!quiet) {
            if (unbind) print_msg(resmsg::UnbindSent, MyName);
            else print_msg(resmsg::BindSent, MyName, record.ID);
        }
    } else if (rc == RESERVATION_CANT_TRANSMIT) {
        qx_error(&error, 1);
        print_msg(resmsg::Undecided, MyName, "qx_bind()", reservation_rc(rc), "qxq");
    } else {
        qx_error(&error, 1);
        print_msg(resmsg::NotDone, MyName, "qx_bind()", reservation_rc(rc));
        if (unbind) print_msg(resmsg::UnbindFailed, MyName);
        else print_msg(resmsg::BindFailed, MyName, record.ID);
    }
    // Released only now, because the messages above still print record.ID.
    free_list(record.jobsteplist);
    std::free(record.ID);
    frame.finish(rc < 0 ? 1 : 0);
}
