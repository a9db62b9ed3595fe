// Class objects of the class query: the answer's four lists joined with the local class stanzas.
#include "api/QxClassQuery.h"

#include <cstdlib>
#include <cstring>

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

}  // namespace

int QxClassInfo::get(int spec, void* value) const {
    auto put_int = [&](int v) {
        *static_cast<int*>(value) = v;
        return 0;
    };
    auto put_int64 = [&](int64_t v) {
        *static_cast<int64_t*>(value) = v;
        return 0;
    };
    auto put_text = [&](const string& v) {
        *static_cast<char**>(value) = dup_text(v);
        return 0;
    };
    switch (spec) {
    case QX_CLASS_NAME: return put_text(name);
    case QX_CLASS_PRIORITY: return put_int(priority);
    case QX_CLASS_EXCLUDE_USERS: return put_list(value, exclude_users);
    case QX_CLASS_INCLUDE_USERS: return put_list(value, include_users);
    case QX_CLASS_EXCLUDE_GROUPS: return put_list(value, exclude_groups);
    case QX_CLASS_INCLUDE_GROUPS: return put_list(value, include_groups);
    case QX_CLASS_ADMIN: return put_list(value, {});
    case QX_CLASS_MAXJOBS: return put_int(maxjobs);
    case QX_CLASS_COMMENT: return put_text(comment);
    case QX_CLASS_CKPT_DIR:
    case QX_CLASS_RESTART: return put_text(string());
    case QX_CLASS_WALL_CLOCK_HARD:
    case QX_CLASS_WALL_CLOCK_SOFT: return put_int64(wall_clock);
    case QX_CLASS_JOB_CPU_HARD:
    case QX_CLASS_CPU_HARD: return put_int64(-1);
    case QX_CLASS_NICE: return put_int(nice);
    case QX_CLASS_FREE_SLOTS: return put_int(free_slots);
    case QX_CLASS_MAX_SLOTS: return put_int(max_slots);
    case QX_CLASS_CONSTRAINTS: return put_int(constraints);
    case QX_CLASS_MAX_TOTAL_TASKS: return put_int(max_total_tasks);
    case QX_CLASS_SCALE_ACROSS: return put_int(scale_across);
    case QX_CLASS_MAX_NODE: return put_int(max_node);
    case QX_CLASS_PROVISION: return put_int(provision);
    default: return -1;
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
            StanzaRef st = config ? config->get_stanza(c->name.c_str(), StanzaKind::Class, "class_objects_from_answer")
                                  : StanzaRef();
            if (st) {
                c->priority = st->get_int("priority");
                c->maxjobs = st->get_int("maxjobs");
                c->max_total_tasks = st->get_int("max_total_tasks");
                c->max_node = st->get_int("max_node");
                c->nice = st->get_int("nice");
                c->scale_across = st->get_int("allow_scale_across_jobs");
                c->provision = st->get_int("provision");
                c->wall_clock = st->get_int("wall_clock_limit");
                c->comment = st->get_string("class_comment");
                c->exclude_users = st->get_list("exclude_users");
                c->include_users = st->get_list("include_users");
                c->exclude_groups = st->get_list("exclude_groups");
                c->include_groups = st->get_list("include_groups");
            }
            classes.insert(c);
        }
    }
    for (int i = 0; i < objs.size(); ++i) Element::dispose(objs[i]);
    objs.clear();
    for (int i = 0; i < classes.size(); ++i) objs.insert(classes[i]);
    return usable;
}
