// Tests of the job command file's value readers: times, sizes, limits, dates and lists.
#include "api/JobFileValues.h"
#include "job/step/AdapterReq.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace jobfile;

namespace {

TEST(JobFileValues, Times) {
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
    };
    // The leading part may pass 59, so 90:00 is 90 * 60 = 5400 seconds, but the total must fit in
    // 32 bits. 596524 hours are 2147486400 seconds, just over 2147483647, while 596523 hours would
    // still fit.
    const Case kCases[] = {
        {"45", true, 45},
        {"10:00", true, 600},
        {"1:00:00", true, 3600},
        {"100:00:00", true, 360000},     // the leading part has no upper bound
        {"90:00", true, 5400},
        {"unlimited", true, -1},
        {"UNLIMITED", true, -1},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},         // the step's times are 32-bit
        {"596524:00:00", false, 0},
        {"1:60:00", false, 0},            // minutes and seconds below 60
        {"1:00:60", false, 0},
        {"1:00:00:00", false, 0},
        {"1::00", false, 0},
        {":30", false, 0},
        {"-5", false, 0},
        {"1h", false, 0},
        {"", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        // 7 is not the result of any row, so a value written by a failing read would show.
        int64_t v = 7;
        string why;
        ASSERT_EQ(read_time(c.text, v, why), c.ok) << why.c_str();
        EXPECT_EQ(v, c.ok ? c.seconds : 7);   // nothing written on failure
        EXPECT_EQ(why.empty(), c.ok);
    }
}

