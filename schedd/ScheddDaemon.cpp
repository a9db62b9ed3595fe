// The schedd: configuration, spool, submissions, the negotiator's orders and the startds' reports.
#include "schedd/ScheddDaemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "api/StepNotice.h"
#include "schedd/StagingSteps.h"
#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "daemon/CMnotifyDaemonIn.h"
#include "daemon/CommandDriver.h"
#include "daemon/DaemonSettings.h"
#include "daemon/JobOwnerCheck.h"
#include "daemon/PeerIdentity.h"
#include "daemon/StandinStart.h"
#include "job/cluster/CmdParms.h"
#include "job/machine/QxMachine.h"
#include "job/model/ModelFactory.h"
#include "job/step/ClusterInfo.h"
#include "job/step/Job.h"
#include "job/step/JobRouting.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "schedd/ContactRelay.h"
#include "schedd/ScheddCkpt.h"
#include "schedd/ScheddMakeReservation.h"
#include "schedd/ScheddPurge.h"
#include "schedd/ScheddDistribution.h"
#include "schedd/ScheddDrain.h"
#include "schedd/ScheddMove.h"
#include "schedd/ReservationSync.h"
#include "schedd/ScheddTransactions.h"
#include "schedd/StepMail.h"
#include "schedd/SubmitValidation.h"
#include "stream/Element.h"
#include "stream/EncodeBuffer.h"
#include "stream/Ref.h"

// Keeps the job queue of one schedd and moves its steps between states. The tables jobs_, steps_
// and courses_ are shared by the transaction threads and guarded by mu_. An order or report
// typically finds its step under mu_, changes it, and calls commit, which stages the job in the
// spool and returns a ticket. The ticket is waited for after mu_ is released, and then the startds
// and the negotiator are told. At start, config rebuilds the tables from the spool before
// startThreads opens the listeners and sends what recovery collected.
ScheddDaemon* ScheddDaemon::the_schedd_ = nullptr;

namespace {
const char* const kLabel = "ScheddDaemon";
// Step flag bits that the negotiator's JOB_FLAGS order carries.
constexpr int kFlagsMask = 0x1ffd01f;

// The message of a step held because it cannot start anywhere.
std::string start_refusal_text(const std::string& machine, const std::string& reason) {
    return "The step cannot start: " + reason + " (on " + machine +
           "). It is on user hold; correct the job and release it with qxhold -r.";
}
}  // namespace

ScheddDaemon::ScheddDaemon() {
    // The first object made becomes the one that theSchedd users reach; a later one leaves the
    // pointer alone, and the destructor clears it only for its own object.
    if (the_schedd_ == nullptr) the_schedd_ = this;
}

ScheddDaemon::~ScheddDaemon() {
    calls_.stop();
    if (ledger_) ledger_->stop();   // its senders look at the jobs and wait on the spool
    {
        // The distributions use the daemon to their end; cut, they end soon.
        std::unique_lock<std::mutex> g(mu_);
        // The wait gives mu_ up while it sleeps, so a distribution that is ending can take the
        // lock and leave distributing_.
        distributed_cv_.wait(g, [&] { return distributing_.empty(); });
    }
    // The reporter's callback calls queueRecord on this object, so it goes while the job table
    // still stands.
    reporter_.reset();
    stopListening();
    spool_.reset();   // its last group's actions still find the daemon whole, and its last table
    fair_share_.reset();
    ledger_.reset();
    // Gives back the reference that the table holds on each job.
    for (auto& [n, j] : jobs_) j->rel_ref(kLabel);
    jobs_.clear();
    if (the_schedd_ == this) the_schedd_ = nullptr;
}

// The states from which a step does not come back. commit drops a job from the tables once each of
// its steps is in one of them; held, idle and pending-vacate steps keep it there.
bool ScheddDaemon::finished(int state) {
    return state == Step::COMPLETED || state == Step::REMOVED || state == Step::CANCELED || state == Step::NOTRUN ||
           state == Step::TERMINATED;
}

int ScheddDaemon::initialize(int argc, char** argv) {
    int rc = QxNetProcess::initialize(argc, argv);
    // Takes the one option that is this daemon's own. Returning false leaves any other option to
    // the common argument reader.
    const auto own = [this](const std::string& option, const char* value) {
        if (option != "-s") return false;
        spool_dir_ = value;
        return true;
    };
    if (!read_standin_arguments(argc, argv, myName(),
                                "Usage: Quorx_schedd [-f] [-c commdir] [-C dir] [-n name] [-s spooldir]", {"-f"},
                                own_name_, own))
        return -1;
    register_model_allocators();
    CommandTable& t = commandTable();
    // One handler serves all of the negotiator's orders; the number becomes part of the name, so
    // 25 would be listed as NegotiatorOrder25.
    for (int n : {kJobStart, kJobTerminate, kJobNotRun, kMachineDown, kJobFlags, kJobPrio, kJobBind, kJobEligible,
                  kSendAllJobs, kEnableNegotiatorQueue, kRefetchJobs, kSendAllReservations, kModifyJob,
                  kFairShareOrder, kUpdateRqm, kPreemptJob, kResumeJob, kChangeReservation, kRemoveReservation,
                  kRemoteJobStart, kScaleAcrossJobStart, kDistributeJob, kSendJobMap, kRemoteSendAllJobs, kRemoteEnableNegotiatorQueue})
        t.set(n, string::format("NegotiatorOrder%d", n).c_str(), CommandDriver<NegotiatorOrderInbound>::run);
    // A run of them is made durable in one group and answered together.
    answerLaterFor({kJobFlags, kJobEligible, kStepStatusReport});
    // The orders whose answer is their handler's last act.
    answerWithEndFor({kJobStart, kJobTerminate, kJobNotRun, kMachineDown, kJobPrio, kJobBind, kPreemptJob, kResumeJob,
                      kRemoteJobStart, kScaleAcrossJobStart, kDistributeJob, kSendJobMap, kChangeReservation,
                      kRemoveReservation, kFairShareOrder, kEnableNegotiatorQueue, kRemoteEnableNegotiatorQueue});
    t.set(kStepStatusReport, "StepStatus", CommandDriver<StepStatusInbound>::run);
    t.set(kMoveJob, "MoveJob", CommandDriver<MoveJobInbound>::run);
    t.set(kDrainStartd, "Drain", CommandDriver<DrainScheddInbound>::run, CommandAccess::Daemon, DaemonKind::Master);
    t.set(kResumeStartd, "Resume", CommandDriver<DrainScheddInbound>::run, CommandAccess::Daemon, DaemonKind::Master);
    t.set(kDistributedCopy, "DistributedCopy", CommandDriver<DistributedCopyInbound>::run, CommandAccess::Daemon,
          DaemonKind::Schedd);
    t.set(kShareEnded, "ShareEnded", CommandDriver<ShareEndedInbound>::run, CommandAccess::Daemon, DaemonKind::Schedd);
    t.set(kCopyEnded, "CopyEnded", CommandDriver<CopyEndedInbound>::run, CommandAccess::Daemon, DaemonKind::Schedd);
    t.set(kSubmitJob, "SubmitJob", CommandDriver<SubmitJobInbound>::run, CommandAccess::User);
    t.set(kQueryJobSchedd, "QueryJobSchedd", CommandDriver<QueryJobScheddInbound>::run, CommandAccess::User);
    t.set(kQueryMClusterSchedd, "QueryMClusterSchedd", CommandDriver<QueryMClusterScheddInbound>::run,
          CommandAccess::User);
    t.set(kRemoteCMContact, "RemoteCMContact", CommandDriver<RemoteCMContactRelayInbound>::run, CommandAccess::Daemon,
          DaemonKind::Negotiator);
    // User access opens the transaction to any known user; whether that user may checkpoint the
    // step is decided in ckptRequest.
    t.set(kCkptRequest, "CkptRequest", CommandDriver<CkptRequestInbound>::run, CommandAccess::User);
    t.set(kControl, "Control", CommandDriver<PurgeInbound>::run, CommandAccess::User);
    t.set(kMakeReservation, "MakeReservation", CommandDriver<MakeReservationInbound>::run, CommandAccess::User);
    t.set(kCkptUpdate, "CkptUpdate", CommandDriver<ScheddCkptUpdateInbound>::run, CommandAccess::Daemon,
          DaemonKind::Startd);
    t.set(CMnotifyDaemonIn::kNumber, "CMnotify", CommandDriver<CMnotifyDaemonIn>::run, CommandAccess::Daemon,
          DaemonKind::Master);
    t.set(RESDnotifyDaemonIn::kNumber, "RESDnotify", CommandDriver<RESDnotifyDaemonIn>::run, CommandAccess::Daemon,
          DaemonKind::Master);
    return rc;
}

