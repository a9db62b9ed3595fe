// The checks a job passes before a schedd takes it.
#include "api/SubmissionCheck.h"

#include <cctype>
#include <utility>
#include <vector>

#include "api/JobFileValues.h"
#include "config/ClusterConfig.h"
#include "config/ExprParser.h"
#include "config/Stanza.h"
#include "job/machine/Resource.h"
#include "job/step/Job.h"
#include "job/step/Node.h"
#include "job/step/Step.h"

namespace submission {

namespace {

// A refusal quotes at most this much of the text it refuses, so that a
// huge text from the wire does not come back whole in every answer and log.
constexpr int kQuoted = 200;

std::string lower(const string& s) {
    std::string out(s.c_str());
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

string quoted(const string& text) {
    if (text.length() <= kQuoted) return string::format("\"%s\"", text.c_str());
    return string::format("\"%s...\"", text.substr(0, kQuoted).c_str());
}

// Why one list of requests is not one a job command file states.
string list_refusal(ModelList<QxResourceReq>& list, const char* keyword, const std::set<std::string>* defined) {
    std::set<std::string> seen;
    UiLink<QxResourceReq>* c = nullptr;
    for (QxResourceReq* r = list.next(c); r; r = list.next(c)) {
        if (!jobfile::is_identifier(std::string_view(r->name.c_str(), static_cast<size_t>(r->name.length()))))
            return string::format("%s: %s is not the name of a resource", keyword, quoted(r->name).c_str());
        if (r->amount < 0)
            return string::format("%s: %s needs a whole amount of 0 or more", keyword, r->name.c_str());
        if (!seen.insert(lower(r->name)).second)
            return string::format("%s: %s is named twice", keyword, r->name.c_str());
        if (defined && defined->count(lower(r->name)) == 0)
            return string::format("%s: the consumable resource \"%s\" is not defined in this cluster", keyword,
                                  r->name.c_str());
    }
    return string();
}

}  // namespace

std::unique_ptr<Expr> parse_step_expression(const string& text, string& why) {
    ExprParseError err;
    std::unique_ptr<Expr> e = ExprParser::parse_expression(text.c_str(), &err);
    if (!e) {
        err.text = text.length() <= kQuoted ? text : text.substr(0, kQuoted) + "...";
        why = err.describe();
    }
    return e;
}

string expression_refusal(Step& step) {
    UiLink<Node>* c = nullptr;
    for (Node* n = step.nodes.next(c); n; n = step.nodes.next(c)) {
        const std::pair<const char*, const string*> texts[] = {{"requirements", &n->requirements},
                                                               {"preferences", &n->preferences}};
        for (const auto& [keyword, text] : texts) {
            if (text->empty()) continue;
            string why;
            if (!parse_step_expression(*text, why))
                return string::format("the %s %s cannot be parsed: %s", keyword, quoted(*text).c_str(), why.c_str());
        }
    }
    return string();
}

std::set<std::string> defined_resources(const ClusterConfig& cfg) {
    std::set<std::string> out;
    for (const ConsumableResource& r : cfg.value("FLOATING_RESOURCES").as_resources()) out.insert(lower(r.name));
    for (const string& name : cfg.stanza_names(StanzaKind::Machine)) {
        StanzaRef s = cfg.find_stanza(name.c_str(), StanzaKind::Machine, "defined_resources");
        if (!s) continue;
        for (const ConsumableResource& r : s->get_resources("resources")) out.insert(lower(r.name));
    }
    return out;
}

string resource_refusal(Step& step, const std::set<std::string>& defined) {
    UiLink<Node>* c = nullptr;
    for (Node* n = step.nodes.next(c); n; n = step.nodes.next(c)) {
        string why = list_refusal(n->resource_reqs, "node_resources", &defined);
        if (!why.empty()) return why;
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            why = list_refusal(t->resource_reqs, "resources", &defined);
            if (!why.empty()) return why;
            // Counted twice on a machine otherwise.
            UiLink<QxResourceReq>* a = nullptr;
            for (QxResourceReq* r = t->resource_reqs.next(a); r; r = t->resource_reqs.next(a)) {
                UiLink<QxResourceReq>* b = nullptr;
                for (QxResourceReq* o = n->resource_reqs.next(b); o; o = n->resource_reqs.next(b))
                    if (lower(o->name) == lower(r->name)) return named_by_both(o->name);
            }
        }
    }
    return list_refusal(step.dstg_resource_reqs, "dstg_resources", &defined);
}

string job_refusal(Job& job, const std::set<std::string>* defined) {
    UiLink<Step>* c = nullptr;
    int i = 0;
    for (Step* s = job.getFirstStep(c); s; s = job.getNextStep(c), ++i) {
        string why = expression_refusal(*s);
        if (why.empty() && defined) why = resource_refusal(*s, *defined);
        if (!why.empty()) return string::format("step %d: %s", i, why.c_str());
    }
    return string();
}

string named_by_both(const string& name) {
    return string::format(
        "the consumable resource \"%s\" is specified by both the \"resources\" and \"node_resources\" statements",
        name.c_str());
}

}  // namespace submission
