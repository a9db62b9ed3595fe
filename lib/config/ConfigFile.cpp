// Configuration file syntax.
#include "config/ConfigFile.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    // One look-up per character: this runs for every machine of the cluster.
    static constexpr auto kRefused = [] {
        std::array<bool, 256> r{};
        for (int c = 0; c < 0x20; ++c) r[static_cast<size_t>(c)] = true;
        for (unsigned char c : std::string_view(" \t\r\f\v:=[],#")) r[c] = true;
        return r;
    }();
    if (n.empty()) return false;
    for (char c : n)
        if (kRefused[static_cast<unsigned char>(c)]) return false;
    return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Keywords are ASCII: no locale is asked, as this runs for every line read.
bool istarts(std::string_view a, std::string_view lower_b) {
    if (a.size() < lower_b.size()) return false;
    for (size_t i = 0; i < lower_b.size(); ++i)
        if (ascii_lower(a[i]) != lower_b[i]) return false;
    return true;
}

bool iequals(std::string_view a, std::string_view lower_b) { return a.size() == lower_b.size() && istarts(a, lower_b); }

// "name = value" inside a header: splits at '=' and trims both sides.
bool split_pair(std::string_view s, std::string_view& key, std::string_view& value) {
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return false;
    key = trim(s.substr(0, eq));
    value = trim(s.substr(eq + 1));
    return true;
}

// Which of 64 bytes are line breaks, blanks (a line break counts as one),
// and the characters that tell a statement's kind: '=', ':' and '['.
struct ByteClasses {
    uint64_t line_break = 0, blank = 0, telling = 0;
};

ByteClasses classify64(const char* p) {
    ByteClasses c;
#if defined(__SSE2__)
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        auto is = [v](char x) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(x)); };
        auto bits = [k](__m128i m) {
            return static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(m))) << (16 * k);
        };
        c.line_break |= bits(is('\n'));
        const __m128i from_tab = _mm_sub_epi8(v, _mm_set1_epi8('\t'));   // '\t' to '\r' come to 0 to 4
        const __m128i tab_to_cr = _mm_cmpeq_epi8(_mm_min_epu8(from_tab, _mm_set1_epi8('\r' - '\t')), from_tab);
        c.blank |= bits(_mm_or_si128(is(' '), tab_to_cr));
        c.telling |= bits(_mm_or_si128(_mm_or_si128(is('='), is(':')), is('[')));
    }
#else
    for (unsigned i = 0; i < 64; ++i) {
        const uint64_t bit = uint64_t{1} << i;
        if (p[i] == '\n') c.line_break |= bit;
        if (p[i] == '\n' || is_blank(p[i])) c.blank |= bit;
        if (p[i] == '=' || p[i] == ':' || p[i] == '[') c.telling |= bit;
    }
#endif
    return c;
}

struct Line {
    std::string_view text;   // into the text being read, or into the parser's joined line
    int number;
};

// Reads line by line as the text arrives, so that a large file is never held
// whole: each logical line is taken as soon as it is complete.
class Parser {
public:
    Parser(const char* file, const ConfigReadScope* scope, int first_line = 1) : scope_(scope), number_(first_line - 1) {
        out_.name = file;
    }

    // One physical line, without its line break.
    void physical_line(std::string_view raw) {
        if (failed_) return;
        ++number_;
        if (!nul_free_ && raw.find('\0') != std::string_view::npos) {
            failed_ = true;
            failed_line_ = number_;
            return;
        }
        std::string_view t = trim(raw);
        if (!continuing_ && (t.empty() || t.front() == '#')) return;
        const bool continues = !t.empty() && t.back() == '\\';
        if (continues) t = trim(t.substr(0, t.size() - 1));
        if (continuing_) {
            if (!t.empty()) {
                if (!joined_.empty()) joined_ += ' ';
                joined_.append(t);
            }
        } else if (continues) {
            joined_.assign(t);
            joined_number_ = number_;
        }
        continuing_ = continues;
        if (continues) return;
        if (joined_number_ > 0) {
            statement(Line{joined_, joined_number_});
            joined_number_ = 0;
        } else {
            statement(Line{t, number_});
        }
    }