// Fills the members from the configuration and returns false, with none of them set here, when it
// cannot be loaded.
bool ScheddDaemon::load_configuration() {
    std::shared_ptr<const ClusterConfig> cfg =
        load_standin_configuration(*this, "SCHEDD_LOG", "SCHEDD_DEBUG", own_name_, comm_dir_);
    if (!cfg) return false;
    std::shared_ptr<const DaemonSettings> s = DaemonSettings::current();
    // The first source that names a spool directory wins: the -s option, then SPOOL, then the
    // spool directory under comm_dir_.
    if (spool_dir_.empty()) spool_dir_ = cfg->get_string("SPOOL").c_str();
    string mail;
    if (!cfg->macro("MAIL_SPOOL", mail) || mail.empty()) mail = string(comm_dir_.c_str()) + "/mail";
    mail_spool_ = mail.c_str();
    if (spool_dir_.empty()) spool_dir_ = comm_dir_ + "/spool";
    port_ = s->port(DaemonKind::Schedd);
    report_interval_s_ = report_interval_seconds(*cfg);
    bool on = false;
    // A member, so it is cleared before the words are read; otherwise an A_DETAIL seen by an
    // earlier call would stay in force.
    history_detail_ = false;
    for (const string& w : cfg->get_list("ACCT")) {
        // Of A_ON and A_OFF the last one listed decides, so "A_ON A_OFF" means off. A_DETAIL sets
        // the detail but does not turn accounting on by itself.
        if (w == "A_ON") on = true;
        else if (w == "A_OFF") on = false;
        else if (w == "A_DETAIL") history_detail_ = true;
        else dprintfx(D_ALWAYS, 0, "%s: ACCT: %s is not A_ON, A_OFF or A_DETAIL; ignored\n", myName(), w.c_str());
    }
    // The size is given in units of 1024 bytes: 4 becomes 4096. The product is taken in 64 bits
    // because a setting of 2097152 would already overflow an int. With accounting off the value is
    // -1, which open_history takes as the sign to do nothing.
    history_rotate_bytes_ = on ? int64_t{cfg->get_int("ACCT_HISTORY_SIZE")} * 1024 : -1;
    history_path_ = cfg->get_string("HISTORY").c_str();
    unix_path_ = local_daemon_socket(comm_dir_, DaemonKind::Schedd, own_name_);
    return true;
}

// Opens the spool and rebuilds everything that depends on it. A spool that cannot be opened ends
// the start with -1, while damaged entries and side tables that do not load are logged and the
// start goes on.
int ScheddDaemon::config() {
    if (!load_configuration()) return -1;
    spool_ = std::make_unique<SpoolStore>(spool_dir_);
    std::string err;
    if (!spool_->open(err)) {
        dprintfx(D_ALWAYS, 0, "%s: cannot use the spool: %s\n", myName(), err.c_str());
        return -1;
    }
    // A step's charge rides in the spool's groups, never behind its end: a restart does not charge it again.
    fair_share_ = std::make_unique<ScheddFairShare>(spool_.get());
    ledger_ = std::make_unique<ScaleAcrossLedger>(spool_.get());
    arrivals_ = std::make_unique<MoveArrivals>(spool_.get());
    std::vector<std::string> problems;
    std::vector<Job*> loaded = spool_->load(problems);
    for (const std::string& p : problems) dprintfx(D_ALWAYS, 0, "%s: spool: %s\n", myName(), p.c_str());
    // The table as the logs left it.
    if (!fair_share_->load(err)) dprintfx(D_ALWAYS, 0, "%s: %s\n", myName(), err.c_str());
    if (!ledger_->load(err)) dprintfx(D_ALWAYS, 0, "%s: %s\n", myName(), err.c_str());
    if (!arrivals_->load(err)) dprintfx(D_ALWAYS, 0, "%s: %s\n", myName(), err.c_str());
    // Must come before recover_courses, which can end steps through commit. Those ends need
    // history_ in place to get their records, and recorded_ must be filled from the states as they
    // were spooled. It also locks mu_ itself, so it stays outside the block below.
    open_history(loaded);
    reservations_ = std::make_unique<ScheddReservations>(*spool_);
    reservations_->adopt(spool_->take_reservations());
    int count = 0;
    size_t mapped = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (Job* j : loaded) {
            jobs_[j->number] = j;
            UiLink<Step>* c = nullptr;
            // steps_ maps a step id to its job's number, and find_step goes from there to jobs_.
            // Each step id has to be entered here or orders for it are answered as unknown.
            for (Step* s = j->getFirstStep(c); s != nullptr; s = j->getNextStep(c)) steps_[s->id.c_str()] = j->number;
        }
        for (auto& [number, maps] : spool_->take_job_maps())
            if (auto j = jobs_.find(number); j != jobs_.end()) job_maps_[j->second->id.c_str()] = std::move(maps);
        mapped = job_maps_.size();
        recover_courses();
        count = static_cast<int>(jobs_.size());
    }
    spool_->wait_all();   // what recovery changed is durable before anything is sent
    dprintfx(D_ALWAYS, 0, "%s: %s with %d spooled job(s) in %s\n", myName(), own_name_.c_str(), count,
             spool_dir_.c_str());
    if (reservations_->count() > 0)
        dprintfx(D_ALWAYS, 0, "%s: %d spooled reservation(s)\n", myName(), reservations_->count());
    if (mapped > 0) dprintfx(D_ALWAYS, 0, "%s: %zu distributed job(s) with their maps\n", myName(), mapped);
    return 0;
}

int ScheddDaemon::startThreads() {
    int rc = 0;
    // Made before the listeners start: every transaction's thread reads it,
    // and the negotiator's first order can come as soon as we listen. Its
    // first report waits for a change or the heartbeat.
    reporter_ = std::make_unique<QueueReporter>(
        [this] {
            // queueRecord returns the record with a reference under the label that is released two
            // lines below.
            QxMachine* rec = queueRecord();
            queueCollector(new ScheddInfoOutbound(kScheddInfo, rec));
            rec->rel_ref("ScheddDaemon::queueRecord");
        },
        report_interval_s_);
    // Both listeners are tried before giving up, but one failure is enough to end the daemon.
    if (startStreamConnectionThread() < 0) rc = -1;
    if (startUnixConnectionThread() < 0) rc = -1;
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "%s: cannot listen; ending.\n", myName());
        request_exit(1);
        return rc;
    }
    // Announce: the negotiator then asks for every job (25) and enables
    // this schedd's queue (118).
    queueCollector(new ScheddInfoOutbound(kScheddReset, nullptr));
    // Held until the order holds its own: the order may be sent and gone
    // before queueCollector returns.
    Ref<QxMachine> me(QxMachine::allocate(), "ScheddDaemon::startThreads");
    me->set_name(own_name_.c_str());
    me->schedd_runs_here = 1;
    me->schedd_state = 0;
    queueCollector(new ScheddInfoOutbound(kScheddInfo, me.get()));
    me.reset();
    std::vector<OutboundTransAction*> negotiator;
    std::vector<std::pair<std::string, OutboundTransAction*>> startds;
    {
        std::lock_guard<std::mutex> g(mu_);
        // Swapped out under the lock and queued after it, so mu_ is not held while machines are
        // looked up and transactions queued.
        negotiator.swap(recovered_negotiator_);
        startds.swap(recovered_startds_);
    }
    for (auto& [m, t] : startds) queue_startd(m, t);
    for (OutboundTransAction* t : negotiator) queue_negotiator(t);
    // What a stop left owed to other clusters is told again now.
    ledger_->start([this](const ScaleAcrossLedger::Word& w) { return send_owed(w); });
    dprintfx(D_ALWAYS, 0, "%s: listening on port %d and %s\n", myName(), streamListener().port, unix_path_.c_str());
    return 0;
}

