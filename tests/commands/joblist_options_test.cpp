// The job-list commands' words: options, operands, checks, the request they make and how they report its result.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/HostName.h"
#include "config/ConfigBuilder.h"
#include "config/QxConfig.h"
#include "support/JobList.h"

namespace {

// Scripted services: the configuration of the case, the invoking user, and
// a request that is printed instead of sent.
class Scripted : public JobListServices {
public:
    // Owns the configuration that config() hands out as a bare pointer. Left null, it plays a
    // cluster whose configuration could not be obtained, which differs from an empty
    // configuration.
    std::shared_ptr<const ClusterConfig> cfg;
    bool admin = false;
    bool local_cluster = false;
    // What send() returns. The cases use 1 for a request that went out, 0 for one that could not
    // be sent and -1 for one the central manager refused.
    int result = 1;
    // What acted() reports. It starts at 1 so that a case that sets only the result looks like a
    // command that changed something and ends with the plain success message.
    int acted_on = 1;
    std::vector<std::string> missed_ids;

    void make_process(CommandFrame&) override {}
    int acted() override { return acted_on; }
    std::vector<std::string> missed() override { return missed_ids; }
    const ClusterConfig* config() override { return cfg.get(); }
    std::string user_name() override { return "bob"; }
    std::string host_name() override { return "here"; }
    bool is_administrator() override { return admin; }
    bool is_local_cluster(const char*) override { return local_cluster; }
    // Runs in the child process, where the parent cannot look at the request object. Printing it
    // on standard output puts it in the same pipe as the command's messages, so a case can check
    // both and their order.
    int send(const JobListRequest& r) override {
        // The size test leaves out the comma before the first word, because the text is then just
        // the bracket. So alice and carol give [alice,carol], and an empty list gives [].
        auto list = [](const std::vector<std::string>& v) {
            std::string s = "[";
            for (const std::string& w : v) s += (s.size() > 1 ? "," : "") + w;
            return s + "]";
        };
        // The fields have a fixed order because the cases match pieces of this line as plain text,
        // such as "users=[alice] hosts=[here]". Cluster and force are added only when set, so a
        // request without them ends after the jobs.
        std::string line = "REQUEST " + std::to_string(joblist_transaction(r.command)) +
                           " type=" + std::to_string(r.type) + " value=" + std::to_string(r.value) +
                           " users=" + list(r.users) + " hosts=" + list(r.hosts) + " steps=" + list(r.steps) +
                           " jobs=" + list(r.jobs) + (r.cluster.empty() ? "" : " cluster=" + r.cluster) +
                           (r.force ? " force" : "") + "\n";
        std::fputs(line.c_str(), stdout);
        // Standard output is a pipe here and therefore buffered. Without the flush, a message
        // written to standard error after the request could come out ahead of it and fail a case
        // that expects REQUEST first.
        std::fflush(stdout);
        return result;
    }
};

std::shared_ptr<const ClusterConfig> config_of(const char* text) {
    // Holds each QxConfig until the test process ends, so the object a configuration was read from
    // outlives the case that uses it.
    static std::vector<std::unique_ptr<QxConfig>> keep;
    keep.push_back(std::make_unique<QxConfig>());
    // An empty text also has to be read with result 1: many cases pass "" for a configuration that
    // is present but sets nothing. A failure is recorded here without stopping the case.
    EXPECT_EQ(keep.back()->read_sources({ConfigSource::memory("cluster.cfg", string(text))}), 1);
    return keep.back()->config();
}

// Every host name gets the domain of the tests: no name server is asked.
bool lab_resolver(const char* name, string& full) {
    // nodeA becomes nodeA.lab. The added domain lets a case tell a resolved name from one passed
    // on as typed, as the remote cluster case does by expecting hosts=[nodeA].
    full = string(name) + ".lab";
    return true;
}

// A status of -1 means that no exit code was obtained: the pipe could not be made, or the child
// ended by a signal. No case expects -1, so a crash fails the status check.
struct Outcome {
    int status = -1;
    std::string out;
};

// Runs the command in a child process (it ends with exit) and collects its
// standard output and error.
Outcome run(JobListCommand command, const std::vector<std::string>& words, Scripted services) {
    // Indexed by the value of the command, so the order must stay that of the JobListCommand
    // enumerators. The name becomes argv[0].
    static const char* const kNames[] = {"qxcancel", "qxhold", "qxprio", "qxfavorjob", "qxfavoruser"};
    std::vector<std::string> args = {kNames[static_cast<int>(command)]};
    args.insert(args.end(), words.begin(), words.end());
    int fds[2];
    Outcome o;
    if (pipe(fds) != 0) return o;
    // The child inherits a copy of any unwritten stdio buffer. If test output were still pending
    // at the fork, the child could write it into the pipe and it would be taken for output of the
    // command.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Both streams share one pipe, so the parent sees their text in the order it was written
        // and one ordered search covers requests, messages and usage.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        // Set after the fork, so the replacement stays in the child and the test process keeps its
        // own resolver.
        set_host_resolver(lab_resolver);
        // The pointers refer to the strings in args, which must not change or grow from here on.
        // The closing null follows the convention of main and is not part of the count passed
        // below.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // This call has to end the process. If it came back, the child would go on into the
        // parent's half of the function and then into the remaining tests.
        joblist_main(command, static_cast<int>(args.size()), argv.data(), services);
    }
    // The parent must give up its own copy of the write end. While it is open, read() does not
    // report end of file, and the loop below would wait forever after the child has ended.
    close(fds[1]);
    char buf[4096];
    // The pipe is drained before waitpid(). In the opposite order, a child with more output than
    // the pipe holds would block in its write while the parent waited for it to end.
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) o.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return o;
}

