// Configuration objects: defaults, consuming insert, config counts and their traces, installs and re-reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/ConfigContext.h"
#include "config/ConfigStringContainer.h"
#include "config/Expression.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "support/TempDir.h"
#include "thread/LockGuard.h"
#include "thread/SemaphoreConfig.h"

// Tests how QxConfig objects take in configuration text, install it and know whether they are
// current. read_sources and read_master build a configuration, raise the process-wide
// global_config_count and refresh the cluster object behind QxConfig::this_cluster; reread does
// the same from the files on disk and on failure leaves all three as they were. The helper classes
// count frees, destructions and refreshes, so ownership is checked along with values.
// this_cluster, Terse and the allocation hook outlast a single test, so tests must let go of their
// QxConfig objects and reset what they set.
void PrintTo(const string& s, std::ostream* os) { *os << '"' << s.c_str() << '"'; }

namespace {

// These constants are initialised in the order they are written, so kSource has to stay above the
// paths built from it.
const std::string kSource = QX_SOURCE_DIR;
const std::string kSample = kSource + "/samples/cluster/Quorx.cfg";
const std::string kFixtures = kSource + "/tests/config/fixtures/";

// A plain element that counts how often it is freed.
class CountedElement : public Element {
public:
    // The counter belongs to the test and must outlive the element, which writes to it while being
    // freed.
    explicit CountedElement(int* freed) : freed_(freed) {}
    int type() const override { return QX_INTEGER; }
    void clear() override {}
    int route_body(QxStream&) override { return 1; }
    // Deletes the object itself, so an element must come from new and may not be touched after
    // this call. The count goes up first because freed_ is a member and is gone after the delete.
    void deallocate() override {
        ++*freed_;
        delete this;
    }

private:
    int* freed_;
};

// A context value that counts its destruction.
class CountedContext : public Context {
public:
    explicit CountedContext(int* destroyed) : destroyed_(destroyed) {}
    // Reports through the test's own int, which can still be read once the object no longer
    // exists.
    ~CountedContext() override { ++*destroyed_; }

private:
    int* destroyed_;
};

// A configuration object whose do_insert answers what the test says.
class FixedAnswerConfig : public QxConfig {
public:
    explicit FixedAnswerConfig(int answer) : answer_(answer) {}
    // Neither keeps nor frees the element, whichever answer it gives, so a free that a test counts
    // must have been done by QxConfig::insert.
    int do_insert(QX_Specification, Element*) override { return answer_; }

private:
    int answer_;
};

// The cluster object as a subclass would make it; counts what happens to it.
struct CountingCluster : QxClusterConfig {
    // The counts are static because the objects are made inside the configuration code and are
    // destroyed before some of the checks read the totals.
    static inline int made = 0;
    static inline int destroyed = 0;
    static inline int refreshed = 0;
    CountingCluster() { ++made; }
    ~CountingCluster() override { ++destroyed; }
    // Counts the call and then hands it on to the base, so that the object still takes over the
    // new configuration's values.
    int refresh(QxConfig* from) override {
        ++refreshed;
        return QxClusterConfig::refresh(from);
    }
};

// Makes the process's cluster object a CountingCluster for the scope.
class CountingClusterAllocator {
public:
    CountingClusterAllocator() {
        // The counts are shared by every test in the process, so each scope starts them from zero.
        CountingCluster::made = CountingCluster::destroyed = CountingCluster::refreshed = 0;
        // Has to be in place before the first read of the scope, since that read makes the cluster
        // object through this hook. A cluster object made earlier would not be counted.
        QxClusterConfig::_allocFcn = []() -> QxClusterConfig* { return new CountingCluster; };
    }
    // Sets the hook to null and does not restore an earlier value, so two of these scopes must not
    // be nested.
    ~CountingClusterAllocator() { QxClusterConfig::_allocFcn = nullptr; }
};

using qxtest::TempDir;

// Gives the text as a single source named cluster.cfg, so tests can install a configuration
// without touching the disk.
std::vector<ConfigSource> memory(const std::string& text) {
    return {ConfigSource::memory("cluster.cfg", string(text.c_str()))};
}

// Fixes the host, so that the sample gives cm1's values, such as the directory /var/quorx/cm1, on
// whatever machine the test runs.
BuildOptions host_cm1() {
    BuildOptions o;
    o.host = "cm1";
    return o;
}

// The process's Configuration lock, installed for one test.
class WithConfigurationLock : public ::testing::Test {
protected:
    void SetUp() override { SemaphoreConfig::set_process_lock(&lock_); }
    // The process holds only the address of lock_, a member of the fixture, so it has to be
    // cleared before the fixture is destroyed.
    void TearDown() override { SemaphoreConfig::set_process_lock(nullptr); }
    SemaphoreConfig lock_;
};

TEST(ConfigContextDefaults, WhatASubclassInherits) {
    ConfigContext c;
    EXPECT_EQ(c.init("node1"), 1);
    EXPECT_EQ(c.getMyName(), "node1");
    // The element that key() returns belongs to the caller, which is why the test deallocates it
    // after reading its text.
    Element* k = c.key();
    ASSERT_NE(k, nullptr);
    string text;
    EXPECT_EQ(k->to_string(text), "node1");
    k->deallocate();

    int freed = 0;
    auto* e = new CountedElement(&freed);
    EXPECT_EQ(c.append(QX_END_OF_FIELDS, e), 0);   // the caller keeps it
    EXPECT_EQ(freed, 0);
    e->deallocate();
    // insert takes nothing but never leaves the value without an owner.
    EXPECT_EQ(c.insert(QX_END_OF_FIELDS, new CountedElement(&freed)), 0);
    // One free is the deallocate call above, the other was made by insert, which answered 0 and
    // freed the element all the same.
    EXPECT_EQ(freed, 2);
    EXPECT_EQ(c.insert(QX_END_OF_FIELDS, nullptr), 0);

    EXPECT_EQ(c.verify(), 0);
    EXPECT_EQ(c.default_is_initialized(), 0);
    EXPECT_EQ(c.matches(nullptr), 0);
    EXPECT_EQ(c.enableRoute(), 1);
    EXPECT_EQ(c.fetch(QX_END_OF_FIELDS), nullptr);
    EXPECT_EQ(c.fetch_reference(nullptr), 0);
}

TEST(ConfigContextDeathTest, InitDefaultMustBeOverridden) {
    ConfigContext c;
    c.init("node1");
    // EXPECT_DEATH runs the call in a child process, so the test program itself goes on. The
    // expected message carries the name given to init.
    EXPECT_DEATH(c.init_default(), "ConfigContext node1: init_default is not provided by this class");
}

TEST(QxConfigInsert, ConsumesItsElementWhateverDoInsertAnswers) {
    struct Case {
        const char* name;
        int answer;
    };
    const Case kCases[] = {{"accepted", 1}, {"refused", 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        FixedAnswerConfig cfg(c.answer);
        int freed = 0;
        EXPECT_EQ(cfg.insert(QX_END_OF_FIELDS, new CountedElement(&freed)), c.answer);
        EXPECT_EQ(freed, 1);
        // With no element there is nothing to free, yet do_insert is still asked and its answer is
        // still what insert returns.
        EXPECT_EQ(cfg.insert(QX_END_OF_FIELDS, nullptr), c.answer);
    }
    // A context value belongs to do_insert; the base disposes of one nobody holds.
    QxConfig cfg;
    int destroyed = 0;
    // Nobody has taken a reference on this value, so insert destroys it before returning and the
    // count is already 1 on the next line.
    EXPECT_EQ(cfg.insert(QX_END_OF_FIELDS, new CountedContext(&destroyed)), 1);
    EXPECT_EQ(destroyed, 1);
    auto* held = new CountedContext(&destroyed);
    // A reference taken beforehand changes the outcome: insert leaves the value alive, the count
    // stays at 1, and rel_ref then drops the last reference and destroys it.
    held->get_ref("test");
    EXPECT_EQ(cfg.insert(QX_END_OF_FIELDS, held), 1);
    EXPECT_EQ(destroyed, 1);
    held->rel_ref("test");
    EXPECT_EQ(destroyed, 2);
}

TEST(QxConfigDefaults, AnswersOfTheBase) {
    QxConfig cfg;
    EXPECT_EQ(cfg.merge(nullptr), 1);
    EXPECT_EQ(cfg.reInit(), 1);
    EXPECT_EQ(cfg.isUptoDate(), 0);
    EXPECT_EQ(cfg.select_substanza_list(QX_CLASS), nullptr);
    EXPECT_EQ(cfg.getMClusterVector().size(), 0);
    // Starts with some text, so that the check after the call shows the base leaves the caller's
    // string alone and does not clear it.
    string text("keep");
    EXPECT_EQ(cfg.runConfigurator(text), 0);
    EXPECT_EQ(text, "keep");
    EXPECT_EQ(cfg.refresh(nullptr), 0);
    EXPECT_EQ(cfg.config(), nullptr);
    EXPECT_EQ(cfg.cluster(), nullptr);
}

TEST(QxConfigInUse, OneReferenceIsNotInUseTwoAre) {
    struct Case {
        const char* name;
        int refs;
        bool in_use;
    };
    const Case kCases[] = {{"none", 0, false}, {"one", 1, false}, {"two", 2, true}, {"three", 3, true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto* cfg = new QxConfig;
        for (int i = 0; i < c.refs; ++i) cfg->get_ref("test");
        EXPECT_EQ(cfg->inUse(), c.in_use);
        if (c.refs == 0) {
            // With no reference taken there is no last release to delete the object, so the test
            // has to do it.
            delete cfg;
            continue;
        }
        for (int i = 0; i < c.refs; ++i) cfg->rel_ref("test");   // the last release deletes it
    }
}

TEST(QxConfigCount, LockTracesAreExact) {
    QxConfig cfg;
    {
        ScopedLogCapture cap(D_LOCKING, 0);
        // Passing the global count itself is what makes the isCurrent call on the next line answer
        // true.
        cfg.set_config_count(QxConfig::global_config_count.load());
        EXPECT_TRUE(cfg.isCurrent());
        // Six messages in a fixed order: attempt, grant and release of the write lock in
        // set_config_count, then the same three for the read lock in isCurrent. Each shows the
        // state at that moment, so the shared count is 0 at the read attempt and 1 while the lock
        // is held. The whole text is compared, so one more logged lock step would fail the test.
        EXPECT_EQ(cap.text(),
                  "LOCK: (void QxConfig::set_config_count(int)) Attempting to lock config_count_lock for write.  "
                  "Current state is free, 0 shared locks\n"
                  "void QxConfig::set_config_count(int) : Got config_count_lock write lock.  state = held "
                  "exclusive, 0 shared locks\n"
                  "LOCK: (void QxConfig::set_config_count(int)) Releasing lock on config_count_lock.  state = held "
                  "exclusive, 0 shared locks\n"
                  "LOCK: (virtual bool_t QxConfig::isCurrent()) Attempting to lock config_count_lock for read.  "
                  "Current state is free, 0 shared locks\n"
                  "virtual bool_t QxConfig::isCurrent() : Got config_count_lock read lock.  state = held shared, "
                  "1 shared locks\n"
                  "LOCK: (virtual bool_t QxConfig::isCurrent()) Releasing lock on config_count_lock.  state = held "
                  "shared, 1 shared locks\n");
    }
    // The same two calls with only D_ALWAYS selected must log nothing, which shows that the lock
    // messages depend on D_LOCKING.
    ScopedLogCapture quiet(D_ALWAYS, 0);
    cfg.set_config_count(3);
    cfg.isCurrent();
    EXPECT_EQ(quiet.text(), "");
}

TEST(QxConfigCount, CurrentUntilTheGenerationAdvances) {
    QxConfig process;
    ASSERT_EQ(process.read_sources(memory("MAX_TOP_DOGS = 1\n")), 1);
    // Other tests in the process also advance the counter, so the checks below are relative to
    // this value and not to a fixed number.
    const int gen = QxConfig::global_config_count.load();
    EXPECT_EQ(process.config()->generation(), gen);
    EXPECT_EQ(process.config_count(), gen);
    const uint64_t first = process.config_changes();

    QxConfig machine;   // some object of the configuration, brought up to date by hand
    // A new object has not been given the count of the installed configuration, so it is out of
    // date until it is set or refreshed.
    EXPECT_FALSE(machine.isCurrent());
    machine.set_config_count(gen);
    EXPECT_TRUE(machine.isCurrent());
    ASSERT_EQ(process.read_sources(memory("MAX_TOP_DOGS = 2\n")), 1);
    EXPECT_EQ(QxConfig::global_config_count.load(), gen + 1);
    EXPECT_NE(process.config_changes(), first);
    EXPECT_TRUE(process.isCurrent());
    // The read brought only the object it was called on up to date. This one still carries gen
    // while the global count is gen + 1.
    EXPECT_FALSE(machine.isCurrent());
    const uint64_t unrefreshed = machine.config_changes();
    // Refreshing copies no text: afterwards both objects point to the same ClusterConfig, and this
    // one counts as current again.
    EXPECT_EQ(machine.refresh(&process), 1);
    EXPECT_TRUE(machine.isCurrent());
    EXPECT_EQ(machine.config(), process.config());
    // Another value, and one no other object had: what a reader kept of the
    // dropped object in this one's place is not taken for this one's.
    EXPECT_NE(machine.config_changes(), unrefreshed);
    EXPECT_NE(machine.config_changes(), process.config_changes());
    // Marked stale the way a removed adapter is.
    machine.set_config_count(QxConfig::global_config_count.load() - 1);
    EXPECT_FALSE(machine.isCurrent());
}

TEST(QxConfigTeardown, ReleasesTheClusterItHoldsByReference) {
    struct Case {
        const char* name;
        bool framework_holds;   // the framework keeps its own reference on the cluster object
    };
    const Case kCases[] = {{"only holder", false}, {"framework holds too", true}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Declared ahead of the objects that hold the cluster, so that the hook is set when the
        // first read makes it.
        CountingClusterAllocator alloc;
        auto* process = new QxConfig;
        ASSERT_EQ(process->read_sources(memory("NEGOTIATOR_INTERVAL = 45\n")), 1);
        QxClusterConfig* cluster = process->cluster();
        ASSERT_NE(cluster, nullptr);
        EXPECT_EQ(QxConfig::this_cluster, cluster);
        // The single reference is the one the configuration object took when it installed the
        // cluster.
        EXPECT_EQ(cluster->display_ref(), 1);
        Ref<QxClusterConfig> framework;
        // Takes a second reference. Deleting the configuration object gives back only its own, so
        // the count returns to 1 and the cluster object lives on with its value of 45.
        if (c.framework_holds) framework = QxClusterConfig::hold_this_cluster("framework");
        delete process;
        if (c.framework_holds) {
            EXPECT_EQ(CountingCluster::destroyed, 0);
            EXPECT_EQ(QxConfig::this_cluster, cluster);
            EXPECT_EQ(cluster->display_ref(), 1);
            EXPECT_EQ(cluster->max_cm_cycle_delay(), 45);
            // A new configuration object adopts the same cluster object.
            QxConfig next;
            ASSERT_EQ(next.read_sources(memory("NEGOTIATOR_INTERVAL = 50\n")), 1);
            EXPECT_EQ(next.cluster(), cluster);
            // One reference is the framework's and the other belongs to next, which gives its own
            // back at the end of this block.
            EXPECT_EQ(cluster->display_ref(), 2);
            EXPECT_EQ(cluster->max_cm_cycle_delay(), 50);
            EXPECT_EQ(CountingCluster::made, 1);
        } else {
            EXPECT_EQ(CountingCluster::destroyed, 1);
            EXPECT_EQ(QxConfig::this_cluster, nullptr);
        }
        // Drops the last reference in the second case, which destroys the cluster and clears
        // this_cluster. In the first case the Ref is empty and the cluster is already gone, so the
        // same two checks hold for both.
        framework.reset();
        EXPECT_EQ(QxConfig::this_cluster, nullptr);
        EXPECT_EQ(CountingCluster::destroyed, 1);
    }
}

TEST(QxConfigRead, TheSampleClusterFillsTheClusterObject) {
    QxConfig process;
    ASSERT_EQ(process.read_master(kSample.c_str(), host_cm1()), 1);
    ASSERT_NE(process.masterConfig(), nullptr);
    EXPECT_EQ(process.masterConfig()->userid(), "quorx");
    EXPECT_EQ(process.masterConfig()->config_files().size(), 2u);
    QxClusterConfig* c = QxConfig::this_cluster;
    ASSERT_EQ(c, process.cluster());
    EXPECT_TRUE(c->isCurrent());
    EXPECT_EQ(c->config(), process.config());

    EXPECT_EQ(c->negotiator_stream_port(), 9614);
    EXPECT_EQ(c->negotiator_collector_port(), 9612);
    EXPECT_EQ(c->schedd_status_port(), 9606);   // not in the files: the built-in default
    EXPECT_EQ(c->comm_directory(), "/var/quorx/cm1");
    EXPECT_EQ(c->min_cm_cycle_delay(), 5);
    EXPECT_EQ(c->max_cm_cycle_delay(), 60);
    EXPECT_EQ(c->cycle_time_limit(), 300);
    EXPECT_EQ(c->scheduler_type(), 1);
    EXPECT_EQ(c->max_top_dogs(), 2);
    EXPECT_EQ(c->central_managers(), (std::vector<string>{"cm1", "node1"}));
    EXPECT_EQ(c->administrators(), (std::vector<string>{"quorx", "root"}));
    EXPECT_TRUE(c->fair_share_on());
    EXPECT_EQ(c->fair_share_interval(), 168);
    EXPECT_EQ(c->log_file(QxDaemon::Negotiator), "/var/quorx/cm1/log/NegotiatorLog");
    EXPECT_EQ(c->program(QxDaemon::Master), "/opt/quorx/bin/Quorx_master");
    EXPECT_EQ(c->coredump_dir(QxDaemon::Negotiator), "/tmp");
    EXPECT_EQ(c->coredump_dir(QxDaemon::Master), "");
    EXPECT_EQ(c->debug_flags(QxDaemon::Negotiator)[0], D_ALWAYS | D_QUEUES | D_NEGOTIATE);
    EXPECT_NE(c->machprio_expr(), nullptr);

    // The stanza lookups of the process's configuration.
    struct Case {
        const char* name;
        int kind;
        const char* found;   // find_stanza; null: none
        const char* got;     // get_stanza; null: none
    };
    // The two lookups part ways when the name is not found: for the user "nobody", find_stanza
    // gives nothing and get_stanza gives the default stanza. A null name is treated like an
    // unknown one. The kind decides as well, since "large" exists as a class but kind 42 gives
    // nothing from either lookup, not even a default.
    const Case kCases[] = {
        {"alice", QX_USER, "alice", "alice"},
        {"nobody", QX_USER, nullptr, "default"},
        {"large", QX_CLASS, "large", "large"},
        {"node1", QX_MACHINE, "node1", "node1"},
        {"physics", QX_GROUP, "physics", "physics"},
        {"compute", QX_MACHINE_GROUP, "compute", "compute"},
        {"large", 42, nullptr, nullptr},
        {nullptr, QX_CLASS, nullptr, "default"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name ? k.name : "(null)");
        StanzaRef f = QxConfig::find_stanza(k.name, k.kind);
        StanzaRef g = QxConfig::get_stanza(k.name, k.kind);
        if (k.found) {
            ASSERT_TRUE(f);
            EXPECT_EQ(f->name(), k.found);
        } else {
            EXPECT_FALSE(f);
        }
        if (k.got) {
            ASSERT_TRUE(g);
            EXPECT_EQ(g->name(), k.got);
        } else {
            EXPECT_FALSE(g);
        }
    }
    StanzaRef large = QxConfig::find_stanza("large", QX_CLASS);
    ASSERT_TRUE(large);
    // This alice is the substanza inside class large, a different stanza from the user alice found
    // above, and owner_class names the class that encloses it.
    StanzaRef alice = large->find_substanza("alice", StanzaKind::UserSubstanza);
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->owner_class(), "large");
}

TEST(QxConfigRead, NothingBeforeTheFirstInstall) {
    // Holds only if the tests that ran before in this process released their cluster objects. A
    // QxConfig left behind would keep this_cluster set and fail here.
    ASSERT_EQ(QxConfig::this_cluster, nullptr);
    // Even get_stanza has no default to fall back on while no configuration is installed.
    EXPECT_FALSE(QxConfig::get_stanza("default", QX_CLASS));
    QxClusterConfig loose;   // not refreshed yet: the built-in defaults
    EXPECT_EQ(loose.negotiator_stream_port(), QxClusterConfig::kDefaultNegotiatorStreamPort);
    EXPECT_EQ(loose.negotiator_collector_port(), QxClusterConfig::kDefaultCollectorPort);
    EXPECT_EQ(loose.comm_directory(), "/tmp");
    EXPECT_EQ(loose.max_cm_cycle_delay(), 60);
    EXPECT_EQ(loose.machprio_expr(), nullptr);

    QxConfig process;
    ScopedLogCapture cap;
    // There are no earlier sources to go back to, so reread answers 0, logs the reason and keeps
    // it in last_status, without making a configuration or a cluster object.
    EXPECT_EQ(process.reread(), 0);
    EXPECT_NE(cap.text().find("Configuration error: there is no configuration to read again"), std::string::npos);
    EXPECT_FALSE(process.last_status().ok());
    EXPECT_EQ(process.config(), nullptr);
    EXPECT_EQ(QxConfig::this_cluster, nullptr);
}

TEST(QxConfigReread, AChangeInstallsTheNextGeneration) {
    TempDir dir;
    dir.write("cluster.cfg", "NEGOTIATOR_INTERVAL = 30\nNEGOTIATOR_DEBUG = D_ALWAYS\nsmall: type = class\n");
    std::string master = dir.write("Quorx.cfg", "QuorxConfig = cluster.cfg\n");
    CountingClusterAllocator alloc;
    QxConfig process;
    ASSERT_EQ(process.read_master(master.c_str()), 1);
    const int gen = QxConfig::global_config_count.load();
    QxClusterConfig* c = process.cluster();
    // Kept across the re-read on purpose: code may hold on to this address, so a refresh has to
    // change the value in place and not move the array.
    const unsigned* flags = c->debug_flags(QxDaemon::Negotiator);
    EXPECT_EQ(flags[0], D_ALWAYS);
    // As the negotiator installs its default when the files give none.
    c->set_machprio_expr(std::shared_ptr<const Expr>(scan("MACHPRIO = 0 - (LoadAvg)"), free_expr));
    EXPECT_EQ(FormatExpression(c->machprio_expr().get()), "0 - LoadAvg");
    // Sharing ownership keeps the old generation alive after the install, so its interval of 30
    // and its class small can still be read further down.
    std::shared_ptr<const ClusterConfig> held = process.config();   // a reader's copy

    // Leaves out the class small, so the new generation must not carry it over from the old one.
    dir.write("cluster.cfg", "NEGOTIATOR_INTERVAL = 90\nNEGOTIATOR_DEBUG = D_ALWAYS D_LOCKING\n");
    ASSERT_EQ(process.reread(), 1);
    EXPECT_EQ(QxConfig::global_config_count.load(), gen + 1);
    EXPECT_EQ(process.config()->generation(), gen + 1);
    EXPECT_EQ(process.cluster(), c);   // the same object, refreshed
    EXPECT_EQ(CountingCluster::made, 1);
    // One refresh came from the first read and one from the re-read, both on the single object
    // made.
    EXPECT_EQ(CountingCluster::refreshed, 2);
    EXPECT_TRUE(c->isCurrent());
    EXPECT_EQ(c->max_cm_cycle_delay(), 90);
    EXPECT_EQ(c->debug_flags(QxDaemon::Negotiator), flags);   // same address, new value
    EXPECT_EQ(flags[0], D_ALWAYS | D_LOCKING);
    EXPECT_EQ(c->machprio_expr(), nullptr);   // the new configuration has none
    EXPECT_FALSE(QxConfig::find_stanza("small", QX_CLASS));
    // What the reader held stays as it was.
    EXPECT_EQ(held->max_cycle_delay(), 30);
    EXPECT_TRUE(held->find_stanza("small", StanzaKind::Class));
}

TEST(QxConfigReread, AFailedRereadKeepsTheLastGoodConfiguration) {
    struct Case {
        const char* name;
        const char* master;    // null: unchanged
        const char* cluster;   // null: the file is removed
        const char* error;     // expected after "Configuration error: ", with DIR for the directory
    };
    // Where a case writes a new cluster.cfg, it holds a valid interval of 90 next to the fault.
    // The interval must still be 30 after the failed read, which shows that the good lines of a
    // bad configuration are not applied either.
    const Case kCases[] = {
        {"bad value", nullptr, "NEGOTIATOR_INTERVAL = 90\nMAX_TOP_DOGS = many\n",
         "DIR/cluster.cfg:2: MAX_TOP_DOGS: \"many\" is not an integer"},
        {"bad stanza", nullptr, "NEGOTIATOR_INTERVAL = 90\nbig: type = queue\n",
         "DIR/cluster.cfg:2: big: unknown stanza type \"queue\""},
        {"file gone", nullptr, nullptr,
         "DIR/Quorx.cfg:1: QuorxConfig: DIR/cluster.cfg: cannot read the file: No such file or directory"},
        {"master names none", "QuorxUserid = quorx\n", "NEGOTIATOR_INTERVAL = 90\n",
         "DIR/Quorx.cfg: QuorxConfig: names no configuration files"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        dir.write("cluster.cfg", "NEGOTIATOR_INTERVAL = 30\n");
        std::string master = dir.write("Quorx.cfg", "QuorxConfig = cluster.cfg\n");
        QxConfig process;
        ASSERT_EQ(process.read_master(master.c_str()), 1);
        const int gen = QxConfig::global_config_count.load();
        std::shared_ptr<const ClusterConfig> good = process.config();
        QxClusterConfig* c = process.cluster();

        if (k.master) dir.write("Quorx.cfg", k.master);
        if (k.cluster)
            dir.write("cluster.cfg", k.cluster);
        else
            unlink(dir.path("cluster.cfg").c_str());
        ScopedLogCapture cap;
        EXPECT_EQ(process.reread(), 0);
        std::string expected = k.error;
        // Puts the real directory in for each DIR; the "file gone" message has two. The search
        // starts from the front again each time, so the loop ends only if the directory's own path
        // does not contain DIR.
        for (size_t at; (at = expected.find("DIR")) != std::string::npos;) expected.replace(at, 3, dir.dir());
        EXPECT_NE(cap.text().find("Configuration error: " + expected), std::string::npos) << cap.text();
        EXPECT_NE(cap.text().find(string::format("The configuration was not changed (generation %d).", gen).c_str()),
                  std::string::npos);
        EXPECT_FALSE(process.last_status().ok());
        EXPECT_EQ(QxConfig::global_config_count.load(), gen);
        // Compares the pointers, so the very same configuration object must still be installed and
        // not an equal one built afresh.
        EXPECT_EQ(process.config(), good);
        EXPECT_EQ(process.cluster(), c);
        // The global count did not move, so the cluster object is still current without having
        // been refreshed.
        EXPECT_TRUE(c->isCurrent());
        EXPECT_EQ(c->max_cm_cycle_delay(), 30);
    }
}

TEST(QxConfigReread, AConfiguredProcessLogsTheSameWarningOnce) {
    struct Case {
        const char* name;
        int terse;
        int warnings;   // in three reads of the same files, then one of a new fault
    };
    // Each case reads four times: D_NOSUCH three times, then D_OTHER. With Terse at 0 every read
    // warns, which makes 4. With Terse at 1 the repeats are dropped, leaving one warning for each
    // of the two flags, which makes 2.
    const Case kCases[] = {{"before the configuration step", 0, 4}, {"once configured (Terse)", 1, 2}};
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        dir.write("cluster.cfg", "NEGOTIATOR_DEBUG = D_ALWAYS D_NOSUCH\n");
        std::string master = dir.write("Quorx.cfg", "QuorxConfig = cluster.cfg\n");
        Terse = k.terse;
        ScopedLogCapture cap;
        QxConfig process;
        ASSERT_EQ(process.read_master(master.c_str()), 1);
        ASSERT_EQ(process.reread(), 1);
        ASSERT_EQ(process.reread(), 1);
        dir.write("cluster.cfg", "NEGOTIATOR_DEBUG = D_ALWAYS D_OTHER\n");
        ASSERT_EQ(process.reread(), 1);
        // Terse is a global that later cases and tests share, so it goes back to 0 as soon as the
        // reads are done.
        Terse = 0;
        const std::string log = cap.text();
        int found = 0;
        // Stepping one character past each hit keeps the next search from finding the same warning
        // again.
        for (size_t at = 0; (at = log.find("Configuration warning:", at)) != std::string::npos; ++at) ++found;
        EXPECT_EQ(found, k.warnings) << log;
        EXPECT_NE(log.find("unknown debug flags ignored: D_OTHER"), std::string::npos) << log;
    }
}

TEST_F(WithConfigurationLock, AReadInstallsWhateverTheThreadHolds) {
    enum Hold { None, Read, Write };
    struct Case {
        const char* name;
        Hold hold;
    };
    const Case kCases[] = {{"nothing", None}, {"read", Read}, {"write", Write}};
    QxConfig process;
    int interval = 10;
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        // Held through pointers so that the case can choose which guard to take, if any, and keep
        // it until the end of this pass. The read below therefore runs while the thread holds the
        // lock.
        std::unique_ptr<ConfigReadGuard> rg;
        std::unique_ptr<ConfigWriteGuard> wg;
        if (k.hold == Read) rg = std::make_unique<ConfigReadGuard>(lock_, "test");
        if (k.hold == Write) wg = std::make_unique<ConfigWriteGuard>(lock_, "test");
        // Gives each pass a value of its own, 11, 12 and 13, so a read that did not install would
        // show the previous one.
        ++interval;
        ASSERT_EQ(process.read_sources(memory("NEGOTIATOR_INTERVAL = " + std::to_string(interval) + "\n")), 1);
        EXPECT_EQ(process.cluster()->max_cm_cycle_delay(), interval);
        // The thread holds what it held before.
        EXPECT_EQ(SemaphoreConfig::held_for_read_by_this_thread() == &lock_, k.hold == Read);
        // A read made under a read or write guard must not leave the thread with a different kind
        // of hold, as the guard still has to release what it took.
        EXPECT_EQ(lock_.held_for_write_by_this_thread(), k.hold == Write);
    }
    // The last pass's guards were destroyed with it, so a hold or shared count remaining here
    // would have been left by a read.
    EXPECT_FALSE(lock_.held_by_this_thread());
    EXPECT_EQ(lock_.shared_count(), 0);
}

// Readers take the Configuration lock for read and check that everything
// they see belongs to one generation, while re-reads install new ones.
TEST_F(WithConfigurationLock, ReadersNeverSeeAHalfInstalledConfiguration) {
    // Ties three values to one number: text(7) gives a delay of 7, an interval of 107 and 7 top
    // dogs. A reader that finds another relation between them has seen two generations mixed.
    auto text = [](int k) {
        return "NEGOTIATOR_CYCLE_DELAY = " + std::to_string(k) + "\nNEGOTIATOR_INTERVAL = " + std::to_string(100 + k) +
               "\nMAX_TOP_DOGS = " + std::to_string(k) + "\n";
    };
    QxConfig process;
    ASSERT_EQ(process.read_sources(memory(text(0))), 1);
    constexpr int kRereads = 30;
    constexpr int kReaders = 4;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            // At least a few reads each, then until the writer is done.
            for (int n = 0; n < 50 || !done.load(); ++n) {
                ConfigReadGuard g(lock_, "reader");
                // Fetched under the guard, and used only until the guard goes at the end of this
                // pass, because an install may refresh the object once the lock is free.
                QxClusterConfig* c = QxConfig::this_cluster;
                int min = c->min_cm_cycle_delay();
                int max = c->max_cm_cycle_delay();
                int dogs = c->max_top_dogs();
                int gen = QxConfig::global_config_count.load();
                // Besides the three values, the generation seen through the cluster, the one seen
                // through process and the global count must agree, so an install has to change
                // them all under one write hold.
                if (max != 100 + min || dogs != min || c->config()->generation() != gen || !c->isCurrent() ||
                    process.config()->generation() != gen)
                    ++torn;
                ++reads;
            }
        });
    }
    // Taken after the first install and before the loop, so the final count must be exactly 30
    // higher: one step for each re-read.
    const int first = QxConfig::global_config_count.load();
    for (int k = 1; k <= kRereads; ++k) ASSERT_EQ(process.read_sources(memory(text(k))), 1);
    // Set only after the last install, so readers stay active throughout. They are joined next
    // because they use this function's variables by reference.
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    // Each of the 4 readers makes at least 50 passes even if the writer finishes first, so there
    // are 200 or more reads behind the result.
    EXPECT_GE(reads.load(), 50L * kReaders);
    EXPECT_EQ(QxConfig::global_config_count.load(), first + kRereads);
    EXPECT_EQ(process.cluster()->max_top_dogs(), kRereads);
}

