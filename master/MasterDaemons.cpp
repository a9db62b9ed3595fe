// The master's daemon table: which daemons run here, their validation, starting, keeping and stopping them.
#include <strings.h>

#include <cstdlib>

#include "config/ClusterConfig.h"
#include "log/Log.h"
#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

namespace {


// Works out from the configuration which daemon slots should run and brings the table daemons_
// into line with it. moveDaemons is the full pass: runnableDaemons fills a wanted vector,
// startStopReconfig starts, reconfigures or terminates slot by slot under the write lock of the
// list, and stopped daemons are waited for once the locks are free. A filled slot owns one
// reference, which moves to the stopped list and is dropped after the wait. reconfigCmd wraps such
// a pass between two failover events.
const char* truth(int v) { return v == 1 ? "true" : "false"; }

void drop_table_ref(DaemonProcess* d, const char* fn) {
    // The new count is logged before the release, so a count of 1 prints 0; d is not touched after
    // rel_ref, which may have dropped the last reference.
    dprintfx(D_LOCKING, 0, "%s : %s reference count decremented to %d\n", fn, d->name().c_str(), d->display_ref() - 1);
    d->rel_ref(fn);
}

}   // namespace

void RestartTimer::IntervalAction() {
    dprintfx(D_QUEUES, 0, "Entering RestartTimer::IntervalAction \n");
    if (Master::theMaster) Master::theMaster->decrementRestartCounts();
}

void Master::runnableDaemons(SimpleVector<int>& wanted) {
    static const char* const fn = "void Master::runnableDaemons(SimpleVector<int>&)";
    // Every slot starts as unwanted. If there is no configuration it stays so, and
    // startStopReconfig would then stop whatever is running.
    for (int i = 0; i < kDaemonSlots; ++i) wanted[i] = 0;
    std::shared_ptr<const ClusterConfig> cfg = configuration();
    if (!cfg) return;
    string own = localName();
    const char* me = own.c_str();
    // The primary once its hold is over, or an alternate that took over.
    if (cm_role_.runsHere()) {
        wanted[NEGOTIATOR] = 1;
        dprintfx(D_QUEUES, 0, "%s - CM_runs_here = true\n", fn);
        const char* qh = ::getenv("QRYHELPER_ENABLED");
        if (qh != nullptr && atoix(qh) == 1) {
            wanted[QRYHELPER] = 1;
            dprintfx(D_QUEUES, 0, "%s - Qryhelper_runs_here = true\n", fn);
        }
    }
    // The same for the resource and the region manager.
    if (resd_role_.runsHere()) {
        wanted[RESMGR] = 1;
        dprintfx(D_QUEUES, 0, "%s - RESD_runs_here = true\n", fn);
    }
    StanzaRef m = cfg->get_stanza(me, StanzaKind::Machine, fn);
    // A machine without a stanza runs neither startd nor schedd.
    wanted[STARTD] = m && m->get_bool("startd_runs_here") ? 1 : 0;
    dprintfx(D_QUEUES, 0, "%s - Startd_runs_here = %s\n", fn, truth(wanted[STARTD]));
    wanted[SCHEDD] = m && m->get_bool("schedd_runs_here") ? 1 : 0;
    dprintfx(D_QUEUES, 0, "%s - Schedd_runs_here = %s\n", fn, truth(wanted[SCHEDD]));
    wanted[KBDD] = cfg->get_bool("KBDD_RUNS_HERE") ? 1 : 0;
    dprintfx(D_QUEUES, 0, "%s - Kbdd_runs_here = %s\n", fn, truth(wanted[KBDD]));
    wanted[REGMGR] = regmgr_role_.runsHere() ? 1 : 0;
    dprintfx(D_QUEUES, 0, "%s - RegMgr_runs_here = %s\n", fn, truth(wanted[REGMGR]));
}

int Master::validateRunnableDaemons(SimpleVector<int>& wanted) {
    static const char* const fn = "int Master::validateRunnableDaemons(SimpleVector<int>&)";
    runnableDaemons(wanted);
    int result = 1;
    for (int i = 0; i < kDaemonSlots; ++i) {
        if (wanted[i] != 1) continue;
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
        if (d == nullptr) continue;
        // This is a check without effect on the table: the reference lasts for one turn and
        // nothing is put into daemons_. A negative validate makes the result -1, but the loop goes
        // on so that the remaining daemons are checked too.
        d->get_ref(fn);
        dprintfx(D_LOCKING, 0, "%s : %s reference count incremented to %d\n", fn, d->name().c_str(), d->display_ref());
        if (d->validate() < 0) result = -1;
        drop_table_ref(d, fn);
    }
    return result;
}