void ScheddDaemon::handleSighup() { reread_standin_configuration(*this); }

void ScheddDaemon::shutdown() {
    // The stop waits for this schedd's threads: none may stay held by a peer
    // that took its connection and does not answer.
    calls_.stop();
    if (reporter_) reporter_->stop();
    queueCollector(new ScheddInfoOutbound(kScheddShutdown, nullptr));
    // Gives the shutdown word time to leave: at most 100 rounds of 20 ms, about 2 seconds. With no
    // active central manager, or with its collector queue empty, pending is 0 and the loop ends in
    // the first round.
    for (int i = 0; i < 100; ++i) {
        const string active = activeCentralManager();
        Machine* cm = active.empty() ? nullptr : Machine::find_machine(active.c_str());
        int pending = 0;
        if (cm) {
            if (MachineQueue* q = cm->queue(DaemonKind::Collector)) pending = q->pending();
            cm->rel_ref("ScheddDaemon::shutdown");
        }
        if (pending == 0) break;
        ::usleep(20 * 1000);
    }
    dprintfx(D_ALWAYS, 0, "%s: shutting down\n", myName());
    QxNetProcess::shutdown();
}

void ScheddDaemon::queue_negotiator(OutboundTransAction* t) { queueNegotiator(t); }

void ScheddDaemon::sendReservations() {
    if (reservations_ && reservations_->count() > 0) queue_negotiator(new ReservationSyncOutbound(*reservations_));
}

void ScheddDaemon::queue_startd(const std::string& machine, OutboundTransAction* t) {
    Machine* m = Machine::get_machine(machine.c_str());
    if (m == nullptr) {
        // Without a machine nobody will send the transaction. It is deleted here unless something
        // still holds a reference to it, in which case that holder's release decides.
        if (t->display_ref() == 0) delete t;
        return;
    }
    // A startd of this host that stands for the machine listens on its
    // socket in the comm directory; others are reached over TCP.
    use_local_daemon_socket(m, DaemonKind::Startd, comm_dir_, machine);
    m->queueTransaction(DaemonKind::Startd, t);
    m->rel_ref("ScheddDaemon::queue_startd");
}

// The caller must hold mu_. The job pointer is set only when the step is found, and neither
// pointer may be used after the lock is released unless a reference on the job was taken first. An
// id left in steps_ without its job gives null.
Step* ScheddDaemon::find_step(const std::string& id, Job** job_out) {
    auto it = steps_.find(id);
    if (it == steps_.end()) return nullptr;
    auto j = jobs_.find(it->second);
    if (j == jobs_.end()) return nullptr;
    UiLink<Step>* c = nullptr;
    for (Step* s = j->second->getFirstStep(c); s != nullptr; s = j->second->getNextStep(c))
        if (s->id == id.c_str()) {
            if (job_out) *job_out = j->second;
            return s;
        }
    return nullptr;
}

void ScheddDaemon::open_history(const std::vector<Job*>& loaded) {
    if (history_rotate_bytes_ < 0) return;
    // Without a HISTORY setting the file lies in the spool directory.
    auto h = std::make_unique<HistoryFile>(history_path_.empty() ? spool_dir_ + "/history" : history_path_,
                                           history_rotate_bytes_);
    std::string err;
    int64_t cut = 0;
    if (!h->open(err, &cut)) {
        // Steps end all the same; their records are lost, and said so.
        dprintfx(D_ALWAYS, 0, "%s: no accounting history: %s\n", myName(), err.c_str());
        return;
    }
    if (cut > 0)
        dprintfx(D_ALWAYS, 0, "%s: history: %lld byte(s) of a record cut off by a stop removed from %s\n", myName(),
                 static_cast<long long>(cut), h->path().c_str());
    // An ended step in the spool has its record: it was synced first. A
    // step the spool holds unended may have one from just before a stop.
    std::set<std::string> unended;
    std::lock_guard<std::mutex> g(mu_);
    for (Job* j : loaded) {
        UiLink<Step>* c = nullptr;
        for (Step* s = j->getFirstStep(c); s != nullptr; s = j->getNextStep(c))
            (finished(s->state) ? recorded_ : unended).insert(s->id.c_str());
    }
    for (const std::string& id : h->recorded_among(unended)) {
        dprintfx(D_ALWAYS, 0, "%s: history: step %s has its record already; its end adds none\n", myName(),
                 id.c_str());
        // Marked as recorded, so when this step is ended again after the restart,
        // new_history_records skips it and the file does not get the same end twice.
        recorded_.insert(id);
    }
    // Set only after the checks, so a file that could not be opened leaves history_ null and
    // new_history_records returns nothing.
    history_ = std::move(h);
    spool_->set_history(history_.get());
}

std::string ScheddDaemon::new_history_records(Job& job) {
    std::string records;
    if (!history_) return records;
    UiLink<Step>* c = nullptr;
    // The insert succeeds once per step, and it is reached only for an ended step. In a job of two
    // steps, the commit that ends step 0 yields its record, and the later commit that ends step 1
    // yields just that of step 1.
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c))
        if (finished(s->state) && recorded_.insert(s->id.c_str()).second)
            records += schedd_history::record_of(job, *s, history_detail_).encode();
    return records;
}

// Stages the job as it now stands and returns the ticket to wait on, or 0 when it could not be
// staged. The caller holds mu_. When the last step has ended, the job leaves the tables and its
// reference is released, so callers must take what they need from the job and its steps before
// this call, or hold a reference of their own.
SpoolStore::Ticket ScheddDaemon::commit(Job& job) {
    bool all_done = true;
    UiLink<Step>* c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c))
        if (!finished(s->state)) all_done = false;
    step_notice::notify_ended_steps(job);   // a waiting qxsubmit -s hears of each ended step once
    mail_events(job);
    if (reporter_) reporter_->changed();
    std::string err;
    // Collected before the branch and handed over with the job's change, so a step's end and its
    // accounting record travel under the same ticket.
    std::string records = new_history_records(job);
    if (!all_done) {
        auto maps = job_maps_.find(job.id.c_str());
        SpoolStore::Ticket t =
            spool_->stage(job, err, std::move(records), maps != job_maps_.end() ? &maps->second : nullptr);
        if (t == 0) dprintfx(D_ALWAYS, 0, "%s: cannot spool job %s: %s\n", myName(), job.id.c_str(), err.c_str());
        return t;
    }
    // No step is left to run: the job is removed from the spool instead of being written once
    // more.
    const SpoolStore::Ticket t = spool_->stage_remove(job.number, std::move(records));
    dprintfx(D_ALWAYS, 0, "Job %s has ended\n", job.id.c_str());
    job_maps_.erase(job.id.c_str());
    c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c)) {
        steps_.erase(s->id.c_str());
        courses_.erase(s->id.c_str());
        recorded_.erase(s->id.c_str());
    }
    int number = job.number;
    auto it = jobs_.find(number);
    if (it != jobs_.end()) {
        Job* j = it->second;
        jobs_.erase(it);
        // Kept before the reference is released, so the ended job can still be sent by
        // routeAllJobs until its end has been reported.
        unreported_ends_.keep(*j);
        j->rel_ref(kLabel);
    }
    return t;
}

