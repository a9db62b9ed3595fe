// The orders every schedd and startd gets without a protocol handler of its own.
#include "cm/base/Services.h"
#include "cm/base/cmTransactions.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "log/Log.h"
#include "stream/TransactionNumbers.h"

namespace {
// An order to a schedd that no protocol handler has claimed: it sends
// nothing, and a failed attempt is not tried again.
class UnclaimedOrder : public OutboundTransAction {
public:
    explicit UnclaimedOrder(int number) : OutboundTransAction(number, 1) {}
    void do_command() override {
        dprintfx(D_ALWAYS, 0, "No handler for outbound transaction %d.\n", transactionNumber());
        status = 0;
    }
    int reInit(int) override { return 0; }
};
}  // namespace

namespace services {

Ref<OutboundTransAction> Orders::make_transaction(int number, cmMachine*, const char* holder) {
    OutboundTransAction* t;
    if (number == kVerifyJobs)
        t = new VerifyJobsOutboundTransaction;
    else
        t = new UnclaimedOrder(number);
    return Ref<OutboundTransAction>(t, "machine_services().make_transaction", holder);
}

Ref<OutboundTransAction> Orders::terminate_command(cmStep*, const string&, int, const char*) { return {}; }

JobStartCommand* Orders::start_order(int number, cmStep* step) { return new JobStartCommand(number, step); }

int Orders::queue_to_schedd(cmMachine* m, OutboundTransAction* t) { return m->queueTransaction(DaemonKind::Schedd, t); }

}  // namespace services
