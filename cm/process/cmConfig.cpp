// The negotiator's configuration: start-up configuration, the values it keeps, and reconfiguration on SIGHUP.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "cm/limits/AuxClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/limits/UserRec.h"
#include "cm/process/cm.h"
#include "cm/limits/cmFairShare.h"
#include "cm/limits/cmFairShareHashtable.h"
#include "cm/base/cmTransactions.h"
#include "cm/torrix/cmZbMachine.h"
#include "cm/torrix/cmZbManager.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "config/Expression.h"
#include "config/QxClusterConfig.h"
#include "daemon/LocalMailer.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/FileDesc.h"
#include "thread/LockGuard.h"
#include "thread/SemaphoreConfig.h"
#include "thread/Thread.h"
#include "util/CString.h"

namespace {

// Differs from the plain machine form in its release line, which ends in two newlines, so a blank
// line separates one machine's trace from the next.
const LockTraceForm kCmMachinePara = {
    .request_write = " LOCK: Requested lock for cm_machine for machine {id} in {fn}\n",
    .grant_write = " LOCK: Acquired lock for cm_machine for machine {id} in {fn}\n",
    .release = " LOCK: Released lock for cm_machine for machine {id} in {fn}\n\n",
    .release_after = true,
};

// The machine lock with the configuration code's traces; `paragraph` ends
// the release line with an empty line.
class CmMachineLock : public WriteGuard {
public:
    // The machine's name fills {id} and `where` fills {fn} in the trace text. The guard locks in
    // its constructor, so the machine must outlive this object.
    CmMachineLock(cmMachine* m, const char* where, bool paragraph = false)
        : WriteGuard(m->lock(), where, paragraph ? kCmMachinePara : lock_forms::kCmMachine, m->name().c_str()) {}
};

// "serverpath" for write with the configuration code's traces.
class ServerpathLock : public WriteGuard {
public:
    ServerpathLock(cm* p, const char* where) : WriteGuard(p->serverpath.lock, where, lock_forms::kIndex, "serverpath") {}
};


// Takes the fair-share settings over, then recomputes the constants and logs
// them, as configuration and reconfiguration do. A reconfiguration that
// turns fair share off turns it off here too.
void fair_share_constants(const char* who) {
    // Without a cluster configuration nothing is changed, so the earlier settings and constants
    // stay in force.
    QxClusterConfig* cfg = QxConfig::this_cluster;
    if (cfg == nullptr) return;
    // The switch is handed over before the test below, because a configuration with fair share off
    // must still reach cmFairShare. Only the recomputation and its log lines are skipped in that
    // case.
    cmFairShare::configure(cfg->fair_share_on(), cfg->fair_share_interval(), cfg->fair_share_total_shares());
    if (!cfg->fair_share_on()) return;
    cmFairShare::calculateCpuPerShare(who);
    cmFairShare::calculateCnodeSecondsPerShare(who);
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", who,
             cmFairShare::number_of_processors.load(), cmFairShare::cpu_per_share.load());
    dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: number_of_ZB_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n", who,
             cmFairShare::number_of_ZB_cnodes.load(), cmFairShare::cnode_seconds_per_share.load());
}

}  // namespace

// The scale-across role of the cluster: 1 main, 2 local, 0 neither; the
// local cluster's name in `name`.
int cm::scaleAcrossRole(string* name) {
    // `name` is written only for role 2. For the other roles the caller's string keeps its
    // content, and a null `name` is accepted.
    QxClusterConfig* cfg = QxConfig::this_cluster;
    if (cfg == nullptr || !cfg->multicluster_configured()) return 0;
    QxCluster* c = QxCluster::thisCluster();
    // The reference that getMCluster returns is taken over, not added to, so leaving the function
    // gives it back. A missing cluster becomes an empty Ref and ends as role 0.
    Ref<QxMCluster> m = Ref<QxMCluster>::adopt(c ? c->getMCluster() : nullptr, "void cm::reconfig()");
    if (!m) return 0;
    int role = 0;
    // MAIN is tested first, so a cluster with both flags set counts as main.
    if (m->flagIsSet(QxMCluster::MAIN)) {
        role = 1;
    } else if (m->flagIsSet(QxMCluster::LOCAL)) {
        role = 2;
        if (name) *name = m->name;
    }
    return role;
}

int QxConfigCategories = 0;

// While this is false, applyProcessSettings returns before it touches the log file or the debug
// flags.
bool cm::configures_log = false;

// ---- the configuration the process starts with ---------------------------------------
int cm::loadConfiguration() {
    // Returns 0 when a configuration is in place and -1 when none could be allocated or read. A
    // second call finds processConfig_ set and does not read the files again, but it does apply
    // the settings again.
    if (processConfig_ == nullptr) {
        // A configuration that somebody else installed stays as it is.
        if (QxConfig::this_cluster != nullptr) return 0;
        processConfig_ = allocateConfig();
    }
    if (processConfig_ == nullptr) return -1;
    // The files are read only if the object holds no configuration yet. A re-read is the business
    // of reconfig, which calls reread instead.
    if (!processConfig_->config() && !processConfig_->read()) return -1;
    applyProcessSettings();
    return 0;
}

