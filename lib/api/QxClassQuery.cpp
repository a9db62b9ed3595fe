// Class objects of the class query: the answer's four lists joined with the local class stanzas.
#include "api/QxClassQuery.h"

#include <cstdlib>
#include <cstring>

#include "api/JobFileValues.h"
#include "config/ClusterConfig.h"
#include "config/Stanza.h"
#include "stream/ArrayElement.h"

namespace {

char* dup_text(const string& s) {
    char* out = static_cast<char*>(std::malloc(s.length() + 1));
    if (out) std::memcpy(out, s.c_str(), s.length() + 1);
    return out;
}

int put_list(void* value, const std::vector<string>& v) {
    auto** out = static_cast<char**>(std::calloc(v.size() + 1, sizeof(char*)));
    if (out == nullptr) return -1;
    for (size_t i = 0; i < v.size(); ++i) out[i] = dup_text(v[i]);
    *static_cast<char***>(value) = out;
    return 0;
}

int put_int(void* value, int v) {
    *static_cast<int*>(value) = v;
    return 0;
}
int put_int64(void* value, int64_t v) {
    *static_cast<int64_t*>(value) = v;
    return 0;
}
int put_text(void* value, const string& v) {
    *static_cast<char**>(value) = dup_text(v);
    return 0;
}
// The first (or next) object of `list` at `cursor`; null past its end.
template <class T>
int put_object(void* value, const std::vector<T*>& list, size_t& cursor, bool first) {
    cursor = first ? 0 : cursor + 1;
    *static_cast<Element**>(value) = cursor < list.size() ? list[cursor] : nullptr;
    return 0;
}

// A limit keyword of the class stanza ("hard[,soft]"); unset when the
// stanza gives none or one that does not read.
QxClassLimit limit_of(const Stanza& s, const char* field, jobfile::LimitKind kind) {
    QxClassLimit l;
    const string& text = s.get_string(field);
    jobfile::LimitPair p;
    string why;
    if (!text.empty() && jobfile::read_limit(text.view(), kind, p, why)) {
        l.hard = p.hard;
        l.soft = p.soft;
    }
    return l;
}

std::vector<QxClassResource*> resources_of(const Stanza& s, const char* field) {
    std::vector<QxClassResource*> out;
    for (const ConsumableResource& r : s.get_resources(field))
        if (!r.all) out.push_back(new QxClassResource(r.name, r.value));
    return out;
}

// PREEMPT_CLASS[c] as it is written: "ALL:B ENOUGH:C:vacate".
string preempt_text(const std::vector<PreemptClassRule>* rules) {
    string out;
    if (rules == nullptr) return out;
    for (const PreemptClassRule& r : *rules) {
        if (!out.empty()) out += " ";
        out += r.rule_type == PREEMPT_ENOUGH ? "ENOUGH:" : "ALL:";
        out += r.target;
        if (r.method != PREEMPT_METHOD_DEFAULT) {
            out += ":";
            out += preempt_method_name(r.method);
        }
    }
    return out;
}

// START_CLASS[c] as it is written: "(B < 2) && (allclasses except C D < 4)".
string start_text(const StartClassRules* rules) {
    string out;
    if (rules == nullptr) return out;
    for (const StartClassRule& r : rules->rules) {
        if (!out.empty()) out += " && ";
        out += "(";
        out += r.class_name;
        if (r.class_name == "allclasses" && !rules->leave_out.empty()) {
            out += " except";
            for (const string& c : rules->leave_out) out += " " + c;
        }
        out += string::format(" < %d)", r.limit);
    }
    return out;
}

}  // namespace

int QxClassResource::get(int spec, void* value) const {
    switch (spec) {
    case QX_RESOURCE_NAME: return put_text(value, name);
    case QX_RESOURCE_AMOUNT: return put_int64(value, amount);
    default: return -1;
    }
}

int QxClassUser::get(int spec, void* value) const {
    switch (spec) {
    case QX_CLASS_USER_NAME: return put_text(value, name);
    case QX_CLASS_USER_MAXIDLE: return put_int(value, maxidle);
    case QX_CLASS_USER_MAXQUEUED: return put_int(value, maxqueued);
    case QX_CLASS_USER_MAXJOBS: return put_int(value, maxjobs);
    case QX_CLASS_USER_MAX_TOTAL_TASKS: return put_int(value, max_total_tasks);
    default: return -1;
    }
}

QxClassInfo::~QxClassInfo() {
    for (auto* list : {&resources, &node_resources, &max_resources, &max_node_resources})
        for (QxClassResource* r : *list) delete r;
    for (QxClassUser* u : users) delete u;
}

