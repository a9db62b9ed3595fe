// BenchPrograms: the build tree's programs and a private credential service, for the benchmarks that run the real daemons.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/BuildTree.h"

namespace bench {

// The build tree: a benchmark runs as <build>/bench/<name>.
inline std::string build_dir() { return qxtest::build_dir(2); }

// A private credential service in `dir`, started by the checkout's script
// and stopped by its pid; the directory goes once the service has ended
// (it writes its seed file as it ends). Nothing starts without a directory.
class PrivateMunged {
public:
    PrivateMunged(const std::string& source_dir, std::string dir) : dir_(std::move(dir)) {
        if (dir_.empty()) return;
        const std::string cmd = source_dir + "/scripts/munged-start " + dir_;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[64] = "";
            if (std::fgets(buf, sizeof buf, p)) pid_ = std::atoi(buf);
            ::pclose(p);
        }
    }
    ~PrivateMunged() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        for (int i = 0; pid_ > 0 && i < 200 && ::kill(pid_, 0) == 0; ++i) ::usleep(10000);
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    PrivateMunged(const PrivateMunged&) = delete;
    PrivateMunged& operator=(const PrivateMunged&) = delete;

    std::string socket() const { return dir_ + "/munge.socket"; }
    bool up() const { return pid_ > 0; }

private:
    std::string dir_;
    int pid_ = -1;
};

}  // namespace bench
