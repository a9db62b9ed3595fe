// qxctl as a program without daemons: its options and keywords, the programs it runs here and through the remote
// shell with their argument vectors, the administrator and class checks, and the exit statuses.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qxq_program.h"
#include "support/Ports.h"
#include "support/TempDir.h"

namespace {

// Drives the built qxctl program as a child process against a throwaway directory that holds its
// configuration and shell scripts standing in for the programs it starts. The scripts append what
// they were called with to one record, so a test judges a command by three things: exit status,
// printed text and that record. SetUp prepares scripts and configuration; run() clears the record
// before it starts the command, so ran() tells of the latest command alone. write_cluster() may be
// called again between two runs to put other administrators or keywords in force for the next one.
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// GoogleTest builds a new fixture object for each test, so directory, scripts and record are not
// shared between tests. Within one test they are, and a cluster configuration stays in force until
// write_cluster() replaces it.
class QxctlCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // Later paths are built from this directory. A fatal failure here leaves SetUp, and
        // GoogleTest then does not run the test body.
        ASSERT_FALSE(dir_.dir().empty());
        // The account running the test becomes QUORX_ADMIN below, so the child, which runs under
        // the same account, passes the administrator check by default. An account without a
        // password entry gives a null pointer, and the name then falls back to root.
        passwd* pw = ::getpwuid(::geteuid());
        me_ = pw ? pw->pw_name : "root";
        // Each program the command may run writes one line: its name and its words.
        const std::string ran = dir_.path("ran");
        // The doubled backslash leaves \n in the script for the shell's printf to turn into a line
        // end. $* joins the words with blanks, so the record shows their order but not where one
        // word ends and the next begins. LANG closes the line because the language setting has to
        // survive the trip through the remote shell.
        script("fake_master", "printf '%s\\n' \"master $* LANG=$LANG\" >> " + ran);
        // No keyword names this script or qxrctl; BIN points at the directory, and the remote
        // commands expected below hold the directory followed by these file names. Renaming a
        // script here would break those cases.
        script("Quorx_configurator", "printf '%s\\n' \"configurator $*\" >> " + ran);
        script("qxrctl", "printf '%s\\n' \"qxrctl $*\" >> " + ran);
        // The remote shell records what it was given, then hands the words
        // to a shell here, as the remote machine's shell would.
        script("fake_rsh", "h=$1; shift; [ \"$1\" = -n ] && shift; printf '%s\\n' \"rsh $h $*\" >> " + ran + "; sh -c \"$*\"");
        // This file only points to cluster.cfg, which is written next. Nothing reads either before
        // run(), so a test may rewrite the cluster part later without touching this one.
        dir_.write("Quorx.cfg", "QuorxUserid = " + me_ + "\nQuorxConfig = " + dir_.path("cluster.cfg") + "\n");
        write_cluster(me_);
    }
    // The body gets a /bin/sh first line and the file is made executable; without the mode change
    // the child could not start it by its path.
    void script(const char* name, const std::string& body) {
        const std::string p = dir_.write(name, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
    }
    // Masters answer nowhere: every port is one nothing listens on.
    void write_cluster(const std::string& admin, const std::string& extra = "") {
        // Master and schedd share one port number, and a new one is reserved each time the
        // configuration is written.
        const int port = qxtest::reserve_port();
        // The extra lines come after the defaults and before the machine stanzas. A keyword
        // repeated there is expected to win over the default, which the QX_RSH_COMMAND check
        // depends on. The machines differ on purpose: localhost offers only small, node2 offers
        // small and large, and sim1 names localhost as its startd_host, so it has no master of its
        // own to send to.
        dir_.write("cluster.cfg",
                   "COMM = " + dir_.dir() + "\nLOG = " + dir_.dir() + "\nSPOOL = " + dir_.dir() +
                       "\nQUORX_ADMIN = " + admin + "\nCENTRAL_MANAGER_LIST = localhost\nMASTER = " +
                       dir_.path("fake_master") + "\nBIN = " + dir_.dir() + "\nQX_RSH_COMMAND = " +
                       dir_.path("fake_rsh") + "\nMASTER_STREAM_PORT = " + std::to_string(port) +
                       "\nSCHEDD_STREAM_PORT = " + std::to_string(port) + "\n" + extra +
                       "localhost: type = machine\n    class = small(2)\n"
                       "node2: type = machine\n    class = small(2) large(1)\n"
                       "sim1: type = machine\n    startd_host = localhost\n    class = large(1)\n"
                       "small: type = class\nlarge: type = class\n");
    }
    // The record is removed first, so a command that starts nothing leaves no file, and the tests
    // count on ran() being empty then. Entries in env follow QUORX_CONFIG and serve for settings
    // such as LANG.
    qxqtest::Outcome run(const std::vector<std::string>& words, const std::vector<std::string>& env = {}) {
        ::unlink(dir_.path("ran").c_str());
        std::vector<std::string> e = {"QUORX_CONFIG=" + dir_.path("Quorx.cfg")};
        e.insert(e.end(), env.begin(), env.end());
        return qxqtest::run_program(qxqtest::built_program("commands/qxctl"), words, e, dir_.path("out"));
    }
    // Lines stand in the order the scripts wrote them. For a remote command the rsh line comes
    // first, since fake_rsh prints it before it hands the words to sh.
    std::string ran() const { return qxqtest::read_text(dir_.path("ran")); }

    qxtest::TempDir dir_{"qxctl"};
    std::string me_;
};

