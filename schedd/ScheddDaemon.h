// The schedd's process object: the spooled jobs, their steps' course, and the traffic it causes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/QxNetProcess.h"
#include "job/step/StepUsage.h"
#include "log/Printer.h"
#include "schedd/HistoryFile.h"
#include "schedd/MoveArrivals.h"
#include "schedd/NegotiatorContact.h"
#include "schedd/OutboundCalls.h"
#include "schedd/QueueReporter.h"
#include "schedd/ScaleAcrossLedger.h"
#include "schedd/ScheddFairShare.h"
#include "schedd/ScheddReservations.h"
#include "schedd/SpoolStore.h"
#include "schedd/UnreportedEnds.h"

class CkptParms;
class CkptUpdateData;
class Job;
class QueryParms;
class QxModifyParms;
class QxMachine;
class Step;
class OutboundTransAction;
struct PeerIdentity;

// Options beyond the framework's ("-f", "-c DIR", "-C DIR"):
//   -n NAME   the machine this schedd stands for (default: the local one)
//   -s DIR    the spool directory (default: SPOOL, else COMM/spool)
// Listens on TCP at SCHEDD_STREAM_PORT and on COMM/schedd.NAME.
//
// Every change of a job is durable in the spool before it is acknowledged or
// reported, so a restart finds each job as it was last told to anybody; the
// one exception is the passing Starting state, acknowledged to the
// negotiator at once, whose start orders wait until it is durable.
//
// Lock: mu_ guards jobs_, steps_ and courses_ and is held while a job is
// staged for the spool or routed, never while the spool syncs; it is a leaf
// apart from the step locks that routing takes inside it. Transactions are
// queued after it is released.
class ScheddDaemon : public QxNetProcess {
public:
    ScheddDaemon();
    ~ScheddDaemon() override;

    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void shutdown() override;
    // The master's reconfiguration: the configuration is read again.
    void handleSighup() override;
    // A negotiator that took over gets every job of this schedd.
    void cmChanged() override { reconcileWithNegotiator("the central manager changed"); }
    const char* myName() override { return "Quorx_schedd"; }
    int netprocessStreamPort() override { return port_; }
    const char* netprocessUnixPath() override { return unix_path_.c_str(); }

    static ScheddDaemon* theSchedd() { return the_schedd_; }
    const std::string& name() const { return own_name_; }
    // The connections this schedd opens to its peers itself: cut by its stop.
    OutboundCalls& outboundCalls() { return calls_; }

    // The answers of the submit transaction.
    struct SubmitResult {
        int rc = -1;
        std::string job_id;
        int number = 0;
        std::string message;
    };
    // Takes a submitted job (the caller's reference stays the caller's):
    // numbers it, names its steps, gives it the peer's credential, spools it
    // and reports it to the negotiator.
    SubmitResult submit(Job& job, const PeerIdentity* peer);
    // The master's drain (true) or resume: a drained schedd takes no new
    // job and reports itself drained until it is resumed. Kept in memory
    // only: a restarted schedd takes jobs again.
    void setDrained(bool drained);
    // A number for a new reservation of this schedd, from the job numbering
    // (durable, never given twice); -1 with `error` when none can be taken.
    int takeReservationNumber(std::string& error);

