// Every daemon handler of the command table, fed records that are empty, cut short or from nobody: refused, never a crash.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cm/process/CommandTable.h"
#include "cm/ProtoExchange.h"
#include "cm/process/cm.h"
#include "log/Printer.h"

using proto::ProtoCluster;
using proto::record;

namespace {

// The rows whose handlers live in cm/protocol.
const std::set<std::string>& protocol_handlers() {
    // Matching is by the exact handler text of a row, so a handler renamed in the table drops out
    // of the selection and the count of 32 below fails.
    static const std::set<std::string> s = {
        "JobNewCommand", "JobRemovedCommand", "JobStartedCommand", "JobCompletedCommand", "JobRejectedCommand",
        "JobVacatedCommand", "ScheddInfoInboundTransaction", "StartdInfoInboundTransaction", "CleanMachCommand",
        "ScheddResetCommand", "ScheddInfoCommand", "ScheddShutdownCommand", "StartdShutdownCommand",
        "DaemonInfoInboundTransaction", "StepLimitInboundTransaction", "CmCkptUpdateInboundTransaction",
        "JobPreemptedInboundTransaction", "JobResumedInboundTransaction", "JobStartingInboundTransaction",
        "SendAllAdaptersInboundTransaction", "SendFairShareDataInboundTransaction",
        "MoveSpoolJobsInboundTransaction", "SendCMDaemonsRunsHereInboundTransaction", "RecurringJobArrivedCommand",
        "HeartbeatStatusInboundTransaction"};
    return s;
}

// Runs one table row on `request` from `peer`; what it wrote back.
std::vector<uint8_t> run_row(const CmCommandEntry& row, Machine* peer, const std::vector<uint8_t>& request) {
    MemoryFileDesc io(request);
    QxStream s(&io);
    // Set before the row runs: several numbers can share one handler class, and the stream carries
    // the number this row stands for.
    s.route_flag = row.number;
    s.decode();
    (void)row.run(s, peer, nullptr);
    return io.output();
}

}  // namespace

// Guards the selection the next test relies on: a row that matches no name is skipped there
// silently and would go untested.
TEST(ProtoRefusals, DaemonRowsUseTheProtocolHandlers) {
    int count = 0;
    const CmCommandEntry* rows = cm_command_entries(&count);
    int found = 0;
    for (int i = 0; i < count; ++i) found += protocol_handlers().count(rows[i].handler) ? 1 : 0;
    // 25 classes serve 32 numbers (the Remote numbers share theirs).
    EXPECT_EQ(found, 32);
}

TEST(ProtoRefusals, BadRecordsAreRefusedByEveryDaemonHandler) {
    struct Case {
        const char* name;
        const char* peer;   // null: a connection from no known machine
        std::vector<uint8_t> request;
    };
    const Case kCases[] = {
        {"empty record from nobody", nullptr, record([](QxStream&) {})},
        {"empty record from the schedd", "m1", record([](QxStream&) {})},
        {"empty record from a startd", "m2", record([](QxStream&) {})},
        {"a lone int", "m1",
         record([](QxStream& w) {
             int v = 1700000000;
             EXPECT_TRUE(w.route(v));
         })},
        {"a string claiming 1 GiB", "m1",
         record([](QxStream& w) {
             // Only the length is sent: 1 << 30 announces 1073741824 bytes with no character
             // behind them, so the read has to fail.
             int len = 1 << 30;
             EXPECT_TRUE(w.route(len));
         })},
        {"no record at all", "m1", {}},
    };
    int count = 0;
    const CmCommandEntry* rows = cm_command_entries(&count);
    for (const Case& c : kCases) {
        // One cluster serves all rows of a case, so anything a refused record left behind meets
        // the handlers that follow and the two checks after the loop.
        ProtoCluster tc;
        ScopedLogCapture cap(D_ALWAYS, 0);
        for (int i = 0; i < count; ++i) {
            if (!protocol_handlers().count(rows[i].handler)) continue;
            SCOPED_TRACE(std::string(c.name) + ": " + rows[i].name + " (" + std::to_string(rows[i].number) + ")");
            std::vector<uint8_t> answer = run_row(rows[i], c.peer ? tc.machine(c.peer) : nullptr, c.request);
            // A known peer may be sent a refusal code, so silence is demanded only where no
            // machine stands behind the connection.
            if (c.peer == nullptr) {
                EXPECT_TRUE(answer.empty()) << "nobody is answered";
            }
        }
        // Read without a call to processPendingWork, which would drain both; an update or job
        // queued by any one row still shows here.
        EXPECT_EQ(tc.process().pendingStatusUpdates(), 0);
        EXPECT_EQ(tc.process().new_jobs_list.size(), 0);
    }
}
