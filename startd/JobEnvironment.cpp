// The task process of a step: program or script, argument words, the user's environment.
#include "startd/JobEnvironment.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/ShellWords.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"

namespace job_environment {
namespace {

// The '=' must follow the name at once, so "HOMEDIR=/x" does not count as HOME. An entry "HOME="
// does count, and a step can thus keep a variable empty.
bool has_env(const std::vector<std::string>& env, const char* name) {
    size_t n = std::strlen(name);
    for (const std::string& e : env)
        if (e.size() > n && e.compare(0, n, name) == 0 && e[n] == '=') return true;
    return false;
}

void add_default(std::vector<std::string>& env, const char* name, const std::string& value) {
    if (!value.empty() && !has_env(env, name)) env.push_back(std::string(name) + "=" + value);
}

// Seconds to milliseconds, saturated; <= 0 stays "none".
int64_t limit_ms(int64_t seconds) {
    // A limit of 60 becomes 60000; 0 and negative values become -1. The test before the
    // multiplication keeps a huge limit from overflowing.
    if (seconds <= 0) return -1;
    return seconds > INT64_MAX / 1000 ? INT64_MAX : seconds * 1000;
}

// Who the task runs as: the job's user when the startd is root, else the startd's own user.
struct Account {
    bool found = false;
    std::string name, home, shell;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Looks up the account by name when root has a job user, else by the effective uid. The strings in
// the entry point into `buf`, so they are copied before it goes out of scope. `found` stays false
// both on an error and when there is no such entry.
Account account_of(const std::string& user) {
    Account a;
    struct passwd pw;
    struct passwd* got = nullptr;
    char buf[16384];
    const bool as_user = ::geteuid() == 0 && !user.empty();
    int rc = as_user ? getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &got)
                     : getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &got);
    if (rc != 0 || got == nullptr) return a;
    a.found = true;
    a.name = got->pw_name ? got->pw_name : "";
    a.home = got->pw_dir ? got->pw_dir : "";
    a.shell = got->pw_shell ? got->pw_shell : "";
    a.uid = got->pw_uid;
    a.gid = got->pw_gid;
    return a;
}

bool write_script(const std::string& path, const string& text, const Account& who, std::string& error) {
    ::unlink(path.c_str());   // one a crash left behind
    // With the old file unlinked, O_EXCL makes sure a new one is created: the text never goes into
    // a file or through a link that is already there.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        error = "cannot write the job's script " + path + ": " + std::strerror(errno);
        return false;
    }
    const char* p = text.c_str();
    size_t left = static_cast<size_t>(text.length());
    bool ok = true;
    while (ok && left > 0) {
        ssize_t w = ::write(fd, p, left);
        // A signal before any byte was written is no failure; a short write goes on from where it
        // stopped.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else p += w, left -= static_cast<size_t>(w);
    }
    // Only root can hand the file over, and it must: with mode 0700 the job's user could not read
    // a script that root owns.
    if (ok && ::geteuid() == 0 && who.found && ::fchown(fd, who.uid, who.gid) != 0) ok = false;
    // The message is made before close() and unlink(), which may change errno.
    if (!ok) error = "cannot write the job's script " + path + ": " + std::strerror(errno);
    ::close(fd);
    if (!ok) ::unlink(path.c_str());
    return ok;
}

}  // namespace

