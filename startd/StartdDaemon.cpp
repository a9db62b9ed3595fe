// The startd: configuration, listeners, starting and ending steps, machine reports.
#include "startd/StartdDaemon.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "config/QxConfig.h"
#include "daemon/CMnotifyDaemonIn.h"
#include "daemon/CommandDriver.h"
#include "daemon/DaemonSettings.h"
#include "daemon/StandinStart.h"
#include "job/machine/QxMachine.h"
#include "job/machine/Resource.h"
#include "job/model/ModelFactory.h"
#include "job/step/Job.h"
#include "job/step/Node.h"
#include "job/step/Step.h"
#include "job/step/Task.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "startd/JobEnvironment.h"
#include "startd/StartdAdapters.h"
#include "startd/StartdCkpt.h"
#include "startd/RunJournal.h"
#include "startd/StartdTransactions.h"
#include "util/CString.h"

StartdDaemon* StartdDaemon::the_startd_ = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> split(const std::string& text, const char* seps) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(seps, pos);
        if (end == std::string::npos) end = text.size();
        if (end > pos) out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Seconds to milliseconds, saturated; <= 0 stays "none".
// The task instances of `node` on a machine (`instances` of the node there)
// whose own requests name `name`.
int64_t task_instances(Node& node, const string& name, int instances) {
    int64_t n = 0;
    UiLink<Task>* tc = nullptr;
    for (Task* t = node.tasks.next(tc); t; t = node.tasks.next(tc)) {
        UiLink<QxResourceReq>* c = nullptr;
        for (QxResourceReq* r = t->resource_reqs.next(c); r; r = t->resource_reqs.next(c))
            if (strcasecmpx(r->name.c_str(), name.c_str()) == 0) n += int64_t{t->num_tasks} * instances;
    }
    return n;
}

int64_t limit_ms(int64_t seconds) {
    if (seconds <= 0) return -1;
    return seconds > INT64_MAX / 1000 ? INT64_MAX : seconds * 1000;
}

// The umask the job was submitted with (octal text); a job that carries
// none gets 022.
mode_t job_umask(const string& text) {
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 8);
    if (text.empty() || end == nullptr || *end != '\0' || v < 0 || v > 0777) return 022;
    return static_cast<mode_t>(v);
}

}  // namespace

StartdDaemon::StartdDaemon() {
    if (the_startd_ == nullptr) the_startd_ = this;
}

StartdDaemon::~StartdDaemon() {
    {
        std::lock_guard<std::mutex> g(report_mu_);
        stop_reports_ = true;
    }
    report_cv_.notify_all();
    if (report_thread_.joinable()) report_thread_.join();
    stopListening();
    runner_.reset();
    sim_.reset();
    for (const std::string& n : simulated_names_) ::unlink(local_daemon_socket(comm_dir_, DaemonKind::Startd, n).c_str());
    if (the_startd_ == this) the_startd_ = nullptr;
}

