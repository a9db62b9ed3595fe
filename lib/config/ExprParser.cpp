// The expression parser.
#include "config/ExprParser.h"

#include <algorithm>

#include "config/ExprScanner.h"
#include "util/CString.h"

// Turns an expression text into an owned tree of ExprNode in one forward pass. Each entry point of
// ExprParser builds a fresh Parser, which reads the first token, descends through the precedence
// levels and lets finish wrap the root in an Expr. A parse function starts on the first token of
// its construct and leaves the scanner on the token after it. Failure travels up as an empty
// Parsed, while the first message is kept in the caller's ExprParseError.
string ExprParseError::describe() const {
    return string::format("syntax error at position %d in \"%s\": %s", position, text.c_str(),
                          message.c_str());
}

namespace {

// An empty node means that the parse failed and was already reported through fail_at. The depth
// counts tree levels, a leaf being 1, so make can check the limit without walking the subtrees.
struct Parsed {
    std::unique_ptr<ExprNode> node;
    int depth = 0;
    explicit operator bool() const { return node != nullptr; }
};

class Parser {
public:
    Parser(const char* text, ExprParseError* err) : text_(text ? text : ""), sc_(text), err_(err) {}

    std::unique_ptr<Expr> statement() {
        sc_.next();
        if (sc_.token() != ExprToken::Name) return fail_expected("a keyword name");
        string name = sc_.text();
        sc_.next();
        if (sc_.token() != ExprToken::Assign) return fail_expected("'='");
        sc_.next();
        return finish(std::move(name));
    }

    std::unique_ptr<Expr> expression(const char* name) {
        sc_.next();
        return finish(string(name ? name : ""));
    }

private:
    std::unique_ptr<Expr> finish(string name) {
        Parsed e = parse_or();
        if (!e) return nullptr;
        // Binary levels stop quietly at a token they do not know, so leftovers surface here: "1 2"
        // fails at position 2, where an integer was found.
        if (sc_.token() != ExprToken::End) return fail_expected("an operator or the end");
        return std::make_unique<Expr>(std::move(name), std::move(e.node), e.depth);
    }

    std::nullptr_t fail_at(int pos, const string& message) {
        // Only the first failure is stored, and a caller that passed no error object still gets
        // the null result.
        if (!failed_ && err_) {
            err_->text = text_;
            err_->position = pos;
            err_->message = message;
        }
        failed_ = true;
        return nullptr;
    }

    std::nullptr_t fail_expected(const char* what) {
        // For "a & b" this reports the scanner's own message at position 2, where "found error"
        // would hide the cause.
        if (sc_.token() == ExprToken::Error) return fail_at(sc_.position(), sc_.error());
        return fail_at(sc_.position(), string::format("expected %s, found %s", what,
                                                      ExprScanner::token_name(sc_.token())));
    }

    Parsed make(ExprOp op, int pos, Parsed l, Parsed r = Parsed()) {
        Parsed p;
        // A chain of equal operators gains a level per operator, so 200 operands reach depth 200
        // and 201 are refused, although binary_level loops over them without recursing.
        p.depth = 1 + std::max(l.depth, r.depth);
        if (p.depth > ExprParser::kMaxDepth) {
            fail_at(pos, "expression is nested too deeply");
            return Parsed();
        }
        p.node = std::make_unique<ExprNode>();
        p.node->op = op;
        p.node->pos = pos;
        p.node->left = std::move(l.node);
        p.node->right = std::move(r.node);
        return p;
    }

    // One left-grouping level: operands from `sub`, operators from `match`.
    template <typename Sub, typename Match>
    Parsed binary_level(Sub sub, Match match) {
        Parsed left = (this->*sub)();
        // Folding each result back into left makes "8 - 3 - 2" group as (8 - 3) - 2. When make
        // refuses, left is empty, which ends the loop and passes the failure up.
        while (left) {
            ExprOp op;
            // op is read only after match has answered true, so a matcher may leave it unset for a
            // token it refuses.
            if (!match(sc_.token(), op)) break;
            int pos = sc_.position();
            sc_.next();
            Parsed right = (this->*sub)();
            if (!right) return Parsed();
            left = make(op, pos, std::move(left), std::move(right));
        }
        return left;
    }

