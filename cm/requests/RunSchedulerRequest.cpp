// The run-scheduler request: an administrator posts the negotiator event when no cycle timer runs.
#include "cm/requests/RunSchedulerRequest.h"

#include "cm/base/ProcessView.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/CmdParms.h"
#include "log/Log.h"
#include "stream/AnswerCodes.h"
#include "stream/Ref.h"

void RunSchedulerInboundTransaction::do_command() {
    static const char* const fn = "virtual void RunSchedulerInboundTransaction::do_command()";
    Ref<CmdParms> parms(new CmdParms(), fn);
    const int decoded = decode_parms(*parms);
    dprintfx(0, D2_TRANSACTION, "@@@ RunScheduler\n");
    // A refused check is only logged: the answer follows from the requester alone.
    if (!decoded || !initialize_for_usercommand(*parms))
        dprintfx(D_ALWAYS, 0, "%s: Error found processing RunSchedulerCommand.\n", fn);
    // The requester is the authenticated user of the connection; a refused
    // identification names nobody, and nobody is no administrator.
    identify_requester(parms->user_name.c_str());
    ProcessView* c = ProcessView::current();
    int delay = c ? c->maxCycleDelay() : 0;
    if (Ref<QxClusterConfig> cfg = QxClusterConfig::hold_this_cluster(fn)) delay = cfg->max_cm_cycle_delay();
    int result = kRunSchedulerPosted;
    if (!requester_is_administrator()) {
        dprintfx(D_ALWAYS, 0, "%s: %s has no permissions to issue RunScheduler command\n", fn,
                 user_name.empty() ? "(unknown)" : user_name.c_str());
        result = kRunSchedulerNotAdministrator;
    } else if (delay != 0) {
        dprintfx(D_ALWAYS, 0, "%s: Negotiator interval must be zero to issue RunScheduler command\n", fn);
        result = kRunSchedulerTimerRuns;
    }
    answer(result);
    if (result == kRunSchedulerPosted && c != nullptr) {
        dprintfx(D_NEGOTIATE, 0, "%s: Posting event to do negotiation.\n", fn);
        c->postNegotiatorEvent();
    }
}