// Each case: the words, the exit status, texts the output holds and texts it
// must not, the programs' lines expected in "ran" ("" for none at all).
TEST_F(QxctlCommand, OptionsKeywordsAndWhatRuns) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        int status;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
        // An empty list would check nothing about the record, so a case that must start no program
        // has to say "-".
        std::vector<std::string> programs;   // "-" for no program at all
    };
    // long_usage begins with usage, so finding usage alone does not tell the short form from the
    // long one. The unknown letter case therefore also lists "-H means" as absent.
    const std::string usage = "qxctl: Usage: qxctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
    const std::string long_usage = usage + "\t-H means \"display usage\"";
    const std::string master = dir_.path("fake_master");
    // Built inside the test because many expected texts hold paths from dir_, known only after
    // SetUp. A remote case expects two lines: for -h node2 version, fake_rsh records node2 and the
    // quoted command, then sh runs that command and the fake master adds "master -V LANG=". Texts
    // are matched as parts of the output, so whatever value follows LANG= does not matter.
    const std::vector<Case> kCases = {
        {"-q -? still prints the long usage", {"-q", "-?"}, 0, {long_usage}, {}, {"-"}},
        {"-q -H prints nothing", {"-q", "-H"}, 0, {}, {"Usage"}, {"-"}},
        {"-q and no keyword prints nothing", {"-q"}, 1, {}, {"Usage"}, {"-"}},
        {"-h then -g", {"-h", "a", "-g", "stop"}, 1,
         {"2512-039 The -g option is not compatible with any of the following options: -h.", usage}, {}, {"-"}},
        {"-g then -h", {"-g", "-h", "a", "stop"}, 1, {"2512-039 The -h option is not compatible"}, {}, {"-"}},
        {"a word beginning with - after the keyword", {"stop", "-"}, 1, {long_usage}, {}, {"-"}},
        {"-a is accepted but not handled", {"-a", "stop"}, 1, {long_usage}, {}, {"-"}},
        {"an unknown letter", {"-z", "stop"}, 1, {usage}, {"-H means"}, {"-"}},
        {"an unknown keyword", {"launch"}, 1, {"2512-182 The keyword launch is not valid.", long_usage}, {}, {"-"}},
        {"purge without machines", {"purge"}, 1, {"2512-181 No machinelist specified for purge."}, {}, {"-"}},
        {"capture without an event", {"capture"}, 1, {"2512-185 No event name specified"}, {}, {"-"}},
        {"dumplogs with a word", {"dumplogs", "now"}, 1,
         {"2512-040 Invalid input specified: \"now\" is not valid for \"dumplogs\"."}, {}, {"-"}},
        {"recycle with a word is sent nowhere", {"-g", "recycle", "foo"}, 1,
         {"2512-040 Invalid input specified: \"foo\" is not valid for \"recycle\".", long_usage},
         {"Error occurred sending"}, {"-"}},
        {"a word after a keyword typed in capitals", {"-h", "node2", "VERSION", "now"}, 1,
         {"2512-040 Invalid input specified: \"now\" is not valid for \"version\"."}, {}, {"-"}},
        {"rmshm with a word runs no configurator", {"rmshm", "now"}, 1, {"\"now\" is not valid for \"rmshm\"."},
         {}, {"-"}},
        {"drain of an unknown part", {"drain", "everything"}, 1, {"2512-182 The keyword drain is not valid."}, {},
         {"-"}},
        {"version runs the master here", {"version"}, 0, {}, {"Sent"}, {"master -V LANG="}},
        {"version on another machine goes through the remote shell", {"-h", "node2", "version"}, 0, {}, {},
         {"rsh node2 LANG=\"\" '" + master + "' '-V'", "master -V LANG="}},
        {"ckconfig with -g checks this machine only", {"-g", "ckconfig"}, 0,
         {"2512-040 Invalid input specified: \"ckconfig\" is not valid for \"-g\"."}, {}, {"master -c LANG="}},
        {"start runs the master here with the cluster's directory", {"start"}, 0,
         {"Attempting to start Quorix on host localhost"}, {},
         {"master -C " + dir_.dir() + " LANG="}},
        {"start drained and quiet", {"-q", "start", "drained"}, 0, {}, {"Attempting"},
         {"master -q -d -C " + dir_.dir() + " LANG="}},
        {"start on another machine runs its remote control program", {"-h", "node2", "start"}, 0, {}, {"Attempting"},
         {"rsh node2 '" + dir_.dir() + "/qxrctl' 'start'", "qxrctl start"}},
        {"a host name the remote shell would read as an option", {"-h", "-oProxyCommand=x", "version"}, 0,
         {"Unable to reach host -oProxyCommand=x."}, {}, {"-"}},
        {"start of a machine the cluster does not have", {"-h", "elsewhere", "start"}, 0,
         {"Host name elsewhere not in machine list.", "Not starting Quorix on elsewhere."}, {}, {"-"}},
        {"rmshm alone runs the configurator here", {"rmshm"}, 0, {}, {}, {"configurator -d"}},
        {"rmshm on another machine", {"-h", "node2", "rmshm"}, 0, {}, {},
         {"rsh node2 '" + dir_.dir() + "/Quorx_configurator' '-d'", "configurator -d"}},
        {"an unknown class stops a class drain with 22", {"drain", "startd", "nosuch"}, 22,
         {"The class nosuch is not configured in this cluster."}, {}, {"-"}},
        {"a class the machine does not offer", {"-h", "localhost", "resume", "startd", "large"}, 22,
         {"The class large is not configured on machine localhost."}, {}, {"-"}},
        {"allclasses skips the class check; no master answers", {"drain", "startd", "allclasses"}, 1,
         {"2512-183 Error occurred sending drain command to localhost"}, {}, {"-"}},
        {"every machine with its own master is sent to, each failure counted", {"-g", "recycle"}, 1,
         {"2512-183 Error occurred sending recycle command to localhost",
          "2512-183 Error occurred sending recycle command to node2"},
         {"command to sim1"}, {"-"}},
        {"purge goes to the schedd", {"purge", "node2"}, 1, {"2512-183 Error occurred sending purge command to localhost"},
         {}, {"-"}},
        {"a word outside ASCII", {"capture", "\xc3\xa9t\xc3\xa9"}, 1, {"2512-297"}, {}, {"-"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const qxqtest::Outcome r = run(c.words);
        EXPECT_EQ(r.status, c.status) << r.out;
        for (const std::string& s : c.shown) EXPECT_TRUE(has(r.out, s)) << s << " in:\n" << r.out;
        for (const std::string& s : c.absent) EXPECT_FALSE(has(r.out, s)) << s << " in:\n" << r.out;
        // Read before the next case, whose run() deletes the record.
        const std::string lines = ran();
        // "-" demands an empty record. Otherwise the expected lines are looked for as parts of it,
        // with no check of their order or of further lines.
        if (c.programs.size() == 1 && c.programs[0] == "-") EXPECT_EQ(lines, "");
        else
            for (const std::string& p : c.programs) EXPECT_TRUE(has(lines, p)) << p << " in:\n" << lines;
    }
}

// The words reach the remote machine's shell as data: quotes, dollars,
// backquotes and semicolons in the language setting and in the words after
// the keyword are not run there.
TEST_F(QxctlCommand, ShellCharactersReachTheRemoteMachineAsData) {
    // Nothing in the test creates this file, so its existence would prove that some shell had
    // executed a touch taken from the data.
    const std::string marker = dir_.path("hacked");
    // After the C++ escapes the value holds a double quote, a $( ) and a backquote substitution
    // and a backslash, characters that keep a meaning inside double quotes in sh.
    const std::string lang = "a\"b$(touch " + marker + ")`touch " + marker + "`\\c";
    qxqtest::Outcome r = run({"-h", "node2", "version"}, {"LANG=" + lang});
    EXPECT_EQ(r.status, 0) << r.out;
    // The fake master prints LANG after the second shell has parsed the command, so finding the
    // value unchanged shows that the quoting was undone exactly once.
    EXPECT_TRUE(has(ran(), "master -V LANG=" + lang)) << ran();
    // Between plain single quotes, the quote that opens the first word would end the quoting, and
    // the semicolon after it would start a touch of the marker.
    r = run({"-h", "node2", "start", "';touch", marker + "'"});
    EXPECT_TRUE(has(ran(), "qxrctl start ';touch " + marker + "'")) << ran();
    // Checked after both runs, so it covers the language setting as well as the words.
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a word was run by the remote shell";
}

// Who may ask: a non-administrator may start the master (it starts under
// its own identity) but nothing else; without an administrator list no
// request goes; a remote shell that is not there stops every keyword.
TEST_F(QxctlCommand, TheAdministratorAndConfigurationChecks) {
    // The refusal needs a test account with a name other than this one. The same configuration
    // then serves the start below, so the two results differ by keyword alone.
    write_cluster("somebody_else");
    qxqtest::Outcome r = run({"stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "2512-025 Only the Quorix administrator is permitted to issue this command.")) << r.out;
    r = run({"start"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(ran(), "master -C")) << ran();

    // QUORX_ADMIN is written with nothing after the equals sign, which has to count as not
    // specified.
    write_cluster("");
    r = run({"flush"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "2512-007 QUORX_ADMIN not specified in configuration file!")) << r.out;

    // The administrator is valid again, so only the remote shell can be the reason for the
    // refusal. version for this machine would start the master directly, yet the empty record
    // shows that the check comes before it.
    write_cluster(me_, "QX_RSH_COMMAND = /nonexistent/rsh\n");
    r = run({"version"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "2512-629 The configuration keyword QX_RSH_COMMAND is set to \"/nonexistent/rsh\"")) << r.out;
    EXPECT_EQ(ran(), "");

    // The remote shell is back to fake_rsh, as the configuration is written afresh.
    // SEC_ADMIN_GROUP is set nowhere in it, so stop is refused even for the listed administrator.
    write_cluster(me_, "SEC_ENABLEMENT = KWSEC\n");
    r = run({"stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "2512-191 KWSEC is enabled for this Quorix cluster. The SEC_ADMIN_GROUP keyword")) << r.out;
}

}  // namespace
