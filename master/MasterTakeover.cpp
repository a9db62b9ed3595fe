// A master started after an earlier one died: the daemons it left are adopted or stopped, never left unwatched.
#include <signal.h>
#include <unistd.h>

#include "config/ClusterConfig.h"
#include "log/Log.h"
#include "master/DaemonRecord.h"
#include "master/Master.h"

namespace {

// The process names of the daemon slots, in slot order.
const char* const kSlotNames[Master::kDaemonSlots] = {"Quorx_negotiator", "Quorx_schedd",       "Quorx_startd",
                                                       "Quorx_kbdd",       "Quorx_region_mgr",   "Quorx_resource_mgr",
                                                       "Quorx_qryhelper"};

}   // namespace

void Master::find_previous_daemons() {
    if (no_daemons_count_ != 0) return;
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    if (!cfg) return;
    std::string comm = cfg->get_string("COMM").c_str();
    if (comm.empty()) return;
    // A master that still runs keeps its daemons; the port check refuses then.
    pid_t master = daemon_record::live(daemon_record::path(comm, "Quorx_master"), "Quorx_master");
    if (master > 0 && master != ::getpid()) return;
    SimpleVector<int> wanted(0, 5);
    runnableDaemons(wanted);
    // Stopped in slot order, the negotiator first, so that nothing new is
    // dispatched while the others go.
    for (int i = 0; i < kDaemonSlots; ++i) {
        std::string file = daemon_record::path(comm, kSlotNames[i]);
        pid_t pid = daemon_record::live(file, kSlotNames[i]);
        if (pid <= 0) continue;
        if (wanted[i] == 1) {
            adopted_[i] = pid;
            dprintfx(D_ALWAYS, 0, "%s of an earlier master runs, pid = %d; it is adopted.\n", kSlotNames[i], pid);
            continue;
        }
        uint64_t ticks = 0;
        if (!daemon_record::start_time(pid, ticks)) continue;
        dprintfx(D_ALWAYS, 0, "%s of an earlier master runs, pid = %d; it is no longer wanted and is stopped.\n",
                 kSlotNames[i], pid);
        ::kill(pid, SIGTERM);
        daemon_record::wait_gone(pid, ticks);
        ::unlink(file.c_str());
    }
}

void Master::record_self() {
    string comm = commDirectory();
    if (comm.empty()) return;
    if (!daemon_record::write(daemon_record::path(comm.c_str(), "Quorx_master"), ::getpid()))
        dprintfx(D_ALWAYS, 0, "The record of the master could not be written in %s.\n", comm.c_str());
}

void Master::drop_record() {
    string comm = commDirectory();
    if (comm.empty()) return;
    const std::string file = daemon_record::path(comm.c_str(), "Quorx_master");
    if (daemon_record::live(file, "Quorx_master") == ::getpid()) ::unlink(file.c_str());
}