int StartdDaemon::initialize(int argc, char** argv) {
    int rc = QxNetProcess::initialize(argc, argv);
    const auto own = [this](const std::string& option, const char* value) {
        if (option == "-M") {
            simulated_names_ = split(value, ", ");
            simulated_given_ = true;
        } else if (option == "-u") {
            report_interval_s_ = std::atoi(value);
        } else {
            return false;
        }
        return true;
    };
    if (!read_standin_arguments(argc, argv, myName(),
                                "Usage: Quorx_startd [-f] [-d] [-C dir] [-c commdir] [-n name] [-M names] [-u seconds]",
                                {"-f", "-d"}, own_name_, own))
        return -1;
    // -d: the master was started drained (qxctl start drained), so no step
    // starts here until a resume.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i] ? argv[i] : "";
        if (a == "-d")
            drained_ = true;
        else if (a == "-n" || a == "-c" || a == "-C" || a == "-M" || a == "-u")
            ++i;
    }
    register_model_allocators();
    commandTable().set(kStartStepOrder, "StartStep", CommandDriver<StartStepInbound>::run);
    commandTable().set(kKillStepOrder, "KillStep", CommandDriver<KillStepInbound>::run);
    commandTable().set(kSuspendStepOrder, "SuspendStep", CommandDriver<SuspendStepInbound>::run);
    // Their answer is their handler's last act.
    answerWithEndFor({kStartStepOrder, kKillStepOrder, kSuspendStepOrder});
    commandTable().set(kModifyJob, "ModifyJob", CommandDriver<ModifyRunInbound>::run);
    commandTable().set(kQueryRqmStat, "QueryRqmStat", CommandDriver<QueryRqmStatInbound>::run, CommandAccess::User);
    commandTable().set(kStepLimit, "StepLimitCmd", CommandDriver<StepLimitInbound>::run);
    commandTable().set(kVerifyJobs, "VerifyJobs", CommandDriver<VerifyJobsInbound>::run);
    commandTable().set(kDrainStartd, "Drain", CommandDriver<DrainStartdInbound>::run, CommandAccess::Daemon,
                       DaemonKind::Master);
    commandTable().set(kResumeStartd, "Resume", CommandDriver<ResumeStartdInbound>::run);
    commandTable().set(kDrainClass, "DrainClass", CommandDriver<DrainClassInbound>::run, CommandAccess::Daemon,
                       DaemonKind::Master);
    commandTable().set(kResumeClass, "ResumeClass", CommandDriver<ResumeClassInbound>::run, CommandAccess::Daemon,
                       DaemonKind::Master);
    commandTable().set(kFlushStartd, "Flush", CommandDriver<FlushStartdInbound>::run);
    commandTable().set(kCkptStepOrder, "CkptStep", CommandDriver<CkptStepInbound>::run, CommandAccess::Daemon,
                       DaemonKind::Schedd);
    commandTable().set(kCkptUpdate, "CkptUpdate", CommandDriver<CkptUpdateInbound>::run, CommandAccess::Daemon,
                       DaemonKind::Master);
    commandTable().set(CMnotifyDaemonIn::kNumber, "CMnotify", CommandDriver<CMnotifyDaemonIn>::run,
                       CommandAccess::Daemon, DaemonKind::Master);
    commandTable().set(RESDnotifyDaemonIn::kNumber, "RESDnotify", CommandDriver<RESDnotifyDaemonIn>::run,
                       CommandAccess::Daemon, DaemonKind::Master);
    commandTable().set(RegMgrnotifyDaemonIn::kNumber, "RegMgrNotify", CommandDriver<RegMgrnotifyDaemonIn>::run,
                       CommandAccess::Daemon, DaemonKind::Master);
    return rc;
}

bool StartdDaemon::load_configuration() {
    std::shared_ptr<const ClusterConfig> cfg =
        load_standin_configuration(*this, "STARTD_LOG", "STARTD_DEBUG", own_name_, comm_dir_);
    if (!cfg) return false;
    std::shared_ptr<const DaemonSettings> s = DaemonSettings::current();
    execute_dir_ = cfg->get_string("EXECUTE").c_str();
    torrix_library_ = cfg->get_bool("TORRIX_ENABLED") ? cfg->get_string("TORRIX_LIBRARY").c_str() : "";
    if (execute_dir_.empty()) execute_dir_ = comm_dir_;
    port_ = s->port(DaemonKind::Startd);
    if (report_interval_s_ <= 0) report_interval_s_ = report_interval_seconds(*cfg);
    unix_path_ = local_daemon_socket(comm_dir_, DaemonKind::Startd, own_name_);
    journal_path_ = execute_dir_ + "/startd." + own_name_ + ".runs";
    keeper_prefix_ = execute_dir_ + "/startd." + own_name_ + ".end.";
    // Without -M, the startd stands for the machines whose stanza names this
    // host as their startd_host: that is how the master starts a simulator.
    if (!simulated_given_) {
        simulated_names_.clear();
        for (const string& name : cfg->stanza_names(StanzaKind::Machine)) {
            if (name == "default" || name == own_name_.c_str()) continue;
            StanzaRef st = cfg->find_stanza(name.c_str(), StanzaKind::Machine, "StartdDaemon::load_configuration");
            if (st && st->has_field("startd_host") && st->get_string("startd_host") == own_name_.c_str())
                simulated_names_.push_back(name.c_str());
        }
    }

    // Given values from the machine stanza: ConsumableCpus(n) and
    // ConsumableMemory(n mb) stand for the host's readings.
    std::vector<std::string> names{own_name_};
    names.insert(names.end(), simulated_names_.begin(), simulated_names_.end());
    machines_.clear();
    for (size_t i = 0; i < names.size(); ++i) {
        StartdMachine m;
        m.name = names[i];
        m.simulated = i > 0;
        StanzaRef st_ref = cfg->find_stanza(m.name.c_str(), StanzaKind::Machine, "StartdDaemon::load_configuration");
        if (st_ref) {
            for (const ConsumableResource& r : st_ref->get_resources("resources")) {
                if (r.all) continue;
                if (r.name == "ConsumableCpus" && r.value > 0 && r.value <= 1 << 20) m.cpus = static_cast<int>(r.value);
                if (r.name == "ConsumableMemory" && r.value > 0) m.memory_mb = r.value;
            }
        } else if (m.simulated) {
            dprintfx(D_ALWAYS, 0, "%s: simulated machine %s has no machine stanza\n", myName(), m.name.c_str());
        }
        machines_.push_back(m);
    }
    return true;
}

