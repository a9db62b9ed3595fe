// qxconfig: the change words, the topology conversion, and the program on a SQLite database through ODBC: the
// initialisation with the master file's rewrite and its roll-back, keywords shown with their inheritance and changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qxq_program.h"
#include "support/ConfigDbSetup.h"
#include "support/TempDir.h"

namespace {

// Tests qxconfig at two levels. The word splitting and the topology conversion are called directly
// as functions, while the rest runs the built program as a separate process and judges it by exit
// status, output and the files it leaves. The fixture gives each program test its own directory
// with a database, an ODBC setup and a master file, and passes their places through the
// environment. Within a test, the runs share that database and build on one another, so their
// order matters. The initialisation needs root and a SQLite driver, and is skipped without them.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(QxconfigWords, ChangeWordsSplitIntoKeywordValueItems) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::vector<std::string> items;
    };
    // A word that starts a new keyword closes the item before it, so A=1, B, =, 2 3 gives "A=1"
    // and "B = 2 3 ". The last item ends with a blank and the earlier ones do not. The operators
    // >=, != and == inside an expression are not taken for an assignment, and X==1 alone is
    // refused because it assigns nothing.
    const Case kCases[] = {
        {{"A=1", "B", "=", "2 3"}, true, {"A=1", "B = 2 3 "}},
        {{"A=B=C"}, true, {"A=", "B=C "}},
        {{"MAX_STARTERS = 4"}, true, {"MAX_STARTERS = 4 "}},
        {{"MAX_STARTERS", "=", "4"}, true, {"MAX_STARTERS = 4 "}},
        {{"START=(Memory >= 4) && (Disk != 0)"}, true, {"START=(Memory >= 4) && (Disk != 0) "}},
        {{"X==1"}, false, {}},
        {{"4"}, false, {}},
        {{"=4"}, false, {}},
        {{}, false, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words[0]);
        std::vector<std::string> items;
        EXPECT_EQ(configdb::strings_convert(c.words, items), c.ok);
        // After a refusal the contents of items are not part of the contract checked here.
        if (c.ok) {
            EXPECT_EQ(items, c.items);
        }
    }
}

TEST(QxconfigTopology, StanzasGoToTheirFilesAndTwoOfThemNameTheAdministrationFile) {
    qxtest::TempDir dir("qxconfig-topo");
    // Three stanzas: one for the configuration file, one with a foreign label that must be dropped
    // with its lines, and one for the administration file. The first has text right behind its
    // label, which must survive as a line of its own.
    const std::string topo = dir.write("topo", "# cluster\nqx-config: NEGOTIATOR_INTERVAL = 5\nMAX_TOP_DOGS = 2\n"
                                               "other: x\nignored = 1\nqx-regions: r1\n  region = r1\n");
    const std::string cfg = dir.path("cfg"), admin = dir.path("admin");
    // The result tells what was written: 2 here, where both files get a stanza, 1 further down
    // with a configuration stanza alone, and 0 for a topology file that does not exist.
    EXPECT_EQ(configdb::gen_tmp_configs(topo.c_str(), cfg.c_str(), admin.c_str()), 2);
    const std::string c = qxqtest::read_text(cfg);
    // The label qx-config goes into a comment, since it is no keyword of a configuration file. In
    // the administration file below, the label is kept as part of the stanza.
    EXPECT_TRUE(has(c, "# Automatically generated from stanza qx-config of file " + topo + ".\n# qx-config:\n"
                       " NEGOTIATOR_INTERVAL = 5\nMAX_TOP_DOGS = 2\n")) << c;
    EXPECT_FALSE(has(c, "ignored")) << c;
    EXPECT_TRUE(has(c, "ADMIN_FILE = " + admin + "\n")) << c;
    EXPECT_TRUE(has(qxqtest::read_text(admin), "qx-regions:  r1\n  region = r1\n")) << qxqtest::read_text(admin);

    const std::string one = dir.write("one", "qx-config:\nMAX_TOP_DOGS = 2\n");
    const std::string cfg1 = dir.path("cfg1");
    EXPECT_EQ(configdb::gen_tmp_configs(one.c_str(), cfg1.c_str(), dir.path("admin1").c_str()), 1);
    // Without an administration stanza the configuration must not name an administration file.
    EXPECT_FALSE(has(qxqtest::read_text(cfg1), "ADMIN_FILE")) << qxqtest::read_text(cfg1);
    EXPECT_EQ(configdb::gen_tmp_configs(dir.path("none").c_str(), cfg1.c_str(), dir.path("admin1").c_str()), 0);
}

// The SQLite driver the Debian package installs; the program tests need it.
std::string sqlite_driver() {
    // The first readable path is taken. An empty result means that no driver was found, and
    // SetUp() turns it into a skip.
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so",
                          "/usr/lib/odbc/libsqlite3odbc.so"})
        if (::access(p, R_OK) == 0) return p;
    return "";
}