// Rows fill the members by position, so a row that sets a late member must spell out those before
// it. The frequent tail false, 1, "", false, false reads: no administrator, result 1, empty
// configuration, not the local cluster, no request.
struct Case {
    const char* name;
    JobListCommand command;
    std::vector<std::string> words;
    int status;
    std::vector<std::string> out;   // each must appear, in this order
    bool admin = false;
    int result = 1;
    // Three settings are in use: this default, "" for a configuration without keywords, and
    // nullptr for no configuration at all.
    const char* config = "QUORX_ADMIN = admin\n";
    bool local_cluster = false;
    // True does not demand a request by itself. A row that expects one names part of the REQUEST
    // line among its texts.
    bool sends = true;              // false: no request may be made
};

// Copies the row into a fresh Scripted, runs the command once and compares exit status, texts and
// absence of a request. It uses only EXPECT checks, so a failing row does not hide the results of
// the rows after it.
void check(const Case& c) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.cfg = c.config ? config_of(c.config) : nullptr;
    s.admin = c.admin;
    s.result = c.result;
    s.local_cluster = c.local_cluster;
    Outcome o = run(c.command, c.words, s);
    EXPECT_EQ(o.status, c.status) << o.out;
    // Each search starts behind the previous hit, which is what enforces the order. A missing text
    // leaves the position alone, so the texts after it are still looked for and one gap is
    // reported once.
    size_t at = 0;
    for (const std::string& want : c.out) {
        size_t found = o.out.find(want, at);
        EXPECT_NE(found, std::string::npos) << "missing \"" << want << "\" in:\n" << o.out;
        if (found != std::string::npos) at = found + want.size();
    }
    if (!c.sends) {
        EXPECT_EQ(o.out.find("REQUEST"), std::string::npos) << o.out;
    }
}

// Just the start of each usage text. Matching a prefix proves that the usage was shown without
// tying the cases to the whole option list.
const std::string kCancelUsage = "qxcancel: Usage: qxcancel { -? | -H | -v | -f <hostlist> |";
const std::string kHoldUsage = "qxhold: Usage: qxhold {";
const std::string kPrioUsage = "qxprio: Usage: qxprio {";
const JobListCommand kCancel = JobListCommand::Cancel, kHold = JobListCommand::Hold, kPrio = JobListCommand::Prio,
                     kFavorjob = JobListCommand::Favorjob, kFavoruser = JobListCommand::Favoruser;

}  // namespace