    Parsed parse_or() {
        return binary_level(&Parser::parse_and, [](ExprToken t, ExprOp& op) {
            op = ExprOp::Or;
            return t == ExprToken::OrOr;
        });
    }
    Parsed parse_and() {
        return binary_level(&Parser::parse_equality, [](ExprToken t, ExprOp& op) {
            op = ExprOp::And;
            return t == ExprToken::AndAnd;
        });
    }
    Parsed parse_equality() {
        return binary_level(&Parser::parse_relation, [](ExprToken t, ExprOp& op) {
            if (t == ExprToken::EqEq) op = ExprOp::Eq;
            else if (t == ExprToken::Ne) op = ExprOp::Ne;
            else return false;
            return true;
        });
    }
    Parsed parse_relation() {
        return binary_level(&Parser::parse_sum, [](ExprToken t, ExprOp& op) {
            switch (t) {
            case ExprToken::Lt: op = ExprOp::Lt; return true;
            case ExprToken::Le: op = ExprOp::Le; return true;
            case ExprToken::Gt: op = ExprOp::Gt; return true;
            case ExprToken::Ge: op = ExprOp::Ge; return true;
            default: return false;
            }
        });
    }
    Parsed parse_sum() {
        return binary_level(&Parser::parse_product, [](ExprToken t, ExprOp& op) {
            if (t == ExprToken::Plus) op = ExprOp::Add;
            else if (t == ExprToken::Minus) op = ExprOp::Sub;
            else return false;
            return true;
        });
    }
    Parsed parse_product() {
        return binary_level(&Parser::parse_unary, [](ExprToken t, ExprOp& op) {
            switch (t) {
            case ExprToken::Star: op = ExprOp::Mul; return true;
            case ExprToken::Slash: op = ExprOp::Div; return true;
            case ExprToken::Percent: op = ExprOp::Mod; return true;
            default: return false;
            }
        });
    }

    // Unary operators and parentheses recurse; the nesting count keeps a text
    // such as "((((...x))))" from exhausting the stack.
    bool enter() {
        if (++nesting_ > ExprParser::kMaxDepth) {
            fail_at(sc_.position(), "expression is nested too deeply");
            return false;
        }
        return true;
    }

    Parsed parse_unary() {
        ExprToken t = sc_.token();
        if (t != ExprToken::Minus && t != ExprToken::Plus && t != ExprToken::Bang) return parse_primary();
        int pos = sc_.position();
        if (!enter()) return Parsed();
        sc_.next();
        // The operand is a unary and not a product, so "-2 * 3" groups as (-2) * 3.
        Parsed operand = parse_unary();
        // Lowered before the failure check, so that only levels still open count: "-a + -b" never
        // goes above 1.
        --nesting_;
        if (!operand) return Parsed();
        // A unary plus leaves no node: "+x" gives the same tree as "x".
        if (t == ExprToken::Plus) return operand;
        return make(t == ExprToken::Minus ? ExprOp::Neg : ExprOp::Not, pos, std::move(operand));
    }

    Parsed leaf(ExprOp op) {
        Parsed p;
        p.depth = 1;
        p.node = std::make_unique<ExprNode>();
        p.node->op = op;
        p.node->pos = sc_.position();
        return p;
    }

    Parsed parse_primary() {
        Parsed p;
        switch (sc_.token()) {
        case ExprToken::Integer:
            p = leaf(ExprOp::Integer);
            p.node->ival = sc_.int_value();
            break;
        case ExprToken::Float:
            p = leaf(ExprOp::Float);
            p.node->fval = sc_.float_value();
            break;
        case ExprToken::String:
            p = leaf(ExprOp::String);
            p.node->text = sc_.text();
            break;
        case ExprToken::Name: {
            // This refers to the scanner's own text, which a later name or string overwrites, so
            // it must be copied into the node before next() runs. The single letters match in
            // capitals only: "t" is a variable.
            const string& n = sc_.text();
            if (n == "T" || strcasecmpx(n.c_str(), "true") == 0) {
                p = leaf(ExprOp::Integer);
                p.node->ival = 1;
            } else if (n == "F" || strcasecmpx(n.c_str(), "false") == 0) {
                p = leaf(ExprOp::Integer);
                p.node->ival = 0;
            } else {
                p = leaf(ExprOp::Variable);
                p.node->text = n;
            }
            break;
        }
        case ExprToken::LParen: {
            int pos = sc_.position();
            if (!enter()) return Parsed();
            sc_.next();
            Parsed inner = parse_or();
            --nesting_;
            if (!inner) return Parsed();
            // An unclosed parenthesis is reported where it opens: "(1 + 2" fails at position 0,
            // not at the end of the text.
            if (sc_.token() != ExprToken::RParen) {
                if (sc_.token() == ExprToken::End)
                    fail_at(pos, "'(' is not closed");
                else
                    fail_expected("')'");
                return Parsed();
            }
            sc_.next();
            // Parentheses leave no node and add no depth, since the shape of the tree holds the
            // grouping. Only nesting_ limits them.
            return inner;
        }
        default:
            fail_expected("a value");
            return Parsed();
        }
        sc_.next();
        return p;
    }

    string text_;
    ExprScanner sc_;
    ExprParseError* err_;
    bool failed_ = false;
    int nesting_ = 0;
};

}  // namespace

std::unique_ptr<Expr> ExprParser::parse_expression(const char* text, ExprParseError* err, const char* name) {
    Parser p(text, err);
    return p.expression(name);
}

std::unique_ptr<Expr> ExprParser::parse_statement(const char* text, ExprParseError* err) {
    Parser p(text, err);
    return p.statement();
}