    // Text of many lines; a last line without a line break counts.
    void lines(std::string_view text) {
        // One look for a NUL byte over the whole text instead of one per line.
        nul_free_ = text.find('\0') == std::string_view::npos;
        size_t pos = 0;
        while (pos < text.size()) {
            if (lean_ && !continuing_ && nul_free_) {
                pos = pass_lean_lines(text, pos);
                if (pos == text.size()) break;
            }
            size_t nl = text.find('\n', pos);
            if (nl == std::string_view::npos) nl = text.size();
            physical_line(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        nul_free_ = false;
    }

    // Passes over the lines of a lean stanza that the per-line path would
    // skip (blank, comment, or a plain field other than "alias" that does not
    // continue) and takes the headers that follow, 64 bytes at a time: at
    // thousands of machines they are most of the file. Returns where the
    // first line left to the per-line path starts.
    size_t pass_lean_lines(std::string_view text, size_t pos) {
        while (pos < text.size()) {
            const char* w = text.data() + pos;
            char tail[64];
            if (text.size() - pos < sizeof tail) {
                // Zeros: never a line break, so the tail's last unbroken line is left alone.
                std::memset(tail, 0, sizeof tail);
                std::memcpy(tail, w, text.size() - pos);
                w = tail;
            }
            const ByteClasses c = classify64(w);
            unsigned start = 0;   // of the line in the window
            for (uint64_t breaks = c.line_break; breaks != 0; breaks &= breaks - 1) {
                const unsigned end = static_cast<unsigned>(std::countr_zero(breaks));
                const uint64_t line = (uint64_t{1} << end) - (uint64_t{1} << start);   // start <= end < 64
                const uint64_t printed = line & ~c.blank;
                const unsigned first = static_cast<unsigned>(std::countr_zero(printed));
                if (printed == 0 || w[first] == '#') {
                    ++number_;
                    start = end + 1;
                    continue;
                }
                const unsigned last = 64u - static_cast<unsigned>(std::countl_zero(printed));   // past the printed part
                if (w[last - 1] == '\\') return pos + start;   // continues
                // The first '=', ':' or '[' tells the statement, as in statement() and skipped_in_lean().
                const uint64_t telling = c.telling & line;
                const char kind = telling == 0 ? '\0' : w[std::countr_zero(telling)];
                if (kind == ':') {
                    const unsigned at = static_cast<unsigned>(std::countr_zero(telling));
                    ++number_;
                    header(Line{std::string_view(w + first, last - first), number_},
                           trim(std::string_view(w + first, at - first)),
                           trim(std::string_view(w + at + 1, last - at - 1)));
                    start = end + 1;
                    if (!lean_) return pos + start;
                    continue;
                }
                // Left to the per-line path: no '=', a '[' first, or perhaps "alias".
                if (kind != '=' || w[first] == 'a' || w[first] == 'A') return pos + start;
                ++number_;
                start = end + 1;
            }
            if (start == 0) return pos;   // a line longer than the window
            pos += start;
        }
        return pos;
    }

    // The file as read; a NUL byte anywhere makes it that one error and nothing else.
    ConfigFile finish(ConfigStatus& status) {
        if (failed_) {
            status.add(out_.name, failed_line_, string(), string("line holds a NUL byte"));
            ConfigFile empty;
            empty.name = out_.name;
            return empty;
        }
        if (continuing_)
            error(joined_number_, first_word(joined_), string("continuation line at the end of the file"));
        status.merge(mine_);
        return std::move(out_);
    }

private:
    void error(int line, std::string_view keyword, const string& message) {
        mine_.add(out_.name, line, to_string(keyword), message);
    }

    static std::string_view first_word(std::string_view s) {
        size_t end = 0;
        while (end < s.size() && !is_blank(s[end]) && s[end] != '=' && s[end] != ':' && s[end] != '[') ++end;
        return s.substr(0, end);
    }

    void statement(const Line& l) {
        std::string_view s(l.text);
        if (lean_ && skipped_in_lean(s)) return;
        size_t colon = s.find(':');
        size_t eq = s.find('=');
        if (colon != std::string_view::npos && (eq == std::string_view::npos || colon < eq))
            header(l, trim(s.substr(0, colon)), trim(s.substr(colon + 1)));
        else
            assignment(l, s);
    }

    // A plain field of a lean stanza other than "alias", told apart in one
    // pass from a header (the first ':' or '=' decides, as in statement())
    // and from the lines whose faults the full path reports.
    static bool skipped_in_lean(std::string_view s) {
        size_t i = 0;
        for (; i < s.size() && s[i] != '='; ++i)
            if (s[i] == ':' || s[i] == '[') return false;
        return i < s.size() && !istarts(s, "alias");
    }

    void header(const Line& l, std::string_view name, std::string_view rest) {
        if (!valid_stanza_name(name)) {
            error(l.number, name, string("not a valid stanza name"));
            return;
        }
        // The headers of the lean stanzas mostly differ in the name alone: what
        // follows the ':' of the last one needs no second look.
        if (lean_ && rest == std::string_view(lean_rest_) && !iequals(name, "default") && !scope_->wanted(name)) {
            lean_name_.assign(name);
            lean_line_ = l.number;
            lean_kept_ = false;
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
        const bool owned = comma != std::string_view::npos;
        std::string_view cval;
        if (owned) {
            std::string_view ckey;
            if (!split_pair(class_part, ckey, cval) || !iequals(ckey, "class") || !valid_stanza_name(cval)) {
                error(l.number, name, string("after the type a stanza header may only name \"class = C\""));
                return;
            }
        }
        in_stanza_ = true;
        lean_ = scope_ != nullptr && !owned && iequals(kind, "machine") && !iequals(name, "default") &&
                !scope_->wanted(name);
        // A lean stanza is kept only when it has an alias: that is all it is read for.
        if (lean_) {
            lean_name_.assign(name);
            lean_kind_.assign(kind);
            lean_rest_.assign(rest);
            lean_line_ = l.number;
            lean_kept_ = false;
            return;
        }
        ConfigStanzaBlock b;
        b.name = to_string(name);
        b.kind = to_string(kind);
        b.file = out_.name;
        b.line = l.number;
        if (owned) b.owner_class = to_string(cval);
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
        if (in_stanza_ && lean_ && !iequals(keyword, "alias")) return;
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
            if (lean_ && !lean_kept_) {
                ConfigStanzaBlock b;
                b.name = to_string(lean_name_);
                b.kind = to_string(lean_kind_);
                b.file = out_.name;
                b.line = lean_line_;
                out_.stanzas.push_back(std::move(b));
                lean_kept_ = true;
            }
            out_.stanzas.back().fields.push_back(std::move(a));
        } else {
            out_.globals.push_back(std::move(a));
        }
    }

    const ConfigReadScope* scope_;
    ConfigFile out_;
    ConfigStatus mine_;   // what the lines said, given to the caller unless a NUL byte voids them
    int number_ = 0;
    bool failed_ = false;
    bool nul_free_ = false;   // the text being read holds no NUL byte
    int failed_line_ = 0;
    bool continuing_ = false;
    std::string joined_;      // the logical line being joined from continuations
    int joined_number_ = 0;   // its first line; 0 when no line is being joined
    bool in_stanza_ = false;
    bool lean_ = false;   // in a machine stanza that keeps only its aliases
    std::string lean_name_, lean_kind_;   // its header, until an alias keeps it
    std::string lean_rest_;               // what its header says after the ':'
    int lean_line_ = 0;
    bool lean_kept_ = false;
};

}  // namespace

ConfigFile ConfigFile::parse(const char* file_name, const char* text, size_t len, ConfigStatus& status,
                             const ConfigReadScope* scope, int first_line) {
    Parser p(file_name ? file_name : "", scope, first_line);
    p.lines(std::string_view(text ? text : "", text ? len : 0));
    return p.finish(status);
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
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return report(string::format("cannot read the file: %s", strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return report(string("not a regular file"));
    if (st.st_size > kMaxFileBytes) return report(string::format("the file is larger than %ld bytes", kMaxFileBytes));
    // Lines are parsed from a window as they arrive; a line longer than the
    // window widens it.
    Parser p(path, scope);
    std::vector<char> window(64 * 1024);
    size_t held = 0;   // bytes of an unfinished line at the window's start
    long total = 0;
    for (;;) {
        if (held == window.size()) window.resize(window.size() * 2);
        const ssize_t n = ::read(fd, window.data() + held, window.size() - held);
        if (n < 0) {
            if (errno == EINTR) continue;
            return report(string::format("cannot read the file: %s", strerror(errno)));
        }
        if (n == 0) break;
        total += n;
        if (total > kMaxFileBytes) return report(string::format("the file is larger than %ld bytes", kMaxFileBytes));
        const std::string_view text(window.data(), held + static_cast<size_t>(n));
        const size_t last_nl = text.rfind('\n');
        if (last_nl == std::string_view::npos) {
            held = text.size();
            continue;
        }
        p.lines(text.substr(0, last_nl + 1));
        held = text.size() - last_nl - 1;
        std::memmove(window.data(), window.data() + last_nl + 1, held);
    }
    p.lines(std::string_view(window.data(), held));
    out = p.finish(status);
    return true;
}
