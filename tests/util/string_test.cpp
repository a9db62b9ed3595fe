// The runtime text type: inline and heap storage, editing operations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "util/CString.h"
#include "util/String.h"

TEST(String, InlineUpTo23Characters) {
    string s23("abcdefghijklmnopqrstuvw");
    EXPECT_EQ(s23.length(), 23);
    EXPECT_EQ(s23.capacity(), string::kInline);   // no heap array
    string s24("abcdefghijklmnopqrstuvwx");
    EXPECT_GT(s24.capacity(), string::kInline);   // heap array, freed by the destructor
    s24 = "short";
    EXPECT_EQ(s24.capacity(), string::kInline);
    EXPECT_EQ(s24, "short");
}

TEST(String, CopyMoveAndSelfAssignment) {
    string big(std::string(100, 'x').c_str());
    string c(big);
    string m(std::move(c));
    EXPECT_EQ(m, big);
    EXPECT_TRUE(c.empty());
    string& ref = m;
    m = ref;
    EXPECT_EQ(m.length(), 100);
    m = m.c_str() + 90;       // assigning a tail of itself
    EXPECT_EQ(m, "xxxxxxxxxx");
    m += m;                   // appending itself
    EXPECT_EQ(m.length(), 20);
    string n(nullptr);
    EXPECT_TRUE(n.empty());
    EXPECT_EQ(string(-42), "-42");
    EXPECT_EQ(string("abcdef", 3), "abc");
}

TEST(String, ConcatenationAndComparison) {
    string a("step");
    EXPECT_EQ(a + ".1" + string(2) + 'x', "step.12x");
    EXPECT_TRUE(string("a") < string("b"));
    EXPECT_FALSE(string("b") < string("a"));
    EXPECT_NE(string("a"), "b");
    EXPECT_EQ(std::hash<string>()(string("k")), std::hash<string>()(string("k")));
    EXPECT_EQ(string::format("%s-%05d", "id", 42), "id-00042");
    EXPECT_EQ(string::format("%s", std::string(300, 'y').c_str()).length(), 300);
}

TEST(String, Editing) {
    struct Case {
        const char* name;
        const char* in;
        string (*op)(string);
        const char* out;
    };
    const Case kCases[] = {
        {"strip both ends", " \t a b \n", [](string s) { return s.strip(); }, "a b"},
        {"strip all blank", "   ", [](string s) { return s.strip(); }, ""},
        {"margin after inner newlines", "a\nb\n", [](string s) { return s.margin(2); }, "a\n  b\n"},
        {"strtrunc at last", "x\ny\nz", [](string s) { return s.strtrunc('\n'); }, "x\ny"},
        {"strtrunc absent", "xyz", [](string s) { return s.strtrunc('\n'); }, "xyz"},
        {"replace every", "a.1 && a.1", [](string s) { return s.replace("a.1", ""); }, " && "},
        {"replace grows", "ab", [](string s) { return s.replace("b", "bbbbbbbbbbbbbbbbbbbbbbbbb"); },
         "abbbbbbbbbbbbbbbbbbbbbbbbb"},
        {"substr clamps", "abcdef", [](string s) { return s.substr(4, 10); }, "ef"},
        {"substr past end", "abc", [](string s) { return s.substr(5); }, ""},
        {"lower", "AbC", [](string s) { return s.to_lower(); }, "abc"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.op(string(c.in)), c.out);
    }
    string s("hello world");
    EXPECT_EQ(s.find("o"), 4);
    EXPECT_EQ(s.find("o", 5), 7);
    EXPECT_EQ(s.find("zz"), -1);
    EXPECT_EQ(s.find('w'), 6);
    EXPECT_EQ(s[100], '\0');
}

TEST(CString, NullSafeHelpers) {
    EXPECT_EQ(strcmpx(nullptr, ""), 0);
    EXPECT_LT(strcmpx(nullptr, "a"), 0);
    EXPECT_EQ(strlenx(nullptr), 0);
    EXPECT_EQ(strdupx(nullptr), nullptr);
    char* d = strdupx("abc");
    EXPECT_STREQ(d, "abc");
    free(d);
    EXPECT_EQ(atoix(nullptr), 0);
    EXPECT_EQ(atoix("99999999999"), 2147483647);
    EXPECT_EQ(atoix("-99999999999"), -2147483647 - 1);
    struct Case { const char* in; int is; };
    const Case kInts[] = {{"12", 1}, {" -3 ", 1}, {"+4", 1}, {"", 0}, {"-", 0}, {"1.5", 0}, {"12a", 0}, {nullptr, 0}};
    for (const Case& c : kInts) {
        SCOPED_TRACE(c.in ? c.in : "null");
        EXPECT_EQ(isint(c.in), c.is);
    }
}
