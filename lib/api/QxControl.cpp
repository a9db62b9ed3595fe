// The daemon-control command object: the administrator check, the class check, the machines and the programs.
#include "api/QxControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/ApiProcess.h"
#include "api/CatalogMessage.h"
#include "api/CommandGlobals.h"
#include "api/HostName.h"
#include "api/QxError.h"
#include "api/QxRequest.h"
#include "config/ClusterConfig.h"
#include "config/MasterConfig.h"
#include "config/RegisteredHosts.h"
#include "config/Stanza.h"
#include "job/Machine.h"
#include "job/cluster/CtlParms.h"
#include "stream/AnswerCodes.h"
#include "stream/TransactionNumbers.h"
#include "util/CString.h"

namespace {

// Implements the checks and actions behind daemon control. The constructor obtains the process
// object, and the other methods reach the configuration through config(), which is null when there
// is none, so they test for that first. Requests go out through sendTransaction, which leaves the
// daemon's verdict in reply_ for replyStatus(). The free functions at the end start helper
// programs and build text for a shell.
constexpr CatalogMessage kClassUnknown{8, 901, "%1$s: The class %2$s is not configured in this cluster.\n"};
constexpr CatalogMessage kClassNotOn{8, 902, "%1$s: The class %2$s is not configured on machine %3$s.\n"};

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// "/a/b" gives "/a", "/a" gives "/" (the root slash is kept), and a bare "a" gives ".".
std::string dir_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool offers(const Stanza& machine, const char* class_name) {
    for (const ClassCount& c : machine.value("class").as_class_counts())
        if (c.name == class_name) return true;
    return false;
}

}  // namespace

QxControlCommand::QxControlCommand(const char* program, bool with_machines) {
    (void)program;
    process_ = ApiProcess::create(with_machines ? ApiProcess::kWholeConfiguration : 1);
    if (const ClusterConfig* cfg = config()) master_ = cfg->get_string("MASTER");
}

const ClusterConfig* QxControlCommand::config() const { return process_ ? process_->theConfig() : nullptr; }

int QxControlCommand::verifyConfig() {
    const ClusterConfig* cfg = config();
    if (cfg == nullptr) return -1;
    if (cfg->administrators().empty()) return -2;
    // Tested before the administrator list is searched, so a missing master program gives -8
    // whoever asks. A configuration that names no master skips the test.
    if (!master_.empty() && !exists(master_.c_str())) {
        missing_ = master_;
        return -8;
    }
    const char* me = process_->getProcessUidName();
    for (const string& a : cfg->administrators())
        if (a == me) return 0;
    return -3;
}

int QxControlCommand::verifyClasses(const CtlParms& parms, int which, char** hosts) {
    (void)which;   // the hosts say where to look
    const ClusterConfig* cfg = config();
    if (cfg == nullptr) return -1;
    // Stops at the first class that fails, so at most one message is printed. An empty class list
    // passes.
    for (int i = 0; i < parms.classes.size(); ++i) {
        const string& c = parms.classes[i];
        if (!cfg->find_stanza(c.c_str(), StanzaKind::Class)) {
            print_msg(kClassUnknown, MyName, c.c_str());
            return -1;
        }
        for (char** h = hosts; h && *h; ++h) {
            StanzaRef m = cfg->find_stanza(*h, StanzaKind::Machine);
            if (!m || !offers(*m, c.c_str())) {
                print_msg(kClassNotOn, MyName, c.c_str(), *h);
                return -2;
            }
        }
    }
    return 1;
}

int QxControlCommand::sendTransaction(CtlParms& parms, DaemonKind daemon, const char* host) {
    int answer = 0;
    QxError* error = nullptr;
    const int rc = qx_daemon_request(kControl, parms, host, daemon, &answer, &error);
    // The error's text is dropped here; the caller learns of a failed request only from the 0
    // returned and a reply status of -1.
    delete error;
    if (rc != 0) {
        reply_ = -1;
        return 0;
    }
    // Other negative answers are kept as they are and anything from 0 up becomes 0: -7 stays -7, 5
    // becomes 0.
    reply_ = answer == kControlNotAdministrator ? -3 : (answer < 0 ? answer : 0);
    return 1;
}

