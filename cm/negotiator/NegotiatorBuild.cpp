// The negotiator build's variants of the process object and of the job query.
#include <cstdlib>
#include <string>

#include "cm/process/CommandTable.h"
#include "cm/process/StandardServices.h"
#include "cm/process/cm.h"
#include "cm/base/cmTransactions.h"
#include "cm/multicluster/ContactTransactions.h"
#include "cm/requests/QueryJobs.h"
#include "cm/steps/PendingRemovals.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/TransactionNumbers.h"
#include "thread/Thread.h"

// Equips the cluster manager process for its role as negotiator: command handling, timers,
// threads, socket path, log file, hangup handling and job queries. startThreads sets up the record
// of pending removals before any listener runs, then starts the listeners, announces itself to the
// local master, contacts other clusters according to its role and starts the negotiation thread
// last. A hangup either reconfigures at once or leaves a flag and requests a cycle. Job queries go
// to a helper process when that is possible and are otherwise answered here.
void cm::fillCommandTable() {
    cm_fill_command_table(commandTable());
    // The schedd's reports and new jobs: after its answer a handler only
    // books what it was told.
    answerWithEndFor({kJobNew, kJobRemoved, kJobStarted, kJobCompleted, kJobRejected, kJobVacated, kJobStarting,
                      kRemoteJobRemoved, kRemoteJobStarted, kRemoteJobCompleted, kRemoteJobRejected,
                      kRemoteJobVacated, kRemoteStartingJob, kSendFairShareData});
}

Services Services::standard() { return standard_services(); }

void cm::logStartBanner() {
    dprintfx(D_ALWAYS, 0, "*************************************************\n");
    dprintfx(D_ALWAYS, 0, "***       QUORX_NEGOTIATOR STARTING UP        ***\n");
    dprintfx(D_ALWAYS, 0, "*************************************************\n");
    dprintfx(D_ALWAYS, 0, "\n");
}

// Configured intervals are multiplied by 1000 for the timers, so a configured 30 is set as 30000.
void cm::setCycleTimers(QxClusterConfig* c) {
    int update = c->machine_update_interval();
    dprintfx(D_QUEUES, 0, "Machine Update Interval = %d\n", update);
    monitorMachines.update_interval(update * 1000);

    int sysprio = c->recalculate_sysprio_interval();
    dprintfx(D_QUEUES, 0, "CM Recalculate sysprio Interval = %d\n", sysprio);
    rebalance.update_interval(sysprio * 1000);
    // Only a positive interval wakes the timer here; with zero the interval is stored and nothing
    // more is done.
    if (sysprio > 0) rebalance.wakeup();

    // Role 1 is the scale-across main cluster, the only one that polls local negotiators.
    if (scaleAcrossRole(nullptr) == 1) {
        int polling = c->local_cm_polling_interval();
        dprintfx(D_QUEUES, 0, "Local CM polling Interval = %d\n", polling);
        monitorLocalCMs.update_interval(polling * 1000);
    }
}