    // The negotiator's orders; each answers what the transaction acknowledges.
    int startOrder(const std::string& step_id, Step& order);
    // The spooled step takes a start order's dispatch time and machines and
    // goes to `state` (STARTING, or RUNNING for a scale-across main step).
    static void take_start(Step& s, const Step& order, int state);
    // The main cluster's start of a scale-across step (110): the shares run
    // on `clusters`, the step runs here until each has reported its end.
    int scaleAcrossStartOrder(const std::string& step_id, Step& order, const std::vector<std::string>& clusters);
    // A local cluster's share of a step started here ended (308) as
    // `state` (Step::COMPLETED or Step::REMOVED); believed only from a
    // schedd of that cluster. 0 taken (a share reported before, or a step
    // that has ended, takes it again), 1 with `why` when the step has not
    // started here yet (to be told again), -1 refused with `why`.
    int shareEnded(const std::string& step_id, const std::string& cluster, int state, int wait_status,
                   Machine* sender, std::string& why);
    // The step of the main cluster `main_cluster` whose copy is held here
    // ended or is being removed there (309): the copy ends as removed, a
    // share of it that runs here once its tasks have stopped; believed only
    // from a schedd of that cluster. 0 taken, 1 with `why` when the removal
    // cannot be spooled (to be told again), -1 refused with `why`.
    int copyEnded(const std::string& step_id, const std::string& main_cluster, Machine* sender, std::string& why);
    int terminateOrder(const std::string& step_id, int type, const std::string& requester);
    // A move (ScheddMove.cpp): the job with a reference for the caller, or
    // null; its steps ended as removed once the target cluster has it.
    Job* holdJob(const std::string& job_id);
    void removeMovedJob(Job& job, const std::string& cluster);
    // The move of the job to `cluster`'s inbound schedd, marked in the spool
    // before it is sent: 1 moved (`moved_as` the job there, its steps end
    // here), 0 kept here with `why`, -1 unanswered or being sent: the mark
    // stays and the move is sent until the target answers, the job not
    // started here.
    int moveJob(Job& job, const std::string& cluster, std::string& moved_as, std::string& why);
    int notRun(const std::string& step_id, const std::string& messages);
    // JobFlags and JobEligible: the change staged for the spool (0: no such
    // step, or the spool refused); it is acknowledged once changeDurable().
    SpoolStore::Ticket stageJobFlags(const std::string& step_id, int flags, int hold_time, int hold_start);
    SpoolStore::Ticket stageEligible(const std::string& step_id, int when);
    bool changeDurable(SpoolStore::Ticket t) { return durable(t); }
    int jobPrio(const std::string& step_id, int prio);
    // The reservation a step is bound to (empty: unbound) and its binding
    // method, as the negotiator decided; 1 once durable.
    int jobBind(const std::string& step_id, const string& reservation_id, int binding_method);
    // 320 (ScheddCkpt.cpp): a checkpoint of a running step the requester
    // owns (or any, for an administrator) ordered from its startd; 0, or a
    // negative code with `why`.
    int ckptRequest(const CkptParms& request, const PeerIdentity* requester, std::string& why);
    // 71 purge (ScheddPurge.cpp): every step placed on one of `machines`
    // ends as removed now, without waiting for them; the number ended, or
    // -1 when the spool refused.
    int purgeMachines(const std::vector<std::string>& machines, const std::string& requester);
    // 93 from the startd of the step's first machine: passed on to the
    // negotiator; a good end of a checkpoint with hold vacates the step onto
    // user hold. 1 when taken.
    int ckptUpdate(CkptUpdateData& update, Machine* peer);
    // 35: the change the negotiator accepted, applied to the spooled step
    // (ScheddModify.cpp); 1 when it was saved.
    int modifyStep(const QxModifyParms& parms);
    // 153 with the fair-share table: after the negotiator has asked for
    // every job (25), so a negotiator that starts later learns it too.
    void sendFairShareData();
    // 155: 0 reset (restored null) or 1 restore; 0 when carried out.
    int fairShareOrder(int order, const std::vector<ScheddFairShare::Entry>* restored);
    // Writes every job that has a step still to run, in number order (25);
    // `with_maps` (181): each followed by the two entries of its maps, a
    // number and the buffer, or 0 for none. A negotiator given the jobs
    // without the maps that some of them have here is owed those maps.
    int routeAllJobs(QxStream& s, bool with_maps = false);
    // The negotiator enabled this schedd's queue after taking every job
    // (118): a reset it dropped while busy with another send-all is sent
    // again; else, when it is owed maps, it is asked to take the jobs with
    // them (RemoteScheddReset, 180, answered by 181).
    void negotiatorQueueEnabled();
    // Writes one job's element form as it stands: encoded under the schedd's
    // lock, written to `s` after it, so that a slow peer does not hold it.
    int routeJob(QxStream& s, Job& job);

