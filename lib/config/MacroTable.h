// $(NAME) references in configuration values.
#pragma once

#include <unordered_map>

#include "config/ConfigError.h"
#include "util/String.h"

// The global assignments of a configuration, by name (without regard to
// case), and the expansion of "$(NAME)" references to their values. A value
// may refer to names defined later or in another file; "$$" stands for one
// "$". An unknown name, a name that refers back to itself (directly or
// through others), an unterminated "$(" and an expansion larger than
// kMaxExpansion are errors. Not locked: one builder uses it at a time.
class MacroTable {
public:
    static constexpr int kMaxExpansion = 1 << 20;
    static constexpr int kMaxNesting = 64;

    // Defines or replaces a name; file and line say where, for messages.
    void define(const string& name, const string& raw_value, const string& file, int line);
    bool defined(const string& name) const;

    // Expands `text`, which stands at (file, line) as the value of `keyword`.
    // False, with the problem in `status`, when it cannot be expanded.
    bool expand(const string& text, string& out, const string& file, int line, const string& keyword,
                ConfigStatus& status);
    // The expanded value of a defined name; false when it is not defined or
    // its definition cannot be expanded (that problem is then in `status`,
    // reported once, at the definition).
    bool value(const string& name, string& out, ConfigStatus& status);

private:
    enum class State { Raw, Expanding, Done, Failed };
    struct Entry {
        string name;    // as first written
        string raw;
        string file;
        int line = 0;
        State state = State::Raw;
        string expanded;
    };
    struct Where {
        const string& file;
        int line;
        const string& keyword;
    };

    bool expand_text(const string& text, string& out, const Where& at, ConfigStatus& status, int depth);
    bool resolve(Entry& e, ConfigStatus& status, int depth);
    static string key(const string& name);

    std::unordered_map<string, Entry> entries_;
    std::vector<string> chain_;   // names being expanded, for the self-reference message
};
