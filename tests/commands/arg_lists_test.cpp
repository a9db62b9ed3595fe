// Tests of the argument-list readers: identifiers, words, hosts, field codes
// and the split into step and job texts.
#include "support/ArgLists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/CommandGlobals.h"
#include "api/HostName.h"
#include "commands/ListArgv.h"
#include "log/Printer.h"

namespace {

// Looked for as a substring, so a table row only says whether the message appeared; the exact
// wording is checked once, in GetProcsMessageNamesTheWord.
const std::string kBadId = "2512-232";
// Compared as a whole line, so the "qxt" prefix has to match the MyName that the fixture sets.
const std::string kNoMemory = "qxt: 2512-010 Unable to allocate memory.\n";

// The readers' messages begin with MyName, so it is set before each test; the expected texts below
// depend on this prefix.
class ArgLists : public testing::Test {
protected:
    void SetUp() override { MyName = "qxt"; }
    void TearDown() override { MyName = nullptr; }
};

// Copies a NULL-terminated list into a comparable vector. A null list and a list with no entries
// both come back empty, so a test that must tell them apart checks the pointer itself.
std::vector<std::string> texts(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p && *p; ++p) out.push_back(*p);
    return out;
}

// Holds the host as a std::string so that the defaulted comparison compares characters; PROC_ID
// carries a pointer, which would compare by address.
struct Id {
    int job, step;
    std::string host;
    bool operator==(const Id&) const = default;
};

// Reads up to the entry whose jobid is 0, which ends a PROC_ID array. Each entry before it needs a
// non-null host, since a std::string is built from it.
std::vector<Id> ids_of(const PROC_ID* ids) {
    std::vector<Id> out;
    for (const PROC_ID* p = ids; p && p->jobid != 0; ++p) out.push_back({p->jobid, p->stepid, p->host});
    return out;
}

