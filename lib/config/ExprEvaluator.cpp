// The expression evaluator.
#include "config/ExprEvaluator.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Computes the value of a parsed expression by walking its tree against up to three contexts. An
// evaluator call clears the message text, builds an ExprEval for that one call and lets it recurse
// from the root; the typed variants then convert the value. A failing status climbs back through
// the callers unchanged, except in && and ||, where the other side may still decide the result.
// Integer results that do not fit in 64 bits are pinned to the nearer end of the range by the
// helpers that start here.
int64_t saturate(bool negative) { return negative ? INT64_MIN : INT64_MAX; }

int64_t add_sat(int64_t a, int64_t b) {
    int64_t r;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells the
    // direction.
    return __builtin_add_overflow(a, b, &r) ? saturate(b < 0) : r;
}
int64_t sub_sat(int64_t a, int64_t b) {
    int64_t r;
    // Subtracting a positive b can only overflow downward and a negative b only upward, hence the
    // test opposite to the one in add_sat.
    return __builtin_sub_overflow(a, b, &r) ? saturate(b > 0) : r;
}
int64_t mul_sat(int64_t a, int64_t b) {
    int64_t r;
    // A product overflows toward the negative end exactly when the signs differ; a zero operand
    // cannot overflow, so it needs no case.
    return __builtin_mul_overflow(a, b, &r) ? saturate((a < 0) != (b < 0)) : r;
}

int clamp_int(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

const char* op_name(ExprOp op) {
    switch (op) {
    case ExprOp::Neg: return "-";
    case ExprOp::Not: return "!";
    case ExprOp::Add: return "+";
    case ExprOp::Sub: return "-";
    case ExprOp::Mul: return "*";
    case ExprOp::Div: return "/";
    case ExprOp::Mod: return "%";
    case ExprOp::Lt: return "<";
    case ExprOp::Le: return "<=";
    case ExprOp::Gt: return ">";
    case ExprOp::Ge: return ">=";
    case ExprOp::Eq: return "==";
    case ExprOp::Ne: return "!=";
    case ExprOp::And: return "&&";
    case ExprOp::Or: return "||";
    default: return "?";
    }
}

}  // namespace

// The recursive walk; depth is bounded by the parser's limit on the tree.
class ExprEval {
public:
    ExprEval(const ExprEvaluator& ev, string* why) : ev_(ev), why_(why) {}

    // Dispatches on the operator and returns a status; out is meaningful only with EXPR_OK.
    // Operators without a case of their own go to arithmetic, so a new operator in ExprOp needs a
    // decision here.
    int eval(const ExprNode* n, ExprValue& out) {
        switch (n->op) {
        case ExprOp::Integer: out.set_integer(n->ival); return EXPR_OK;
        case ExprOp::Float: out.set_float(n->fval); return EXPR_OK;
        case ExprOp::String: out = ExprValue::text(n->text); return EXPR_OK;
        case ExprOp::Variable: return variable(n, out);
        case ExprOp::Neg: return negate(n, out);
        case ExprOp::Not: {
            int t;
            int rc = truth_of(n->left.get(), n, &t);
            if (rc == EXPR_OK) out.set_integer(!t);
            return rc;
        }
        case ExprOp::And:
        case ExprOp::Or: return logical(n, out);
        case ExprOp::Lt:
        case ExprOp::Le:
        case ExprOp::Gt:
        case ExprOp::Ge:
        case ExprOp::Eq:
        case ExprOp::Ne: return compare(n, out);
        default: return arithmetic(n, out);
        }
    }

    // The truth of a value: numbers are true when not zero.
    int truth(const ExprValue& v, const ExprNode* at, int* t) {
        // The node passed as at is the operator, not the operand, so the message names the
        // operator and gives its position.
        if (!v.is_number())
            return fail(EXPR_TYPE_MISMATCH, at,
                        string::format("%s needs a number, not %s", op_name(at->op), v.describe().c_str()));
        *t = v.type() == ExprValue::Type::Integer ? v.as_integer() != 0 : v.as_float() != 0.0;
        return EXPR_OK;
    }