TEST(JobListOptions, Qxcancel) {
    // Identifiers show the sorting into steps and jobs: 12.3 becomes the step here.12.3, 13 the
    // job here.13, and node1.lab.14 keeps its own host. Rows with a null configuration and an
    // early option show that -?, -H and -v are answered without one. For -X, a remote cluster with
    // users needs a host list, while the local cluster falls back to the local host.
    const Case kCases[] = {
        {"no arguments", kCancel, {}, 1, {kCancelUsage}, false, 1, "", false, false},
        {"-? wins before the configuration", kCancel, {"-u", "bob", "-?"}, 0, {kCancelUsage}, false, 1, nullptr,
         false, false},
        {"the first early option wins", kCancel, {"-v", "-?"}, 0, {"qxcancel         4.1.1.14"}, false, 1, nullptr,
         false, false},
        {"-H", kCancel, {"-H"}, 0, {kCancelUsage, "Options:", " -f hostlist"}, false, 1, nullptr, false, false},
        {"jobs and steps", kCancel, {"12.3", "13", "node1.lab.14"}, 0,
         {"REQUEST 39 type=0 value=0 users=[] hosts=[] steps=[here.12.3] jobs=[here.13,node1.lab.14]",
          "qxcancel: Cancel command has been sent to the central manager.\n"}},
        {"users: the host list is the local host", kCancel, {"-u", "alice", "carol"}, 0,
         {"users=[alice,carol] hosts=[here]"}},
        {"hosts: the user list is the invoking user", kCancel, {"-h", "nodeA"}, 0, {"users=[bob] hosts=[nodeA.lab]"}},
        {"a job id after a host list", kCancel, {"-h", "nodeA", "-q", "12.3"}, 1,
         {"qxcancel: 2512-019 Job ids must not be specified when host or user names are also specified.\n"}, false, 1,
         "", false, false},
        {"an identifier that is none", kCancel, {"x.y"}, 1, {"2512-232"}, false, 1, "", false, false},
        {"-o is refused", kCancel, {"-o", "x", "12"}, 1, {kCancelUsage}, false, 1, "", false, false},
        {"an undeclared letter", kCancel, {"-z", "12"}, 1, {kCancelUsage}, false, 1, "", false, false},
        {"nothing to cancel", kCancel, {"-q"}, 1,
         {"qxcancel: 2512-282 A userlist, hostlist or joblist must be specified.\n", kCancelUsage}, false, 1, "",
         false, false},
        {"a remote cluster with users and no hosts", kCancel, {"-X", "other", "-u", "alice"}, 1,
         {"qxcancel: The hostlist must be specified when the cluster name and the userlist are specified.\n",
          kCancelUsage},
         false, 1, "", false, false},
        {"the local cluster with users and no hosts", kCancel, {"-X", "mine", "-u", "alice"}, 0,
         {"users=[alice] hosts=[here] steps=[] jobs=[] cluster=mine"}, false, 1, "", true},
        {"a remote cluster keeps the typed host names", kCancel, {"-X", "other", "-h", "nodeA"}, 0,
         {"hosts=[nodeA]", "cluster=other"}},
        {"-X all", kCancel, {"-X", "all", "12"}, 1,
         {"qxcancel: The reserved word \"all\" is not a valid value for -X for this command.\n", kCancelUsage}, false,
         1, "", false, false},
        {"-X without a cluster", kCancel, {"-X"}, 1,
         {"qxcancel: 2512-284 The cluster must be provided for -X for this command.\n"}, false, 1, "", false, false},
        {"-f by a user", kCancel, {"-f", "nodeA"}, 1,
         {"qxcancel -f: 2512-025 Only the Quorix administrator is permitted to issue this command.\n"}, false, 1, "",
         false, false},
        {"-f by an administrator", kCancel, {"-f", "nodeA"}, 0,
         {"hosts=[nodeA.lab]", "force", "qxcancel -f: Cancel command has been sent"}, true},
        {"-f refused by the central manager", kCancel, {"-f", "nodeA"}, 1,
         {"qxcancel -f: 2512-025", "qxcancel -f: 2512-283"}, true, -1},
        {"refused", kCancel, {"12"}, 1,
         {"qxcancel: You are not authorized to issue this command. Only the owner of the job or the Quorix "
          "administrator may issue the qxcancel command.\n",
          "qxcancel: 2512-283 Cancel command has not been sent to the central manager.\n"},
         false, -1},
        {"not sent", kCancel, {"12"}, 1, {"qxcancel: 2512-283"}, false, 0},
        {"without a configuration it goes on", kCancel, {"12"}, 0,
         {"qxcancel: 2512-023 Could not obtain configuration data.\n", "REQUEST 39"}, false, 1, nullptr},
    };
    for (const Case& c : kCases) check(c);
}

