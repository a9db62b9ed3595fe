// Submission of a parsed job to this machine's schedd over transaction 303, and the standard-input copy.
#include "api/JobFileSubmit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/ClusterRoute.h"
#include "api/JobFile.h"
#include "api/QxError.h"
#include "api/StepNotice.h"
#include "config/ClusterConfig.h"
#include "config/Stanza.h"
#include "daemon/DaemonSettings.h"
#include "daemon/MungeCredential.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "job/step/ClusterInfo.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/FileDesc.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

// Every text here goes after the command name as %2$s.
constexpr CatalogMessage kRefused{2, 900, "%1$s: %2$s\n"};
constexpr CatalogMessage kNoConfig{1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n"};

QxError* refusal(const string& why) { return new QxError(kRefused, why.c_str()); }

// What the schedd answered.
struct Answer {
    int rc = -1;
    string id, host, message;
    int number = 0;
};

// The schedd a job goes to: this machine's, or another cluster's inbound one.
struct ScheddTarget {
    string host;   // empty: this machine's schedd
    int port = 0;
};

// Connects to the target schedd; -1 with `why` set when it cannot.
int connect_schedd(const DaemonSettings& s, const ScheddTarget& target, string& why) {
    std::string err;
    if (!target.host.empty()) {
        // From the cluster's own address, as every request to another cluster.
        int fd = net::connect_tcp(target.host.c_str(), target.port, s.connect_timeout_ms, err, s.bind_address.c_str());
        if (fd < 0) {
            why = string::format("cannot reach the schedd of %s: %s", target.host.c_str(), err.c_str());
            return -1;
        }
        net::set_io_timeout(fd, s.io_timeout_ms);
        return fd;
    }
    std::string path = local_daemon_socket(s.comm_dir.c_str(), DaemonKind::Schedd, s.local_machine.c_str());
    int fd = -1;
    if (::access(path.c_str(), F_OK) == 0) fd = net::connect_unix(path.c_str(), s.connect_timeout_ms, err);
    if (fd < 0) fd = net::connect_tcp(s.local_machine.c_str(), s.port(DaemonKind::Schedd), s.connect_timeout_ms, err);
    if (fd < 0) {
        why = string::format("cannot reach the schedd of %s: %s", s.local_machine.c_str(), err.c_str());
        return -1;
    }
    net::set_io_timeout(fd, s.io_timeout_ms);
    return fd;
}

// One SubmitJob transaction; false with `why` when it did not run to its end.
bool send_job(const DaemonSettings& s, const ScheddTarget& target, Job* job, Answer& a, string& why) {
    TransactionHeader h;
    h.number = kSubmitJob;
    std::string err;
    if (!MungeCredential::encode(s.munge_socket.c_str(), TransactionHeader::payload_for(kSubmitJob), h.credential,
                                 err)) {
        why = string::format("no credential for the submission: %s", err.c_str());
        return false;
    }
    int fd = connect_schedd(s, target, why);
    if (fd < 0) return false;
    FileDesc conn(fd);
    QxStream st(&conn);
    st.encode();
    if (!h.route(st) || !Element::route_encode(st, job) || !st.endofrecord(TRUE)) {
        why = "the job could not be sent to the schedd";
        return false;
    }
    st.decode();
    if (!st.route(a.rc) || !st.route(a.id) || !st.route(a.number) || !st.route(a.host) || !st.route(a.message)) {
        why = "the schedd gave no answer";
        return false;
    }
    return true;
}

// What qxsubmit's -X and -S leave in the environment, put into the job: the
// requested clusters (each checked against the multicluster; "any" stands
// for every local cluster) and the scale-across option of every step. False
// with `why` for a list outside a multicluster or naming no cluster of it.
bool apply_cluster_selection(Job& job, const ClusterConfig* config, string& why) {
    const char* list = std::getenv("QX_CLUSTER_LIST");
    std::vector<string> names;
    for (const char* p = list ? list : ""; *p;) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* e = p;
        while (*e && *e != ' ' && *e != '\t') ++e;
        if (e > p) names.emplace_back(std::string(p, e).c_str());
        p = e;
    }
    if (!names.empty()) {
        if (config == nullptr || !config->multicluster()) {
            why = "a cluster list was given, but this cluster is not part of a multicluster";
            return false;
        }
        for (const string& n : names)
            if (n != "any" && route_for_cluster(config, n.c_str()).kind == ClusterRoute::Unknown) {
                why = string::format("cluster %s is not configured in this multicluster", n.c_str());
                return false;
            }
        if (job.cluster_info == nullptr) job.cluster_info = new ClusterInfo;
        string shown;
        for (const string& n : names) {
            job.cluster_info->requested_clusters.insert(n);
            shown = shown.empty() ? n : shown + " " + n;
        }
        // What the listings show as the user's requested cluster.
        job.cluster_info->requested_cluster = shown;
    }
    const char* option = std::getenv("QX_CLUSTER_OPTION");
    if (option && std::strcmp(option, "scale_across") == 0) {
        UiLink<Step>* c = nullptr;
        for (Step* st = job.getFirstStep(c); st; st = job.getNextStep(c)) {
            if (st->stepVars() == nullptr) continue;
            st->stepVars()->flags |= SV_SCALE_ACROSS;
            st->stepVars()->cluster_option = "scale_across";
        }
    }
    return true;
}