void ScheddDaemon::mail_events(Job& job) {
    const std::string owner = job.credential ? job.credential->uname.c_str() : "";
    bool all_done = true;
    UiLink<Step>* c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c)) {
        const bool start = s->state == Step::RUNNING;
        if (!finished(s->state)) all_done = false;
        // Mail goes out for a step that runs or has ended; in any other state there is no event to
        // tell.
        if (!start && !finished(s->state)) continue;
        step_mail::NotRunMail m = step_mail::event(*s, job.id.c_str(), owner);
        if (m.to.empty()) continue;
        const std::string key = std::string(s->id.c_str()) + (start ? " start" : " end");
        // commit runs many times while a step stays in one state, so each event is marked by a key
        // such as "nodea.17.0 start" and posted the first time only. A step that is vacated and
        // started again therefore causes no second start mail. A step without a recipient is not
        // marked.
        if (!mailed_.insert(key).second) continue;
        step_mail::post(m, mail_spool_);
    }
    // A job that has ended leaves the table: its marks go with it.
    if (!all_done) return;
    c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c))
        for (const char* event : {" start", " end"}) mailed_.erase(std::string(s->id.c_str()) + event);
}

// Blocks until the ticket's group is on disk or has failed, so it is called without mu_. Ticket 0
// means that staging already failed and gives false at once.
bool ScheddDaemon::durable(SpoolStore::Ticket t) {
    if (t == 0) return false;
    std::string err;
    if (spool_->wait(t, err)) return true;
    dprintfx(D_ALWAYS, 0, "%s: a change could not be spooled: %s\n", myName(), err.c_str());
    return false;
}

void ScheddDaemon::setDrained(bool drained) {
    // The exchange returns the former value, so a repeated drain or resume logs nothing and causes
    // no report, even when two threads bring it together.
    if (drained_.exchange(drained) == drained) return;
    dprintfx(D_ALWAYS, 0, drained ? "The schedd is drained: it takes no new job\n"
                                  : "The schedd is resumed: it takes new jobs again\n");
    if (reporter_) reporter_->changed();
}

// Takes a job in stages: checks that need no number, a job number, the fields this schedd decides,
// then the spool. The result's message holds the reason of a refusal or "submitted". The caller
// keeps its own reference throughout; the table takes another.
ScheddDaemon::SubmitResult ScheddDaemon::submit(Job& job, const PeerIdentity* peer) {
    SubmitResult r;
    if (peer == nullptr || peer->user.empty()) {
        r.message = "the submitting user is not known on this machine";
        return r;
    }
    if (job.stepList() == nullptr || job.stepList()->size() == 0) {
        r.message = "the job has no step";
        return r;
    }
    // A move sent again names the job it sent before: the job it made here
    // is the answer, whatever this schedd would say of a new one now.
    std::string moved_from;
    // The key joins the sending cluster and the job id it had there, as in "east/nodea.17". It
    // stays empty for an ordinary submission, which switches off each of the steps for moves
    // below.
    if (job.cluster_info != nullptr && !job.cluster_info->original_job_id.empty())
        moved_from = std::string(job.cluster_info->sending_cluster.c_str()) + "/" +
                     job.cluster_info->original_job_id.c_str();
    std::string err;
    // Returns false with the lock still held when the job is new. When it returns true, r is
    // filled and the lock has been released, so the caller can do nothing but return.
    auto taken_before = [&](std::unique_lock<std::mutex>& g) {
        MoveArrivals::Arrival a;
        // An arrival under the same key but of another owner is not given out as this user's job.
        if (moved_from.empty() || !arrivals_->find(moved_from, a) || a.owner != peer->user.c_str()) return false;
        g.unlock();
        // Answered once the first is durable: a first that failed took nothing.
        if (a.ticket != 0 && !spool_->wait(a.ticket, err)) {
            r.message = "the job cannot be spooled: " + err;
            return true;
        }
        r.rc = 0;
        r.job_id = a.job_id;
        // Takes the digits after the last dot: "nodea.example.17" gives 17.
        r.number = std::atoi(a.job_id.c_str() + a.job_id.rfind('.') + 1);
        r.message = "submitted";
        dprintfx(D_ALWAYS, 0, "Job %s of %s was taken before as job %s\n", moved_from.c_str(), peer->user.c_str(),
                 a.job_id.c_str());
        return true;
    };
    {
        std::unique_lock<std::mutex> g(mu_);
        if (taken_before(g)) return r;
    }
    if (drained_) {
        r.message = "the schedd of " + own_name_ + " is drained: it takes no new job until it is resumed";
        dprintfx(D_ALWAYS, 0, "A job of %s is refused: %s\n", peer->user.c_str(), r.message.c_str());
        return r;
    }
    // Refused before it takes a number: nothing of it is spooled.
    r.message = schedd::submission_refusal(job);
    if (!r.message.empty()) {
        dprintfx(D_ALWAYS, 0, "A job of %s is refused: %s\n", peer->user.c_str(), r.message.c_str());
        return r;
    }
    // Its startds run as this schedd does: not as root, only its own user's jobs.
    std::string why;
    if (!may_run_jobs_of(peer->user.c_str(), why)) {
        r.message = why;
        return r;
    }
    // Taken before mu_ is locked. A return further down gives no number back, so gaps between job
    // numbers are normal.
    int number = spool_->take_job_number(err);
    if (number < 0) {
        r.message = "no job number: " + err;
        return r;
    }
    // A step naming no group runs under its owner's default group.
    string default_group("No_Group");
    if (std::shared_ptr<const ClusterConfig> cfg = ConfigStore::process().current())
        if (StanzaRef user = cfg->get_stanza(peer->user.c_str(), StanzaKind::User, "ScheddDaemon::submit")) {
            const string& named = user->get_string("default_group");
            if (!named.empty()) default_group = named;
        }
    std::unique_lock<std::mutex> g(mu_);
    // Asked a second time because mu_ was free since the first check. Two deliveries of one move
    // could both have passed that one; here the later of them finds the job the earlier one made.
    if (taken_before(g)) return r;
    job.number = number;
    // With the name nodea and number 17 the job becomes nodea.17 and its steps nodea.17.0,
    // nodea.17.1 and so on. find_job relies on this form.
    job.id = string::format("%s.%d", own_name_.c_str(), number);
    job.schedd_host = own_name_.c_str();
    job.submit_host = peer->machine ? peer->machine->name() : string(own_name_.c_str());
    job.queue_date = static_cast<int>(std::time(nullptr));
    job.flags = 0;
    // The owner is who the credential says, never what the job claims.
    if (job.credential == nullptr) job.credential = new Credential;
    job.credential->uname = peer->user;
    job.credential->uid = static_cast<unsigned>(peer->uid);
    job.credential->gid = static_cast<unsigned>(peer->gid);
    UiLink<Step>* c = nullptr;
    int i = 0;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c), ++i) {
        s->id = string::format("%s.%d", job.id.c_str(), i);
        s->number = i;
        // What the job says about its own progress is overwritten: a new step is Idle, with no
        // dispatch time, no machines and no partition.
        s->state = Step::IDLE;
        s->prev_state = Step::IDLE;
        s->state_change_time = job.queue_date;
        s->dispatch_time = 0;
        // A hold the job file asks for counts from the submission, as any other.
        s->hold_start_time = (s->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD)) != 0 ? job.queue_date : 0;
        s->job_key = -1;
        s->machine_names.clear();
        s->zb_partition_id = "";   // only a start names one
        if (StepVars* v = s->stepVars()) {
            // The negotiator files every step under a class.
            if (v->job_class.empty()) v->job_class = "No_Class";
            if (v->group.empty()) v->group = default_group;
            // The job command file leaves $(jobid) for the one who numbers the job.
            string jobid = string::format("%d", number);
            // The name goes in as the bare number, so "out.$(jobid)" of job nodea.17 becomes
            // "out.17".
            for (string* file : {&v->input_file, &v->output_file, &v->error_file, &v->ckpt_dir, &v->ckpt_file})
                file->replace("$(jobid)", jobid.c_str());
        }
    }
    schedd::give_cluster_info(job);
    const string staging = staging::set_dependencies(job);
    // The job is in no table and not yet staged at this point, so there is nothing to undo.
    if (!staging.empty()) {
        r.message = staging.c_str();
        return r;
    }
    if (!moved_from.empty()) {
        SpoolStore::Ticket logged = 0;
        MoveArrivals::Arrival a;
        a.owner = peer->user.c_str();
        a.job_id = job.id.c_str();
        a.at = job.queue_date;
        // An arrival that was not taken here must not be dropped here either. Clearing the key
        // keeps the failure paths below away from an entry that is not this call's.
        if (!arrivals_->take(moved_from, a, logged)) moved_from.clear();
    }
    const SpoolStore::Ticket spooled = spool_->stage(job, err);
    if (spooled == 0) {
        if (!moved_from.empty()) arrivals_->drop(moved_from);
        r.message = "the job cannot be spooled: " + err;
        return r;
    }
    // The table's reference, released by commit when the job ends, by the destructor, or below
    // when the spool fails.
    job.get_ref(kLabel);
    jobs_[number] = &job;
    if (reporter_) reporter_->changed();
    c = nullptr;
    for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c)) steps_[s->id.c_str()] = number;
    // The wait for the disk may be long, so mu_ is released first. The job is already in the
    // tables and other threads can find it meanwhile.
    g.unlock();
    // Answered and reported only once it is durable.
    if (!spool_->wait(spooled, err)) {
        g.lock();
        c = nullptr;
        for (Step* s = job.getFirstStep(c); s != nullptr; s = job.getNextStep(c)) steps_.erase(s->id.c_str());
        auto it = jobs_.find(number);
        // The entry is compared with this very job, since the tables were open to others during
        // the wait. If it has gone, its reference went with it and must not be released twice.
        if (it != jobs_.end() && it->second == &job) {
            jobs_.erase(it);
            job.rel_ref(kLabel);
        }
        if (reporter_) reporter_->changed();
        if (!moved_from.empty()) arrivals_->drop(moved_from);
        r.message = "the job cannot be spooled: " + err;
        return r;
    }
    r.rc = 0;
    r.job_id = job.id.c_str();
    r.number = number;
    r.message = "submitted";
    dprintfx(D_ALWAYS, 0, "Job %s of %s with %d step(s) submitted\n", job.id.c_str(), peer->user.c_str(), i);
    queue_negotiator(new JobNewOutbound(&job));
    return r;
}

