// The expression evaluator: a tree and up to three contexts give a value.
#pragma once

#include "config/Expr.h"
#include "config/ExprContext.h"
#include "config/ExprValue.h"
#include "util/String.h"

// Results of an evaluation. The negative codes mean "cannot be evaluated
// (yet)": callers treat every one of them alike and log the detail text.
enum ExprStatus : int {
    EXPR_OK = 0,
    EXPR_UNKNOWN_VARIABLE = -1,   // no context knows a name
    EXPR_TYPE_MISMATCH = -2,      // e.g. a text where a number is needed
    EXPR_DIVISION_BY_ZERO = -3,   // also a float result that is not a number
    EXPR_NO_EXPRESSION = -4,      // a null tree
};

// Evaluates trees against the contexts given at construction; a variable is
// looked up in the first context, then the second, then the third (null
// contexts are skipped). Integer arithmetic is 64-bit and saturates instead
// of overflowing. `&&` and `||` decide as soon as one side decides: "0 &&
// Unknown" and "Unknown && 0" are both 0, "Unknown && 1" cannot be evaluated.
// Holds no state of its own: one evaluator may serve many threads when its
// contexts can.
class ExprEvaluator {
public:
    explicit ExprEvaluator(const ExprContext* c1 = nullptr, const ExprContext* c2 = nullptr,
                           const ExprContext* c3 = nullptr)
        : c1_(c1), c2_(c2), c3_(c3) {}

    // The value itself. On a negative result `*why` (when given) says what
    // failed and where, e.g. "unknown variable LoadAvg at position 4".
    int evaluate(const Expr* e, ExprValue& out, string* why = nullptr) const;
    // The value as a 32-bit integer: floats are truncated toward zero and
    // values outside int are clamped; a text or list is a type mismatch.
    int evaluate_int(const Expr* e, int* result, string* why = nullptr) const;
    // The value as a truth value, 0 or 1.
    int evaluate_bool(const Expr* e, int* result, string* why = nullptr) const;
    int evaluate_float(const Expr* e, double* result, string* why = nullptr) const;

    // The message text of a status code, e.g. "unknown variable".
    static const char* status_text(int status);

private:
    friend class ExprEval;
    const ExprContext* c1_;
    const ExprContext* c2_;
    const ExprContext* c3_;
};
