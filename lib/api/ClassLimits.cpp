// What a step's class allows it to ask for, and the reservations a step may name.
#include "api/ClassLimits.h"

#include <strings.h>

#include "config/ClusterConfig.h"
#include "config/Stanza.h"
#include "job/machine/Resource.h"
#include "job/step/Job.h"
#include "job/step/Node.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"

namespace class_limits {

namespace {

// The first request of `list` above its maximum in `maxima`.
string over(ModelList<QxResourceReq>& list, const std::vector<ConsumableResource>& maxima, const char* keyword,
            const char* max_keyword, const char* class_name) {
    UiLink<QxResourceReq>* c = nullptr;
    // The cursor c starts null and holds the position between calls to next, so each walk over a
    // list needs its own.
    for (QxResourceReq* r = list.next(c); r; r = list.next(c)) {
        int64_t maximum = 0;
        // A request equal to the maximum passes: with a maximum of 4, a request for 4 is accepted
        // and one for 5 is refused. A resource with no entry in maxima is not limited here.
        if (class_maximum(maxima, r->name.c_str(), maximum) && r->amount > maximum)
            return string::format("%s: the amount of the \"%s\" resource requested (%lld) exceeds the maximum "
                                  "allowed for the \"%s\" class (%s %lld)",
                                  keyword, r->name.c_str(), static_cast<long long>(r->amount), class_name,
                                  max_keyword, static_cast<long long>(maximum));
    }
    // The empty string means no refusal, and callers test for it with empty().
    return string();
}

}  // namespace

// Writes maximum on a match and leaves it untouched otherwise, so test the result before using it.
// Entries with all set are passed over, and the first matching entry decides.
bool class_maximum(const std::vector<ConsumableResource>& maxima, const char* name, int64_t& maximum) {
    for (const ConsumableResource& m : maxima)
        if (!m.all && strcasecmp(m.name.c_str(), name) == 0) {
            maximum = m.value;
            return true;
        }
    return false;
}

string class_resource_refusal(Step& step, const ClusterConfig& cfg) {
    StepVars* v = step.stepVars();
    // A step without variables or without a class is looked up as No_Class, and that name also
    // appears in the refusal text.
    const char* class_name = v && !v->job_class.empty() ? v->job_class.c_str() : "No_Class";
    StanzaRef s = cfg.get_stanza(class_name, StanzaKind::Class, "class_resource_refusal");
    if (!s) return string();
    const std::vector<ConsumableResource>& maxima = s->get_resources("max_resources");
    const std::vector<ConsumableResource>& node_maxima = s->get_resources("max_node_resources");
    if (maxima.empty() && node_maxima.empty()) return string();
    UiLink<Node>* nc = nullptr;
    for (Node* n = step.nodes.next(nc); n; n = step.nodes.next(nc)) {
        // Amounts are compared request by request as stored, neither summed nor multiplied by a
        // node or task count.
        string why = over(n->resource_reqs, node_maxima, "node_resources", "max_node_resources", class_name);
        if (!why.empty()) return why;
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            why = over(t->resource_reqs, maxima, "resources", "max_resources", class_name);
            if (!why.empty()) return why;
        }
    }
    // Data-staging requests hang on the step and not on a node, so they are checked once, after
    // the nodes.
    return over(step.dstg_resource_reqs, maxima, "dstg_resources", "max_resources", class_name);
}

string job_refusal(Job& job, const ClusterConfig& cfg) {
    UiLink<Step>* c = nullptr;
    int i = 0;
    for (Step* s = job.getFirstStep(c); s; s = job.getNextStep(c), ++i) {
        string why = class_resource_refusal(*s, cfg);
        // Steps count from 0, so a refusal of the second step begins with "step 1: ".
        if (!why.empty()) return string::format("step %d: %s", i, why.c_str());
    }
    return string();
}

}  // namespace class_limits
