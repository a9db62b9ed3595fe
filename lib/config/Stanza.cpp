// Stanzas and their typed fields.
#include "config/Stanza.h"

#include "log/Log.h"
#include "log/QxExcept.h"
#include "util/CString.h"

namespace {

struct KindName {
    StanzaKind kind;
    const char* name;
};
// UserSubstanza is missing from this table: stanza_kind_name answers "user" for it separately, and
// stanza_kind_from_name turns "user" into User, never into UserSubstanza.
constexpr KindName kKinds[] = {
    {StanzaKind::Machine, "machine"}, {StanzaKind::Class, "class"},     {StanzaKind::User, "user"},
    {StanzaKind::Group, "group"},     {StanzaKind::Cluster, "cluster"}, {StanzaKind::Adapter, "adapter"},
    {StanzaKind::MachineGroup, "machine_group"},
};

const char* type_word(ValueType t) {
    switch (t) {
    case ValueType::Int: return "integer";
    case ValueType::Double: return "number";
    case ValueType::Bool: return "truth value";
    case ValueType::String: return "text";
    case ValueType::List: return "list";
    case ValueType::Enum: return "choice";
    case ValueType::Duration: return "duration";
    case ValueType::Expression: return "expression";
    case ValueType::StartClass: return "start-class rules";
    case ValueType::PreemptClass: return "preempt-class rules";
    case ValueType::ClassCounts: return "class list";
    case ValueType::Resources: return "resource list";
    }
    return "?";
}

const string& empty_string() {
    // One lasting object, because origin_name returns a reference that must stay valid after the
    // call.
    static const string e;
    return e;
}

}  // namespace

const char* stanza_kind_name(StanzaKind kind) {
    if (kind == StanzaKind::UserSubstanza) return "user";
    for (const KindName& k : kKinds)
        if (k.kind == kind) return k.name;
    return "?";
}

bool stanza_kind_from_name(const char* word, StanzaKind& kind) {
    for (const KindName& k : kKinds)
        if (strcasecmpx(word, k.name) == 0) {
            kind = k.kind;
            return true;
        }
    return false;
}

// `fields` must not be null and must outlive the stanza, which keeps only the pointer. Values,
// origins and origin names are parallel to it: index i in each belongs to field i, so the field
// table must not change size afterwards.
Stanza::Stanza(string name, StanzaKind kind, const std::vector<KeywordInfo>* fields)
    : name_(std::move(name)),
      kind_(kind),
      fields_(fields),
      values_(fields->size()),
      origins_(fields->size(), FieldOrigin::BuiltIn),
      origin_names_(fields->size()) {}

Stanza::~Stanza() {
    // The stanza holds one reference on each substanza and gives it back here. A substanza that
    // someone else still references lives on.
    for (Stanza* s : substanzas_) s->rel_ref("Stanza::~Stanza");
}

// Gives the position shared by the parallel vectors, or -1 for a null or unknown name. Each caller
// must test for -1 before indexing.
int Stanza::field_index(const char* field) const {
    if (!field) return -1;
    for (size_t i = 0; i < fields_->size(); ++i)
        if (strcasecmpx((*fields_)[i].name, field) == 0) return static_cast<int>(i);
    return -1;
}

// The common path of the typed getters: it finds the field and insists on its declared type. `b`
// counts only when `two` is true; otherwise `a` alone is accepted.
const ConfigValue& Stanza::checked(const char* field, ValueType a, ValueType b, bool two) const {
    int i = field_index(field);
    // QX_EXCEPT must not return here: -1 cast to size_t would index far outside the vectors.
    if (i < 0)
        QX_EXCEPT("%s stanza %s has no field %s.", stanza_kind_name(kind_), name_.c_str(), field ? field : "(null)");
    const KeywordInfo& info = (*fields_)[static_cast<size_t>(i)];
    if (info.type != a && !(two && info.type == b))
        QX_EXCEPT("Field %s of %s stanzas has type %s, not %s.", info.name, stanza_kind_name(kind_),
                  type_word(info.type), type_word(a));
    return values_[static_cast<size_t>(i)];
}