TEST(JobListOptions, QuietLeavesOutOnlyTheOutcome) {
    // Result 1 must end with status 0 and result 0 with status 1, so a script using -q can still
    // learn the outcome from the exit status.
    for (int result : {1, 0}) {
        SCOPED_TRACE(result);
        Scripted s;
        s.cfg = config_of("QUORX_ADMIN = admin\n");
        s.result = result;
        Outcome o = run(kCancel, {"-q", "12"}, s);
        EXPECT_EQ(o.status, result == 1 ? 0 : 1);
        // Looks for the message prefix with its colon. The printed request does not contain it, so
        // the REQUEST line may be present. Usage errors are another matter: the case "nothing to
        // cancel" still prints its message under -q.
        EXPECT_EQ(o.out.find("qxcancel:"), std::string::npos) << o.out;
    }
}

TEST(JobListOptions, Qxhold) {
    // Written in lower case here and in capitals below, so the two texts together also show that
    // the case of the value does not matter. Without the group keyword the command must stop
    // before it makes a request.
    const char* kKwsecNoGroup = "SEC_ENABLEMENT = kwsec\n";
    const char* kKwsec = "SEC_ENABLEMENT = KWSEC\nSEC_ADMIN_GROUP = qxadmins\n";
    // The type carries the kind of hold: 0 for a user hold, 1 for -s and 2 for -r. With both
    // options the last one counts, so -r -s gives 1 and -s -r gives 2. Unlike qxcancel, a host
    // list alone leaves the user list empty instead of filling in the invoking user.
    const Case kCases[] = {
        {"user hold", kHold, {"12"}, 0,
         {"REQUEST 40 type=0 value=0 users=[] hosts=[] steps=[] jobs=[here.12]",
          "qxhold: Hold command has been sent to the central manager.\n"}},
        {"release", kHold, {"-r", "12"}, 0, {"REQUEST 40 type=2"}},
        {"system hold by a user", kHold, {"-s", "12"}, 1,
         {"qxhold: 2512-229 Only a Quorix administrator is permitted to use the -s option of this command.\n"}, false,
         1, "", false, false},
        {"the later of -r and -s wins: -s", kHold, {"-r", "-s", "12"}, 0, {"REQUEST 40 type=1"}, true},
        {"the later of -r and -s wins: -r", kHold, {"-s", "-r", "12"}, 0, {"REQUEST 40 type=2"}, true},
        {"users: the host list is the local host", kHold, {"-u", "alice"}, 0, {"users=[alice] hosts=[here]"}},
        {"hosts: no user default", kHold, {"-h", "nodeA"}, 0, {"users=[] hosts=[nodeA.lab]"}},
        {"-f is not an option here", kHold, {"-f", "nodeA"}, 1, {kHoldUsage}, false, 1, "", false, false},
        {"nothing to hold", kHold, {"-q"}, 1, {"qxhold: 2512-282", kHoldUsage}, false, 1, "", false, false},
        {"a remote cluster with users and no hosts", kHold, {"-X", "other", "-u", "alice"}, 1,
         {"qxhold: The hostlist is not specified when the cluster name and the userlist are specified.\n"}, false, 1,
         "", false, false},
        {"refused", kHold, {"12"}, 1,
         {"qxhold: 2512-193 KWSEC is enabled for this Quorix cluster. Only members of the UNIX group qxadmins are "
          "permitted to issue this command.\n",
          "qxhold: 2512-231 Hold command has not been sent to the central manager.\n"},
         false, -1, kKwsec},
        {"a remote refusal is a failure", kHold, {"-X", "other", "12"}, 1, {"qxhold: 2512-231"}, false, -1},
        {"KWSEC without its group", kHold, {"12"}, 1,
         {"qxhold: 2512-191 KWSEC is enabled for this Quorix cluster. The SEC_ADMIN_GROUP keyword of the "
          "configuration file must be assigned a value.\n"},
         false, 1, kKwsecNoGroup, false, false},
        {"DCE without its group", kHold, {"12"}, 1, {"qxhold: 2512-191 DCE is enabled", "DCE_ADMIN_GROUP"}, false, 1,
         "DCE_ENABLEMENT = true\n", false, false},
        {"no configuration: no message", kHold, {"12"}, 0, {"REQUEST 40"}, false, 1, nullptr},
    };
    for (const Case& c : kCases) check(c);
}

