// Ready-made expression contexts: a value table and a statement table.
#include "config/ExprContext.h"

#include <algorithm>

#include "config/ExprEvaluator.h"
#include "config/ExprParser.h"

namespace {

// Backs two variable contexts, one holding ready values and one holding statements that are
// evaluated at each lookup. Both pass names through this function when storing and when searching,
// so a key stored any other way would not be found. A statement lookup runs a new evaluator that
// can call back into the same context, with active_ recording the chain in progress.
string lower(const char* name) {
    string s(name);
    s.to_lower();
    return s;
}

// Statement chains deeper than this are refused rather than risk the stack.
constexpr size_t kMaxStatementNesting = 32;

}  // namespace

void VariableTable::set(const char* name, ExprValue v) { values_[lower(name)] = std::move(v); }

void VariableTable::erase(const char* name) { values_.erase(lower(name)); }

bool VariableTable::lookup_variable(const char* name, ExprValue& out) const {
    auto it = values_.find(lower(name));
    if (it == values_.end()) return false;
    out = it->second;
    return true;
}

void StatementContext::store(std::shared_ptr<const Expr> statement) {
    if (!statement) return;
    // The key must be taken before statement is moved from.
    string key = lower(statement->name().c_str());
    statements_[key] = std::move(statement);
}

bool StatementContext::store_text(const char* statement_text, ExprParseError* err) {
    std::unique_ptr<Expr> e = ExprParser::parse_statement(statement_text, err);
    if (!e) return false;
    store(std::shared_ptr<const Expr>(std::move(e)));
    return true;
}

const Expr* StatementContext::statement(const char* name) const {
    auto it = statements_.find(lower(name));
    return it == statements_.end() ? nullptr : it->second.get();
}

bool StatementContext::lookup_variable(const char* name, ExprValue& out) const {
    const Expr* e = statement(name);
    if (!e) return false;
    // A false answer here lets the calling evaluator go on to its next context.
    if (active_.size() >= kMaxStatementNesting || std::find(active_.begin(), active_.end(), e) != active_.end())
        return false;
    active_.push_back(e);
    ExprEvaluator ev(this, outer1_, outer2_);
    int rc = ev.evaluate(e, out);
    // Popped on failure too, or later lookups of this statement would look like a cycle.
    active_.pop_back();
    return rc == EXPR_OK;
}
