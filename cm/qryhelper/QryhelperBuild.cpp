// The query-helper build's variants of the process object: start-up, log name, socket, SIGHUP, the refresh loop.
#include <cstdlib>
#include <vector>

#include "cm/process/StandardServices.h"
#include "cm/process/cm.h"
#include "cm/qryhelper/GetJobsFromCM.h"
#include "cm/requests/AllJobsAnswers.h"
#include "cm/requests/QueryJobs.h"
#include "config/QxClusterConfig.h"
#include "daemon/CommandDriver.h"
#include "log/Log.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"
#include "util/CString.h"

namespace {

const char* const kLoopLabel = "static void cm::negotiateThread(void*)";

// The helper answers job queries only, and only those a daemon hands it:
// its copy is not the queue, so no other request may act on it.
void fill_helper_table(CommandTable& t) {
    t.set(kQueryJobs, "QueryJobs", &CommandDriver<QueryJobs>::run, CommandAccess::Daemon);
    t.set(kQueryJobSchedd, "QueryJobSchedd", &CommandDriver<QueryJobs>::run, CommandAccess::Daemon);
}

// The negotiator of this machine, over its Unix-domain socket. 0 when the
// transaction could not be queued (it is deleted then).
int queue_local_negotiator(cm* self, OutboundTransAction* t) {
    static const char* const fn = "int QxNetProcess::queueLocalNegotiator(OutboundTransAction*)";
    string host = DaemonSettings::current()->local_machine;
    Ref<Machine> m = host.empty() ? Ref<Machine>() : cmMachine::get(host, fn);
    if (!m) {
        if (t->display_ref() == 0) delete t;
        return 0;
    }
    string path = self->commDirectory();
    path += "/";
    path += NegotiatorUnixStreamFileName;
    m->setDaemonPath(DaemonKind::Negotiator, path.c_str());
    return m->queueTransaction(DaemonKind::Negotiator, t);
}

// The copies that the last rebuilds took out of the trees. A job of an old
// copy stays alive (its step list holds its steps, this list holds the
// job) until no query holds it or one of its steps any more: only the trees
// hand out new references, so once it is out of them its counts only fall.
class RetiredCopies {
public:
    void retire(cmJob* job) { jobs_.push_back(Ref<cmJob>::adopt(job, kLoopLabel)); }   // takes over one reference

    // Frees every retired job that nobody else holds.
    void sweep() {
        std::vector<Ref<cmJob>> keep;
        for (Ref<cmJob>& j : jobs_) {
            if (held_elsewhere(j.get()))
                keep.push_back(std::move(j));
            else
                j.reset();
        }
        jobs_.swap(keep);
    }

private:
    static bool held_elsewhere(cmJob* j) {
        if (j->display_ref() > 1) return true;
        ReadGuard g(j->stepListLock(), kLoopLabel);
        UiLink<Step>* c = nullptr;
        for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c))
            if (s->display_ref() > 1) return true;
        return false;
    }

    std::vector<Ref<cmJob>> jobs_;
};

void collect_job(cmJob* job, void* out, void*) { static_cast<std::vector<cmJob*>*>(out)->push_back(job); }

