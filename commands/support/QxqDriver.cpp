// qxq's option pass and checks, its central-manager request, cluster passes and the -s report.
#include "support/QxqDriver.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "api/ClusterRoute.h"
#include "api/CommandGlobals.h"
#include "api/QxGetOpt.h"
#include "api/ReservationTimes.h"
#include "config/ClusterConfig.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "support/ArgLists.h"
#include "support/ClusterList.h"
#include "support/CommandChecks.h"
#include "support/QxqAnalysis.h"
#include "support/QxqDisplay.h"
#include "support/QxqMessages.h"
#include "support/QxqRqmStat.h"
#include "support/QxqScheddQuery.h"
#include "support/QxqStandard.h"
#include "support/QxqState.h"
#include "support/QxqUsage.h"
#include "support/SupportMessages.h"
#include "support/TablePrint.h"
#include "util/CString.h"

namespace {

// Reads the qxq options, rejects combinations that do not fit, and runs the queries that result.
// qxq_parse_options fills a QxqOptions and several global settings, and has to come first because
// the request builder and both query runners rely on its checks. qxq_run_passes makes one query
// per cluster and hands the answers to DisplayJobInfo, while Process_QXQDS_Query asks once and
// sends each job to the analysis. Both wrap their query in IdsSeen, which notes the ids that
// arrive so that name_unseen can report those that did not.
const char* const kOptions = "DX^j^h^u^c^xdspblr!%f!%wR^W";
const char* const kNegotiator = "Quorx_negotiator";

QxqExit exit_fn = nullptr;

[[noreturn]] void leave(int status) {
    // The installed handler gets the first chance to end the command; if there is none, or it
    // returns, the process exits here, which keeps the noreturn promise.
    if (exit_fn) exit_fn(status);
    ::exit(status);
}

[[noreturn]] void refuse(bool with_usage) {
    if (with_usage) qxq_usage();
    leave(1);
}

template <class... Args>
[[noreturn]] void refuse_msg(bool with_usage, const CatalogMessage& m, Args... args) {
    // The program name is always put in as the first message argument, so callers pass only the
    // ones after it.
    print_msg(m, my_name(), args...);
    refuse(with_usage);
}

// 2512-038 when the earlier option was read.
void incompatible(bool earlier, const char* current, const char* name) {
    if (earlier) refuse_msg(true, qxqmsg::Incompatible, current, name);
}

// The flag is held by pointer so that a table of earlier options can be written in place and
// tested by incompatible_all, in the order listed.
struct Seen {
    const bool* flag;
    const char* name;
};

// The ids of the jobs an answer carries and of their steps, noted as the
// listing takes the jobs from the query.
class IdsSeen final : public QxqJobQuery {
public:
    // Keeps references only: both the query and the id set must outlive this wrapper, and no
    // object call may follow once the query is destroyed.
    explicit IdsSeen(QxqJobQuery& q, std::set<std::string>& ids) : q_(q), ids_(ids) {}
    int setRequest(int flags, char** list) override { return q_.setRequest(flags, list); }
    void wantField(int spec) override { q_.wantField(spec); }
    Job* getObjs(int daemon, const char* host, int* count, int* err) override {
        // The first job comes from here and not from nextObj, so both calls have to go through
        // note or its ids would be reported as missing.
        return note(q_.getObjs(daemon, host, count, err));
    }
    Job* nextObj() override { return note(q_.nextObj()); }
    void freeObjs() override { q_.freeObjs(); }
    void explainError() override { q_.explainError(); }
    bool userValidationFailed() const override { return q_.userValidationFailed(); }
    string requestUser() const override { return q_.requestUser(); }

private:
    Job* note(Job* j) {
        if (j == nullptr) return j;
        // Job ids and step ids share one set, since name_unseen looks up both kinds in the same
        // way.
        ids_.insert(j->id.c_str());
        // The cursor has to start as null for getFirstStep and is then carried along by
        // getNextStep.
        UiLink<Step>* c = nullptr;
        for (Step* st = j->getFirstStep(c); st; st = j->getNextStep(c)) ids_.insert(st->id.c_str());
        return j;
    }
    QxqJobQuery& q_;
    std::set<std::string>& ids_;
};

// Names every job and step id asked for that no answer carried; whether there was one.
bool name_unseen(const QxqOptions& o, const std::set<std::string>& ids) {
    bool missing = false;
    for (int i = 0; i < o.job_count + o.step_count; ++i) {
        // One index runs over both lists, jobs first: with 2 jobs and 1 step, i = 2 reads
        // steps[0].
        const char* id = i < o.job_count ? o.jobs[i] : o.steps[i - o.job_count];
        if (id == nullptr || ids.count(id) != 0) continue;
        print_msg(qxqmsg::NotInQueue, my_name(), id);
        missing = true;
    }
    return missing;
}

void incompatible_all(const char* current, std::initializer_list<Seen> list) {
    for (const Seen& s : list) incompatible(*s.flag, current, s.name);
}

char** list_of(QxGetOpt& opt) {
    char** l = opt.list();
    // Callers own the returned array and must release it with QxGetOpt::freelist.
    if (!l) OutOfMemory();
    return l;
}

// The words of a list option through GetStrings2 into *list (replacing
// what an earlier option left); an empty result prints `bad` and ends.
void read_words(QxGetOpt& opt, char*** list, int* count, const CatalogMessage& bad) {
    char** words = list_of(opt);
    // The parser gets the address of a second pointer, so that words still points at the start of
    // the array when it is freed.
    char** cur = words;
    // Giving the same option twice replaces the first list instead of adding to it, and the old
    // one is released here.
    free_list(*list);
    *list = GetStrings2(&cur, count);
    QxGetOpt::freelist(&words);
    if (!*list || *count == 0) refuse_msg(false, bad);
}

// The last argument makes a new value replace one that is already in the environment.
void set_env(const char* name, const string& value) { ::setenv(name, value.c_str(), 1); }

void free_pass_lines() { qxq_clear_status_lines(); }

}  // namespace

