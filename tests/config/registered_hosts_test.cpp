// The hosts registered in the configuration database: their order, a second registration, removal, names as data,
// and a database stored before the registrations had a table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/ConfigDatabase.h"
#include "config/ConfigFile.h"
#include "config/RegisteredHosts.h"
#include "db/DBConnection.h"
#include "db/DBLibrary.h"
#include "support/TempDir.h"

namespace {

using Names = std::vector<std::string>;

// The candidates are tried in list order and the first one this process can read wins; SetUp skips
// the test when none is readable.
std::string sqlite_driver() {
    for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so",
                          "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/odbc/libsqlite3odbc.so"})
        if (::access(p, R_OK) == 0) return p;
    return "";
}

// Each test gets its own odbc.ini and SQLite file in a temporary directory. dir_ is declared
// before c_, so the connection is destroyed before the directory that holds its database.
class RegisteredHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string driver = sqlite_driver();
        // GTEST_SKIP leaves SetUp at once and the test body does not run, but TearDown still does,
        // so close() is then called on a connection that was never opened.
        if (driver.empty()) GTEST_SKIP() << "no SQLite ODBC driver (scripts/setup installs it)";
        // ODBCINI has to be set before connect looks up qxhosts. setenv copies the value, so the
        // pointer from c_str() need only last for the call.
        ASSERT_FALSE(dir_.dir().empty());
        ::setenv("ODBCINI", dir_.write("odbc.ini", "[qxhosts]\nDriver = " + driver + "\nDatabase = " +
                                                       dir_.path("config.db") + "\n")
                                .c_str(),
                 1);
        std::string why;
        ASSERT_TRUE(DBLibrary::init("libodbc.so", &why)) << why;
        ASSERT_TRUE(c_.connect("qxhosts")) << c_.error();
    }
    void TearDown() override {
        c_.close();
        ::unsetenv("ODBCINI");
    }
    // Reads through a new RegisteredHosts, so the list comes from the database and not from the
    // object that made the change. The check is an EXPECT because ASSERT cannot return from a
    // function with a result.
    Names names() {
        Names out;
        std::string why;
        EXPECT_TRUE(RegisteredHosts(c_).names(out, why)) << why;
        return out;
    }

    qxtest::TempDir dir_{"reghosts"};
    DBConnection c_;
};

// Each step changes the registry and leaves the names in that order.
TEST_F(RegisteredHostsTest, HostsKeepTheirOrderAndNamesAreData) {
    const std::string hostile = "x'); DROP TABLE quorx_host; --";
    struct Case {
        const char* name;
        bool add;   // else remove
        std::string host, served_by;
        Names after;
    };
    // The rows run on one database and build on each other, so their order matters: b.example goes
    // in the sixth row and comes back last in the ninth, behind c.example.
    const std::vector<Case> kCases = {
        {"first", true, "a.example", "a.example", {"a.example"}},
        {"second and third", true, "b.example", "b.example", {"a.example", "b.example"}},
        {"third", true, "c.example", "cfghost", {"a.example", "b.example", "c.example"}},
        {"a second registration keeps the place", true, "a.example", "cfghost",
         {"a.example", "b.example", "c.example"}},
        {"quotes and SQL in a name are a name", true, hostile, hostile,
         {"a.example", "b.example", "c.example", hostile}},
        {"removed", false, "b.example", "", {"a.example", "c.example", hostile}},
        {"an unknown host removes nothing", false, "nobody.example", "", {"a.example", "c.example", hostile}},
        {"the hostile name goes as it came", false, hostile, "", {"a.example", "c.example"}},
        {"a removed host registers at the end", true, "b.example", "b.example",
         {"a.example", "c.example", "b.example"}},
    };
    RegisteredHosts hosts(c_);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string why;
        // Removing a name that is not registered counts as success; only the list shows that
        // nothing happened.
        EXPECT_TRUE(c.add ? hosts.add(c.host, c.served_by, why) : hosts.remove(c.host, why)) << why;
        EXPECT_EQ(names(), c.after);
    }
    std::string served, why;
    ASSERT_TRUE(hosts.served_by("a.example", served, why)) << why;
    // The second registration of a.example kept its place but replaced the serving host it was
    // first stored with.
    EXPECT_EQ(served, "cfghost");
    ASSERT_TRUE(hosts.served_by("nobody.example", served, why)) << why;
    // served still holds "cfghost" from the call before, so an unknown host must clear it as well
    // as succeed.
    EXPECT_EQ(served, "");
    // Two registrations that raced each other: one name, removed whole.
    ASSERT_TRUE(c_.exec("INSERT INTO quorx_host (seq, name, served_by) VALUES (?, ?, ?)", {"99", "c.example", "x"}));
    // c.example now has two rows, the new one with seq 99, yet it is listed once and at its
    // earlier place.
    EXPECT_EQ(names(), (Names{"a.example", "c.example", "b.example"}));
    ASSERT_TRUE(hosts.remove("c.example", why)) << why;
    EXPECT_EQ(names(), (Names{"a.example", "b.example"}));
    // The data source form connects for each call.
    ASSERT_TRUE(RegisteredHosts::register_host("qxhosts", "d.example", "d.example", why)) << why;
    Names listed;
    ASSERT_TRUE(RegisteredHosts::host_names("qxhosts", listed, why)) << why;
    EXPECT_EQ(listed, (Names{"a.example", "b.example", "d.example"}));
    // The odbc.ini of the fixture has no such section, so the connection itself fails and the
    // reason lands in why.
    EXPECT_FALSE(RegisteredHosts::host_names("nosuchsource", listed, why));
    EXPECT_FALSE(why.empty());
}

// A database whose configuration was stored before registrations had a
// table gains it at the first registration and reads back as before; a new
// initialisation of the configuration keeps the registrations.
TEST_F(RegisteredHostsTest, AnOlderDatabaseGainsTheTableAndKeepsItsConfiguration) {
    ConfigFile f;
    f.name = "cluster.cfg";
    ConfigAssignment a;
    a.keyword = "QUORX_ADMIN";
    a.value = "root";
    f.globals.push_back(a);
    ConfigDatabase db(c_);
    std::string why;
    ASSERT_TRUE(db.store({f}, why)) << why;
    // DROP TABLE succeeds only on a table that exists, so this also shows that store() creates
    // quorx_host.
    ASSERT_TRUE(c_.exec("DROP TABLE quorx_host")) << c_.error();

    Names out;
    // A missing table reads as an empty list, not as an error.
    ASSERT_TRUE(RegisteredHosts(c_).names(out, why)) << why;
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(RegisteredHosts(c_).add("a.example", "a.example", why)) << why;
    std::vector<ConfigSource> sources;
    ASSERT_TRUE(db.sources(sources, why)) << why;
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_NE(std::string(sources[0].text.c_str()).find("QUORX_ADMIN = root"), std::string::npos);

    ASSERT_TRUE(db.store({f}, why)) << why;
    EXPECT_EQ(names(), (Names{"a.example"}));
}

}  // namespace
