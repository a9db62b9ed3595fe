// Typed configuration values.
#include "config/ConfigValue.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/ExprParser.h"
#include "util/CString.h"

namespace {

// Turns configuration text into typed values. ConfigValue::parse() trims the text, keeps it for
// listings and picks a reader by the keyword's type. Simple readers report just success or failure
// and parse() words the message; those for START_CLASS, PREEMPT_CLASS and entry lists write their
// own. The readers work on views into the text and copy what they keep, and they share no state
// between calls.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

string str(std::string_view s) { return string(s.data(), static_cast<int>(s.size())); }

// The lengths are compared first, so "tru" does not match "true" and strncasecmp stays within the
// view, which has no terminating NUL of its own.
bool iequals(std::string_view a, const char* b) {
    return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// A whole decimal integer, optionally signed.
bool read_int64(std::string_view s, int64_t& v) {
    s = trim(s);
    if (s.empty()) return false;
    // strtoll needs a terminated string, and a view may end in the middle of a longer text.
    std::string t(s);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    long long x = strtoll(t.c_str(), &end, 10);
    if (errno == ERANGE || end == t.c_str() || *end != '\0') return false;
    if (!isint(t.c_str())) return false;
    v = x;
    return true;
}

bool read_bool(std::string_view s, int64_t& v) {
    for (const char* t : {"true", "yes", "on", "1", "T", "Y"})
        if (iequals(s, t)) return (v = 1), true;
    for (const char* f : {"false", "no", "off", "0", "F", "N"})
        if (iequals(s, f)) return (v = 0), true;
    return false;
}

// "hh:mm:ss", "mm:ss" or "ss"; each part a whole number.
bool read_duration(std::string_view s, int64_t& v) {
    // -1 is the stored form of "unlimited". Other negative times fail the digit check below.
    if (iequals(s, "unlimited") || s == "-1") return (v = -1), true;
    int64_t total = 0;
    int parts = 0;
    while (true) {
        size_t colon = s.find(':');
        std::string_view part = s.substr(0, colon);
        // The 12-digit cap keeps p below 10^12, so the sums below cannot overflow int64_t. An
        // empty part also catches "5:" and "::".
        if (part.empty() || part.size() > 12) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        int64_t p = 0;
        for (char c : part) p = p * 10 + (c - '0');
        if (++parts > 3) return false;
        // Each further part moves the earlier ones up by 60: "1:30:00" goes 1, 90, 5400. Parts are
        // not held to 59, so "90:00" is 5400 as well.
        total = total * 60 + p;
        // Checked after each part, which keeps the total small enough for the next multiplication
        // and for as_int().
        if (total > INT_MAX) return false;
        if (colon == std::string_view::npos) break;
        s.remove_prefix(colon + 1);
    }
    v = total;
    return true;
}

bool read_enum(const char* choices, std::string_view s, int64_t& v, string& word) {
    std::vector<string> words = split_config_words(choices);
    for (const string& w : words) {
        const char* eq = strchr(w.c_str(), '=');
        // A choice reads "WORD=number", and a word without '=' counts as 0. With choices "A=1 B=2"
        // the text "b" gives v = 2 and word = "B", spelled as in the table rather than as typed.
        std::string_view name(w.c_str(), eq ? static_cast<size_t>(eq - w.c_str()) : w.length());
        if (iequals(s, std::string(name).c_str())) {
            v = eq ? atoll(eq + 1) : 0;
            word = str(name);
            return true;
        }
    }
    return false;
}

string choice_list(const char* choices) {
    string out;
    for (const string& w : split_config_words(choices)) {
        const char* eq = strchr(w.c_str(), '=');
        if (!out.empty()) out += ", ";
        out += string(w.c_str(), eq ? static_cast<int>(eq - w.c_str()) : w.length());
    }
    return out;
}

// "(name [except n1 n2] < N) && (...)".
bool read_start_class(std::string_view s, StartClassRules& out, string& error) {
    while (!s.empty()) {
        s = trim(s);
        if (s.empty() || s.front() != '(') {
            error = "each START_CLASS term must read \"(class < number)\"";
            return false;
        }
        // Takes the first ')', so terms do not nest. In "(B < 2)" it is at index 6, and the five
        // characters from index 1 give "B < 2".
        size_t close = s.find(')');
        if (close == std::string_view::npos) {
            error = "a START_CLASS term is not closed with ')'";
            return false;
        }
        std::string_view term = s.substr(1, close - 1);
        s = trim(s.substr(close + 1));
        if (!s.empty()) {
            if (s.substr(0, 2) != "&&") {
                error = "START_CLASS terms are joined with \"&&\"";
                return false;
            }
            s.remove_prefix(2);
            // The loop ends as soon as nothing is left, so without this test a trailing "&&" would
            // be accepted.
            if (trim(s).empty()) {
                error = "\"&&\" at the end of START_CLASS";
                return false;
            }
        }
        size_t lt = term.find('<');
        int64_t limit;
        // The whole rest of the term must be the number: "(B < 2 x)" is refused. The upper bound
        // makes the cast to int below exact.
        if (lt == std::string_view::npos || !read_int64(term.substr(lt + 1), limit) || limit < 0 || limit > INT_MAX) {
            error = string::format("\"(%s)\" must read \"(class < number)\" with a number of 0 or more",
                                   std::string(term).c_str());
            return false;
        }
        std::vector<string> words = split_config_words(std::string(term.substr(0, lt)).c_str());
        if (words.empty()) {
            error = "a START_CLASS term names no class";
            return false;
        }
        bool all = strcasecmpx(words[0].c_str(), "allclasses") == 0;
        if (words.size() > 1) {
            // More than one word is allowed in one form, "allclasses except" followed by at least
            // one name.
            if (!all || strcasecmpx(words[1].c_str(), "except") != 0 || words.size() < 3) {
                error = string::format("\"(%s)\": only \"allclasses except names\" may name more than one class",
                                       std::string(term).c_str());
                return false;
            }
            // Excepted names go to one list for the whole value, not into a rule. "(B < 2) &&
            // (allclasses except C D < 4)" gives the rules B 2 and allclasses 4, with C and D in
            // leave_out.
            for (size_t i = 2; i < words.size(); ++i) out.leave_out.push_back(words[i]);
        }
        out.rules.push_back(StartClassRule{all ? string("allclasses") : words[0], static_cast<int>(limit)});
    }
    return true;
}

bool read_method(std::string_view s, int& method) {
    // The index found is stored as the PreemptMethod number, so the order must match that enum:
    // suspend is 0, user_hold is 4.
    static const char* const kNames[] = {"suspend", "vacate", "remove", "system_hold", "user_hold"};
    for (int i = 0; i < 5; ++i)
        if (iequals(s, kNames[i])) return (method = i), true;
    return false;
}

// "ALL:class[:method] ENOUGH:class[:method] ...".
bool read_preempt_class(const char* text, std::vector<PreemptClassRule>& out, string& error) {
    for (const string& w : split_config_words(text)) {
        std::string_view entry = w.view();
        size_t c1 = entry.find(':');
        // Without a first colon c2 is npos too; searching from c1 + 1 would wrap round to the
        // start. For "ENOUGH:C:vacate" c1 is 6 and c2 is 8, so the target is "C" and the method
        // starts at 9.
        size_t c2 = c1 == std::string_view::npos ? c1 : entry.find(':', c1 + 1);
        PreemptClassRule r;
        std::string_view type = entry.substr(0, c1);
        if (iequals(type, "ALL"))
            r.rule_type = PREEMPT_ALL;
        else if (iequals(type, "ENOUGH"))
            r.rule_type = PREEMPT_ENOUGH;
        // The type is tested again because rule_type already starts as PREEMPT_ALL and cannot show
        // that the word was unknown.
        if (c1 == std::string_view::npos || !(iequals(type, "ALL") || iequals(type, "ENOUGH"))) {
            error = string::format("\"%s\" must read \"ALL:class\" or \"ENOUGH:class\", optionally \":method\"",
                                   w.c_str());
            return false;
        }
        std::string_view target = entry.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
        if (target.empty()) {
            error = string::format("\"%s\" names no class", w.c_str());
            return false;
        }
        r.target = str(target);
        // With no second colon the method stays PREEMPT_METHOD_DEFAULT, to be filled in later. A
        // colon with nothing after it is an error.
        if (c2 != std::string_view::npos && !read_method(entry.substr(c2 + 1), r.method)) {
            error = string::format("\"%s\": the method must be suspend, vacate, remove, system_hold or user_hold",
                                   w.c_str());
            return false;
        }
        out.push_back(std::move(r));
    }
    return true;
}

// Entries "name(inside)" or "name"; `inside` empty for a bare name.
template <typename F>
bool read_entries(std::string_view s, F entry, string& error) {
    s = trim(s);
    while (!s.empty()) {
        size_t end = 0;
        while (end < s.size() && !is_blank(s[end]) && s[end] != ',' && s[end] != '(') ++end;
        std::string_view name = s.substr(0, end);
        s.remove_prefix(end);
        // Lets blanks stand between the name and its parenthesis, as in "small (4)".
        s = trim(s);
        std::string_view inside;
        bool has_inside = false;
        if (!s.empty() && s.front() == '(') {
            size_t close = s.find(')');
            if (close == std::string_view::npos) {
                error = string::format("\"%s(\" is not closed", std::string(name).c_str());
                return false;
            }
            inside = trim(s.substr(1, close - 1));
            has_inside = true;
            s.remove_prefix(close + 1);
        }
        // Catches a leading or doubled comma and a parenthesis without a name. Returning also
        // matters for the loop: at a stray comma nothing has been consumed, so it would not move
        // on.
        if (name.empty()) {
            error = "an entry has no name";
            return false;
        }
        // The callback must set `error` itself before it returns false.
        if (!entry(name, has_inside, inside)) return false;
        s = trim(s);
        // One comma is optional: "a b" and "a,b" both give two entries, and a trailing comma is
        // accepted.
        if (!s.empty() && s.front() == ',') s = trim(s.substr(1));
    }
    return true;
}

}  // namespace

std::vector<string> split_config_words(const char* text) {
    std::vector<string> out;
    // Null is read as an empty text and gives no words.
    const char* p = text ? text : "";
    while (*p) {
        while (*p && (is_blank(*p) || *p == ',')) ++p;
        const char* start = p;
        while (*p && !is_blank(*p) && *p != ',') ++p;
        // When the text ends in separators, p has not moved past start; the test keeps an empty
        // word out of the result.
        if (p > start) out.emplace_back(start, static_cast<int>(p - start));
    }
    return out;
}

// Any other number, PREEMPT_METHOD_DEFAULT included, gives "default".
const char* preempt_method_name(int method) {
    switch (method) {
    case PREEMPT_SUSPEND: return "suspend";
    case PREEMPT_VACATE: return "vacate";
    case PREEMPT_REMOVE: return "remove";
    case PREEMPT_SYSTEM_HOLD: return "system_hold";
    case PREEMPT_USER_HOLD: return "user_hold";
    default: return "default";
    }
}

// Fills the integer and the text alone. as_string() stays empty even when `t` is Enum, unlike a
// value read by parse().
ConfigValue ConfigValue::of_int(ValueType t, int v, bool set) {
    ConfigValue x;
    x.type_ = t;
    x.i_ = v;
    x.set_ = set;
    x.text_ = string(v);
    return x;
}

// A false return can leave `out` partly filled, for instance with the terms before the faulty one,
// so its contents count just after true.
bool ConfigValue::parse(const KeywordInfo& info, const string& text_in, ConfigValue& out, string& error) {
    // Clears what an earlier parse left; the list readers append and would otherwise add to old
    // entries.
    out = ConfigValue();
    out.type_ = info.type;
    std::string_view s = trim(text_in.view());
    out.text_ = str(s);
    if (s.empty() && info.type != ValueType::String && info.type != ValueType::List) return true;
    // Set for default texts too, which is why mark_default() exists to take it back.
    out.set_ = true;
    switch (info.type) {
    case ValueType::Int:
        if (!read_int64(s, out.i_)) {
            error = string::format("\"%s\" is not an integer", out.text_.c_str());
            return false;
        }
        if (out.i_ < info.min || out.i_ > info.max) {
            error = string::format("%s is outside %lld to %lld", out.text_.c_str(), static_cast<long long>(info.min),
                                   static_cast<long long>(info.max));
            return false;
        }
        return true;
    case ValueType::Duration:
        if (!read_duration(s, out.i_)) {
            error = string::format("\"%s\" is not a time in seconds, [[hh:]mm:]ss or \"unlimited\"",
                                   out.text_.c_str());
            return false;
        }
        // -1 means unlimited and is exempt from the keyword's bounds, which may well start at 0.
        if (out.i_ != -1 && (out.i_ < info.min || out.i_ > info.max)) {
            error = string::format("%s is outside %lld to %lld seconds", out.text_.c_str(),
                                   static_cast<long long>(info.min), static_cast<long long>(info.max));
            return false;
        }
        return true;
    case ValueType::Double: {
        std::string t(s);
        char* end = nullptr;
        errno = 0;
        out.d_ = strtod(t.c_str(), &end);
        // strtod also accepts "inf" and "nan", which isfinite turns away. The keyword's min and
        // max are not applied to this type.
        if (end == t.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(out.d_)) {
            error = string::format("\"%s\" is not a number", out.text_.c_str());
            return false;
        }
        return true;
    }
    case ValueType::Bool:
        if (!read_bool(s, out.i_)) {
            error = string::format("\"%s\" is not true or false", out.text_.c_str());
            return false;
        }
        return true;
    case ValueType::String: out.s_ = out.text_; return true;
    // An empty text gets here as well and makes a list that is set but has no words.
    case ValueType::List: out.list_ = split_config_words(out.text_.c_str()); return true;
    case ValueType::Enum:
        if (!read_enum(info.choices, s, out.i_, out.s_)) {
            error = string::format("\"%s\" is not one of %s", out.text_.c_str(), choice_list(info.choices).c_str());
            return false;
        }
        return true;
    case ValueType::Expression: {
        ExprParseError perr;
        string name(info.name);
        name.to_upper();
        std::unique_ptr<Expr> e = ExprParser::parse_expression(out.text_.c_str(), &perr, name.c_str());
        if (!e) {
            error = perr.describe();
            return false;
        }
        // Held as shared and const, so copies of the value use one expression tree instead of
        // cloning it.
        out.expr_ = std::shared_ptr<const Expr>(std::move(e));
        return true;
    }
    case ValueType::StartClass: return read_start_class(s, out.start_, error);
    case ValueType::PreemptClass: return read_preempt_class(out.text_.c_str(), out.preempt_, error);
    case ValueType::ClassCounts:
        return read_entries(
            s,
            [&](std::string_view name, bool has_inside, std::string_view inside) {
                // A bare name counts once: "medium" is the same as "medium(1)".
                int64_t n = 1;
                if (has_inside && (!read_int64(inside, n) || n < 0 || n > INT_MAX)) {
                    error = string::format("\"%s(%s)\": the count must be a number of 0 or more",
                                           std::string(name).c_str(), std::string(inside).c_str());
                    return false;
                }
                for (ClassCount& c : out.counts_)
                    if (c.name == str(name).c_str()) {
                        // A repeated class adds up: "small(4) small(2)" gives 6. The sum is formed
                        // in 64 bits and capped at INT_MAX, so it cannot wrap.
                        c.count = static_cast<int>(std::min<int64_t>(INT_MAX, c.count + n));
                        return true;
                    }
                out.counts_.push_back(ClassCount{str(name), static_cast<int>(n)});
                return true;
            },
            error);
    case ValueType::Resources:
        return read_entries(
            s,
            [&](std::string_view name, bool has_inside, std::string_view inside) {
                ConsumableResource r;
                r.name = str(name);
                std::string_view amount = inside;
                // `inside` arrives trimmed, so a blank in it separates amount and unit: "16 gb"
                // gives "16" and "gb". "16gb" has no blank and fails as a number.
                size_t blank = inside.find_first_of(" \t");
                std::string_view unit;
                if (blank != std::string_view::npos) {
                    amount = inside.substr(0, blank);
                    unit = trim(inside.substr(blank));
                }
                // Tested before the number is read, since "all" would fail there. The value then
                // stays 0 and `all` carries the meaning.
                if (has_inside && iequals(inside, "all")) {
                    r.all = true;
                } else if (!has_inside || !read_int64(amount, r.value) || r.value < 0) {
                    error = string::format("\"%s\" needs an amount of 0 or more in parentheses, or (all)",
                                           std::string(name).c_str());
                    return false;
                } else if (!unit.empty()) {
                    int64_t mul;
                    // Amounts with a unit become megabytes. kb is divided here, rounding up so a
                    // small amount does not become 0: 1500 kb gives 2. "16 gb" is multiplied to
                    // 16384. An amount without a unit is kept as written.
                    if (iequals(unit, "kb")) r.value = (r.value + 1023) / 1024, mul = 1;
                    else if (iequals(unit, "mb")) mul = 1;
                    else if (iequals(unit, "gb")) mul = 1024;
                    else if (iequals(unit, "tb")) mul = 1024 * 1024;
                    else {
                        error = string::format("\"%s\": unknown unit \"%s\" (kb, mb, gb or tb)",
                                               std::string(name).c_str(), std::string(unit).c_str());
                        return false;
                    }
                    // Reports an overflow instead of storing a wrapped product; a large number of
                    // tb can exceed 64 bits.
                    if (__builtin_mul_overflow(r.value, mul, &r.value)) {
                        error = string::format("\"%s\": the amount is too large", std::string(name).c_str());
                        return false;
                    }
                }
                // Unlike class counts, a resource named twice is an error, not a sum.
                for (const ConsumableResource& o : out.resources_)
                    if (o.name == r.name) {
                        error = string::format("resource %s is named twice", r.name.c_str());
                        return false;
                    }
                out.resources_.push_back(std::move(r));
                return true;
            },
            error);
    }
    return true;
}
