// The job-list commands: one frame for qxcancel, qxhold, qxprio, qxfavorjob and qxfavoruser.
#include "stream/TransactionNumbers.h"
#include "support/JobList.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "api/CommandGlobals.h"
#include "api/QxGetOpt.h"
#include "config/ClusterConfig.h"
#include "support/ArgLists.h"
#include "support/ClusterList.h"
#include "support/CommandFrame.h"
#include "support/JobListMessages.h"
#include "support/SupportMessages.h"

namespace {

// What differs between the members: names and messages.
struct Member {
    const char* name;
    const CatalogMessage* usage;
    const CatalogMessage* help;
    // Printed when the request was accepted and something was acted on, unless -q was given.
    const CatalogMessage* sent;
    // Printed for every result other than 1, after any refusal message, unless -q was given.
    const CatalogMessage* not_sent;
};

// The enumerator's value is the row index, so the rows must keep the order of JobListCommand: Prio
// is 2 and picks the third row, qxprio. A new command needs its row at the same position.
const Member& member(JobListCommand c) {
    static const Member kMembers[] = {
        {"qxcancel", &joblistmsg::CancelUsage, &joblistmsg::CancelHelp, &joblistmsg::CancelSent,
         &joblistmsg::CancelNotSent},
        {"qxhold", &joblistmsg::HoldUsage, &joblistmsg::HoldHelp, &joblistmsg::HoldSent, &joblistmsg::HoldNotSent},
        {"qxprio", &joblistmsg::PrioUsage, &joblistmsg::PrioHelp, &joblistmsg::PrioSent, &joblistmsg::PrioNotSent},
        {"qxfavorjob", &joblistmsg::FavorjobUsage, &joblistmsg::FavorjobHelp, &joblistmsg::FavorjobSent,
         &joblistmsg::FavorjobNotSent},
        {"qxfavoruser", &joblistmsg::FavoruserUsage, &joblistmsg::FavoruserHelp, &joblistmsg::FavoruserSent,
         &joblistmsg::FavoruserNotSent},
    };
    return kMembers[static_cast<int>(c)];
}

// The run of one command; the usage callbacks of the frame take no argument,
// so the member and frame of the run are kept here.
struct Run {
    JobListCommand command;
    const Member* m;
    CommandFrame* frame;
    JobListServices* services;
    // Set by -q. It silences the sent and not-sent lines only; refusals, missed ids and usage are
    // still printed.
    bool quiet = false;
};
// Set by joblist_main before any helper runs, and it points at that function's local. This holds
// because joblist_main never returns: every path ends in finish().
Run* g_run = nullptr;

void usage() { print_msg(*g_run->m->usage, MyName); }
void extended_usage() { print_msg(*g_run->m->help, MyName); }

[[noreturn]] void finish(int status) { g_run->frame->finish(status); }
// Ends the run with status 1 after the short usage. Callers rely on it not returning, as they go
// on without an else or a break.
[[noreturn]] void usage_exit() {
    g_run->frame->use_stdout();
    usage();
    finish(1);
}

// Copies a null-terminated word array, so the source may be freed afterwards. A null array adds
// nothing.
void take_words(char** words, std::vector<std::string>& into) {
    for (char** p = words; p && *p; ++p) into.emplace_back(*p);
}

// The list reader's words from `list` (GetStrings / GetHosts on a cursor).
std::vector<std::string> read_list(const QxGetOpt& opt, char** (*reader)(char***)) {
    std::vector<std::string> out;
    char** words = opt.list();
    // The reader gets the address of a second pointer that it may move, while `words` keeps the
    // start of the list for freelist. Without an option list no reader is called and the result is
    // empty.
    char** cursor = words;
    char** got = words ? reader(&cursor) : nullptr;
    take_words(got, out);
    free_list(got);
    QxGetOpt::freelist(&words);
    return out;
}

// These two give GetHosts the one-argument shape read_list expects; they differ only in the flag
// passed.
char** canonical_hosts(char*** cursor) { return GetHosts(cursor, 1); }
char** typed_hosts(char*** cursor) { return GetHosts(cursor, 0); }

// Job and step identifiers of the words into the request's lists; exit 1
// after 2512-232 for a word that is none.
void read_jobs(char** words, JobListRequest& r) {
    char** cursor = words;
    PROC_ID* ids = nullptr;
    if (!GetProcs(&cursor, &ids)) finish(1);
    char** steps = nullptr;
    char** jobs = nullptr;
    // A first entry with job id 0 means an empty list, and both output lists then stay null. Step
    // ids and whole-job ids go to separate lists because the request carries them apart.
    if (ids[0].jobid != 0 && CreateSteplistJoblist(&steps, &jobs, ids)) {
        take_words(steps, r.steps);
        take_words(jobs, r.jobs);
    }
    free_list(steps);
    free_list(jobs);
    std::free(ids);
}

// The security settings that the hold and favour commands check (2512-191);
// ends the command when the administrator group they need is not set.
bool kwsec_mode(const ClusterConfig* cfg) {
    // False without a configuration, and the comparison ignores case, so "kwsec" counts too.
    return cfg && strcasecmp(cfg->get_string("SEC_ENABLEMENT").c_str(), "KWSEC") == 0;
}
// Returns quietly when there is no configuration to check. Otherwise it looks at DCE only if
// `with_dce` is set, which qxhold asks for and the favour commands do not, and then at KWSEC for
// both.
void security_check(const ClusterConfig* cfg, bool with_dce) {
    if (cfg == nullptr) return;
    const string& mechanism = cfg->get_string("SEC_ENABLEMENT");
    if (with_dce && cfg->get_bool("DCE_ENABLEMENT")) {
        // Only the DCE mechanism names its group through SEC_ADMIN_GROUP;
        // the configuration has no separate DCE group keyword.
        bool dce = strcasecmp(mechanism.c_str(), "DCE") == 0;
        // With DCE enabled, two cases end the command: another mechanism is named, or DCE is named
        // but its group is empty. The message names a different keyword for each.
        if (!dce || cfg->get_string("SEC_ADMIN_GROUP").empty()) {
            print_msg(joblistmsg::SecurityKeyword, MyName, "DCE", dce ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP");
            finish(1);
        }
    }
    if (kwsec_mode(cfg) && cfg->get_string("SEC_ADMIN_GROUP").empty()) {
        print_msg(joblistmsg::SecurityKeyword, MyName, "KWSEC", "SEC_ADMIN_GROUP");
        finish(1);
    }
}

// +N / -N with digits only; the value saturates at the int range.
bool signed_digits(const char* w, int& value) {
    // A sign alone is no number, so "+" and "-" are refused before the digit loop, which would
    // otherwise pass them.
    if ((w[0] != '+' && w[0] != '-') || w[1] == '\0') return false;
    for (const char* p = w + 1; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    // strtoll reports overflow only through errno, which must be cleared first.
    // "+99999999999999999999" sets ERANGE and becomes INT_MAX, and the same digits with "-" become
    // INT_MIN. "+3000000000" fits a long long but is cut to INT_MAX by the second test.
    errno = 0;
    long long v = std::strtoll(w, nullptr, 10);
    if (errno == ERANGE || v > INT_MAX) v = w[0] == '-' ? INT_MIN : INT_MAX;
    // Catches negative values that fit a long long but not an int, such as "-3000000000".
    if (v < INT_MIN) v = INT_MIN;
    value = static_cast<int>(v);
    return true;
}
bool plain_digits(const char* w) {
    if (w == nullptr || *w == '\0') return false;
    for (const char* p = w; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// -X for qxprio's own walk: the word after it.
const char* prio_cluster(const char* word) {
    // A following word that starts with "-" is taken as the next option, so -X then counts as
    // having no cluster name.
    if (word == nullptr || word[0] == '-') {
        print_msg(cmdmsg::NoCluster, MyName);
        usage_exit();
    }
    // The blanks are stripped from a copy for the comparison, so " all " is refused like "all";
    // the caller gets the word as typed.
    string w(word);
    w.strip();
    if (w == "all" || w == "any") {
        print_msg(cmdmsg::ReservedWord, MyName, w.c_str());
        usage_exit();
    }
    return word;
}

// The early answers of qxprio: only when the first word is -?, -H or -v.
void prio_early(const char* w) {
    // Looks at the second character only, so a first word such as "-Hx" is answered as -H. The
    // later walk in prio_words compares whole words. An empty or unsigned word returns at once.
    if (w[0] != '-') return;
    if (w[1] == '?') {
        usage();
        finish(0);
    }
    if (w[1] == 'H') {
        extended_usage();
        finish(0);
    }
    if (w[1] == 'v') {
        g_run->frame->print_version();
        finish(0);
    }
}

// qxprio walks argv itself because its adjustments, such as "-5" or "+10", begin like options. The
// walk needs exactly one priority, either -p or a signed number, and at least one job or step;
// anything else ends in the usage.
void prio_words(int argc, char** argv, JobListRequest& r) {
    bool have_prio = false;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (w[0] != '-' && w[0] != '+') {
            // The first word without a sign starts the job list, and all remaining words belong to
            // it, so options must come before the ids. argv ends with a null pointer, which makes
            // argv + i a word list of its own.
            read_jobs(argv + i, r);
            break;
        }
        if (std::strcmp(w, "-?") == 0 || std::strcmp(w, "-H") == 0 || std::strcmp(w, "-v") == 0) {
            prio_early(w);
        } else if (std::strcmp(w, "-q") == 0) {
            g_run->quiet = true;
        } else if (std::strcmp(w, "-p") == 0) {
            // Refuses a second priority, a missing value and a value with a sign or other
            // non-digit, all before the index moves.
            if (have_prio || i + 1 >= argc || !plain_digits(argv[i + 1])) usage_exit();
            int v = 0;
            // The plus sign lets signed_digits do the conversion and the int limit: "100" becomes
            // "+100" and yields 100. The result is stored as type 0, absolute.
            std::string s = std::string("+") + argv[++i];
            (void)signed_digits(s.c_str(), v);
            r.type = 0;
            r.value = v;
            have_prio = true;
        } else if (std::strcmp(w, "-o") == 0) {
            usage_exit();
        } else if (std::strcmp(w, "-X") == 0) {
            r.cluster = prio_cluster(i + 1 < argc ? argv[++i] : nullptr);
        } else if (w[1] == '\0') {
            print_msg(joblistmsg::PrioBlank, MyName);
            usage_exit();
        } else {
            int v = 0;
            // A signed number is a relative change, type 1: "-5" gives the value -5. Any other
            // unknown option fails the digit test and ends here too.
            if (!signed_digits(w, v) || have_prio) usage_exit();
            r.type = 1;
            r.value = v;
            have_prio = true;
        }
    }
    if ((r.jobs.empty() && r.steps.empty()) || !have_prio) usage_exit();
}

// The main pass of qxcancel and qxhold ("qf^h^u^o:X:" / "qsrh^u^o:X:").
struct ListPass {
    // Set once -f, -h or -u has been seen. Job ids cannot be combined with these, and without ids
    // at least one of them is required.
    bool host_or_user = false;
    // The -h names as the user wrote them, kept for a request that goes to another cluster.
    std::vector<std::string> typed_hosts;
};

void list_words(int argc, char** argv, JobListRequest& r, ListPass& pass) {
    const bool cancel = r.command == JobListCommand::Cancel;
    // The two option strings differ in -f for cancel and in -s and -r for hold. -o is in both
    // strings but has no case below, so it ends in the usage.
    QxGetOpt opt(argc, argv, cancel ? "qf^h^u^o:X:" : "qsrh^u^o:X:");
    (void)opt.check_valid_optlist();
    int letter;
    while (opt.next(&letter) != -1) {
        switch (letter) {
        case 'q': g_run->quiet = true; break;
        case 'f':
            if (!cancel) usage_exit();
            pass.host_or_user = r.force = true;
            if (opt.listsize() > 0) r.hosts = read_list(opt, canonical_hosts);
            break;
        case 's':
        case 'r':
            if (cancel) usage_exit();
            // System hold is 1 and release is 2; without either letter the type stays 0, a user
            // hold. Only the system hold needs an administrator here.
            r.type = letter == 's' ? 1 : 2;
            if (letter == 's' && !g_run->services->is_administrator()) {
                print_msg(joblistmsg::HoldSystemAdmin, MyName);
                finish(1);
            }
            break;
        case 'h':
            // The same option list is read twice, once canonical and once as typed, because -X may
            // come later and list_checks chooses between them only after the pass.
            r.hosts = read_list(opt, canonical_hosts);
            pass.typed_hosts = read_list(opt, typed_hosts);
            pass.host_or_user = true;
            break;
        case 'u':
            r.users = read_list(opt, GetStrings);
            pass.host_or_user = true;
            break;
        case 'X': r.cluster = single_remote_cluster(opt, usage); break;
        case '@': {
            // '@' delivers the plain words, read here as job ids. They are refused when a host or
            // user option came before them.
            if (pass.host_or_user) {
                print_msg(joblistmsg::JobIdsWithNames, MyName);
                finish(1);
            }
            char** words = opt.list();
            if (words == nullptr) finish(1);
            read_jobs(words, r);
            QxGetOpt::freelist(&words);
            break;
        }
        default: usage_exit();
        }
    }
}

// The lists of qxcancel and qxhold after the pass: -X names, defaults.
void list_checks(JobListRequest& r, ListPass& pass) {
    const bool cancel = r.command == JobListCommand::Cancel;
    JobListServices& s = *g_run->services;
    if (!r.cluster.empty()) r.hosts = pass.typed_hosts;
    // For another cluster, users without hosts are refused, because the default below would fill
    // in this machine's name.
    if (!r.cluster.empty() && !r.users.empty() && r.hosts.empty() && !s.is_local_cluster(r.cluster.c_str())) {
        dprintfx(D_ALWAYS, 0, cancel ? kCancelNeedsHosts : kHoldNeedsHosts, MyName);
        usage_exit();
    }
    // Named jobs or steps are enough by themselves, so no user or host default may be added to
    // them.
    if (!r.jobs.empty() || !r.steps.empty()) return;
    if (!pass.host_or_user) {
        print_msg(joblistmsg::NoLists, MyName);
        usage_exit();
    }
    // Fills the missing half of the selection. A cancel with hosts alone applies to the invoking
    // user; users alone apply to this machine. A hold with hosts alone keeps its user list empty.
    if (cancel && r.users.empty()) {
        if (r.hosts.empty()) usage_exit();
        r.users.push_back(s.user_name());
    }
    if (r.hosts.empty()) r.hosts.push_back(s.host_name());
}

// The favour commands' operands ("qu").
void favour_words(int argc, char** argv, JobListRequest& r) {
    QxGetOpt opt(argc, argv, "qu");
    (void)opt.check_valid_optlist();
    int letter;
    while (opt.next(&letter) != -1) {
        switch (letter) {
        case 'q': g_run->quiet = true; break;
        case 'u': r.type = 1; break;
        case '@': {
            char** words = opt.list();
            if (words == nullptr) finish(1);
            // The same words are job ids for qxfavorjob and user names for qxfavoruser. Each fills
            // its own list, and the test after the loop looks at that list alone.
            if (r.command == JobListCommand::Favorjob) {
                read_jobs(words, r);
            } else {
                char** cursor = words;
                char** users = GetStrings(&cursor);
                take_words(users, r.users);
                free_list(users);
            }
            QxGetOpt::freelist(&words);
            break;
        }
        default: usage_exit();
        }
    }
    bool empty = r.command == JobListCommand::Favorjob ? r.jobs.empty() && r.steps.empty() : r.users.empty();
    if (empty) usage_exit();
}

// The outcome message and status of a request's result.
[[noreturn]] void report(int result, const JobListRequest& r) {
    const Run& run = *g_run;
    run.frame->use_stdout();
    const bool acts = run.command == JobListCommand::Cancel || run.command == JobListCommand::Hold;
    if (result == 1) {
        // A cancel or hold that changed nothing, or not all it named, is no success.
        const int acted = acts ? run.services->acted() : 1;
        const std::vector<std::string> missed = acts ? run.services->missed() : std::vector<std::string>{};
        if (acted > 0 && !run.quiet) print_msg(*run.m->sent, MyName);
        for (const std::string& id : missed) print_msg(joblistmsg::NotActedOn, MyName, id.c_str());
        if (acted <= 0 && missed.empty()) print_msg(joblistmsg::NoneActedOn, MyName);
        // Status 0 needs both something acted on and nothing missed. With 3 steps acted on and 1
        // id missed, the sent line and the missed id are printed and the status is 1.
        finish(acted > 0 && missed.empty() ? 0 : 1);
    }
    // The requester was refused. The message depends on the command, and control then goes on to
    // the not-sent line and status 1.
    if (result == -1) {
        if (acts)
            for (const std::string& id : run.services->missed()) print_msg(joblistmsg::NotActedOn, MyName, id.c_str());
        const ClusterConfig* cfg = run.services->config();
        switch (run.command) {
        case JobListCommand::Cancel:
            print_msg(r.force ? joblistmsg::OnlyAdministrator : joblistmsg::NotAuthorized, MyName, MyName);
            break;
        case JobListCommand::Prio: print_msg(joblistmsg::NotAuthorized, MyName, MyName); break;
        case JobListCommand::Hold:
            // A remote hold has no refusal of its own: it was not sent.
            if (!r.cluster.empty()) break;
            [[fallthrough]];
        default:
            print_msg(joblistmsg::SecurityGroup, MyName, "KWSEC", "UNIX",
                      cfg ? cfg->get_string("SEC_ADMIN_GROUP").c_str() : "");
        }
    }
    if (!run.quiet) print_msg(*run.m->not_sent, MyName);
    finish(1);
}

}  // namespace

int joblist_transaction(JobListCommand command) {
    switch (command) {
    case JobListCommand::Cancel: return kRemove;
    case JobListCommand::Hold: return kHold;
    case JobListCommand::Prio: return kPrio;
    case JobListCommand::Favorjob: return kOrderJob;
    case JobListCommand::Favoruser: return kOrderUser;
    }
    // Reached only for a value outside the enumerators.
    return -1;
}

void joblist_main(JobListCommand command, int argc, char** argv, JobListServices& services) {
    const Member& m = member(command);
    CommandFrame frame(m.name);
    // The members are filled in declaration order, and g_run must be set before the first check,
    // since usage_exit and the callbacks go through it.
    Run run{command, &m, &frame, &services};
    g_run = &run;
    frame.check_arguments(argc, argv);

    JobListRequest r;
    r.command = command;
    const bool prio = command == JobListCommand::Prio;
    const bool favour = command == JobListCommand::Favorjob || command == JobListCommand::Favoruser;
    // This test also guards argv[1] for prio_early below. The favour commands pass it without
    // words and are stopped in favour_words, after their security checks.
    if (argc < 2 && !favour) usage_exit();
    if (prio)
        prio_early(argv[1]);
    else
        frame.early_options(argc, argv, usage, extended_usage);

    // From here the configuration, user and host are available; the calls below depend on this one
    // having been made.
    services.make_process(frame);
    frame.use_stdout();
    const ClusterConfig* cfg = services.config();
    // qxhold reads no configuration it could not get; the favour commands
    // cannot check who may favour without one.
    if (cfg == nullptr && command != JobListCommand::Hold) {
        // qxcancel prints this and carries on, while qxprio and the favour commands stop.
        print_msg(cmdmsg::NoConfig, MyName);
        if (prio || favour) finish(1);
    }
    if (!favour) frame.startup_check();
    OfficialHostname = services.host_name().c_str();

    switch (command) {
    case JobListCommand::Cancel:
    case JobListCommand::Hold: {
        if (command == JobListCommand::Hold) security_check(cfg, true);
        ListPass pass;
        list_words(argc, argv, r, pass);
        list_checks(r, pass);
        break;
    }
    case JobListCommand::Prio: prio_words(argc, argv, r); break;
    case JobListCommand::Favorjob:
    case JobListCommand::Favoruser:
        security_check(cfg, false);
        // With KWSEC the central manager tests the group membership itself.
        if (!kwsec_mode(cfg) && !services.is_administrator()) {
            print_msg(joblistmsg::OnlyAdministrator, MyName);
            finish(1);
        }
        favour_words(argc, argv, r);
        break;
    }

    // A cluster the multicluster does not hold, or any cluster outside one,
    // is refused before anything is sent.
    if (!r.cluster.empty()) {
        // finish() does not return, so the refusing cases need no break.
        switch (services.check_cluster(r.cluster.c_str())) {
        case JobListServices::ClusterCheck::Known: break;
        case JobListServices::ClusterCheck::NoMulticluster: print_msg(cmdmsg::NoMulticluster, MyName); finish(1);
        case JobListServices::ClusterCheck::Unknown:
            print_msg(cmdmsg::UnknownCluster, MyName, r.cluster.c_str());
            finish(1);
        }
    }
    if (r.force) {
        static const char kForceName[] = "qxcancel -f";
        // Messages from here on carry "qxcancel -f" as the command name. The array is static so
        // that it outlives this block.
        MyName = kForceName;
        if (!services.is_administrator()) {
            print_msg(joblistmsg::OnlyAdministrator, MyName);
            finish(1);
        }
        // Without machines to clean up, the request goes out as an ordinary cancel with its users,
        // jobs and steps.
        if (r.hosts.empty()) r.force = false;
    }
    report(services.send(r), r);
}
