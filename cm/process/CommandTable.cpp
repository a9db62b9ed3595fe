// The negotiator's command table. A handler whose subsystem comes later refuses; its row is replaced then.
#include "cm/process/CommandTable.h"

#include "cm/multicluster/DistributeTransactions.h"
#include "cm/multicluster/MetaTransactions.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "cm/protocol/ReservationSync.h"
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
#include "cm/requests/JobBindRequest.h"
#include "cm/requests/QueryReservations.h"
#include "cm/requests/RemoveReservation.h"
// The make request.
#include "cm/requests/MakeReservation.h"
// The change request.
#include "cm/requests/ChangeReservation.h"

#include "daemon/CommandDriver.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"

namespace {

// The refusing base: the numbers of the handlers below reach it through
// their class, so the log line can name the transaction that arrived.
class RefusedTransaction : public InboundTransAction {
public:
    // The name is kept as a bare pointer, so it must outlive the transaction; the string literal
    // made by #Class does.
    RefusedTransaction(QxStream& s, Machine* peer, const char* handler)
        : InboundTransAction(&s, peer), handler_(handler) {}

    // The number is looked up in the same table that dispatches commands, so one class behind
    // several numbers still logs the name of the one that arrived. The reply is attempted after
    // the log line, so the refusal is on record even if the peer has gone.
    void do_command() override {
        // Only the low 24 bits take part in the lookup: a flag word of 0x01000005 is looked up as
        // 5, and a set high bit cannot hide a row.
        int number = routeFlag() & 0xffffff;
        // Stays null when no row has the number; the log line then falls back on the handler's
        // class name.
        const CmCommandEntry* row = nullptr;
        int count = 0;
        const CmCommandEntry* rows = cm_command_entries(&count);
        // The walk runs to the end of the table, so if two rows had the number the later one would
        // be named, whereas cm_command_sender stops at the first.
        for (int i = 0; i < count; ++i)
            if (rows[i].number == number) row = &rows[i];
        dprintfx(D_ALWAYS, 0, kRefusedTransactionText, dprintf_command(), number,
                 row ? row->name : handler_);
        // Without a stream there is nobody to answer, but the transaction is still logged and
        // still fails below.
        if (stream != nullptr) {
            // The stream is turned to sending before the value is routed, since route is given the
            // variable itself and not a direction.
            stream->encode();
            int answer = -1;
            // The record is ended only when the -1 went through. The result of ending it is
            // dropped on purpose: the status below is the same either way.
            if (stream->route(answer)) (void)stream->endofrecord(1);
        }
        // Set outside the stream check, so the refusal counts as a failure whether or not the
        // answer could be sent.
        status = 0;
    }

private:
    // Used for the log line only when the table has no row for the number.
    const char* handler_;
};

#define QX_REFUSED_HANDLER(Class)                                                       \
    class Class : public RefusedTransaction {                                          \
    public:                                                                            \
        Class(QxStream& s, Machine* peer) : RefusedTransaction(s, peer, #Class) {}     \
    };

// Reservations.
// Torrix and multicluster.

#undef QX_REFUSED_HANDLER

// One-letter names for the access column, which keep each row on one line. This one marks numbers
// meant for daemons.
constexpr CommandAccess D = CommandAccess::Daemon;
// In the rows below, a User row has Any as its sender; the rows that name one sending daemon are
// Daemon rows.
constexpr CommandAccess U = CommandAccess::User;
// The sender column: the daemon that sends the number, when only one kind does.
constexpr DaemonKind Sd = DaemonKind::Schedd;
// The Startd counterpart of Sd, for rows such as kStartdInfo and kStepLimit.
constexpr DaemonKind St = DaemonKind::Startd;
// The enumerator Count doubles as "no single sender". cm_command_sender returns the same value for
// a number without a row, so its callers cannot tell the two cases apart.
constexpr DaemonKind Any = DaemonKind::Count;

// The class is written once and used twice, as text for the handler column and as the
// CommandDriver argument, so the two cannot drift apart. ROW(kPrio, "Prio", PrioCommand, U, Any)
// becomes {kPrio, "Prio", "PrioCommand", CommandAccess::User, &CommandDriver<PrioCommand>::run,
// DaemonKind::Count}. The name is typed separately and may differ from both the constant and the
// class.
#define ROW(n, name, Class, access, sender) {n, name, #Class, access, &CommandDriver<Class>::run, sender}

// The number identifies a row; the other columns may repeat. kScheddInfoQueued and kScheddInfo are
// both called "ScheddInfo" but run different handlers, while kJobRejected and kRemoteJobRejected
// have different names and run the same JobRejectedCommand. A change to such a shared handler
// therefore changes what several numbers do. New rows need no other edit in this table's
// functions, which take its length from the array itself.
const CmCommandEntry kEntries[] = {
    ROW(kJobNew, "JobNew", JobNewCommand, D, Sd),
    ROW(kJobRemoved, "JobRemoved", JobRemovedCommand, D, Sd),
    ROW(kJobStarted, "JobStarted", JobStartedCommand, D, Sd),
    ROW(kJobCompleted, "JobCompleted", JobCompletedCommand, D, Sd),
    ROW(kJobRejected, "JobRejected", JobRejectedCommand, D, Sd),
    ROW(kJobVacated, "JobVacated", JobVacatedCommand, D, Sd),
    ROW(kQueryClusters, "QueryClusters", QueryClusters, U, Any),
    ROW(kScheddInfoQueued, "ScheddInfo", ScheddInfoInboundTransaction, D, Sd),
    ROW(kStartdInfo, "StartdInfo", StartdInfoInboundTransaction, D, St),
    ROW(kCleanMachCmd, "CleanMachCmd", CleanMachCommand, D, Any),
    ROW(kScheddReset, "ScheddReset", ScheddResetCommand, D, Sd),
    ROW(kScheddInfo, "ScheddInfo", ScheddInfoCommand, D, Sd),
    ROW(kScheddShutdown, "ScheddShutdown", ScheddShutdownCommand, D, Sd),
    ROW(kStartdShutdown, "StartdShutdown", StartdShutdownCommand, D, St),
    ROW(kQueryJobs, "QueryJobs", QueryJobs, U, Any),
    ROW(kQueryMachines, "QueryMachines", QueryMachines, U, Any),
    ROW(kModifyJob, "ModifyJob", ModifyJobInboundTransaction, U, Any),
    ROW(kPrio, "Prio", PrioCommand, U, Any),
    ROW(kRemove, "Remove", RemoveCommand, U, Any),
    ROW(kHold, "Hold", HoldCommand, U, Any),
    ROW(kOrderUser, "OrderUser", OrderUserCommand, U, Any),
    ROW(kOrderJob, "OrderJob", OrderJobCommand, U, Any),
    ROW(kDrainStartd, "Drain", DrainInboundTransaction, U, Any),
    ROW(kResumeStartd, "Resume", ResumeInboundTransaction, U, Any),
    ROW(kFlushStartd, "Flush", FlushInboundTransaction, U, Any),
    ROW(kDaemonInfo, "DaemonInfo", DaemonInfoInboundTransaction, D, Any),
    ROW(kStart, "Start", StartCommand, U, Any),
    ROW(kDrainClass, "DrainClass", DrainClassInboundTransaction, U, Any),
    ROW(kResumeClass, "ResumeClass", ResumeClassInboundTransaction, U, Any),
    ROW(kStepLimit, "StepLimitCmd", StepLimitInboundTransaction, D, St),
    ROW(kCkptUpdate, "CkptUpdate", CmCkptUpdateInboundTransaction, D, Any),
    ROW(kPreemptJob, "PreemptJob", PreemptJobInboundTransaction, U, Any),
    ROW(kPreemptedJob, "PreemptedJob", JobPreemptedInboundTransaction, D, Any),
    ROW(kResumedJob, "ResumedJob", JobResumedInboundTransaction, D, Any),
    ROW(kRemoteCMContact, "RemoteCMContact", RemoteCMContactInboundTransaction, D, Any),
    ROW(kJobStarting, "StartingJob", JobStartingInboundTransaction, D, Sd),
    ROW(kQueryClasses, "QueryClasses", QueryClassesInboundTransaction, U, Any),
    ROW(kSendAllAdapters, "SendAllAdapters", SendAllAdaptersInboundTransaction, D, Any),
    ROW(kMakeReservation, "MakeReservation", MakeReservationInboundTransaction, D, Sd),
    ROW(kChangeReservation, "ChangeReservation", ChangeReservationInboundTransaction, U, Any),
    ROW(kRemoveReservation, "RemoveReservation", RemoveReservationInboundTransaction, U, Any),
    ROW(kJobBind, "JobBind", JobBindInboundTransaction, U, Any),
    ROW(kQueryReservations, "QueryReservations", QueryReservationsInboundTransaction, U, Any),
    ROW(kReservationSync, "ReservationSync", ReservationSyncInboundTransaction, D, Sd),
    ROW(kRunScheduler, "RunScheduler", RunSchedulerInboundTransaction, U, Any),
    ROW(kMoveJob, "MoveJob", MoveJobInboundTransaction, U, Any),
    ROW(kQueryJobSchedd, "QueryJobSchedd", QueryJobs, U, Any),
    ROW(kQueryTorrix, "QueryTorrix", QueryTorrix, U, Any),
    ROW(kSendFairShareData, "sendFairShareData", SendFairShareDataInboundTransaction, D, Sd),
    ROW(kQueryFairShare, "QueryFairShare", QueryFairShareInboundTransaction, U, Any),
    ROW(kFairShareOrder, "FairShareOrder", FairShareOrderInboundTransaction, U, Any),
    ROW(kMoveSpoolJobs, "MoveSpoolJobs", MoveSpoolJobsInboundTransaction, D, Any),
    ROW(kDaemonsRunHere, "SendDaemonsRunsHere", SendCMDaemonsRunsHereInboundTransaction, D, Any),
    ROW(kRecurringJobArrived, "RecurringJobArrived", RecurringJobArrivedCommand, D, Sd),
    ROW(kMetaCmd, "MetaCmd", MetaInboundTransaction, D, Any),
    ROW(kRemoteJobRejected, "RemoteJobRejected", JobRejectedCommand, D, Sd),
    ROW(kRemoteJobStarted, "RemoteJobStarted", JobStartedCommand, D, Sd),
    ROW(kRemoteJobRemoved, "RemoteJobRemoved", JobRemovedCommand, D, Sd),
    ROW(kRemoteJobVacated, "RemoteJobVacated", JobVacatedCommand, D, Sd),
    ROW(kRemoteJobCompleted, "RemoteJobCompleted", JobCompletedCommand, D, Sd),
    ROW(kRemoteStartingJob, "RemoteStartingJob", JobStartingInboundTransaction, D, Sd),
    ROW(kRemoteScheddReset, "RemoteScheddReset", ScheddResetCommand, D, Sd),
    ROW(kDistributeFailCmd, "DistributeFailCmd", DistributeFailInboundTransaction, D, Sd),
    ROW(kPollingLocalCMCmd, "PollingLocalCMCmd", PollingLocalCMInboundTransaction, D, Any),
    ROW(kLocalCMResetCmd, "LocalCMResetCmd", LocalCMResetInboundTransaction, D, Any),
    ROW(kLocalCMShutdownCmd, "LocalCMShutdownCmd", LocalCMShutdownInboundTransaction, D, Any),
    ROW(kSendHeartbeatStatus, "SendHeartbeatStatus", HeartbeatStatusInboundTransaction, D, Any),
};

#undef ROW

}  // namespace

// The pointer leads to a constant array that lives as long as the program, so callers may keep it
// and must not free it.
const CmCommandEntry* cm_command_entries(int* count) {
    // The length is computed from the array's size, so it follows the rows as they are added or
    // removed. A null count is accepted and merely skipped.
    if (count) *count = static_cast<int>(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}

// A linear search that answers with the first row found. kStartdInfo gives Startd; kPrio gives
// Count, because its row says Any.
DaemonKind cm_command_sender(int number) {
    for (const CmCommandEntry& e : kEntries)
        if (e.number == number) return e.sender;
    // An unknown number is not an error here.
    return DaemonKind::Count;
}

// The handler's class name is not handed over; it serves only readers of cm_command_entries, such
// as the refusal above. The names passed on are string literals, so they stay valid for as long as
// the table may need them.
void cm_fill_command_table(CommandTable& table) {
    for (const CmCommandEntry& e : kEntries) table.set(e.number, e.name, e.run, e.access, e.sender);
}