    int fail(int status, const ExprNode* at, const string& detail) {
        // The first message is kept, so a failure deep in the tree is not overwritten by a later
        // one. This relies on the text being empty when the walk starts.
        if (why_ && why_->empty())
            *why_ = string::format("%s at position %d", detail.c_str(), static_cast<int>(at->pos));
        return status;
    }

private:
    int truth_of(const ExprNode* operand, const ExprNode* at, int* t) {
        ExprValue v;
        int rc = eval(operand, v);
        if (rc != EXPR_OK) return rc;
        return truth(v, at, t);
    }

    int variable(const ExprNode* n, ExprValue& out) {
        const char* name = n->text.c_str();
        // A context that answers false, for whatever reason, passes the name on to the next one;
        // the first that answers true ends the search.
        if ((ev_.c1_ && ev_.c1_->lookup_variable(name, out)) || (ev_.c2_ && ev_.c2_->lookup_variable(name, out)) ||
            (ev_.c3_ && ev_.c3_->lookup_variable(name, out)))
            return EXPR_OK;
        return fail(EXPR_UNKNOWN_VARIABLE, n, string::format("unknown variable %s", name));
    }

    int negate(const ExprNode* n, ExprValue& out) {
        ExprValue v;
        int rc = eval(n->left.get(), v);
        if (rc != EXPR_OK) return rc;
        // The negation of INT64_MIN does not fit in 64 bits, so it becomes INT64_MAX.
        if (v.type() == ExprValue::Type::Integer)
            out.set_integer(v.as_integer() == INT64_MIN ? INT64_MAX : -v.as_integer());
        else if (v.type() == ExprValue::Type::Float)
            out.set_float(-v.as_float());
        else
            return fail(EXPR_TYPE_MISMATCH, n, string::format("- needs a number, not %s", v.describe().c_str()));
        return EXPR_OK;
    }

    // The side that decides wins even when the other cannot be evaluated.
    int logical(const ExprNode* n, ExprValue& out) {
        // The truth value that settles the result alone: 1 for ||, 0 for &&.
        const int decider = n->op == ExprOp::Or ? 1 : 0;
        int lt = 0;
        int lrc = truth_of(n->left.get(), n, &lt);
        // The right side is not evaluated at all here, so in "0 && x / 0" the division never runs.
        if (lrc == EXPR_OK && lt == decider) {
            out.set_integer(decider);
            return EXPR_OK;
        }
        // Keep the left side's message when it failed and the right side decides.
        string saved;
        if (lrc != EXPR_OK && why_) {
            saved = *why_;
            *why_ = string();
        }
        int rt = 0;
        int rrc = truth_of(n->right.get(), n, &rt);
        if (lrc != EXPR_OK) {
            // In "Unknown && 0" the left side fails but the right gives 0, the decider, so the
            // result is 0 with EXPR_OK and no message. In "Unknown && 1" the right side settles
            // nothing, and the left side's status and message are returned.
            if (rrc == EXPR_OK && rt == decider) {
                if (why_) *why_ = string();
                out.set_integer(decider);
                return EXPR_OK;
            }
            if (why_) *why_ = saved;
            return lrc;
        }
        if (rrc != EXPR_OK) return rrc;
        // The left side was evaluated and did not decide, so the right side's truth is the answer,
        // always 0 or 1: "5 && 7" gives 1, not 7.
        out.set_integer(rt);
        return EXPR_OK;
    }

    int operands(const ExprNode* n, ExprValue& a, ExprValue& b) {
        // The left operand goes first and its failure ends the step, so when both would fail the
        // left one is reported.
        int rc = eval(n->left.get(), a);
        if (rc != EXPR_OK) return rc;
        return eval(n->right.get(), b);
    }

    int mismatch(const ExprNode* n, const ExprValue& a, const ExprValue& b) {
        return fail(EXPR_TYPE_MISMATCH, n,
                    string::format("type mismatch: %s %s %s", a.describe().c_str(), op_name(n->op),
                                   b.describe().c_str()));
    }