// Pushes the configuration that was read into the process: daemon settings first, then the
// machines' configured flags, the mail spool and last the log. Both start-up and reconfiguration
// come through here, so each step has to work when repeated.
void cm::applyProcessSettings() {
    // The shared pointer keeps this one configuration alive until the function ends, even if
    // processConfig_ takes on another meanwhile.
    std::shared_ptr<const ClusterConfig> c = processConfig_ ? processConfig_->config() : nullptr;
    if (!c) return;
    applySettings(Services::current().process->settingsOf(*c, processConfig_->masterConfig()));
    // A machine the configuration no longer names is no longer current.
    std::shared_ptr<const DaemonSettings> s = DaemonSettings::current();
    // Machines are only marked here, not removed. The settings must have been applied above, since
    // the names are checked against the current DaemonSettings. Machines that are still named are
    // left as they are.
    for (const string& name : Machine::machine_names())
        if (!s->is_configured(name.c_str()))
            if (Ref<Machine> m = cmMachine::find(name, "void cm::applyProcessSettings()")) m->set_configured(false);
    // The reservations' mails go where the master's do: MAIL_SPOOL, else COMM/mail.
    string spool;
    // An empty MAIL_SPOOL counts as not set. With COMM at /var/cm, for example, the spool becomes
    // /var/cm/mail.
    if (!c->macro("MAIL_SPOOL", spool) || spool.empty()) spool = c->get_string("COMM") + "/mail";
    LocalMailer::set_default_spool(spool);
    // The log: the configured file and debug flags.
    if (!configures_log) return;
    Ref<QxClusterConfig> cl = QxClusterConfig::hold_this_cluster("void cm::applyProcessSettings()");
    if (!cl) return;
    // Two words of flags: the first is combined with D_ALWAYS wherever it is used below, so
    // messages of that kind are logged whatever the configuration says.
    const unsigned* flags = cl->debug_flags(QxDaemon::Negotiator);
    string log;
    form_logfilename(log);
    // A new log is opened only when the path differs from the one in use. With the same path, or
    // with none, only the flags of the default printer are refreshed, so a reconfiguration does
    // not reopen an unchanged log.
    if (!log.empty() && log_path_ != log) {
        std::string error;
        Printer* p = Printer::openLog(log.c_str(), flags[0] | D_ALWAYS, flags[1], false, &error);
        if (p != nullptr) {
            // The path is recorded only after a successful open. After a failure log_path_ still
            // differs from the configured name, so the next reconfiguration tries again, and
            // own_printer_ is kept.
            log_path_ = log;
            delete own_printer_;
            own_printer_ = p;
        } else {
            dprintfx(D_ALWAYS, 0, "%s: Cannot open log file %s: %s\n", dprintf_command(), log.c_str(),
                     error.c_str());
        }
    } else if (Printer* p = Printer::defPrinter()) {
        p->set_debug_flags(flags[0] | D_ALWAYS, flags[1]);
    }
}

// ---- cm::config ------------------------------------------------------------------------
int cm::config() {
    static const char* const fn = "virtual void cm::config()";
    // The framework calls it holding the lock for read; it configures under the write lock.
    ConfigReadLockReleased give_up(fn);
    // Declared after give_up and therefore destroyed before it: the write lock is gone by the time
    // the caller's read lock is restored.
    ConfigWriteGuard config_lock(SemaphoreConfig::process_lock(), fn);
    // A failed read is logged but does not stop the start; the function goes on and returns 0.
    if (loadConfiguration() != 0)
        dprintfx(D_ALWAYS, 0, "%s: The configuration could not be read; built-in defaults apply.\n",
                 dprintf_command());
    {
        // The scope ends before the machine refresh, so the serverpath lock is not held while the
        // machines are gone through again below.
        ServerpathLock sp(this, "cm::config");
        UpdateQueuesGuard q("cm::config");
        init_params();
        // Comes after init_params, which has by then run reInit and cmInit on the configured
        // machines.
        fair_share_constants("cm::config");
        // A starting negotiator holds nothing of the floating resources; the
        // steps it finds running book their share again.
        if (QxCluster* c = QxCluster::thisCluster()) {
            // Cursor of the list walk; getFirstResource and getNextResource keep their position in
            // it.
            UiLink<QxResource>* rc = nullptr;
            for (QxResource* r = c->floating_resources.getFirstResource(rc); r; r = c->floating_resources.getNextResource(rc))
                r->releaseAll();
            // Published once after the loop, when each resource has been released, so no
            // half-released state is announced.
            c->publish_floating();
        }
    }
    Terse = 1;
    Silent = 1;

    // Machine refresh.
    HeldMachines machines = cmMachine::inNameOrder("virtual void cm::config()");
    for (cmMachine* m : machines) {
        if (!m->configured()) continue;
        CmMachineLock l(m, "cm::config");
        // max_steps_scheduled is the limit in force and max_jobs_scheduled the configured one.
        // Keeping the former apart lets reconfig compare the two and notice a change.
        m->max_steps_scheduled = m->max_jobs_scheduled;
        if (m->master_node_exclusive() != 0)
            m->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
        else
            m->clearFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
    }
    // Cloud server list: machines are only added here.
    {
        WriteGuard cloud(Cloudserverpath.lock, fn);
        UpdateQueuesGuard q("cm::config");
        for (cmMachine* m : machines) {
            // Only a provision value above zero puts a machine on the list. At start-up zero and
            // negative values are treated alike, whereas reconfig tells them apart.
            if (!m->configured() || m->get_provision_node() <= 0) continue;
            MachineWriteGuard ml(m, fn);
            // A false result means that the machine is already listed, which is no error.
            if (Cloudserverpath.do_enqueue(m, m))
                dprintfx(D_NEGOTIATE, 0, "Put Machine %s into cloud server list\n", m->name().c_str());
            else
                dprintfx(D_NEGOTIATE, 0, "Machine %s already in cloud server list.\n", m->name().c_str());
        }
    }
    machines.clear();
    // The framework records its own machine here; the runtime's does not call it.
    init_cm();

    logStartBanner();
    return 0;
}

