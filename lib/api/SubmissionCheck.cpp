// The checks a job passes before a schedd takes it.
#include "api/SubmissionCheck.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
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
#include "job/step/StepVars.h"

namespace submission {

namespace {

// A refusal quotes at most this much of the text it refuses, so that a
// huge text from the wire does not come back whole in every answer and log.
constexpr int kQuoted = 200;

// The sets and maps of resource names here hold this lower-case form, so a lookup must pass its
// name through here too. The cast matters because tolower is undefined for negative char values.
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
    // Returns the first refusal in list order, or an empty text when the list passes. Duplicates
    // are found within this one list only; resource_refusal compares the node's list with the
    // tasks' lists.
    std::set<std::string> seen;
    UiLink<QxResourceReq>* c = nullptr;
    for (QxResourceReq* r = list.next(c); r; r = list.next(c)) {
        if (!jobfile::is_identifier(r->name.view()))
            return string::format("%s: %s is not the name of a resource", keyword, quoted(r->name).c_str());
        if (r->amount < 0)
            return string::format("%s: %s needs a whole amount of 0 or more", keyword, r->name.c_str());
        // Names differing only in case are the same resource, so Mem and mem together are refused.
        if (!seen.insert(lower(r->name)).second)
            return string::format("%s: %s is named twice", keyword, r->name.c_str());
        // Without a set of defined names only the form of the list is checked.
        if (defined && defined->count(lower(r->name)) == 0)
            return string::format("%s: the consumable resource \"%s\" is not defined in this cluster", keyword,
                                  r->name.c_str());
    }
    return string();
}

// The class a step is filed under: the schedd files a step that names none
// under the default class.
string class_of(Step& step) {
    // A step without step variables is treated like one that names no class.
    StepVars* v = step.stepVars();
    return v == nullptr || v->job_class.empty() ? string("No_Class") : v->job_class;
}

// Memory amounts carry their unit in messages: 2048 becomes "2048 mb". Other resources are plain
// counts.
string amount_text(const string& name, int64_t amount) {
    return lower(name) == "consumablememory" ? string::format("%lld mb", static_cast<long long>(amount))
                                              : string::format("%lld", static_cast<long long>(amount));
}

constexpr int kBackfillScheduler = 1;   // SCHEDULER_TYPE = BACKFILL

// Why no machine can hold even one task of a node of the step: the largest
// ask of each resource, per task or per machine (a resource is never in
// both lists), against the largest machine. The number of tasks a machine
// runs is the scheduler's to choose, so only one task is counted.
string machine_refusal(Step& step, const ClusterMachines& machines) {
    // Sums the least number of machines over all nodes, for the comparison with the machine count
    // at the end.
    int64_t wanted = 0;
    // A blocked step's one node counts the tasks to place, and a machine may
    // take several blocks of them.
    const bool blocked = step.stepVars() && step.stepVars()->blocking_kind != StepVars::BLOCKING_NONE;
    UiLink<Node>* c = nullptr;
    for (Node* n = step.nodes.next(c); n; n = step.nodes.next(c)) {
        // A blocked node adds at most one machine. Nodes with 4 and 2 instances make 6 for an
        // ordinary step and 2 for a blocked one.
        wanted += blocked ? std::min<int64_t>(n->min_instances, 1) : n->min_instances;
        // Starts afresh for each node, since asks of different nodes need not meet on one machine.
        // The value keeps the name as the step spells it, for the message.
        std::map<std::string, std::pair<string, int64_t>> need;   // by lower-case name
        auto ask = [&need](QxResourceReq* r) {
            auto& e = need.emplace(lower(r->name), std::make_pair(r->name, int64_t{0})).first->second;
            // Takes the maximum, not the sum: tasks asking for 2 and 5 need a machine with 5, not
            // 7.
            e.second = std::max(e.second, r->amount);
        };
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            UiLink<QxResourceReq>* a = nullptr;
            for (QxResourceReq* r = t->resource_reqs.next(a); r; r = t->resource_reqs.next(a)) ask(r);
        }
        UiLink<QxResourceReq>* a = nullptr;
        for (QxResourceReq* r = n->resource_reqs.next(a); r; r = n->resource_reqs.next(a)) ask(r);
        for (const auto& [key, asked] : need) {
            auto most = machines.largest.find(key);
            // A resource without an entry is not judged here; that is so for floating resources,
            // which the ClusterMachines constructor leaves out. A negative entry means that some
            // machine offers it without a bound.
            if (most == machines.largest.end() || most->second < 0 || asked.second <= most->second) continue;
            return string::format("%s(%s) is more than any machine of this cluster has: the largest has %s",
                                  asked.first.c_str(), amount_text(asked.first, asked.second).c_str(),
                                  amount_text(asked.first, most->second).c_str());
        }
    }
    // A scale-across step is divided over several clusters: no one of them holds it all.
    const bool scale_across = step.stepVars() && (step.stepVars()->flags & SV_SCALE_ACROSS) != 0;
    // A step that wants exactly as many machines as there are passes.
    if (wanted > machines.count && !scale_across)
        return string::format("node: the step asks for %lld machines, and this cluster has %d",
                              static_cast<long long>(wanted), machines.count);
    return string();
}

}  // namespace