int StartdDaemon::config() {
    if (!load_configuration()) return -1;
    runner_ = std::make_unique<TaskRunner>([this](int64_t h, const TaskResult& r) { task_ended(h, r); });
    if (!torrix_) torrix_ = std::make_unique<TorrixJobs>(torrix_library_);
    sim_ = std::make_unique<SimulatedMachines>(
        [this](const std::string& k, int ws, bool limit) { simulated_ended(k, ws, limit); });
    dprintfx(D_ALWAYS, 0, "%s: standing for %d machine(s), first %s; execute directory %s\n", myName(),
             static_cast<int>(machines_.size()), own_name_.c_str(), execute_dir_.c_str());
    if (drained()) dprintfx(D_ALWAYS, 0, "%s: started drained; no step starts until resumed\n", myName());
    return 0;
}

void StartdDaemon::link_simulated() {
    for (const std::string& n : simulated_names_) {
        std::string link = local_daemon_socket(comm_dir_, DaemonKind::Startd, n);
        ::unlink(link.c_str());
        if (::symlink(unix_path_.c_str(), link.c_str()) != 0)
            dprintfx(D_ALWAYS, 0, "%s: cannot link %s: %s\n", myName(), link.c_str(), std::strerror(errno));
    }
}

int StartdDaemon::startThreads() {
    // The journal's runs are back before any order is taken, so an order
    // sent again finds the run it started.
    recover_runs();
    int rc = 0;
    if (startStreamConnectionThread() < 0) rc = -1;
    if (startUnixConnectionThread() < 0) rc = -1;
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "%s: cannot listen; ending.\n", myName());
        request_exit(1);
        return rc;
    }
    link_simulated();
    report_thread_ = std::thread([this] { report_loop(); });
    dprintfx(D_ALWAYS, 0, "%s: listening on port %d and %s\n", myName(), streamListener().port, unix_path_.c_str());
    return 0;
}

void StartdDaemon::handleSighup() { reread_standin_configuration(*this); }

void StartdDaemon::shutdown() {
    {
        std::lock_guard<std::mutex> g(report_mu_);
        stop_reports_ = true;
    }
    report_cv_.notify_all();
    for (const StartdMachine& m : machines_) {
        (void)m;
        queueCollector(new StartdInfoOutbound(kStartdShutdown, nullptr));
    }
    // The shutdown reports go out before the queues close.
    for (int i = 0; i < 100; ++i) {
        const string active = activeCentralManager();
        Machine* cm = active.empty() ? nullptr : Machine::find_machine(active.c_str());
        int pending = 0;
        if (cm) {
            if (MachineQueue* q = cm->queue(DaemonKind::Collector)) pending = q->pending();
            cm->rel_ref("StartdDaemon::shutdown");
        }
        if (pending == 0) break;
        ::usleep(20 * 1000);
    }
    // Stopped while its master stays, the startd is being restarted: the
    // tasks run on in the journal for the next one to re-adopt. With the
    // cluster stopping (or no master at all) they end with the startd.
    const int left = runner_ ? runner_->running() : 0;
    if (runner_ && left > 0 && master_stays()) {
        runner_->leave_running();
        dprintfx(D_ALWAYS, 0, "%s: shutting down; %d task(s) left running for the next startd\n", myName(), left);
    } else if (runner_ && left > 0) {
        // The tasks die with the startd: the next one reports them vacated,
        // so their schedd queues them again rather than recording an end
        // nobody saw.
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto& [k, r] : runs_)
                if (!r.simulated) r.vacated = r.terminated = true;
        }
        save_journal();
        dprintfx(D_ALWAYS, 0, "%s: shutting down; %d task(s) end with it and are vacated\n", myName(), left);
    } else {
        dprintfx(D_ALWAYS, 0, "%s: shutting down\n", myName());
    }
    QxNetProcess::shutdown();
}

const StartdMachine* StartdDaemon::machine(const std::string& name) const {
    for (const StartdMachine& m : machines_)
        if (m.name == name) return &m;
    return nullptr;
}

