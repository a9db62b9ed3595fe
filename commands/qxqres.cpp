// qxqres: list the advance reservations the central manager knows, as a table, long blocks or raw lines.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/CmRecord.h"
#include "api/CommandGlobals.h"
#include "api/QxGetOpt.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "api/ReservationTimes.h"
#include "job/cluster/QxCluster.h"
#include "job/reservation/Reservation.h"
#include "support/ArgLists.h"
#include "support/CommandFrame.h"
#include "support/QxqDriver.h"
#include "support/ReservationCommand.h"
#include "support/ReservationListing.h"
#include "support/ReservationMessages.h"
#include "support/SupportMessages.h"
#include "support/UsageText.h"

namespace {

CommandFrame* g_frame = nullptr;

void usage_line(int status) {
    using namespace cmdmsg;
    using namespace resmsg;
    for (const CatalogMessage* m :
         {&UsageHead, &UsageBraceOpen, &UsageQuery, &UsageOr, &UsageH, &UsageOr, &UsageV, &UsageOr, &UsageW,
          &UsageOr, &UsageOpen, &UsageL, &UsageOr, &UsageRaw, &UsageClose, &UsageOpen, &UsageS, &UsageClose,
          &UsageOpen, &UsageOpen, &UsageU, &UsageUserlist, &UsageClose, &UsageOpen, &UsageG, &UsageGrouplist,
          &UsageClose, &UsageOpen, &UsageHost, &UsageAll, &UsageOr, &UsageHost, &UsageHostlist, &UsageClose,
          &UsageOpen, &UsageBp, &UsageAll, &UsageOr, &UsageBp, &UsageBpList, &UsageClose, &UsageOpen, &UsageB,
          &UsageBeginTime, &UsageClose, &UsageOpen, &UsageE, &UsageEndTime, &UsageClose, &UsageOr, &UsageR,
          &UsageResList, &UsageClose, &UsageBraceClose})
        usage_piece(*m);
    usage_end();
    if (status != 2) g_frame->finish(status);
}

void usage() { usage_line(2); }

void nl2() { dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n"); }

void extended_usage() {
    using namespace resmsg;
    usage_line(2);
    extended_usage_common(false);
    help_paragraph(HelpW);
    usage_piece(UsageL);
    help_paragraph(QHelpL);
    usage_piece(UsageRaw);
    help_paragraph(QHelpR);
    usage_piece(UsageS);
    help_paragraph(QHelpS);
    const auto entry = [](std::initializer_list<const CatalogMessage*> words, const CatalogMessage& text) {
        for (const CatalogMessage* w : words) {
            if (w == nullptr) usage_end();
            else usage_piece(*w);
        }
        nl2();
        help_paragraph(text);
    };
    entry({&UsageU, &UsageUserlist}, QHelpU);
    entry({&UsageG, &UsageGrouplist}, QHelpG);
    entry({&UsageHost, &UsageAll, nullptr, &UsageHost, &UsageHostlist}, QHelpH);
    entry({&UsageBp, &UsageAll, nullptr, &UsageBp, &UsageBpListHelp}, QHelpB);
    entry({&UsageB, &UsageBeginTime}, QHelpBegin);
    entry({&UsageE, &UsageEndTime}, QHelpEnd);
    usage_piece(UsageR);
    usage_piece(UsageResList);
    nl2();
    print_msg(QHelpIds, MyName);
    nl2();
    help_paragraph(HelpIdParts);
}

struct Lists {
    char** users = nullptr;
    char** groups = nullptr;
    char** hosts = nullptr;
    char** bps = nullptr;
    char** ids = nullptr;
};

// A list option's words; `none` when there are none (with usage), `bad`
// when the list begins with an option word (no usage).
char** take(CommandFrame& frame, QxGetOpt& opt, const CatalogMessage& none, const CatalogMessage& bad,
            const char* a2 = nullptr, const char* a3 = nullptr, const char* a4 = nullptr) {
    if (opt.listsize() == 0) {
        if (a2) res_refuse(frame, usage_line, true, none, a2, a3, a4);
        res_refuse(frame, usage_line, true, none);
    }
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

long take_time(CommandFrame& frame, QxGetOpt& opt) {
    char** words = opt.list();
    const int n = opt.listsize();
    std::string text = join_words(words);
    QxGetOpt::freelist(&words);
    if (n == 0) res_refuse(frame, usage_line, true, resmsg::BadTime);
    if (n > 2) res_usage_exit(frame, usage_line);
    const long t = cvt_dateTime_to_utc(text.c_str(), MyName);
    if (t < 0) res_refuse(frame, usage_line, true, resmsg::BadTime);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxqres");
    g_frame = &frame;
    frame.check_arguments(argc, argv);
    frame.early_options(argc, argv, usage, extended_usage);
    frame.create_process();
    if (!frame.have_config()) frame.finish(1);
    frame.startup_check(1);

    QxqresOptions o;
    Lists l;
    bool lflag = false, rflag = false;
    QxGetOpt opt(argc, argv, "lrsu^g^h^b^e^R^B^W");
    for (int letter = 0; opt.next(&letter) != -1;) {
        switch (letter) {
        case 'b': o.b = true; o.begin = take_time(frame, opt); break;
        case 'e': o.e = true; o.end = take_time(frame, opt); break;
        case 'u': free_list(l.users); l.users = take(frame, opt, resmsg::NoUserlist, resmsg::BadUserList); break;
        case 'g':
            free_list(l.groups);
            l.groups = take(frame, opt, resmsg::NoValue, resmsg::BadGroupList, "grouplist", "grouplist", "-g");
            break;
        case 'h':
            free_list(l.hosts);
            l.hosts = take(frame, opt, resmsg::NoHostlist, resmsg::BadHostList);
            if (l.bps) res_refuse(frame, usage_line, true, resmsg::NotCompatibleAny, "-B", "-h");
            break;
        case 'B':
            free_list(l.bps);
            l.bps = take(frame, opt, resmsg::NoBpList, resmsg::BadBpList);
            if (l.hosts) res_refuse(frame, usage_line, true, resmsg::NotCompatibleAny, "-B", "-h");
            break;
        case 'R':
            o.R = true;
            free_list(l.ids);
            l.ids = take(frame, opt, resmsg::NoValue, resmsg::BadResList, "reservationlist", "A reservationlist", "-R");
            break;
        case 'l':
            o.query_mode |= 2;
            lflag = true;
            if (rflag) res_refuse(frame, usage_line, true, resmsg::NotCompatible, "-l", "-r");
            break;
        case 'r':
            o.query_mode |= 4;
            rflag = true;
            if (lflag) res_refuse(frame, usage_line, true, resmsg::NotCompatible, "-r", "-l");
            break;
        case 's': o.s = true; break;
        case 'W': o.W = true; break;
        default: res_usage_exit(frame, usage_line);
        }
    }
    if (o.R) {
        if (o.b && (!o.e || o.end <= o.begin)) res_refuse(frame, usage_line, true, resmsg::BadTime);
        if (o.b || o.e)
            for (char** p = l.ids; *p; ++p)
                if (parseReservationIdType(*p) == 3) res_refuse(frame, usage_line, false, resmsg::BadResList);
        if (l.users || l.groups || l.hosts || l.bps)
            res_refuse(frame, usage_line, true, resmsg::NotCompatibleAny, "-R", "-u, -g, -h, -B, -b, -e");
    }
    // An end before the begin is no window; equal times still ask what is active at that moment.
    if (o.b && o.e && o.end < o.begin) res_refuse(frame, usage_line, true, resmsg::BadTime);
    const QxCluster* cluster = QxCluster::thisCluster();
    o.torrix = cluster != nullptr && cluster->torrix_enabled();

    QxQuery* query = qx_query(QX_QUERY_RESERVATIONS);
    if (query == nullptr) res_refuse(frame, usage_line, false, cmdmsg::InternalErrors);
    if (l.bps) {
        qx_set_request(query, QX_QUERY_TORRIX_BPS, l.bps, 0);
    } else if (l.ids) {
        for (char** p = l.ids; *p; ++p) {
            int occurrence = -1;
            const string base = cut_occurrence_id(string(*p), &occurrence);
            const bool one = parseReservationIdType(*p) == 3;
            string full;
            if (formFullRid(one ? base.c_str() : *p, full) < 0) res_refuse(frame, usage_line, false, resmsg::BadFullId);
            o.ids_with_oid.emplace_back(one ? std::string(full.c_str()) + "." + std::to_string(occurrence)
                                            : std::string(full.c_str()));
            std::free(*p);
            *p = res_strdup(full.c_str(), "commands/qxqres");
        }
        std::sort(o.ids_with_oid.begin(), o.ids_with_oid.end());
        o.ids_with_oid.erase(std::unique(o.ids_with_oid.begin(), o.ids_with_oid.end()), o.ids_with_oid.end());
        qx_set_request(query, QX_QUERY_RESERVATIONIDS, l.ids, 0);
    } else if (!l.users && !l.groups && !l.hosts) {
        qx_set_request(query, QX_QUERY_ALL, nullptr, 0);
    } else {
        if (l.users) qx_set_request(query, QX_QUERY_USERS, l.users, 0);
        if (l.groups) qx_set_request(query, QX_QUERY_GROUPS, l.groups, 0);
        if (l.hosts) qx_set_request(query, QX_QUERY_HOSTS, l.hosts, 0);
    }
    for (char** list : {l.users, l.groups, l.hosts, l.bps, l.ids}) free_list(list);

    int count = 0, err = 0;
    Element* first = qx_get_objs(query, QX_CM, nullptr, &count, &err);
    int status = 0;
    if (err < 0 && err != QX_QUERY_NO_OBJECTS) {
        const string cm = active_central_manager(ApiProcess::theApiProcess ? ApiProcess::theApiProcess->theConfig()
                                                                           : nullptr);
        print_msg(resmsg::ReceiveFailed, MyName, "Quorx_negotiator", cm.c_str());
        status = 1;
    } else if (first == nullptr || count == 0) {
        print_msg(resmsg::NoStatus, MyName);
    } else {
        std::vector<Element*> objects;
        for (Element* e = first; e; e = qx_next_obj(query)) objects.push_back(e);
        if (o.R && o.e) o.query_mode = 2;
        if (display_reservations(o, objects) == 0) print_msg(resmsg::NoStatus, MyName);
    }
    qx_free_objs(query);
    qx_deallocate(query);
    frame.finish(status);
}
