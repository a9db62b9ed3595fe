// Where expression variables come from: the context interface and two contexts.
#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "config/Expr.h"
#include "config/ExprParser.h"
#include "config/ExprValue.h"
#include "util/String.h"

// Anything that can answer variables: a step (QDate, UserSysprio ...), a
// machine (LoadAvg, Memory, Arch, OpSys, Machine ...), a job's attributes
// (step names for dependencies). Lookups may run on several threads at once
// when the object allows it; the evaluator itself keeps no state.
class ExprContext {
public:
    virtual ~ExprContext() = default;
    // Puts the variable's value into `out` and returns true, or returns false
    // when this context does not know the name. How names compare (exactly,
    // or without regard to case) is the context's own rule.
    virtual bool lookup_variable(const char* name, ExprValue& out) const = 0;
};

// Named values, compared without regard to case. Not locked: fill it, then
// share it read-only.
class VariableTable : public ExprContext {
public:
    void set(const char* name, ExprValue v);
    void set_int(const char* name, int64_t v) { set(name, ExprValue::integer(v)); }
    void set_float(const char* name, double v) { set(name, ExprValue::floating(v)); }
    void set_text(const char* name, const char* v) { set(name, ExprValue::text(v)); }
    void erase(const char* name);
    void clear() { values_.clear(); }
    int size() const { return static_cast<int>(values_.size()); }

    bool lookup_variable(const char* name, ExprValue& out) const override;

private:
    std::unordered_map<string, ExprValue> values_;   // keyed by the lower-case name
};

// Statements "NAME = expression" kept by name (without regard to case):
// looking a name up evaluates its expression, whose own variables come first
// from the other statements and then from the outer contexts given at
// construction. A statement that refers back to itself, directly or through
// others, does not evaluate (the lookup answers false). Not locked.
class StatementContext : public ExprContext {
public:
    explicit StatementContext(const ExprContext* outer1 = nullptr, const ExprContext* outer2 = nullptr)
        : outer1_(outer1), outer2_(outer2) {}

    // Keeps the statement (which must have a name), replacing one of the same name.
    void store(std::shared_ptr<const Expr> statement);
    // Parses and keeps "NAME = expression"; false (and *err) when it does not parse.
    bool store_text(const char* statement_text, ExprParseError* err = nullptr);
    const Expr* statement(const char* name) const;

    bool lookup_variable(const char* name, ExprValue& out) const override;

private:
    std::unordered_map<string, std::shared_ptr<const Expr>> statements_;
    const ExprContext* outer1_;
    const ExprContext* outer2_;
    mutable std::vector<const Expr*> active_;   // statements being evaluated (cycle guard)
};
