// Loading configurations: sample cluster, errors, inheritance, macros, re-reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "config/ConfigBuilder.h"
#include "config/ConfigStore.h"
#include "config/Expression.h"
#include "config/KeywordTable.h"
#include "config/MasterConfig.h"
#include "config/RegionManagers.h"
#include "log/Printer.h"
#include "support/TempDir.h"

void PrintTo(const string& s, std::ostream* os) { *os << '"' << s.c_str() << '"'; }

namespace {

const std::string kSource = QX_SOURCE_DIR;
const std::string kFixtures = kSource + "/tests/config/fixtures/";
const std::string kSample = kSource + "/samples/cluster/Quorx.cfg";

// Builds a configuration from texts held in memory, named a.cfg, b.cfg ...
std::unique_ptr<ClusterConfig> build(std::initializer_list<const char*> texts, ConfigStatus& st,
                                     const char* host = "cm1") {
    std::vector<ConfigSource> src;
    char name[] = "a.cfg";
    for (const char* t : texts) {
        src.push_back(ConfigSource::memory(name, t));
        ++name[0];
    }
    BuildOptions opt;
    opt.host = host;
    return ConfigBuilder::build(src, opt, st);
}

using qxtest::TempDir;

class SampleCluster : public ::testing::Test {
protected:
    void SetUp() override {
        BuildOptions opt;
        opt.host = "cm1";
        ConfigStatus st = store_.load_master(kSample.c_str(), opt);
        ASSERT_TRUE(st.ok()) << st.text().c_str();
        cfg_ = store_.current();
    }
    int field(StanzaKind kind, const char* name, const char* f) {
        StanzaRef s = cfg_->get_stanza(name, kind);
        return s->get_int(f);
    }
    ConfigStore store_;
    std::shared_ptr<const ClusterConfig> cfg_;
};

TEST_F(SampleCluster, GlobalKeywordsAreTyped) {
    EXPECT_EQ(cfg_->generation(), 1);
    EXPECT_EQ(store_.generation(), 1);
    ASSERT_EQ(cfg_->files().size(), 2u);
    EXPECT_EQ(cfg_->scheduler_type(), 1);
    EXPECT_EQ(cfg_->max_cycle_delay(), 60);
    EXPECT_EQ(cfg_->min_cycle_delay(), 5);
    EXPECT_EQ(cfg_->cycle_time_limit(), 300);
    EXPECT_EQ(cfg_->max_top_dogs(), 2);
    EXPECT_DOUBLE_EQ(cfg_->get_double("NEGOTIATOR_LOADAVG_INCREMENT"), 0.5);
    EXPECT_EQ(cfg_->get_int("RESTARTS_PER_HOUR"), 12);
    EXPECT_EQ(cfg_->get_string("NEGOTIATOR_LOG"), "/var/quorx/cm1/log/NegotiatorLog");
    EXPECT_EQ(cfg_->get_string("MASTER"), "/opt/quorx/bin/Quorx_master");
    EXPECT_EQ(cfg_->get_string("NEGOTIATOR_DEBUG"), "D_ALWAYS D_QUEUES D_NEGOTIATE");
    EXPECT_EQ(cfg_->central_managers(), (std::vector<string>{"cm1", "node1"}));
    EXPECT_EQ(cfg_->administrators(), (std::vector<string>{"quorx", "root"}));
    EXPECT_TRUE(cfg_->fair_share_on());
    EXPECT_FALSE(cfg_->multicluster());
    EXPECT_EQ(cfg_->get_int("NEGOTIATOR_STREAM_PORT"), 9614);
    string v;
    EXPECT_TRUE(cfg_->macro("local_dir", v));
    EXPECT_EQ(v, "/var/quorx/cm1");
    EXPECT_TRUE(cfg_->macro("HOST", v));
    EXPECT_EQ(v, "cm1");
    EXPECT_NE(std::string(cfg_->where("SYSPRIO").c_str()).find("Quorx_config:"), std::string::npos);
}

TEST_F(SampleCluster, PriorityExpressionsAndClassRules) {
    ASSERT_NE(cfg_->machprio(), nullptr);
    EXPECT_EQ(FormatExpression(cfg_->machprio()), "0 - LoadAvg");
    EXPECT_EQ(cfg_->machprio()->format_statement(), "MACHPRIO = 0 - LoadAvg");
    VariableTable step;
    step.set_int("ClassSysprio", 10);
    step.set_int("UserSysprio", 5);
    step.set_int("GroupSysprio", 3);
    step.set_int("QDate", 600);
    step.set_int("UserRunningJobs", 1);
    step.set_int("UserTotalShares", 50);
    step.set_int("UserUsedShares", 20);
    int prio = 0;
    ASSERT_EQ(evaluate_int(cfg_->sysprio(), &prio, &step), EXPR_OK);
    EXPECT_EQ(prio, 1000 + 50 + 15 - 10 - 20 + 30);

    const StartClassRules* sc = cfg_->start_class("large");
    ASSERT_NE(sc, nullptr);
    ASSERT_EQ(sc->rules.size(), 2u);
    EXPECT_EQ(sc->rules[0].class_name, "large");
    EXPECT_EQ(sc->rules[0].limit, 2);
    EXPECT_EQ(sc->rules[1].class_name, "allclasses");
    EXPECT_EQ(sc->leave_out, (std::vector<string>{"data_stage"}));
    EXPECT_EQ(cfg_->start_class("small"), nullptr);

    const std::vector<PreemptClassRule>* pc = cfg_->preempt_class("large");
    ASSERT_NE(pc, nullptr);
    ASSERT_EQ(pc->size(), 2u);
    EXPECT_EQ((*pc)[0].target, "small");
    EXPECT_EQ((*pc)[0].rule_type, PREEMPT_ENOUGH);
    EXPECT_EQ((*pc)[0].method, PREEMPT_VACATE);   // DEFAULT_PREEMPT_METHOD
    EXPECT_EQ((*pc)[1].rule_type, PREEMPT_ALL);
    EXPECT_EQ((*pc)[1].method, PREEMPT_SUSPEND);
}

TEST_F(SampleCluster, StanzasInheritFromGroupsAndDefaults) {
    EXPECT_EQ(cfg_->stanza_names(StanzaKind::Machine),
              (std::vector<string>{"cm1", "default", "node1", "node2", "node3"}));
    struct Case {
        StanzaKind kind;
        const char* stanza;
        const char* field;
        int value;
        FieldOrigin origin;
        const char* origin_name;
    };
    const Case kCases[] = {
        {StanzaKind::Machine, "node1", "max_starters", 4, FieldOrigin::Own, ""},
        {StanzaKind::Machine, "node2", "max_starters", 6, FieldOrigin::Derived, ""},   // small(4) + large(2)
        {StanzaKind::Machine, "node2", "max_dstg_starters", 1, FieldOrigin::Derived, ""},
        {StanzaKind::Machine, "node3", "schedd_runs_here", 0, FieldOrigin::Default, "default"},
        {StanzaKind::Machine, "cm1", "max_starters", 2, FieldOrigin::Derived, ""},     // the default machine's class
        {StanzaKind::Machine, "cm1", "startd_runs_here", 0, FieldOrigin::Own, ""},
        {StanzaKind::Machine, "node1", "max_jobs_scheduled", -1, FieldOrigin::BuiltIn, ""},
        {StanzaKind::Class, "large", "max_top_dogs", 1, FieldOrigin::Own, ""},
        {StanzaKind::Class, "small", "max_top_dogs", 2, FieldOrigin::Derived, ""},     // MAX_TOP_DOGS
        {StanzaKind::Class, "small", "wall_clock_limit", 3600, FieldOrigin::Own, ""},
        {StanzaKind::Class, "large", "wall_clock_limit", 43200, FieldOrigin::Default, "default"},
        {StanzaKind::Class, "large", "master_node_requirement", 1, FieldOrigin::Own, ""},
        {StanzaKind::User, "alice", "max_steps_queued", 100, FieldOrigin::Default, "default"},
        {StanzaKind::User, "alice", "max_reservation_duration", 14400, FieldOrigin::Own, ""},
        {StanzaKind::User, "carol", "fair_shares", 10, FieldOrigin::Own, ""},   // carol has none: the default
        {StanzaKind::Group, "physics", "priority", 3, FieldOrigin::Own, ""},
        {StanzaKind::Group, "chemistry", "maxjobs", -1, FieldOrigin::BuiltIn, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.stanza) + "." + c.field);
        StanzaRef s = cfg_->get_stanza(c.stanza, c.kind);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->get_int(c.field), c.value);
        EXPECT_EQ(s->origin(c.field), c.origin);
        EXPECT_EQ(s->origin_name(c.field), c.origin_name);
    }
    StanzaRef node2 = cfg_->find_stanza("node2", StanzaKind::Machine);
    ASSERT_TRUE(node2);
    EXPECT_EQ(node2->machine_group(), "compute");
    EXPECT_EQ(node2->origin("feature"), FieldOrigin::Group);
    EXPECT_EQ(node2->get_list("feature"), (std::vector<string>{"linux", "gpu"}));
    ASSERT_EQ(node2->get_resources("resources").size(), 2u);
    EXPECT_TRUE(node2->get_resources("resources")[0].all);
    EXPECT_EQ(node2->get_resources("resources")[1].value, 65536);
    EXPECT_EQ(FormatExpression(node2->get_expr("start")), "LoadAvg < 4.0 && Memory > 512");
    EXPECT_FALSE(cfg_->find_stanza("carol", StanzaKind::User));
    EXPECT_TRUE(cfg_->find_stanza("node_ib", StanzaKind::Adapter));
}