int StartdDaemon::tasksOn(Step& step, const std::string& machine) {
    int n = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* node = step.nodes.next(nc); node != nullptr; node = step.nodes.next(nc)) {
        // Each instance of the node on the machine runs every task its tasks_per_node asks.
        int per_instance = 0;
        UiLink<Task>* tc = nullptr;
        for (Task* t = node->tasks.next(tc); t != nullptr; t = node->tasks.next(tc))
            if (t->num_tasks > 0 && per_instance < 4096) per_instance += t->num_tasks;
        if (per_instance < 1) per_instance = 1;
        UiLink<NodeMachineUsage>* mc = nullptr;
        for (NodeMachineUsage* u = node->machines.next(mc); u != nullptr; u = node->machines.next(mc))
            if (u->machine_name == machine.c_str() && u->count() > 0 && n < 4096)
                n += static_cast<int>(std::min<int64_t>(4096, int64_t{u->count()} * per_instance));
    }
    return n > 0 ? (n < 4096 ? n : 4096) : 1;
}

bool StartdDaemon::startStep(Job& job, Step& step, const std::string& machine_name, std::string& error,
                             bool* job_fault) {
    if (job_fault) *job_fault = false;
    const StartdMachine* m = machine(machine_name);
    if (m == nullptr) {
        error = "no such machine here";
        return false;
    }
    if (flushed()) {
        error = "the machine is flushed";
        return false;
    }
    if (drained()) {
        error = "the machine is drained";
        return false;
    }
    std::string k = key(step.id.c_str(), machine_name);
    {
        std::lock_guard<std::mutex> g(mu_);
        // An order sent again (its answer was lost, or a restarted schedd
        // resumes the start) finds the run it asked for: it is not started
        // twice. A run being stopped is an earlier course's.
        auto r = runs_.find(k);
        if (r != runs_.end() && r->second.terminated) {
            error = "the step runs here already";
            return false;
        }
        if (r != runs_.end() || unreported_.count(k)) {
            dprintfx(D_ALWAYS, 0, "Step %s on %s was started already; the order is answered as done\n",
                     step.id.c_str(), machine_name.c_str());
            if (r == runs_.end()) unreported_[k].resend_at = Clock::now();
            return true;
        }
    }
    StepRun run;
    run.step_id = step.id.c_str();
    run.machine = machine_name;
    run.schedd_host = job.schedd_host.c_str();
    run.simulated = m->simulated;
    StepVars* vars = step.stepVars();
    if (vars != nullptr) run.job_class = vars->job_class.c_str();
    UiLink<Node>* nc = nullptr;
    for (Node* node = step.nodes.next(nc); node != nullptr; node = step.nodes.next(nc)) {
        UiLink<NodeMachineUsage>* mc = nullptr;
        for (NodeMachineUsage* u = node->machines.next(mc); u != nullptr; u = node->machines.next(mc))
            if (u->machine_name == machine_name.c_str())
                for (const auto& [name, amount] : node->resourcesOnMachine(u->count())) {
                    run.resources.emplace_back(name.c_str(), amount);
                    run.task_instances.emplace_back(name.c_str(), task_instances(*node, name, u->count()));
                }
    }
    const int64_t now_ms = run_journal::now_ms();
    if (vars != nullptr) {
        run.hard_limit_s = vars->wall_clock_limit.hard;
        run.soft_limit_s = vars->wall_clock_limit.soft;
    }
    if (vars != nullptr && vars->wall_clock_limit.soft > 0) {
        int64_t soft = limit_ms(vars->wall_clock_limit.soft);
        run.soft_deadline = Clock::now() + std::chrono::milliseconds(soft);
        run.soft_deadline_ms = soft < INT64_MAX - now_ms ? now_ms + soft : 0;
    }
    int64_t hard = vars != nullptr ? limit_ms(vars->wall_clock_limit.hard) : -1;
    if (hard > 0 && hard < INT64_MAX - now_ms) run.hard_deadline_ms = now_ms + hard;

    // The job is there before any task runs, so that no end can come first;
    // a start that fails takes off again the job it put there.
    struct TorrixJobOfStart {
        TorrixJobs* jobs;
        std::string step;
        bool mine = false, started = false;
        ~TorrixJobOfStart() {
            if (jobs && mine && !started) jobs->remove(step);
        }
    } torrix_job{step.isTorrix() ? torrix_.get() : nullptr, step.id.c_str()};
    if (torrix_job.jobs) torrix_job.mine = register_torrix_job(job, step);

    run.tasks = tasksOn(step, machine_name);
    if (m->simulated) {
        run.remaining = 1;
        const int64_t run_ms = SimulatedMachines::run_time_ms(step);
        run.simulated_end_ms = run_ms >= 0 && run_ms < INT64_MAX - now_ms ? now_ms + run_ms : 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            runs_.emplace(k, run);
        }
        if (!sim_->start(k, run_ms, hard)) {
            std::lock_guard<std::mutex> g(mu_);
            runs_.erase(k);
            error = "the step runs here already";
            return false;
        }
    } else {
        TaskSpec spec;
        bool fault = false;
        if (!job_environment::build(job, step, machine_name, execute_dir_, spec, run.script_path, error, fault)) {
            if (job_fault) *job_fault = fault;
            return false;
        }
        spec.umask = job_umask(step.umask);
        spec.keeper_prefix = keeper_prefix_;
        const int n = run.tasks;
        // The run is filed before its tasks start, so that a task that ends
        // at once finds it; it counts the tasks still to come.
        run.remaining = n;
        {
            std::lock_guard<std::mutex> g(mu_);
            runs_.emplace(k, run);
        }
        // The tasks wait, set up, until the journal holds their pids: a
        // startd killed before that leaves no task that nobody knows of.
        std::vector<int64_t> handles;
        auto undo = [&](size_t released) {
            // What started of the step is ended again: a step runs whole or not at all.
            std::lock_guard<std::mutex> g(mu_);
            StepRun& r = runs_[k];
            r.remaining -= static_cast<int>(n - released);
            for (size_t j = 0; j < handles.size(); ++j) {
                if (j < released) {
                    runner_->terminate(handles[j]);
                } else {
                    runner_->discard(handles[j]);
                    by_handle_.erase(handles[j]);
                    r.task_ids.erase(handles[j]);
                }
            }
            if (released == 0) {
                job_environment::remove_script(r.script_path);
                runs_.erase(k);
            }
        };
        for (int i = 0; i < n; ++i) {
            TaskSpec one = spec;
            one.env.push_back("QX_TASK_ID=" + std::to_string(i));
            one.gated = true;
            bool fault = false;
            pid_t pid = -1;
            int64_t h = runner_->start(one, error, &pid, &fault);
            if (h < 0) {
                if (job_fault) *job_fault = fault;
                undo(0);
                save_journal(k);
                return false;
            }
            handles.push_back(h);
            std::lock_guard<std::mutex> g(mu_);
            runs_[k].handles.push_back(h);
            uint64_t ticks = 0;
            if (run_journal::start_ticks(pid, ticks)) runs_[k].task_ids[h] = {pid, ticks};
            by_handle_[h] = k;
        }
        save_journal(k);
        for (size_t i = 0; i < handles.size(); ++i) {
            bool fault = false;
            if (runner_->release(handles[i], error, &fault)) continue;
            if (job_fault) *job_fault = fault;
            {
                std::lock_guard<std::mutex> g(mu_);
                by_handle_.erase(handles[i]);
                runs_[k].task_ids.erase(handles[i]);
                auto& hs = runs_[k].handles;
                hs.erase(std::remove(hs.begin(), hs.end(), handles[i]), hs.end());
            }
            handles.erase(handles.begin() + static_cast<long>(i));
            undo(i);
            save_journal(k);
            return false;
        }
    }
    // Started is acknowledged only once the journal holds the run.
    save_journal(k);
    torrix_job.started = true;
    dprintfx(D_ALWAYS, 0, "Step %s started on %s%s\n", step.id.c_str(), machine_name.c_str(),
             m->simulated ? " (simulated)" : "");
    return true;
}