// ---- the debug dumps -------------------------------------------------------------------
string cm::debug_dump_path(const char* name) {
    // Only the negotiator's own directories: a shared one such as /tmp lets
    // another user put a file or a link where the dump goes.
    if (QxClusterConfig* c = QxConfig::this_cluster) {
        // The log directory is preferred and the spool directory is the fallback. If neither is
        // configured the result is an empty string, which write_debug_dump takes as an order to
        // write nothing.
        string dir = c->log_directory();
        if (dir.empty()) dir = c->spool_directory();
        if (!dir.empty()) return dir + "/" + name;
    }
    return string();
}

// Writes the dump under a temporary name and then renames it into place, so a reader of the final
// name sees either the previous dump or the new file, not one being written.
void cm::write_debug_dump(const char* name, void (*writer)(const char*)) {
    // Tested before anything else, so without D_DUMPS neither a path is built nor a file created.
    if (!dprintf_flag_is_set(D_DUMPS, 0)) return;
    string final_path = debug_dump_path(name);
    if (final_path.empty()) {
        dprintfx(D_ALWAYS, 0, "%s: No log or spool directory is configured: %s is not written.\n", dprintf_command(), name);
        return;
    }
    // The temporary name is the final one with a suffix: CM.QxStep might be written as
    // CM.QxStep.a1B2c3. That keeps both in one directory, which matters because rename cannot
    // cross file systems.
    string tmpl = final_path;
    tmpl += ".XXXXXX";
    // mkstemp replaces the six X characters in place, so it needs a writable buffer. The extra
    // byte copies the terminating null.
    std::vector<char> tmp(tmpl.c_str(), tmpl.c_str() + tmpl.length() + 1);
    // mkstemp makes a new file (O_EXCL, mode 0600): no link is followed.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot create a temporary file for %s: %s\n", dprintf_command(),
                 final_path.c_str(), std::strerror(errno));
        return;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    // The writer is given the path, not the descriptor, which is why the descriptor is closed
    // first.
    writer(tmp.data());
    // The rename replaces the directory entry itself, even a link there.
    if (::rename(tmp.data(), final_path.c_str()) != 0) {
        dprintfx(D_ALWAYS, 0, "%s: Cannot replace %s: %s\n", dprintf_command(), final_path.c_str(),
                 std::strerror(errno));
        ::unlink(tmp.data());
    }
}

