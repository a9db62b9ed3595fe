// Forwarded user commands: the command line for the main cluster, run without a shell, and its outcome.
#include "cm/requests/ForwardedCommands.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "config/QxClusterConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "stream/Ref.h"

extern char** environ;

namespace {

// The forwarded command finds its cluster by its own -X; a route the
// negotiator's environment may carry must not steer it elsewhere.
bool routes_elsewhere(const char* entry) { return std::strncmp(entry, "QX_CLUSTER_LIST=", 16) == 0; }

int run_without_shell(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls are allowed in a threaded process.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (char** e = environ; e && *e; ++e)
        if (!routes_elsewhere(*e)) env.push_back(*e);
    env.push_back(nullptr);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int last_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return -1;
    }
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // The negotiator's sockets and files are not the command's.
        for (int fd = 3; fd < last_fd; ++fd) ::close(fd);
        ::execve(args[0], args.data(), env.data());
        _exit(127);
    }
    ::close(out[1]);
    // Read to the end, so that a command with much output never blocks.
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    ::close(out[0]);
    int st = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &st, 0);
    } while (w < 0 && errno == EINTR);
    if (w != pid) return -2;
    // execve failing leaves the child's own code; it never started.
    if (WIFEXITED(st) && WEXITSTATUS(st) == 127) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -2;
}

ForwardRunner g_runner = run_without_shell;

string release_directory() {
    if (!QxConfig::this_cluster) return string();
    auto cfg = QxConfig::this_cluster->snapshot();
    return cfg ? cfg->get_string("RELEASEDIR") : string();
}

}  // namespace

ForwardRunner set_forward_runner(ForwardRunner runner) {
    ForwardRunner old = g_runner;
    g_runner = runner ? runner : run_without_shell;
    return old;
}

bool process_scale_across_step(cmStep* step, const ForwardedCommand& c) {
    static const char* const fn = "bool process_scale_across_step(cmStep*, const ForwardedCommand&)";
    const string dir = release_directory();
    if (dir.empty()) {
        dprintfx(D_ALWAYS, 0, "RELEASEDIR is empty.\n");
        return false;
    }
    const char* id = step->id.c_str();
    QxCluster* cluster = QxCluster::thisCluster();
    Ref<QxMCluster> own, main;
    if (cluster && cluster->multicluster) {
        own = Ref<QxMCluster>::adopt(cluster->getMCluster(), fn);
        main = Ref<QxMCluster>::adopt(cluster->getMainCluster(), fn);
    }
    dprintfx(D_QUEUES, 0, "SA: %s scale across step %s.\n", c.command, id);
    // The main cluster decides itself: a copy there has nobody to go to.
    if (!own || !main || main.get() == own.get()) {
        dprintfx(D_ALWAYS, 0, "SA: %s of scale across step %s by %s is not forwarded: there is no main cluster to "
                              "take it.\n",
                 c.command, id, c.requester);
        return false;
    }
    dprintfx(D_QUEUES, 0,
             "SA: This is not the main cluster. will forward this command for scale across step %s to the main "
             "cluster %s. \n",
             id, main->name.c_str());
    std::vector<std::string> argv = {std::string(dir.c_str()) + "/bin/" + c.command};
    if (c.option) argv.emplace_back(c.option);
    argv.insert(argv.end(), {"-X", main->name.c_str(), id});
    std::string line;
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    dprintfx(D_ALWAYS, 0, "SA: Generated cmd is %s\n", line.c_str());
    // The command runs as this negotiator's user: the requester is named here.
    dprintfx(D_ALWAYS, 0, "SA: %s of scale across step %s is forwarded to the main cluster %s for user %s.\n",
             c.command, id, main->name.c_str(), c.requester);
    const int rc = g_runner(argv);
    if (rc == -1) {
        dprintfx(D_ALWAYS, 0, "SA: popen() error! Error in starting the child %s process.\n", c.command);
        return false;
    }
    if (rc != 0) {
        dprintfx(D_ALWAYS, 0, "SA: %s command has not been sent to the main central manager.\n", c.command);
        return false;
    }
    return true;
}

void forward_distributed_copies(StepRefList& steps, const ForwardedCommand& c) {
    static const char* const fn = "void forward_distributed_copies(StepRefList&, const ForwardedCommand&)";
    bool any = false;
    for (cmStep* s : steps) any = any || (s && cmstep::is_distributed(s));
    if (!any) return;
    StepRefList kept;
    for (int i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        if (s == nullptr) continue;
        if (cmstep::is_distributed(s) && !process_scale_across_step(s, c))
            steps.give_back(i, fn);
        else
            kept.push(steps.take(i));
    }
    steps.clear();
    steps.swap(kept);
}