TEST(JobListOptions, Qxprio) {
    // Type 0 carries an absolute priority and type 1 a signed adjustment: -p 50 gives value=50, +5
    // gives 5 and -7 gives -7. An adjustment too large for an int is held at 2147483647 rather
    // than wrapping. In contrast to qxcancel and qxhold, a missing configuration ends the command
    // with status 1 before a request is made.
    const Case kCases[] = {
        {"absolute", kPrio, {"-p", "50", "12"}, 0,
         {"REQUEST 38 type=0 value=50 users=[] hosts=[] steps=[] jobs=[here.12]",
          "qxprio: Priority command has been sent to the central manager.\n"}},
        {"raise", kPrio, {"+5", "12.1"}, 0, {"REQUEST 38 type=1 value=5", "steps=[here.12.1]"}},
        {"lower", kPrio, {"-q", "-7", "12"}, 0, {"REQUEST 38 type=1 value=-7"}},
        {"a large adjustment saturates", kPrio, {"+99999999999", "12"}, 0, {"type=1 value=2147483647"}},
        {"a blank after the sign", kPrio, {"+", "5", "12"}, 1,
         {"qxprio: 2512-244 Blank space is not allowed between + or - sign and priority adjustment "
          "specification.\n",
          kPrioUsage},
         false, 1, "", false, false},
        {"two priorities", kPrio, {"-p", "50", "+3", "12"}, 1, {kPrioUsage}, false, 1, "", false, false},
        {"a priority that is no number", kPrio, {"-p", "x", "12"}, 1, {kPrioUsage}, false, 1, "", false, false},
        {"-p without a value", kPrio, {"-p"}, 1, {kPrioUsage}, false, 1, "", false, false},
        {"no priority", kPrio, {"12"}, 1, {kPrioUsage}, false, 1, "", false, false},
        {"no jobs", kPrio, {"-p", "5"}, 1, {kPrioUsage}, false, 1, "", false, false},
        {"-o", kPrio, {"-o", "x", "-p", "5", "12"}, 1, {kPrioUsage}, false, 1, "", false, false},
        {"an unknown option", kPrio, {"-z", "-p", "5", "12"}, 1, {kPrioUsage}, false, 1, "", false, false},
        {"-X before an option", kPrio, {"-p", "5", "-X", "-q", "12"}, 1,
         {"qxprio: 2512-284 The cluster must be provided for -X for this command.\n", kPrioUsage}, false, 1, "",
         false, false},
        {"-X any", kPrio, {"-X", "any", "-p", "5", "12"}, 1,
         {"qxprio: The reserved word \"any\" is not a valid value for -X for this command.\n"}, false, 1, "", false,
         false},
        {"-X a cluster", kPrio, {"-X", "other", "-p", "5", "12"}, 0, {"cluster=other"}},
        {"the first word answers -v", kPrio, {"-vx"}, 0, {"qxprio           4.1.1.14"}, false, 1, nullptr, false,
         false},
        {"-? later in the words", kPrio, {"-p", "5", "-?"}, 0, {kPrioUsage}, false, 1, "", false, false},
        {"refused", kPrio, {"-p", "5", "12"}, 1,
         {"qxprio: You are not authorized to issue this command.", "the qxprio command.\n",
          "qxprio: 2512-243 Priority command has not been sent to the central manager.\n"},
         false, -1},
        {"no configuration", kPrio, {"-p", "5", "12"}, 1, {"qxprio: 2512-023 Could not obtain configuration data.\n"},
         false, 1, nullptr, false, false},
        {"a bad identifier", kPrio, {"-p", "5", "12", "x.y"}, 1, {"2512-232"}, false, 1, "", false, false},
    };
    for (const Case& c : kCases) check(c);
}