int QxClassInfo::get(int spec, void* value) const {
    const struct {
        int hard;
        const QxClassLimit* limit;
    } kLimits[] = {
        {QX_CLASS_CKPT_HARD, &ckpt},     {QX_CLASS_DEFAULT_WALL_CLOCK_HARD, &default_wall_clock},
        {QX_CLASS_JOB_CPU_HARD, &job_cpu}, {QX_CLASS_CPU_HARD, &cpu},
        {QX_CLASS_DATA_HARD, &data},     {QX_CLASS_AS_HARD, &as},
        {QX_CLASS_NPROC_HARD, &nproc},   {QX_CLASS_MEMLOCK_HARD, &memlock},
        {QX_CLASS_LOCKS_HARD, &locks},   {QX_CLASS_NOFILE_HARD, &nofile},
        {QX_CLASS_CORE_HARD, &core},     {QX_CLASS_FILE_HARD, &file},
        {QX_CLASS_STACK_HARD, &stack},   {QX_CLASS_RSS_HARD, &rss},
    };
    for (const auto& l : kLimits) {
        if (spec == l.hard) return put_int64(value, l.limit->hard);
        if (spec == l.hard + 1) return put_int64(value, l.limit->soft);
    }
    switch (spec) {
    case QX_CLASS_NAME: return put_text(value, name);
    case QX_CLASS_PRIORITY: return put_int(value, priority);
    case QX_CLASS_EXCLUDE_USERS: return put_list(value, exclude_users);
    case QX_CLASS_INCLUDE_USERS: return put_list(value, include_users);
    case QX_CLASS_EXCLUDE_GROUPS: return put_list(value, exclude_groups);
    case QX_CLASS_INCLUDE_GROUPS: return put_list(value, include_groups);
    case QX_CLASS_EXCLUDE_ZB: return put_list(value, exclude_zb);
    case QX_CLASS_INCLUDE_ZB: return put_list(value, include_zb);
    case QX_CLASS_ADMIN: return put_list(value, admin);
    case QX_CLASS_MAXJOBS: return put_int(value, maxjobs);
    case QX_CLASS_COMMENT: return put_text(value, comment);
    case QX_CLASS_CKPT_DIR: return put_text(value, ckpt_dir);
    case QX_CLASS_RESTART: return put_text(value, restart);
    case QX_CLASS_PREEMPT_CLASS: return put_text(value, preempt_class);
    case QX_CLASS_START_CLASS: return put_text(value, start_class);
    // The class's wall_clock_limit is one hard limit.
    case QX_CLASS_WALL_CLOCK_HARD: return put_int64(value, wall_clock);
    case QX_CLASS_WALL_CLOCK_SOFT: return put_int64(value, -1);
    case QX_CLASS_NICE: return put_int(value, nice);
    case QX_CLASS_FREE_SLOTS: return put_int(value, free_slots);
    case QX_CLASS_MAX_SLOTS: return put_int(value, max_slots);
    case QX_CLASS_CONSTRAINTS: return put_int(value, constraints);
    case QX_CLASS_MAX_TOTAL_TASKS: return put_int(value, max_total_tasks);
    case QX_CLASS_MAX_PROTO_INSTANCES: return put_int(value, max_proto_instances);
    case QX_CLASS_SCALE_ACROSS: return put_int(value, scale_across);
    case QX_CLASS_STRIPE_MIN_NETWORKS: return put_int(value, stripe_min_networks);
    case QX_CLASS_MAX_NODE: return put_int(value, max_node);
    case QX_CLASS_PROVISION: return put_int(value, provision);
    case QX_CLASS_FIRST_RESOURCE:
    case QX_CLASS_NEXT_RESOURCE: return put_object(value, resources, cursor_[0], spec == QX_CLASS_FIRST_RESOURCE);
    case QX_CLASS_FIRST_NODE_RESOURCE:
    case QX_CLASS_NEXT_NODE_RESOURCE:
        return put_object(value, node_resources, cursor_[1], spec == QX_CLASS_FIRST_NODE_RESOURCE);
    case QX_CLASS_FIRST_MAX_RESOURCE:
    case QX_CLASS_NEXT_MAX_RESOURCE:
        return put_object(value, max_resources, cursor_[2], spec == QX_CLASS_FIRST_MAX_RESOURCE);
    case QX_CLASS_FIRST_MAX_NODE_RESOURCE:
    case QX_CLASS_NEXT_MAX_NODE_RESOURCE:
        return put_object(value, max_node_resources, cursor_[3], spec == QX_CLASS_FIRST_MAX_NODE_RESOURCE);
    case QX_CLASS_FIRST_USER:
    case QX_CLASS_NEXT_USER: return put_object(value, users, cursor_[4], spec == QX_CLASS_FIRST_USER);
    default: return -1;
    }
}