TEST_F(SampleCluster, UserSubstanzasOfClasses) {
    struct Case {
        const char* cls;
        const char* user;
        const char* field;
        int value;
        const char* found_as;   // the substanza get_substanza answers
    };
    const Case kCases[] = {
        {"large", "alice", "maxjobs", 2, "alice"},
        {"large", "alice", "max_steps_queued", -1, "alice"},   // large's default, from the default class's
        {"large", "bob", "maxjobs", -1, "default"},
        {"small", "bob", "max_steps_queued", 50, "default"},
        {"nosuch", "bob", "maxjobs", -1, "default"},            // the default class stanza
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.cls) + "/" + c.user);
        StanzaRef cls = cfg_->get_stanza(c.cls, StanzaKind::Class);
        ASSERT_TRUE(cls);
        StanzaRef sub = cls->get_substanza(c.user, StanzaKind::UserSubstanza);
        ASSERT_TRUE(sub);
        EXPECT_EQ(sub->name(), c.found_as);
        EXPECT_EQ(sub->get_int(c.field), c.value);
    }
    StanzaRef large = cfg_->find_stanza("large", StanzaKind::Class);
    EXPECT_FALSE(large->find_substanza("bob", StanzaKind::UserSubstanza));
    EXPECT_FALSE(large->find_substanza("alice", StanzaKind::User));   // only user substanzas live in a class
}

