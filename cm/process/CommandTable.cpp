// The negotiator's command table. A handler whose subsystem comes later refuses; its row is replaced then.
#include "cm/process/CommandTable.h"

#include "cm/multicluster/MetaTransactions.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "cm/requests/MachineQueries.h"
#include "cm/requests/QueryJobs.h"
#include "cm/requests/QueryTorrix.h"
#include "cm/requests/FavourRequests.h"
#include "cm/requests/FairShareOrders.h"
#include "cm/requests/HoldRequest.h"
#include "cm/requests/ModifyRequest.h"
#include "cm/requests/PrioRequest.h"
#include "cm/requests/RemoveRequest.h"
#include "cm/requests/ClassQuery.h"
#include "cm/requests/DrainRequests.h"
#include "cm/requests/MoveJobRequest.h"
#include "cm/requests/RunSchedulerRequest.h"
#include "cm/requests/StartRequest.h"
#include "cm/requests/PreemptRequest.h"

#include "daemon/CommandDriver.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"

namespace {

// The refusing base: the numbers of the handlers below reach it through
// their class, so the log line can name the transaction that arrived.
class RefusedTransaction : public InboundTransAction {
public:
    RefusedTransaction(QxStream& s, Machine* peer, const char* handler)
        : InboundTransAction(&s, peer), handler_(handler) {}