void ScheddDaemon::take_start(Step& s, const Step& order, int state) {
    s.prev_state = s.state;
    s.state = state;
    s.state_change_time = static_cast<int>(std::time(nullptr));
    s.dispatch_time = order.dispatch_time;
    s.machine_names = order.machine_names;
}

// Returns 1 when the start is taken and 0 when it is refused. The step is set to Starting and
// staged here; the startds are asked later from the spool's callback, and startOrderDone collects
// their answers.
int ScheddDaemon::startOrder(const std::string& step_id, Step& order) {
    std::vector<std::string> machines;
    Job* job = nullptr;
    int dispatch = 0;
    SpoolStore::Ticket starting = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Step* s = find_step(step_id, &job);
        if (s == nullptr) {
            dprintfx(D_ALWAYS, 0, "JobStart for unknown step %s\n", step_id.c_str());
            return 0;
        }
        // A second order for a step that is already starting or running is turned down here, so
        // one step does not get two courses.
        if (s->state != Step::IDLE && s->state != Step::PENDING) {
            dprintfx(D_ALWAYS, 0, "JobStart for step %s in state %s refused\n", step_id.c_str(), Step::stateName(s->state));
            return 0;
        }
        // Another cluster may hold it already: it runs there, or here once the target refused it.
        std::string moving_to;
        if (ledger_->owes(kMoveJob, job->id.c_str(), &moving_to)) {
            dprintfx(D_ALWAYS, 0, "JobStart for step %s refused: its job is being moved to cluster %s\n",
                     step_id.c_str(), moving_to.c_str());
            return 0;
        }
        for (int i = 0; i < order.machine_names.size(); ++i) {
            // Each machine counts once: the names a, b, a give the course a, b. startOrderDone
            // compares the number of started machines with this list, and a repeated name would
            // keep the step from ever being complete.
            std::string m = order.machine_names[i].c_str();
            if (!m.empty() && std::find(machines.begin(), machines.end(), m) == machines.end()) machines.push_back(m);
        }
        if (machines.empty()) {
            dprintfx(D_ALWAYS, 0, "JobStart for step %s names no machine\n", step_id.c_str());
            return 0;
        }
        take_start(*s, order, Step::STARTING);
        // The startds get the spooled step: it keeps the partition with the machines.
        s->zb_partition_id = order.zb_partition_id;
        // The order's node machine usages say how many tasks run where; the
        // spooled nodes keep their tasks.
        UiLink<Node>* oc = nullptr;
        UiLink<Node>* nc = nullptr;
        if (order.nodes.size() > s->nodes.size()) {
            // The negotiator bound the step's node records to the machines of
            // its host list, one record each: the spool takes its records.
            s->nodes.clear();
            UiLink<Node>* bc = nullptr;
            for (Node* o = order.nodes.next(bc); o != nullptr; o = order.nodes.next(bc)) s->nodes.append(o->copy(true));
            s->host_list = order.host_list;
        }
        // Walks both lists side by side and stops at the end of the shorter one. The old usages
        // are cleared first, or the machines of an earlier start would be added to the new ones.
        for (Node* o = order.nodes.next(oc), *n = s->nodes.next(nc); o != nullptr && n != nullptr;
             o = order.nodes.next(oc), n = s->nodes.next(nc)) {
            n->machines.clear();
            UiLink<NodeMachineUsage>* mc = nullptr;
            for (NodeMachineUsage* u = o->machines.next(mc); u != nullptr; u = o->machines.next(mc))
                n->machines.append(new NodeMachineUsage(u->machine_name, u->count()));
        }
        // Every machine's share starts afresh: its startd is asked next.
        s->refreshMachineList(Status::STARTING);
        s->machine_status.set_all(Status::STARTING);
        dispatch = s->dispatch_time;
        starting = commit(*job);
        if (starting == 0) {
            // Not even staged: the step stays Idle and the order is not taken.
            s->state = Step::IDLE;
            s->dispatch_time = 0;
            return 0;
        }
        StepCourse course;
        course.dispatch_time = dispatch;
        course.machines = machines;
        // Replaces any course left by an earlier refused start. It is entered under the same lock
        // as the state change, so the callback below, which takes mu_ in start_still_wanted, finds
        // it there.
        courses_[step_id] = course;
        // Held for the callback: a removal can end the job and drop it from the table before the
        // group is durable. The callback releases it on each path.
        job->get_ref("ScheddDaemon::startOrder");
    }
    // The passing Starting state is not waited for: it goes with the next
    // group, and no startd is told before it is durable, so a restart never
    // finds a step started that its spool has Idle.
    queue_negotiator(new StepReportOutbound(kJobStarting, step_id, dispatch));
    spool_->when_durable(starting, [this, job, step_id, dispatch, machines](bool ok) {
        // A removal or vacate may have come while the group was being written; then no startd is
        // asked at all.
        if (ok && start_still_wanted(step_id, dispatch))
            for (const std::string& m : machines) queue_startd(m, new StartStepOutbound(job, step_id, dispatch, m));
        else if (!ok)
            start_not_spooled(step_id, dispatch, machines.front());
        job->rel_ref("ScheddDaemon::startOrder");
    });
    return 1;
}

bool ScheddDaemon::start_undone(const std::string& step_id, int dispatch_time) {
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        auto c = courses_.find(step_id);
        // The dispatch time tells one start of a step from the next, so a late failure of an
        // earlier start does not undo a newer one.
        if (s == nullptr || c == courses_.end() || c->second.dispatch_time != dispatch_time) return false;
        courses_.erase(c);
        // The spool still holds the step as it was before the start.
        s->prev_state = s->state;
        s->state = Step::IDLE;
        s->state_change_time = static_cast<int>(std::time(nullptr));
        s->dispatch_time = 0;
        if (reporter_) reporter_->changed();
    }
    dprintfx(D_ALWAYS, 0, "Step %s could not start: its start cannot be spooled\n", step_id.c_str());
    return true;
}