int cm::startThreads() {
    static const char* const fn = "virtual int cm::startThreads()";
    // Read before the first request: cancels an earlier run accepted wait
    // for their schedds' steps. The file sits in the spool the schedd of
    // this host uses.
    std::string spool = QxConfig::this_cluster ? QxConfig::this_cluster->spool_directory().c_str() : "";
    // Without a configured spool directory the removals file goes under the communication
    // directory, in its "spool" subdirectory.
    if (spool.empty()) spool = std::string(commDirectory().c_str()) + "/spool";
    PendingRemovals::keep_in(spool + "/negotiator.removals");
    startStreamConnectionThread();
    startCollectorConnectionThread();
    startUnixConnectionThread();
    Thread::start(Thread::default_attrs, &cm::process_update_serverpath_list, 0, "process_update_serverpath_list");

    // Tell the master of this machine that the negotiator is up.
    string host = DaemonSettings::current()->local_machine;
    // An empty host name skips the lookup, and a host that is not a known machine yields an empty
    // reference; in both cases no notice is queued.
    if (Ref<Machine> self = host.empty() ? Ref<Machine>() : cmMachine::get(host, fn))
        self->queueTransaction(DaemonKind::Master, new CMnotifyTxOut());

    if (Printer* p = Printer::defPrinter()) {
        if ((p->flags() & D_TXCOUNT) != 0) showThreadCount.update_interval(300000);
    }

    // The two roles contact each other from opposite ends: the main cluster (1) asks for its
    // remote negotiators, role 2 asks for the main one. Other values do neither.
    int role = scaleAcrossRole(nullptr);
    if (role == 1) {
        multicluster::requestRemoteCMContacts();
        dprintfx(D_NEGOTIATE, 0, "%s: scale-across main cluster, remote negotiator contacts requested.\n", fn);
    } else if (role == 2) {
        requestMainCMContact();
    }

    Thread::start(Thread::default_attrs, &cm::resyncKnownSchedds, this, 0, "resyncKnownSchedds");

    int rc = Thread::start(Thread::default_attrs, &cm::negotiateThread, this, 1, "negotiateThread");
    // Without the negotiation thread the process would never run a cycle, so a failed start shuts
    // it down.
    if (rc < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot start new negotiation thread. rc = %d.\n", rc);
        shutdownWith(1);
    }
    return 0;
}

// Built on the first call and kept in the member, so the returned pointer is valid only while
// unixSocketPath stays unchanged.
const char* cm::netprocessUnixPath() {
    if (unixSocketPath.empty()) {
        string path = commDirectory();
        path += "/";
        path += NegotiatorUnixStreamFileName;
        unixSocketPath = path;
    }
    return unixSocketPath.c_str();
}

void cm::form_logfilename(string& name) {
    // The reference keeps the configuration alive while the name is read. Without a configuration
    // the name is empty.
    Ref<QxClusterConfig> c = QxClusterConfig::hold_this_cluster("virtual void cm::form_logfilename(string&)");
    name = c ? c->log_file(QxDaemon::Negotiator) : string("");
}

namespace {
// Falls back to the value the process already holds when there is no cluster configuration.
int configured_max_delay(cm* p) {
    Ref<QxClusterConfig> c = QxClusterConfig::hold_this_cluster("virtual void cm::handleSighup()");
    return c ? c->max_cm_cycle_delay() : p->Max_CM_cycle_delay;
}
}  // namespace

void cm::handleSighup() {
    if (configured_max_delay(this) <= 0)
        reconfig();
    else
        setReconfigFlag(true);
    // The delay is read again because reconfig() may just have changed it: going from 0 to 60
    // reconfigures at once and still requests a cycle.
    if (configured_max_delay(this) > 0) {
        dprintfx(D_NEGOTIATE, 0, "cm::handleSighup() requests NEGOTIATOR CYCLE\n");
        postNegotiatorEvent();
    }
}

// Thread entry point; the argument is the cm object passed by startThreads.
void cm::negotiateThread(void* arg) { static_cast<cm*>(arg)->startNegotiations(); }

void QueryJobs::do_command() {
    dprintfx(0, D2_TRANSACTION, "@@@ QueryJobs\n");
    dprintfx(D_ALWAYS, 0, "Enter QueryJobs::do_command for CM.\n");
    receive_parms();
    cm* p = cm::thecm;
    if (handOver(p != nullptr && p->qryhelper_enabled)) {
        string path = p->commDirectory();
        path += "/";
        path += kHelperSocket;
        // If the helper cannot take the query, control falls through and it is answered in this
        // process. Both paths delete the parameters and clear the pointer, so no dangling pointer
        // remains.
        if (handOverTo(path.c_str())) {
            delete parms;
            parms = nullptr;
            return;
        }
    }
    answer_query();
    delete parms;
    parms = nullptr;
}
