// qxrmres: remove advance reservations by id, owner, group, machine or base partition.
#include <cstdlib>
#include <cstring>
#include <string>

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

CommandFrame* g_frame = nullptr;

void usage_line(int status) {
    using namespace cmdmsg;
    using namespace resmsg;
    for (const CatalogMessage* m :
         {&UsageHead, &UsageBraceOpen, &UsageQuery, &UsageOr, &UsageH, &UsageOr, &UsageV, &UsageOr, &UsageOpen,
          &UsageQ, &UsageClose, &UsageOpen, &UsageB, &UsageBeginTime, &UsageClose, &UsageOpen, &UsageE,
          &UsageEndTime, &UsageClose, &UsageBraceOpen, &UsageOpen, &UsageU, &UsageUserlist, &UsageClose, &UsageOpen,
          &UsageG, &UsageGrouplist, &UsageClose, &UsageOpen, &UsageHost, &UsageAll, &UsageOr, &UsageHost,
          &UsageHostlist, &UsageClose, &UsageOpen, &UsageBp, &UsageAll, &UsageOr, &UsageBp, &UsageBpList,
          &UsageClose, &UsageOr, &UsageR, &UsageBraceOpen, &UsageAll, &UsageOr, &UsageResList, &UsageClose,
          &UsageBraceClose, &UsageBraceClose})
        usage_piece(*m);
    usage_end();
    if (status != 2) g_frame->finish(status);
}

void usage() { usage_line(2); }

void entry(std::initializer_list<const CatalogMessage*> words, const CatalogMessage& text) {
    for (const CatalogMessage* w : words) {
        if (w == nullptr) usage_end();
        else usage_piece(*w);
    }
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
    help_paragraph(text);
}

void extended_usage() {
    using namespace resmsg;
    usage_line(2);
    extended_usage_common(true);
    entry({&UsageB, &UsageBeginTime}, RmHelpBegin);
    entry({&UsageE, &UsageEndTime}, RmHelpEnd);
    entry({&UsageU, &UsageUserlist}, RmHelpU);
    entry({&UsageG, &UsageGrouplist}, RmHelpG);
    entry({&UsageHost, &UsageAll, nullptr, &UsageHost, &UsageHostlist}, RmHelpH);
    entry({&UsageBp, &UsageAll, nullptr, &UsageBp, &UsageBpListHelp}, RmHelpB);
    usage_piece(UsageR);
    usage_piece(UsageResList);
    usage_piece(cmdmsg::UsageOr);
    usage_piece(UsageAll);
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
    print_msg(RmHelpR, MyName);
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
    help_paragraph(HelpIdParts);
}