// Replaces the copy with the fetched jobs. Takes "global_steppath" and then
// "jobpath" for write (the process's lock order) and holds both for the
// whole rebuild, so a query sees the old copy or the new one, never a mix.
void rebuild(cm* self, FetchedJobs& fetched, RetiredCopies& retired) {
    WriteGuard steps(self->global_steppath.lock, kLoopLabel);
    WriteGuard jobs(self->jobpath.lock, kLoopLabel);
    dprintfx(0, D2_TRANSACTION, "Update jobpath and global_steppath: BEGIN.\n");

    std::vector<cmJob*> old;
    self->jobpath.do_scan(collect_job, &old, nullptr);
    // The trees' references on the old jobs pass to the retired list; the
    // steps' tree references go now (each job's list still holds its steps).
    self->jobpath.do_clear();
    std::vector<Ref<cmStep>> old_steps;
    self->global_steppath.do_scan(
        [](cmStep* s, void* v, void*) { static_cast<std::vector<Ref<cmStep>>*>(v)->push_back(Ref<cmStep>::adopt(s, kLoopLabel)); },
        &old_steps, nullptr);
    self->global_steppath.do_clear();
    for (Ref<cmStep>& s : old_steps) s.reset();
    for (cmJob* j : old) retired.retire(j);

    AllJobsAnswers::instance().newCopy();
    // Each fetched job comes with the reply list's reference.
    for (; !fetched.empty(); fetched.pop_front()) {
        Ref<Job> j = Ref<Job>::adopt(fetched.front().release(), kLoopLabel);
        if (auto* job = dynamic_cast<cmJob*>(j.get())) {
            self->jobpath.do_enqueue(job, &job->id);
            ReadGuard g(job->stepListLock(), kLoopLabel);
            UiLink<Step>* c = nullptr;
            for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c))
                if (auto* cs = dynamic_cast<cmStep*>(s)) self->global_steppath.do_enqueue(cs, &cs->id);
        }
    }
    dprintfx(0, D2_TRANSACTION, "Update jobpath and global_steppath: END.\n");
    dprintfx(D_QUEUES, 0, "Query copy replaced: %d jobs, %d steps.\n", self->jobpath.count(),
             self->global_steppath.count());
}

}  // namespace

void cm::fillCommandTable() { fill_helper_table(commandTable()); }

Services Services::standard() { return standard_services(); }

void cm::logStartBanner() {
    dprintfx(D_ALWAYS, 0, "*************************************************\n");
    dprintfx(D_ALWAYS, 0, "***       QUORX_QRYHELPER STARTING UP         ***\n");
    dprintfx(D_ALWAYS, 0, "*************************************************\n");
    dprintfx(D_ALWAYS, 0, "\n");
}

// The helper runs no dispatch cycle: none of these timers is armed.
void cm::setCycleTimers(QxClusterConfig*) {}

int cm::startThreads() {
    startUnixConnectionThread();
    int rc = Thread::start(Thread::default_attrs, &cm::negotiateThread, this, 0, "negotiateThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot start new negotiation thread. rc = %d.\n", rc);
        shutdownWith(1);
    }
    return 0;
}

const char* cm::netprocessUnixPath() {
    if (qryhelperSocketPath.empty()) {
        string path = commDirectory();
        path += "/";
        path += QueryJobs::kHelperSocket;
        qryhelperSocketPath = path;
    }
    return qryhelperSocketPath.c_str();
}

void cm::form_logfilename(string& name) {
    Ref<QxClusterConfig> c = QxClusterConfig::hold_this_cluster("virtual void cm::form_logfilename(string&)");
    name = c ? c->log_file(QxDaemon::Negotiator) : string("");
    if (!name.empty()) name += ".qryhelper";
}

void cm::handleSighup() { reconfig(); }

void cm::negotiateThread(void* arg) {
    cm* self = static_cast<cm*>(arg);
    int seconds = 5;
    if (const char* env = ::getenv("QRYHELPER_INTERVAL")) seconds = atoix(env);
    const int64_t interval_ms = int64_t(seconds) * 1000;

    QueryParms parms(0);
    parms.query_kind = 31;
    parms.query_flags = 1;
    parms.users.insert(string(QueryJobs::kHelperUser));

    // The copy changes only here: its all-jobs answers are shared.
    AllJobsAnswers::instance().enable();
    FetchedJobs fetched;
    RetiredCopies retired;
    Event done("GetJobsFromCM lock");
    CycleClock clock;
    for (;;) {
        dprintfx(D_ALWAYS, 0, "Get updated jobs from CM.\n");
        done.reset();
        // The destructor posts `done` once the runtime is finished with it.
        (void)queue_local_negotiator(self, new GetJobsFromCM(&parms, &fetched, &done));
        (void)done.wait();
        rebuild(self, fetched, retired);
        retired.sweep();
        // A timer that cannot be armed makes the next refresh start at once.
        if (clock.timed_wait(self->negotiatorEvent, interval_ms) != CycleClock::kNotArmed) self->negotiatorEvent.reset();
    }
}