bool StartdDaemon::stopStep(const std::string& step_id, const std::string& machine_name) {
    std::vector<std::string> sims;
    bool any = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [k, r] : runs_) {
            if (r.step_id != step_id || (!machine_name.empty() && r.machine != machine_name)) continue;
            any = true;
            r.terminated = true;
            journal_changed_.insert(k);
            if (r.simulated) sims.push_back(k);
            for (int64_t h : r.handles) runner_->terminate(h);
        }
    }
    // Journaled, in one write for all the step's machines, before the
    // simulated ends come: a startd killed before its next write resumed a
    // stopped run until its simulated end.
    if (any) write_journal();
    for (const std::string& k : sims) sim_->stop(k);
    return any;
}

bool StartdDaemon::suspendStep(const std::string& step_id, const std::string& machine_name, bool suspend,
                               const std::string& peer) {
    using Clock = std::chrono::steady_clock;
    bool any = false;
    std::vector<std::string> changed;
    std::unique_lock<std::mutex> g(mu_);
    for (auto& [k, r] : runs_) {
        if (r.step_id != step_id || (!machine_name.empty() && r.machine != machine_name)) continue;
        if (r.schedd_host != peer) {
            dprintfx(D_ALWAYS, 0, "SuspendStep for %s refused: %s is not the step's schedd\n", step_id.c_str(),
                     peer.c_str());
            continue;
        }
        if (r.terminated) continue;
        any = true;
        const bool stopped = r.suspended_at != Clock::time_point::max();
        if (suspend && stopped) continue;
        bool done = true;
        for (int64_t h : r.handles) done = (suspend ? runner_->suspend(h) : runner_->resume(h)) && done;
        if (suspend) {
            r.suspended_at = Clock::now();
        } else if (stopped) {
            const auto away = Clock::now() - r.suspended_at;
            if (r.soft_deadline != Clock::time_point::max()) r.soft_deadline += away;
            const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(away).count();
            if (r.hard_deadline_ms > 0) r.hard_deadline_ms += ms;
            if (r.soft_deadline_ms > 0) r.soft_deadline_ms += ms;
            r.suspended_at = Clock::time_point::max();
        }
        changed.push_back(k);
        dprintfx(D_ALWAYS, 0, "Step %s on %s %s%s\n", step_id.c_str(), r.machine.c_str(),
                 suspend ? "suspended" : "resumed", done ? "" : " (some tasks had ended)");
    }
    g.unlock();
    // A restarted startd must not count the time stopped against the limits.
    for (const std::string& k : changed) save_journal(k);
    return any;
}