// ---- cm::init_params ---------------------------------------------------------------------
int cm::init_params() {
    // Takes the tunable parameters from the cluster configuration. It runs at start-up and again
    // at each reconfiguration, so objects such as the scheduler and the Torrix managers are made
    // only if they do not exist yet, while plain values are set anew.
    static const char* const fn = "virtual void cm::init_params()";
    // The variable can only switch the helper on. Any value other than 1, or no variable, leaves
    // qryhelper_enabled as it was.
    if (const char* env = ::getenv("QRYHELPER_ENABLED"))
        if (atoix(env) == 1) qryhelper_enabled = true;
    QxNetProcess::init_params();

    write_debug_dump("CM.QxReservation", [](const char* path) { print_cmReservation(path); });
    write_debug_dump("CM.QxStep", [](const char* path) { print_cmStep(const_cast<char*>(path)); });

    QxClusterConfig* c = QxConfig::this_cluster;
    // Returns 0 without a cluster configuration as well. The scheduler, the queue delays and
    // initialized_params_ are then left untouched.
    if (c == nullptr) return 0;

    // Read before the intervals below, because the rescan and parallel hold intervals are checked
    // against this minimum and their defaults are multiples of it.
    Min_CM_cycle_delay = c->min_cm_cycle_delay();
    dprintfx(D_QUEUES, 0, "Min_CM_cycle_delay = %d\n", Min_CM_cycle_delay);
    Max_CM_cycle_delay = c->max_cm_cycle_delay();
    dprintfx(D_QUEUES, 0, "Max_CM_cycle_delay = %d\n", Max_CM_cycle_delay);
    HoldandDefer::vm_image_algorithm = c->vm_image_algorithm();

    // The scheduler is chosen once. A different scheduler type in a later configuration has no
    // effect while the process runs, since steps and queues already depend on the existing object.
    if (scheduler == nullptr) {
        switch (c->scheduler_type()) {
        case Scheduler::API:
            external_scheduler = 1;
            scheduler = new API_scheduler();
            dprintfx(D_ALWAYS, 0, "The API scheduler will be used, the bitmap is currently %d bit long .n", 32);
            break;
        case Scheduler::BACKFILL: {
            external_scheduler = 0;
            scheduler = new Hard();
            JobStartPreemptCollection* jc = JobStartPreemptCollection::theInstance();
            // The collection is a single shared instance and has to be given the scheduler before
            // scheduler_init runs below.
            jc->scheduler = scheduler;
            dprintfx(D_ALWAYS, 0, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n",
                     32);
            break;
        }
        default:
            external_scheduler = 0;
            scheduler = new HoldandDefer();
            dprintfx(D_ALWAYS, 0, "The Hold_and_Defer scheduler will be used.\n");
            break;
        }
        // The API scheduler is left out of this initialization; the other two need it once, right
        // after they are made.
        if (scheduler->type() != Scheduler::API) scheduler->scheduler_init();
    }
    // Outside the creation block on purpose: this value follows each reconfiguration although the
    // scheduler object stays.
    scheduler->max_top_dogs = c->max_top_dogs();

    int rescan = c->rescan_queue_interval();
    // An interval shorter than the minimum cycle delay is replaced by three times that delay. With
    // a minimum of 60, a setting of 30 becomes 180, while 60 itself is accepted.
    if (rescan < Min_CM_cycle_delay) {
        dprintfx(D_ALWAYS, 0, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
                 rescan);
        rescan = 3 * Min_CM_cycle_delay;
    }
    rescan_queue_interval = rescan;
    dprintfx(D_QUEUES, 0, "CM Rescan Queue Interval = %d\n", rescan_queue_interval);

    int hold = c->parallel_hold_interval();
    // The same check with a factor of five: with a minimum of 60, an unset or smaller value
    // becomes 300.
    if (hold < Min_CM_cycle_delay) {
        hold = 5 * Min_CM_cycle_delay;
        dprintfx(D_ALWAYS, 0, "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n",
                 hold);
    }
    dprintfx(D_QUEUES, 0, "Negotiator Parallel Hold Interval = %d\n", hold);
    {
        // Each of the three queues has its own timer lock, held just for the change of the delay,
        // so no two of them are held together here.
        WriteGuard g(assignedqueue.timer_lock(), fn);
        assignedqueue.set_delay(hold);
    }
    int remove_completed = c->remove_completed_interval();
    dprintfx(D_QUEUES, 0, "CM Remove Completed Interval = %d\n", remove_completed);
    {
        WriteGuard g(inactivequeue.timer_lock(), fn);
        inactivequeue.set_delay(remove_completed);
    }
    int reject_defer = c->reject_defer_interval();
    dprintfx(D_QUEUES, 0, "CM Reject Defer Interval = %d\n", reject_defer);
    {
        WriteGuard g(rejectqueue.timer_lock(), fn);
        rejectqueue.set_delay(reject_defer);
    }
    loadavg_increment = c->loadavg_increment();
    dprintfx(D_QUEUES, 0, "CM Loadavg Increment = %f\n", loadavg_increment);

    setCycleTimers(c);

    if (!c->machprio_expr()) {
        dprintfx(D_ALWAYS, 0, "\"MACHPRIO\" expression not specified in config file\n");
        // The default ranks machines by falling load: a LoadAvg of 0.5 gives -0.5 and one of 2.5
        // gives -2.5, so the less loaded machine has the higher value. The shared pointer takes
        // ownership of the scanned expression, and if the scan fails nothing is installed.
        if (Expr* e = scan("MACHPRIO = 0 - (LoadAvg)")) c->set_machprio_expr(std::shared_ptr<const Expr>(e));
    }
    if (!c->sysprio_expr()) {
        dprintfx(D_ALWAYS, 0, "\"SYSPRIO\" expression not specified in config file\n");
        // With this default each step evaluates to the same system priority, 0.
        if (Expr* e = scan("SYSPRIO = 0")) c->set_sysprio_expr(std::shared_ptr<const Expr>(e));
    }

    // Machine completion.
    HeldMachines machines = cmMachine::inNameOrder(fn);
    for (cmMachine* m : machines) {
        // Machines that the configuration does not name are skipped, so their state is not
        // reinitialized.
        if (!m->configured()) continue;
        CmMachineLock l(m, "cm::init_params");
        m->reInit();
        string name = m->name();
        m->cmInit(name);
    }
    machines.clear();

    QxConfigCategories = 2;
    if (c->rqm_enabled()) {
        max_steps_running_per_machine = 64;
        dprintfx(D_QUEUES, 0, "RQM(init_params): max_steps_running_per_machine is being set to %d.\n", 64);
    }

    if (c->torrix_enabled()) {
        // The Torrix objects are made once and live as long as the process;
        // the bridge log works without them.
        if (zbManager == nullptr) {
            zbManager = new cmZbManager(true, c->snapshot()->get_string("TORRIX_LIBRARY").c_str());
            zbMachine = new cmZbMachine("zb_machine.lock");
            zbQueryMachine = new cmZbMachine("zb_query_machine.lock");
            zbPartitionManager = new cmZbPartitionManager(zbMachine);
            zbManager->initializeZb(zbMachine);
        }
        cleanZbPartitions.update_interval(600000);
        // A negative bridgeLogFd means that no log thread is running. A start that failed is thus
        // tried again at the next reconfiguration, and a running one is not started twice.
        if (bridgeLogFd < 0 && dprintf_flag_is_set(D_QUEUES, 0)) startBridgeLog();
        if (c->torrix_active() && bridgeLogFd >= 0) {
            // The more detailed flag wins: 4 if it is set, otherwise 3 with D_QUEUES and 0 with
            // neither.
            int verbosity = dprintf_flag_is_set(0, 0x100) ? 4 : (dprintf_flag_is_set(D_QUEUES, 0) ? 3 : 0);
            Services::current().partitions->setSayMessageParams(bridgeStream, verbosity);
        }
    }
    // Set only here at the end, after the parameters have been taken over.
    initialized_params_ = true;
    return 0;
}

