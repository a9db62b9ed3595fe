// qxmkres: make one advance reservation, one-time or recurring.
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/QxGetOpt.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "api/QxReservation.h"
#include "api/ReservationTimes.h"
#include "job/cluster/QxCluster.h"
#include "support/ArgLists.h"
#include "support/CommandFrame.h"
#include "support/ReservationCommand.h"
#include "support/ReservationMessages.h"
#include "support/SupportMessages.h"
#include "support/UsageText.h"
#include "util/CString.h"

namespace {

CommandFrame* g_frame = nullptr;
constexpr const char* kSource = "commands/qxmkres";

void usage_line(int status) {
    using namespace cmdmsg;
    using namespace resmsg;
    for (const CatalogMessage* m :
         {&UsageHead, &UsageBraceOpen, &UsageQuery, &UsageOr, &UsageH, &UsageOr, &UsageV, &UsageOr, &UsageOpen,
          &UsageQ, &UsageClose, &UsageT, &UsageStartTime, &UsageD, &UsageDuration, &UsageBraceOpen, &UsageN,
          &UsageNodes, &UsageOr, &UsageHost, &UsageFree, &UsageOr, &UsageHost, &UsageHostlist, &UsageOr, &UsageJ,
          &UsageJobstepWord, &UsageOr, &UsageF, &UsageJcf, &UsageOr, &UsageC, &UsageCnodes, &UsageOr,
          &UsageHostFile, &UsageHostFileWord, &UsageBraceClose, &UsageOpen, &UsageUsers, &UsageUserlist,
          &UsageClose, &UsageOpen, &UsageGroups, &UsageGrouplist, &UsageClose, &UsageOpen, &UsageS,
          &UsageBraceOpen, &UsageYes, &UsageOr, &UsageNo, &UsageBraceClose, &UsageClose, &UsageOpen, &UsageI,
          &UsageBraceOpen, &UsageYes, &UsageOr, &UsageNo, &UsageBraceClose, &UsageClose, &UsageOpen, &UsageG,
          &UsageGroup, &UsageClose, &UsageOpen, &UsageM, &UsageBindingMethod, &UsageClose, &UsageOpen, &UsageE,
          &UsageExpiration, &UsageClose, &UsageBraceClose})
        usage_piece(*m);
    usage_end();
    if (status != 2) g_frame->finish(status);
}

void usage() { usage_line(2); }

void entry(std::initializer_list<const CatalogMessage*> words, std::initializer_list<const CatalogMessage*> text) {
    for (const CatalogMessage* w : words) {
        if (w == nullptr) usage_end();
        else usage_piece(*w);
    }
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
    for (const CatalogMessage* t : text) {
        if (t == nullptr) usage_end();
        else print_msg(*t, MyName);
    }
    dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
}

void extended_usage() {
    using namespace resmsg;
    usage_line(2);
    extended_usage_common(true);
    const CatalogMessage* gap = nullptr;
    entry({&UsageT, &UsageStartTime}, {&MkHelpT});
    entry({&UsageD, &UsageDuration}, {&MkHelpD});
    entry({&UsageN, &UsageNodes}, {&MkHelpN});
    entry({&UsageHost, &UsageFree, gap, &UsageHost, &UsageHostlist}, {&MkHelpH});
    entry({&UsageJ, &UsageJobstepWord},
          {&MkHelpJ, gap, gap, &HelpStepParts, gap, &HelpStepRequired, gap, gap, &HelpStepTorrix});
    entry({&UsageF, &UsageJcf}, {&MkHelpF});
    entry({&UsageC, &UsageCnodes}, {&HelpC});
    entry({&UsageHostFile, &UsageHostFileWord}, {&MkHelpHostFile});
    entry({&UsageUsers, &UsageUserlist}, {&MkHelpU});
    entry({&UsageGroups, &UsageGrouplist}, {&MkHelpG});
    entry({&UsageS, &cmdmsg::UsageBraceOpen, &UsageYes, &cmdmsg::UsageOr, &UsageNo, &cmdmsg::UsageBraceClose}, {&MkHelpS});
    entry({&UsageI, &cmdmsg::UsageBraceOpen, &UsageYes, &cmdmsg::UsageOr, &UsageNo, &cmdmsg::UsageBraceClose}, {&MkHelpI});
    entry({&UsageG, &UsageGroup}, {&MkHelpGroup});
    entry({&UsageM, &UsageBindingMethod}, {&HelpM});
    entry({&UsageE, &UsageExpiration}, {&HelpE});
    print_msg(TimeoutNote, MyName);
}

// A one-value option's value: its first word.
const char* one_value(QxGetOpt& opt) { return opt.value(); }

char** names_of(CommandFrame& frame, QxGetOpt& opt, const CatalogMessage& bad) {
    char** words = opt.list();
    char** cursor = words;
    int n = 0;
    char** list = GetStrings2(&cursor, &n);
    QxGetOpt::freelist(&words);
    if (list == nullptr || n == 0) {
        free_list(list);
        res_refuse(frame, usage_line, false, bad);
    }
    return list;
}

// An int option's value: the usage line for a word that is no integer.
int int_value(CommandFrame& frame, QxGetOpt& opt, const char* option) {
    const char* v = one_value(opt);
    if (v == nullptr) res_refuse(frame, usage_line, true, resmsg::MissingArgument, option);
    if (!isint(v)) res_usage_exit(frame, usage_line);
    return atoix(v);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxmkres");
    g_frame = &frame;
    frame.check_arguments(argc, argv);
    frame.early_options(argc, argv, usage, extended_usage);
    frame.create_process();
    if (!frame.have_config()) frame.finish(1);
    if (QxCluster* cluster = QxCluster::thisCluster(); cluster != nullptr && cluster->isScaleAcrossMain()) {
        print_msg(resmsg::ScaleAcrossMain, MyName);
        frame.finish(1);
    }
    frame.startup_check(1);

    char selection = 0;
    const auto select = [&](char letter, const char* others) {
        if (selection != 0) {
            const char name[3] = {'-', letter, '\0'};
            res_refuse(frame, usage_line, true, resmsg::NotCompatibleAny, name, others);
        }
        selection = letter;
    };
    bool quiet = false, t = false, d = false, e = false, provision = false, recurring = false;
    std::string start_words, crontab, start_part, expiration, machine_type, group;
    bool has_group = false, has_machine_type = false;
    int duration = 0, count = 0;
    std::string text_value;
    char** hosts = nullptr;
    char** users = nullptr;
    char** groups = nullptr;
    const char* shared = nullptr;
    const char* idle = nullptr;
    const char* method = nullptr;
    QxGetOpt opt(argc, argv, "qt^d:n:h^j:f:c:U^G^s:i:g:F:e^m:DT:");
    for (int letter = 0; opt.next(&letter) != -1;) {
        switch (letter) {
        case 'q': quiet = true; break;
        case 't': {
            t = true;
            const int words = opt.listsize();
            if (words == 0) res_refuse(frame, usage_line, true, resmsg::BadStartTime);
            const int kind = isRecurringReservation(opt.value());
            if (kind < 0) res_refuse(frame, usage_line, true, resmsg::BadStartTime);
            char** list = opt.list();
            if (kind > 0) {
                string c, s;
                const bool ok = parseCmdTimeInput(c, s, list[0]) == 0 && !c.empty() && words == 1;
                crontab = c.c_str();
                start_part = s.c_str();
                QxGetOpt::freelist(&list);
                if (!ok || (!start_part.empty() && start_part.find(':') == std::string::npos))
                    res_refuse(frame, usage_line, true, resmsg::BadStartTime);
                recurring = true;
            } else {
                const bool ok = words <= 2;
                start_words = join_words(list);
                QxGetOpt::freelist(&list);
                if (!ok) res_refuse(frame, usage_line, true, resmsg::BadStartTime);
                recurring = false;
            }
            break;
        }
        case 'd': {
            d = true;
            duration = int_value(frame, opt, "-d");
            if (duration < 1) res_refuse(frame, usage_line, false, resmsg::MinDuration, 1L);
            break;
        }
        case 'n':
            select('n', "-h, -j, -f -c, -F");
            count = int_value(frame, opt, "-n");
            if (count < 1) res_refuse(frame, usage_line, false, resmsg::MinNodes, 1L);
            break;
        case 'c':
            select('c', "-n, -h, -j, -f, -F");
            count = int_value(frame, opt, "-c");
            if (count < 1) res_refuse(frame, usage_line, false, resmsg::MinNodes, 1L);
            break;
        case 'h':
            select('h', "-n, -j, -f, -c, -F");
            if (opt.listsize() == 0) res_refuse(frame, usage_line, true, resmsg::NoHostlist);
            hosts = names_of(frame, opt, resmsg::BadHostList);
            break;
        case 'j':
        case 'f':
        case 'F': {
            const char* others = letter == 'j' ? "-n, -h, -f, -c, -F" : letter == 'f' ? "-n, -h, -j, -c, -F"
                                                                                       : "-n, -j, -f, -c, -h";
            select(static_cast<char>(letter), others);
            if (one_value(opt) == nullptr) {
                const char* word = letter == 'j' ? "jobstep" : letter == 'f' ? "job_command_file" : "host_file";
                const std::string with_a = std::string("A ") + word;
                const char name[3] = {'-', static_cast<char>(letter), '\0'};
                res_refuse(frame, usage_line, true, resmsg::NoValue, word, with_a.c_str(), name);
            }
            text_value = one_value(opt);
            break;
        }
        case 'U':
            if (opt.listsize() == 0) res_refuse(frame, usage_line, true, resmsg::NoValue, "userlist", "A userlist", "-U");
            free_list(users);
            users = names_of(frame, opt, resmsg::BadUserList);
            break;
        case 'G':
            if (opt.listsize() == 0) res_refuse(frame, usage_line, true, resmsg::NoValue, "grouplist", "grouplist", "-G");
            free_list(groups);
            groups = names_of(frame, opt, resmsg::BadGroupList);
            break;
        case 's':
        case 'i': {
            const char name[3] = {'-', static_cast<char>(letter), '\0'};
            if (one_value(opt) == nullptr) res_refuse(frame, usage_line, true, resmsg::MissingArgument, name);
            if (yes_no(one_value(opt)) < 0) res_usage_exit(frame, usage_line);
            (letter == 's' ? shared : idle) = one_value(opt);
            break;
        }
        case 'g':
            if (one_value(opt) == nullptr) res_refuse(frame, usage_line, true, resmsg::NoValue, "group", "group", "-g");
            group = one_value(opt);
            has_group = true;
            break;
        case 'e': {
            e = true;
            char** list = opt.list();
            const int words = opt.listsize();
            expiration = join_words(list);
            QxGetOpt::freelist(&list);
            if (words < 1 || words > 2) res_refuse(frame, usage_line, true, resmsg::BadExpiration);
            break;
        }
        case 'm':
            method = one_value(opt);
            if (binding_word(method) == 0) res_refuse(frame, usage_line, true, resmsg::BadMethod);
            break;
        case 'T':
            if (one_value(opt) == nullptr)
                res_refuse(frame, usage_line, true, resmsg::NoValue, "machine_type", "A machine_type", "-T");
            machine_type = one_value(opt);
            has_machine_type = true;
            break;
        case 'P': provision = true; break;
        default: res_usage_exit(frame, usage_line);   // -D, a plain word, an unknown letter
        }
    }
    if (!t) res_refuse(frame, usage_line, true, resmsg::BadStartTime);
    if (has_machine_type && !provision) res_refuse(frame, usage_line, true, resmsg::MustGoWith, "-T", "-P");
    if (!d) res_refuse(frame, usage_line, true, resmsg::MinDuration, 1L);
    if (e && !recurring) res_refuse(frame, usage_line, true, resmsg::OneTimeExpiration);
    if (provision && (selection == 'f' || selection == 'j'))
        res_refuse(frame, usage_line, true, resmsg::NotCompatible, "-P", "-f or -j");
    if (provision && recurring) res_refuse(frame, usage_line, true, resmsg::NotCompatible, "-P", "recurring");

    QX_reservation_param record;
    QX_reservation_param* pointer = &record;
    QxError* error = nullptr;
    (void)qx_init_reservation_param(QX_API_VERSION, &error, &pointer);
    delete error;
    error = nullptr;
    if (recurring) {
        int rc = 0;
        record.recurrence = cvt_string_to_crontab(crontab.c_str(), &rc);
        if (rc != 0 || record.recurrence == nullptr || record.recurrence->minute == nullptr)
            res_refuse(frame, usage_line, true, resmsg::BadStartTime);
        if (!start_part.empty()) {
            if (compareFirstOccurrence(start_part.c_str(), record.recurrence) != 0)
                res_refuse(frame, usage_line, true, resmsg::NotOnSchedule);
            record.start_time = res_strdup(start_part, kSource);
        }
    } else {
        record.start_time = res_strdup(start_words, kSource);
    }
    record.expiration = e ? res_strdup(expiration, kSource) : nullptr;
    record.duration = duration;
    int number = count;
    switch (selection) {
    case 'n': record.data_type = RESERVATION_BY_NODE; record.data = &number; break;
    case 'c': record.data_type = RESERVATION_BY_ZB_CNODE; record.data = &number; break;
    case 'h': record.data_type = RESERVATION_BY_HOSTLIST; record.data = hosts; break;
    case 'j': record.data_type = RESERVATION_BY_JOBSTEP; record.data = text_value.data(); break;
    case 'f': record.data_type = RESERVATION_BY_JCF; record.data = text_value.data(); break;
    case 'F': record.data_type = RESERVATION_BY_HOSTFILE; record.data = text_value.data(); break;
    default:
        res_refuse(frame, usage_line, true, resmsg::NoMethod, "-j, -n, -h, -f, -c, -F");
    }
    if (yes_no(shared) == 1) record.mode |= 1;
    if (yes_no(idle) == 1) record.mode |= 2;
    record.mode |= method == nullptr ? 4 : binding_word(method);
    if (users) record.users = users;
    if (groups) record.groups = groups;
    if (has_group) record.group = group.data();
    if (provision) record.provision_flag = 1;
    if (has_machine_type) record.machine_type = machine_type.data();

    const int rc = qx_make_reservation(QX_API_VERSION, &error, &pointer);
    if (rc == 0) {
        if (!quiet) {
            print_msg(resmsg::Made, MyName, record.ids && record.ids[0] ? record.ids[0] : "");
            qx_error(&error, 1);
        }
    } else {
        qx_error(&error, 1);
        if (rc == RESERVATION_CANT_TRANSMIT)
            print_msg(resmsg::Undecided, MyName, "qx_make_reservation()", reservation_rc(rc), "qxqres");
        else
            print_msg(resmsg::NotCreatedRc, MyName, reservation_rc(rc));
    }
    delete error;
    std::free(record.start_time);
    std::free(record.expiration);
    free_crontab(record.recurrence);
    free_list(record.ids);
    free_list(hosts);
    free_list(users);
    free_list(groups);
    frame.finish(rc < 0 ? 1 : 0);
}
