// Running the built programs from the qxq tests: paths next to the test, a private directory, captured output.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/Ports.h"

namespace qxqtest {

// A program of the build tree, by its path below the build directory
// ("commands/qxq"); `override_env` names a variable that may point elsewhere.
inline std::string built_program(const char* below_build, const char* override_env = nullptr) {
    if (override_env)
        if (const char* p = getenv(override_env)) return p;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    // The test runs from <build>/tests/commands.
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../../" + below_build;
}

// A port nothing listens on, reserved for this test: one the system hands
// out and takes back can be another test's outgoing port before a daemon binds it.
inline int closed_port() { return qxtest::reserve_port(); }

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs `program` with `words` and the environment `env`, standard output
// and error into `out_file`, and waits for it.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& words,
                           std::vector<std::string> env, const std::string& out_file) {
    std::vector<std::string> args = {program.substr(program.rfind('/') + 1)};
    args.insert(args.end(), words.begin(), words.end());
    env.push_back("PATH=/usr/bin:/bin");
    if (const char* home = getenv("HOME")) env.push_back(std::string("HOME=") + home);
    auto pointers = [](std::vector<std::string>& v) {
        std::vector<char*> p;
        for (std::string& s : v) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    };
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    Outcome r;
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_text(out_file);
    return r;
}

}  // namespace qxqtest