class QxconfigProgram : public ::testing::Test {
protected:
    // Writes the input files anew for each test. Skipping here also keeps the test body from
    // running.
    void SetUp() override {
        driver_ = sqlite_driver();
        if (driver_.empty()) GTEST_SKIP() << "no SQLite ODBC driver (scripts/setup installs it)";
        ASSERT_FALSE(dir_.dir().empty());
        // Ties the data source name qxtest to the driver and to a database file inside the
        // temporary directory, so no other data source is touched.
        dir_.write("odbc.ini", "[qxtest]\nDriver = " + driver_ + "\nDatabase = " + dir_.path("config.db") + "\n");
        dir_.write("cfgloc", "DSN = qxtest\n");
        // Kept in a member so that a test can compare the file with it later. QuorxConfigShmKey
        // begins like QuorxConfig but must not be treated as it, and the percent sign would be
        // damaged if a line were used as a print format.
        master_text_ = "QuorxUserid = root\n# 100% kept as it is\nQuorxConfig = " + dir_.path("cluster.cfg") +
                       "\nQuorxConfigShmKey = 4242\nquorxdb = old\n";
        dir_.write("Quorx.cfg", master_text_);
        ::chmod(dir_.path("Quorx.cfg").c_str(), 0640);
        // Sets up the levels a value can come from: max_starters is 2 by default and 7 in group
        // g1. nodeA belongs to g1 and sets nothing itself, while localhost is in no group and sets
        // just its class.
        dir_.write("cluster.cfg", "CENTRAL_MANAGER_LIST = localhost\nQUORX_ADMIN = root\n"
                                  "default: type = machine\n    max_starters = 2\n"
                                  "localhost: type = machine\n    class = small(2)\n"
                                  "g1: type = machine_group\n    machine_list = nodeA\n    max_starters = 7\n"
                                  "nodeA: type = machine\nsmall: type = class\n");
    }
    // The three variables lead the program to the files of this fixture instead of those installed
    // on the machine.
    qxqtest::Outcome run(const std::vector<std::string>& words) {
        return qxqtest::run_program(qxqtest::built_program("commands/qxconfig"), words,
                                    {"ODBCINI=" + dir_.path("odbc.ini"), "QUORX_CONFIG=" + dir_.path("Quorx.cfg"),
                                     "QUORX_CFGLOC=" + dir_.path("cfgloc")},
                                    dir_.path("out"));
    }
    std::string master() const { return qxqtest::read_text(dir_.path("Quorx.cfg")); }
    int master_mode() const {
        // Zeroed first, so that a failed stat() gives mode 0, which does not match the expected
        // 0640. The mask below removes the file type and keeps the permission bits.
        struct stat st {};
        ::stat(dir_.path("Quorx.cfg").c_str(), &st);
        return static_cast<int>(st.st_mode & 07777);
    }

    std::string driver_;
    qxtest::TempDir dir_{"qxconfig"};
    std::string master_text_;
};