// Builds the path for bridge messages: the bridge library prints to bridgeStream, the stream
// writes into the pipe, and zbBridgeLogThread is given the read end. Each stage is kept in a
// member, so a retry after a failure resumes with what already exists.
void cm::startBridgeLog() {
    static const char* const fn = "virtual void cm::init_params()";
    if (bridgePipeRead == nullptr || bridgePipeWrite == nullptr) {
        int ends[2];
        // The close-on-exec flag keeps child processes from inheriting the ends. An inherited
        // write end would stay open and hold back end-of-file from the reader.
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            dprintfx(D_ALWAYS, 0, "%s: Can not create pipe for bridge API, rc=%d\n", fn, errno);
            bridgePipeRead = nullptr;
            return;
        }
        bridgePipeRead = new FileDesc(ends[0]);
        bridgePipeWrite = new FileDesc(ends[1]);
    }
    if (bridgeStream == nullptr) {
        // The stream and bridgePipeWrite share one descriptor, so closing either of them closes it
        // for both.
        bridgeStream = ::fdopen(bridgePipeWrite->fd(), "w");
        if (bridgeStream == nullptr) {
            char text[128];
            // Saved at once, because the calls that follow may change errno.
            int err = errno;
            dprintfx(D_ALWAYS, 0, "%s: fdopen failed for fd=%d, errno=%d [%s]\n", fn, bridgePipeWrite->fd(), err,
                     strerror_r(err, text, sizeof text));
            return;
        }
    }
    int rc = Thread::start(Thread::default_attrs, &cm::zbBridgeLogThread, this, bridgePipeRead, 0,
                           "cm::zbBridgeLogThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Can not start new thread to log bridge API messages. rc = %d\n", rc);
        bridgeLogFd = -1;
    } else {
        // Set only when the thread has started. init_params hands the stream to the bridge library
        // only if this is not negative, so the library does not fill a pipe that nobody reads.
        bridgeLogFd = bridgePipeWrite->fd();
    }
}

// ---- SIGHUP -------------------------------------------------------------------------------
void cm::setReconfigFlag(bool value) {
    static const char* const fn = "void cm::setReconfigFlag(bool)";
    // The flag is set and read by different threads, so both accessors go through
    // reconfigFlagLock.
    WriteGuard g(reconfigFlagLock, fn);
    reconfig_pending = value;
}

bool cm::needsReconfig() {
    static const char* const fn = "bool cm::needsReconfig()";
    ReadGuard g(reconfigFlagLock, fn);
    return reconfig_pending;
}

