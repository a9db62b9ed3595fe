// The administrators' requests to the central manager and the texts of their refusals.
#include "api/QxAdminRequests.h"

#include "api/CommandGlobals.h"
#include "api/QxError.h"
#include "api/QxRequest.h"
#include "job/cluster/CmdParms.h"
#include "stream/AnswerCodes.h"
#include "stream/TransactionNumbers.h"

namespace {

constexpr CatalogMessage kNotAuthorized{1, 158, "%1$s: 2512-716 You are not authorized to issue the %2$s command.\n"};
constexpr CatalogMessage kRefused{2, 900, "%1$s: %2$s\n"};

}  // namespace

int qx_run_scheduler(int version, QxError** error) {
    if (error) *error = nullptr;
    if (version != QX_API_VERSION) {
        if (error) *error = new QxError(kRefused, "the interface version is not supported");
        return -1;
    }
    CmdParms parms(0);
    int answer = 0;
    int rc = qx_cm_request(kRunScheduler, parms, nullptr, &answer, error);
    if (rc != 0) return rc;
    if (answer == kRunSchedulerPosted) return 0;
    if (error) {
        if (answer == kRunSchedulerNotAdministrator)
            *error = new QxError(kNotAuthorized, my_name());
        else if (answer == kRunSchedulerTimerRuns)
            *error = new QxError(kRefused, "the central manager runs its cycles on a timer (NEGOTIATOR_INTERVAL is not 0)");
        else
            *error = new QxError(kRefused, "the central manager refused the request");
    }
    return answer;
}

int qx_start_step(int version, StartParms& parms, QxError** error) {
    if (error) *error = nullptr;
    if (version != QX_API_VERSION) {
        if (error) *error = new QxError(kRefused, "the interface version is not supported");
        return -1;
    }
    int answer = 0;
    int rc = qx_cm_request(kStart, parms, nullptr, &answer, error);
    if (rc != 0) return rc;
    if (answer == kStartDone) return 0;
    if (error) {
        if (answer == kStartNotAdministrator)
            *error = new QxError(kNotAuthorized, my_name());
        else if (answer == kStartNoApiScheduler)
            *error = new QxError(kRefused, "the central manager does not run the API scheduler");
        else
            *error = new QxError(kRefused, "the central manager refused to start the step");
    }
    return answer;
}
