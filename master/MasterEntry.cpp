// The master program's entry: the fork that leaves the caller waiting for the start-up, then the process object.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log/Log.h"
#include "log/Printer.h"
#include "master/Master.h"
#include "master/MasterEntry.h"

namespace {

// The waiting parent: 0 once the child reports a good start, else the
// child's own outcome (its exit status, or 128 + the signal that ended it).
[[noreturn]] void wait_for_start(int read_fd, pid_t child) {
    char byte = 0;
    ssize_t n;
    do {
        n = ::read(read_fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1 && byte == 'R') ::_exit(0);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) ::_exit(1);
    }
    if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) ::_exit(128 + WTERMSIG(status));
    ::_exit(1);
}

}   // namespace

void master_program(int argc, char** argv) {
    const char* base = argv[0] ? std::strrchr(argv[0], '/') : nullptr;
    set_dprintf_command(base ? base + 1 : (argv[0] ? argv[0] : "Quorx_master"));
    auto* early = new Printer(std::make_unique<PrinterToStderr>(), D_ALWAYS);
    Printer::setDefPrinter(early);
    quietmode = 0;
    if (argc > 1 && std::strncmp(argv[1], "-f", 2) == 0) {
        Master::background = 0;
    } else if (Master::background == 1 && ::getppid() != 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
        pid_t pid = ::fork();
        if (pid < 0) {
            dprintfx(D_CATALOG | 0x1, 0, 28, 107, "%1$s: 2539-477 Cannot fork child process. errno = %2$d\n",
                     dprintf_command(), errno);
            ::_exit(1);
        }
        if (pid > 0) {
            if (fds[1] >= 0) ::close(fds[1]);
            wait_for_start(fds[0], pid);
        }
        if (fds[0] >= 0) ::close(fds[0]);
        Master::startup_report_fd = fds[1];
    }
    auto* master = new Master(1);
    int status = master->main(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    Printer::dumpLogsToFile();
    // Threads of the framework may still log: the process ends without
    // running destructors under them.
    ::_exit(status);
}