    // What a startd said about a step on one of its machines: taken at once
    // (the change staged for the spool, the reports it makes kept), then
    // settled: once the change is durable the reports are queued and the
    // answer given.
    struct StatusTaken {
        int ack = 1;
        SpoolStore::Ticket spooled = 0;
        OutboundTransAction* report = nullptr;
        OutboundTransAction* fair_share_report = nullptr;
    };
    StatusTaken takeStepStatus(const std::string& step_id, const std::string& machine, int event, int wait_status,
                               int limit, Machine* peer, const StepUsage& usage = StepUsage());
    int settleStepStatus(const StatusTaken& taken);
    // Writes the jobs a job query selects (flags 1 all, 2 by job id, 4 by
    // step id), each once, in number order, under the schedd's lock. The
    // private fields (environment, job command file) go only to the job's
    // owner and to an administrator; everybody else gets them empty.
    int routeJobsFor(QxStream& s, const QueryParms& p, const std::string& requester, bool administrator);
    // The end of a start order to one machine's startd: `result` 1 started,
    // 0 refused by the machine (the step goes back to be scheduled), 2
    // refused for the job's own reason (the step is held with the reason).
    void startOrderDone(const std::string& step_id, int dispatch_time, const std::string& machine, int result,
                        const std::string& reason);
    // The end of a stop order to one machine's startd: `stopping` when the
    // startd stops the step's tasks there (their end is reported), false
    // when nothing of it runs there or the startd could not be reached.
    void killOrderDone(const std::string& step_id, const std::string& machine, bool stopping);
    // 95 PreemptJob / 96 ResumeJob (ScheddPreempt.cpp): the running step's
    // tasks are stopped / continued by the startds of its machines, and the
    // negotiator hears 98 PreemptedJob / 99 ResumedJob once every machine
    // answered. 1 when the order was taken, 0 for a step that does not run.
    int preemptOrder(const std::string& step_id, const std::string& reason, int option);
    int resumeOrder(const std::string& step_id);
    // The end of a suspend or resume order to one machine's startd.
    void suspendOrderDone(const std::string& step_id, const std::string& machine, bool suspend);
    // The negotiator's word that the startds of `machines` may not run the
    // step: a running step's start is ordered there again, which a startd
    // that runs it answers as done and one that lost it carries out. False
    // when the step is not started here (unknown, ended, or waiting).
    bool machinesDown(const std::string& step_id, const std::vector<std::string>& machines);
    // The contact with the negotiator; a report it took (a series of
    // failures that ends reconciles the views), and the full resend that
    // reconciles them, asked for once for `why`.
    NegotiatorContact& negotiatorContact() { return contact_; }
    UnreportedEnds& unreportedEnds() { return unreported_ends_; }
    void reportTaken();
    void reconcileWithNegotiator(const std::string& why);
    // The reservations this schedd owns (ScheddReservations.h).
    ScheddReservations& reservations() { return *reservations_; }
    // 132 with them, after the negotiator asked for every job (25): it has
    // just started or met this schedd's start, and may have none of them.
    void sendReservations();
    // The machine record with the queue's counts (a reference for the caller).
    QxMachine* queueRecord();

    // Scale-across jobs that travel (ScheddDistribution.cpp). 173: the job
    // goes to each named cluster's inbound schedd in the background; the
    // answer is 0 taken, 5 when a distribution of the job is still under
    // way, 2 for a job that is not here. A cluster that cannot take it is
    // reported to the negotiator (183).
    int distributeOrder(const std::string& job_id, const std::vector<std::string>& clusters);
    // 307 from another cluster's schedd: the copy kept (durable) under its
    // own id and reported to the negotiator; 0, else -1 with `why`.
    int takeDistributedCopy(Job& copy, Machine* sender, std::string& why);
    // 108: the maps the negotiator made of a distributed copy, kept in the
    // copy's spool record; 1 once durable, 0 for a job not here or a spool
    // that refused.
    int keepJobMaps(const std::string& job_id, const std::string& job_map, const std::string& credential_map);
    // 148: the copy of that id duplicates another job; it ends here as removed. 1 done.
    int removeDuplicateRemoteJob(const std::string& job_id);