// The words of a list option as a new array; the refusals of an empty or
// unusable list end the command.
char** take_list(CommandFrame& frame, QxGetOpt& opt, const CatalogMessage* none, const CatalogMessage& bad,
                 bool bad_usage, int* count, const char* a2 = "", const char* a3 = "", const char* a4 = "") {
    if (opt.listsize() == 0 || opt.value() == nullptr) {
        if (none == &resmsg::NoValue) res_refuse(frame, usage_line, true, *none, a2, a3, a4);
        res_refuse(frame, usage_line, true, *none);
    }
    char** words = opt.list();
    char** cursor = words;
    char** list = GetStrings2(&cursor, count);
    QxGetOpt::freelist(&words);
    if (list == nullptr || *count == 0) {
        free_list(list);
        res_refuse(frame, usage_line, bad_usage, bad);
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxrmres");
    g_frame = &frame;
    frame.check_arguments(argc, argv);
    frame.early_options(argc, argv, usage, extended_usage);
    frame.create_process();
    if (!frame.have_config()) frame.finish(1);
    frame.startup_check(1);

    QX_remove_reservation_param record{};
    bool quiet = false, b = false, e = false;
    long begin = 0, end = 0;
    std::string begin_text, end_text;
    int n = 0;
    QxGetOpt opt(argc, argv, "qb^e^u^g^h^B^R^");
    for (int letter = 0; opt.next(&letter) != -1;) {
        switch (letter) {
        case 'q': quiet = true; break;
        case 'b':
        case 'e': {
            char** words = opt.list();
            const int count = opt.listsize();
            std::string text = join_words(words);
            QxGetOpt::freelist(&words);
            const long t = count >= 1 && count <= 2 ? cvt_dateTime_to_utc(text.c_str(), MyName) : -1;
            if (t < 0 || text.find(':') == std::string::npos) res_refuse(frame, usage_line, true, resmsg::BadTime);
            (letter == 'b' ? begin : end) = t;
            (letter == 'b' ? begin_text : end_text) = text;
            (letter == 'b' ? b : e) = true;
            break;
        }
        case 'u':
            free_list(record.users);
            record.users = take_list(frame, opt, &resmsg::NoValue, resmsg::BadUserList, true, &n, "userlist",
                                     "userlist", "-u");
            break;
        case 'g':
            free_list(record.groups);
            record.groups = take_list(frame, opt, &resmsg::NoValue, resmsg::BadGroupList, true, &n, "grouplist",
                                      "grouplist", "-g");
            break;
        case 'h':
            if (record.base_partitions) res_refuse(frame, usage_line, true, resmsg::NotCompatibleAny, "-B", "-h");
            free_list(record.hosts);
            record.hosts = take_list(frame, opt, &resmsg::NoHostlist, resmsg::BadHostList, true, &n);
            break;
        case 'B':
            if (record.hosts) res_refuse(frame, usage_line, true, resmsg::NotCompatibleAny, "-B", "-h");
            free_list(record.base_partitions);
            record.base_partitions = take_list(frame, opt, &resmsg::NoBpList, resmsg::BadBpList, false, &n);
            break;
        case 'R': {
            if (record.ids) res_usage_exit(frame, usage_line);
            if (opt.value() != nullptr && std::strcmp(opt.value(), "all") == 0) {
                if (opt.listsize() != 1) res_usage_exit(frame, usage_line);
                record.ids = static_cast<char**>(std::calloc(2, sizeof(char*)));
                if (record.ids == nullptr) res_refuse(frame, usage_line, false, cmdmsg::OutOfMemory);
                record.ids[0] = res_strdup("all", "commands/qxrmres");
                break;
            }
            char** words = opt.list();
            char** cursor = words;
            record.ids = words && opt.listsize() > 0 ? GetStrings2(&cursor, &n) : nullptr;
            QxGetOpt::freelist(&words);
            if (record.ids == nullptr || n == 0)
                res_refuse(frame, usage_line, true, resmsg::NoValue, "reservationlist", "reservationlist", "-R");
            for (char** p = record.ids; *p; ++p) {
                const int type = parseReservationIdType(*p);
                if (type == 4 || (type == 3 && (b || e))) res_refuse(frame, usage_line, true, resmsg::BadBindId);
            }
            break;
        }
        default: res_usage_exit(frame, usage_line);
        }
    }
    if (b && !e) res_refuse(frame, usage_line, true, resmsg::BadTime);
    if (b && e && begin >= end) res_refuse(frame, usage_line, true, resmsg::BadTime);
    if (!b && !e && !record.users && !record.groups && !record.hosts && !record.base_partitions && !record.ids)
        res_usage_exit(frame, usage_line);

    QX_remove_reservation_param filled = record;
    if (int init = qx_init_remove_reservation_param(QX_API_VERSION, &filled); init != 0)
        print_msg(resmsg::NotDone, MyName, "qx_remove_reservation()", reservation_rc(init));
    filled = record;
    filled.begin = begin_text.empty() ? nullptr : res_strdup(begin_text, "commands/qxrmres");
    filled.end = end_text.empty() ? nullptr : res_strdup(end_text, "commands/qxrmres");
    QxError* error = nullptr;
    const int rc = qx_remove_reservation_xtnd(QX_API_VERSION, &error, &filled);
    if (rc == 0) {
        if (!quiet) print_msg(resmsg::RemoveSent, MyName);
    } else {
        qx_error(&error, 1);
        if (rc == RESERVATION_CANT_TRANSMIT)
            print_msg(resmsg::Undecided, MyName, "qx_remove_reservation()", reservation_rc(rc), "qxqres");
        else
            print_msg(resmsg::NotDone, MyName, "qx_remove_reservation()", reservation_rc(rc));
    }
    for (char** l : {record.ids, record.users, record.groups, record.hosts, record.base_partitions}) free_list(l);
    std::free(filled.begin);
    std::free(filled.end);
    frame.finish(rc < 0 ? 1 : 0);
}