// The negotiator hears of the rejection only if start_undone really took the start back. The
// machine is the first of the course, which startOrder has made sure exists.
void ScheddDaemon::start_not_spooled(const std::string& step_id, int dispatch_time, const std::string& machine) {
    if (start_undone(step_id, dispatch_time))
        queue_negotiator(new StepReportOutbound(kJobRejected, step_id, dispatch_time, 0, machine));
}

// The start counts as wanted while the course is the same one, no removal or vacate has been
// ordered and no machine has refused.
bool ScheddDaemon::start_still_wanted(const std::string& step_id, int dispatch_time) {
    std::lock_guard<std::mutex> g(mu_);
    auto c = courses_.find(step_id);
    return c != courses_.end() && c->second.dispatch_time == dispatch_time && c->second.termination < 0 &&
           !c->second.rejected;
}

// Handles one machine's answer to a start: 1 is started, 0 an order that could not be delivered, 2
// a refusal that any machine would give, and other values a refusal by this machine. Transactions
// are gathered under mu_ and queued after the change is durable.
void ScheddDaemon::startOrderDone(const std::string& step_id, int dispatch_time, const std::string& machine,
                                  int result, const std::string& reason) {
    const bool ok = result == 1;
    std::vector<OutboundTransAction*> negotiator;
    std::vector<std::pair<std::string, OutboundTransAction*>> startds;
    SpoolStore::Ticket spooled = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        auto c = courses_.find(step_id);
        // An answer to an earlier start of the step carries another dispatch time and is ignored.
        if (s == nullptr || c == courses_.end() || c->second.dispatch_time != dispatch_time) return;
        StepCourse& course = c->second;
        if (Status* st = s->machine_status.status_of(machine.c_str())) st->state = ok ? Status::RUNNING : Status::REJECTED;
        if (ok) {
            course.started.insert(machine);
            // The step runs once all its machines have started it. With machines a, b and c, the
            // answers of a and b leave it Starting and that of c makes 3 of 3. A step on which a
            // removal was ordered meanwhile is no longer Starting and keeps its state.
            if (course.started.size() == course.machines.size() && s->state == Step::STARTING && !course.rejected) {
                s->prev_state = s->state;
                s->state = Step::RUNNING;
                s->state_change_time = static_cast<int>(std::time(nullptr));
                course.start_time = s->state_change_time;
                spooled = commit(*job);
                negotiator.push_back(new StepReportOutbound(kJobStarted, step_id, dispatch_time));
            }
            // A machine that reports success after another has refused is told to stop the step
            // again. The course stays in the table after a refusal so that such late answers are
            // still recognised.
            if (course.rejected) startds.emplace_back(machine, new KillStepOutbound(step_id, machine));
        } else if (s->state == Step::RUNNING && course.started.count(machine)) {
            // A start ordered again to check a running step: the step stays
            // as it is (a startd that is down re-adopts or reports it later).
            dprintfx(D_ALWAYS, 0, "Step %s: the check on %s found nothing new: %s\n", step_id.c_str(),
                     machine.c_str(), reason.c_str());
        } else if (!course.rejected) {
            // The first refusal decides for the whole step: it goes back to Idle, and the machines
            // that had started it are told to stop. Further refusals find rejected set and change
            // nothing.
            dprintfx(D_ALWAYS, 0, "Step %s could not start on %s: %s\n", step_id.c_str(), machine.c_str(), reason.c_str());
            course.rejected = true;
            for (const std::string& m : course.started) startds.emplace_back(m, new KillStepOutbound(step_id, m));
            // An order that could not be delivered may have started the step
            // all the same (its answer lost): that machine is told to stop it too.
            if (result == 0 && !course.started.count(machine))
                startds.emplace_back(machine, new KillStepOutbound(step_id, machine));
            s->prev_state = s->state;
            s->state = Step::IDLE;
            s->state_change_time = static_cast<int>(std::time(nullptr));
            s->dispatch_time = 0;
            if (result == 2) {
                // Every machine would refuse it: held until its owner mends it and releases it.
                const std::string why = start_refusal_text(machine, reason);
                s->flags |= Step::USER_HOLD;
                s->hold_start_time = s->state_change_time;
                s->setMessages(why.c_str());
                spooled = commit(*job);
                dprintfx(D_ALWAYS, 0, "Step %s is held: %s\n", step_id.c_str(), why.c_str());
                negotiator.push_back(new StepReportOutbound(kJobVacated, step_id, dispatch_time, 1, why));
            } else {
                s->setMessages(string::format("rejected by %s: %s", machine.c_str(), reason.c_str()));
                spooled = commit(*job);
                negotiator.push_back(new StepReportOutbound(kJobRejected, step_id, dispatch_time, 0, machine));
            }
        }
    }
    // Waited for with mu_ released and before anything is queued, so the negotiator is not told of
    // a state while its spooling is still under way.
    if (spooled != 0) durable(spooled);
    for (OutboundTransAction* t : negotiator) queue_negotiator(t);
    for (auto& [m, t] : startds) queue_startd(m, t);
}