void QxControlCommand::getClusterMachineNames(std::vector<string>& names, int own_daemons) const {
    names.clear();
    const ClusterConfig* cfg = config();
    if (cfg == nullptr) return;
    for (const string& n : cfg->stanza_names(StanzaKind::Machine)) {
        if (n == "default") continue;
        if (own_daemons) {
            StanzaRef m = cfg->find_stanza(n.c_str(), StanzaKind::Machine);
            const string host = m ? m->get_string("startd_host") : string();
            // A startd_host that is unset or names the machine itself keeps the machine in the
            // list.
            if (!host.empty() && host != n) continue;
        }
        names.push_back(n);
    }
}

int QxControlCommand::sourceFlags() const {
    const ClusterConfig* cfg = config();
    if (cfg == nullptr || !cfg->master()) return 0;
    const MasterConfig& m = *cfg->master();
    // The first source found wins, database before files before hosts, so the result is one flag
    // and not a combination.
    if (!m.database().empty()) return kDatabase;
    if (!m.config_files().empty()) return kFiles;
    return m.config_hosts().empty() ? 0 : kConfigHosts;
}

int QxControlCommand::getRegisteredHostNames(std::vector<string>& names, std::string& why) const {
    names.clear();
    if (sourceFlags() != kDatabase) {
        why = "this machine's configuration is not kept in a configuration database; the registered hosts are "
              "listed where it is";
        return -1;
    }
    std::vector<std::string> hosts;
    // sourceFlags() gives kDatabase only when config() and its master() are both non-null, so this
    // chain relies on the test above.
    if (!RegisteredHosts::host_names(config()->master()->database().c_str(), hosts, why)) return -1;
    for (const std::string& h : hosts) names.push_back(string(h.c_str()));
    return static_cast<int>(names.size());
}

string QxControlCommand::localName() const { return process_ ? process_->machineName() : local_host_name(); }

bool QxControlCommand::inMachineList(const char* host) const {
    const ClusterConfig* cfg = config();
    return cfg != nullptr && host != nullptr && cfg->find_stanza(host, StanzaKind::Machine);
}

void QxControlCommand::expireMachine(const char* host) const {
    static const char* label = "void QxControlCommand::expireMachine(const char*) const";
    Machine* m = Machine::get_machine(host);
    if (m == nullptr) return;
    m->set_config_count(0);
    // Gives back the reference get_machine handed out, under this method's label.
    m->rel_ref(label);
}

std::string QxControlCommand::programPath(const char* fixed) const {
    if (exists(fixed)) return fixed;
    const std::string name = base_of(fixed);
    std::vector<std::string> places;
    if (const ClusterConfig* cfg = config(); cfg && !cfg->get_string("BIN").empty())
        places.push_back(cfg->get_string("BIN").c_str());
    // For a master of "/q/bin/m" this adds "/q/bin" and then "/q/configurator".
    if (!master_.empty()) {
        const std::string dir = dir_of(master_.c_str());
        places.push_back(dir);
        places.push_back(dir_of(dir) + "/configurator");
    }
    for (const std::string& p : places)
        if (exists(p + "/" + name)) return p + "/" + name;
    // Nothing was found, so the fixed path comes back although it does not exist; a result is no
    // proof that the program is there.
    return fixed;
}

int qx_run_program(const std::vector<std::string>& argv, bool close_descriptors) {
    if (argv.empty()) return -1;
    // The child tells of a failed exec through this pipe; a good exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    std::vector<char*> args;
    // The pointers lead into argv's own strings, which must stay unchanged until the child has
    // called execv.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // The report pipe is spared, or a failed exec could not be told to the parent.
        if (close_descriptors)
            for (int fd = 3; fd < 256; ++fd)
                if (fd != report[1]) ::close(fd);
        ::execv(args[0], args.data());
        // Saved at once, since write may change errno.
        const int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int e = 0;
    ssize_t n;
    // Blocks until the child execs or fails. Close-on-exec then ends the pipe and read gives 0,
    // which works only because the parent has closed its own write end; a failed exec delivers a
    // whole int instead.
    while ((n = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    int status = 0;
    // Waits after a failed exec too, so that the child does not stay a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The status is in waitpid's raw form: an exit code of 3 arrives as 768, so callers need
    // WIFEXITED and WEXITSTATUS.
    return n == static_cast<ssize_t>(sizeof e) ? -1 : status;
}

std::string qx_shell_quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'. An empty word gives ''.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string qx_shell_assignment(const std::string& name, const std::string& value) {
    std::string out = name + "=\"";
    for (char c : value) {
        // These four stay special inside double quotes, so a$b is written as a\$b. The name is
        // copied as given and must already be a valid variable name.
        if (c == '"' || c == '$' || c == '`' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
