// The expression scanner.
#include "config/ExprScanner.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Cuts a zero-terminated text into tokens, one for each call of next(), which skips blanks,
// records where the token starts and picks a branch by its first character. Numbers and strings go
// to their own scan functions, which leave the decoded value in a member that stays valid until a
// later token of that kind replaces it. An error is final: the message is kept and further calls
// return Error again.
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c) || c == '.'; }

}  // namespace

const char* ExprScanner::token_name(ExprToken t) {
    switch (t) {
    case ExprToken::End: return "end of expression";
    case ExprToken::Integer: return "integer";
    case ExprToken::Float: return "float";
    case ExprToken::String: return "string";
    case ExprToken::Name: return "name";
    case ExprToken::LParen: return "'('";
    case ExprToken::RParen: return "')'";
    case ExprToken::Plus: return "'+'";
    case ExprToken::Minus: return "'-'";
    case ExprToken::Star: return "'*'";
    case ExprToken::Slash: return "'/'";
    case ExprToken::Percent: return "'%'";
    case ExprToken::Lt: return "'<'";
    case ExprToken::Le: return "'<='";
    case ExprToken::Gt: return "'>'";
    case ExprToken::Ge: return "'>='";
    case ExprToken::EqEq: return "'=='";
    case ExprToken::Ne: return "'!='";
    case ExprToken::AndAnd: return "'&&'";
    case ExprToken::OrOr: return "'||'";
    case ExprToken::Bang: return "'!'";
    case ExprToken::Assign: return "'='";
    case ExprToken::Error: return "error";
    }
    return "?";
}

// start_ is left alone, so the reported position is the start of the bad token, however far the
// scan had got.
ExprToken ExprScanner::fail(const char* message) {
    error_ = message;
    return tok_ = ExprToken::Error;
}

ExprToken ExprScanner::next() {
    if (tok_ == ExprToken::Error) return tok_;   // stays at the first error
    while (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')
        ++pos_;
    start_ = pos_;
    char c = text_[pos_];
    // pos_ does not move past the terminator, so further calls keep answering End.
    if (c == '\0') return tok_ = ExprToken::End;
    // A sign is never part of a number: "-5" is Minus and then Integer 5. A '.' needs a digit
    // after it, so ".5" is a float and a lone "." is an error.
    if (is_digit(c) || (c == '.' && is_digit(text_[pos_ + 1]))) return scan_number();
    if (c == '"') return scan_string();
    if (is_name_start(c)) {
        while (is_name_char(text_[pos_])) ++pos_;
        text_value_ = string(text_ + start_, pos_ - start_);
        return tok_ = ExprToken::Name;
    }
    // c is not the terminator here, so reading one character further stays inside the text.
    char d = text_[pos_ + 1];
    ++pos_;
    switch (c) {
    case '(': return tok_ = ExprToken::LParen;
    case ')': return tok_ = ExprToken::RParen;
    case '+': return tok_ = ExprToken::Plus;
    case '-': return tok_ = ExprToken::Minus;
    case '*': return tok_ = ExprToken::Star;
    case '/': return tok_ = ExprToken::Slash;
    case '%': return tok_ = ExprToken::Percent;
    case '<':
        if (d == '=') { ++pos_; return tok_ = ExprToken::Le; }
        return tok_ = ExprToken::Lt;
    case '>':
        if (d == '=') { ++pos_; return tok_ = ExprToken::Ge; }
        return tok_ = ExprToken::Gt;
    case '=':
        if (d == '=') { ++pos_; return tok_ = ExprToken::EqEq; }
        return tok_ = ExprToken::Assign;
    case '!':
        if (d == '=') { ++pos_; return tok_ = ExprToken::Ne; }
        return tok_ = ExprToken::Bang;
    case '&':
        if (d == '&') { ++pos_; return tok_ = ExprToken::AndAnd; }
        return fail("'&' must be doubled: '&&'");
    case '|':
        if (d == '|') { ++pos_; return tok_ = ExprToken::OrOr; }
        return fail("'|' must be doubled: '||'");
    default:
        pos_ = start_;
        // Bytes from 0x80 up fail this test whether char is signed or not, so they are reported as
        // bytes and not as characters.
        return fail(c >= 0x20 && c < 0x7f ? "unexpected character" : "unexpected byte");
    }
}

ExprToken ExprScanner::scan_number() {
    int p = pos_;
    bool is_float = false;
    while (is_digit(text_[p])) ++p;
    if (text_[p] == '.') {
        is_float = true;
        ++p;
        while (is_digit(text_[p])) ++p;
    }
    if (text_[p] == 'e' || text_[p] == 'E') {
        int q = p + 1;
        if (text_[q] == '+' || text_[q] == '-') ++q;
        // The exponent is taken only when a digit follows. In "2e+" p stays on the 'e', which the
        // check below rejects as malformed.
        if (is_digit(text_[q])) {
            is_float = true;
            p = q;
            while (is_digit(text_[p])) ++p;
        }
    }
    // Refuses a number that runs into a name or a second point, such as "10MB" or "1.2.3", instead
    // of splitting it into two tokens.
    if (is_name_char(text_[p])) {
        pos_ = p;
        return fail("malformed number");
    }
    std::string digits(text_ + pos_, static_cast<size_t>(p - pos_));
    pos_ = p;
    // The conversions set errno on a range error but do not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    if (is_float) {
        fval_ = strtod(digits.c_str(), nullptr);
        // Underflow may also set ERANGE, so only an infinite result is refused: "1e400" fails,
        // while a tiny value is kept as strtod rounds it.
        if (errno == ERANGE && std::isinf(fval_)) return fail("number out of range");
        return tok_ = ExprToken::Float;
    }
    long long v = strtoll(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) return fail("integer out of range");
    ival_ = v;
    return tok_ = ExprToken::Integer;
}

ExprToken ExprScanner::scan_string() {
    std::string out;
    int p = pos_ + 1;
    for (;;) {
        char c = text_[p];
        if (c == '\0') {
            pos_ = p;
            return fail("unterminated string");
        }
        if (c == '"') break;
        // Only an escaped quote or backslash loses its backslash. In "a\n" both the backslash and
        // the n stay in the value.
        if (c == '\\' && (text_[p + 1] == '"' || text_[p + 1] == '\\')) ++p;
        out += text_[p];
        ++p;
    }
    pos_ = p + 1;
    text_value_ = string(out.c_str(), static_cast<int>(out.size()));
    return tok_ = ExprToken::String;
}