// Returns the parsed tree, owned by the caller, or null with the reason in why. On success why is
// left untouched.
std::unique_ptr<Expr> parse_step_expression(const string& text, string& why) {
    ExprParseError err;
    std::unique_ptr<Expr> e = ExprParser::parse_expression(text.c_str(), &err);
    if (!e) {
        // The text in the error is replaced before describe runs, so the message stays short even
        // for a huge expression.
        err.text = text.length() <= kQuoted ? text : text.substr(0, kQuoted) + "...";
        why = err.describe();
    }
    return e;
}

// Parses each text only to see whether it can be parsed, and drops the tree at once. Nothing is
// evaluated, so names that no machine knows are not noticed here.
string expression_refusal(Step& step) {
    UiLink<Node>* c = nullptr;
    for (Node* n = step.nodes.next(c); n; n = step.nodes.next(c)) {
        const std::pair<const char*, const string*> texts[] = {{"requirements", &n->requirements},
                                                               {"preferences", &n->preferences}};
        for (const auto& [keyword, text] : texts) {
            // An empty text states no condition and is not given to the parser.
            if (text->empty()) continue;
            string why;
            if (!parse_step_expression(*text, why))
                return string::format("the %s %s cannot be parsed: %s", keyword, quoted(*text).c_str(), why.c_str());
        }
    }
    return string();
}

// Joins the floating resources with those of the machine stanzas, in lower case. A stanza named
// default adds its resources too, although ClusterMachines does not count it as a machine.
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

// Keeps the set until the configuration's generation changes, so that not every job walks all
// machine stanzas. The shared pointer lets a caller go on using its set while another thread
// replaces the kept one.
std::shared_ptr<const std::set<std::string>> defined_resources_of(const ClusterConfig& cfg) {
    static std::mutex mu;   // a leaf: guards the two below
    static int generation = -1;
    static std::shared_ptr<const std::set<std::string>> defined;
    std::lock_guard<std::mutex> g(mu);
    if (generation != cfg.generation() || !defined) {
        // The generation is noted only after the set is built. Should building throw, the old pair
        // stays and the next call tries again.
        defined = std::make_shared<const std::set<std::string>>(defined_resources(cfg));
        generation = cfg.generation();
    }
    return defined;
}

// The set must hold lower-case names, as defined_resources makes them.
bool is_defined(const std::set<std::string>& defined, const string& name) { return defined.count(lower(name)) > 0; }

// Checks each node's own list, then those of its tasks, and the staging list last. The first
// refusal ends the search.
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
                // Compares each task request with each node request, ignoring case. The message
                // spells the name as the node's list does.
                for (QxResourceReq* o = n->resource_reqs.next(b); o; o = n->resource_reqs.next(b))
                    if (lower(o->name) == lower(r->name)) return named_by_both(o->name);
            }
        }
    }
    // The staging list is checked by itself: a name may stand both here and in a node's or task's
    // list.
    return list_refusal(step.dstg_resource_reqs, "dstg_resources", &defined);
}

// Reports only the first step that fails, counted from 0. Expressions come before resources, and a
// null set leaves the resource checks out altogether.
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

