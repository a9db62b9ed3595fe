// Parsed expressions: canonical text form and structural comparison.
#include "config/Expr.h"

#include <cinttypes>

#include "config/ExprValue.h"

namespace {

// Binding strength, loosest first; literals and variables bind tightest.
int precedence(ExprOp op) {
    // Only the order of these ranks matters: format_into compares a child's rank with its parent's
    // to decide on parentheses. Literals and variables get 8, above every operator, so they are
    // never wrapped.
    switch (op) {
    case ExprOp::Or: return 1;
    case ExprOp::And: return 2;
    case ExprOp::Eq:
    case ExprOp::Ne: return 3;
    case ExprOp::Lt:
    case ExprOp::Le:
    case ExprOp::Gt:
    case ExprOp::Ge: return 4;
    case ExprOp::Add:
    case ExprOp::Sub: return 5;
    case ExprOp::Mul:
    case ExprOp::Div:
    case ExprOp::Mod: return 6;
    case ExprOp::Neg:
    case ExprOp::Not: return 7;
    default: return 8;
    }
}

// Binary operators carry their surrounding blanks here, while the unary ones have none, so
// format_into can append the text unchanged.
const char* op_text(ExprOp op) {
    switch (op) {
    case ExprOp::Neg: return "-";
    case ExprOp::Not: return "!";
    case ExprOp::Add: return " + ";
    case ExprOp::Sub: return " - ";
    case ExprOp::Mul: return " * ";
    case ExprOp::Div: return " / ";
    case ExprOp::Mod: return " % ";
    case ExprOp::Lt: return " < ";
    case ExprOp::Le: return " <= ";
    case ExprOp::Gt: return " > ";
    case ExprOp::Ge: return " >= ";
    case ExprOp::Eq: return " == ";
    case ExprOp::Ne: return " != ";
    case ExprOp::And: return " && ";
    case ExprOp::Or: return " || ";
    default: return "";
    }
}

// Declared ahead because format_operand and format_into call each other.
void format_into(const ExprNode* n, string& out);

void format_operand(const ExprNode* child, bool parens, string& out) {
    if (parens) out += '(';
    format_into(child, out);
    if (parens) out += ')';
}

void format_into(const ExprNode* n, string& out) {
    switch (n->op) {
    case ExprOp::Integer: out += string::format("%" PRId64, n->ival); return;
    case ExprOp::Float: out += expr_float_text(n->fval); return;
    case ExprOp::String: out += expr_quoted_text(n->text); return;
    case ExprOp::Variable: out += n->text; return;
    default: break;
    }
    int p = precedence(n->op);
    if (n->is_unary()) {
        out += op_text(n->op);
        // Only a weaker operand is wrapped: the negation of a + b has 5 < 7 and gives -(a + b),
        // while !-a needs no parentheses because 7 < 7 is false.
        format_operand(n->left.get(), precedence(n->left->op) < p, out);
        return;
    }
    // Binary operators group to the left, so an equally strong right operand
    // needs parentheses and an equally strong left one does not.
    format_operand(n->left.get(), precedence(n->left->op) < p, out);
    out += op_text(n->op);
    // For a - (b - c) the test 5 <= 5 keeps the parentheses; without them the text would read as
    // (a - b) - c.
    format_operand(n->right.get(), precedence(n->right->op) <= p, out);
}

// Two null children match and a null never matches a node, which covers the unused right side of
// unary nodes. Source positions are not compared, so spacing in the original text makes no
// difference.
bool same_node(const ExprNode* a, const ExprNode* b) {
    if (!a || !b) return a == b;
    if (a->op != b->op) return false;
    switch (a->op) {
    case ExprOp::Integer: return a->ival == b->ival;
    case ExprOp::Float: return a->fval == b->fval;
    case ExprOp::String:
    case ExprOp::Variable: return a->text == b->text;
    default: return same_node(a->left.get(), b->left.get()) && same_node(a->right.get(), b->right.get());
    }
}

}  // namespace

// A null node gives an empty text.
string format_expr_node(const ExprNode* n) {
    string out;
    if (n) format_into(n, out);
    return out;
}

string Expr::format() const { return format_expr_node(root_.get()); }

string Expr::format_statement() const {
    if (name_.empty()) return format();
    return name_ + " = " + format();
}

bool Expr::same_as(const Expr& o) const {
    return name_ == o.name_ && same_node(root_.get(), o.root_.get());
}
