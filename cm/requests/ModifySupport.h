// What the modify request's source files share: step states, value reads and resource lookups.
#pragma once

#include <cstdint>
#include <string>

#include "cm/steps/cmStep.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "job/machine/Resource.h"
#include "job/model/ModelList.h"
#include "job/step/StepVars.h"
#include "stream/Element.h"
#include "util/CString.h"

namespace modify_support {

// The states a modify type is admitted in: running-like and idle-like.
inline bool modify_running_like(int state) { return Step::isRunningLike(state); }
inline bool idle_like(int state) { return Step::isIdleLike(state); }
inline bool data_staging(StepVars* v) { return v && (v->flags & (cmStep::VARS_DSTG_IN | cmStep::VARS_DSTG_OUT)) != 0; }

// A value element read as an int, a 64-bit int or a text.
inline bool int_of(Element* e, int& out) { return e != nullptr && e->to_int(out); }
inline bool int64_of(Element* e, int64_t& out) { return e != nullptr && e->to_int64(out); }
inline std::string text_of(Element* e) {
    string s;
    if (e) e->to_string(s);
    return s.c_str();
}

// Whether the workload manager enforces the consumable `name` (RQM_ENFORCE).
inline bool rqm_enforces(const char* name) {
    if (!QxConfig::this_cluster) return false;
    auto cfg = QxConfig::this_cluster->snapshot();
    if (!cfg) return false;
    for (const string& n : cfg->get_list("RQM_ENFORCE"))
        if (strcasecmpx(n.c_str(), name) == 0) return true;
    return false;
}

// The request of that name (case ignored) in the list, or null.
inline QxResourceReq* find_req(ModelList<QxResourceReq>& l, const char* name) {
    UiLink<QxResourceReq>* c = nullptr;
    for (QxResourceReq* r = l.next(c); r; r = l.next(c))
        if (strcasecmpx(r->name.c_str(), name) == 0) return r;
    return nullptr;
}

}  // namespace modify_support