TEST(JobFileValues, Sizes) {
    struct Case {
        const char* text;
        bool ok;
        int64_t bytes;
    };
    // Units are powers of 1024, in any letter case, with or without a blank before them. 8191pb
    // still fits, but 8192pb is 2^13 * 2^50 = 2^63, one more than the largest int64_t. The casts
    // are needed because shifting a plain int by 40 or 50 bits is undefined.
    const Case kCases[] = {
        {"100", true, 100},
        {"100b", true, 100},
        {"2kb", true, 2048},
        {"512 mb", true, int64_t(512) << 20},
        {"4GB", true, int64_t(4) << 30},
        {"3 Tb", true, int64_t(3) << 40},
        {"1pb", true, int64_t(1) << 50},
        {"8191pb", true, int64_t(8191) << 50},
        {"8192pb", false, 0},             // beyond 64 bits
        {"999999999999999999", true, 999999999999999999},
        {"9999999999999999999", false, 0},
        {"unlimited", true, -1},
        {"2 kilobytes", false, 0},
        {"1.5gb", false, 0},
        {"mb", false, 0},
        {"-1", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        int64_t v = 0;
        string why;
        ASSERT_EQ(read_size(c.text, v, why), c.ok) << why.c_str();
        if (c.ok) {
            EXPECT_EQ(v, c.bytes);
        }
    }
}

TEST(JobFileValues, Limits) {
    // The kind chooses how both halves are read, so "1gb" is fine as a Size and refused as a
    // Count. The why text is compared for refused rows.
    struct Case {
        const char* text;
        LimitKind kind;
        bool ok;
        int64_t hard;
        int64_t soft;
        const char* why;
    };
    // Unlimited is stored as -1, so the two halves cannot be compared as plain numbers.
    // "unlimited, 10:00" is accepted although 600 > -1, and "10:00, unlimited" is refused although
    // -1 < 600. A trailing comma leaves an empty soft limit, which is an error and not a default.
    const Case kCases[] = {
        {"1:00:00", LimitKind::Time, true, 3600, 3600, ""},   // the soft limit defaults to the hard one
        {"1:00:00, 50:00", LimitKind::Time, true, 3600, 3000, ""},
        {"unlimited, 10:00", LimitKind::Time, true, -1, 600, ""},
        {"unlimited", LimitKind::Time, true, -1, -1, ""},
        {"1gb,512mb", LimitKind::Size, true, int64_t(1) << 30, int64_t(512) << 20, ""},
        {"100, 80", LimitKind::Count, true, 100, 80, ""},
        {"10:00, 1:00:00", LimitKind::Time, false, 0, 0,
         "the soft limit \"1:00:00\" exceeds the hard limit \"10:00\""},
        {"10:00, unlimited", LimitKind::Time, false, 0, 0,
         "the soft limit \"unlimited\" exceeds the hard limit \"10:00\""},
        {"1, 2, 3", LimitKind::Count, false, 0, 0, "give a hard limit and at most one soft limit (hard, soft)"},
        {"1gb", LimitKind::Count, false, 0, 0, "\"1gb\" is not a whole number"},
        {"3000000000", LimitKind::Count, false, 0, 0, "\"3000000000\" is larger than 2147483647"},
        {"1:00:00,", LimitKind::Time, false, 0, 0, "\"\" is not a time: use [[hh:]mm:]ss or unlimited"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        LimitPair p;
        string why;
        ASSERT_EQ(read_limit(c.text, c.kind, p, why), c.ok) << why.c_str();
        if (c.ok) {
            EXPECT_EQ(p.hard, c.hard);
            EXPECT_EQ(p.soft, c.soft);
        } else {
            // The whole message is compared, so rewording one in the reader means changing it here
            // too.
            EXPECT_STREQ(why.c_str(), c.why);
        }
    }
}

TEST(JobFileValues, Dates) {
    // The dates are local times. With the zone set to UTC the expected seconds hold on any
    // machine, without offsets or daylight saving.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        const char* text;
        bool ok;
        int when;
    };
    // Days that do not exist are refused and not carried into the next month, as mktime alone
    // would do with 2024-04-31. The accepted range runs up to 2147483647, the last second a signed
    // 32-bit value can hold; 1969-12-31 23:59 would be -60.
    const Case kCases[] = {
        {"2024-03-01 12:30", true, 1709296200},
        {"2024-03-01 12:30:15", true, 1709296215},
        {"03/01/2024 12:30", true, 1709296200},
        {"2024-02-29 00:00", true, 1709164800},   // a leap day
        {"2023-02-29 00:00", false, 0},           // not one
        {"2024-04-31 10:00", false, 0},
        {"2024-13-01 10:00", false, 0},
        {"2024-01-01 24:00", false, 0},
        {"2024-01-01", false, 0},                 // a time is needed
        {"2024-01-01 10:00 x", false, 0},
        {"2038-01-19 03:14:07", true, 2147483647},
        {"2038-01-19 03:14:08", false, 0},        // past 32 bits
        {"1969-12-31 23:59", false, 0},
        {"tomorrow", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        int v = 0;
        string why;
        ASSERT_EQ(read_date(c.text, v, why), c.ok) << why.c_str();
        if (c.ok) {
            EXPECT_EQ(v, c.when);
        }
    }
}

TEST(JobFileValues, TaskGeometry) {
    struct Case {
        const char* text;
        std::vector<int> per_node;   // empty: refused
    };
    // The result is the number of tasks in each group, so "{ (3) (0, 2, 1) }" gives 1 and 3. Ids
    // may come in any order but must cover 0 up to the highest one, each once. 4294967296 is 2^32,
    // which would wrap to 0 in 32 bits and pass for the valid {(0)}.
    const Case kCases[] = {
        {"{(0,1) (2,3)}", {2, 2}},
        {"{ (3) (0, 2, 1) }", {1, 3}},
        {"{(0)}", {1}},
        {"{(0,1) (1,2)}", {}},   // task 1 twice
        {"{(0,2)}", {}},         // task 1 missing
        {"{(0,1)(2,x)}", {}},
        {"{}", {}},
        {"(0,1)", {}},
        {"{(0,1}", {}},
        {"{(4294967296)}", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        std::vector<int> per_node;
        string why;
        EXPECT_EQ(read_task_geometry(c.text, per_node, why), !c.per_node.empty()) << why.c_str();
        // A refused geometry must leave the vector empty, even when its first group was well
        // formed, as in "{(0,1)(2,x)}".
        EXPECT_EQ(per_node, c.per_node);
    }
}

TEST(JobFileValues, Resources) {
    std::vector<ResourceSpec> r;
    string why;
    // Amounts with a unit are converted to megabytes: 1 gb is 1024, and 1025 kb is one megabyte
    // and a rest, so 2. An amount without a unit is kept as it is, and 0 is allowed.
    ASSERT_TRUE(read_resources("ConsumableCpus(2) ConsumableMemory(1 gb) Licences(0) Scratch(1025 kb)", r, why));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_STREQ(r[0].name.c_str(), "ConsumableCpus");
    EXPECT_EQ(r[0].amount, 2);
    EXPECT_EQ(r[1].amount, 1024);   // megabytes
    EXPECT_EQ(r[2].amount, 0);
    EXPECT_EQ(r[3].amount, 2);      // kilobytes round up

    struct Bad {
        const char* text;
        const char* why;
    };
    // Names are compared without regard to letter case, which makes the second entry of the first
    // row a repeat. Without a list for warnings, a repeat or an amount that is too large refuses
    // the statement.
    const Bad kBad[] = {
        {"ConsumableCpus(2) consumablecpus(3)", "consumablecpus is named twice"},
        {"ConsumableCpus(all)", "ConsumableCpus needs a whole amount of 0 or more"},
        {"ConsumableCpus(-1)", "ConsumableCpus needs a whole amount of 0 or more"},
        {"ConsumableMemory(2 pb)", "ConsumableMemory: unknown unit \"pb\" (kb, mb, gb or tb)"},
        {"ConsumableMemory(9999999999999 tb)", "ConsumableMemory: the amount is too large"},
        {"ConsumableCpus", "\"ConsumableCpus\" is not a list of Name(amount)"},
        {"2cpus(1)", "\"2cpus(1)\" is not a list of Name(amount)"},
    };
    for (const Bad& b : kBad) {
        SCOPED_TRACE(b.text);
        std::vector<ResourceSpec> out;
        EXPECT_FALSE(read_resources(b.text, out, why));
        EXPECT_STREQ(why.c_str(), b.why);
    }
}

// With warnings asked for, a repeated name and an amount beyond 64 bits are
// what a modify's statement warns of and goes on with.
TEST(JobFileValues, ResourceWarnings) {
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, int64_t>> specs;
        std::vector<const char*> warnings;
    };
    // The first of two equal names wins, and an amount that is too large becomes INT64_MAX.
    // Exactly INT64_MAX gives no warning. In the last row the digits themselves fit, but
    // 9999999999999 tb times 1048576 megabytes per tb is about 1.05 * 10^19 and passes the limit
    // of about 9.22 * 10^18.
    const Case kCases[] = {
        {"ConsumableCpus(2) consumablecpus(3)", {{"ConsumableCpus", 2}},
         {"The consumable resource \"consumablecpus\" is specified more than once. Accepting only the first "
          "specification."}},
        {"Licences(99999999999999999999) ConsumableCpus(1)", {{"Licences", INT64_MAX}, {"ConsumableCpus", 1}},
         {"The value associated with consumable resource \"Licences\" is greater than INT64_MAX. It is set to: "
          "9223372036854775807."}},
        {"Licences(9223372036854775807)", {{"Licences", INT64_MAX}}, {}},
        {"ConsumableMemory(9999999999999 tb)", {{"ConsumableMemory", INT64_MAX}},
         {"The value associated with consumable resource \"ConsumableMemory\" is greater than INT64_MAX. It is set "
          "to: 9223372036854775807."}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        std::vector<ResourceSpec> out;
        std::vector<std::string> warnings;
        string why;
        // The read succeeds in spite of the warnings, and why is printed only if it does not.
        ASSERT_TRUE(read_resources(c.text, out, why, &warnings)) << why.c_str();
        ASSERT_EQ(out.size(), c.specs.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_STREQ(out[i].name.c_str(), c.specs[i].first);
            EXPECT_EQ(out[i].amount, c.specs[i].second);
        }
        ASSERT_EQ(warnings.size(), c.warnings.size());
        for (size_t i = 0; i < warnings.size(); ++i) EXPECT_EQ(warnings[i], c.warnings[i]);
    }
    // Still refused: an amount that is no number.
    std::vector<ResourceSpec> out;
    std::vector<std::string> warnings;
    string why;
    EXPECT_FALSE(read_resources("ConsumableCpus(all)", out, why, &warnings));
}

TEST(JobFileValues, Networks) {
    NetworkSpec n;
    string why;
    ASSERT_TRUE(read_network("MPI, sn_all", n, why));
    EXPECT_STREQ(n.protocol.c_str(), "MPI");
    EXPECT_STREQ(n.network.c_str(), "sn_all");
    EXPECT_EQ(n.sharing, 0);
    EXPECT_EQ(n.instances, 1);
    // After the protocol and the network the options may come in any order, and "US" here and "us"
    // below are both understood. Sharing and instances were 0 and 1 above, when no option was
    // given.
    ASSERT_TRUE(read_network("LAPI, ib0, high, US, instances=4, step_shared", n, why));
    EXPECT_EQ(n.sharing, 1);
    EXPECT_EQ(n.subsystem, 1);
    EXPECT_EQ(n.comm_level, 2);
    EXPECT_EQ(n.instances, 4);
    ASSERT_TRUE(read_network("MPI, sn_all, not_shared, us", n, why));
    // The codes in the spec are those of AdapterReq, so the two sets of numbers must stay equal.
    EXPECT_EQ(n.sharing, AdapterReq::NOT_SHARED);
    EXPECT_EQ(n.subsystem, AdapterReq::US);

    // Besides unknown words, the list has two sharing options that exclude each other, instance
    // counts below 1 and beyond 32 bits, and blanks inside a name.
    const char* const kBad[] = {
        "MPI",                         // no network
        "MPI, sn_all, shared, not_shared",
        "MPI, sn_all, fast",
        "MPI, sn_all, instances=0",
        "MPI, sn_all, instances=3000000000",
        "M PI, sn_all",
        "MPI, sn all",
    };
    for (const char* b : kBad) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(read_network(b, n, why));
        EXPECT_FALSE(why.empty());
    }
}

TEST(JobFileValues, Environment) {
    std::vector<EnvEntry> e;
    string why;
    // Entries are separated by semicolons, and the empty one between ";;" is skipped, which leaves
    // four. "A = x=1 " is split at its first equals sign and trimmed, giving the name A and the
    // value x=1. The reader gets no environment to look in, so $HOME is just recorded as a copy.
    ASSERT_TRUE(read_environment("COPY_ALL; !SECRET;; $HOME; A = x=1 ", e, why));
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].kind, EnvEntry::CopyAll);
    EXPECT_EQ(e[1].kind, EnvEntry::Remove);
    EXPECT_STREQ(e[1].name.c_str(), "SECRET");
    EXPECT_EQ(e[2].kind, EnvEntry::Copy);
    EXPECT_EQ(e[3].kind, EnvEntry::Set);
    EXPECT_STREQ(e[3].name.c_str(), "A");
    EXPECT_STREQ(e[3].value.c_str(), "x=1");
    // In turn: a bare name with neither $ nor a value, a name that starts with a digit, a $
    // without a name, and a blank inside a name.
    for (const char* bad : {"PATH", "1A=2", "$", "!A B"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_environment(bad, e, why));
    }
}

