// The negotiator's threads and listeners, its signals and its shutdown.
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cm/multicluster/ContactTransactions.h"
#include "cm/process/cm.h"
#include "cm/base/cmTransactions.h"
#include "cm/torrix/cmZbManager.h"
#include "cm/torrix/cmZbPartitionManager.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/FileDesc.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"


void cm::startCollectorConnectionThread() {
    Ref<QxClusterConfig> c = QxClusterConfig::hold_this_cluster("void cm::startCollectorConnectionThread()");
    collectorListener.port = c ? c->negotiator_collector_port() : QxClusterConfig::kDefaultCollectorPort;
    collectorListener.set_service(NegotiatorCollectorService);
    startStreamConnectionThread(&collectorListener);
}

void cm::requestMainCMContact() { multicluster::requestMainCMContact(); }

// ---- the server-list update thread ---------------------------------------------
void cm::process_update_serverpath_list() {
    for (;;) {
        cm* self = thecm;
        if (self == nullptr) return;
        int waiting = 0;
        {
            ReadGuard g(self->serverpathUpdateLock, "static void cm::process_update_serverpath_list()");
            waiting = self->serverpathUpdateList.count;
        }
        if (waiting == 0) {
            // A post made after the test above stays posted, so the wait returns.
            (void)self->serverpathUpdateEvent.wait();
            self->serverpathUpdateEvent.reset();
            continue;
        }
        self->update_serverpath_pass();
    }
}

int cm::update_serverpath_pass() {
    static const char* const fn = "static void cm::process_update_serverpath_list()";
    WriteGuard sp(serverpath.lock, fn);
    UiList<cmMachine> batch;
    {
        WriteGuard g(serverpathUpdateLock, fn);
        batch.transfer(serverpathUpdateList);
    }
    int n = 0;
    while (cmMachine* m = batch.delete_first()) {
        m->do_update_serverpath();
        ++n;
    }
    return n;
}

// ---- the Torrix bridge-log thread --------------------------------------------------
void cm::zbBridgeLogThread(void* self, void* readEnd) {
    static_cast<cm*>(self)->startZbBridgeLog(static_cast<FileDesc*>(readEnd));
}

int cm::logBridgeLines(char* buf, int count) {
    for (;;) {
        char* nl = static_cast<char*>(std::memchr(buf, '\n', static_cast<size_t>(count)));
        if (nl == nullptr) break;
        *nl = '\0';
        dprintfx(D_NOHEADER | D_QUEUES, 0, "%s\n", buf);
        int len = static_cast<int>(nl - buf);
        count = count - len - 1;
        if (count > 0) std::memmove(buf, nl + 1, static_cast<size_t>(count) + 1);
        else {
            count = 0;
            buf[0] = '\0';
        }
    }
    if (count >= 4095) {
        buf[4095] = '\0';
        dprintfx(D_NOHEADER | D_QUEUES, 0, "%s\n", buf);
        count = 0;
        buf[0] = '\0';
    }
    return count;
}

void cm::startZbBridgeLog(FileDesc* readEnd) {
    static const char* const fn = "void cm::startZbBridgeLog(FileDesc*)";
    char buf[4096];
    int count = 0;
    buf[0] = '\0';
    int err = 0;
    {
        ConfigReadLockReleased cfg(fn);
        for (;;) {
            int n = readEnd ? readEnd->read(buf + count, static_cast<unsigned>(4095 - count)) : -1;
            // The end of the pipe's data ends the thread as a failed read does.
            if (n <= 0) {
                err = n == 0 ? EPIPE : errno;
                break;
            }
            count += n;
            buf[count] = '\0';
            count = logBridgeLines(buf, count);
        }
    }
    char text[128];
    const char* msg = strerror_r(err, text, sizeof text);
    dprintfx(D_ALWAYS, 0, "%s: read of bridge API messages failed, errno=%d [%s]\n", fn, err, msg);
}

// ---- signals and shutdown ------------------------------------------------------------
void cm::set_sigs() {
    NetProcess::set_sigs();   // SIGPIPE: writes to a closed connection fail instead
    registerSignal(2);
    registerSignal(15);
    registerSignal(1);
}

void cm::handleSigterm() {
    dprintfx(D_ALWAYS, 0, "Killed by SIGTERM\n");
    shutdown();
}

void cm::handleSigint() {
    dprintfx(D_ALWAYS, 0, "Killed by SIGINT\n");
    shutdown();
}

void cm::shutdown() { shutdownWith(0); }

void cm::shutdownWith(int status) {
    if (scaleAcrossRole(nullptr) == 2) {
        QxCluster* c = QxCluster::thisCluster();
        Ref<QxMCluster> main = Ref<QxMCluster>::adopt(c ? c->getMainCluster() : nullptr, "void cm::shutdown()");
        if (main) {
            // Never freed: a transaction that outlives the wait may still post it.
            auto* done = new ShutdownLatch();
            auto* t = new LocalCMShutdownOutboundTransaction(done, string(""));
            Ref<Machine> target =
                main->cm_host.empty() ? Ref<Machine>() : cmMachine::get(main->cm_host, "void cm::shutdown()");
            int queued = target ? target->queueTransaction(DaemonKind::Negotiator, t) : 0;
            const bool no_target = !target;
            target.reset();
            if (!queued && no_target) delete t;
            if (queued && !done->wait_for(kLocalShutdownWaitMs))
                dprintfx(D_ALWAYS, 0, "%s: LocalCMShutdownCmd was not done within %d seconds; going on.\n",
                         dprintf_command(), kLocalShutdownWaitMs / 1000);
        }
    }
    QxNetProcess::shutdown();
    // Stopping changes the state word from 0 to 2 and ends the accept loop;
    // a listener already stopped by the framework is left alone.
    collectorListener.stop();
    if (Printer::defPrinter()) Printer::disablePrint();
    // Other threads still run: the process ends without running the static
    // destructors under them (a torn-down registry or printer under a
    // running thread crashed the exit). What the log buffers goes out first.
    Printer::dumpLogsToFile();
    std::fflush(nullptr);
    ::_exit(status);
}

// ---- the Torrix partitions' clean-up timer ---------------------------------------

namespace {
constexpr unsigned D2_TIMER = 0x200;
}  // namespace

void CleanZbPartitions::IntervalAction() {
    dprintfx(0, D2_TIMER, "CleanZbPartitions::IntervalAction: Entered\n");
    cm* p = cm::thecm;
    if (p && p->zbManager && p->zbManager->zbActive() && p->zbPartitionManager)
        p->zbPartitionManager->garbageCollector();
    dprintfx(0, D2_TIMER, "CleanZbPartitions::IntervalAction: Exiting\n");
}