int Master::startStopReconfig(SimpleVector<int>& wanted, UiList<DaemonProcess>& stopped) {
    static const char* const fn = "int Master::startStopReconfig(SimpleVector<int>&, UiList<DaemonProcess>&)";
    WriteGuard g(daemon_list_lock_, fn);
    int result = 1;
    // Empty and wanted starts a daemon, filled and wanted reconfigures it, filled and unwanted
    // stops it. A negative validate gives -1, on which moveDaemons calls refuse(); a value that is
    // neither 1 nor negative leaves the slot as it was.
    for (int i = 0; i < kDaemonSlots; ++i) {
        DaemonProcess*& slot = daemons_[i];
        if (slot == nullptr && wanted[i] != 0) {
            DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
            if (d == nullptr) continue;
            d->get_ref(fn);
            dprintfx(D_LOCKING, 0, "%s : %s reference count incremented to %d\n", fn, d->name().c_str(),
                     d->display_ref());
            int v = d->validate();
            if (v == 1) {
                slot = d;
                // A positive entry is handed over before the daemon's thread starts. Setting it to
                // -1 afterwards makes sure a later start of the same slot does not adopt it again.
                if (adopted_[i] > 0) d->adopt(adopted_[i]);
                adopted_[i] = -1;
                d->startDaemonThread();
            } else {
                drop_table_ref(d, fn);
                if (v < 0) result = -1;
            }
        } else if (slot != nullptr && wanted[i] != 0) {
            int v;
            {
                WriteGuard dl(slot->daemonLock(), fn);
                v = slot->validate();
            }
            if (v == 1)
                slot->reconfigDaemon();
            else if (v < 0)
                result = -1;
        } else if (slot != nullptr) {
            slot->terminateDaemon();
            // The slot's reference passes to the list without a new count. The caller must wait
            // for ended() and then drop it; waiting here would hold the list lock meanwhile.
            stopped.insert_last(slot);
            slot = nullptr;
        }
    }
    return result;
}

void Master::moveDaemons() {
    static const char* const fn = "void Master::moveDaemons()";
    UiList<DaemonProcess> stopped;
    int result = 1;
    // A first look at COMM may end the master, which takes the locks below:
    // it happens before they are held.
    if (!shuttingDown()) (void)commDirectory();
    if (!shuttingDown()) record_self();
    {
        // The read lock covers the whole pass, so shutting_down_ cannot be changed under the write
        // lock between this test and the starts.
        ReadGuard g(shutting_down_lock_, fn);
        if (shutting_down_ == 0) {
            SimpleVector<int> wanted(0, 5);
            runnableDaemons(wanted);
            result = startStopReconfig(wanted, stopped);
        }
    }
    while (DaemonProcess* d = stopped.delete_first()) {
        d->ended().wait();
        drop_table_ref(d, fn);
    }
    if (result < 0) {
        dprintfx(D_ALWAYS, 0, "Quorix will be terminated.\n");
        refuse();
    }
}

void Master::terminateDaemons() {
    static const char* const fn = "void Master::terminateDaemons()";
    UiList<DaemonProcess> stopping;
    {
        WriteGuard g(daemon_list_lock_, fn);
        for (DaemonProcess*& slot : daemons_) {
            if (slot == nullptr) continue;
            slot->terminateDaemon();
            stopping.insert_last(slot);
            slot = nullptr;
        }
    }
    // By now every daemon has been told to end, so they wind down side by side and the total wait
    // is about that of the slowest.
    while (DaemonProcess* d = stopping.delete_first()) {
        d->ended().wait();
        drop_table_ref(d, fn);
    }
}

void Master::reconfigCmd() {
    ++reconfig_count_;
    // This returns after the failover thread has let the roles leave, so they do so under the old
    // parameters, before init_params. The ScheddTimer event at the end is posted without waiting.
    runFailover(FailoverEvent::Reconfig);
    {
        std::lock_guard<std::mutex> g(fs_mu_);
        savelog_mail_flag_ = true;
    }
    init_params();
    moveDaemons();
    postFailover(FailoverEvent::ScheddTimer);
}

void Master::decrementRestartCounts() {
    ReadGuard g(daemon_list_lock_, "void Master::decrementRestartCounts()");
    for (DaemonProcess* d : daemons_)
        if (d != nullptr) d->decrementRestartCount();
}

DaemonProcess* Master::daemonRecord(int index) {
    if (index < 0 || index >= kDaemonSlots) return nullptr;
    ReadGuard g(daemon_list_lock_, "DaemonProcess* Master::daemonRecord(int)");
    DaemonProcess* d = daemons_[index];
    // The reference is taken under the list lock, so the record outlives its removal from the
    // table by another thread. The caller has to release it.
    if (d != nullptr) d->get_ref("DaemonProcess* Master::daemonRecord(int)");
    return d;
}
