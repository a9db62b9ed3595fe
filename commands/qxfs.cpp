// qxfs: the fair-share table of the central manager; snapshots, reset and restore of it.
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/AdminRequests.h"
#include "api/CatalogMessage.h"
#include "api/CommandGlobals.h"
#include "api/QxGetOpt.h"
#include "config/QxConfig.h"
#include "job/cluster/ModifyParms.h"
#include "job/cluster/QxCluster.h"
#include "job/model/ModelFactory.h"
#include "stream/AnswerCodes.h"
#include "support/CommandFrame.h"

namespace {

// Its own number: 1 41 is the first piece of the assembled usage lines.
constexpr CatalogMessage kUsage{57, 9,
    "Usage: %1$s [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n"};
constexpr CatalogMessage kHelp{57, 10,
    "Usage: %1$s [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n\nOptions:\n\n"
    " -?  Provides a short usage message.\n\n"
    " -H  Provides extended help information.\n\n"
    " -v  Displays the name of the command, release number, service level,\n"
    "     service level date, and lowest level of the operating system to\n     run this release.\n\n"
    " -s savedir\n\n     Saves a snapshot of the historic CPU data in the directory savedir\n"
    "     on the central manager's machine; it must lie in the central manager's\n"
    "     fair-share directory (FAIR_SHARE_DIR), and the central manager must be\n"
    "     able to write to it.\n\n"
    " -r [savedfile]\n\n     Resets fair-share scheduling by clearing all historic CPU data, or\n"
    "     restores it to the state of a file saved by \"qxfs -s\"; the file must\n"
    "     lie in the central manager's fair-share directory.\n\n"
    " -u userlist\n\n     Is a blank-delimited list of users. Fair share allocation and\n"
    "     utilization information for these users will be displayed.\n\n"
    " -g grouplist\n\n     Is a blank-delimited list of Quorix groups. Fair share allocation\n"
    "     and utilization information for these groups will be displayed.\n\n"};
constexpr CatalogMessage kNoUsers{14, 318,
    "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"};
constexpr CatalogMessage kNoList{43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n"};
constexpr CatalogMessage kNotEnabled{1, 148, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n"};
constexpr CatalogMessage kNotSupported{1, 75,
    "%1$s: The scheduler in use does not support this function. This function is only available under the "
    "\"%2$s\" scheduler.\n"};
constexpr CatalogMessage kNoPermission{1, 18, "%1$s: 2512-025 Only the Quorix administrator is permitted to issue this command.\n"};
constexpr CatalogMessage kNoConnect{1, 33, "%1$s: 2512-041 Failed to connect to Quorix.\n"};
constexpr CatalogMessage kCheckLog{1, 150, "%1$s: Check the %2$s log for more information.\n"};
constexpr CatalogMessage kRefused{57, 11, "%1$s: the central manager refused the request (%2$d).\n"};
constexpr CatalogMessage kSaved{57, 12, "%1$s: the fair-share data is saved in %2$s.\n"};
constexpr CatalogMessage kCannotRead{57, 13, "%1$s: the central manager cannot read the saved file %2$s.\n"};
constexpr CatalogMessage kCannotWrite{57, 14, "%1$s: the central manager cannot write the snapshot %2$s.\n"};
constexpr CatalogMessage kScheddDown{
    57, 15, "%1$s: a schedd that sent fair-share data to the central manager is down; nothing was changed.\n"};

void usage() { print_msg(kUsage, MyName); }
void extended_usage() { print_msg(kHelp, MyName); }

[[noreturn]] void usage_exit(CommandFrame& f) {
    usage();
    f.finish(1);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxfs");
    frame.check_arguments(argc, argv);
    frame.early_options(argc, argv, usage, extended_usage);
    register_model_allocators();
    frame.create_process();
    if (!frame.have_config()) frame.finish(1);

    std::vector<std::string> users, groups;
    bool u = false, g = false, s = false, r = false;
    std::string save_dir, saved_file;
    // The value words of -u and -g run up to the next option.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto values = [&](std::vector<std::string>& into) {
            while (i + 1 < argc && argv[i + 1][0] != '-') into.emplace_back(argv[++i]);
        };
        if (a == "-u") {
            if (r || s) usage_exit(frame);
            u = true;
            values(users);
            if (users.empty()) {
                print_msg(kNoUsers, MyName);
                usage_exit(frame);
            }
        } else if (a == "-g") {
            if (r || s) usage_exit(frame);
            g = true;
            values(groups);
            if (groups.empty()) {
                print_msg(kNoList, MyName, "grouplist", "grouplist", "-g");
                usage_exit(frame);
            }
        } else if (a == "-r") {
            if (u || g || s) usage_exit(frame);
            r = true;
            if (i + 1 < argc && argv[i + 1][0] != '-') saved_file = argv[++i];
        } else if (a == "-s") {
            if (u || g || r) usage_exit(frame);
            s = true;
            if (i + 1 >= argc || argv[i + 1][0] == '-') usage_exit(frame);
            save_dir = argv[++i];
        } else {
            usage_exit(frame);
        }
    }

    QxError* error = nullptr;
    if (r || s) {
        QxFairShareParms p;
        p.operation = s ? 1 : 0;
        std::string file;
        if (s) {
            p.has_save_dir = 1;
            p.save_dir = save_dir.c_str();
            // One name per second: a snapshot never replaces another.
            char name[64];
            std::time_t now = std::time(nullptr);
            struct tm t;
            localtime_r(&now, &t);
            std::strftime(name, sizeof name, "fair_share_queue.%Y%m%d%H%M%S", &t);
            p.save_file = name;
            file = save_dir + "/" + name;
        } else {
            p.save_file = saved_file.c_str();
        }
        int answer = 0;
        int rc = qx_fair_share_request(p, &answer, &error);
        if (rc != 0) {
            if (error) error->explain(3);
            delete error;
            print_msg(kNoConnect, MyName);
            frame.finish(1);
        }
        if (answer != 0) {
            if (answer == FS_NO_PERMISSION)
                print_msg(kNoPermission, MyName);
            else if (answer == FS_NOT_ENABLED)
                print_msg(kNotEnabled, MyName);
            else if (answer == FS_NOT_SUPPORTED)
                print_msg(kNotSupported, MyName, "BACKFILL");
            else if (answer == FS_CANT_READ_FILE && !s)
                print_msg(kCannotRead, MyName, saved_file.c_str());
            else if (answer == FS_CANT_WRITE_FILE && s)
                print_msg(kCannotWrite, MyName, file.c_str());
            else if (answer == FS_SCHEDD_DOWN)
                print_msg(kScheddDown, MyName);
            else
                print_msg(kRefused, MyName, answer);
            if (answer == FS_CANT_WRITE_FILE || answer == FS_CANT_READ_FILE || answer == FS_SCHEDD_DOWN)
                print_msg(kCheckLog, MyName, "central manager");
            frame.finish(1);
        }
        if (s)
            print_msg(kSaved, MyName, file.c_str());
        else
            CommandFrame::request_sent(false);
        frame.finish(0);
    }

    FairShareTable t;
    int rc = qx_fair_share_query(users, groups, t, &error);
    if (rc != 0 || t.result < 0) {
        if (error) error->explain(3);
        delete error;
        if (t.result == FS_NOT_ENABLED)
            print_msg(kNotEnabled, MyName);
        else if (t.result == FS_NOT_SUPPORTED)
            print_msg(kNotSupported, MyName, "BACKFILL");
        else if (t.result == FS_NO_PERMISSION)
            print_msg(kNoPermission, MyName);
        else
            print_msg(kNoConnect, MyName);
        frame.finish(1);
    }
    std::time_t now = t.current_time;
    char when[64] = "";
    struct tm tmv;
    if (localtime_r(&now, &tmv)) std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &tmv);
    std::printf("Current Time: %s\n", when);
    std::printf("FAIR_SHARE_TOTAL_SHARES = %d\n", t.total_shares);
    std::printf("FAIR_SHARE_INTERVAL = %d hours\n", t.interval);
    const QxCluster* cluster = QxCluster::thisCluster();
    const bool torrix = cluster && cluster->torrix_enabled();
    std::printf(torrix ? "\nName                 Type  Allocated Shares Used Shares ZB Used Shares\n"
                       : "\nName                 Type  Allocated Shares Used Shares\n");
    std::printf(torrix ? "-------------------- ----- ---------------- ----------- --------------\n"
                       : "-------------------- ----- ---------------- -----------\n");
    for (size_t i = 0; i < t.names.size(); ++i) {
        if (torrix)
            std::printf("%-20s %-5s %16d %11d %14d\n", t.names[i].c_str(), t.types[i] ? "group" : "user",
                        t.allocated[i], t.used[i], t.used_zb[i]);
        else
            std::printf("%-20s %-5s %16d %11d\n", t.names[i].c_str(), t.types[i] ? "group" : "user", t.allocated[i],
                        t.used[i]);
    }
    frame.finish(0);
}
