// Helper programs run without a shell.
#include "master/ProgramRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int run_program(const std::vector<std::string>& argv, const RunAsUser* as, int* status) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* name = as ? as->name.c_str() : nullptr;
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0 && null != 0) {
            ::dup2(null, 0);
            ::close(null);
        }
        if (as != nullptr && ::geteuid() == 0) {
            if (::initgroups(name, as->gid) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) ::_exit(126);
        }
        ::execv(args[0], args.data());
        const char* msg = "cannot execute ";
        (void)!::write(2, msg, std::strlen(msg));
        (void)!::write(2, args[0], std::strlen(args[0]));
        (void)!::write(2, "\n", 1);
        ::_exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (status) *status = st;
    return 0;
}
