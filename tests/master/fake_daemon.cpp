// A stand-in daemon for the master's tests: logs its argument vector and pid, then exits or runs as its mode file says.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>

// The directory: QX_FAKE_DIR, else the value after "-c". Appends to DIR/events:
//   "<argv0> start pid=<pid> ppid=<ppid> args=<argv1>|<argv2>|..."
//   "<argv0> env PATH=<PATH or ->"
//   "<argv0> env CALLER_SETTING=<value>" when that variable reached it
//   "<argv0> term"             on SIGTERM, before exiting 0
//   "<argv0> hup"              on SIGHUP
// DIR/<argv0>.mode holds "exit N" (exit at once with N), "slowterm" (ends a
// second after SIGTERM), "late" (as a real daemon: signals keep their
// dispositions for two seconds, "<argv0> ready" is logged, and only then are
// they taken) or "run" (the default: wait for SIGTERM). With "-v" it prints a
// version line.
namespace {

std::string g_events;
std::string g_name;

void append(const std::string& line) {
    std::FILE* f = std::fopen(g_events.c_str(), "a");
    if (f == nullptr) return;
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

}   // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("QX_FAKE_DIR");
    for (int i = 1; dir == nullptr && i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-c") == 0) dir = argv[i + 1];
    if (dir == nullptr || argc < 1) return 2;
    g_events = std::string(dir) + "/events";
    g_name = argv[0];
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        std::printf("%s fake 1.0\n", g_name.c_str());
        return 0;
    }
    std::ifstream mode(std::string(dir) + "/" + g_name + ".mode");
    std::string word;
    mode >> word;
    if (word == "late") {
        append(g_name + " late pid=" + std::to_string(getpid()));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        append(g_name + " ready");
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);

    std::ostringstream line;
    line << g_name << " start pid=" << getpid() << " ppid=" << getppid() << " args=";
    for (int i = 1; i < argc; ++i) line << (i > 1 ? "|" : "") << argv[i];
    append(line.str());
    const char* path = std::getenv("PATH");
    append(g_name + " env PATH=" + (path ? path : "-"));
    if (const char* caller = std::getenv("CALLER_SETTING")) append(g_name + " env CALLER_SETTING=" + caller);

    int code = 0;
    if (word == "exit") {
        mode >> code;
        return code;
    }
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) {
            append(g_name + " hup");
            continue;
        }
        append(g_name + " term");
        if (word == "slowterm") std::this_thread::sleep_for(std::chrono::seconds(1));
        return 0;
    }
}
