// Configuration file syntax.
#include "config/ConfigFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

string to_string(std::string_view s) { return string(s.data(), static_cast<int>(s.size())); }

bool is_keyword_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_keyword_char(char c) { return is_keyword_start(c) || (c >= '0' && c <= '9') || c == '.'; }

bool valid_keyword(std::string_view k) {
    if (k.empty() || !is_keyword_start(k.front())) return false;
    for (char c : k)
        if (!is_keyword_char(c)) return false;
    return true;
}

// Stanza names are machine, class, user ... names: anything without blanks
// and without the characters the syntax uses.
bool valid_stanza_name(std::string_view n) {
    if (n.empty()) return false;
    for (char c : n)
        if (is_blank(c) || c == ':' || c == '=' || c == '[' || c == ']' || c == ',' || c == '#' ||
            static_cast<unsigned char>(c) < 0x20)
            return false;
    return true;
}

bool iequals(std::string_view a, const char* b) { return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0; }

// "name = value" inside a header: splits at '=' and trims both sides.
bool split_pair(std::string_view s, std::string_view& key, std::string_view& value) {
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return false;
    key = trim(s.substr(0, eq));
    value = trim(s.substr(eq + 1));
    return true;
}

struct Line {
    std::string_view text;   // into the file's text, or into a joined line the parser keeps
    int number;
};

class Parser {
public:
    Parser(const char* file, ConfigStatus& status, const ConfigReadScope* scope) : status_(status), scope_(scope) {
        out_.name = file;
    }

    ConfigFile run(std::string_view text) {
        std::vector<Line> lines;
        if (!join_lines(text, lines)) return std::move(out_);
        for (const Line& l : lines) statement(l);
        return std::move(out_);
    }

private:
    void error(int line, std::string_view keyword, const string& message) {
        status_.add(out_.name, line, to_string(keyword), message);
    }