bool StartdDaemon::limitStep(const std::string& step_id, int limit_type) {
    if (limit_type == 2) {
        bool any = false;
        {
            std::lock_guard<std::mutex> g(mu_);
            for (auto& [k, r] : runs_)
                if (r.step_id == step_id) r.limit_exceeded = any = true;
        }
        return any && stopStep(step_id, "");
    }
    bool any = false;
    std::vector<std::string> signalled;
    {
        std::lock_guard<std::mutex> g(mu_);
        for (auto& [k, r] : runs_) {
            if (r.step_id != step_id) continue;
            any = true;
            // Once a run: a negotiator restarted past the limit orders it again,
            // and a second signal can end a task that took the first.
            if (r.soft_sent) continue;
            r.soft_sent = true;
            for (int64_t h : r.handles) runner_->signal(h, SIGXCPU);
            signalled.push_back(k);
        }
    }
    // So is a startd restarted after it.
    for (const std::string& k : signalled) save_journal(k);
    return any;
}

int StartdDaemon::runningSteps() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(runs_.size());
}

void StartdDaemon::task_ended(int64_t handle, const TaskResult& res) {
    StepRun done;
    std::string key;
    bool finished = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto h = by_handle_.find(handle);
        if (h == by_handle_.end()) return;
        auto it = runs_.find(h->second);
        key = h->second;
        by_handle_.erase(h);
        if (it == runs_.end()) return;
        StepRun& r = it->second;
        r.task_ids.erase(handle);
        if (res.limit_exceeded) r.limit_exceeded = true;
        // A task that dies of the soft limit's signal (or, re-adopted, of
        // something we could not see after it) ended at its limit too.
        const bool soft_death = (WIFSIGNALED(res.wait_status) && WTERMSIG(res.wait_status) == SIGXCPU) ||
                                res.wait_status == TaskRunner::kUnknownEnd;
        if (r.soft_sent && soft_death) r.limit_exceeded = true;
        if (r.wait_status == 0) r.wait_status = res.wait_status;
        r.usage.add(StepUsage::of(res.usage));
        if (--r.remaining <= 0) {
            done = r;
            keep_unreported(key, done);
            runs_.erase(it);
            finished = true;
        }
    }
    save_journal(key);
    if (finished) report_end(done, key);
}

void StartdDaemon::simulated_ended(const std::string& k, int wait_status, bool limit) {
    StepRun done;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = runs_.find(k);
        if (it == runs_.end()) return;
        done = it->second;
        done.wait_status = wait_status;
        done.limit_exceeded = done.limit_exceeded || limit;
        keep_unreported(k, done);
        runs_.erase(it);
        // The journal holds the simulated end time already: a startd that
        // dies first ends the run again at once. The clock's one thread does
        // not wait for a write per end.
        journal_changed_.insert(k);
    }
    report_end(done, k);
}