TEST_F(ArgLists, GetProcsAndGetProcs2) {
    struct Case {
        const char* name;
        bool second;   // GetProcs2
        std::vector<std::string> words;
        int result;
        std::vector<Id> ids;
        int cursor;       // index the cursor ends on
        bool bad_id;      // 2512-232 printed
    };
    // In the expected ids a step of -1 marks a name that gave only a job, so "n2.4" becomes {4,
    // -1, "n2"}. On a bad word the cursor stays on that word: with "n1.1", "n1.zz" it ends at
    // index 1, not 2.
    const Case kCases[] = {
        {"2: cursor on an option", true, {"-h", "n1.1"}, 1, {}, 0, false},
        {"2: end of argv", true, {}, 1, {}, 0, false},
        {"2: stops before an option", true, {"n1.12.3", "n2.4", "-x"}, 1, {{12, 3, "n1"}, {4, -1, "n2"}}, 2, false},
        {"2: cluster part cut", true, {"node1.12.3@clusterB"}, 1, {{12, 3, "node1"}}, 1, false},
        {"2: bad word", true, {"n1.1", "n1.zz"}, 0, {}, 1, true},
        {"1: takes words that begin with -", false, {"n1.1", "-x"}, 0, {}, 1, true},
        {"1: every word", false, {"n1.1", "n1.2.0"}, 1, {{1, -1, "n1"}, {2, 0, "n1"}}, 2, false},
        {"1: end of argv", false, {}, 1, {}, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ListArgv argv(c.words);
        char** cursor = argv.begin();
        // A non-null start value, and -1 for the count, make the later checks prove that the
        // reader wrote its outputs even when it failed or found nothing.
        PROC_ID* ids = reinterpret_cast<PROC_ID*>(1);
        int count = -1;
        ScopedLogCapture cap;
        int rc = c.second ? GetProcs2(&cursor, &ids, &count) : GetProcs(&cursor, &ids);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(argv.at(cursor), c.cursor);
        EXPECT_EQ(cap.text().find(kBadId) != std::string::npos, c.bad_id) << cap.text();
        if (c.result) {
            ASSERT_NE(ids, nullptr);
            EXPECT_EQ(ids_of(ids), c.ids);
            if (c.second) {
                EXPECT_EQ(count, static_cast<int>(c.ids.size()));
            }
        } else {
            // Failure gives nothing back, not even the identifiers read before the bad word:
            // "n1.1" is valid in the "2: bad word" row, yet the array is null and the count 0.
            EXPECT_EQ(ids, nullptr);
            if (c.second) {
                EXPECT_EQ(count, 0);
            }
        }
        free(ids);
    }
}

// The reader ends the word at the '@' in the caller's own argv storage, so later code that looks
// at the same word sees it without the cluster part.
TEST_F(ArgLists, GetProcs2LeavesTheWordCutAtTheAt) {
    ListArgv argv({"node1.12.3@clusterB"});
    char** cursor = argv.begin();
    PROC_ID* ids = nullptr;
    int count = 0;
    ASSERT_EQ(GetProcs2(&cursor, &ids, &count), 1);
    EXPECT_STREQ(argv.word(0), "node1.12.3");
    free(ids);
}

TEST_F(ArgLists, GetProcsMessageNamesTheWord) {
    ListArgv argv({"n1.x"});
    char** cursor = argv.begin();
    PROC_ID* ids = nullptr;
    ScopedLogCapture cap;
    EXPECT_EQ(GetProcs(&cursor, &ids), 0);
    EXPECT_EQ(cap.text(),
              "qxt: 2512-232 The format of character string specified \"n1.x\" is not valid for a Quorix job or "
              "job step.\n");
}

// The lengths run from 128 to 300 so that the arrays have to be enlarged; the last entry and the
// terminator after it are checked each time. With n = 128 the array already needs 129 slots.
TEST_F(ArgLists, ArraysGrowAndStayTerminated) {
    for (int n : {128, 129, 161, 300}) {
        SCOPED_TRACE(n);
        std::vector<std::string> words;
        // Numbering starts at 1 because a job number of 0 would read as the end of the array. The
        // same words serve as identifiers and as plain strings.
        for (int i = 1; i <= n; ++i) words.push_back("h." + std::to_string(i));
        ListArgv argv(words);
        char** cursor = argv.begin();
        PROC_ID* ids = nullptr;
        ASSERT_EQ(GetProcs(&cursor, &ids), 1);
        EXPECT_EQ(ids[n - 1].jobid, n);
        EXPECT_EQ(ids[n].jobid, 0);
        free(ids);
        // GetProcs has moved the cursor past the last word, so it goes back to the start before
        // the second reader.
        cursor = argv.begin();
        int count = 0;
        char** list = GetStrings2(&cursor, &count);
        EXPECT_EQ(count, n);
        EXPECT_EQ(list[n], nullptr);
        EXPECT_EQ(std::string(list[n - 1]), words.back());
        free_list(list);
    }
}

// Entries with step -1 go to the job list and those with step 0 or above to the step list.
// Unusable entries are left out without failing the call: of the seven before the terminator, one
// job and two steps remain and the result is still 1.
TEST_F(ArgLists, CreateSteplistJoblistSplitsAndSkips) {
    // The two sides of the host length limit: 255 characters are accepted, 256 are skipped.
    std::string longest(255, 'h'), too_long(256, 'h');
    char hostA[] = "hostA";
    PROC_ID ids[] = {
        {12, -1, hostA},
        {12, 0, hostA},
        {13, -2, hostA},              // neither a job nor a step
        {14, 0, too_long.data()},     // host too long
        {15, 1, longest.data()},
        {16, -1, nullptr},            // no host
        {-3, 0, hostA},               // negative job number
        {0, 0, nullptr},
    };
    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = -1, nj = -1;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj), 1);
    EXPECT_EQ(texts(jobs), std::vector<std::string>({"hostA.12"}));
    EXPECT_EQ(texts(steps), std::vector<std::string>({"hostA.12.0", longest + ".15.1"}));
    EXPECT_EQ(ns, 2);
    EXPECT_EQ(nj, 1);
    free_list(steps);
    free_list(jobs);

    PROC_ID empty[] = {{0, 0, nullptr}};
    // A null array and one holding only the terminator are treated alike: result 0 and both lists
    // set to null, over the non-null value put there first.
    for (PROC_ID* in : {static_cast<PROC_ID*>(nullptr), empty}) {
        steps = jobs = reinterpret_cast<char**>(1);
        EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, in), 0);
        EXPECT_EQ(steps, nullptr);
        EXPECT_EQ(jobs, nullptr);
    }
}