TEST(ConfigErrors, FilesWithErrorsAreRefusedWithFileLineAndKeyword) {
    struct Case {
        const char* file;
        const char* error;   // after "<fixture path>:"
    };
    const Case kCases[] = {
        {"unknown_type.cfg",
         "3: batch: unknown stanza type \"queue\" (machine, class, user, group, cluster, adapter or machine_group)"},
        {"duplicate_stanza.cfg", "4: small: duplicate class stanza; the first is at FILE:2"},
        {"syntax.cfg", "2: MAX_TOP_DOGS: expected \"KEYWORD = value\""},
        {"bad_int.cfg", "1: MAX_TOP_DOGS: \"many\" is not an integer"},
        {"bad_enum.cfg", "1: SCHEDULER_TYPE: \"FASTEST\" is not one of HOLD_AND_DEFER, BACKFILL, API"},
        {"out_of_range.cfg", "1: NEGOTIATOR_INTERVAL: 100000 is outside -1 to 86400"},
        {"unknown_macro.cfg", "3: LOG: $(LOCALDIR) is not defined"},
        {"self_reference.cfg", "2: B: $(A) refers to itself (A -> B -> A)"},
        {"bad_expression.cfg",
         "1: SYSPRIO: syntax error at position 7 in \"QDate *\": expected a value, found end of expression"},
        {"bad_start_class.cfg",
         "1: START_CLASS: [large]: \"(large <= 2)\" must read \"(class < number)\" with a number of 0 or more"},
        {"bad_preempt_class.cfg",
         "1: PREEMPT_CLASS: [large]: \"SOME:small\" must read \"ALL:class\" or \"ENOUGH:class\", optionally "
         "\":method\""},
        {"stray_subscript.cfg", "1: MAX_TOP_DOGS: takes no subscript"},
        {"region_without_name.cfg", "1: REGION_MANAGER_LIST: needs a region name: REGION_MANAGER_LIST[region]"},
        {"unknown_field.cfg", "2: max_jobs: not a field of class stanzas"},
        {"global_in_stanza.cfg",
         "3: SCHEDULER_TYPE: not a field of class stanzas (global keywords go before the first stanza)"},
        {"field_twice.cfg", "3: maxjobs: set twice in stanza small; the first is at line 2"},
        {"orphan_substanza.cfg", "1: alice: user substanza of class nosuch, which has no class stanza"},
        {"unknown_adapter.cfg",
         "2: adapter_stanzas: stanza node1 names adapter eth9, which has no adapter stanza"},
        {"two_groups.cfg", "4: machine_list: machine n2 is already in machine group g1 (FILE:2)"},
        {"bad_class_list.cfg", "2: class: \"small(x)\": the count must be a number of 0 or more"},
        {"two_local_clusters.cfg", "4: local: cluster c1 and cluster c2 are both local"},
        {"bad_window_count.cfg", "3: window_count: 70000 is outside 0 to 65535"},
    };
    ConfigStore store;
    ASSERT_TRUE(store.load({ConfigSource::memory("good.cfg", "MAX_TOP_DOGS = 7\n")}).ok());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        std::string path = kFixtures + c.file;
        ScopedLogCapture cap;
        ConfigStatus st = store.load_files({string(path.c_str())});
        ASSERT_FALSE(st.ok());
        std::string expected = path + ":" + c.error;
        for (size_t at; (at = expected.find("FILE")) != std::string::npos;) expected.replace(at, 4, path);
        EXPECT_EQ(st.first(), expected.c_str());
        EXPECT_NE(cap.text().find("Configuration error: " + expected), std::string::npos) << cap.text();
        // Nothing of the bad file was installed.
        EXPECT_EQ(store.generation(), 1);
        EXPECT_EQ(store.current()->max_top_dogs(), 7);
    }
}

