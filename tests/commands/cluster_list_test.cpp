// Tests of the -X cluster lists: GetClusters, the reserved words, the
// multicluster check and the QX_CLUSTER_LIST route.
#include "support/ClusterList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/ClusterRoute.h"
#include "api/CommandGlobals.h"
#include "api/QxGetOpt.h"
#include "config/ConfigBuilder.h"
#include "config/QxConfig.h"
#include "api/QxPrinter.h"
#include "log/Log.h"
#include "commands/ListArgv.h"

namespace {

// Checks the cluster-list and routing helpers against a fake multicluster and against
// configurations parsed from text in memory. Words go in as argument arrays built by ListArgv, and
// the names collected in a SimpleVector are turned into standard strings for comparison. Refusals
// end the process, so they run in exit-test children that point the printer at standard error
// first. The route tests share the QX_CLUSTER_LIST variable of the test process, so each one sets
// it before reading it.
class FakeCluster : public MulticlusterView {
public:
    FakeCluster(bool multi, bool record) : multi_(multi), record_(record) {}
    bool multicluster() const override { return multi_; }
    bool getMCluster(string& own, std::vector<Remote>& remotes) const override {
        // A missing record leaves both outputs untouched. It is separate from the switch, so a
        // case can have the switch without the record.
        if (!record_) return false;
        own = "main";
        // A zero in either number keeps a cluster out of "all": c1 (1, 2) and c4 (1, 1) pass, c2
        // (0, 3) and c3 (4, 0) do not. "main" is here as well as in own, so a list holding it once
        // shows that the repeat was dropped.
        remotes = {{"c1", 1, 2}, {"c2", 0, 3}, {"c3", 4, 0}, {"c4", 1, 1}, {"main", 1, 1}};
        return true;
    }

private:
    bool multi_, record_;
};

// Copies the texts out so that EXPECT_EQ compares them by value and prints both lists on a
// mismatch.
std::vector<std::string> names_of(const SimpleVector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
    return out;
}

TEST(GetClusters, Words) {
    const FakeCluster multi(true, true), no_switch(false, true), no_record(true, false);
    // before is loaded into the list ahead of the call, want is the whole list after it, and
    // cursor is the index of the word where reading stops.
    struct Case {
        const char* name;
        const MulticlusterView* local;
        std::vector<std::string> before;
        std::vector<std::string> words;
        std::vector<std::string> want;
        int cursor;
    };
    // Without a usable multicluster "all" is still consumed (cursor 1) but adds nothing. In the
    // last case c4 is already present, so "all" appends just main and c1, and y follows them.
    const Case kCases[] = {
        {"each name once", nullptr, {}, {"c1", "c1", "c2"}, {"c1", "c2"}, 3},
        {"blanks stripped", nullptr, {}, {" c1 "}, {"c1"}, 1},
        {"stops at an option", nullptr, {}, {"c1", "-X", "c2"}, {"c1"}, 1},
        {"all without a configuration", nullptr, {}, {"all"}, {}, 1},
        {"all without the multicluster switch", &no_switch, {}, {"all"}, {}, 1},
        {"all without a multicluster record", &no_record, {}, {"all"}, {}, 1},
        // c2 and c3 lack hosts in one list.
        {"all in a multicluster", &multi, {}, {"all"}, {"main", "c1", "c4"}, 1},
        {"all adds to what is there", &multi, {"c4", "x"}, {"all", "y"}, {"c4", "x", "main", "c1", "y"}, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SimpleVector<string> names(0, 5);
        for (const std::string& b : c.before) names.insert(string(b.c_str()));
        ListArgv argv(c.words);
        // GetClusters moves this pointer through its address. For c1, -X, c2 it is left on -X,
        // index 1, so the caller can go on parsing options from there.
        char** cursor = argv.begin();
        GetClusters(&cursor, c.local, names);
        EXPECT_EQ(names_of(names), c.want);
        EXPECT_EQ(argv.at(cursor), c.cursor);
    }
}

// The message printer on standard error, where the exit tests look.
void print_to_stderr() {
    // The refusals that carry a command name take it from MyName, hence the "qxt:" in the expected
    // texts.
    MyName = "qxt";
    Printer::setDefPrinter(QxPrinter::toStderr());
}

// For calls that should succeed, where no usage text is wanted.
void no_usage() {}
// A short fixed line, so a pattern can show that the usage follows the refusal.
void usage() { dprintfx(D_ALWAYS, 0, "Usage: qxt\n"); }

TEST(GetClustersDeathTest, AnyEndsTheCommand) {
    ListArgv argv({"c1", "any"});
    char** cursor = argv.begin();
    SimpleVector<string> names(0, 5);
    // The printer is switched inside the child, so the test process keeps its own. The pattern is
    // anchored at both ends: this refusal has neither a command name before it nor a usage text
    // after it, even though c1 was acceptable.
    EXPECT_EXIT((print_to_stderr(), GetClusters(&cursor, nullptr, names)), testing::ExitedWithCode(1),
                "^The reserved word \"any\" is not a valid value for -X for this command.\n$");
}

TEST(SingleRemoteCluster, ValueOrRefusal) {
    // The second -X is followed by another option and so has no value. The last value has a
    // leading blank and must still be recognised as the reserved word "any".
    ListArgv argv({"qxt", "-X", "c2", "-X", "-X", "all", "-X", " any"});
    QxGetOpt opt(8, argv.begin(), "X:");
    int letter;
    ASSERT_EQ(opt.next(&letter), 'X');
    EXPECT_STREQ(single_remote_cluster(opt, no_usage), "c2");
    struct Case {
        const char* name;
        const char* out;
    };
    // These rows follow the order of the remaining -X options in argv, because each pass takes the
    // next one; moving a row means moving its words too.
    const Case kCases[] = {
        {"missing", "^qxt: 2512-284 The cluster must be provided for -X for this command.\nUsage: qxt\n$"},
        {"all", "^qxt: The reserved word \"all\" is not a valid value for -X for this command.\nUsage: qxt\n$"},
        {"any", "^qxt: The reserved word \"any\" is not a valid value for -X for this command.\nUsage: qxt\n$"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The parser advances in the test process, while the refusal happens in the child and
        // leaves this opt unchanged for the next case.
        ASSERT_EQ(opt.next(&letter), 'X');
        EXPECT_EXIT((print_to_stderr(), single_remote_cluster(opt, usage)), testing::ExitedWithCode(1), c.out);
    }
}

TEST(ClusterListOption, RefusalsComeBeforeTheList) {
    const FakeCluster multi(true, true), single(false, false);
    // ok is used twice below: refused without a multicluster, then accepted with one, so the
    // difference comes from the view and not from the words.
    ListArgv any({"c1", "any"}), ok({"c4", "all"});
    SimpleVector<string> unused(0, 5);
    EXPECT_EXIT((print_to_stderr(), cluster_list_option(any.begin(), &multi, unused, usage)),
                testing::ExitedWithCode(1),
                "^qxt: The reserved word \"any\" is not a valid value for -X for this command.\nUsage: qxt\n$");
    // This refusal concerns the environment and not the words typed, so the pattern allows no
    // usage text after it.
    EXPECT_EXIT((print_to_stderr(), cluster_list_option(ok.begin(), &single, unused, usage)),
                testing::ExitedWithCode(1), "^qxt: No multicluster environment found.\n$");
    SimpleVector<string> names(0, 5);
    cluster_list_option(ok.begin(), &multi, names, usage);
    // c4 keeps its place from the command line; "all" then adds main and c1 without repeating it.
    EXPECT_EQ(names_of(names), std::vector<std::string>({"c4", "main", "c1"}));
}

TEST(ClusterRoute, SetsAndClearsTheVariable) {
    set_cluster_route("c2");
    EXPECT_STREQ(getenv("QX_CLUSTER_LIST"), "c2");
    set_cluster_route(nullptr);
    // Clearing leaves the variable present but empty. Had it been removed, getenv would give a
    // null pointer and this comparison would fail.
    EXPECT_STREQ(getenv("QX_CLUSTER_LIST"), "");
}

std::shared_ptr<const ClusterConfig> config_of(const std::string& text) {
    // Each QxConfig stays here until the program ends, so the configurations handed to the tests
    // do not outlive the object that read them.
    static std::vector<std::unique_ptr<QxConfig>> keep;
    keep.push_back(std::make_unique<QxConfig>());
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_EQ(keep.back()->read_sources({ConfigSource::memory("cluster.cfg", string(text.c_str()))}), 1);
    return keep.back()->config();
}

// hub is this cluster; east names both schedd lists, west neither, and
// north has no central manager to take a request.
const char kMulticluster[] =
    "hub: type = cluster\n    central_manager = 127.0.0.2\n    local = true\n"
    "east: type = cluster\n    central_manager = 127.0.0.3\n    inbound_hosts = 127.0.0.3\n"
    "    outbound_hosts = 127.0.0.3\n"
    "west: type = cluster\n    central_manager = 127.0.0.4\n"
    "north: type = cluster\n";

TEST(ClusterRoute, EachNameGoesWhereItsStanzaSays) {
    // The table below holds plain pointers taken from these two, so they must live as long as the
    // cases.
    const auto multi = config_of(kMulticluster);
    const auto single = config_of("");
    struct Case {
        const char* name;
        const ClusterConfig* config;
        const char* cluster;
        ClusterRoute::Kind kind;
        const char* host;
    };
    const Case kCases[] = {
        {"no name", multi.get(), "", ClusterRoute::Local, ""},
        {"this cluster", multi.get(), "hub", ClusterRoute::Local, ""},
        {"another cluster", multi.get(), " east ", ClusterRoute::Remote, "127.0.0.3"},
        {"one without schedd lists", multi.get(), "west", ClusterRoute::Remote, "127.0.0.4"},
        {"one without a central manager", multi.get(), "north", ClusterRoute::Unknown, ""},
        {"no such cluster", multi.get(), "nowhere", ClusterRoute::Unknown, ""},
        {"the stanza defaults", multi.get(), "default", ClusterRoute::Unknown, ""},
        {"no multicluster", single.get(), "east", ClusterRoute::Unknown, ""},
        {"no configuration", nullptr, "east", ClusterRoute::Unknown, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const ClusterRoute r = route_for_cluster(c.config, c.cluster);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_STREQ(r.host.c_str(), c.host);
    }
    // The name comes from the stanza marked local = true; with an empty configuration it is an
    // empty string.
    EXPECT_STREQ(local_cluster_name(multi.get()).c_str(), "hub");
    EXPECT_STREQ(local_cluster_name(single.get()).c_str(), "");
}

// The variable routes when it holds one name; qxsubmit's list of several
// is where a job may go and routes nothing.
TEST(ClusterRoute, TheVariableRoutesOneName) {
    const auto multi = config_of(kMulticluster);
    struct Case {
        const char* value;
        ClusterRoute::Kind kind;
    };
    // Names are counted, not characters: "east " is one name despite the trailing blank and routes
    // to it, while "east west " is two and stays Local.
    const Case kCases[] = {{"", ClusterRoute::Local},       {"east", ClusterRoute::Remote},
                           {"east ", ClusterRoute::Remote}, {"east west ", ClusterRoute::Local},
                           {"hub", ClusterRoute::Local},    {"nowhere", ClusterRoute::Unknown}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        set_cluster_route(c.value);
        EXPECT_EQ(current_cluster_route(multi.get()).kind, c.kind);
    }
    ::unsetenv("QX_CLUSTER_LIST");
    // An unset variable must behave like the empty one in the first case.
    EXPECT_EQ(current_cluster_route(multi.get()).kind, ClusterRoute::Local);
}

// A command's "all" is this cluster and every member naming both schedd
// lists, read from the stanzas; unknown names are each named.
TEST(ConfigMulticluster, AllAndUnknownNamesFromTheStanzas) {
    const auto multi = config_of(kMulticluster);
    // Built on the plain pointer from multi, which therefore has to stay alive while local is in
    // use.
    const ConfigMulticluster local(multi.get());
    ListArgv words({"all", "west"});
    char** cursor = words.begin();
    SimpleVector<string> names(0, 5);
    GetClusters(&cursor, &local, names);
    // "all" gives hub and east and passes over west, which has no schedd lists; west is there
    // because it was also named outright.
    EXPECT_EQ(names_of(names), std::vector<std::string>({"hub", "east", "west"}));
    EXPECT_TRUE(clusters_configured(names, multi.get()));
    names.insert(string("nowhere"));
    // north does have a stanza, but without a central manager it is reported just like the unknown
    // nowhere.
    names.insert(string("north"));
    // Capturing must start before the check prints. The printer and the name are set here because
    // the exit tests above set theirs in child processes only.
    testing::internal::CaptureStdout();
    MyName = "qxt";
    Printer::setDefPrinter(QxPrinter::toStdout());
    EXPECT_FALSE(clusters_configured(names, multi.get()));
    // Both bad names are reported, in list order, so the check does not stop at the first one.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "qxt: The cluster nowhere is not configured in this multicluster.\n"
              "qxt: The cluster north is not configured in this multicluster.\n");
}

}  // namespace
