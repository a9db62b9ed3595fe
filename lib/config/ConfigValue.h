// Typed configuration values and how each type is read from its text.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/Expr.h"
#include "util/String.h"

enum class ValueType : uint8_t {
    Int,            // decimal, within the keyword's bounds
    Double,
    Bool,           // true false yes no on off 1 0, any letter case
    String,         // the text as written (after $(NAME) expansion)
    List,           // words separated by blanks or commas
    Enum,           // one of the keyword's choice words, any letter case
    Duration,       // seconds: N, [[hh:]mm:]ss, or -1 / "unlimited"
    Expression,     // an expression (MACHPRIO, SYSPRIO, START ...)
    StartClass,     // "(B < 2) && (allclasses except C D < 4)"
    PreemptClass,   // "ALL:B ENOUGH:C:vacate"
    ClassCounts,    // "small(4) large(2) medium"
    Resources,      // "ConsumableCpus(8) ConsumableMemory(16 gb) ConsumableCpus(all)"
};

// One START_CLASS term: at most `limit` tasks of class `class_name` (or of
// all classes, "allclasses") on a machine when a step of the keyword's class
// starts there.
struct StartClassRule {
    string class_name;
    int limit = 0;
};
struct StartClassRules {
    std::vector<StartClassRule> rules;
    std::vector<string> leave_out;   // classes an "allclasses" term does not count
};

// Preempt rule types and methods, numbered as the scheduler numbers them.
enum PreemptRuleType : int { PREEMPT_ALL = 0, PREEMPT_ENOUGH = 1 };
enum PreemptMethod : int {
    PREEMPT_METHOD_DEFAULT = -1,   // only while reading: DEFAULT_PREEMPT_METHOD fills it in
    PREEMPT_SUSPEND = 0,
    PREEMPT_VACATE = 1,
    PREEMPT_REMOVE = 2,
    PREEMPT_SYSTEM_HOLD = 3,
    PREEMPT_USER_HOLD = 4,
};
struct PreemptClassRule {
    string target;   // a class name or "allclasses"
    int rule_type = PREEMPT_ALL;
    int method = PREEMPT_METHOD_DEFAULT;
};

struct ClassCount {
    string name;
    int count = 0;
};

// A consumable resource of a machine. A memory amount written with a unit
// (kb, mb, gb, tb) is held in megabytes; `all` stands for "as much as the
// machine reports".
struct ConsumableResource {
    string name;
    int64_t value = 0;
    bool all = false;
};

// What the keyword and field tables say about one name.
struct KeywordInfo {
    const char* name;
    ValueType type;
    const char* default_text;   // read like a configured value; "" leaves it unset
    int64_t min = INT32_MIN;    // bounds of Int and Duration values
    int64_t max = INT32_MAX;
    const char* choices = "";   // Enum: "WORD=number WORD=number ..."
    bool subscripted = false;   // KEYWORD[name] forms (START_CLASS[c], PREEMPT_CLASS[c])
};

// One value. `set` tells a configured value from a default; the text is the
// expanded text it was read from, for listings.
class ConfigValue {
public:
    ValueType type() const { return type_; }
    bool is_set() const { return set_; }
    const string& text() const { return text_; }

    // Int, Bool, Enum and Duration values.
    int as_int() const { return static_cast<int>(i_); }
    bool as_bool() const { return i_ != 0; }
    double as_double() const { return type_ == ValueType::Double ? d_ : static_cast<double>(i_); }
    // String values; the choice word of an Enum.
    const string& as_string() const { return s_; }
    const std::vector<string>& as_list() const { return list_; }
    // Null when an Expression keyword is not set.
    const Expr* as_expr() const { return expr_.get(); }
    const std::shared_ptr<const Expr>& expr_ptr() const { return expr_; }
    const StartClassRules& as_start_class() const { return start_; }
    const std::vector<PreemptClassRule>& as_preempt_class() const { return preempt_; }
    std::vector<PreemptClassRule>& mutable_preempt_class() { return preempt_; }
    const std::vector<ClassCount>& as_class_counts() const { return counts_; }
    const std::vector<ConsumableResource>& as_resources() const { return resources_; }

    // Reads `text` as a value of `info`'s type. An empty text leaves a value
    // of any type but String and List unset (the default then applies).
    // False with a message (without the keyword) when the text is not valid.
    static bool parse(const KeywordInfo& info, const string& text, ConfigValue& out, string& error);

    // Makes a value read from a default text count as not configured.
    void mark_default() { set_ = false; }
    // For derived values (a default computed from other values).
    static ConfigValue of_int(ValueType t, int v, bool set);

private:
    ValueType type_ = ValueType::Int;
    bool set_ = false;
    int64_t i_ = 0;
    double d_ = 0.0;
    string s_;
    string text_;
    std::vector<string> list_;
    std::shared_ptr<const Expr> expr_;
    StartClassRules start_;
    std::vector<PreemptClassRule> preempt_;
    std::vector<ClassCount> counts_;
    std::vector<ConsumableResource> resources_;
};

// Words of a list value: split at blanks and commas.
std::vector<string> split_config_words(const char* text);
// The name of a preempt method, "suspend" ... "user_hold".
const char* preempt_method_name(int method);