// Runs a requested reconfiguration at a point the dispatch thread chooses. The result tells
// whether one was carried out.
bool cm::performPendingReconfig() {
    static const char* const fn = "bool cm::performPendingReconfig()";
    if (!needsReconfig()) return false;
    dprintfx(D_NEGOTIATE, 0, "Reconfig is pending, perform the reconfig in the dispatch thread.\n");
    {
        // reconfig needs the configuration lock for write and must not be entered with it held.
        // The caller's read lock is given up for just this block and restored at its end.
        ConfigReadLockReleased released(fn);
        reconfig();
    }
    setReconfigFlag(false);
    return true;
}

// ---- cm::reconfig ---------------------------------------------------------------------------
void cm::reconfig() {
    static const char* const fn = "void cm::reconfig()";
    // A thread that still held the read lock would wait for itself at the write lock in the next
    // line, so the rule is checked first.
    QX_REQUIRE_NOT_HELD(kRankConfiguration, fn);
    ConfigWriteGuard config_lock(SemaphoreConfig::process_lock(), fn);
    // The runtime's re-read: the files the process was started with.
    if (processConfig_ != nullptr && processConfig_->reread()) applyProcessSettings();

    ServerpathLock sp(this, "cm::reconfig");
    UpdateQueuesGuard q("cm::reconfig");
    QxClusterConfig* c = QxConfig::this_cluster;
    bool fair_share = c != nullptr && c->fair_share_on();
    // Brings the stored records up to date before fair_share_constants recomputes the per-share
    // values further down.
    if (fair_share && fairShareTable) fairShareTable->update_ALL(fn);

    string old_cluster_name;
    bool was_local = scaleAcrossRole(&old_cluster_name) == 2;
    int old_dstg = c ? c->dstg_time() : 0;

    dprintfx(D_ALWAYS, 0, "Re reading config file\n");
    init_params();

    // 9. A changed scale-across role is told to the main cluster.
    int role = scaleAcrossRole(nullptr);
    // The main cluster does not report to itself; only a local cluster, or one without a role,
    // goes on.
    if (role != 1) {
        bool is_local = role == 2;
        QxCluster* cl = QxCluster::thisCluster();
        Ref<QxMCluster> main = Ref<QxMCluster>::adopt(cl ? cl->getMainCluster() : nullptr, fn);
        if (is_local != was_local && main) {
            OutboundTransAction* t = nullptr;
            if (is_local)
                t = new LocalCMResetOutboundTransaction(string(""));
            else
                t = new LocalCMShutdownOutboundTransaction(nullptr, old_cluster_name);
            // The transaction belongs to this function until it is queued. Without a host name or
            // a known machine there is no receiver, and it is deleted instead.
            Ref<Machine> target = main->cm_host.empty() ? Ref<Machine>() : cmMachine::get(main->cm_host, fn);
            if (target)
                target->queueTransaction(DaemonKind::Negotiator, t);
            else
                delete t;
        }
    }

    fair_share_constants("cm::reconfig");
    // Released here so that the record and machine steps run without it. The configuration lock
    // and the queue guard stay held until the end.
    sp.unlock();

    reconfig_records();

    // 15. Machines.
    HeldMachines machines = cmMachine::inNameOrder(fn);
    // Both lists are only filled in the loop below and worked off after it, so machine_down and
    // schedd_down run without the cloud list lock.
    std::vector<cmMachine*> gone;
    std::vector<cmMachine*> fenced;
    bool configured_only = c != nullptr && c->configured_machines_only();
    {
        WriteGuard cloud(Cloudserverpath.lock, fn);
        for (cmMachine* m : machines) {
            CmMachineLock l(m, "cm::reconfig", true);
            // Applies to machines known only because their daemon made contact, once the
            // configuration admits none but configured ones.
            if (configured_only && m->flagSet(cmMachine::DAEMON_CONTACT) && !m->configured()) {
                // Cleared so that a later reconfiguration does not take the same machine down
                // again unless it has made contact anew.
                m->clearFlag(cmMachine::DAEMON_CONTACT);
                gone.push_back(m);
            }
            if (m->fenced) fenced.push_back(m);
            int old_limit = m->max_steps_scheduled;
            m->max_steps_scheduled = m->max_jobs_scheduled;
            int now_limit = m->max_steps_scheduled;
            // A negative limit means no limit. Steps can have been held back only under a real old
            // limit, and they can go ahead only if the new one leaves room. With an old limit of
            // 10 and 15 steps scheduled, a new limit of 20 causes a rescan and one of 12 does not.
            if (old_limit >= 0 && now_limit != old_limit &&
                (now_limit < 0 || now_limit > m->steps_scheduled.getReal())) {
                dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for schedd %s\n", m->name().c_str());
                m->schedd_steppath.scan(&cm::set_rescan_on, nullptr, nullptr);
            }
            bool exclusive = m->master_node_exclusive() != 0;
            if (exclusive != m->flagSet(cmMachine::MASTER_NODE_EXCLUSIVE)) {
                // Deferrals recorded under the former exclusivity setting no longer tell whether a
                // class can run here, so they are cleared when the setting flips.
                reset_class_deferrals(m);
                if (exclusive)
                    m->setFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
                else
                    m->clearFlag(cmMachine::MASTER_NODE_EXCLUSIVE);
            }
            // Three cases: 1 or more puts the machine on the list, 0 takes it off, and a negative
            // value leaves the list as it is.
            int provision = m->get_provision_node();
            if (provision >= 1) {
                if (Cloudserverpath.do_enqueue(m, m))
                    dprintfx(D_NEGOTIATE, 0, "Put Machine %s into cloud server list\n", m->name().c_str());
            } else if (provision == 0) {
                if (Cloudserverpath.do_dequeue(m))
                    dprintfx(D_NEGOTIATE, 0, "Delete Machine %s from cloud server list\n", m->name().c_str());
            }
        }
    }
    for (cmMachine* m : gone) {
        CmMachineLock l(m, "cm::reconfig", true);
        m->machine_down();
    }
    for (cmMachine* m : fenced) {
        if (!m->flagSet(cmMachine::SCHEDD_UP)) continue;
        CmMachineLock l(m, "cm::reconfig", true);
        m->schedd_down();
    }
    machines.clear();

    // 18. The API scheduler's assigned steps give up their processors.
    if (external_scheduler) {
        // The steps are gathered first because dequeue_step and enqueue_step change queues, which
        // must not happen in the middle of a scan. The references keep the steps alive in between.
        std::vector<Ref<Context>> assigned;
        assignedqueue.scan(&insert_context, &assigned, nullptr);
        for (Ref<Context>& entry : assigned) {
            // Moved out of the vector so that each step is let go after its turn. It is declared
            // before the write guard, so the lock is released before the reference is dropped.
            Ref<Context> held = std::move(entry);
            auto* s = static_cast<cmStep*>(held.get());
            StepWriteGuard g(s, fn, __LINE__);
            dequeue_step(s);
            enqueue_step(s);
            mark_rescan(s);
        }
    }

    // 19. System priorities.
    {
        // Held for read over the evaluation loop too, because the vector holds plain pointers and
        // the tree must not change under them.
        ReadGuard g(global_steppath.lock, fn);
        SimpleVector<cmStep*> all(0, 5);
        BTreeManager<cmStep, string>::PathVector pv(0, 5);
        global_steppath.do_scan(
            pv,
            [](cmStep* s, void* v, void*) { static_cast<SimpleVector<cmStep*>*>(v)->insert(s); }, &all, nullptr);
        for (int i = 0; i < all.size(); ++i) {
            cmStep* s = all[i];
            Ref<cmStep> held(s, fn);
            StepWriteGuard sg(s, fn, __LINE__);
            // The queued sysprio stays the key of the trees the step is in;
            // only the evaluated value is refreshed.
            evaluate_sysprio(s, false);
        }
    }

    // 20. Data staging changed to AT_SUBMIT.
    int new_dstg = c ? c->dstg_time() : 0;
    if (old_dstg == 0 && new_dstg == 1) {
        DstgSchedHelper* h = DstgSchedHelper::me();
        dprintfx(D_QUEUES, 0,
                 "DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = %d\n",
                 h->countOfSchedWindows());
        h->removeAllSchedWindows();
    }

    q.unlock();
    config_lock.unlock();
}


