// The expression parser: text to tree, with the position of the first error.
#pragma once

#include <memory>

#include "config/Expr.h"
#include "util/String.h"

// Why a text did not parse: the text, the byte offset where parsing stopped
// and what was wrong there.
struct ExprParseError {
    string text;
    int position = 0;
    string message;

    // "syntax error at position 7 in \"1 + * 2\": expected a value, found '*'"
    string describe() const;
};

// Recursive descent over the grammar, loosest first:
//   statement  := NAME '=' expression
//   expression := or
//   or         := and ( '||' and )*
//   and        := equality ( '&&' equality )*
//   equality   := relation ( ('==' | '!=') relation )*
//   relation   := sum ( ('<' | '<=' | '>' | '>=') sum )*
//   sum        := product ( ('+' | '-') product )*
//   product    := unary ( ('*' | '/' | '%') unary )*
//   unary      := ('-' | '+' | '!') unary | primary
//   primary    := INTEGER | FLOAT | STRING | NAME | '(' expression ')'
// The names T, F, TRUE and FALSE (the last two in any letter case) are the
// integers 1 and 0.
class ExprParser {
public:
    // Deepest tree accepted; deeper texts (from administrators or peers) get
    // an error instead of exhausting the stack.
    static constexpr int kMaxDepth = 200;

    // A bare expression, kept under `name` when one is given (a keyword's
    // value). Null and *err filled (when given) on failure.
    static std::unique_ptr<Expr> parse_expression(const char* text, ExprParseError* err, const char* name = nullptr);
    // "NAME = expression".
    static std::unique_ptr<Expr> parse_statement(const char* text, ExprParseError* err);
};
