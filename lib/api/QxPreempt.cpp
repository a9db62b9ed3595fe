// qx_preempt_jobs: the preempt and resume request as the central manager reads it.
#include "api/QxPreempt.h"

#include <cstring>
#include <string>
#include <vector>

#include "api/ApiProcess.h"
#include "api/ProcId.h"
#include "api/QxError.h"
#include "api/QxRequest.h"
#include "job/cluster/CmdParms.h"
#include "stream/TransactionNumbers.h"

namespace {

// Checks a preempt or resume record, turns its lists into query parameters and sends them to the
// central manager. The record is tested and every job name parsed before the configuration is
// needed, so a malformed request goes nowhere. The answer's count and the list of missed
// identifiers together decide between success, partial success and failure.
constexpr CatalogMessage kRefused{2, 900, "%1$s: %2$s\n"};

}  // namespace

int preemptMethodEnum(const char* name) {
    // The position in this table is the method number the request carries: "su" gives 0 and "uh"
    // gives 4. The order must therefore stay in step with the range test in qx_preempt_jobs().
    static const char* const kNames[] = {"su", "vc", "rm", "sh", "uh"};
    if (name == nullptr) return -1;
    for (int i = 0; i < 5; ++i)
        if (std::strcmp(name, kNames[i]) == 0) return i;
    return -1;
}

int qx_preempt_jobs(int version, QxError** error, QX_PREEMPT_RECORD** records) {
    if (error) *error = nullptr;
    auto fail = [&](int rc, const string& why) {
        if (error) *error = new QxError(kRefused, why.c_str());
        return rc;
    };
    if (version != QX_API_VERSION) return fail(-1, "the interface version is not supported");
    if (records == nullptr || records[0] == nullptr) return fail(-1, "no preempt request");
    const QX_PREEMPT_RECORD& r = *records[0];
    if (r.type != 0 && r.type != 1) return fail(-1, "the request is neither preempt nor resume");
    if (r.method < -1 || r.method > 4) return fail(-1, "unknown preempt method");
    // Even method 0 is refused for a resume; only the default -1 passes.
    if (r.type == 1 && r.method != -1) return fail(-1, "a resume takes no preempt method");
    QueryParms parms(r.type);
    parms.query_kind = kPreemptJob;
    parms.int1 = r.method;
    for (char** u = r.user_list; u && *u; ++u) parms.users.insert(string(*u));
    for (char** h = r.host_list; h && *h; ++h) parms.hosts.insert(string(*h));
    for (char** j = r.job_list; j && *j; ++j) {
        PROC_ID* id = ConvertToProcId(*j);
        if (id == nullptr) return fail(-1, string::format("\"%s\" is not a job or step identifier", *j));
        // A negative stepid names the whole job: host "n1" and job 12 go into jobs as "n1.12" with
        // stepid -1, and into steps as "n1.12.0" with stepid 0.
        if (id->stepid < 0)
            parms.jobs.insert(string::format("%s.%d", id->host, id->jobid));
        else
            parms.steps.insert(string::format("%s.%d.%d", id->host, id->jobid, id->stepid));
    }
    if (parms.users.size() == 0 && parms.hosts.size() == 0 && parms.jobs.size() == 0 && parms.steps.size() == 0)
        return fail(-1, "no job, user or host named");
    ApiProcess* p = ApiProcess::theApiProcess ? ApiProcess::theApiProcess : ApiProcess::create(1);
    if (p == nullptr || p->theConfig() == nullptr) return fail(-1, "no configuration data");
    int answer = 0;
    std::vector<std::string> missed;
    const int rc = qx_cm_request(kPreemptJob, parms, nullptr, &answer, error, &missed);
    if (rc != 0) return rc;
    std::string ids;
    for (const std::string& id : missed) ids += (ids.empty() ? "" : " ") + id;
    if (answer < 0) {
        const std::string why = "the request was refused: a user may preempt or resume only the steps of their own "
                                "jobs, an administrator those of every job" +
                                (ids.empty() ? std::string() : " (" + ids + ")");
        return fail(-1, string(why.c_str()));
    }
    // The answer counts the steps acted on: a request that changed nothing
    // failed; one that changed some of what it named says what it did not.
    // The answer names no cause: the text gives every one the central manager's step check has.
    if (!missed.empty()) {
        const char* why = r.type == 1 ? "there is no such job or step, or it is not preempted"
                                      : "there is no such job or step, it is not running, or it may not be "
                                        "preempted: it is marked non-preemptable, stages data or cannot be suspended";
        // Missed identifiers are handled before the zero answer, so a request that did nothing can
        // still name what it missed. With two steps named, an answer of 1 and one missed gives
        // kPreemptedInPart; an answer of 0 with both missed gives -1.
        return fail(answer > 0 ? kPreemptedInPart : -1, string::format("nothing was done to %s: %s", ids.c_str(), why));
    }
    if (answer == 0) return fail(-1, "no job step was preempted or resumed");
    return 0;
}
