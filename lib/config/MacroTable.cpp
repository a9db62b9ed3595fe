// $(NAME) references in configuration values.
#include "config/MacroTable.h"

namespace {

// Expands "$(NAME)" references in configuration text and caches the result for each name. define
// stores raw text; expand and value start the work, in which expand_text scans a text and calls
// resolve for a name it meets, and resolve runs expand_text over that name's raw text. The state
// of an entry prevents repeated work and exposes cycles. Names are to be defined before anything
// is expanded, because redefining one resets its own entry only, not the cached text of names that
// used it.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

}  // namespace

string MacroTable::key(const string& name) {
    string k(name);
    k.to_lower();
    return k;
}

void MacroTable::define(const string& name, const string& raw_value, const string& file, int line) {
    Entry& e = entries_[key(name)];
    if (e.name.empty()) e.name = name;
    e.raw = raw_value;
    e.file = file;
    e.line = line;
    e.state = State::Raw;
    e.expanded = string();
}

bool MacroTable::defined(const string& name) const { return entries_.count(key(name)) != 0; }

bool MacroTable::expand(const string& text, string& out, const string& file, int line, const string& keyword,
                        ConfigStatus& status) {
    Where at{file, line, keyword};
    return expand_text(text, out, at, status, 0);
}

bool MacroTable::value(const string& name, string& out, ConfigStatus& status) {
    auto it = entries_.find(key(name));
    if (it == entries_.end()) return false;
    if (!resolve(it->second, status, 0)) return false;
    out = it->second.expanded;
    return true;
}

bool MacroTable::resolve(Entry& e, ConfigStatus& status, int depth) {
    if (e.state == State::Done) return true;
    // A failure is remembered like a success, so later references to a bad definition fail without
    // a second message.
    if (e.state == State::Failed) return false;
    e.state = State::Expanding;
    chain_.push_back(e.name);
    // Problems within a definition are reported at its own file and line, not where it is referred
    // to.
    Where at{e.file, e.line, e.name};
    string out;
    bool ok = expand_text(e.raw, out, at, status, depth + 1);
    chain_.pop_back();
    if (ok) {
        e.expanded = std::move(out);
        e.state = State::Done;
    } else {
        e.state = State::Failed;
    }
    return ok;
}

bool MacroTable::expand_text(const string& text, string& out, const Where& at, ConfigStatus& status, int depth) {
    // Cleared before the scan, so out must not be the same string as text; after a failure it
    // holds the part expanded so far.
    out = string();
    const char* s = text.c_str();
    int n = text.length();
    for (int i = 0; i < n;) {
        if (s[i] != '$') {
            int j = i;
            while (j < n && s[j] != '$') ++j;
            out.append(s + i, j - i);
            i = j;
        } else if (s[i + 1] == '$') {
            // The output is not scanned again, so "$$(A)" yields the literal text "$(A)".
            out += '$';
            i += 2;
        } else if (s[i + 1] != '(') {
            // A "$" that ends the text also comes here: s[i + 1] is then the terminating zero of
            // c_str().
            out += '$';
            ++i;
        } else {
            int j = i + 2;
            while (j < n && is_name_char(s[j])) ++j;
            if (j >= n || s[j] != ')') {
                status.add(at.file, at.line, at.keyword,
                           j >= n ? string("\"$(\" is not closed") : string("bad name in \"$(...)\""));
                return false;
            }
            string name(s + i + 2, j - i - 2);
            if (name.empty()) {
                status.add(at.file, at.line, at.keyword, string("empty name in \"$()\""));
                return false;
            }
            auto it = entries_.find(key(name));
            if (it == entries_.end()) {
                status.add(at.file, at.line, at.keyword, string::format("$(%s) is not defined", name.c_str()));
                return false;
            }
            Entry& ref = it->second;
            if (ref.state == State::Expanding) {
                string path;
                bool on = false;
                for (const string& c : chain_) {
                    // The path starts at the repeated name, not at the start of the chain: with X
                    // -> A -> B expanding and B referring to A, it reads "A -> B -> A".
                    if (key(c) == key(ref.name)) on = true;
                    if (on) path += c + " -> ";
                }
                path += ref.name;
                status.add(at.file, at.line, at.keyword,
                           string::format("$(%s) refers to itself (%s)", name.c_str(), path.c_str()));
                return false;
            }
            // The caller's text has depth 0 and each definition one more than its referrer, so a
            // 64th nested name still resolves, but a reference inside its definition is refused.
            if (depth >= kMaxNesting) {
                status.add(at.file, at.line, at.keyword,
                           string::format("$(%s): references nested more than %d deep", name.c_str(), kMaxNesting));
                return false;
            }
            if (!resolve(ref, status, depth)) return false;
            // Tested before appending, since repeated doubling such as "$(A)$(A)" grows fast; both
            // lengths are within the limit here, so the sum cannot overflow.
            if (out.length() + ref.expanded.length() > kMaxExpansion) {
                status.add(at.file, at.line, at.keyword,
                           string::format("the expanded value is longer than %d bytes", kMaxExpansion));
                return false;
            }
            out += ref.expanded;
            i = j + 1;
        }
        if (out.length() > kMaxExpansion) {
            status.add(at.file, at.line, at.keyword,
                       string::format("the expanded value is longer than %d bytes", kMaxExpansion));
            return false;
        }
    }
    return true;
}