// ---- records (reconfiguration steps 12 to 14) ---------------------------------------------
namespace {

// Falls back from the named stanza to "default". If both are missing the process aborts, so
// callers may use the result without a check.
StanzaRef stanza_or_default(const char* name, StanzaKind kind, const char* what) {
    StanzaRef s = QxConfig::find_stanza(name, static_cast<int>(kind), "void cm::reconfig()");
    if (!s) s = QxConfig::get_stanza("default", static_cast<int>(kind), "void cm::reconfig()");
    if (!s) {
        dprintfx(D_ALWAYS, 0, "cm::reconfig: %s stanza is NULL.\n", what);
        abort();
    }
    return s;
}

// Copies the record pointers out of the tree so that callers can go through them several times
// without a scan. The tree still owns the records.
std::vector<AuxClassRec*> aux_records(BTreeManager<AuxClassRec, char>& tree) {
    std::vector<AuxClassRec*> out;
    tree.scan([](AuxClassRec* r, void* v, void*) { static_cast<std::vector<AuxClassRec*>*>(v)->push_back(r); }, &out,
              nullptr);
    return out;
}

// Marks every idle step of the records' queued trees for a rescan.
void rescan_records(cm* p, const std::vector<AuxClassRec*>& recs) {
    static const char* const fn = "static void cm::set_rescan_on(cmStep*, void*, void*)";
    for (AuxClassRec* r : recs) {
        // Collected first, so that the step locks are taken after the scan has finished.
        std::vector<cmStep*> steps;
        r->queued_queue.scan([](cmStep* s, void* v, void*) { static_cast<std::vector<cmStep*>*>(v)->push_back(s); },
                             &steps, nullptr);
        for (cmStep* s : steps) {
            StepWriteGuard g(s, fn, __LINE__);
            // The state is read under the step's write lock, so it cannot change before the mark
            // is set. Steps in other states are not waiting to be scheduled and are passed over.
            if (s->state == Step::IDLE) {
                dprintfx(D_NEGOTIATE, 0, "Rescan needed for step %s\n", s->id.c_str());
                p->mark_rescan(s);
            }
        }
    }
}

// True if steps held back by the old limit may now run; a negative limit means none. For 5 running
// steps, a change from 5 to 8 or to -1 counts, and one from 10 to 4 does not. From 10 to 7 also
// counts, since there is room for two more.
bool raised(int old_limit, int new_limit, int running) {
    return old_limit >= 0 && new_limit != old_limit && (new_limit < 0 || new_limit > running);
}

}  // namespace

