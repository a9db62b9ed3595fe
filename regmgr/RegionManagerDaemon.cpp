// The stand-in region manager's start, its up-notice and the resource manager's notices from its master.
#include "regmgr/RegionManagerDaemon.h"

#include "config/ClusterConfig.h"
#include "config/RegionManagers.h"
#include "daemon/CMnotifyDaemonIn.h"
#include "daemon/CommandDriver.h"
#include "daemon/DaemonSettings.h"
#include "daemon/DaemonUpTxOut.h"
#include "daemon/StandinStart.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "stream/TransactionNumbers.h"

int RegionManagerDaemon::initialize(int argc, char** argv) {
    int rc = QxNetProcess::initialize(argc, argv);
    if (!read_standin_arguments(argc, argv, myName(), "Usage: Quorx_region_mgr [-f] [-c commdir] [-C dir] [-n name]",
                                {"-f"}, own_name_, [](const std::string&, const char*) { return false; }))
        return -1;
    commandTable().set(RESDnotifyDaemonIn::kNumber, "RESDnotify", CommandDriver<RESDnotifyDaemonIn>::run,
                       CommandAccess::Daemon, DaemonKind::Master);
    return rc;
}

int RegionManagerDaemon::config() {
    std::shared_ptr<const ClusterConfig> cfg =
        load_standin_configuration(*this, "REGION_MGR_LOG", "REGION_MGR_DEBUG", own_name_, comm_dir_);
    if (!cfg) return -1;
    port_ = DaemonSettings::current()->port(DaemonKind::RegionMgr);
    const string region = machine_region(*cfg, DaemonSettings::current()->local_machine);
    dprintfx(D_ALWAYS, 0, "%s: %s in region %s\n", myName(), own_name_.c_str(),
             region.empty() ? "(none)" : region.c_str());
    return 0;
}

int RegionManagerDaemon::startThreads() {
    if (startStreamConnectionThread() < 0) {
        dprintfx(D_ALWAYS, 0, "%s: cannot listen; ending.\n", myName());
        request_exit(1);
        return -1;
    }
    dprintfx(D_ALWAYS, 0, "%s: listening on port %d\n", myName(), streamListener().port);
    if (Machine* self = Machine::get_machine(DaemonSettings::current()->local_machine.c_str())) {
        self->queueTransaction(DaemonKind::Master, new DaemonUpTxOut(kRegMgrNotify));
        self->rel_ref("RegionManagerDaemon::startThreads");
    }
    return 0;
}

void RegionManagerDaemon::handleSighup() {
    if (loadConfiguration()) dprintfx(D_ALWAYS, 0, "%s: configuration read again.\n", myName());
}
