// Parsed expressions: the node tree, its statement name and its text form.
#pragma once

#include <cstdint>
#include <memory>

#include "util/String.h"

enum class ExprOp : uint8_t {
    Integer,    // literal; ival
    Float,      // literal; fval
    String,     // literal; text
    Variable,   // name resolved through the contexts; text
    Neg,        // unary -
    Not,        // !
    Add, Sub, Mul, Div, Mod,
    Lt, Le, Gt, Ge, Eq, Ne,
    And, Or,
};

// One node. Unary operators use `left` only. `pos` is the byte offset of the
// node's operator or literal in the parsed text, for messages.
struct ExprNode {
    ExprOp op = ExprOp::Integer;
    int32_t pos = 0;
    int64_t ival = 0;
    double fval = 0.0;
    string text;
    std::unique_ptr<ExprNode> left;
    std::unique_ptr<ExprNode> right;

    bool is_binary() const { return op >= ExprOp::Add; }
    bool is_unary() const { return op == ExprOp::Neg || op == ExprOp::Not; }
};

// A parsed expression or statement ("NAME = expression"). Immutable once
// built, so several threads may evaluate one tree at the same time. The
// parser bounds the depth of the tree (ExprParser::kMaxDepth), which keeps
// evaluation, formatting and destruction within a small stack.
class Expr {
public:
    Expr(string name, std::unique_ptr<ExprNode> root, int depth)
        : name_(std::move(name)), root_(std::move(root)), depth_(depth) {}

    // The statement's name; empty for a bare expression.
    const string& name() const { return name_; }
    const ExprNode* root() const { return root_.get(); }
    int depth() const { return depth_; }

    // The expression in canonical form: single blanks around binary
    // operators, parentheses only where precedence needs them. Parsing the
    // text again gives the same tree.
    string format() const;
    // "NAME = expression", or the expression alone when there is no name.
    string format_statement() const;

    // Structural equality (names, operators, literals), for tests and for
    // telling whether a re-read configuration changed an expression.
    bool same_as(const Expr& o) const;

private:
    string name_;
    std::unique_ptr<ExprNode> root_;
    int depth_;
};

// Text of one node and its subtree, as Expr::format writes it.
string format_expr_node(const ExprNode* n);