// Applies one machine's report under mu_ and returns what is to be sent, with the ticket, instead
// of sending it. settleStepStatus does the waiting and queueing, so several reports can be staged
// first and share a group.
ScheddDaemon::StatusTaken ScheddDaemon::takeStepStatus(const std::string& step_id, const std::string& machine,
                                                       int event, int wait_status, int limit, Machine* peer,
                                                       const StepUsage& usage) {
    StatusTaken taken;
    OutboundTransAction*& report = taken.report;
    OutboundTransAction*& fair_share_report = taken.fair_share_report;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        auto c = courses_.find(step_id);
        // A step without a course may still be known from the spool; its course is then rebuilt
        // before the report is judged.
        if (s != nullptr && c == courses_.end()) c = course_from_spool(step_id, *s);
        if (s == nullptr || c == courses_.end()) {
            dprintfx(D_ALWAYS, 0, "StepStatus for step %s that does not run here\n", step_id.c_str());
            return taken;
        }
        StepCourse& course = c->second;
        if (std::find(course.machines.begin(), course.machines.end(), machine) == course.machines.end()) {
            taken.ack = 0;
            return taken;
        }
        // Only the machine itself, or a startd of this host that stands
        // for it, may report about it.
        const string local(DaemonSettings::current()->local_machine);
        if (peer == nullptr || (peer->name() != machine.c_str() && peer->name() != local)) {
            dprintfx(D_ALWAYS, 0, "StepStatus for %s on %s from %s refused\n", step_id.c_str(), machine.c_str(),
                     peer ? peer->name().c_str() : "?");
            taken.ack = 0;
            return taken;
        }
        // 8 ended; 10 vacated by its machine (a flush): the step goes back to the queue.
        if (event != 8 && event != 10) return taken;
        // A flush without an order from here turns the course into a vacate. One that is being
        // removed has termination 0 and stays a removal, so a flush cannot bring it back to the
        // queue.
        if (event == 10 && course.termination < 0) course.termination = 1;
        // A startd may send its report again; the usage is added with the first one only, so it is
        // not counted twice.
        if (course.ended.insert(machine).second) course.usage.add(usage);
        if (Status* st = s->machine_status.status_of(machine.c_str()))
            st->state = course.termination == 0 ? Status::REMOVED
                        : course.termination > 0 ? Status::VACATED
                                                 : Status::COMPLETED;
        // The first status other than 0 is kept for the step: ends with 0, 256 and 9, in that
        // order, give 256.
        if (course.wait_status == 0) course.wait_status = wait_status;
        if (limit) {
            course.limit = true;
            dprintfx(D_ALWAYS, 0, "Step %s reached its wall-clock limit on %s\n", step_id.c_str(), machine.c_str());
        }
        // The step ends with its last machine: with three machines, the first two reports stop
        // here. After a refused start the step is already Idle, so the ends of its stopped shares
        // change nothing more.
        if (course.ended.size() < course.machines.size() || course.rejected) return taken;
        s->prev_state = s->state;
        s->state_change_time = static_cast<int>(std::time(nullptr));
        int dispatch = course.dispatch_time;
        // A vacated step will run again and gets no wall-clock time here; a completed or removed
        // one does.
        if (course.termination <= 0) s->wall_clock_used = course.run_length(s->state_change_time);
        if (course.termination == 0) {
            s->state = Step::REMOVED;
            report = new StepReportOutbound(kJobRemoved, step_id, dispatch);
        } else if (course.termination > 0) {
            s->state = Step::IDLE;
            s->dispatch_time = 0;
            report = vacated_report(*s, step_id, dispatch);
        } else {
            s->state = Step::COMPLETED;
            if (course.limit) s->setMessages("The step was ended at its wall-clock limit.");
            s->completion_code = course.wait_status;
            s->exit_status = course.wait_status;
            s->completion_date = s->state_change_time;
            report = new StepReportOutbound(kJobCompleted, step_id, dispatch, course.wait_status);
        }
        dprintfx(D_ALWAYS, 0, "Step %s is %s (status 0x%x)\n", step_id.c_str(), Step::stateName(s->state),
                 course.wait_status);
        // Owed before the end is staged: the end is never durable without it.
        if (s->state == Step::COMPLETED || s->state == Step::REMOVED)
            owe_share_end(*job, step_id, s->state, course.wait_status);
        // Stored in the step before the commit below, so the usage is spooled and recorded with
        // the end.
        course.usage.store(s->step_rusage);
        if (fair_share_ && s->state == Step::COMPLETED) {
            const StepUsage& u = course.usage;
            // Seconds and microseconds of user and system time are added up: 3 s and 500000 us of
            // user time with 1 s and 250000 us of system time charge 4.75 s. The sums are made
            // double before the division, which would otherwise cut off the fraction.
            const double cpu = double(u.v[StepUsage::kUtimeSec] + u.v[StepUsage::kStimeSec]) +
                               double(u.v[StepUsage::kUtimeUsec] + u.v[StepUsage::kStimeUsec]) / 1e6;
            fair_share_->charge(job->credential ? job->credential->uname.c_str() : "",
                                s->stepVars() ? s->stepVars()->group.c_str() : "", cpu, s->state_change_time);
            fair_share_report = fair_share_->dataTransaction(own_name_);
        }
        // The course reference is dead from here on, and after the commit the step may be too, so
        // all reads of either stand above.
        courses_.erase(c);
        taken.spooled = commit(*job);
    }
    return taken;
}

// Waits for the staged end first and then queues the reports, so the negotiator hears of an end
// after the attempt to make it durable. Must be called without mu_.
int ScheddDaemon::settleStepStatus(const StatusTaken& taken) {
    if (taken.spooled != 0) durable(taken.spooled);
    if (taken.report) queue_negotiator(taken.report);
    if (taken.fair_share_report) queue_negotiator(taken.fair_share_report);
    return taken.ack;
}

namespace {
void log_terminate_order(const std::string& step_id, int type, const std::string& requester) {
    dprintfx(D_ALWAYS, 0, "%s of step %s by %s\n", type == 0 ? "JOB_REMOVE" : "JOB_VACATE", step_id.c_str(),
             requester.c_str());
}
}  // namespace

// Type 0 removes the step for good, any other type vacates it back to the queue. A step with tasks
// is marked pending and its machines are told to stop it; its end comes later through
// takeStepStatus or killOrderDone. One without tasks is removed at once, and a vacate of it
// changes nothing but still returns 1.
int ScheddDaemon::terminateOrder(const std::string& step_id, int type, const std::string& requester) {
    std::vector<std::string> machines;
    OutboundTransAction* report = nullptr;
    SpoolStore::Ticket spooled = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        if (s == nullptr) return 0;
        // A repeated order for a step that has ended is answered as done, so the sender need not
        // ask again.
        if (finished(s->state)) {
            log_terminate_order(step_id, type, requester);
            return 1;
        }
        auto c = courses_.find(step_id);
        // Only a start that is under way or running has tasks to stop; a
        // step whose start was refused is Idle here and ends at once.
        const bool runs = c != courses_.end() && !c->second.rejected;
        if (runs) {
            // Set before the machines are told: their reports are read against this value, which
            // makes the difference between removed, vacated and completed.
            c->second.termination = type;
            machines = c->second.machines;
            // A step that runs across clusters has its tasks there: their
            // schedds stop the shares, whose ends then end the step here.
            if (type == 0 && schedd::has_copies_elsewhere(*job)) owe_copy_ends(step_id);
            // Spooled before the answer: a restart finishes the removal or
            // the vacate instead of reviving the step.
            s->prev_state = s->state;
            s->state = type == 0 ? Step::REMOVE_PENDING : Step::VACATE_PENDING;
            s->state_change_time = static_cast<int>(std::time(nullptr));
            if ((spooled = commit(*job)) == 0) return 0;
        } else {
            // What is left of a refused start is dropped, as no report is waited for any more.
            if (c != courses_.end()) courses_.erase(c);
            if (type == 0) {
                s->prev_state = s->state;
                s->state = Step::REMOVED;
                s->state_change_time = static_cast<int>(std::time(nullptr));
                const int dispatch = s->dispatch_time;
                // Asked before the commit, which drops an ended job: a copy
                // elsewhere that never ran would else wait for a start for good.
                if (schedd::has_copies_elsewhere(*job)) owe_copy_ends(step_id);
                // Made before the commit too: the job is kept for a resend until the report is taken.
                report = new StepReportOutbound(kJobRemoved, step_id, dispatch);
                if ((spooled = commit(*job)) == 0) {
                    delete report;
                    return 0;
                }
            }
        }
    }
    // A ticket of 0 here means that nothing had to be spooled, not that it failed; failures of
    // commit have returned above.
    if (spooled != 0 && !durable(spooled)) {
        if (report && report->display_ref() == 0) delete report;
        return 0;
    }
    // Logged once durable: a schedd killed after this line still finishes the order when it restarts.
    log_terminate_order(step_id, type, requester);
    // The kill orders go out after the pending state is durable, so a restart in between finds the
    // order and sends them again through recover_courses.
    for (const std::string& m : machines) queue_startd(m, new KillStepOutbound(step_id, m));
    if (report) queue_negotiator(report);
    return 1;
}

int ScheddDaemon::notRun(const std::string& step_id, const std::string& messages) {
    step_mail::NotRunMail mail;
    SpoolStore::Ticket spooled = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        if (s == nullptr) return 0;
        s->prev_state = s->state;
        s->state = Step::NOTRUN;
        s->state_change_time = static_cast<int>(std::time(nullptr));
        s->setMessages(messages.c_str());
        dprintfx(D_ALWAYS, 0, "Step %s will not run: %s\n", step_id.c_str(), messages.c_str());
        // Composed before the commit, which may drop the job together with this step. It is sent
        // further down, once the new state is known to be on disk.
        mail = step_mail::not_run(*s, job->id.c_str(), job->credential ? job->credential->uname.c_str() : "",
                                  messages);
        spooled = commit(*job);
    }
    const int ok = durable(spooled) ? 1 : 0;
    if (ok && !mail.to.empty() && !step_mail::send(mail, mail_spool_))
        dprintfx(D_ALWAYS, 0, "Step %s: the mail to %s could not be written to %s\n", step_id.c_str(),
                 mail.to.c_str(), mail_spool_.c_str());
    return ok;
}