TEST(ConfigStringContainerLists, CopiesAreDeepAndIndexesChecked) {
    ConfigStringContainer a;
    a.texts(0).insert(string("alice"));
    a.texts(3).insert(string("bob"));
    a.numbers(1).insert(7);
    ConfigStringContainer b(a);
    // Changed after b was copied from a, so b must still say "alice". A copy that shared its lists
    // would show "carol".
    a.texts(0)[0] = "carol";
    EXPECT_EQ(b.texts(0)[0], "alice");
    EXPECT_EQ(b.texts(3)[0], "bob");
    EXPECT_EQ(b.numbers(1)[0], 7);
    Vector<ConfigStringContainer> list;
    // The list stores copies, in the order of insertion: b's comes first with "alice" and a's
    // second with "carol".
    list.insert(b);
    list.insert(a);
    EXPECT_EQ(list[1].texts(0)[0], "carol");
    EXPECT_EQ(list[0].display_ref(), 0);   // held by value, never counted
}

TEST(ConfigStringContainerDeathTest, AListThatDoesNotExistIsAProgramError) {
    ConfigStringContainer a;
    // Index 3 was accepted for a text list in the test above, so 4 is the first one past the end.
    // The number lists are tried from the other side, with a negative index.
    EXPECT_DEATH(a.texts(4), "no text list 4");
    EXPECT_DEATH(a.numbers(-1), "no number list -1");
}

}  // namespace