void cm::reconfig_records() {
    QxClusterConfig* c = QxConfig::this_cluster;
    bool fair_share = c != nullptr && c->fair_share_on();
    for (UserRec* u = userpath.locate_first(); u; u = userpath.locate_next()) {
        // Despite its name this is the old limit, not a count. It must be read before
        // reconfigLimits overwrites maxjobs.
        int old_running = u->maxjobs;
        StanzaRef s = stanza_or_default(u->name, StanzaKind::User, "User");
        u->reconfigLimits(*s, UserRec::kind(), fair_share);
        std::vector<AuxClassRec*> recs = aux_records(u->uclass_tree);
        for (AuxClassRec* r : recs) {
            StanzaRef cs = stanza_or_default(r->className(), StanzaKind::Class, "Class");
            // The limits of a user within a class come from the class stanza: the user's own
            // substanza if there is one, otherwise the "default" substanza of that class.
            StanzaRef us = cs->find_substanza(u->name, StanzaKind::UserSubstanza, "void cm::reconfig()");
            if (!us) us = cs->get_substanza("default", StanzaKind::UserSubstanza, "void cm::reconfig()");
            if (!us) {
                dprintfx(D_ALWAYS, 0, "cm::reconfig: User substanza is NULL.\n");
                abort();
            }
            r->max_steps_queued = us->get_int("max_steps_queued");
            r->max_steps_idle = us->get_int("max_steps_idle");
            r->maxjobs = us->get_int("maxjobs");
            r->max_total_tasks = us->get_int("max_total_tasks");
            dprintfx(D_QUEUES, 0,
                     "reconfig:: AuxClassRec user %s class %s, max_steps_queued=%d, max_steps_idle=%d, "
                     "max_steps_running=%d, max_total_tasks=%d\n",
                     u->name, r->className(), r->max_steps_queued, r->max_steps_idle, r->maxjobs, r->max_total_tasks);
            // Checked again only for records marked as at their limit, and after the new values
            // are in place, since a higher limit may have made room.
            if (r->at_limit) r->check_maxqueued();
        }
        // Follows the loop above, so the class records already carry their new limits when the
        // steps are marked.
        if (raised(old_running, u->maxjobs, u->steps_running.getReal())) {
            dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for user %s\n", u->name);
            rescan_records(this, recs);
        }
        if ((u->flags & UserRec::AT_LIMIT) != 0) u->check_maxqueued_user();
    }
    for (GroupRec* g = grouppath.locate_first(); g; g = grouppath.locate_next()) {
        int old_running = g->maxjobs;
        StanzaRef s = stanza_or_default(g->name, StanzaKind::Group, "Group");
        g->reconfigLimits(*s, GroupRec::kind(), fair_share);
        if (raised(old_running, g->maxjobs, g->steps_running.getReal())) {
            dprintfx(D_NEGOTIATE, 0, "Rescanning all steps for group %s\n", g->name);
            // The records are fetched only when needed here, because groups have no limits per
            // class to refresh, unlike users.
            rescan_records(this, aux_records(g->gclass_tree));
        }
        if ((g->flags & GroupRec::AT_LIMIT) != 0) g->check_maxqueued_group();
    }
    classpath.scan(&ClassRec::reconfig, nullptr, nullptr);
    // Rules may name classes without a record yet: made now that the walk is over.
    WriteGuard cp(classpath.lock, "void cm::reconfig_records()");
    ClassRec::resolvePendingTargets();
}

// Makes the classes of a machine eligible again by dropping the deferred mark together with its
// stamp and count. reconfig calls it with the machine's write lock held.
void cm::reset_class_deferrals(cmMachine* m) {
    m->run_classes.do_scan(
        [](RunClassRec* r, void*, void*) {
            // Only the DEFERRED bit is removed; the other flags of the class record stay.
            r->flags &= ~RunClassRec::DEFERRED;
            r->defer_stamp = 0;
            r->defer_count = 0;
        },
        nullptr, nullptr);
}