void QxClassInfo::take_stanza(const ClusterConfig& config) {
    using jobfile::LimitKind;
    StanzaRef st = config.get_stanza(name.c_str(), StanzaKind::Class, "QxClassInfo::take_stanza");
    if (!st) return;
    priority = st->get_int("priority");
    maxjobs = st->get_int("maxjobs");
    max_total_tasks = st->get_int("max_total_tasks");
    max_node = st->get_int("max_node");
    nice = st->get_int("nice");
    scale_across = st->get_int("allow_scale_across_jobs");
    provision = st->get_int("provision");
    wall_clock = st->get_int("wall_clock_limit");
    max_proto_instances = st->get_int("max_protocol_instances");
    stripe_min_networks = st->get_int("stripe_min_networks");
    comment = st->get_string("class_comment");
    ckpt_dir = st->get_string("ckpt_dir");
    restart = st->get_string("restart");
    exclude_users = st->get_list("exclude_users");
    include_users = st->get_list("include_users");
    exclude_groups = st->get_list("exclude_groups");
    include_groups = st->get_list("include_groups");
    exclude_zb = st->get_list("exclude_zb");
    include_zb = st->get_list("include_zb");
    admin = st->get_list("admin");
    resources = resources_of(*st, "default_resources");
    node_resources = resources_of(*st, "default_node_resources");
    max_resources = resources_of(*st, "max_resources");
    max_node_resources = resources_of(*st, "max_node_resources");
    ckpt = limit_of(*st, "ckpt_time_limit", LimitKind::Time);
    default_wall_clock = limit_of(*st, "default_wall_clock_limit", LimitKind::Time);
    job_cpu = limit_of(*st, "job_cpu_limit", LimitKind::Time);
    cpu = limit_of(*st, "cpu_limit", LimitKind::Time);
    data = limit_of(*st, "data_limit", LimitKind::Size);
    as = limit_of(*st, "as_limit", LimitKind::Size);
    memlock = limit_of(*st, "memlock_limit", LimitKind::Size);
    core = limit_of(*st, "core_limit", LimitKind::Size);
    file = limit_of(*st, "file_limit", LimitKind::Size);
    stack = limit_of(*st, "stack_limit", LimitKind::Size);
    rss = limit_of(*st, "rss_limit", LimitKind::Size);
    nproc = limit_of(*st, "nproc_limit", LimitKind::Count);
    locks = limit_of(*st, "locks_limit", LimitKind::Count);
    nofile = limit_of(*st, "nofile_limit", LimitKind::Count);
    preempt_class = preempt_text(config.preempt_class(name.c_str()));
    start_class = start_text(config.start_class(name.c_str()));
    for (const string& n : st->substanza_names()) {
        StanzaRef u = st->find_substanza(n.c_str(), StanzaKind::UserSubstanza, "QxClassInfo::take_stanza");
        if (!u || n == "default") continue;
        auto* cu = new QxClassUser();
        cu->name = n;
        cu->maxidle = u->get_int("max_steps_idle");
        cu->maxqueued = u->get_int("max_steps_queued");
        cu->maxjobs = u->get_int("maxjobs");
        cu->max_total_tasks = u->get_int("max_total_tasks");
        users.push_back(cu);
    }
}

bool class_objects_from_answer(Vector<Element*>& objs, const ClusterConfig* config) {
    auto* names = objs.size() == 4 ? dynamic_cast<ArrayElement*>(objs[0]) : nullptr;
    auto* maxima = objs.size() == 4 ? dynamic_cast<ArrayElement*>(objs[1]) : nullptr;
    auto* frees = objs.size() == 4 ? dynamic_cast<ArrayElement*>(objs[2]) : nullptr;
    auto* limits = objs.size() == 4 ? dynamic_cast<ArrayElement*>(objs[3]) : nullptr;
    const bool usable = names && maxima && frees && limits && names->entry_type() == QX_STRING &&
                        maxima->entry_type() == QX_INTEGER && frees->entry_type() == QX_INTEGER &&
                        limits->entry_type() == QX_INTEGER && maxima->ints.size() == names->strings.size() &&
                        frees->ints.size() == names->strings.size() && limits->ints.size() == names->strings.size();
    Vector<Element*> classes(0, 5);
    if (usable) {
        for (int i = 0; i < names->strings.size(); ++i) {
            auto* c = new QxClassInfo();
            c->name = names->strings[i];
            c->max_slots = maxima->ints[i];
            c->free_slots = frees->ints[i];
            c->constraints = limits->ints[i];
            if (config) c->take_stanza(*config);
            classes.insert(c);
        }
    }
    for (int i = 0; i < objs.size(); ++i) Element::dispose(objs[i]);
    objs.clear();
    for (int i = 0; i < classes.size(); ++i) objs.insert(classes[i]);
    return usable;
}