// Returns the ticket without waiting, so a run of such orders can be staged together and waited
// for once; 0 means an unknown step or a failed staging.
SpoolStore::Ticket ScheddDaemon::stageJobFlags(const std::string& step_id, int flags, int hold_time, int hold_start) {
    std::lock_guard<std::mutex> g(mu_);
    Job* job = nullptr;
    Step* s = find_step(step_id, &job);
    if (s == nullptr) return 0;
    // Bits outside the mask stay as the schedd has them, those inside come from the order. A step
    // with 0x2001 and an order with 0x10 gives 0x2010: 0x2000 lies outside the mask and survives,
    // 0x1 lies inside and is cleared.
    s->flags = (s->flags & ~kFlagsMask) | (flags & kFlagsMask);
    s->user_hold_time = hold_time > 0 ? hold_time : 0;
    s->hold_start_time = hold_start;
    return commit(*job);
}

int ScheddDaemon::jobPrio(const std::string& step_id, int prio) {
    SpoolStore::Ticket spooled = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        // The priority lives in the step's variables, so a step without them is refused like an
        // unknown one.
        if (s == nullptr || s->stepVars() == nullptr) return 0;
        s->stepVars()->user_priority = prio;
        spooled = commit(*job);
    }
    // Unlike the stage methods, this one waits itself; 1 is returned only for a priority that is
    // on disk.
    return durable(spooled) ? 1 : 0;
}

int ScheddDaemon::jobBind(const std::string& step_id, const string& reservation_id, int binding_method) {
    SpoolStore::Ticket spooled = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        Job* job = nullptr;
        Step* s = find_step(step_id, &job);
        if (s == nullptr) return 0;
        s->reservation_id = reservation_id;
        s->binding_method = binding_method;
        // A bound or unbound step asks for nothing more.
        s->requested_reservation_id = string();
        spooled = commit(*job);
    }
    return durable(spooled) ? 1 : 0;
}

// Like stageJobFlags, leaves the waiting to its caller.
SpoolStore::Ticket ScheddDaemon::stageEligible(const std::string& step_id, int when) {
    std::lock_guard<std::mutex> g(mu_);
    Job* job = nullptr;
    Step* s = find_step(step_id, &job);
    if (s == nullptr) return 0;
    s->eligibility_time = when;
    return commit(*job);
}

void ScheddDaemon::sendFairShareData() {
    if (!fair_share_) return;
    // A null transaction means that there is nothing to send.
    if (OutboundTransAction* t = fair_share_->dataTransaction(own_name_, true)) queue_negotiator(t);
}

// Writes the whole table to the stream under mu_, followed by the ended jobs whose reports are
// still out. Returns 0 at the first failed write.
int ScheddDaemon::routeAllJobs(QxStream& s, bool with_maps) {
    std::lock_guard<std::mutex> g(mu_);
    int mapped = 0;
    for (auto& [n, j] : jobs_) {
        if (!Element::route_encode(s, j)) return 0;
        if (!with_maps) continue;
        auto m = job_maps_.find(j->id.c_str());
        std::string none;
        std::string* entries[2] = {m != job_maps_.end() ? &m->second.job_map : &none,
                                   m != job_maps_.end() ? &m->second.credential_map : &none};
        const int numbers[2] = {kJobMapEntry, kCredentialMapEntry};
        for (int k = 0; k < 2; ++k) {
            // Two numbers follow each job when maps are asked for. A 0 stands for a map that is
            // absent or empty and has no bytes after it, so a job without maps is followed by two
            // zeros and the reader stays in step.
            int number = entries[k]->empty() ? 0 : numbers[k];
            if (!s.route(number) || (number != 0 && !s.route_bytes(*entries[k]))) return 0;
        }
        if (m != job_maps_.end()) ++mapped;
    }
    if (!unreported_ends_.route(s, with_maps)) return 0;
    // Remembers that maps were left out although some exist. negotiatorQueueEnabled reads this and
    // asks the negotiator to fetch them; a send with maps clears it.
    maps_owed_ = !with_maps && !job_maps_.empty();
    if (with_maps)
        dprintfx(D_ALWAYS, 0, "RemoteSendAllJobs: %zu job(s) sent, %d with their maps\n", jobs_.size(), mapped);
    return 1;
}

void ScheddDaemon::negotiatorQueueEnabled() {
    // The send-all before this order is done: a reset it made the negotiator drop is honoured now.
    if (contact_.resend_unanswered()) {
        dprintfx(D_ALWAYS, 0, "The negotiator enabled the queue without taking every job again: it is asked again\n");
        queueCollector(new ScheddInfoOutbound(kScheddReset, nullptr));
        return;
    }
    size_t owed = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!maps_owed_) return;
        // Cleared under the lock before the request is queued, so the queue being enabled twice
        // does not ask twice.
        maps_owed_ = false;
        owed = job_maps_.size();
    }
    dprintfx(D_ALWAYS, 0, "The negotiator is asked to take the maps of %zu distributed job(s) again\n", owed);
    queueCollector(new ScheddInfoOutbound(kRemoteScheddReset, nullptr));
}

// The caller holds mu_, as for find_step. The dot added to the id keeps nodea.1 from matching
// nodea.17.0.
Job* ScheddDaemon::find_job(const std::string& id) {
    // Step ids are "<job id>.<n>": the first at or after "<job id>." is the job's own, when it is here.
    auto it = steps_.lower_bound(id + ".");
    if (it == steps_.end() || it->first.compare(0, id.size() + 1, id + ".") != 0) return nullptr;
    auto j = jobs_.find(it->second);
    // The job's own id is compared as well, since a shorter prefix also gets this far: "nodea"
    // would match the step nodea.17.0, whose job is nodea.17.
    return j != jobs_.end() && j->second->id == id.c_str() ? j->second : nullptr;
}

int ScheddDaemon::routeJob(QxStream& s, Job& job) {
    // The job is encoded into a buffer under mu_ and written to the peer after the lock is
    // released, so a slow reader does not hold up the other threads.
    EncodeBuffer staged(s);
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!Element::route_encode(staged.stream(), &job)) return 0;
    }
    return staged.flush_into(s);
}

int ScheddDaemon::routeJobsFor(QxStream& s, const QueryParms& p, const std::string& requester, bool administrator) {
    auto listed = [](const Vector<string>& v, const string& name) {
        for (int i = 0; i < v.size(); ++i)
            if (v[i] == name) return true;
        return false;
    };
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [n, j] : jobs_) {
        // A job asked for as a whole goes with every step; otherwise only
        // with the steps named.
        bool whole = (p.query_flags & 0x1) != 0 || ((p.query_flags & 0x2) && listed(p.jobs, j->id));
        Vector<string> named(0, 5);
        if (!whole && (p.query_flags & 0x4)) {
            UiLink<Step>* c = nullptr;
            for (Step* st = j->getFirstStep(c); st; st = j->getNextStep(c))
                if (listed(p.steps, st->id)) named.insert(st->id);
        }
        if (!whole && named.size() == 0) continue;
        ReadGuard steps(j->stepListLock(), "int ScheddDaemon::routeJobsFor(QxStream&, const QueryParms&)");
        const bool owner = !requester.empty() && j->credential != nullptr &&
                           requester == j->credential->uname.c_str();
        // Decided for each job, because one answer can mix the requester's own jobs with those of
        // others. An empty requester is no owner.
        s.withhold_private = !(administrator || owner);
        const bool ok = route_job_steps(s, j, whole ? nullptr : &named);
        // Reset before the result is looked at, so a failed write does not leave the stream with
        // the setting of this job.
        s.withhold_private = false;
        if (!ok) return 0;
    }
    return 1;
}

Job* ScheddDaemon::jobOfStep(const std::string& step_id) {
    std::lock_guard<std::mutex> g(mu_);
    Job* job = nullptr;
    if (find_step(step_id, &job) == nullptr) return nullptr;
    // Taken while mu_ still protects the job, so it cannot be released between the lookup and the
    // return. The caller has to release it under the same label.
    job->get_ref("ScheddDaemon::jobOfStep");
    return job;
}

int ScheddDaemon::jobCount() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(jobs_.size());
}
