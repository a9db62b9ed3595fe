// The default handlers of the machine's calls into other subsystems.
#include "cm/machines/cmMachineServices.h"

#include <ctime>

#include "cm/cycle/Scheduler.h"
#include "cm/limits/cmFairShare.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/process/cmTransactions.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "log/Log.h"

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

void defaultInformChanges(cmMachine* m) {
    if (m) m->changed_time = time(nullptr);
}

// The reference is taken before the return, so the caller owns one and has to give it back. Number
// 50 gets a transaction of its own class; any other number gets an order that only logs.
OutboundTransAction* defaultMakeTransaction(int number, cmMachine*) {
    OutboundTransAction* t;
    if (number == 50)
        t = new VerifyJobsOutboundTransaction;
    else
        t = new UnclaimedOrder(number);
    t->get_ref("machine_services().make_transaction");
    return t;
}

// An empty name, sn_all and sn_single match every switch adapter; any other name must equal the
// adapter's network_type exactly.
bool networkMatches(const QxSwitchAdapter* a, const AdapterReq* req) {
    return req->name.empty() || req->name == "sn_all" || req->name == "sn_single" || req->name == a->network_type;
}

// Windows left over on one member are not combined with another's. With instances 2 and members
// having 5 and 3 free windows, the sum is 5/2 + 3/2 = 2 + 1 = 3 tasks, not 4.
int defaultAdapterAffinityUsage(QxAggregateAdapter* a, const AdapterReq* req, int max_tasks, int when, int) {
    if (!a || !req) return 0;
    const int per_task = req->instances > 0 ? req->instances : 1;
    int tasks = 0;
    UiLink<QxSwitchAdapter>* c = nullptr;
    for (QxSwitchAdapter* s = a->members.next(c); s; s = a->members.next(c)) {
        if (s->state != QxAdapter::UP || !networkMatches(s, req)) continue;
        // A when of 1 counts all windows of the member, used or not; any other value counts just
        // the free ones.
        tasks += (when == 1 ? s->total_windows : s->free_windows) / per_task;
        if (tasks >= max_tasks) return max_tasks;
    }
    return tasks;
}

int defaultTerminate(cmStep*) { return 0; }
void defaultPostTerminate(cmStep*, int) {}
// A machine's CPUs join the fair-share processor count at its first report.
void defaultAddProcessors(int cpus, cmMachine* m) {
    cmFairShare::addProcessors(cpus, m ? m->name() : string(), "int cmMachine::startdInfo(QxStream&)");
}
}  // namespace

// The table is built at the first call and shared after that, so a handler assigned through the
// reference is seen by every later caller. idle_machines starts as null and must be tested before
// it is called.
MachineServices& machine_services() {
    static MachineServices s{defaultInformChanges, Hard::groupMachine, nullptr, defaultMakeTransaction,
                             defaultAdapterAffinityUsage, defaultTerminate, defaultPostTerminate,
                             defaultAddProcessors};
    return s;
}