// A Torrix step whose job the control system refuses runs all the same:
// the partition is the negotiator's booking, the job only its record there.
bool StartdDaemon::register_torrix_job(Job& job, Step& step) {
    if (!torrix_ || !torrix_->enabled()) return false;
    const std::string user = job.credential ? job.credential->uname.c_str() : "";
    std::string error;
    bool mine = false;
    if (!torrix_->add(step.id.c_str(), user, step.zb_partition_id.c_str(), error, mine))
        dprintfx(D_ALWAYS, 0, "Torrix job %s not registered%s: %s\n", step.id.c_str(), mine ? " yet" : "",
                 error.c_str());
    return mine;
}

void StartdDaemon::report_end(const StepRun& run, const std::string& key) {
    job_environment::remove_script(run.script_path);
    // Any step's: a run re-adopted after a restart no longer knows it was one.
    if (torrix_) torrix_->remove(run.step_id);
    dprintfx(D_ALWAYS, 0, "Step %s ended on %s with status 0x%x%s\n", run.step_id.c_str(), run.machine.c_str(),
             run.wait_status, run.limit_exceeded ? " at its wall-clock limit" : "");
    if (run.limit_exceeded) queueNegotiator(new StepLimitOutbound(run.step_id, 2));
    send_end_report(run, key);
}

void StartdDaemon::send_end_report(const StepRun& run, const std::string& key) {
    if (!key.empty()) {
        std::lock_guard<std::mutex> g(mu_);
        auto u = unreported_.find(key);
        if (u != unreported_.end()) {
            if (u->second.report_queued) return;
            u->second.report_queued = true;
        }
    }
    Machine* schedd = Machine::get_machine(run.schedd_host.c_str());
    if (schedd == nullptr) {
        end_report_finished(key);
        return;
    }
    use_local_daemon_socket(schedd, DaemonKind::Schedd, comm_dir_, run.schedd_host);
    auto* report = new StepStatusOutbound(run.step_id, run.machine, run.vacated ? kEventVacated : kEventEnded, run.wait_status,
                                          run.limit_exceeded ? 1 : 0, "", run.usage);
    if (!key.empty()) {
        // A run taken by its schedd leaves the journal at the next write, not
        // one whole write per report on the thread that sends them; a startd
        // that dies first only reports the end once more.
        report->on_delivered = [this, key] {
            std::lock_guard<std::mutex> g(mu_);
            unreported_.erase(key);
            journal_changed_.insert(key);
        };
        report->on_finished = [this, key] { end_report_finished(key); };
    }
    schedd->queueTransaction(DaemonKind::Schedd, report);
    schedd->rel_ref("StartdDaemon::report_end");
}

void StartdDaemon::end_report_finished(const std::string& key) {
    if (key.empty()) return;
    std::lock_guard<std::mutex> g(mu_);
    auto u = unreported_.find(key);
    if (u != unreported_.end()) u->second.report_queued = false;
}

QxMachine* StartdDaemon::machineRecord(const StartdMachine& m) {
    QxMachine* q = QxMachine::allocate();
    q->set_name(m.name.c_str());
    // The machine's stanza: its classes and their initiators, start
    // expression and resources, as the negotiator counts them.
    q->init(q->name());
    HostReadings h = HostReadings::read(execute_dir_.c_str());
    struct utsname u;
    if (::uname(&u) == 0) {
        q->set_architecture(u.machine);
        q->set_opsys(u.sysname);
    }
    q->cpus = m.cpus > 0 ? m.cpus : h.cpus;
    // ConsumableCpus is counted by the machine's CPU manager.
    if (q->cpuManager()) q->cpuManager()->cpu_count = q->cpus;
    q->real_memory = m.memory_mb > 0 ? m.memory_mb : h.memory_mb;
    q->total_real_memory = q->real_memory;
    q->set_free_real_memory(m.memory_mb > 0 ? m.memory_mb : h.free_memory_mb);
    q->swap_space = h.swap_kb;
    q->set_load_average(m.simulated ? 0.0 : h.load_avg);
    q->set_disk(h.disk_kb);
    q->set_tmp(h.tmp_kb);
    q->startd_runs_here = 1;
    if (std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config()) add_stanza_adapters(*cfg, m.name.c_str(), *q);
    int running = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        // The configuration time: when this startd took the configuration it
        // reports from. The negotiator takes a report whose time differs from
        // the last one's (or is 0) for a new configuration, and builds every
        // step's machine map again.
        const int generation = ConfigStore::process().generation();
        if (config_stamp_s_ == 0 || generation != config_generation_) {
            timeval tv{};
            ::gettimeofday(&tv, nullptr);
            config_stamp_s_ = static_cast<int>(tv.tv_sec);
            config_stamp_us_ = static_cast<int>(tv.tv_usec);
            config_generation_ = generation;
        }
        q->set_startd_configtime(config_stamp_s_);
        q->set_startd_microsec_time(config_stamp_us_);
        for (auto& [k, r] : runs_)
            if (r.machine == m.name) {
                running += r.tasks;
                q->append_step(r.step_id.c_str());
                if (q->runpolicy)
                    if (QxRunclass* c = q->runpolicy->runclass(r.job_class.c_str())) {
                        c->used += r.tasks;
                        const string id(r.step_id.c_str());
                        if (!c->steps.find(id)) c->steps.insert(id);
                    }
                for (const auto& [name, amount] : r.resources)
                    if (QxResource* res = q->resources.find(name.c_str()))
                        res->used = amount > res->total - res->used ? res->total : res->used + amount;
            }
        // A step whose end has yet to reach its schedd is still listed, using
        // nothing: unlisted, the negotiator would take it for lost and tell
        // its schedd that the machine went down under it.
        for (auto& [k, r] : unreported_)
            if (r.machine == m.name && runs_.count(k) == 0) q->append_step(r.step_id.c_str());
    }
    q->set_startd_running(running);
    // Running while a starter is free, Busy once all are in use. The
    // starters are the classes' slots, at most MAX_STARTERS when that is set.
    int in_use = 0, starters = 0;
    if (q->runpolicy) {
        UiLink<QxRunclass>* c = nullptr;
        for (QxRunclass* r = q->runpolicy->runclasses.next(c); r; r = q->runpolicy->runclasses.next(c)) {
            in_use += r->used;
            starters += std::max(r->max, 0);
        }
        if (q->runpolicy->max_starters >= 0) starters = std::min(starters, q->runpolicy->max_starters);
    }
    const bool room = q->runpolicy == nullptr || in_use < starters;
    q->set_startd_state(flushed()      ? "Flush"
                        : drained()    ? "Drain"
                        : running == 0 ? "Idle"
                        : room         ? "Running"
                                       : "Busy");
    return q;
}

