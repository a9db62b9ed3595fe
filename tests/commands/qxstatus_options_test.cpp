// qxstatus's option pass: the one-sided incompatibilities, category lists, host lists and the refused listings; the -F listing.
#include "qxstatus_fixture.h"

using namespace qxstatus_test;

namespace {

// Compared character for character, closing newline included, so a change to the printed option
// summary has to be repeated here. The breaks between the literals fall at arbitrary points and
// add nothing to the text.
const std::string kUsage =
    "qxstatus: Usage: qxstatus [-?] [-H] [-v] [-W] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | "
    "all}] [-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] [-h hostlist "
    "| hostlist]\n";

// The refused option and its list are given separately because the list's order follows no common
// rule: the one for -a starts with -l, the one for -l ends with -a. The usage text follows the
// message directly, with no empty line between.
std::string incompatible(const char* option, const char* list) {
    return std::string("qxstatus: 2512-039 The ") + option +
           " option is not compatible with any of the following options: " + list + ".\n" + kUsage;
}

// Unlike the incompatibility message this one carries no number and no usage text follows it, so a
// row using it expects a single line.
std::string needs_torrix(const char* option) {
    return std::string("qxstatus: The ") + option + " option needs a Torrix configuration; this cluster has none.\n";
}

const std::string kBadCategory =
    "qxstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
const std::string kDuplicate =
    "qxstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";

// Every row must end with status 1, with exactly the given output and without a single query to
// the source. Comparing the whole output also shows that one refusal is reported and not a series
// of them.
TEST(QxstatusOptions, Refusals) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string out;
    };
    // In the rows with two options the later one is named as refused, and the list printed is its
    // own. Order therefore matters: -M then -R fails because the list for -R contains -M, while
    // the list for -M has no -R. The category rows cover a word without its percent sign, a
    // missing word, a key in capitals and a repeated key.
    const Case kCases[] = {
        {"-M then -R", {"-M", "-R"}, incompatible("-R", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r")},
        {"-l then -a", {"-l", "-a"}, incompatible("-a", "-l, -B, -C, -F, -M, -P, -R, -b, -f, -r")},
        {"-a then -l", {"-a", "-l"}, incompatible("-l", "-B, -C, -F, -M, -P, -R, -f, -r, -a")},
        {"-f then -r", {"-f", "%n", "-r", "%n"}, incompatible("-r", "-B, -C, -F, -M, -P, -R, -b, -f, -l, -a")},
        {"-r then -f", {"-r", "%n", "-f", "%n"}, incompatible("-f", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r")},
        {"-l then -M", {"-l", "-M"}, incompatible("-M", "-B, -C, -F, -P, -a, -b, -f, -l, -r")},
        {"-l then -C", {"-l", "-C"}, incompatible("-C", "-B, -F, -M, -P, -R, -b, -f, -l")},
        {"-R then -F", {"-R", "-F"}, incompatible("-F", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r")},
        {"-h then -b", {"-h", "n1", "-b"}, incompatible("-b", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r")},
        {"-M then -B", {"-M", "-B", "all"}, incompatible("-B", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r")},
        {"-f then -P", {"-f", "%n", "-P", "p1"}, incompatible("-P", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r")},
        {"-b", {"-b"}, needs_torrix("-b")},
        {"-B", {"-B", "all"}, needs_torrix("-B")},
        {"-P", {"-P", "p1"}, needs_torrix("-P")},
        {"-f without a category", {"-f", "n"}, kBadCategory + kUsage},
        {"-r without words", {"-r"}, kBadCategory + kUsage},
        {"-f with a key in the wrong case", {"-f", "%N"}, kBadCategory + kUsage},
        {"-f with a repeated key", {"-f", "%n", "%n"}, kDuplicate + kUsage},
        {"an unknown option", {"-Z"}, kUsage},
        {"a second group of plain words", {"n1", "-l", "n2"}, kUsage},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fleet fleet;
        FakeSource src(fleet);
        QxsRun r = run_qxstatus(c.words, src);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(src.routes.empty()) << "no query after a refusal";
    }
}

// The counterpart of Refusals: combinations that look alike but must pass. -R followed by -M
// succeeds here although the reverse order is refused there, so making the check symmetric would
// break one of the two tests.
TEST(QxstatusOptions, OneSidedChecksAndLaterValuesWin) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* starts;                 // the listing's first line
        std::vector<std::string> hosts;     // the machine query's host list
    };
    // Host words behave differently by position. After -h node01.lab, a further word behind -l is
    // ignored and the query still names node01.lab alone, whereas two groups of plain words
    // without -h are refused with the usage. A second -f or -h replaces the first value: %n then
    // %cpu leaves one column, Cpus, and is not taken for a duplicate.
    const Case kCases[] = {
        {"-R then -M lists MCMs", {"-R", "-M"}, "Machine               MCM details \n", {}},
        {"a repeated -f takes the later list", {"-f", "%n", "-f", "%cpu"}, "Cpus \n", {}},
        {"plain words after -h are passed over", {"-h", "node01.lab", "-l", "aix01.lab"}, "=====", {"node01.lab"}},
        {"a later -h replaces the hosts", {"-h", "node01.lab", "-h", "aix01.lab"}, "Name ", {"aix01.lab"}},
        {"-D and -W are never refused", {"-l", "-D", "-W", "node01.lab"}, "=====", {"node01.lab"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fleet fleet;
        FakeSource src(fleet);
        QxsRun r = run_qxstatus(c.words, src);
        EXPECT_EQ(r.status, 0);
        // Searching backwards from position 0 can match at the very start or not at all, so this
        // is a prefix test; the rest of the listing is left open.
        EXPECT_EQ(r.out.rfind(c.starts, 0), 0u) << r.out;
        // The rows without host words expect an empty list here.
        EXPECT_EQ(src.last_hosts, c.hosts);
    }
}

// Passes far more categories than there are distinct keys in the list. The command has to report
// the repetition and stop in the normal way instead of storing all forty.
TEST(QxstatusOptions, LongCategoryListStaysWithinTheTable) {
    std::vector<std::string> words = {"-f"};
    // Index 0 gives %cpu, 1 gives %n and 2 gives %cpu again, so the third category is already a
    // duplicate.
    for (int i = 0; i < 40; ++i) words.push_back(i % 2 ? "%n" : "%cpu");
    Fleet fleet;
    FakeSource src(fleet);
    QxsRun r = run_qxstatus(words, src);
    EXPECT_EQ(r.status, 1);
    // Looked up and not compared whole, which leaves open how often the message appears; the next
    // check fixes what the output ends with.
    EXPECT_NE(r.out.find(kDuplicate), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - kUsage.size()), kUsage);
}

TEST(QxstatusOptions, ReservedClusterWordEndsTheCommand) {
    Fleet fleet;
    FakeSource src(fleet);
    FakeMulticluster mc("east", {"west"});
    // The command calls exit itself for this word instead of returning a status. EXPECT_EXIT runs
    // it in a child process, so the test program survives, and the check fails if the call
    // returns. The empty pattern accepts whatever is written to the error stream.
    EXPECT_EXIT(run_qxstatus({"-X", "any"}, src, &mc), testing::ExitedWithCode(1), "");
}

TEST(QxstatusOptions, UsageAndHelpTexts) {
    // The text functions are called directly below, without run_qxstatus, so the test sets the
    // program name that the expected text begins with.
    MyName = "qxstatus";
    {
        // The inner block ends this capture before the next one begins, which keeps the usage
        // printed here out of the help text checked from its first character below.
        ScopedLogCapture cap;
        qxstatus_usage();
        EXPECT_EQ(cap.text(), kUsage);
    }
    ScopedLogCapture cap;
    qxstatus_extended_usage();
    const std::string help = cap.text();
    EXPECT_EQ(help.rfind(kUsage + "\n                Options:\n\n", 0), 0u);
    struct Piece {
        const char* name;
        const char* text;
    };
    // Each piece is searched for on its own, so their order in the help is not tested. The pieces
    // fix the layout: a key is padded to 7 characters behind a margin of 16, which is why a
    // continuation line starts with 23 spaces.
    const Piece kPieces[] = {
        {"-M and -l adjoin", "selected machines.\n                -l  Specifies"},
        {"categories print one percent sign, padded to 7",
         "                %n     Machine Name\n                %sca   Schedd Availability\n"},
        {"continuation under the description",
         "                %inq   Number of jobs in the queue that are\n"
         "                       scheduled from this machine\n"},
        {"an empty line around %X", "CustomMetric\n\n                %X     ClusterName\n\n"},
        {"the text ends with an empty line", "options are mutually exclusive.\n\n"},
    };
    for (const Piece& p : kPieces) {
        SCOPED_TRACE(p.name);
        EXPECT_NE(help.find(p.text), std::string::npos) << help;
    }
    // The last piece above could be found anywhere in the text; this ties the full stop and the
    // empty line to its end.
    EXPECT_EQ(help.substr(help.size() - 3), ".\n\n");
}

}  // namespace

namespace {

TEST(QxstatusFloating, TheTableOfTheClustersFloatingResources) {
    using F = MachineStatusCluster::Floating;
    // 35 characters long, 36 with the star. That is more than the normal column of 30 and sets the
    // column width of 36 in the -W row.
    const char* const name35 = "LicenceForTheLongestNamedTool123455";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<F> floating;
        // Left empty, the row keeps the list that the fleet starts with, which covers
        // ConsumableMemory but not licB.
        std::vector<const char*> by;   // SCHEDULE_BY_RESOURCES; none: the fleet's
        bool unreadable;
        int status;
        std::string out;
    };
    const std::string head =
        "Floating Resource              Available     Total        \n"
        "------------------------------ ------------- -------------\n";
    // Expected only in rows where a name carries the star; the row with the widened amounts has no
    // star and so no note.
    const std::string note = "\nResources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n";
    // In the initialisers the total comes before the available amount, the reverse of the printed
    // columns: {"licB", 10, 4} prints 4, then 10. A name over 30 characters is cut to 29 and a
    // dash, or to 28, a dash and the star. The list is searched with the whole name, but rows are
    // ordered by the cut one: "Sit-" precedes "Sit3", although "Site1" would sort after it.
    const Case kCases[] = {
        {"none", {"-F"}, {}, {}, false, 0, "qxstatus: No floating consumable resource is defined in this Quorix cluster.\n"},
        {"sorted by name; unlisted ones marked, case ignored",
         {"-F"},
         {{"licB", 10, 4}, {"consumablememory", 100, 100}},
         {},
         false,
         0,
         head + "consumablememory               100           100          \n" +
             "licB*                          4             10           \n" + note},
        {"long names cut to the column",
         {"-F"},
         {{name35, 1, 1}, {"ConsumableMemoryOfTheWholeSite1", 2, 2}, {"ConsumableMemoryOfTheWholeSit3", 3, 3}},
         {"ConsumableMemoryOfTheWholeSite1", "consumablememoryofthewholesit3"},
         false,
         0,
         head + "ConsumableMemoryOfTheWholeSit- 2             2            \n" +
             "ConsumableMemoryOfTheWholeSit3 3             3            \n" +
             "LicenceForTheLongestNamedToo-* 1             1            \n" + note},
        {"-W shows whole names",
         {"-F", "-W"},
         {{name35, 1, 1}},
         {},
         false,
         0,
         std::string("Floating Resource                    Available     Total        \n") +
             "------------------------------------ ------------- -------------\n" + name35 + "* 1             1            \n" + note},
        {"a total above ten trillion widens the amounts",
         {"-F"},
         {{"ConsumableMemory", 20000000000000ULL, 5}},
         {},
         false,
         0,
         "Floating Resource              Available            Total               \n"
         "------------------------------ -------------------- --------------------\n"
         "ConsumableMemory               5                    20000000000000      \n"},
        {"a host list", {"-F", "-h", "node01.lab"}, {{"licB", 1, 1}}, {}, false, 1,
         "qxstatus: 2512-299 If -F option is specified then a host list can not be specified.\n" + kUsage},
        {"an unreadable resource", {"-F"}, {{"licB", 1, 1}}, {}, true, 1,
         "qxstatus: 2512-300 Program encountered an error while processing data received from the central manager.\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fleet fleet;
        fleet.cluster.floating = c.floating;
        fleet.cluster.floating_unreadable = c.unreadable;
        if (!c.by.empty()) fleet.cluster.schedule_by_resources.assign(c.by.begin(), c.by.end());
        FakeSource src(fleet);
        QxsRun r = run_qxstatus(c.words, src);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