TEST(JobFileValues, IntsAndChoices) {
    int64_t v = 0;
    string why;
    EXPECT_TRUE(read_int("+7", 0, 100, v, why));
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(read_int("101", 0, 100, v, why));
    EXPECT_STREQ(why.c_str(), "\"101\" must be between 0 and 100");
    // With INT32_MAX as the upper bound the message names the lower bound alone, unlike the
    // "between" form above.
    EXPECT_FALSE(read_int("0", 1, INT32_MAX, v, why));
    EXPECT_STREQ(why.c_str(), "\"0\" must be at least 1");
    int code = -1;
    // The choices are one string of name=code pairs separated by blanks. Names match in any letter
    // case, and the codes may have gaps. The error message lists the names without their codes.
    EXPECT_TRUE(read_choice("TORUS", "mesh=0 torus=1 prefer_torus=3", code, why));
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(read_choice("ring", "mesh=0 torus=1 prefer_torus=3", code, why));
    EXPECT_STREQ(why.c_str(), "\"ring\" is not one of mesh, torus, prefer_torus");
    Shape s;
    EXPECT_TRUE(read_shape("2X1x4", s, why));
    EXPECT_EQ(s.x * s.y * s.z, 8);
    EXPECT_FALSE(read_shape("2x0x4", s, why));
    EXPECT_FALSE(read_shape("2x2", s, why));
    // 65536 * 65536 is 2^32, so each side is acceptable by itself and the product is what gets
    // refused.
    EXPECT_FALSE(read_shape("65536x65536x1", s, why));   // the volume must fit in 32 bits
}

}  // namespace
