// qxconfig: the configuration database: made from configuration files (-i), keywords shown (-d) and changed (-c).
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/CommandGlobals.h"
#include "api/QxConfigDb.h"
#include "api/QxError.h"
#include "api/QxGetOpt.h"
#include "api/QxQuery.h"
#include "config/ConfigDatabase.h"
#include "config/ConfigValue.h"
#include "config/MasterConfig.h"
#include "db/DBConnection.h"
#include "db/DBLibrary.h"
#include "support/CommandFrame.h"
#include "support/ConfigDbMessages.h"
#include "support/ConfigDbSetup.h"

namespace {

using namespace configdbmsg;

constexpr const char* kOdbc = "libodbc.so";
constexpr const char* kSample = "/opt/zepqx/Quorx/scheduler/full/samples/Quorx_config.l";
constexpr int kMaxFiles = 128;

char g_topology_config[4096];
char g_topology_admin[4096];

void cleanup_tmp_configs() {
    for (char* p : {g_topology_config, g_topology_admin})
        if (*p) {
            ::unlink(p);
            *p = '\0';
        }
}

void sig_handler(int) { std::_Exit(1); }

[[noreturn]] void usage_exit(CommandFrame& f, int status) {
    print_msg(Usage, MyName);
    f.finish(status);
}

// Where an administrator keeps the data source's name apart from the master
// file; QUORX_CFGLOC names another.
const char* cfgloc_path() {
    const char* p = std::getenv("QUORX_CFGLOC");
    return p && *p ? p : "/etc/Quorx.cfgloc";
}

// The answer to a question: true for y, false for n; the end of the input
// counts as n, so the question is never asked without end.
bool answer_yes() {
    for (;;) {
        std::fflush(stdout);
        int c = std::getchar();
        int rest = c;
        while (rest != '\n' && rest != EOF) rest = std::getchar();
        if (c == EOF) return false;
        if (c == 'y' || c == 'Y') return true;
        if (c == 'n' || c == 'N') return false;
        if (rest == EOF) return false;
        print_msg(EnterYN);
    }
}

// The report of a failed request, by its code.
void report(int rc, QxError** error) {
    qx_error(error, 1);
    switch (rc) {
    case -11: print_msg(NoDbKey, dprintf_command()); break;
    case -10:
        dprintfx(kCommandMask, 0,
                 "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n",
                 dprintf_command(), kOdbc);
        break;
    case -4:
    case -2: print_msg(DbFailed, dprintf_command()); break;
    case -3: print_msg(ConfigErrors, dprintf_command()); break;
    default: dprintfx(0x1000000, 0, "Ret %d from qx_config.\n", rc); break;
    }
}

int initialise(CommandFrame& frame, bool quiet, const std::vector<std::string>& f_files, const char* topology) {
    if (::geteuid() != 0 || ::getegid() != 0) {
        print_msg(NotRoot, "qxconfig", "-i");
        frame.finish(255);
    }
    std::string dsn = configdb::get_dsn(cfgloc_path());
    configdb::MasterFile master(MasterConfig::path_from_environment().c_str());
    if (!master.keep_mode()) {
        print_msg(CannotStat, MyName, master.path().c_str());
        frame.finish(1);
    }
    std::string config_value;
    const bool had_config = master.exists() && master.value("QuorxConfig", config_value);
    if (dsn.empty()) {
        std::string db;
        if (!master.exists() || !master.value("QuorxDB", db) || db.empty() || ::strcasecmp(db.c_str(), "none") == 0) {
            print_msg(NoDsn, MyName);
            frame.finish(1);
        }
        dsn = db;
    } else if (!master.exists()) {
        if (!master.create("QuorxUserid = quorx\nQuorxGroupid = quorx\nQuorxDB = " + dsn + "\n")) {
            print_msg(CannotCreate, MyName, master.path().c_str());
            frame.finish(1);
        }
    } else {
        master.point_at(dsn);
    }
    if (had_config) master.comment_out_config();
    auto roll_back = [&](int status) {
        master.roll_back();
        print_msg(NotDone, MyName);
        cleanup_tmp_configs();
        frame.finish(status);
    };

    {
        DBConnection c;
        if (!c.connect(dsn)) {
            print_msg(NoConnection, MyName, dsn.c_str());
            roll_back(255);
        }
        ConfigDatabase db(c);
        if (!db.has_tables()) {
            print_msg(Creating, dsn.c_str());
        } else if (quiet) {
            print_msg(Replacing, dsn.c_str());
        } else {
            print_msg(ReplaceQuestion, dsn.c_str());
            if (!answer_yes()) roll_back(0);
        }
    }

    std::vector<std::string> files = f_files;
    if (files.empty() && had_config)
        for (const string& w : split_config_words(config_value.c_str())) files.emplace_back(w.c_str());
    if (files.empty())
        if (passwd* pw = ::getpwnam("quorx")) {
            const std::string home = std::string(pw->pw_dir) + "/Quorx_config";
            if (::access(home.c_str(), R_OK) == 0) files.push_back(home);
        }
    if (files.empty() && ::access(kSample, R_OK) == 0) files.push_back(kSample);
    if (files.size() > static_cast<size_t>(kMaxFiles)) files.resize(kMaxFiles);
    std::string shown;
    for (const std::string& f : files) shown += f + "\n";

    if (topology) {
        std::snprintf(g_topology_config, sizeof g_topology_config, "/tmp/Quorx_config.XXXXXX");
        std::snprintf(g_topology_admin, sizeof g_topology_admin, "/tmp/Quorx_admin.XXXXXX");
        const int a = ::mkstemp(g_topology_config), b = ::mkstemp(g_topology_admin);
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
        std::atexit(cleanup_tmp_configs);
        if (a >= 0 && b >= 0 && configdb::gen_tmp_configs(topology, g_topology_config, g_topology_admin) > 0) {
            files.push_back(g_topology_config);
            shown += std::string(topology) + "\n";
        }
    }
    if (files.empty()) {
        print_msg(NoFiles, MyName);
        cleanup_tmp_configs();
        frame.finish(0);
    }
    if (quiet) {
        print_msg(Initializing, shown.c_str());
    } else {
        print_msg(ContinueQuestion, shown.c_str());
        if (!answer_yes()) roll_back(0);
    }

    DBLibrary::release();
    QxError* error = nullptr;
    const int rc = qx_config(410, 0, files, nullptr, nullptr, &error);
    if (rc == 0) {
        print_msg(Done, MyName);
        master.restore_mode();
    } else {
        report(rc, &error);
        master.roll_back();
        print_msg(NotDone, MyName);
    }
    cleanup_tmp_configs();
    return rc;
}

void print_value(const std::string& result) {
    const size_t eq = result.find('=');
    if (eq == std::string::npos) return;
    const std::string name = result.substr(0, eq), value = result.substr(eq + 1);
    const size_t colon = name.find(':');
    const std::string host = name.substr(0, colon), keyword = colon == std::string::npos ? "" : name.substr(colon + 1);
    const bool is_default = ::strcasecmp(host.c_str(), "default") == 0;
    if (value == "NULL") {
        if (is_default) print_msg(NoDefault, keyword.c_str());
        else print_msg(NoValue, keyword.c_str(), host.c_str());
    } else if (is_default) {
        print_msg(DefaultValue, keyword.c_str(), value.c_str());
    } else if (!value.empty() && value[0] == '#') {
        print_msg(NoValue, keyword.c_str(), host.c_str());
        const size_t second = value.find('#', 1);
        if (second != std::string::npos) {
            const std::string group = value.substr(1, second - 1), inherited = value.substr(second + 1);
            if (::strcasecmp(group.c_str(), "default") == 0) print_msg(FromDefault, inherited.c_str());
            else print_msg(FromGroup, group.c_str(), inherited.c_str());
        }
    } else {
        print_msg(HostValue, host.c_str(), keyword.c_str(), value.c_str());
    }
}

std::vector<std::string> words_of(QxGetOpt& opt) {
    std::vector<std::string> out;
    char** l = opt.list();
    for (char** p = l; p && *p; ++p) out.emplace_back(*p);
    QxGetOpt::freelist(&l);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxconfig");
    frame.check_arguments(argc, argv, 255);
    {
        QxGetOpt first(argc, argv, "?Hv");
        for (int c; first.next(&c) != -1;) {
            if (c == 'v') {
                frame.print_version();
                frame.finish(0);
            }
            if (c == 'H') {
                print_msg(Usage, MyName);
                print_msg(Help);
                frame.finish(0);
            }
            if (c == '?') usage_exit(frame, 1);
        }
    }
    int operation = -1, counted = 0;
    char first_op = 0;
    bool quiet = false;
    const char* topology = nullptr;
    std::vector<std::string> files, hosts, keywords, changes;
    QxGetOpt opt(argc, argv, "qit:f^h^d^c^");
    for (int c; opt.next(&c) != -1;) {
        if (c != 'q') ++counted;
        if (c == 'i' || c == 'c' || c == 'd') {
            if (first_op != 0 && first_op != c) {
                // Named as "-d"/"-c", "-i"/"-c" or "-i"/"-d", whichever came first.
                const char* a = first_op == 'i' || c == 'i' ? "-i" : "-d";
                const char* b = first_op == 'c' || c == 'c' ? "-c" : "-d";
                print_msg(Incompatible, MyName, a, b);
                usage_exit(frame, 1);
            }
            first_op = static_cast<char>(c);
        }
        switch (c) {
        case 'q': quiet = true; break;
        case 'i': operation = 0; break;
        case 't':
            if (opt.value() == nullptr) usage_exit(frame, 255);
            topology = opt.value();
            break;
        case 'f':
        case 'h':
        case 'd':
        case 'c': {
            std::vector<std::string> w = words_of(opt);
            if (w.empty()) usage_exit(frame, 255);
            if (c == 'f') files = w;
            if (c == 'h') hosts = w;
            if (c == 'd') operation = 2, keywords = w;
            if (c == 'c') operation = 1, changes = w;
            break;
        }
        default: usage_exit(frame, 255);
        }
    }
    if (counted == 0) usage_exit(frame, 255);
    if ((!files.empty() || topology) && operation != 0) usage_exit(frame, 255);
    if (!hosts.empty() && operation != 1 && operation != 2) usage_exit(frame, 255);
    std::vector<std::string> items;
    if (operation == 1 && !configdb::strings_convert(changes, items)) usage_exit(frame, 255);

    std::string why;
    if (!DBLibrary::init(kOdbc, &why)) {
        dprintfx(kCommandMask, 0,
                 "%1$s: 2599-999 Failed to open %2$s. Check that the ODBC library package is installed and retry.\n",
                 MyName, kOdbc);
        frame.finish(255);
    }
    for (int s : {SIGTERM, SIGINT, SIGQUIT}) ::signal(s, sig_handler);

    if (operation == 0) frame.finish(initialise(frame, quiet, files, topology));

    configdb::MasterFile master(MasterConfig::path_from_environment().c_str());
    std::string db;
    if (!master.exists()) {
        print_msg(MasterFileError, MyName, "Quorx.cfg");
        frame.finish(255);
    }
    if (!master.value("QuorxDB", db)) {
        print_msg(NoDbKey, MyName);
        frame.finish(255);
    }
    DBLibrary::release();
    std::vector<std::string> results;
    QxError* error = nullptr;
    const int rc = qx_config(410, operation, operation == 1 ? items : keywords, &results, hosts.empty() ? nullptr : &hosts,
                             &error);
    if (rc != 0) {
        report(rc, &error);
        frame.finish(rc);
    }
    for (const std::string& r : results) print_value(r);
    frame.finish(0);
}