    void do_command() override {
        int number = routeFlag() & 0xffffff;
        const CmCommandEntry* row = nullptr;
        int count = 0;
        const CmCommandEntry* rows = cm_command_entries(&count);
        for (int i = 0; i < count; ++i)
            if (rows[i].number == number) row = &rows[i];
        dprintfx(D_ALWAYS, 0, kRefusedTransactionText, dprintf_command(), number,
                 row ? row->name : handler_);
        if (stream != nullptr) {
            stream->encode();
            int answer = -1;
            if (stream->route(answer)) (void)stream->endofrecord(1);
        }
        status = 0;
    }

private:
    const char* handler_;
};

#define QX_REFUSED_HANDLER(Class)                                                       \
    class Class : public RefusedTransaction {                                          \
    public:                                                                            \
        Class(QxStream& s, Machine* peer) : RefusedTransaction(s, peer, #Class) {}     \
    };

// Reservations.
QX_REFUSED_HANDLER(MakeReservationInboundTransaction)
QX_REFUSED_HANDLER(ChangeReservationInboundTransaction)
QX_REFUSED_HANDLER(RemoveReservationInboundTransaction)
QX_REFUSED_HANDLER(JobBindInboundTransaction)
QX_REFUSED_HANDLER(QueryReservationsInboundTransaction)
QX_REFUSED_HANDLER(ReservationSyncInboundTransaction)
// Torrix and multicluster.
QX_REFUSED_HANDLER(DistributeFailInboundTransaction)

#undef QX_REFUSED_HANDLER

constexpr CommandAccess D = CommandAccess::Daemon;
constexpr CommandAccess U = CommandAccess::User;

#define ROW(n, name, Class, access) {n, name, #Class, access, &CommandDriver<Class>::run}

const CmCommandEntry kEntries[] = {
    ROW(7, "JobNew", JobNewCommand, D),
    ROW(8, "JobRemoved", JobRemovedCommand, D),
    ROW(9, "JobStarted", JobStartedCommand, D),
    ROW(10, "JobCompleted", JobCompletedCommand, D),
    ROW(11, "JobRejected", JobRejectedCommand, D),
    ROW(12, "JobVacated", JobVacatedCommand, D),
    ROW(18, "QueryClusters", QueryClusters, U),
    ROW(19, "ScheddInfo", ScheddInfoInboundTransaction, D),
    ROW(20, "StartdInfo", StartdInfoInboundTransaction, D),
    ROW(21, "CleanMachCmd", CleanMachCommand, D),
    ROW(22, "ScheddReset", ScheddResetCommand, D),
    ROW(23, "ScheddInfo", ScheddInfoCommand, D),
    ROW(24, "ScheddShutdown", ScheddShutdownCommand, D),
    ROW(27, "StartdShutdown", StartdShutdownCommand, D),
    ROW(31, "QueryJobs", QueryJobs, U),
    ROW(32, "QueryMachines", QueryMachines, U),
    ROW(35, "ModifyJob", ModifyJobInboundTransaction, U),
    ROW(38, "Prio", PrioCommand, U),
    ROW(39, "Remove", RemoveCommand, U),
    ROW(40, "Hold", HoldCommand, U),
    ROW(41, "OrderUser", OrderUserCommand, U),
    ROW(42, "OrderJob", OrderJobCommand, U),
    ROW(45, "Drain", DrainInboundTransaction, U),
    ROW(46, "Resume", ResumeInboundTransaction, U),
    ROW(47, "Flush", FlushInboundTransaction, U),
    ROW(82, "DaemonInfo", DaemonInfoInboundTransaction, D),
    ROW(84, "Start", StartCommand, U),
    ROW(85, "DrainClass", DrainClassInboundTransaction, U),
    ROW(86, "ResumeClass", ResumeClassInboundTransaction, U),
    ROW(90, "StepLimitCmd", StepLimitInboundTransaction, D),
    ROW(93, "CkptUpdate", CmCkptUpdateInboundTransaction, D),
    ROW(95, "PreemptJob", PreemptJobInboundTransaction, U),
    ROW(98, "PreemptedJob", JobPreemptedInboundTransaction, D),
    ROW(99, "ResumedJob", JobResumedInboundTransaction, D),
    ROW(104, "RemoteCMContact", RemoteCMContactInboundTransaction, D),
    ROW(114, "StartingJob", JobStartingInboundTransaction, D),
    ROW(119, "QueryClasses", QueryClassesInboundTransaction, U),
    ROW(120, "SendAllAdapters", SendAllAdaptersInboundTransaction, D),
    ROW(123, "MakeReservation", MakeReservationInboundTransaction, U),
    ROW(124, "ChangeReservation", ChangeReservationInboundTransaction, U),
    ROW(125, "RemoveReservation", RemoveReservationInboundTransaction, U),
    ROW(126, "JobBind", JobBindInboundTransaction, U),
    ROW(127, "QueryReservations", QueryReservationsInboundTransaction, U),
    ROW(132, "ReservationSync", ReservationSyncInboundTransaction, U),
    ROW(134, "RunScheduler", RunSchedulerInboundTransaction, U),
    ROW(143, "MoveJob", MoveJobInboundTransaction, U),
    ROW(147, "QueryJobSchedd", QueryJobs, U),
    ROW(150, "QueryTorrix", QueryTorrix, U),
    ROW(153, "sendFairShareData", SendFairShareDataInboundTransaction, D),
    ROW(154, "QueryFairShare", QueryFairShareInboundTransaction, U),
    ROW(155, "FairShareOrder", FairShareOrderInboundTransaction, U),
    ROW(156, "MoveSpoolJobs", MoveSpoolJobsInboundTransaction, D),
    ROW(169, "SendDaemonsRunsHere", SendCMDaemonsRunsHereInboundTransaction, D),
    ROW(171, "RecurringJobArrived", RecurringJobArrivedCommand, D),
    ROW(172, "MetaCmd", MetaInboundTransaction, D),
    ROW(174, "RemoteJobRejected", JobRejectedCommand, D),
    ROW(175, "RemoteJobStarted", JobStartedCommand, D),
    ROW(176, "RemoteJobRemoved", JobRemovedCommand, D),
    ROW(177, "RemoteJobVacated", JobVacatedCommand, D),
    ROW(178, "RemoteJobCompleted", JobCompletedCommand, D),
    ROW(179, "RemoteStartingJob", JobStartingInboundTransaction, D),
    ROW(180, "RemoteScheddReset", ScheddResetCommand, D),
    ROW(183, "DistributeFailCmd", DistributeFailInboundTransaction, D),
    ROW(184, "PollingLocalCMCmd", PollingLocalCMInboundTransaction, D),
    ROW(185, "LocalCMResetCmd", LocalCMResetInboundTransaction, D),
    ROW(186, "LocalCMShutdownCmd", LocalCMShutdownInboundTransaction, D),
    ROW(206, "SendHeartbeatStatus", HeartbeatStatusInboundTransaction, D),
};

#undef ROW

}  // namespace

const CmCommandEntry* cm_command_entries(int* count) {
    if (count) *count = static_cast<int>(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}

DaemonKind cm_command_sender(int number) {
    switch (number) {
    case 7: case 8: case 9: case 10: case 11: case 12: case 19: case 22: case 23: case 24: case 114: case 153:
    case 171: case 174: case 175: case 176: case 177: case 178: case 179: case 180:
        return DaemonKind::Schedd;
    case 20: case 27: case 90:
        return DaemonKind::Startd;
    default:
        return DaemonKind::Count;
    }
}

void cm_fill_command_table(CommandTable& table) {
    for (const CmCommandEntry& e : kEntries) table.set(e.number, e.name, e.run, e.access, cm_command_sender(e.number));
}
