// qx_move_job: the move request, and the wait for its outcome on a return address of the command's own.
#include "api/QxMoveJob.h"

#include "api/ApiProcess.h"
#include "api/QxError.h"
#include "api/QxRequest.h"
#include "api/ReturnData.h"
#include "config/ClusterConfig.h"
#include "job/cluster/CmdParms.h"
#include "log/Log.h"
#include "stream/AnswerCodes.h"
#include "stream/TransactionNumbers.h"

namespace {

// Sends one move request to the central manager and blocks until the outcome comes back on a
// separate listener. The listener is opened first, because its address travels in the request. The
// immediate answer only tells whether the request was taken; the outcome's own code becomes the
// result. Only records[0] is read.
constexpr CatalogMessage kRefused{2, 900, "%1$s: %2$s\n"};
// The retries of an unreachable schedd take some intervals; the schedd's
// own move a few transactions.
constexpr int kOutcomeWaitMs = 180000;

}  // namespace

int qx_move_job(int version, QxError** error, QX_MOVE_RECORD** records) {
    if (error) *error = nullptr;
    // A caller without an error pointer still gets the code. QxError copies the text, so a
    // temporary string may be passed.
    auto fail = [&](int rc, const char* why) {
        if (error) *error = new QxError(kRefused, why);
        return rc;
    };
    if (version != QX_API_VERSION) return fail(-1, "the interface version is not supported");
    if (records == nullptr || records[0] == nullptr || records[0]->job_id == nullptr || records[0]->cluster_name == nullptr)
        return fail(-1, "no job to move");
    ApiProcess* p = ApiProcess::theApiProcess ? ApiProcess::theApiProcess : ApiProcess::create(1);
    if (p == nullptr || p->theConfig() == nullptr) return fail(-1, "no configuration data");
    const DaemonSettings settings = DaemonSettings::from_config(*p->theConfig());
    const char* job = records[0]->job_id;
    ReturnDataListener listener(settings, 143, job);
    if (!listener.ok()) return fail(-1, string::format("cannot wait for the outcome: %s", listener.why().c_str()).c_str());

    QueryParms parms(0);
    parms.query_kind = kMoveJob;
    parms.jobs.insert(string(job));
    parms.clusters.insert(string(records[0]->cluster_name));
    parms.name = listener.address().c_str();
    int answer = 0;
    // rc tells whether the exchange worked, answer what the central manager said; the two are
    // tested apart, and error is handed on for the first case.
    const int rc = qx_cm_request(kMoveJob, parms, nullptr, &answer, error);
    if (rc != 0) return rc;
    if (answer == kMoveJobNotAdministrator) return fail(-1, "only a Quorix administrator may move a job");
    if (answer == kMoveJobNoSuchJob) return fail(-2, string::format("job %s does not exist", job).c_str());
    if (answer != 0) return fail(answer, "the central manager refused the request");

    return_data::Outcome o;
    if (!listener.wait(kOutcomeWaitMs, o)) return fail(-1, "no outcome of the move came back in time");
    // The message is printed through "%s", so a percent sign in it stays as it is.
    if (!o.message.empty()) dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s", o.message.c_str());
    return o.rc;
}