// Each region keeps its own manager list in order (a later line for the
// same region replaces it), and a machine's stanza names its region.
TEST(ConfigRegions, EachRegionHasItsManagerListAndEachMachineItsRegion) {
    ConfigStatus st;
    auto cfg = build({"REGION_MANAGER_LIST[north] = cm2 cm1, cm3\nREGION_MANAGER_LIST[south] = x\n"
                      "REGION_MANAGER_LIST[south] = cm4\n"
                      "cm1: type = machine\n    region = north\ncm4: type = machine\n    region = south\n"
                      "cm5: type = machine\n"},
                     st);
    ASSERT_TRUE(st.ok()) << st.text().c_str();
    struct Case {
        const char* machine;
        const char* region;
        std::vector<std::string> managers;
    };
    const Case cases[] = {
        {"cm1", "north", {"cm2", "cm1", "cm3"}},
        {"cm4", "south", {"cm4"}},
        {"cm5", "", {}},
        {"nosuch", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.machine);
        const string region = machine_region(*cfg, c.machine);
        EXPECT_EQ(std::string(region.c_str()), c.region);
        std::vector<std::string> got;
        for (const string& m : region_managers(*cfg, region)) got.push_back(m.c_str());
        EXPECT_EQ(got, c.managers);
    }
    EXPECT_TRUE(region_managers(*cfg, "west").empty());
}