    // The job that holds the step, with a reference for the caller; null when none.
    Job* jobOfStep(const std::string& step_id);
    int jobCount();
    static bool finished(int state);

private:
    // One step being started or running on its machines.
    struct StepCourse {
        int dispatch_time = 0;
        int start_time = 0;     // when it ran everywhere; 0 not yet (the dispatch after a restart)
        std::vector<std::string> machines;
        std::set<std::string> started;
        std::set<std::string> ended;
        int wait_status = 0;
        StepUsage usage;        // summed over the machines that ended
        int termination = -1;   // -1: none asked; 0 remove; 1..3 vacate
        bool rejected = false;
        bool limit = false;     // a part ended at the wall-clock limit
        int suspend = -1;       // -1: no order; 1 suspend, 0 resume under way
        std::set<std::string> suspend_answered;
        // A scale-across step on its main cluster: the clusters whose share
        // has not ended yet; a share that did not complete ends it removed.
        std::set<std::string> shares;
        bool share_removed = false;

        // Seconds it ran until `end`, from its dispatch when its start is not known.
        int run_length(int end) const {
            const int from = start_time > 0 ? start_time : dispatch_time;
            return from > 0 && end > from ? end - from : 0;
        }
    };

    bool load_configuration();
    // The history file when ACCT has A_ON, opened, and the steps of the
    // loaded jobs that already have their record.
    void open_history(const std::vector<Job*>& loaded);
    // Caller holds mu_: the records of the job's steps that have ended
    // since its last commit, each step's once; empty without a history.
    std::string new_history_records(Job& job);
    // Caller holds mu_: courses for the spooled steps that were started,
    // and the ends of the removals and vacates a restart interrupted; fills
    // what is to be sent once the threads run.
    void recover_courses();
    // Caller holds mu_: a removal or vacate whose parts have all ended ends
    // the step (Removed, or Idle again) and drops its course; the report is
    // for the caller to queue.
    OutboundTransAction* finish_termination(Job& job, Step& s);
    // The report of a vacate that has ended: with the hold mark when the
    // step is on user hold here (ScheddCkpt.cpp).
    static OutboundTransAction* vacated_report(const Step& s, const std::string& step_id, int dispatch);
    // Caller holds mu_: the step, or null.
    Step* find_step(const std::string& id, Job** job = nullptr);
    // Caller holds mu_: stages the job for the spool, or its removal and
    // drops it from the table when every step has finished, with the
    // history records of the steps that ended since; 0 when the spool
    // refused. durable() waits for the ticket, without mu_.
    SpoolStore::Ticket commit(Job& job);
    // Caller holds mu_: posts the start and end mails the job's steps ask
    // for, once per step and event.
    void mail_events(Job& job);
    bool durable(SpoolStore::Ticket t);
    // A start staged before its course was stopped or rejected sends no orders.
    bool start_still_wanted(const std::string& step_id, int dispatch_time);
    // A start whose Starting state could not be spooled: the step is Idle
    // again and the negotiator hears it was rejected. Waits for nothing.
    void start_not_spooled(const std::string& step_id, int dispatch_time, const std::string& machine);
    // The step of a start that could not be spooled is Idle again; false
    // when that start is no longer the step's.
    bool start_undone(const std::string& step_id, int dispatch_time);
    void queue_negotiator(OutboundTransAction* t);
    void queue_startd(const std::string& machine, OutboundTransAction* t);

    static ScheddDaemon* the_schedd_;

