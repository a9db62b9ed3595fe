// The runtime's expression entry points: scan, evaluate, format, free.
#pragma once

#include "config/Expr.h"
#include "config/ExprContext.h"
#include "config/ExprEvaluator.h"
#include "config/ExprParser.h"
#include "config/ExprValue.h"
#include "util/String.h"

// Parses a statement "NAME = expression" (for instance "MACHPRIO = 0 -
// (LoadAvg)" or "REQUIREMENTS = (Memory >= 1024)"). A text that does not
// parse is logged (D_ALWAYS) with its text and the position of the error, and
// the result is null. The caller frees the result with free_expr.
Expr* scan(const char* text);
void free_expr(Expr* e);

// Evaluate with up to three contexts (null ones are skipped); the result is
// stored only on success. Answer EXPR_OK (0) or a negative ExprStatus when
// the expression cannot be evaluated (yet).
int evaluate_int(const Expr* e, int* result, const ExprContext* c1, const ExprContext* c2 = nullptr,
                 const ExprContext* c3 = nullptr);
int evaluate_bool(const Expr* e, int* result, const ExprContext* c1, const ExprContext* c2 = nullptr,
                  const ExprContext* c3 = nullptr);
int evaluate_float(const Expr* e, double* result, const ExprContext* c1, const ExprContext* c2 = nullptr,
                   const ExprContext* c3 = nullptr);

// The expression part of a tree in canonical form ("0 - LoadAvg"); "" for null.
string FormatExpression(const Expr* e);
// The same as a malloc'ed C text that the caller frees with free(); null for null.
char* FormatExpression2(const Expr* e);
