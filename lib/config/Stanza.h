// Stanzas: the named, typed blocks of a configuration (machines, classes ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "config/ConfigValue.h"
#include "util/String.h"

// The kinds of stanza, numbered as the type numbers of the routed
// configuration objects, so a type number can be cast to a kind.
enum class StanzaKind : int32_t {
    Class = 2,
    Cluster = 3,
    Group = 5,
    Machine = 6,
    User = 9,
    Adapter = 67,
    UserSubstanza = 143,   // a user within a class stanza
    MachineGroup = 176,
};

// The word of a kind in stanza headers ("class", "machine_group" ...);
// "user" for a user substanza.
const char* stanza_kind_name(StanzaKind kind);
// The kind of a header word (any letter case); false for an unknown word.
bool stanza_kind_from_name(const char* word, StanzaKind& kind);

// Where a field's value came from: the stanza itself, its machine group, the
// "default" stanza of its kind (for a user substanza: the class's "default"
// user substanza, then the "default" class's), or the built-in default.
enum class FieldOrigin : uint8_t { Own, Group, Default, BuiltIn, Derived };

class StanzaRef;

// One stanza, complete: a field that the stanza does not set holds the value
// it inherits, so a stanza needs nothing else once it is built and stays
// valid for as long as a reference is held, also after the configuration it
// came from has been replaced. Immutable after the builder hands it out.
//
// Reference counted: the configuration holds one reference on each of its
// stanzas; a lookup returns a StanzaRef that holds another. A class stanza
// holds one reference on each of its user substanzas.
class Stanza {
public:
    Stanza(string name, StanzaKind kind, const std::vector<KeywordInfo>* fields);
    Stanza(const Stanza&) = delete;
    Stanza& operator=(const Stanza&) = delete;

    const string& name() const { return name_; }
    StanzaKind kind() const { return kind_; }
    bool is_default() const { return name_ == "default"; }
    // Where the stanza was written; empty file for a built-in default stanza
    // or a machine that only a machine group names.
    const string& file() const { return file_; }
    int line() const { return line_; }
    // The class of a user substanza; empty for other kinds.
    const string& owner_class() const { return owner_class_; }
    // The machine group a machine stanza belongs to; empty when none.
    const string& machine_group() const { return machine_group_; }

    // Typed field reads. Asking for a field that the kind does not have, or
    // with the wrong type, is a program error and ends the process.
    int get_int(const char* field) const;         // Int, Bool, Enum, Duration
    bool get_bool(const char* field) const;
    double get_double(const char* field) const;
    const string& get_string(const char* field) const;   // String, Enum word
    const std::vector<string>& get_list(const char* field) const;
    const Expr* get_expr(const char* field) const;        // null when unset
    const std::vector<ClassCount>& get_class_counts(const char* field) const;
    const std::vector<ConsumableResource>& get_resources(const char* field) const;
    const ConfigValue& value(const char* field) const;

    // True when the stanza itself sets the field.
    bool is_set(const char* field) const { return origin(field) == FieldOrigin::Own; }
    FieldOrigin origin(const char* field) const;
    // The name of the stanza the value came from ("g1", "default"); empty
    // for a built-in or derived value.
    const string& origin_name(const char* field) const;
    // Whether the kind has such a field (any letter case).
    bool has_field(const char* field) const { return field_index(field) >= 0; }
    const std::vector<KeywordInfo>& fields() const { return *fields_; }

    // User substanzas of a class stanza (kind UserSubstanza). find_substanza
    // answers none when the class has no substanza of that name;
    // get_substanza falls back to the class's "default" substanza, which
    // every class stanza has.
    StanzaRef find_substanza(const char* name, StanzaKind kind, const char* label = "find_substanza") const;
    StanzaRef get_substanza(const char* name, StanzaKind kind, const char* label = "get_substanza") const;
    std::vector<string> substanza_names() const;

    // Reference counting: get_ref and rel_ref return the new count; the
    // release that reaches 0 deletes the stanza, one below 0 is an internal
    // error. The label names the caller in the D2_REFCOUNT trace.
    int get_ref(const char* label) const;
    int rel_ref(const char* label) const;
    int display_ref() const { return refs_.load(); }

private:
    friend class ConfigBuilder;
    ~Stanza();

    int field_index(const char* field) const;
    const ConfigValue& checked(const char* field, ValueType a, ValueType b = ValueType::Int, bool two = false) const;

    string name_;
    StanzaKind kind_;
    const std::vector<KeywordInfo>* fields_;
    std::vector<ConfigValue> values_;     // parallel to *fields_
    std::vector<FieldOrigin> origins_;
    std::vector<string> origin_names_;
    string file_;
    int line_ = 0;
    string owner_class_;
    string machine_group_;
    std::vector<Stanza*> substanzas_;     // each holds one reference
    mutable std::atomic<int> refs_{0};
};

// Holds one reference on a stanza and gives it back (with its label) when it
// goes. Move only. Holding a StanzaRef keeps the stanza usable after a
// reconfiguration.
class StanzaRef {
public:
    StanzaRef() = default;
    // Adopts a reference that the caller already took.
    StanzaRef(const Stanza* s, const char* label) : s_(s), label_(label) {}
    StanzaRef(StanzaRef&& o) noexcept : s_(o.s_), label_(o.label_) { o.s_ = nullptr; }
    StanzaRef& operator=(StanzaRef&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = o.s_;
            label_ = o.label_;
            o.s_ = nullptr;
        }
        return *this;
    }
    StanzaRef(const StanzaRef&) = delete;
    StanzaRef& operator=(const StanzaRef&) = delete;
    ~StanzaRef() { reset(); }

    const Stanza* get() const { return s_; }
    const Stanza* operator->() const { return s_; }
    const Stanza& operator*() const { return *s_; }
    explicit operator bool() const { return s_ != nullptr; }
    // Hands the reference to the caller, who gives it back with rel_ref.
    const Stanza* release() {
        const Stanza* s = s_;
        s_ = nullptr;
        return s;
    }
    void reset() {
        if (s_) s_->rel_ref(label_);
        s_ = nullptr;
    }

private:
    const Stanza* s_ = nullptr;
    const char* label_ = "";
};