// The files go into the database and the master file points at it; the
// keywords read back with where each value comes from, and a change that
// would not build, or names what the cluster lacks, changes nothing.
TEST_F(QxconfigProgram, InitialisesShowsAndChanges) {
    // Other users can still check that the initialisation is refused to them; the remainder
    // depends on a filled database and is skipped.
    if (::geteuid() != 0) {
        qxqtest::Outcome r = run({"-i", "-q"});
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(has(r.out, "2539-615 The -i command must be run as root.")) << r.out;
        GTEST_SKIP() << "the initialisation is root's";
    }
    qxqtest::Outcome r = run({"-i", "-q"});
    // An ASSERT, because the cases below have nothing to read if the database was not filled.
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "Quorix tables are being created in the qxtest database.")) << r.out;
    EXPECT_TRUE(has(r.out, "qxconfig: The database initialization has completed.")) << r.out;
    // The old QuorxConfig and quorxdb lines are turned into comments rather than deleted, and the
    // new QuorxDB line is added at the end. The other lines stay as they were.
    EXPECT_EQ(master(), "QuorxUserid = root\n# 100% kept as it is\n#QuorxConfig = " + dir_.path("cluster.cfg") +
                            "\nQuorxConfigShmKey = 4242\n#quorxdb = old\nQuorxDB = qxtest\n");
    // Rewriting a file can easily give it default permissions, so the mode is checked apart from
    // the text.
    EXPECT_EQ(master_mode(), 0640);

    struct Case {
        std::vector<std::string> words;
        int status;
        std::string shown;
    };
    // The rows run in order on one database. max_starters on localhost comes from the default 2,
    // is set to 5, and must still be 5 after the change to abc is refused with 253. nodeA gets 7
    // because a group value goes before the default. The value with a quote and a DROP TABLE must
    // come back as plain text, which shows that it is stored as data and not run as SQL.
    const Case kCases[] = {
        {{"-d", "max_starters"}, 0, "max_starters = 2\n"},
        {{"-h", "nodeA", "-d", "max_starters"}, 0,
         "No configured value has been set for max_starters on nodeA.\n"
         "The configured value from machine group g1 7 is used.\n"},
        {{"-h", "localhost", "-d", "max_starters", "class"}, 0,
         "No configured value has been set for max_starters on localhost.\nThe configured default value: 2 is used.\n"
         "localhost:class = small(2)\n"},
        {{"-d", "NEGOTIATOR_INTERVAL"}, 0, "No configured default value has been set for NEGOTIATOR_INTERVAL.\n"},
        {{"-d", "CENTRAL_MANAGER_LIST"}, 0, "CENTRAL_MANAGER_LIST = localhost\n"},
        {{"-h", "localhost", "-c", "max_starters", "=", "5"}, 0, ""},
        {{"-h", "localhost", "-d", "max_starters"}, 0, "localhost:max_starters = 5\n"},
        {{"-c", "CENTRAL_MANAGER_LIST=it's; DROP TABLE quorx_value; --"}, 0, ""},
        {{"-d", "CENTRAL_MANAGER_LIST"}, 0, "CENTRAL_MANAGER_LIST = it's; DROP TABLE quorx_value; --\n"},
        {{"-h", "localhost", "-c", "max_starters=abc"}, 253,
         "2544-013 Configuration errors were found when checking the configuration data."},
        {{"-h", "localhost", "-d", "max_starters"}, 0, "localhost:max_starters = 5\n"},
        {{"-h", "elsewhere", "-c", "max_starters=1"}, 253, "the configuration has no machine elsewhere"},
        {{"-c", "4"}, 255, "qxconfig: Usage: qxconfig"},
        {{"-d", "X", "-h", "a", "-i"}, 1, "2512-038 The -i option and the -d option are not compatible."},
        {{"-q"}, 255, "qxconfig: Usage: qxconfig"},
        {{"-f", "x", "-d", "y"}, 255, "qxconfig: Usage: qxconfig"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.words[0] + " " + c.words.back());
        r = run(c.words);
        EXPECT_EQ(r.status, c.status) << r.out;
        // An empty expected text demands empty output, so an accepted change has to be silent.
        // Otherwise the text need only appear somewhere.
        EXPECT_TRUE(c.shown.empty() ? r.out.empty() : has(r.out, c.shown)) << r.out;
    }

    // Asked again without -q: the answer n changes nothing.
    const std::string before = master();
    // Goes through a shell because the answer must arrive on standard input, which run() has no
    // way to supply. The environment has to be repeated for the same reason.
    r = qxqtest::run_program("/bin/sh", {"-c", "echo n | " + qxqtest::built_program("commands/qxconfig") + " -i -f " +
                                                   dir_.path("cluster.cfg")},
                             {"ODBCINI=" + dir_.path("odbc.ini"), "QUORX_CONFIG=" + dir_.path("Quorx.cfg"),
                              "QUORX_CFGLOC=" + dir_.path("cfgloc")},
                             dir_.path("out"));
    // Declining is a regular end of the command, not a failure, so the status is 0.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "already contains Quorix configuration data.\nDo you want to replace")) << r.out;
    EXPECT_TRUE(has(r.out, "The database was not initialized.")) << r.out;
    EXPECT_EQ(master(), before);
}

// A configuration that does not build is not stored, and the master file is
// put back byte for byte with its mode; without a master file nothing is
// shown.
TEST_F(QxconfigProgram, AFailedInitialisationLeavesTheMasterFileAsItWas) {
    if (::geteuid() != 0) GTEST_SKIP() << "the initialisation is root's";
    // The value soon is not a number, so the configuration can be read as a file but not built.
    dir_.write("bad.cfg", "CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_INTERVAL = soon\n");
    qxqtest::Outcome r = run({"-i", "-q", "-f", dir_.path("bad.cfg")});
    EXPECT_EQ(r.status, 253) << r.out;
    EXPECT_TRUE(has(r.out, "NEGOTIATOR_INTERVAL")) << r.out;
    EXPECT_TRUE(has(r.out, "qxconfig: The database was not initialized.")) << r.out;
    // Compared with the text SetUp() wrote, so a keyword left commented out or an added QuorxDB
    // line would show.
    EXPECT_EQ(master(), master_text_);
    EXPECT_EQ(master_mode(), 0640);

    // Takes away both the data source name and the master file. Showing a keyword then fails on
    // the master file with 255, while the initialisation fails on the missing data source name
    // with 1.
    dir_.write("cfgloc", "");
    ::unlink(dir_.path("Quorx.cfg").c_str());
    r = run({"-d", "max_starters"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(has(r.out, "2539-355 Error processing configuration file. Quorx.cfg")) << r.out;
    r = run({"-i", "-q"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "2544-011 No Data Source Name (DSN) was provided")) << r.out;
}

}  // namespace