// The lists fill at different rates, 200 jobs against 3 steps, so the job array grows while the
// step array stays small. The steps come last in the input, so they are stored after that growth.
TEST_F(ArgLists, CreateSteplistJoblistGrowsOneArrayWithoutTouchingTheOther) {
    char host[] = "h";
    std::vector<PROC_ID> ids;
    for (int i = 1; i <= 200; ++i) ids.push_back({i, -1, host});
    for (int i = 1; i <= 3; ++i) ids.push_back({i, i, host});
    ids.push_back({0, 0, nullptr});
    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = 0, nj = 0;
    ASSERT_EQ(CreateSteplistJoblist2(&steps, &jobs, ids.data(), &ns, &nj), 1);
    EXPECT_EQ(nj, 200);
    EXPECT_EQ(jobs[200], nullptr);
    EXPECT_STREQ(jobs[199], "h.200");
    EXPECT_EQ(texts(steps), std::vector<std::string>({"h.1.1", "h.2.2", "h.3.3"}));
    EXPECT_EQ(ns, 3);
    free_list(steps);
    free_list(jobs);
}

TEST_F(ArgLists, GetStrings) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        bool null;
        std::vector<std::string> want;
        int cursor;
    };
    // No words at all gives a null list, while a cursor already on an option gives a list that
    // exists but is empty. texts() returns {} for both, hence the separate null column.
    const Case kCases[] = {
        {"end of argv", {}, true, {}, 0},
        {"cursor on an option", {"-u", "bob"}, false, {}, 0},
        {"up to the next option", {"bob", "al", "-c", "x"}, false, {"bob", "al"}, 2},
        {"to the end", {"bob"}, false, {"bob"}, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ListArgv argv(c.words);
        char** cursor = argv.begin();
        int count = -1;
        char** list = GetStrings2(&cursor, &count);
        EXPECT_EQ(list == nullptr, c.null);
        EXPECT_EQ(texts(list), c.want);
        EXPECT_EQ(count, static_cast<int>(c.want.size()));
        EXPECT_EQ(argv.at(cursor), c.cursor);
        free_list(list);
        // The variant without a count must return the same words, so it runs again from the first
        // word.
        cursor = argv.begin();
        list = GetStrings(&cursor);
        EXPECT_EQ(texts(list), c.want);
        free_list(list);
    }
}

// Stands in for real name resolution, so the expected full names don't depend on the host the test
// runs on.
bool fake_resolver(const char* name, string& full) {
    full = string(name) + ".lab";
    return true;
}

