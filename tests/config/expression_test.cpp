// The expression language: parse errors, canonical text, evaluation, statements.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/Expression.h"
#include "log/Printer.h"

// Lets failed expectations print the runtime's texts.
void PrintTo(const string& s, std::ostream* os) { *os << '"' << s.c_str() << '"'; }

namespace {

std::unique_ptr<Expr> parse(const char* text) {
    ExprParseError err;
    std::unique_ptr<Expr> e = ExprParser::parse_expression(text, &err);
    EXPECT_TRUE(e) << err.describe().c_str();
    return e;
}

TEST(ExprParser, ErrorsGiveTextPositionAndReason) {
    struct Case {
        const char* name;
        std::string text;
        int position;
        const char* message;
    };
    const Case kCases[] = {
        {"missing operand", "1 + * 2", 4, "expected a value, found '*'"},
        {"unclosed paren", "(1 + 2", 0, "'(' is not closed"},
        {"two values", "1 2", 2, "expected an operator or the end, found integer"},
        {"single ampersand", "a & b", 2, "'&' must be doubled"},
        {"unterminated string", "Arch == \"x86", 8, "unterminated string"},
        {"integer overflow", "99999999999999999999", 0, "integer out of range"},
        {"malformed number", "12abc", 0, "malformed number"},
        {"empty", "", 0, "expected a value, found end of expression"},
        {"assignment in expression", "x = 3", 2, "found '='"},
        {"stray character", "LoadAvg @ 2", 8, "unexpected character"},
        {"deep parentheses", std::string(300, '(') + "1" + std::string(300, ')'), 200, "nested too deeply"},
        {"long chain", "1" + [] { std::string s; for (int i = 0; i < 300; ++i) s += "+1"; return s; }(), 399,
         "nested too deeply"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ExprParseError err;
        EXPECT_FALSE(ExprParser::parse_expression(c.text.c_str(), &err));
        EXPECT_EQ(err.position, c.position);
        EXPECT_NE(std::string(err.message.c_str()).find(c.message), std::string::npos) << err.message.c_str();
        EXPECT_NE(std::string(err.describe().c_str()).find("syntax error at position"), std::string::npos);
    }
}

TEST(ExprParser, StatementsAndTheBuiltInDefaults) {
    struct Case {
        const char* text;
        const char* name;   // null: must fail
        const char* canonical;
    };
    const Case kCases[] = {
        {"MACHPRIO = 0 - (LoadAvg)", "MACHPRIO", "0 - LoadAvg"},
        {"SYSPRIO = 0", "SYSPRIO", "0"},
        {"DEPENDENCY = (step1 == 0 && machine.step2 != 1)", "DEPENDENCY", "step1 == 0 && machine.step2 != 1"},
        {"= 3", nullptr, nullptr},
        {"MACHPRIO 0", nullptr, nullptr},
        {"MACHPRIO = ", nullptr, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        ExprParseError err;
        std::unique_ptr<Expr> e = ExprParser::parse_statement(c.text, &err);
        if (!c.name) {
            EXPECT_FALSE(e);
            continue;
        }
        ASSERT_TRUE(e) << err.describe().c_str();
        EXPECT_EQ(e->name(), c.name);
        EXPECT_EQ(e->format(), c.canonical);
        EXPECT_EQ(e->format_statement(), string(c.name) + " = " + c.canonical);
    }
}

TEST(ExprFormat, CanonicalTextReadsBackToTheSameTree) {
    struct Case {
        const char* text;
        const char* canonical;
    };
    const Case kCases[] = {
        {"a-(b-c)", "a - (b - c)"},
        {"(a-b)-c", "a - b - c"},
        {"-(a+b)*2", "-(a + b) * 2"},
        {"- -a", "--a"},
        {"!(x==1)||y&&z", "!(x == 1) || y && z"},
        {"(a||b)&&c", "(a || b) && c"},
        {"a == (b < c)", "a == b < c"},
        {"(a == b) < c", "(a == b) < c"},
        {"a < b == c", "a < b == c"},
        {"1.5e3 + 2. + .25", "1500.0 + 2.0 + 0.25"},
        {"0.1", "0.1"},
        {"\"say \\\"hi\\\" \\\\\"", "\"say \\\"hi\\\" \\\\\""},
        {"T && false || TRUE", "1 && 0 || 1"},
        {"+x", "x"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<Expr> e = parse(c.text);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->format(), c.canonical);
        std::unique_ptr<Expr> again = parse(e->format().c_str());
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->same_as(*e));
    }
}

// The three kinds of context the callers use.
struct Contexts {
    VariableTable step, machine, job;
    Contexts() {
        step.set_int("QDate", 3600);
        step.set_int("UserSysprio", 5);
        step.set_int("UserRunningJobs", 2);
        step.set_text("Name", "step-side");
        machine.set_float("LoadAvg", 0.75);
        machine.set_int("Memory", 4096);
        machine.set_text("Arch", "x86_64");
        machine.set_text("OpSys", "Linux");
        machine.set_text("Machine", "node1");
        machine.set_text("Name", "machine-side");
        machine.set("Feature", ExprValue::list({"gpu", "ssd"}));
        job.set_int("step1", 0);
        job.set_int("step2", 1);
    }
};

TEST(ExprEvaluator, TableOfExpressionsAgainstContexts) {
    Contexts cx;
    enum Ctx { Step, Machine, Job, MachineThenStep };
    struct Case {
        const char* text;
        Ctx ctx;
        int status;
        int int_value;   // evaluate_int's result when status is EXPR_OK
    };
    const Case kCases[] = {
        {"0 - (LoadAvg)", Machine, EXPR_OK, 0},   // -0.75 truncated toward zero
        {"QDate * 2 + UserSysprio - UserRunningJobs", Step, EXPR_OK, 7203},
        {"(Memory >= 1024) && (Arch == \"x86_64\") && OpSys != \"AIX\"", Machine, EXPR_OK, 1},
        {"Machine == \"node1\" && LoadAvg < 1", Machine, EXPR_OK, 1},
        {"Feature == \"gpu\"", Machine, EXPR_OK, 1},
        {"\"ssd\" == Feature", Machine, EXPR_OK, 1},
        {"Feature == \"fpga\"", Machine, EXPR_OK, 0},
        {"Feature != \"gpu\"", Machine, EXPR_OK, 0},
        {"step1 == 0 && step2 == 0", Job, EXPR_OK, 0},
        {"step1 == 0 || step3 == 0", Job, EXPR_OK, 1},      // decided before step3
        {"step3 == 0 || step1 == 0", Job, EXPR_OK, 1},      // decided by the right side
        {"step3 == 0 && step1 == 1", Job, EXPR_OK, 0},
        {"step3 == 0 && step1 == 0", Job, EXPR_UNKNOWN_VARIABLE, 0},
        {"LoadAvg", Step, EXPR_UNKNOWN_VARIABLE, 0},
        {"Arch + 1", Machine, EXPR_TYPE_MISMATCH, 0},
        {"Arch == 1", Machine, EXPR_TYPE_MISMATCH, 0},
        {"!Arch", Machine, EXPR_TYPE_MISMATCH, 0},
        {"Feature < \"gpu\"", Machine, EXPR_TYPE_MISMATCH, 0},
        {"Arch", Machine, EXPR_TYPE_MISMATCH, 0},           // a text is no integer
        {"Memory / (QDate - QDate)", MachineThenStep, EXPR_DIVISION_BY_ZERO, 0},
        {"Memory % 0", Machine, EXPR_DIVISION_BY_ZERO, 0},
        {"1.0 / 0", Machine, EXPR_DIVISION_BY_ZERO, 0},
        {"7 / 2", Step, EXPR_OK, 3},
        {"-7 / 2", Step, EXPR_OK, -3},
        {"7 % -3", Step, EXPR_OK, 1},
        {"7.0 / 2 * 2", Step, EXPR_OK, 7},
        {"\"b\" > \"a\"", Step, EXPR_OK, 1},
        {"9223372036854775807 + 1", Step, EXPR_OK, INT_MAX},   // saturates, then clamps
        {"-9223372036854775807 - 10", Step, EXPR_OK, INT_MIN},
        {"3000000000 * -1", Step, EXPR_OK, INT_MIN},
        {"1e300 * 1e300", Step, EXPR_OK, INT_MAX},
        {"Name == \"machine-side\"", MachineThenStep, EXPR_OK, 1},   // the first context wins
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        std::unique_ptr<Expr> e = parse(c.text);
        ASSERT_TRUE(e);
        const ExprContext* c1 = c.ctx == Step ? &cx.step : c.ctx == Job ? &cx.job : &cx.machine;
        const ExprContext* c2 = c.ctx == MachineThenStep ? &cx.step : nullptr;
        int result = -12345;
        string why;
        EXPECT_EQ(ExprEvaluator(c1, c2).evaluate_int(e.get(), &result, &why), c.status) << why.c_str();
        if (c.status == EXPR_OK) {
            EXPECT_EQ(result, c.int_value);
            EXPECT_TRUE(why.empty());
        } else {
            EXPECT_EQ(result, -12345);   // untouched on failure
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(ExprEvaluator, ValuesTypesAndMessages) {
    Contexts cx;
    ExprEvaluator ev(&cx.machine);
    double d = 0;
    std::unique_ptr<Expr> e = parse("0 - (LoadAvg)");
    EXPECT_EQ(ev.evaluate_float(e.get(), &d), EXPR_OK);
    EXPECT_DOUBLE_EQ(d, -0.75);

    ExprValue v;
    e = parse("9223372036854775807 * 2");
    EXPECT_EQ(ev.evaluate(e.get(), v), EXPR_OK);
    EXPECT_EQ(v.as_integer(), INT64_MAX);
    e = parse("-(-9223372036854775807 - 1)");
    EXPECT_EQ(ev.evaluate(e.get(), v), EXPR_OK);
    EXPECT_EQ(v.as_integer(), INT64_MAX);

    int b = -1;
    e = parse("2.5");
    EXPECT_EQ(ev.evaluate_bool(e.get(), &b), EXPR_OK);
    EXPECT_EQ(b, 1);
    e = parse("OpSys");
    EXPECT_EQ(ev.evaluate_bool(e.get(), &b), EXPR_TYPE_MISMATCH);

    string why;
    e = parse("Memory > 0 && Swap > 0");
    EXPECT_EQ(ev.evaluate_bool(e.get(), &b, &why), EXPR_UNKNOWN_VARIABLE);
    EXPECT_EQ(why, "unknown variable Swap at position 14");
    e = parse("Arch - 1");
    EXPECT_EQ(ev.evaluate(e.get(), v, &why), EXPR_TYPE_MISMATCH);
    EXPECT_EQ(why, "type mismatch: \"x86_64\" - 1 at position 5");
    EXPECT_EQ(ev.evaluate(nullptr, v, &why), EXPR_NO_EXPRESSION);
}

TEST(StatementContext, StatementsReferToEachOtherButNotInACircle) {
    Contexts cx;
    StatementContext st(&cx.machine);
    ASSERT_TRUE(st.store_text("BIGMEM = Memory >= 2048"));
    ASSERT_TRUE(st.store_text("START = BIGMEM && LoadAvg < 1"));
    ASSERT_TRUE(st.store_text("A = B + 1"));
    ASSERT_TRUE(st.store_text("B = A + 1"));
    ExprParseError err;
    EXPECT_FALSE(st.store_text("BAD = (", &err));
    EXPECT_EQ(err.position, 7);   // where the missing value should be

    std::unique_ptr<Expr> e = parse("START");
    int r = 0;
    EXPECT_EQ(ExprEvaluator(&st).evaluate_bool(e.get(), &r), EXPR_OK);
    EXPECT_EQ(r, 1);
    e = parse("A");
    EXPECT_EQ(ExprEvaluator(&st).evaluate_int(e.get(), &r), EXPR_UNKNOWN_VARIABLE);

    // The check of a Torrix requirements text: Memory is defined as a
    // statement, the text is stored under a dummy name and evaluated.
    StatementContext zb;
    ASSERT_TRUE(zb.store_text("Memory = 0"));
    ASSERT_TRUE(zb.store_text("DUMMY = Memory >= 512"));
    ExprValue v;
    EXPECT_TRUE(zb.lookup_variable("dummy", v));
    EXPECT_EQ(v.as_integer(), 0);
}

TEST(ExpressionApi, ScanLogsWhatDidNotParseAndFormatsBack) {
    {
        ScopedLogCapture cap;
        EXPECT_EQ(scan("REQUIREMENTS = (Memory >= )"), nullptr);
        EXPECT_NE(cap.text().find("syntax error at position 26 in \"REQUIREMENTS = (Memory >= )\""),
                  std::string::npos)
            << cap.text();
    }
    Expr* e = scan("MACHPRIO = 0 - (LoadAvg)");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(FormatExpression(e), "0 - LoadAvg");
    char* text = FormatExpression2(e);
    EXPECT_STREQ(text, "0 - LoadAvg");
    free(text);
    EXPECT_EQ(FormatExpression2(nullptr), nullptr);

    Contexts cx;
    int r = 99;
    EXPECT_EQ(evaluate_int(e, &r, &cx.step, nullptr, &cx.machine), EXPR_OK);   // null contexts are skipped
    EXPECT_EQ(r, 0);
    free_expr(e);
}

}  // namespace