TEST(ConfigErrors, MissingFilesAreReportedWhereTheyAreNamed) {
    ConfigStore store;
    std::string master = kFixtures + "master_missing_file.cfg";
    ConfigStatus st = store.load_master(master.c_str());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.first(), (master + ":1: QuorxConfig: " + kFixtures +
                           "does_not_exist.cfg: cannot read the file: No such file or directory")
                              .c_str());
    st = store.load_master("/nonexistent/Quorx.cfg");
    EXPECT_EQ(st.first(), "/nonexistent/Quorx.cfg: cannot read the file: No such file or directory");
    st = store.load_files({"/nonexistent/a.cfg"});
    EXPECT_EQ(st.first(), "/nonexistent/a.cfg: cannot read the file: No such file or directory");
    EXPECT_EQ(store.current(), nullptr);
    EXPECT_EQ(store.generation(), 0);
}

TEST(ConfigDefaults, AnEmptyConfigurationHasEveryDefault) {
    ConfigStatus st;
    std::unique_ptr<ClusterConfig> cfg = build({""}, st);
    ASSERT_TRUE(cfg) << st.text().c_str();
    EXPECT_EQ(cfg->scheduler_type(), 0);       // hold and defer
    EXPECT_EQ(cfg->max_top_dogs(), 1);
    EXPECT_EQ(cfg->machprio(), nullptr);       // the negotiator installs its own
    EXPECT_EQ(cfg->sysprio(), nullptr);
    EXPECT_FALSE(cfg->is_set("MAX_TOP_DOGS"));
    EXPECT_FALSE(cfg->fair_share_on());
    EXPECT_EQ(cfg->get_string("QX_RSH_COMMAND"), "/usr/bin/rsh");
    EXPECT_EQ(cfg->get_string("SCHEDULER_TYPE"), "HOLD_AND_DEFER");
    for (StanzaKind kind : {StanzaKind::Machine, StanzaKind::MachineGroup, StanzaKind::Class, StanzaKind::User,
                            StanzaKind::Group, StanzaKind::Cluster, StanzaKind::Adapter}) {
        SCOPED_TRACE(stanza_kind_name(kind));
        StanzaRef s = cfg->get_stanza("anyone", kind);
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->is_default());
    }
    StanzaRef user = cfg->get_stanza("u", StanzaKind::User);
    for (const char* f : {"maxjobs", "max_steps_queued", "max_steps_idle", "max_total_tasks", "max_reservations"})
        EXPECT_EQ(user->get_int(f), -1) << f;
    StanzaRef machine = cfg->get_stanza("m", StanzaKind::Machine);
    int start = 0;
    EXPECT_EQ(evaluate_bool(machine->get_expr("start"), &start, nullptr), EXPR_OK);
    EXPECT_EQ(start, 1);
    StanzaRef cls = cfg->get_stanza("c", StanzaKind::Class);
    EXPECT_TRUE(cls->get_substanza("u", StanzaKind::UserSubstanza));
}