// Where the job is submitted: a job whose -X names one other cluster goes to
// that cluster's first inbound schedd and is scheduled there. A scale-across
// job stays here, its list naming where it may be distributed. False with
// `why` when the cluster names no inbound schedd.
bool submission_target(Job& job, const ClusterConfig* config, ScheddTarget& target, string& why) {
    const ClusterRoute route = current_cluster_route(config);
    if (route.kind != ClusterRoute::Remote) return true;
    UiLink<Step>* c = nullptr;
    for (Step* st = job.getFirstStep(c); st; st = job.getNextStep(c))
        if (st->stepVars() && (st->stepVars()->flags & SV_SCALE_ACROSS) != 0) return true;
    StanzaRef stanza = config->find_stanza(route.cluster.c_str(), StanzaKind::Cluster);
    const std::vector<string> hosts = stanza ? stanza->get_list("inbound_hosts") : std::vector<string>();
    if (hosts.empty()) {
        why = string::format("cluster %s names no inbound schedd to take the job", route.cluster.c_str());
        return false;
    }
    target.host = hosts[0];
    target.port = stanza->get_int("inbound_schedd_port");
    if (job.cluster_info == nullptr) job.cluster_info = new ClusterInfo;
    job.cluster_info->submitting_cluster = local_cluster_name(config);
    job.cluster_info->scheduling_cluster = route.cluster;
    return true;
}

// qx_submit_xtnd, with every step asking for `reservation` when it is given.
int submit_file(const char* cmdfile, JobManagement** management, Job** job, const char* notify_program,
                const char* notify_arg, QxError** error, const char* reservation) {
    if (management) *management = nullptr;
    if (job) *job = nullptr;
    if (error) *error = nullptr;
    auto fail = [&](QxError* e) {
        if (error)
            *error = e;
        else
            delete e;
        return -1;
    };
    if (cmdfile == nullptr || *cmdfile == '\0') return fail(refusal("no job command file"));
    // The schedd sends the notices itself to the address in each step.
    const bool notify = notify_program != nullptr && *notify_program != '\0';
    std::string notify_host;
    int notify_port = 0;
    if (notify && !step_notice::parse_address(notify_arg, notify_host, notify_port))
        return fail(refusal("the step-notify argument is not a host:port address"));

    JobFileResult parsed = parse_job_file(cmdfile, JobFileOptions::from_process());
    if (!parsed.ok()) {
        string text = parsed.error_text();
        while (!text.empty() && text[text.length() - 1] == '\n') text = text.substr(0, text.length() - 1);
        return fail(refusal(text));
    }

    ApiProcess* p = ApiProcess::theApiProcess ? ApiProcess::theApiProcess : ApiProcess::create(1);
    if (p == nullptr || p->theConfig() == nullptr) return fail(new QxError(kNoConfig));
    DaemonSettings settings = DaemonSettings::from_config(*p->theConfig());
    string selection_why;
    if (!apply_cluster_selection(*parsed.job, p->theConfig(), selection_why)) return fail(refusal(selection_why));
    ScheddTarget target;
    if (!submission_target(*parsed.job, p->theConfig(), target, selection_why)) return fail(refusal(selection_why));
    if (notify) {
        UiLink<Step>* c = nullptr;
        for (Step* s = parsed.job->getFirstStep(c); s; s = parsed.job->getNextStep(c))
            if (s->stepVars()) s->stepVars()->notify_address = notify_arg;
    }
    if (reservation) {
        UiLink<Step>* c = nullptr;
        for (Step* s = parsed.job->getFirstStep(c); s; s = parsed.job->getNextStep(c))
            s->requested_reservation_id = reservation;
    }

    Answer a;
    string why;
    if (!send_job(settings, target, parsed.job.get(), a, why)) return fail(refusal(why));
    if (a.rc != 0) {
        string text = a.message.empty() ? string("the schedd refused the job") : a.message;
        return fail(refusal(text));
    }
    Job* j = parsed.job.release();
    j->id = a.id;
    j->number = a.number;
    j->schedd_host = a.host;
    auto* m = new JobManagement;
    m->schedd_host = a.host;
    m->job_id = a.id;
    m->job_number = a.number;
    if (management)
        *management = m;
    else
        delete m;
    if (job)
        *job = j;
    else
        j->rel_ref("qx_submit_xtnd");
    return 0;
}

}  // namespace

int qx_submit_xtnd(const char* cmdfile, JobManagement** management, Job** job, const char* notify_program,
                   const char* notify_arg, int /*version*/, void* /*reserved*/, QxError** error, int /*report*/) {
    return submit_file(cmdfile, management, job, notify_program, notify_arg, error, nullptr);
}

int qx_submit_for_reservation(const char* cmdfile, const char* reservation, JobManagement** management,
                              QxError** error) {
    return submit_file(cmdfile, management, nullptr, nullptr, nullptr, error, reservation);
}

char* write_stdin() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxsubmit.XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) return nullptr;
    char buf[8192];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t off = 0; off < n && ok;) {
            ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) ok = false;
            else off += w;
        }
        if (!ok) break;
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(path.c_str());
        return nullptr;
    }
    return ::strdup(path.c_str());
}

void rm_temp_file(const char* path) {
    if (path != nullptr) ::unlink(path);
}