    int arithmetic(const ExprNode* n, ExprValue& out) {
        ExprValue a, b;
        int rc = operands(n, a, b);
        if (rc != EXPR_OK) return rc;
        if (!a.is_number() || !b.is_number()) return mismatch(n, a, b);
        // Two integers stay integers, so 7 / 2 is 3; if either operand is a float the calculation
        // is done in double and 7 / 2.0 is 3.5.
        if (a.type() == ExprValue::Type::Integer && b.type() == ExprValue::Type::Integer) {
            int64_t x = a.as_integer(), y = b.as_integer(), r = 0;
            switch (n->op) {
            case ExprOp::Add: r = add_sat(x, y); break;
            case ExprOp::Sub: r = sub_sat(x, y); break;
            case ExprOp::Mul: r = mul_sat(x, y); break;
            case ExprOp::Div:
                if (y == 0) return fail(EXPR_DIVISION_BY_ZERO, n, string("division by zero"));
                // INT64_MIN / -1 is one more than INT64_MAX and undefined in C++, so it is pinned.
                // Other quotients truncate toward zero: -7 / 2 is -3.
                r = (x == INT64_MIN && y == -1) ? INT64_MAX : x / y;
                break;
            case ExprOp::Mod:
                if (y == 0) return fail(EXPR_DIVISION_BY_ZERO, n, string("division by zero"));
                // The remainder by -1 is 0 for any x, and answering directly avoids the undefined
                // INT64_MIN % -1. Otherwise the sign follows x: -7 % 2 is -1.
                r = (y == -1) ? 0 : x % y;
                break;
            default: break;
            }
            out.set_integer(r);
            return EXPR_OK;
        }
        double x = a.as_float(), y = b.as_float(), r = 0.0;
        switch (n->op) {
        case ExprOp::Add: r = x + y; break;
        case ExprOp::Sub: r = x - y; break;
        case ExprOp::Mul: r = x * y; break;
        case ExprOp::Div:
            if (y == 0.0) return fail(EXPR_DIVISION_BY_ZERO, n, string("division by zero"));
            r = x / y;
            break;
        case ExprOp::Mod:
            if (y == 0.0) return fail(EXPR_DIVISION_BY_ZERO, n, string("division by zero"));
            r = std::fmod(x, y);
            break;
        default: break;
        }
        // Catches cases a zero divisor test misses, such as infinity minus infinity, and reports
        // them under the division status.
        if (std::isnan(r)) return fail(EXPR_DIVISION_BY_ZERO, n, string("result is not a number"));
        out.set_float(r);
        return EXPR_OK;
    }

    static bool holds(const std::vector<string>& list, const string& s) {
        for (const string& e : list)
            if (e == s) return true;
        return false;
    }

    int compare(const ExprNode* n, ExprValue& out) {
        ExprValue a, b;
        int rc = operands(n, a, b);
        if (rc != EXPR_OK) return rc;
        // Lists can only be tested with == and !=, since membership has no order.
        const bool equality = n->op == ExprOp::Eq || n->op == ExprOp::Ne;
        int c = 0;   // <0, 0, >0
        using T = ExprValue::Type;
        if (a.is_number() && b.is_number()) {
            if (a.type() == T::Integer && b.type() == T::Integer)
                c = a.as_integer() < b.as_integer() ? -1 : a.as_integer() > b.as_integer();
            else
                c = a.as_float() < b.as_float() ? -1 : a.as_float() > b.as_float();
        } else if (a.type() == T::String && b.type() == T::String) {
            // Texts compare byte by byte, not as numbers: "1000" sorts before "200".
            c = strcmp(a.as_text().c_str(), b.as_text().c_str());
        } else if (equality && a.type() == T::List && b.type() == T::String) {
            // Equality with a list means membership: a list of "a" and "b" == "b" is 1, and != is
            // 1 only when no element matches. The value 1 just means "not equal" here.
            c = holds(a.as_list(), b.as_text()) ? 0 : 1;
        } else if (equality && a.type() == T::String && b.type() == T::List) {
            c = holds(b.as_list(), a.as_text()) ? 0 : 1;
        } else {
            // Reached by a number against a text or list, by two lists, and by an ordering test
            // that involves a list.
            return mismatch(n, a, b);
        }
        bool r = false;
        switch (n->op) {
        case ExprOp::Lt: r = c < 0; break;
        case ExprOp::Le: r = c <= 0; break;
        case ExprOp::Gt: r = c > 0; break;
        case ExprOp::Ge: r = c >= 0; break;
        case ExprOp::Eq: r = c == 0; break;
        case ExprOp::Ne: r = c != 0; break;
        default: break;
        }
        out.set_integer(r ? 1 : 0);
        return EXPR_OK;
    }