TEST(ConfigDefaults, ExplicitDefaultStanzasOverrideBuiltIns) {
    ConfigStatus st;
    std::unique_ptr<ClusterConfig> cfg = build({"default: type = user\n maxjobs = 3\n"
                                                "bob: type = user\n"
                                                "default: type = machine_group\n max_jobs_scheduled = 9\n"
                                                "g: type = machine_group\n machine_list = m1\n"
                                                "m2: type = machine\n"},
                                               st);
    ASSERT_TRUE(cfg) << st.text().c_str();
    StanzaRef bob = cfg->find_stanza("bob", StanzaKind::User);
    EXPECT_EQ(bob->get_int("maxjobs"), 3);
    EXPECT_EQ(bob->origin("maxjobs"), FieldOrigin::Default);
    StanzaRef m1 = cfg->find_stanza("m1", StanzaKind::Machine);
    ASSERT_TRUE(m1);
    EXPECT_TRUE(m1->file().empty());   // only the group names it
    EXPECT_EQ(m1->get_int("max_jobs_scheduled"), 9);
    EXPECT_EQ(m1->origin_name("max_jobs_scheduled"), "default");
    StanzaRef m2 = cfg->find_stanza("m2", StanzaKind::Machine);
    EXPECT_EQ(m2->get_int("max_jobs_scheduled"), -1);   // not in a group: the default machine
}