bool StartdDaemon::send_reports() {
    // A round queued behind one still on its way would only grow staler
    // (its records are taken now): the next round waits for the queue.
    std::shared_ptr<const DaemonSettings> cfg = DaemonSettings::current();
    if (const string active = activeCentralManager(); !active.empty()) {
        int pending = 0;
        if (Machine* cm = Machine::find_machine(active.c_str())) {
            if (MachineQueue* q = cm->queue(DaemonKind::Collector)) pending = q->pending();
            cm->rel_ref("StartdDaemon::send_reports");
        }
        if (pending > 0) return false;
    }
    for (const StartdMachine& m : machines_) {
        QxMachine* rec = machineRecord(m);
        // Held across the hand-over: the transaction may be sent and gone
        // before queueCollector returns; a record nothing took goes here.
        rec->get_ref("void StartdDaemon::send_reports()");
        queueCollector(new StartdInfoOutbound(kStartdInfo, rec));
        rec->rel_ref("void StartdDaemon::send_reports()");
    }
    return true;
}

void StartdDaemon::check_soft_limits() {
    std::vector<std::string> exceeded;
    {
        std::lock_guard<std::mutex> g(mu_);
        Clock::time_point now = Clock::now();
        for (auto& [k, r] : runs_) {
            if (r.soft_sent || r.suspended_at != Clock::time_point::max() || now < r.soft_deadline) continue;
            r.soft_sent = true;
            for (int64_t h : r.handles) runner_->signal(h, SIGXCPU);
            exceeded.push_back(r.step_id);
            journal_changed_.insert(k);
        }
    }
    if (!exceeded.empty()) write_journal();
    for (const std::string& s : exceeded) queueNegotiator(new StepLimitOutbound(s, 1));
}

void StartdDaemon::reportNow() {
    {
        std::lock_guard<std::mutex> g(report_mu_);
        report_now_ = true;
    }
    report_cv_.notify_all();
}

void StartdDaemon::report_loop() {
    Clock::time_point next_report = Clock::now();
    bool owed = false;   // a round asked for waits for the one before
    std::unique_lock<std::mutex> g(report_mu_);
    while (!stop_reports_) {
        const bool now = report_now_ || owed;
        report_now_ = false;
        g.unlock();
        if (now || Clock::now() >= next_report) {
            owed = !send_reports();
            if (!owed) next_report = Clock::now() + std::chrono::seconds(report_interval_s_);
        }
        check_soft_limits();
        if (torrix_) torrix_->retry();
        resend_unreported();
        save_stale_journal();
        g.lock();
        report_cv_.wait_for(g, std::chrono::milliseconds(200), [&] { return stop_reports_ || report_now_; });
    }
}