// Owns every list below. Host_List may still point at hosts, so the options must live as long as
// that global is in use.
QxqOptions::~QxqOptions() {
    free_list(hosts);
    free_list(raw_hosts);
    free_list(users);
    free_list(classes);
    free_list(reservations);
    free_list(steps);
    free_list(jobs);
}

void qxq_set_exit(QxqExit e) { exit_fn = e; }

// Success means that full_reservation_id returned 0; a null or empty id gives -1 without calling
// it.
int formFullRid(const char* id, string& full) {
    // The reservation commands' own completion: one rule for every command.
    return id && *id && full_reservation_id(id, full) == 0 ? 0 : -1;
}

// Works in two stages. The loop checks each option against those already read, so every pair has
// to be refused from both sides to catch either order. Rules that need the whole command line,
// such as -s requiring a job list, wait until the loop is done. Any refusal ends the process, so a
// return means the options were accepted.
void qxq_parse_options(int argc, char** argv, const ClusterConfig* config, QxqOptions& o) {
    QxGetOpt opt(argc, argv, kOptions);
    opt.check_valid_optlist();
    ConfigMulticluster mc(config);
    int letter = 0;
    while (opt.next(&letter) != -1) {
        switch (letter) {
        case 'R': {
            incompatible_all("-R", {{&o.b, "-b"}, {&o.s, "-s"}, {&o.p, "-p"}, {&o.w, "-w"}, {&o.d, "-d"}});
            if (o.job_list) refuse_msg(true, qxqmsg::NotWithJobList, "-R");
            // An option given without words gets its own message here; words that yield nothing
            // usable are refused later in read_words.
            if (opt.listsize() == 0) refuse_msg(true, qxqmsg::NoResList);
            read_words(opt, &o.reservations, &o.reservation_count, qxqmsg::BadResList);
            for (int i = 0; i < o.reservation_count; ++i) {
                if (Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, 0, "relist[%d]=%s ", i, o.reservations[i]);
                string full;
                if (formFullRid(o.reservations[i], full) < 0) refuse_msg(false, qxqmsg::BadResList);
                // Each id is replaced by its completed form in the same slot, with the old string
                // freed first, so the request later carries full ids.
                free(o.reservations[i]);
                o.reservations[i] = strdupx(full.c_str());
                if (Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s\n", o.reservations[i]);
            }
            o.R = true;
            break;
        }
        case 'b':
            incompatible_all("-b", {{&o.s, "-s"}, {&o.p, "-p"}, {&o.r, "-r"}, {&o.f, "-f"}, {&o.w, "-w"},
                                    {&o.d, "-d"}, {&o.l, "-l"}});
            o.report |= QXQ_REPORT_TORRIX;
            o.b = true;
            break;
        case 'c': {
            if (o.s) refuse_msg(true, qxqmsg::CAndS);
            incompatible_all("-c", {{&o.p, "-p"}, {&o.w, "-w"}, {&o.d, "-d"}});
            if (o.job_list) refuse_msg(true, qxqmsg::NotWithJobList, "-c");
            if (opt.listsize() == 0) refuse_msg(true, qxqmsg::NoClassList);
            read_words(opt, &o.classes, &o.class_count, qxqmsg::BadClassList);
            o.c = true;
            break;
        }
        case 'f':
        case 'r': {
            // The two letters share the parsing of field codes and the code array, which works
            // because each refuses the other.
            bool is_f = letter == 'f';
            if (is_f)
                incompatible_all("-f", {{&o.l, "-l"}, {&o.s, "-s"}, {&o.p, "-p"}, {&o.x, "-x"}, {&o.r, "-r"},
                                        {&o.w, "-w"}, {&o.d, "-d"}});
            else
                incompatible_all("-r", {{&o.l, "-l"}, {&o.s, "-s"}, {&o.p, "-p"}, {&o.x, "-x"}, {&o.f, "-f"},
                                        {&o.w, "-w"}, {&o.d, "-d"}, {&o.b, "-b"}});
            o.listing |= is_f ? QXQ_FIELDS : QXQ_RAW;
            char** words = list_of(opt);
            char** cur = words;
            int rc = GetUserFormatList(&cur, o.codes, &o.code_count, kQxqMaxFields, qxq_field_code);
            QxGetOpt::freelist(&words);
            // A failed parse and a list that yields no code are refused alike, so o.codes holds at
            // least one entry afterwards.
            if (rc == -1 || o.code_count == 0) refuse_msg(false, qxqmsg::BadFieldList);
            (is_f ? o.f : o.r) = true;
            break;
        }
        case 'h': {
            if (opt.listsize() == 0) refuse_msg(true, qxqmsg::NoHostList);
            char** words = list_of(opt);
            char** cur = words;
            free_list(o.hosts);
            free_list(o.raw_hosts);
            o.hosts = GetHosts2(&cur, &o.host_count);
            // The same words are parsed a second time from the start. Both results are kept
            // because -X, which may come later on the command line, uses the raw list in place of
            // the first.
            cur = words;
            o.raw_hosts = GetHosts(&cur, 0);
            QxGetOpt::freelist(&words);
            if (!o.hosts || o.host_count == 0) refuse_msg(false, qxqmsg::BadHostList);
            o.h = true;
            break;
        }
        case 'j':
        case '@': {
            // A second job list is refused rather than merged, unlike the other list options,
            // where the later one replaces the earlier.
            if (o.job_list) refuse_msg(true, qxqmsg::JobListTwice);
            if (o.u) refuse_msg(false, qxqmsg::JobListAfterUsers);
            if (o.c) refuse_msg(true, qxqmsg::NotWithJobList, "-c");
            if (o.R) refuse_msg(true, qxqmsg::NotWithJobList, "-R");
            char** words = list_of(opt);
            char** cur = words;
            PROC_ID* ids = nullptr;
            int count = 0;
            int ok = GetProcs2(&cur, &ids, &count);
            if (!ok || count == 0) {
                // refuse_msg does not return, so the temporary lists are released before it is
                // called.
                free(ids);
                QxGetOpt::freelist(&words);
                refuse_msg(false, qxqmsg::BadJobList);
            }
            // Splits the parsed ids into whole jobs and single steps; at least one of the two
            // lists must end up non-empty.
            int made = CreateSteplistJoblist2(&o.steps, &o.jobs, ids, &o.step_count, &o.job_count);
            free(ids);
            QxGetOpt::freelist(&words);
            if (!made || (o.step_count == 0 && o.job_count == 0)) refuse_msg(false, qxqmsg::BadJobList);
            o.job_list = true;
            break;
        }
        case 'l':
            incompatible_all("-l", {{&o.r, "-r"}, {&o.f, "-f"}, {&o.w, "-w"}, {&o.d, "-d"}, {&o.b, "-b"}});
            o.listing |= QXQ_LONG;
            o.l = true;
            break;
        case 'd':
            incompatible(o.b, "-d", "-b");
            // Tested by hand because this refusal prints one text naming the whole group, not just
            // the option that clashed.
            if (o.r || o.l || o.f || o.s || o.u || o.c || o.w || o.R || o.p)
                refuse_msg(true, qxqmsg::DIncompatible, "-d", "-l, -s, -f, -c, -u, -w, -r, -p, -R or -b");
            o.listing |= QXQ_JCF;
            o.d = true;
            break;
        case 's':
            incompatible_all("-s", {{&o.b, "-b"}, {&o.u, "-u"}, {&o.x, "-x"}, {&o.r, "-r"}, {&o.f, "-f"},
                                    {&o.c, "-c"}, {&o.w, "-w"}, {&o.d, "-d"}, {&o.R, "-R"}, {&o.p, "-p"}});
            o.report |= QXQ_REPORT_ANALYSIS;
            o.s = true;
            break;
        case 'u': {
            if (o.s) refuse_msg(true, qxqmsg::UAndS);
            incompatible_all("-u", {{&o.p, "-p"}, {&o.w, "-w"}});
            if (o.job_list) refuse_msg(true, qxqmsg::UAfterJobList);
            if (opt.listsize() == 0) refuse_msg(true, qxqmsg::NoUserList);
            read_words(opt, &o.users, &o.user_count, qxqmsg::BadUserList);
            o.u = true;
            break;
        }
        case 'p':
            incompatible_all("-p", {{&o.b, "-b"}, {&o.u, "-u"}, {&o.x, "-x"}, {&o.r, "-r"}, {&o.f, "-f"},
                                    {&o.c, "-c"}, {&o.w, "-w"}, {&o.d, "-d"}, {&o.R, "-R"}, {&o.h, "-h"},
                                    {&o.s, "-s"}});
            o.report |= QXQ_REPORT_PMPT;
            o.p = true;
            break;
        case 'w':
            incompatible_all("-w", {{&o.l, "-l"}, {&o.f, "-f"}, {&o.s, "-s"}, {&o.p, "-p"}, {&o.x, "-x"},
                                    {&o.r, "-r"}, {&o.c, "-c"}, {&o.R, "-R"}, {&o.d, "-d"}});
            // Assigned and not ORed as in the other cases, so the report kind is exactly this one
            // whatever was set before.
            o.report = QXQ_REPORT_RQM;
            o.w = true;
            incompatible(o.b, "-w", "-b");
            break;
        case 'x':
            if (o.f || o.r || o.s || o.p) refuse_msg(true, qxqmsg::XIncompatible);
            incompatible(o.w, "-x", "-w");
            o.report |= QXQ_REPORT_EXTENDED;
            o.x = true;
            break;
        case 'X': {
            o.X = true;
            // With no words the cluster list is left as it is; if it stays empty, qxq_run_passes
            // makes a single pass.
            if (opt.listsize() > 0) {
                char** words = list_of(opt);
                char** cur = words;
                GetClusters(&cur, &mc, o.clusters);
                QxGetOpt::freelist(&words);
            }
            // A cluster list where there is no multicluster, or naming a
            // cluster it does not hold, is refused before anything is asked.
            if (!mc.multicluster()) {
                print_msg(cmdmsg::NoMulticluster, my_name());
                leave(1);
            }
            // Leaves without a message of its own when the cluster list does not pass against the
            // configuration.
            if (!clusters_configured(o.clusters, config)) leave(1);
            break;
        }
        case 'D': Cmd_Debug = 1; break;
        case 'W': W_option = 1; break;
        default: refuse(true);
        }
    }

    // The long listing tells the scale-across steps of the main cluster apart.
    o.local_cluster = local_cluster_name(config);
    o.main_cluster = main_scale_across_cluster(config);
    // The test for an empty name keeps two unset names from comparing equal and marking this as
    // the main cluster.
    query_main = !o.main_cluster.empty() && o.main_cluster == o.local_cluster;
    if (o.X) {
        // Ownership of the raw list moves to hosts, and raw_hosts is cleared so that the
        // destructor does not free the same list twice.
        free_list(o.hosts);
        o.hosts = o.raw_hosts;
        o.raw_hosts = nullptr;
        if (o.w || o.x) refuse_msg(false, qxqmsg::Incompatible, "-X", "-x or -w");
    }
    // Any option that narrows the query clears this, which also selects the wording of the totals
    // line.
    if (o.R || o.job_list || o.c || o.u || o.h) query_all_jobs = 0;
    // Checked after the loop so that -x may stand before or after -d.
    if (o.d && !o.x) refuse_msg(false, qxqmsg::MustBeWith, "-d", "-x");
    // Defaults are filled in only now, since zero is how the loop leaves a kind that no option
    // chose.
    if (o.listing == 0) o.listing = o.report == QXQ_REPORT_ANALYSIS ? QXQ_LONG : QXQ_STANDARD;
    if (o.report == 0) o.report = QXQ_REPORT_STD;
    if (o.h) {
        // Borrowed from the options, not copied.
        Host_List = o.hosts;
        Host_List_len = o.host_count;
    }
    // The kinds were built by ORing bits, so two bits together give a number outside these lists:
    // 1 | 4 is 5, which matches no listing kind and ends as an internal error.
    const int kListings[] = {1, 2, 4, 8, 64};
    const int kReports[] = {1, 2, 4, 64, 128, 256};
    bool listing_ok = false, report_ok = false;
    for (int v : kListings) listing_ok |= o.listing == v;
    for (int v : kReports) report_ok |= o.report == v;
    if (!listing_ok || !report_ok) InternalErrors();
    if (o.s && !o.job_list) refuse_msg(true, qxqmsg::SNeedsJobList);
    if (o.p && !o.job_list) refuse_msg(true, qxqmsg::PNeedsJobList);
    // Hosts together with a job list are accepted only for -w and -s.
    if (o.job_list && o.h && !o.w && !o.s) refuse_msg(true, qxqmsg::HostWithJobList);
    if (o.w && o.h) {
        // With a host, -w must come down to exactly one step on one host: whole jobs, a second
        // step or a second host are each refused.
        if (!o.job_list) refuse_msg(true, qxqmsg::WNeedsStep);
        if (o.host_count > 1) refuse_msg(true, qxqmsg::WOneHost);
        if (o.job_count > 0) refuse_msg(true, qxqmsg::WNeedsStep);
        if (o.step_count > 1) refuse_msg(true, qxqmsg::WOneStep);
    }
    if (o.s && !o.X && o.job_count == 0 && o.step_count == 0) refuse_msg(true, qxqmsg::SNeedsIds);
    if (o.p && o.job_count == 0 && o.step_count == 0) refuse_msg(true, qxqmsg::PNeedsJobList);
    if (o.x) schedd_query = 1;
}

void qxq_build_cm_request(const QxqOptions& o, QxqJobQuery& q) {
    // Ids take precedence over the other selections: once a job list was given, hosts, users,
    // classes and reservations are not sent.
    if (o.job_list) {
        if (o.s && o.X) q.setRequest(QX_QUERY_MCLUSTER_PATH, nullptr);
        if (o.job_count > 0) q.setRequest(QX_QUERY_JOBIDS, o.jobs);
        if (o.step_count > 0) q.setRequest(QX_QUERY_STEPIDS, o.steps);
    } else if (o.c || o.R || o.u || o.h) {
        // These are independent tests, so several filters can go into one request, for example a
        // user list and a class list together.
        if (o.h) q.setRequest(QX_QUERY_HOSTS, o.hosts);
        if (o.u) q.setRequest(QX_QUERY_USERS, o.users);
        if (o.c) q.setRequest(QX_QUERY_CLASSES_SEL, o.classes);
        if (o.R) q.setRequest(QX_QUERY_RESERVATIONIDS, o.reservations);
    } else {
        q.setRequest(QX_QUERY_ALL, nullptr);
    }
    // The other listing kinds name no fields in their request.
    if (o.listing != QXQ_STANDARD) return;
    for (int f : {22013, 22001, 22003, 22002, 22010, 22009, 6001, 40006, 40012, 23004, 42003, 40051, 40052, 40010,
                  40002, 40048})
        q.wantField(f);
    // Extra fields on top of the standard ones, asked for only when -b will show them.
    if (o.b)
        for (int f : {40082, 40084, 40085, 40086, 40087, 40088, 40097, 40089, 40090, 42061, 42062, 42063, 42064,
                      42065, 42066})
            q.wantField(f);
    q.wantField(42073);
    if (o.p) q.wantField(40128);
}

// Returns the command's status. The -w and -x reports have their own runners and leave at once;
// everything else goes through the cluster loop, where a failed pass is reported and recorded but
// does not stop the clusters that follow.
int qxq_run_passes(const QxqOptions& o, const QxqQueryFactory& make, const char* active_cm, const char* host_name) {
    if (o.report == QXQ_REPORT_RQM) return qxq_run_rqm_stat(o, make, active_cm);
    if (o.x) return qxq_run_schedd_query(o, make, active_cm);
    // Three named clusters give three passes, while an empty list still gives one, with no cluster
    // name set.
    int passes = o.clusters.size() > 0 ? o.clusters.size() : 1;
    // An id counts as found when any cluster's answer carries it.
    std::set<std::string> seen_ids;
    // Turns false once a pass fails, because ids cannot be called missing when a cluster that
    // might hold them gave no answer.
    bool answered = true;
    for (int pass = 0; pass < passes; ++pass) {
        qxq::init_default_disp_recs();
        first_trip = 1;
        // Cleared before the cluster is known, so a pass without a name does not pick up one that
        // was set earlier.
        set_env("QX_CLUSTER_LIST", "");
        string cluster;
        if (o.clusters.size() > 0) {
            cluster = o.clusters[pass];
            set_env("QX_CLUSTER_LIST", cluster);
        }
        if (o.X && !cluster.empty()) {
            print_msg(qxqmsg::ClusterBanner, cluster.c_str());
            // Worked out again for each pass, because the value from the option pass describes the
            // local cluster only.
            query_main = !o.main_cluster.empty() && cluster == o.main_cluster;
        }
        int report = o.X && o.s ? QXQ_REPORT_STD : o.report;
        // A fresh query object every pass: a failed pass leaves nothing behind.
        std::unique_ptr<QxqJobQuery> q = make();
        if (!q) InternalErrors();
        qxq_build_cm_request(o, *q);
        IdsSeen seen(*q, seen_ids);
        int count = 0, err = 0;
        // Fetched through the wrapper and not through q itself, otherwise the first job's ids
        // would go unnoticed.
        Job* first = seen.getObjs(QX_CM, active_cm, &count, &err);
        bool last = pass + 1 == passes;
        // Having no objects or no authorization is not treated as a failed query here; both go on
        // to the messages below.
        if (!first && err < 0 && err != QX_QUERY_NO_OBJECTS && err != QX_QUERY_NOT_AUTHORIZED) {
            answered = false;
            if (o.X) q->explainError();
            if (o.X && !cluster.empty() && cluster != o.local_cluster)
                print_msg(qxqmsg::ReceiveErrorCluster, my_name(), kNegotiator, cluster.c_str());
            else
                print_msg(qxqmsg::ReceiveError, my_name(), kNegotiator, host_name);
            // Records the failure for the final status, then continues so that the remaining
            // clusters are still asked.
            set_rc(1);
            free_pass_lines();
            continue;
        }
        if (o.X && o.s) {
            // With -X and -s a pass only explains what the query reports and never reaches the
            // listing.
            q->explainError();
            free_pass_lines();
            continue;
        }
        if (first && count != 0) {
            // The wrapper is passed on so that the jobs DisplayJobInfo pulls through nextObj are
            // noted too.
            DisplayJobInfo(&seen, first, count, o.codes, o.code_count, o.listing, report);
        } else if (q->userValidationFailed()) {
            answered = false;
            print_msg(qxqmsg::UserValidation, my_name(), q->requestUser().c_str(), host_name);
        } else {
            print_msg(qxqmsg::NoJobStatus, my_name());
        }
        // The objects are freed only after the listing has finished with them. The wrapper still
        // refers to q, so it must not be used after the reset.
        q->freeObjs();
        q.reset();
        free_pass_lines();
        // Blank lines separate the clusters, so none follow the last one.
        if (!last) dprintfx(D_ALWAYS | D_NOHEADER, 0, "\n\n");
    }
    set_env("QX_CLUSTER_LIST", "");
    // Jobs or steps asked for by id and not found are no success.
    if (answered && name_unseen(o, seen_ids)) set_rc(1);
    return get_rc();
}

// The -s and -p path that asks once, without cluster passes, and analyses the answer job by job.
// It may end the process itself: with 1 after a receive error or when an id was not found, and
// with 0 when the answer is empty but no id is left to name.
void Process_QXQDS_Query(const QxqOptions& o, const QxqQueryFactory& make, const char* active_cm, int api_scheduler) {
    // Has to be set before the first job is analysed, because qxq_analyse_job reads it.
    scheduler_is_api = api_scheduler;
    std::unique_ptr<QxqJobQuery> q = make();
    if (!q) InternalErrors();
    if (o.job_count > 0) q->setRequest(QX_QUERY_JOBIDS, o.jobs);
    if (o.step_count > 0) q->setRequest(QX_QUERY_STEPIDS, o.steps);
    // The messages (40032) are asked for by name: the negotiator works out
    // why a step waits only for an answer that asks for them.
    if (!o.l)
        for (int f : {22013, 22001, 22009, 23003, 22010, 6001, 40006, 23004, 40007, 40091, 40010, 40032, 40034, 40075,
                      40076, 40078, 40107, 40108, 40109, 42073, 42045, 42025})
            q->wantField(f);
    // The preemption history travels only when it is asked for.
    if (o.p && !o.l) q->wantField(40101);
    std::set<std::string> seen_ids;
    IdsSeen seen(*q, seen_ids);
    int count = 0, err = 0;
    Job* job = seen.getObjs(QX_CM, active_cm, &count, &err);
    // An answer without objects is no receive error; it is handled next, with the no-status
    // message.
    if (!job && err < 0 && err != QX_QUERY_NO_OBJECTS) {
        print_msg(qxqmsg::ReceiveError, my_name(), kNegotiator, active_cm ? active_cm : "");
        leave(1);
    }
    if (!job || count == 0) {
        print_msg(qxqmsg::NoJobStatus, my_name());
        // With nothing received the id set is empty, so each id asked for is named here before
        // leaving.
        leave(name_unseen(o, seen_ids) ? 1 : 0);
    }
    if (count < 0) return;
    qxq::init_default_disp_recs();
    // The advance step runs through the wrapper, so ids are noted while the jobs are analysed and
    // the check after the loop sees the whole answer.
    for (int n = 0; job && n < count; job = seen.nextObj(), ++n) {
        // The record lasts for one turn of the loop and is released before the next job's record
        // is made.
        std::unique_ptr<QXQ_JOB> record(Create_QXQ_JOB(job));
        qxq_analyse_job(record.get(), o.l ? 1 : 0);
    }
    if (name_unseen(o, seen_ids)) leave(1);
}