TEST(ConfigMacros, ReferencesExpandAcrossFilesAndInStanzas) {
    struct Case {
        const char* name;
        const char* first;
        const char* second;
        const char* keyword;
        const char* value;   // null: an error is expected
        const char* error;
    };
    const Case kCases[] = {
        {"defined later", "LOG = $(DIR)/log\nDIR = /var/q\n", "", "LOG", "/var/q/log", nullptr},
        {"defined in the next file", "LOG = $(DIR)/log\n", "DIR = /srv\n", "LOG", "/srv/log", nullptr},
        {"later file overrides", "DIR = /a\nLOG = $(DIR)\n", "DIR = /b\n", "LOG", "/b", nullptr},
        {"nested and any case", "A = x\nB = $(a)$(A)\nLOG = <$(b)>\n", "", "LOG", "<xx>", nullptr},
        {"built-in HOST", "LOG = /var/$(HOST)/log\n", "", "LOG", "/var/cm1/log", nullptr},
        {"dollar escape and bare dollar", "LOG = $$(x) costs $5\n", "", "LOG", "$(x) costs $5", nullptr},
        {"keyword as reference", "BIN = /opt/q/bin\nMASTER = $(BIN)/Quorx_master\n", "", "MASTER",
         "/opt/q/bin/Quorx_master", nullptr},
        {"unknown", "LOG = $(NOPE)\n", "", "LOG", nullptr, "a.cfg:1: LOG: $(NOPE) is not defined"},
        {"unused bad helper", "X = $(NOPE)\n", "", "LOG", nullptr, "a.cfg:1: X: $(NOPE) is not defined"},
        {"self", "LOG = $(LOG)/x\n", "", "LOG", nullptr, "a.cfg:1: LOG: $(LOG) refers to itself (LOG -> LOG)"},
        {"unterminated", "LOG = $(DIR\n", "", "LOG", nullptr, "a.cfg:1: LOG: \"$(\" is not closed"},
        {"bad name", "LOG = $(a b)\n", "", "LOG", nullptr, "a.cfg:1: LOG: bad name in \"$(...)\""},
        {"too large", "A = xxxxxxxxxxxxxxxx\nB = $(A)$(A)$(A)$(A)$(A)$(A)$(A)$(A)$(A)$(A)$(A)$(A)$(A)$(A)$(A)$(A)\n"
                      "C = $(B)$(B)$(B)$(B)$(B)$(B)$(B)$(B)$(B)$(B)$(B)$(B)$(B)$(B)$(B)$(B)\n"
                      "D = $(C)$(C)$(C)$(C)$(C)$(C)$(C)$(C)$(C)$(C)$(C)$(C)$(C)$(C)$(C)$(C)\n"
                      "LOG = $(D)$(D)$(D)$(D)$(D)$(D)$(D)$(D)$(D)$(D)$(D)$(D)$(D)$(D)$(D)$(D)$(D)\n",
         "", "LOG", nullptr, "a.cfg:5: LOG: the expanded value is longer than 1048576 bytes"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ConfigStatus st;
        std::unique_ptr<ClusterConfig> cfg = build({c.first, c.second}, st);
        if (!c.value) {
            EXPECT_FALSE(cfg);
            EXPECT_EQ(st.first(), c.error);
            continue;
        }
        ASSERT_TRUE(cfg) << st.text().c_str();
        EXPECT_EQ(cfg->get_string(c.keyword), c.value);
    }

    ConfigStatus st;
    std::unique_ptr<ClusterConfig> cfg =
        build({"SMALL = 4\nMEM = 4096\n"
               "node1: type = machine\n class = small($(SMALL)) \\\n   large(2)\n start = Memory >= $(MEM)\n"},
              st);
    ASSERT_TRUE(cfg) << st.text().c_str();
    StanzaRef node1 = cfg->find_stanza("node1", StanzaKind::Machine);
    EXPECT_EQ(node1->get_int("max_starters"), 6);
    EXPECT_EQ(FormatExpression(node1->get_expr("start")), "Memory >= 4096");
}

TEST(MasterConfigFile, KeysSourcesAndEnvironment) {
    TempDir dir;
    std::string good = dir.write("Quorx.cfg",
                                 "# master\nQuorxUserid = qadmin\nquorxconfig = one.cfg /etc/two.cfg\n"
                                 "QuorxDB = NONE\nQuorxConfigShmKey = 1234\nOtherTool = kept\n");
    ConfigStatus st;
    MasterConfig m;
    ASSERT_TRUE(MasterConfig::read(good.c_str(), m, st)) << st.text().c_str();
    EXPECT_EQ(m.userid(), "qadmin");
    EXPECT_EQ(m.groupid(), "quorx");
    EXPECT_EQ(m.database(), "");
    std::string dirname = good.substr(0, good.rfind('/') + 1);
    EXPECT_EQ(m.config_files(), (std::vector<string>{(dirname + "one.cfg").c_str(), "/etc/two.cfg"}));
    EXPECT_EQ(m.config_files_line(), 3);
    EXPECT_TRUE(m.has_shm_key());
    EXPECT_EQ(m.shm_key(), 1234);
    string v;
    EXPECT_TRUE(m.value("othertool", v));
    EXPECT_EQ(v, "kept");

    struct Case {
        const char* name;
        const char* text;
        const char* error;   // after "<path>:"
    };
    const Case kCases[] = {
        {"stanza", "QuorxConfig = a\nm: type = machine\n", "2: m: the master configuration file holds no stanzas"},
        {"bad key", "QuorxConfigShmKey = abc\n", "1: QuorxConfigShmKey: \"abc\" is not an integer"},
        {"empty user", "QuorxUserid =\n", "1: QuorxUserid: the value is empty"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.write("bad.cfg", c.text);
        ConfigStatus bad;
        MasterConfig out;
        EXPECT_FALSE(MasterConfig::read(path.c_str(), out, bad));
        EXPECT_EQ(bad.first(), (path + ":" + c.error).c_str());
    }

    const char* old = getenv("QUORX_CONFIG");
    std::string saved = old ? old : "";
    setenv("QUORX_CONFIG", good.c_str(), 1);
    EXPECT_EQ(MasterConfig::path_from_environment(), good.c_str());
    unsetenv("QUORX_CONFIG");
    EXPECT_EQ(MasterConfig::path_from_environment(), "/etc/Quorx.cfg");
    if (old) setenv("QUORX_CONFIG", saved.c_str(), 1);
}

TEST(ConfigReread, ChangesInstallWholeAndErrorsKeepTheLastGoodConfiguration) {
    TempDir dir;
    std::string cfg_path = dir.write("a.cfg", "MAX_TOP_DOGS = 3\nsmall: type = class\n maxjobs = 5\n");
    std::string master = dir.write("Quorx.cfg", "QuorxConfig = a.cfg\n");
    ConfigStore store;
    ASSERT_TRUE(store.load_master(master.c_str()).ok());
    std::shared_ptr<const ClusterConfig> first = store.current();
    StanzaRef held = first->find_stanza("small", StanzaKind::Class);
    EXPECT_EQ(first->generation(), 1);

    dir.write("a.cfg", "MAX_TOP_DOGS = 4\nsmall: type = class\n maxjobs = 6\nbig: type = class\n");
    ASSERT_TRUE(store.reload().ok());
    EXPECT_EQ(store.generation(), 2);
    std::shared_ptr<const ClusterConfig> second = store.current();
    EXPECT_EQ(second->generation(), 2);
    EXPECT_EQ(second->max_top_dogs(), 4);
    EXPECT_EQ(second->get_stanza("small", StanzaKind::Class)->get_int("maxjobs"), 6);
    EXPECT_TRUE(second->find_stanza("big", StanzaKind::Class));
    // What a reader held stays as it was.
    EXPECT_EQ(first->max_top_dogs(), 3);
    EXPECT_EQ(held->get_int("maxjobs"), 5);
    first.reset();
    EXPECT_EQ(held->display_ref(), 1);   // only the handle keeps the old stanza now
    EXPECT_EQ(held->get_int("maxjobs"), 5);

    // A broken file: the good part (MAX_TOP_DOGS = 9) is not installed either.
    dir.write("a.cfg", "MAX_TOP_DOGS = 9\nsmall: type = class\n maxjobs = lots\n");
    {
        ScopedLogCapture cap;
        ConfigStatus st = store.reload();
        EXPECT_FALSE(st.ok());
        EXPECT_NE(cap.text().find("The configuration was not changed (generation 2)."), std::string::npos);
    }
    EXPECT_EQ(store.generation(), 2);
    EXPECT_EQ(store.current()->max_top_dogs(), 4);

    dir.write("a.cfg", "MAX_TOP_DOGS = 9\n");
    ASSERT_TRUE(store.reload().ok());
    EXPECT_EQ(store.generation(), 3);
    EXPECT_EQ(store.current()->max_top_dogs(), 9);
    EXPECT_FALSE(store.current()->find_stanza("small", StanzaKind::Class));

    ConfigStore fresh;
    EXPECT_FALSE(fresh.reload().ok());
}

TEST(ConfigTables, EveryDefaultReadsAndLookupsIgnoreCase) {
    // Building an empty configuration reads every built-in default (a bad
    // one would end the process).
    ConfigStatus st;
    ASSERT_TRUE(build({""}, st));
    EXPECT_NE(KeywordTable::find_keyword("max_top_dogs"), nullptr);
    EXPECT_EQ(KeywordTable::find_keyword("NO_SUCH_KEYWORD"), nullptr);
    EXPECT_GE(KeywordTable::field_index(StanzaKind::Class, "MAXJOBS"), 0);
    EXPECT_LT(KeywordTable::field_index(StanzaKind::Class, "machine_list"), 0);
    EXPECT_GE(KeywordTable::field_index(StanzaKind::MachineGroup, "machine_list"), 0);
}

TEST(ConfigTablesDeathTest, ReadingAFieldThatDoesNotExistIsAProgramError) {
    ConfigStatus st;
    std::unique_ptr<ClusterConfig> cfg = build({""}, st);
    StanzaRef user = cfg->get_stanza("u", StanzaKind::User);
    EXPECT_DEATH(user->get_int("machine_list"), "user stanza default has no field machine_list");
    EXPECT_DEATH(user->get_string("maxjobs"), "Field maxjobs of user stanzas has type integer, not text");
    EXPECT_DEATH(cfg->get_int("NO_SUCH_KEYWORD"), "No configuration keyword NO_SUCH_KEYWORD");
}

}  // namespace
