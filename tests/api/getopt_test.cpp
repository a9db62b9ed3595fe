// Tests of QxGetOpt: the option grammar the commands read their command lines with.
#include "api/QxGetOpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs the parser over the words (argv[0] is added) and describes each
// option as its letter, with its words in parentheses when it has any.
std::string parse(const char* optstring, std::vector<const char*> words) {
    std::vector<char*> argv;
    // The words are copied because argv holds char* and literals must not be handed over as
    // writable. store is complete before data() is taken and does not grow afterwards, so the
    // pointers in argv stay valid.
    std::vector<std::string> store(words.begin(), words.end());
    std::string prog = "qxtest";
    argv.push_back(prog.data());
    for (std::string& w : store) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The count leaves out the closing null, as in main().
    QxGetOpt opt(static_cast<int>(argv.size()) - 1, argv.data(), optstring);
    std::string out;
    int letter = 0;
    while (opt.next(&letter) != -1) {
        if (!out.empty()) out += ' ';
        out += static_cast<char>(letter);
        char** list = opt.list();
        EXPECT_NE(list, nullptr);
        int n = 0;
        // The first word opens the parenthesis and later ones get a comma: -u bob al gives
        // u(bob,al). n ends as the number of words and is held against listsize().
        for (char** p = list; p && *p; ++p, ++n) out += std::string(n ? "," : "(") + *p;
        if (n) out += ')';
        EXPECT_EQ(n, opt.listsize());
        EXPECT_EQ(opt.value() == nullptr, n == 0);
        if (n) {
            EXPECT_STREQ(opt.value(), list[0]);
        }
        // Called for empty lists too; it takes the pointer's address and must leave null there.
        QxGetOpt::freelist(&list);
        EXPECT_EQ(list, nullptr);
    }
    return out;
}

const char* kQuery = "DX^j^h^u^c^xdspblr!%f!%wR^W";

TEST(QxGetOpt, Grammar) {
    struct Case {
        const char* name;
        const char* optstring;
        std::vector<const char*> words;
        const char* want;
    };
    // A bare letter is a flag, ':' takes one value, '^' a list that ends at the next option, '#'
    // the same but with a signed first word allowed, and '!%' only words starting with %. Words
    // belonging to no option come back under '@'. With qd^, the -30 after -d is read as a new
    // option word: 3 is undeclared, so it counts as a flag and hides the 0.
    const Case kCases[] = {
        {"flags and lists", kQuery, {"-l", "-u", "bob", "al", "-X", "all", "-W"}, "l u(bob,al) X(all) W"},
        {"operands run to the next option", kQuery, {"12.3", "n1.4", "-l", "n1.5"}, "@(12.3,n1.4) l @(n1.5)"},
        {"list without words", kQuery, {"-h", "-l"}, "h l"},
        {"list at the end", kQuery, {"-u"}, "u"},
        {"field list takes only % words", kQuery, {"-f", "%id", "%o", "12", "-l"}, "f(%id,%o) @(12) l"},
        {"field list with a plain first word", kQuery, {"-r", "id"}, "r @(id)"},
        {"value option", "qo:X:", {"-o", "a", "b"}, "o(a) @(b)"},
        {"attached value", "qo:X:", {"-oa", "-Xc1"}, "o(a) X(c1)"},
        {"value missing before an option", "qo:X:", {"-o", "-q"}, "o q"},
        {"value missing at the end", "qo:X:", {"-X"}, "X"},
        {"attached list word", "u^", {"-ubob", "al"}, "u(bob,al)"},
        {"signed list takes a leading minus", "qd#h#", {"-d", "-30", "x", "-q"}, "d(-30,x) q"},
        {"signed list takes a leading plus", "qd#h#", {"-h", "+n1", "+n2", "-n3"}, "h(+n1,+n2) n"},
        {"plain list stops at a minus", "qd^", {"-d", "-30"}, "d 3"},
        {"grouped flags", "lWq", {"-lWq"}, "l W q"},
        {"undeclared letters are flags", "?Hv", {"-u", "bob", "-?"}, "u @(bob) ?"},
        {"undeclared letter hides the rest of its word", "?Hv", {"-hvm1", "-v"}, "h v"},
        {"first early option is met first", "?Hv", {"-v", "-?"}, "v ?"},
        {"a lone minus is a plain word", "q", {"-", "x", "-q"}, "@(-,x) q"},
        {"nothing", kQuery, {}, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.optstring, c.words), c.want);
    }
}

TEST(QxGetOpt, MissingArgvEndsAtOnce) {
    QxGetOpt opt(3, nullptr, "q");
    // next() must leave the letter alone at the end, so x has to survive the call. The count of 3
    // must not lead it into the null argv.
    int letter = 'x';
    EXPECT_EQ(opt.next(&letter), -1);
    EXPECT_EQ(letter, 'x');
}

TEST(QxGetOpt, ValidOptionStrings) {
    struct Case {
        const char* optstring;
        int want;
    };
    const Case kCases[] = {
        {"DX^j^h^u^c^xdspblr!%f!%wR^W", 0},
        {"qt#d#n#h#j:f:c:U#G#s:i:u:g:m:oe^R:F:", 0},
        {"?Hv", 0},
        {"", 0},
        {"qq", -1},    // a letter twice
        {":q", -1},    // a mark before any letter
        {"q::", -1},   // a mark as a letter
        {"q@", -1},    // '@' is the operand letter
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.optstring);
        // Only the option string matters here, so the parser gets no words.
        EXPECT_EQ(QxGetOpt(0, nullptr, c.optstring).check_valid_optlist(), c.want);
    }
}

}  // namespace
