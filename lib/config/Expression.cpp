// The runtime's expression entry points.
#include "config/Expression.h"

#include "log/Log.h"
#include "util/CString.h"

// Wraps the parser, evaluator and formatter in plain functions over raw pointers: scan gives up
// ownership of the tree it returns, free_expr deletes it, and each evaluate call builds its own
// short-lived evaluator, so no evaluator state carries over between calls.
Expr* scan(const char* text) {
    ExprParseError err;
    std::unique_ptr<Expr> e = ExprParser::parse_statement(text, &err);
    if (!e) {
        dprintfx(D_ALWAYS, 0, "%s\n", err.describe().c_str());
        return nullptr;
    }
    return e.release();
}

void free_expr(Expr* e) { delete e; }

int evaluate_int(const Expr* e, int* result, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3) {
    return ExprEvaluator(c1, c2, c3).evaluate_int(e, result);
}

int evaluate_bool(const Expr* e, int* result, const ExprContext* c1, const ExprContext* c2, const ExprContext* c3) {
    return ExprEvaluator(c1, c2, c3).evaluate_bool(e, result);
}

int evaluate_float(const Expr* e, double* result, const ExprContext* c1, const ExprContext* c2,
                   const ExprContext* c3) {
    return ExprEvaluator(c1, c2, c3).evaluate_float(e, result);
}

string FormatExpression(const Expr* e) { return e ? e->format() : string(); }

// format() returns a temporary that dies with this statement, so its characters must be copied for
// the caller.
char* FormatExpression2(const Expr* e) { return e ? strdupx(e->format().c_str()) : nullptr; }