    // Splits into logical lines: comments and blank lines dropped,
    // continuations joined.
    bool join_lines(std::string_view text, std::vector<Line>& lines) {
        int number = 0;
        bool continuing = false;
        std::string* joined = nullptr;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            pos = nl == std::string_view::npos ? text.size() : nl + 1;
            ++number;
            if (raw.find('\0') != std::string_view::npos) {
                error(number, "", string("line holds a NUL byte"));
                return false;
            }
            std::string_view t = trim(raw);
            if (!continuing && (t.empty() || t.front() == '#')) continue;
            bool continues = !t.empty() && t.back() == '\\';
            if (continues) t = trim(t.substr(0, t.size() - 1));
            if (continuing) {
                if (!joined) joined = &joined_.emplace_back(lines.back().text);
                if (!t.empty()) {
                    if (!joined->empty()) *joined += ' ';
                    joined->append(t);
                }
                lines.back().text = *joined;
            } else {
                lines.push_back(Line{t, number});
            }
            if (!continues) joined = nullptr;
            continuing = continues;
        }
        if (continuing) {
            error(lines.back().number, first_word(lines.back().text), string("continuation line at the end of the file"));
            lines.pop_back();
        }
        return true;
    }

    static std::string_view first_word(std::string_view s) {
        size_t end = 0;
        while (end < s.size() && !is_blank(s[end]) && s[end] != '=' && s[end] != ':' && s[end] != '[') ++end;
        return s.substr(0, end);
    }

    void statement(const Line& l) {
        std::string_view s(l.text);
        size_t colon = s.find(':');
        size_t eq = s.find('=');
        if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq))
            header(l, trim(s.substr(0, colon)), trim(s.substr(colon + 1)));
        else
            assignment(l, s);
    }

    void header(const Line& l, std::string_view name, std::string_view rest) {
        if (!valid_stanza_name(name)) {
            error(l.number, name, string("not a valid stanza name"));
            return;
        }
        // rest: "type = kind" [", class = C"]
        std::string_view type_part = rest, class_part;
        size_t comma = rest.find(',');
        if (comma != std::string_view::npos) {
            type_part = trim(rest.substr(0, comma));
            class_part = trim(rest.substr(comma + 1));
        }
        std::string_view key, kind;
        if (!split_pair(type_part, key, kind) || !iequals(key, "type") || kind.empty() ||
            kind.find_first_of(" \t") != std::string_view::npos) {
            error(l.number, name, string("a stanza header must read \"name: type = kind\""));
            return;
        }
        ConfigStanzaBlock b;
        b.name = to_string(name);
        b.kind = to_string(kind);
        b.file = out_.name;
        b.line = l.number;
        if (comma != std::string_view::npos) {
            std::string_view ckey, cval;
            if (!split_pair(class_part, ckey, cval) || !iequals(ckey, "class") || !valid_stanza_name(cval)) {
                error(l.number, name, string("after the type a stanza header may only name \"class = C\""));
                return;
            }
            b.owner_class = to_string(cval);
        }
        lean_ = scope_ != nullptr && b.owner_class.empty() && iequals(kind, "machine") && !iequals(name, "default") &&
                !scope_->wanted(name);
        in_stanza_ = true;
        // A lean stanza is kept only when it has an alias: that is all it is read for.
        if (lean_) {
            lean_block_ = std::move(b);
            lean_kept_ = false;
            return;
        }
        out_.stanzas.push_back(std::move(b));
    }

    void assignment(const Line& l, std::string_view s) {
        size_t eq = s.find('=');
        if (eq == std::string_view::npos) {
            error(l.number, first_word(s), string("expected \"KEYWORD = value\""));
            return;
        }
        std::string_view lhs = trim(s.substr(0, eq));
        std::string_view value = trim(s.substr(eq + 1));
        std::string_view keyword = lhs, subscript;
        size_t open = lhs.find('[');
        if (open != std::string_view::npos) {
            keyword = trim(lhs.substr(0, open));
            if (lhs.back() != ']' || lhs.size() < open + 3) {
                error(l.number, keyword, string("a subscript must read \"KEYWORD[name]\""));
                return;
            }
            subscript = trim(lhs.substr(open + 1, lhs.size() - open - 2));
            if (subscript.empty() || subscript.find_first_of("[]") != std::string_view::npos) {
                error(l.number, keyword, string("a subscript must read \"KEYWORD[name]\""));
                return;
            }
        }
        if (in_stanza_ && lean_) {
            if (!iequals(keyword, "alias")) return;
            if (!lean_kept_) {
                out_.stanzas.push_back(std::move(lean_block_));
                lean_kept_ = true;
            }
        }
        if (!valid_keyword(keyword)) {
            error(l.number, keyword, string("not a valid keyword name"));
            return;
        }
        ConfigAssignment a;
        a.keyword = to_string(keyword);
        a.subscript = to_string(subscript);
        a.value = to_string(value);
        a.file = out_.name;
        a.line = l.number;
        if (in_stanza_) {
            if (!a.subscript.empty()) {
                error(l.number, keyword, string("stanza fields take no subscript"));
                return;
            }
            out_.stanzas.back().fields.push_back(std::move(a));
        } else {
            out_.globals.push_back(std::move(a));
        }
    }

    ConfigStatus& status_;
    const ConfigReadScope* scope_;
    ConfigFile out_;
    std::deque<std::string> joined_;   // lines joined from continuations; stable while the lines are read
    bool in_stanza_ = false;
    bool lean_ = false;   // in a machine stanza that keeps only its aliases
    ConfigStanzaBlock lean_block_;   // its header, until an alias keeps it
    bool lean_kept_ = false;
};

}  // namespace

ConfigFile ConfigFile::parse(const char* file_name, const char* text, size_t len, ConfigStatus& status,
                             const ConfigReadScope* scope) {
    Parser p(file_name ? file_name : "", status, scope);
    return p.run(std::string_view(text ? text : "", text ? len : 0));
}

ConfigFile ConfigFile::parse(const char* file_name, const char* text, ConfigStatus& status) {
    return parse(file_name, text, text ? strlen(text) : 0, status);
}

bool ConfigFile::read(const char* path, ConfigFile& out, ConfigStatus& status, string* read_error,
                      const ConfigReadScope* scope) {
    auto report = [&](const string& message) {
        if (read_error)
            *read_error = message;
        else
            status.add(path, 0, string(), message);
        return false;
    };
    FILE* f = fopen(path, "rb");
    if (!f) return report(string::format("cannot read the file: %s", strerror(errno)));
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        fclose(f);
        return report(string("not a regular file"));
    }
    if (st.st_size > kMaxFileBytes) {
        fclose(f);
        return report(string::format("the file is larger than %ld bytes", kMaxFileBytes));
    }
    std::string text;
    text.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        if (static_cast<long>(text.size()) > kMaxFileBytes) {
            fclose(f);
            return report(string::format("the file is larger than %ld bytes", kMaxFileBytes));
        }
    }
    bool failed = ferror(f) != 0;
    int saved = errno;
    fclose(f);
    if (failed) return report(string::format("cannot read the file: %s", strerror(saved)));
    out = parse(path, text.data(), text.size(), status, scope);
    return true;
}
