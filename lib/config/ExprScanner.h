// The expression scanner: splits an expression text into tokens.
#pragma once

#include <cstdint>

#include "util/String.h"

enum class ExprToken : uint8_t {
    End,
    Integer, Float, String, Name,
    LParen, RParen,
    Plus, Minus, Star, Slash, Percent,
    Lt, Le, Gt, Ge, EqEq, Ne,
    AndAnd, OrOr, Bang,
    Assign,     // a single '=': only a statement's name is followed by one
    Error,      // the scanner's message says what is wrong
};

// Reads tokens one at a time from a text that the caller keeps alive.
// Names are letters, digits, '_' and '.', not starting with a digit or '.'
// ("machine.step1" is one name). Numbers are decimal; a '.' or an exponent
// makes a float. Texts are in double quotes with '\"' and '\\' as escapes.
class ExprScanner {
public:
    explicit ExprScanner(const char* text) : text_(text ? text : "") {}

    // Moves to the next token and returns its kind.
    ExprToken next();

    ExprToken token() const { return tok_; }
    // Byte offset of the current token in the text.
    int position() const { return start_; }
    int64_t int_value() const { return ival_; }
    double float_value() const { return fval_; }
    // The name, or the text of a string literal without quotes and escapes.
    const string& text() const { return text_value_; }
    // Why the current token is Error.
    const string& error() const { return error_; }

    static const char* token_name(ExprToken t);

private:
    ExprToken fail(const char* message);
    ExprToken scan_number();
    ExprToken scan_string();

    const char* text_;
    int pos_ = 0;
    int start_ = 0;
    ExprToken tok_ = ExprToken::End;
    int64_t ival_ = 0;
    double fval_ = 0.0;
    string text_value_;
    string error_;
};