// Appends to the arguments and environment of `t`, so the caller passes a fresh one. A failed call
// may leave `t` partly filled, but leaves `script_path` empty.
bool build(Job& job, Step& step, const std::string& machine, const std::string& execute_dir, TaskSpec& t,
           std::string& script_path, std::string& error, bool& job_fault) {
    job_fault = false;
    script_path.clear();
    TaskVars* tv = nullptr;
    UiLink<Node>* nc = nullptr;
    // The step's first task of its first node decides what runs; a step with no node or task fails
    // the next check.
    if (Node* n = step.nodes.next(nc)) {
        UiLink<Task>* tc = nullptr;
        if (Task* task = n->tasks.next(tc)) tv = &task->task_vars;
    }
    if (tv == nullptr || tv->executable.empty()) {
        error = "the step names nothing to run";
        job_fault = true;
        return false;
    }
    std::vector<std::string> words;
    std::string why;
    if (!shell_words::split(tv->exec_args.c_str(), words, why)) {
        error = "the arguments cannot be split: " + why;
        job_fault = true;
        return false;
    }
    StepVars* v = step.stepVars();
    if (v != nullptr) {
        t.initial_dir = v->initial_dir.c_str();
        t.input = v->input_file.c_str();
        t.output = v->output_file.c_str();
        t.error = v->error_file.c_str();
        if (Vector<string>* env = v->env_ref.texts())
            for (int i = 0; i < env->size(); ++i) t.env.push_back((*env)[i].c_str());
        t.wall_clock_limit_ms = limit_ms(v->wall_clock_limit.hard);
    }
    if (job.credential != nullptr) t.user = job.credential->uname.c_str();
    // Without a credential t.user is empty, and the account is that of the startd's own user.
    const Account who = account_of(t.user);
    // job_fault stays false, as another machine may know the user. A startd that is not root goes
    // on without an account: HOME, USER and LOGNAME then get no default.
    if (!who.found && ::geteuid() == 0 && !t.user.empty()) {
        error = "the user " + t.user + " is not known on this machine";
        return false;
    }
    std::string shell = v != nullptr ? v->shell.c_str() : "";
    if (shell.empty()) shell = who.shell;
    if (shell.empty()) shell = "/bin/sh";

    // The step runs its job command file when task_exec is set and equals the executable.
    const bool script = !tv->task_exec.empty() && tv->task_exec == tv->executable;
    if (script) {
        if (job.jcf_text.empty()) {
            error = "the job carries no copy of its job command file";
            job_fault = true;
            return false;
        }
        // Step "h.7.0" on machine "n1" gets "h.7.0.n1.cmd"; the machine's name keeps apart the
        // copies of one step when machines share the directory.
        script_path = execute_dir + "/" + std::string(step.id.c_str()) + "." + machine + ".cmd";
        if (!write_script(script_path, job.jcf_text, who, error)) {
            // write_script() has left no file behind, so there is no path for the caller to
            // remove.
            script_path.clear();
            return false;
        }
        t.executable = shell;
        t.args.push_back(script_path);
    } else if (v != nullptr && (v->flags & (SV_DSTG_INBOUND | SV_DSTG_OUTBOUND)) != 0) {
        // A staging script need only be readable: the shell runs it, as it runs a job's script.
        t.executable = shell;
        t.args.push_back(tv->executable.c_str());
    } else {
        t.executable = tv->executable.c_str();
    }
    // The words come after the script's path, if there is one, so that the shell hands them to the
    // script as its parameters.
    t.args.insert(t.args.end(), words.begin(), words.end());

    add_default(t.env, "HOME", who.home);
    // The shell chosen above, not the account's, so that SHELL agrees with what runs the script.
    add_default(t.env, "SHELL", shell);
    add_default(t.env, "USER", who.name);
    add_default(t.env, "LOGNAME", who.name);
    add_default(t.env, "PATH", "/usr/local/bin:/usr/bin:/bin");
    t.env.push_back(std::string("QX_JOB_ID=") + job.id.c_str());
    t.env.push_back(std::string("QX_JOB_NAME=") + job.name.c_str());
    t.env.push_back(std::string("QX_STEP_ID=") + step.id.c_str());
    t.env.push_back(std::string("QX_STEP_NAME=") + step.name.c_str());
    t.env.push_back("QX_MACHINE=" + machine);
    return true;
}

void remove_script(const std::string& script_path) {
    // The path is empty for a step that needed no script file.
    if (!script_path.empty()) ::unlink(script_path.c_str());
}

}  // namespace job_environment
