// The master's parameters: refusals of unusable settings, configured values, the start-up script.
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/ClusterConfig.h"
#include "config/ConfigStore.h"
#include "config/MasterConfig.h"
#include "daemon/DaemonSettings.h"
#include "daemon/LocalMailer.h"
#include "daemon/ZVXErrorLog.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "master/Master.h"
#include "master/MasterOrders.h"
#include "master/ProgramRunner.h"
#include "thread/LockGuard.h"

namespace {

constexpr const char* kSource = "master/Master";
constexpr const char* kRevision = "1.69.1.73";

bool equal_nocase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The administrative user of the master configuration file.
std::string admin_user(const ClusterConfig& cfg) {
    if (cfg.master()) return cfg.master()->userid().c_str();
    MasterConfig mc;
    ConfigStatus st;
    MasterConfig::read(MasterConfig::path_from_environment().c_str(), mc, st);
    return mc.userid().c_str();
}

}   // namespace

int Master::init_params() {
    const char* me = myName();
    dprintfx(D_QUEUES, 0, "Entering Master::init_params\n");
    if (version_mode_ == 0) {
        const char* malloctype = ::getenv("MALLOCTYPE");
        if (malloctype != nullptr && *malloctype != '\0') {
            const char* own = ::getenv("QX_MALLOCTYPE");
            if (own == nullptr || std::strcmp(own, malloctype) != 0) {
                dprintfx(D_ALWAYS, 0, "MALLOCTYPE = %s\n", malloctype);
                dprintfx(D_ALWAYS, 0,
                         "Quorix daemons cannot be run with environment variable MALLOCTYPE set. Quorix has NOT "
                         "been started.\n");
                refuse();
                return 0;
            }
        }
        const char* ldr = ::getenv("LDR_CNTRL");
        if (ldr != nullptr && *ldr != '\0' &&
            (::strcasecmp(ldr, "large_page_data=y") == 0 || ::strcasecmp(ldr, "large_page_data=m") == 0)) {
            dprintfx(D_ALWAYS, 0, "LDR_CNTRL = %s\n", ldr);
            dprintfx(D_ALWAYS, 0,
                     "Quorix daemons cannot be run with large pages enabled.\n You must disable large pages in your "
                     "environment before starting Quorix.  Quorix has NOT been started.\n");
            refuse();
            return 0;
        }
    }
    if (reconfig_count_ == 0 && restart_option_count_ == 0 && !startup_printer_) {
        startup_printer_ = std::make_unique<Printer>(std::make_unique<PrinterToStderr>(), D_ALWAYS | 0x80000000u);
        startup_printer_->catalog("quorx.cat", me);
        Printer::setDefPrinter(startup_printer_.get());
    }

    // The configuration: read at the first run, re-read by a reconfiguration
    // (a configuration with errors leaves the one in use).
    std::shared_ptr<const ClusterConfig> cfg;
    if (configuration() == nullptr) {
        cfg = loadConfiguration();
        if (!cfg) {
            dprintfx(D_ALWAYS, 0, "Quorix will be terminated.\n");
            refuse();
            return 0;
        }
    } else {
        ConfigStatus st = ConfigStore::process().reload();
        cfg = ConfigStore::process().current();
        if (!st.ok()) dprintfx(D_ALWAYS, 0, "%s: the configuration was not changed:\n%s\n", me, st.text().c_str());
        if (!cfg) return 0;
        applyConfiguration(*cfg, cfg->master().get());
    }
    std::shared_ptr<const DaemonSettings> settings = DaemonSettings::current();
    {
        std::lock_guard<std::mutex> g(params_mu_);
        cfg_ = cfg;
        local_name_ = settings->local_machine;
    }

    // Security mechanisms this version does not support.
    const std::string sec = cfg->get_string("SEC_ENABLEMENT").c_str();
    for (const char* mech : {"DCE", "KWSEC"}) {
        bool on = std::strcmp(mech, "DCE") == 0 ? (cfg->get_bool("DCE_ENABLEMENT") || equal_nocase(sec, "DCE"))
                                                : equal_nocase(sec, "KWSEC");
        if (!on) continue;
        dprintfx(D_CATALOG | 0x1, 0, 1, 77,
                 "%1$s: 2512-047 Version %2$s of Quorix for Linux does not support %3$s security.\n", me, "0.1", mech);
        dprintfx(D_ALWAYS, 0, "Quorix will be terminated.\n");
        refuse();
        return 0;
    }

    const std::string admin = admin_user(*cfg);
    struct passwd* pw = ::getpwnam(admin.c_str());
    if (pw == nullptr) {
        dprintfx(D_CATALOG | 0x1, 0, 1, 151,
                 "%1$s: 2512-712 Quorix daemons cannot be run while QuorxUserid \"%2$s\" is not in /etc/passwd file.\n",
                 me, admin.c_str());
        dprintfx(D_ALWAYS, 0, "Quorix will be terminated.\n");
        refuse();
        return 0;
    }

    string master_program = cfg->get_string("MASTER");
    if (master_program.empty()) {
        ZVXErrorLog(0x7E329831, kSource, 532, kRevision, "MASTER not specified in config file. Exiting");
        dprintfx(D_ALWAYS, 0, "MASTER not specified in config file.\n");
        dprintfx(D_ALWAYS, 0, "Quorix will be terminated\n");
        refuse();
        return 0;
    }
    dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - Master_executable = %s\n", master_program.c_str());
    if (int rc = ::access(master_program.c_str(), X_OK); rc != 0) {
        int err = errno;
        ZVXErrorLog(0x7E329831, kSource, 550, kRevision, "MASTER=%s: cannot execute. Exiting", master_program.c_str());
        dprintfx(D_ALWAYS, 0, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n", master_program.c_str(), rc,
                 err);
        dprintfx(D_ALWAYS, 0, "Quorix will be terminated\n");
        refuse();
        return 0;
    }
    string master_log = cfg->get_string("MASTER_LOG");
    if (master_log.empty()) {
        ZVXErrorLog(0x7E329831, kSource, 563, kRevision, "MASTER_LOG not specified in config file. Exiting.");
        dprintfx(D_ALWAYS, 0, "MASTER_LOG not specified in config file.\n");
        dprintfx(D_ALWAYS, 0, "Quorix will be terminated\n");
        refuse();
        return 0;
    }
    dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - Master_log = %s\n", master_log.c_str());

    int authenticate = cfg->get_bool("MACHINE_AUTHENTICATE") ? 1 : 0;
    dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", authenticate);
    if (settings->find(settings->local_machine.c_str()) != nullptr) {
        dprintfx(D_ALWAYS, 0, "%s is on the cluster machine list\n", settings->local_machine.c_str());
    } else if (authenticate) {
        ZVXErrorLog(0x7E329831, kSource, 604, kRevision, "This machine is not in machine list. Exiting");
        dprintfx(D_ALWAYS, 0, "Quorix cannot continue; this host not in machine list\n");
        refuse();
        return 0;
    }

    const std::vector<string>& admins = cfg->administrators();
    if (admins.empty() || admins.front().empty()) {
        ZVXErrorLog(0x7E329831, kSource, 615, kRevision, "QUORX_ADMIN not specified in config file. Exiting");
        dprintfx(D_ALWAYS, 0, "QUORX_ADMIN not specified in config file\n");
        dprintfx(D_ALWAYS, 0, "Quorix will be terminated\n");
        refuse();
        return 0;
    }
    std::vector<string> admin_list;
    for (const string& a : admins) {
        if (a.empty()) break;
        dprintfx(D_ALWAYS, 0, "%s is a Quorix administrator \n", a.c_str());
        admin_list.push_back(a);
    }

    string bin = cfg->get_string("BIN");
    if (bin.empty())
        dprintfx(D_ALWAYS, 0, "BIN not specified in config file; function may be lost.\n");
    else
        dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - QuorxBin = %s\n", bin.c_str());

    int publish = cfg->get_bool("PUBLISH_OBITUARIES") ? 1 : 0;
    int lines = cfg->get_int("OBITUARY_LOG_LENGTH");
    dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - PublishObituaries = %d\n", publish);
    dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - Lines = %d\n", lines);
    int rph = cfg->get_int("RESTARTS_PER_HOUR");
    dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - RestartsPerHour = %d\n", rph);
    if (rph > 120) {
        rph = 120;
        dprintfx(D_ALWAYS, 0, "Reduced RESTARTS_PER_HOUR to %d\n", rph);
    }
    int interval = rph > 0 ? 3600000 / rph : 32767;

    if (cfg->get_int("JOB_LIMIT_POLICY") < 1) {
        dprintfx(D_ALWAYS, 0, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n",
                 cfg->get_int("JOB_LIMIT_POLICY"));
        dprintfx(D_ALWAYS, 0, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, 0, "%8s will be used\n\n", " ");
    }
    if (cfg->get_int("JOB_ACCT_Q_POLICY") < 1) {
        dprintfx(D_ALWAYS, 0, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n",
                 cfg->get_int("JOB_ACCT_Q_POLICY"));
        dprintfx(D_ALWAYS, 0, "%8s Default value (%d) will be used\n\n", " ", 300);
    }
    int heartbeat = cfg->get_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL");
    dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - CM_heartbeat = %d\n", heartbeat);
    if (heartbeat < 1) {
        dprintfx(D_ALWAYS, 0, "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n");
        dprintfx(D_ALWAYS, 0, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ", heartbeat, 300);
        heartbeat = 300;
    }
    int retries = cfg->get_int("CENTRAL_MANAGER_TIMEOUT");
    dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - CM_timeout = %d\n", retries);
    long long timeout = static_cast<long long>(retries) * heartbeat;
    if (retries < 1) {
        dprintfx(D_ALWAYS, 0, "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n", retries);
        dprintfx(D_ALWAYS, 0, "%8s is invalid. Default value (%d) will be used.\n\n", " ", 6 * heartbeat);
        timeout = 6LL * heartbeat;
    }

    // The resource and region managers take the same two values (their
    // warnings name their own keywords).
    struct Manager {
        const char* tag;
        const char* interval_keyword;
        const char* timeout_keyword;
    };
    static const Manager kManagers[] = {
        {"RESD", "RESOURCE_MANAGER_HEARTBEAT_INTERVAL", "RESOURCE_MANAGER_TIMEOUT"},
        {"REGMGR", "FAILOVER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_RETRIES"},
    };
    const int raw_heartbeat = cfg->get_int("CENTRAL_MANAGER_HEARTBEAT_INTERVAL");
    for (const Manager& mgr : kManagers) {
        dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - %s_heartbeat = %d\n", mgr.tag, raw_heartbeat);
        if (raw_heartbeat < 1) {
            dprintfx(D_ALWAYS, 0, "WARNING: Value specified for %s\n", mgr.interval_keyword);
            dprintfx(D_ALWAYS, 0, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ", raw_heartbeat, 300);
        }
        dprintfx(D_QUEUES, 0, "CONFIG - Master::init_params - %s_timeout = %d\n", mgr.tag, retries);
        if (retries < 1) {
            dprintfx(D_ALWAYS, 0, "WARNING: Value specified for %s (%d) \n", mgr.timeout_keyword, retries);
            dprintfx(D_ALWAYS, 0, "%8s is invalid. Default value (%d) will be used.\n\n", " ", 6 * heartbeat);
        }
    }

    // Administrator mail goes to MAIL_SPOOL, else COMM/mail.
    string spool;
    if (!cfg->macro("MAIL_SPOOL", spool) || spool.empty()) spool = cfg->get_string("COMM") + "/mail";
    LocalMailer::set_default_spool(spool);
    {
        std::lock_guard<std::mutex> g(params_mu_);
        master_program_ = master_program;
        master_log_ = master_log;
        machine_authenticate_ = authenticate;
        admins_ = admin_list;
        bin_dir_ = bin;
        publish_obituaries_ = publish;
        obituary_lines_ = lines;
        restarts_per_hour_ = rph;
        restart_interval_ = interval;
        cm_heartbeat_ = heartbeat;
        cm_timeout_ = timeout > 2147483647LL ? 2147483647 : static_cast<int>(timeout);
    }
    restart_timer_.update_interval(interval);
    if (version_mode_ == 0 && !shuttingDown()) runFailover(FailoverEvent::Setup);
    if (reconfig_count_ == 0) {
        std::lock_guard<std::mutex> g(fs_mu_);
        savelogs_on_ = cfg->get_bool("SAVE_ALL_LOGS");
    }

    start_fs_monitor();
    run_quorxrc();

    if (const StanzaRef m = cfg->find_stanza(settings->local_machine.c_str(), StanzaKind::Machine)) {
        if (!m->get_bool("startd_runs_here") && !m->get_bool("schedd_runs_here"))
        {
            dprintfx(D_QUEUES, 0, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
            queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(0, 0));
        }
    }
    dprintfx(D_QUEUES, 0, "Leaving Master::init_params\n");
    return 0;
}

void Master::run_quorxrc() {
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    if (!cfg) return;
    const std::string admin = admin_user(*cfg);
    struct passwd* pw = ::getpwnam(admin.c_str());
    if (pw == nullptr || pw->pw_dir == nullptr) return;
    std::string path = std::string(pw->pw_dir) + "/.qxrc";
    if (::access(path.c_str(), F_OK) != 0) return;
    RunAsUser as{pw->pw_uid, pw->pw_gid, admin};
    struct stat st;
    // Run as the administrative user, and only a script that nobody but that
    // user or root can have changed.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != as.uid && st.st_uid != 0) ||
        (st.st_mode & S_IWOTH) != 0) {
        dprintfx(D_ALWAYS, 0, "%s is not run: it must be a file owned by %s or root that others cannot write.\n",
                 path.c_str(), admin.c_str());
        return;
    }
    int status = 0;
    if (run_program({path}, &as, &status) != 0) dprintfx(D_ALWAYS, 0, "%s could not be started.\n", path.c_str());
}