// Fills in limits that the steps leave open and refuses nothing. It has to run before
// cluster_refusal, which under the backfill scheduler refuses a step whose hard limit is still -1
// even when its class has one.
void apply_class_limits(Job& job, const ClusterConfig& cfg) {
    UiLink<Step>* c = nullptr;
    for (Step* s = job.getFirstStep(c); s; s = job.getNextStep(c)) {
        StepVars* v = s->stepVars();
        // -1 means not set. A step with a limit of its own keeps it, even when it is above that of
        // the class.
        if (v == nullptr || v->wall_clock_limit.hard != -1) continue;
        StanzaRef cls = cfg.get_stanza(class_of(*s).c_str(), StanzaKind::Class, "apply_class_limits");
        const int64_t limit = cls ? cls->get_int("wall_clock_limit") : -1;
        // With no stanza or no limit there is nothing to hand down, and the step stays at -1.
        if (limit < 0) continue;
        v->wall_clock_limit.hard = limit;
        // The submitted value is filled only when it too is unset. With a class limit of 3600 and
        // both at -1, both become 3600.
        if (v->wall_clock_limit_submitted.hard == -1) v->wall_clock_limit_submitted.hard = limit;
    }
}

// Gathers in one pass what the checks ask of the machines: their number, their classes and the
// largest amount of each resource. It is a snapshot and does not follow later changes of the
// configuration.
ClusterMachines::ClusterMachines(const ClusterConfig& cfg) {
    std::set<std::string> floating;
    for (const ConsumableResource& r : cfg.value("FLOATING_RESOURCES").as_resources()) floating.insert(lower(r.name));
    for (const string& name : cfg.stanza_names(StanzaKind::Machine)) {
        // This stanza is no machine; counting it would let a step ask for one machine too many.
        if (name == "default") continue;
        StanzaRef m = cfg.find_stanza(name.c_str(), StanzaKind::Machine, "ClusterMachines");
        if (!m) continue;
        ++count;
        // Class names keep their case, unlike resource names, so class_defined matches them
        // exactly.
        for (const ClassCount& c : m->get_class_counts("class")) classes.insert(c.name.c_str());
        for (const ConsumableResource& r : m->get_resources("resources")) {
            const std::string key = lower(r.name);
            // No single machine's amount bounds a floating resource, so it gets no entry and
            // machine_refusal passes over it.
            if (floating.count(key)) continue;
            // -1 stands for unbounded and stays once set: machines with 4, all and 8 take the
            // entry from 4 to -1, and the 8 does not change it.
            int64_t& most = largest.emplace(key, 0).first->second;
            if (r.all)
                most = -1;
            else if (most >= 0)
                most = std::max(most, r.value);
        }
    }
}

// A class is defined by a stanza of its own or by a machine that lists it. With null machines the
// last step walks all machine stanzas on each call, so a caller with many classes to test should
// pass a ClusterMachines.
bool class_defined(const string& cls, const ClusterConfig& cfg, const ClusterMachines* machines) {
    // The default and the staging class need no stanza of their own.
    if (cls == "No_Class" || cls == "data_stage") return true;
    if (cls.empty()) return false;
    if (cfg.find_stanza(cls.c_str(), StanzaKind::Class, "class_defined")) return true;
    if (machines) return machines->classes.count(cls.c_str()) != 0;
    return ClusterMachines(cfg).classes.count(cls.c_str()) != 0;
}

// For each step the class comes first, then the wall clock limit, then the machines. Each later
// check runs only while why is empty, so a step reports one reason, and the first refused step
// ends the loop.
string cluster_refusal(Job& job, const ClusterConfig& cfg, const ClusterMachines& machines) {
    UiLink<Step>* c = nullptr;
    int i = 0;
    for (Step* s = job.getFirstStep(c); s; s = job.getNextStep(c), ++i) {
        const string cls = class_of(*s);
        string why;
        if (!class_defined(cls, cfg, &machines))
            why = string::format("class: the class \"%s\" is not defined in this cluster", cls.c_str());
        StepVars* v = s->stepVars();
        // The limit is required only under the backfill scheduler; under another one -1 passes.
        if (why.empty() && cfg.scheduler_type() == kBackfillScheduler && v && v->wall_clock_limit.hard == -1)
            why = string::format("2544-851 Wall_clock_limit not specified, but is required when using this "
                                 "scheduler: neither the step nor its class \"%s\" has one",
                                 cls.c_str());
        if (why.empty()) why = machine_refusal(*s, machines);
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