TEST(JobListOptions, QxfavorjobAndQxfavoruser) {
    const char* kKwsec = "SEC_ENABLEMENT = KWSEC\nSEC_ADMIN_GROUP = qxadmins\n";
    // For these two commands -u is a switch that turns type 0 into type 1, not the start of a user
    // list. A user who is no administrator is stopped locally, except under KWSEC: there the
    // request goes out and the refusal, result -1, comes back from the central manager.
    const Case kCases[] = {
        {"favour by an administrator, quietly", kFavorjob, {"-q", "12"}, 0,
         {"REQUEST 42 type=0 value=0 users=[] hosts=[] steps=[] jobs=[here.12]"}, true},
        {"unfavour", kFavorjob, {"-u", "12.0"}, 0,
         {"REQUEST 42 type=1", "qxfavorjob: Favorjob command has been sent to the central manager.\n"}, true},
        {"by a user", kFavorjob, {"12"}, 1,
         {"qxfavorjob: 2512-025 Only the Quorix administrator is permitted to issue this command.\n"}, false, 1, "",
         false, false},
        {"no jobs", kFavorjob, {}, 1, {"qxfavorjob: Usage: qxfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n"}, true, 1,
         "", false, false},
        {"KWSEC leaves the test to the central manager", kFavorjob, {"12"}, 1,
         {"REQUEST 42", "qxfavorjob: 2512-193 KWSEC is enabled", "qxfavorjob: 2512-220"}, false, -1, kKwsec},
        {"no configuration", kFavorjob, {"12"}, 1, {"qxfavorjob: 2512-023"}, true, 1, nullptr, false, false},
        {"favour users", kFavoruser, {"alice", "carol"}, 0,
         {"REQUEST 41 type=0 value=0 users=[alice,carol]",
          "qxfavoruser: Favoruser command has been sent to the central manager.\n"},
         true},
        {"unfavour a user", kFavoruser, {"-u", "alice"}, 0, {"REQUEST 41 type=1 value=0 users=[alice]"}, true},
        {"favour user refused", kFavoruser, {"alice"}, 1,
         {"qxfavoruser: 2512-193", "qxfavoruser: 2512-225 Favoruser command has not been sent"}, true, -1},
        {"no users", kFavoruser, {"-q"}, 1, {"qxfavoruser: Usage: qxfavoruser"}, true, 1, "", false, false},
    };
    for (const Case& c : kCases) check(c);
}

// A cancel or hold the central manager accepted but that changed nothing,
// or not all it named, names what it could not act on and exits 1.
TEST(JobListOptions, WhatWasNotActedOnIsNamed) {
    // Here the texts in says may appear in any order, unlike those of Case, and those in never
    // must be absent. The members result, acted and missed become the three answers of the
    // scripted services.
    struct Row {
        const char* name;
        JobListCommand command;
        int result, acted;
        std::vector<std::string> missed;
        int status;
        std::vector<std::string> says;
        std::vector<std::string> never;
    } rows[] = {
        {"all acted on", kCancel, 1, 2, {}, 0, {"Cancel command has been sent"}, {"2512-930", "2512-931"}},
        {"an unknown job", kCancel, 1, 0, {"here.lab.9"}, 1,
         {"qxcancel: 2512-930 Nothing was done to here.lab.9: there is no such job or step"}, {"has been sent"}},
        {"one of two", kHold, 1, 1, {"here.lab.9"}, 1, {"Hold command has been sent", "Nothing was done to here.lab.9"},
         {}},
        {"nothing by user", kHold, 1, 0, {}, 1, {"qxhold: 2512-931 No job step was acted on."}, {"has been sent"}},
        {"refused: the other user's step is named", kCancel, -1, -1, {"here.lab.7.0"}, 1,
         {"Nothing was done to here.lab.7.0", "Cancel command has not been sent"}, {"has been sent to"}},
    };
    // The exit status depends on more than the result. With result 1, two acted on and none
    // missed, it is 0; with one acted on and one missed, the success message still appears but the
    // status is 1; with nothing acted on and nothing missed, message 2512-931 takes its place.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Scripted s;
        s.cfg = config_of("QUORX_ADMIN = admin\n");
        s.result = r.result;
        s.acted_on = r.acted;
        s.missed_ids = r.missed;
        // The operand is here.1 in each row, while the expected messages name here.lab.9 or
        // here.lab.7.0. Those names can therefore come only from missed(), not from the command
        // line.
        Outcome o = run(r.command, {"here.1"}, s);
        EXPECT_EQ(o.status, r.status) << o.out;
        for (const std::string& want : r.says) EXPECT_NE(o.out.find(want), std::string::npos) << want << "\n" << o.out;
        for (const std::string& not_there : r.never)
            EXPECT_EQ(o.out.find(not_there), std::string::npos) << not_there << "\n" << o.out;
    }
}