TEST_F(ArgLists, GetHostsAdjustsOnRequest) {
    HostResolver old = set_host_resolver(fake_resolver);
    ListArgv argv({"n1", "n2", "-x"});
    struct Case {
        const char* name;
        int form;   // 0 GetHosts(0), 1 GetHosts(1), 2 GetHosts2
        std::vector<std::string> want;
    };
    // One argv serves all three rows, so adjusting must not alter the words themselves: the last
    // row expects "n1.lab", not "n1.lab.lab". Forms 0 and 1 are passed straight on as the GetHosts
    // flag.
    const Case kCases[] = {
        {"as typed", 0, {"n1", "n2"}},
        {"adjusted", 1, {"n1.lab", "n2.lab"}},
        {"GetHosts2 always adjusts", 2, {"n1.lab", "n2.lab"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        char** cursor = argv.begin();
        int count = 0;
        char** list = c.form == 2 ? GetHosts2(&cursor, &count) : GetHosts(&cursor, c.form);
        EXPECT_EQ(texts(list), c.want);
        EXPECT_EQ(argv.at(cursor), 2);
        if (c.form == 2) {
            EXPECT_EQ(count, 2);
        }
        free_list(list);
    }
    // The resolver outlives this test, so the earlier one is put back. The checks above are
    // EXPECTs, which don't return early and skip this line.
    set_host_resolver(old);
}

// Gets the key without its '%': the word "%id" has to yield 1. -1 stands for an unknown key.
int lookup(const char* key) {
    if (strcmp(key, "id") == 0) return 1;
    if (strcmp(key, "o") == 0) return 2;
    if (strcmp(key, "st") == 0) return 3;
    return -1;
}

TEST_F(ArgLists, GetUserFormatList) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int room;
        int result;
        std::vector<int> codes;
        int cursor;
        const char* message;   // printed once, or "" for none
    };
    // These strings must outlive kCases, which keeps only their c_str() pointers.
    const std::string dup = "qxt: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";
    const std::string bad = "qxt: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
    // A duplicate or unknown key fails the call but doesn't stop the reading: "%id", "%zz", "%o"
    // stores 1, -1, 2 and leaves the cursor at 3. Beyond the room, words are passed over without
    // being stored, so four words with room for 2 give two codes and a cursor of 4. Having no '%'
    // word fails without a message.
    const Case kCases[] = {
        {"valid keys", {"%id", "%o", "-l"}, 32, 0, {1, 2}, 2, ""},
        {"stops at a word without %", {"%st", "12"}, 32, 0, {3}, 1, ""},
        {"repeated key", {"%id", "%id"}, 32, -1, {1, 1}, 2, dup.c_str()},
        {"unknown key", {"%id", "%zz", "%o"}, 32, -1, {1, -1, 2}, 3, bad.c_str()},
        {"no words", {}, 32, -1, {}, 0, ""},
        {"no % word", {"id"}, 32, -1, {}, 0, ""},
        {"more words than room", {"%id", "%o", "%st", "%zz"}, 2, -1, {1, 2}, 4,
         "qxt: No more than 2 categories can be associated with the -f or -r option.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ListArgv argv(c.words);
        char** cursor = argv.begin();
        // One slot more than the room, filled with 99, a value lookup never returns. With room 2
        // the slot codes[2] must still be 99 afterwards.
        std::vector<int> codes(static_cast<size_t>(c.room) + 1, 99);
        int count = -1;
        ScopedLogCapture cap;
        EXPECT_EQ(GetUserFormatList(&cursor, codes.data(), &count, c.room, lookup), c.result);
        EXPECT_EQ(count, static_cast<int>(c.codes.size()));
        EXPECT_EQ(std::vector<int>(codes.begin(), codes.begin() + count), c.codes);
        EXPECT_EQ(codes[static_cast<size_t>(c.room)], 99);   // nothing past the room
        EXPECT_EQ(argv.at(cursor), c.cursor);
        EXPECT_EQ(cap.text(), c.message);
    }
}

// Fails every allocation from the n-th on.
int g_allocs_left = 0;
// The counter keeps falling below zero, so once one allocation fails all later ones do too. A
// refused call leaves the old block untouched, as realloc does, and the caller still has to free
// it.
void* failing(void* old, size_t size) { return g_allocs_left-- > 0 ? realloc(old, size) : nullptr; }

TEST_F(ArgLists, OutOfMemoryGivesNoList) {
    std::vector<std::string> many;
    for (int i = 1; i <= 130; ++i) many.push_back("h." + std::to_string(i));
    ListArgv argv(many);
    ListAllocator old = set_list_allocator(failing);
    struct Case {
        const char* name;
        int allocs;   // allocations that succeed
    };
    // For GetProcs, 0 refuses the first array, and 1 grants it but refuses the enlargement that
    // 130 identifiers need.
    const Case kCases[] = {{"first array", 0}, {"growth", 1}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture cap;
        char** cursor = argv.begin();
        PROC_ID* ids = reinterpret_cast<PROC_ID*>(1);
        g_allocs_left = c.allocs;
        EXPECT_EQ(GetProcs(&cursor, &ids), 0);
        EXPECT_EQ(ids, nullptr);
        // Strings: the array, then one copy per word.
        g_allocs_left = c.allocs ? 1 + 129 : 0;
        // 130 words need at least 1 + 130 = 131 allocations, so the budget of 130 runs out before
        // the list is complete, wherever the array growth falls. The copies already made must not
        // come back as a partial list.
        cursor = argv.begin();
        int count = -1;
        EXPECT_EQ(GetStrings2(&cursor, &count), nullptr);
        EXPECT_EQ(count, 0);
        // One capture covers both readers, so exactly one message from each is expected.
        EXPECT_EQ(cap.text(), kNoMemory + kNoMemory);
    }
    char host[] = "h";
    PROC_ID ids[] = {{1, -1, host}, {0, 0, nullptr}};
    char** steps = nullptr;
    char** jobs = nullptr;
    // Both arrays are allocated even though the input holds just one job, so the third request,
    // for the text "h.1", is the one refused. Both results must then be null, with a single
    // message.
    g_allocs_left = 2;   // both arrays, no text
    ScopedLogCapture cap;
    EXPECT_EQ(CreateSteplistJoblist(&steps, &jobs, ids), 0);
    EXPECT_EQ(steps, nullptr);
    EXPECT_EQ(jobs, nullptr);
    EXPECT_EQ(cap.text(), kNoMemory);
    // Puts the normal allocator back for later tests. An ASSERT added after the swap could return
    // before this line and leave allocations failing.
    set_list_allocator(old);
}

}  // namespace
