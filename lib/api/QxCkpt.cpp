// qx_ckpt: the checkpoint request to the step's schedd, and the wait for its outcome on a return address of the command's own.
#include "api/QxCkpt.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "api/ApiProcess.h"
#include "api/QxRequest.h"
#include "api/ReturnData.h"
#include "config/ClusterConfig.h"
#include "job/cluster/CkptParms.h"
#include "stream/Element.h"
#include "stream/TransactionNumbers.h"

namespace {

// A checkpoint takes as long as the helper takes; the command waits for it.
constexpr int kOutcomeWaitMs = 6 * 3600 * 1000;

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int fail(QX_CKPT_RECORD* r, int rc, const std::string& why) {
    if (r->result != nullptr) {
        std::free(r->result[0]);
        r->result[0] = ::strdup(why.c_str());
    }
    return rc;
}

}  // namespace

int qx_ckpt(QX_CKPT_RECORD* r) {
    if (r == nullptr) return -1;
    if (r->version != QX_API_VERSION) return fail(r, -1, "The interface version is not supported.");
    const std::string name = r->step_name ? r->step_name : "";
    // host.jobid.stepid, the host itself may hold dots; jobid.stepid alone is this machine's.
    const size_t last = name.rfind('.');
    const size_t middle = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('.', last - 1);
    const std::string step_no = last == std::string::npos ? "" : name.substr(last + 1);
    const std::string job_no =
        last == std::string::npos ? "" : name.substr(middle == std::string::npos ? 0 : middle + 1,
                                                     last - (middle == std::string::npos ? 0 : middle + 1));
    if (!all_digits(step_no) || !all_digits(job_no))
        return fail(r, -1, "The job step name " + name + " is not of the form host.jobid.stepid.");
    ApiProcess* p = ApiProcess::theApiProcess ? ApiProcess::theApiProcess : ApiProcess::create(1);
    if (p == nullptr || p->theConfig() == nullptr) return fail(r, -1, "No configuration data.");
    const DaemonSettings settings = DaemonSettings::from_config(*p->theConfig());
    const std::string host = middle == std::string::npos ? std::string(settings.local_machine.c_str())
                                                          : name.substr(0, middle);
    const std::string step_id = host + "." + job_no + "." + step_no;

    std::unique_ptr<ReturnDataListener> listener;
    if (r->wait) {
        listener = std::make_unique<ReturnDataListener>(settings, kCkptRequest, step_id);
        if (!listener->ok()) return fail(r, -1, "Cannot wait for the outcome: " + listener->why());
    }
    CkptParms parms(kCkptRequest);
    parms.step_id = step_id.c_str();
    parms.kind = r->ckpt_type;
    parms.wait = r->wait ? 1 : 0;
    if (listener) parms.return_address = listener->address().c_str();
    CmConnection c;
    if (c.open(kCkptRequest, host.c_str(), DaemonKind::Schedd) != 0)
        return fail(r, -1, std::string("Cannot reach the schedd on ") + host + ": " + c.why().c_str());
    QxStream* s = c.stream();
    Element* e = &parms;
    if (!Element::route_encode(*s, e) || !s->endofrecord(TRUE)) return fail(r, -1, "The request could not be sent.");
    s->decode();
    int rc = -1;
    string reason;
    if (!s->route(rc) || !s->route(reason)) return fail(r, -1, "The schedd gave no answer.");
    c.close();
    if (rc != 0) return fail(r, -1, reason.c_str());
    if (!r->wait) return 0;

    return_data::Outcome o;
    if (!listener->wait(kOutcomeWaitMs, o)) return fail(r, -1, "No outcome of the checkpoint came back in time.");
    r->outcome = o.rc;
    if (o.rc != 0) fail(r, 0, o.message.empty() ? std::string("The checkpoint failed.") : o.message);
    return 0;
}