    const ExprEvaluator& ev_;
    // May be null when the caller wants no message, so each use tests it first.
    string* why_;
};

const char* ExprEvaluator::status_text(int status) {
    switch (status) {
    case EXPR_OK: return "ok";
    case EXPR_UNKNOWN_VARIABLE: return "unknown variable";
    case EXPR_TYPE_MISMATCH: return "type mismatch";
    case EXPR_DIVISION_BY_ZERO: return "division by zero";
    case EXPR_NO_EXPRESSION: return "no expression";
    default: return "cannot be evaluated";
    }
}

int ExprEvaluator::evaluate(const Expr* e, ExprValue& out, string* why) const {
    // Cleared up front because fail writes only into an empty text; a string reused from an
    // earlier call would otherwise keep its old message.
    if (why) *why = string();
    if (!e || !e->root()) {
        if (why) *why = "no expression";
        return EXPR_NO_EXPRESSION;
    }
    ExprEval w(*this, why);
    return w.eval(e->root(), out);
}

// On any failure *result is left as it was, so callers must check the status before reading it;
// the bool and float variants behave the same way.
int ExprEvaluator::evaluate_int(const Expr* e, int* result, string* why) const {
    ExprValue v;
    int rc = evaluate(e, v, why);
    if (rc != EXPR_OK) return rc;
    if (v.type() == ExprValue::Type::Integer) {
        *result = clamp_int(v.as_integer());
    } else if (v.type() == ExprValue::Type::Float) {
        double d = v.as_float();
        // The limits are tested before the cast because converting a double outside int's range is
        // undefined. Thus 3e9 gives INT_MAX and -2.9 gives -2.
        if (d >= 2147483647.0) *result = INT_MAX;
        else if (d <= -2147483648.0) *result = INT_MIN;
        else *result = static_cast<int>(d);
    } else {
        if (why) *why = string::format("the result %s is not a number", v.describe().c_str());
        return EXPR_TYPE_MISMATCH;
    }
    return EXPR_OK;
}

int ExprEvaluator::evaluate_bool(const Expr* e, int* result, string* why) const {
    ExprValue v;
    int rc = evaluate(e, v, why);
    if (rc != EXPR_OK) return rc;
    // Texts and lists have no truth value, not even empty ones; any nonzero number, such as 0.5,
    // counts as 1.
    if (!v.is_number()) {
        if (why) *why = string::format("the result %s is not a truth value", v.describe().c_str());
        return EXPR_TYPE_MISMATCH;
    }
    *result = v.type() == ExprValue::Type::Integer ? v.as_integer() != 0 : v.as_float() != 0.0;
    return EXPR_OK;
}

int ExprEvaluator::evaluate_float(const Expr* e, double* result, string* why) const {
    ExprValue v;
    int rc = evaluate(e, v, why);
    if (rc != EXPR_OK) return rc;
    // Integers are accepted too and read through as_float, so large ones may lose precision beyond
    // 53 bits.
    if (!v.is_number()) {
        if (why) *why = string::format("the result %s is not a number", v.describe().c_str());
        return EXPR_TYPE_MISMATCH;
    }
    *result = v.as_float();
    return EXPR_OK;
}