int Stanza::get_int(const char* field) const {
    int i = field_index(field);
    if (i >= 0) {
        ValueType t = (*fields_)[static_cast<size_t>(i)].type;
        // These three types are also readable as integers. Every other case, including an unknown
        // field, falls through to checked(), which accepts Int and raises the error for the rest.
        if (t == ValueType::Bool || t == ValueType::Enum || t == ValueType::Duration)
            return values_[static_cast<size_t>(i)].as_int();
    }
    return checked(field, ValueType::Int).as_int();
}

bool Stanza::get_bool(const char* field) const { return checked(field, ValueType::Bool).as_bool(); }

double Stanza::get_double(const char* field) const { return checked(field, ValueType::Double).as_double(); }

const string& Stanza::get_string(const char* field) const {
    // An Enum field passes here as well as in get_int, so a choice can be read as its text or as
    // its number.
    return checked(field, ValueType::String, ValueType::Enum, true).as_string();
}

const std::vector<string>& Stanza::get_list(const char* field) const {
    return checked(field, ValueType::List).as_list();
}

const Expr* Stanza::get_expr(const char* field) const { return checked(field, ValueType::Expression).as_expr(); }

const std::vector<ClassCount>& Stanza::get_class_counts(const char* field) const {
    return checked(field, ValueType::ClassCounts).as_class_counts();
}

const std::vector<ConsumableResource>& Stanza::get_resources(const char* field) const {
    return checked(field, ValueType::Resources).as_resources();
}

// Returns the value whatever its type, so the caller has to look at the type itself. An unknown
// field is still an error.
const ConfigValue& Stanza::value(const char* field) const {
    int i = field_index(field);
    if (i < 0)
        QX_EXCEPT("%s stanza %s has no field %s.", stanza_kind_name(kind_), name_.c_str(), field ? field : "(null)");
    return values_[static_cast<size_t>(i)];
}

FieldOrigin Stanza::origin(const char* field) const {
    // Unlike the value getters, an unknown field is no error here: it reports BuiltIn, the same
    // answer as a field that still has its initial origin.
    int i = field_index(field);
    return i < 0 ? FieldOrigin::BuiltIn : origins_[static_cast<size_t>(i)];
}

const string& Stanza::origin_name(const char* field) const {
    int i = field_index(field);
    return i < 0 ? empty_string() : origin_names_[static_cast<size_t>(i)];
}

StanzaRef Stanza::find_substanza(const char* name, StanzaKind kind, const char* label) const {
    // Only user substanzas are kept, so any other kind gives an empty reference without a search.
    if (kind != StanzaKind::UserSubstanza || !name) return StanzaRef();
    for (const Stanza* s : substanzas_)
        if (s->name_ == name) {
            // The count is raised before the pointer is handed to the StanzaRef, under the same
            // label, so the reference count messages can be matched up.
            s->get_ref(label);
            return StanzaRef(s, label);
        }
    return StanzaRef();
}

StanzaRef Stanza::get_substanza(const char* name, StanzaKind kind, const char* label) const {
    StanzaRef r = find_substanza(name, kind, label);
    // A name without its own substanza gets the one called "default". When that is missing too,
    // the result is empty, so callers must test it.
    if (!r) r = find_substanza("default", kind, label);
    return r;
}

std::vector<string> Stanza::substanza_names() const {
    std::vector<string> out;
    for (const Stanza* s : substanzas_) out.push_back(s->name_);
    return out;
}

int Stanza::get_ref(const char* label) const {
    // fetch_add returns the count before the change, hence the + 1 to report the new one.
    int n = refs_.fetch_add(1) + 1;
    dprintfx(0, D2_REFCOUNT, "%s: %s stanza %s reference count incremented to %d\n", label ? label : "",
             stanza_kind_name(kind_), name_.c_str(), n);
    return n;
}

int Stanza::rel_ref(const char* label) const {
    int n = refs_.fetch_sub(1) - 1;
    // The message reads `name_`, so it has to come before the delete below.
    dprintfx(0, D2_REFCOUNT, "%s: %s stanza %s reference count decremented to %d\n", label ? label : "",
             stanza_kind_name(kind_), name_.c_str(), n);
    // A count of 0 released again gives -1 and stops here, before the test for deletion.
    if (n < 0) QX_EXCEPT("%s stanza %s released below zero.", stanza_kind_name(kind_), name_.c_str());
    // The last release destroys the stanza: a count of 1 makes n 0. Stanzas must therefore be
    // allocated with new, and nothing after this line may touch a member; `n` is a local copy.
    if (n == 0) delete this;
    return n;
}