    std::string own_name_;
    std::string spool_dir_;
    std::string mail_spool_;   // MAIL_SPOOL, else COMM/mail: where a Not Run step's mail goes
    std::string comm_dir_;
    std::string unix_path_;
    int port_ = 0;
    OutboundCalls calls_;   // outlives every thread that makes a call
    std::unique_ptr<SpoolStore> spool_;
    std::unique_ptr<HistoryFile> history_;   // null: ACCT has no A_ON
    bool history_detail_ = false;             // A_DETAIL: the usage counters too
    int64_t history_rotate_bytes_ = -1;       // ACCT_HISTORY_SIZE; -1: no A_ON
    std::string history_path_;                // HISTORY; empty: "history" in the spool
    std::unique_ptr<ScheddFairShare> fair_share_;
    std::unique_ptr<ScheddReservations> reservations_;   // made with the spool, before the listeners

    std::mutex mu_;
    std::set<std::string> mailed_;             // "<step id> start" / "<step id> end": mails posted
    std::map<int, Job*> jobs_;                 // one reference each
    std::map<std::string, int> steps_;         // step id -> job number
    std::map<std::string, StepCourse> courses_;
    std::set<std::string> recorded_;   // ended steps of held jobs whose record is staged or written
    // What recover_courses left to send once the threads run.
    std::vector<OutboundTransAction*> recovered_negotiator_;
    std::vector<std::pair<std::string, OutboundTransAction*>> recovered_startds_;
    std::unique_ptr<QueueReporter> reporter_;
    std::atomic<bool> drained_{false};
    int report_interval_s_ = 0;
    NegotiatorContact contact_;
    UnreportedEnds unreported_ends_;
    // Caller holds mu_: the course of a step started before this schedd
    // did, rebuilt from its spooled state (ScheddRecovery.cpp); end() when
    // the spool has it neither Starting nor Running.
    std::map<std::string, StepCourse>::iterator course_from_spool(const std::string& step_id, Step& step);
    // Jobs whose distribution is under way, and the maps of distributed
    // copies by job id (spooled with their jobs).
    std::set<std::string> distributing_;
    std::condition_variable distributed_cv_;   // with mu_: a distribution ended
    std::map<std::string, JobMaps> job_maps_;
    bool maps_owed_ = false;   // a send-all went without the maps job_maps_ holds
    // Caller holds mu_: the job of that id, or null.
    Job* find_job(const std::string& id);
    // Sends the job to each cluster, reporting those that cannot take it.
    void distribute(Job* job, std::vector<std::string> clusters);

    // The scale-across shares and the ends owed to other clusters' schedds
    // (ScheddDistribution.cpp); made with the spool, outlives it.
    std::unique_ptr<ScaleAcrossLedger> ledger_;
    // Caller holds mu_: every local cluster that takes scale-across jobs
    // is owed the end of the step (309); a copy still on its way is sent
    // before it.
    void owe_copy_ends(const std::string& step_id);
    // Caller holds mu_: the main cluster of a distributed copy is owed the
    // end of its share (308); nothing for any other job.
    void owe_share_end(const Job& job, const std::string& step_id, int state, int wait_status);
    // Caller holds mu_: the scale-across step whose shares have all ended
    // ends Completed or Removed, its course and shares go, the locals are
    // owed its end; the job is staged (`spooled`) and the report is the
    // caller's to queue. The job may have left the table.
    OutboundTransAction* finish_across(Job& job, Step& s, SpoolStore::Ticket& spooled);
    // Caller holds mu_: the course of a scale-across step that runs (or is
    // being removed) here, from the ledger, or, from an older spool without
    // its shares, waiting for every local cluster's. False when every share
    // has ended already (the caller finishes the step).
    bool recover_across(Step& s);
    // One word owed, sent to the first inbound schedd of its cluster.
    ScaleAcrossLedger::Sent send_owed(const ScaleAcrossLedger::Word& word);
    // A move owed (ScheddMove.cpp): sent again; Done once the target answered.
    ScaleAcrossLedger::Sent send_move(const ScaleAcrossLedger::Word& word);
    // Names this cluster and the job's id here in the job, by which the
    // target knows a move sent again (caller holds mu_).
    void name_move_sender(Job& job);
    // The jobs whose move is being sent now (mu_).
    std::set<std::string> moving_;
    // The jobs taken from other clusters' moves (made with the spool).
    std::unique_ptr<MoveArrivals> arrivals_;
};
