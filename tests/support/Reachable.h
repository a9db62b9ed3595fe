// Programs another user can run: a checkout under a directory only its owner may enter (a home directory, mktemp -d) hides them.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace qxtest {

// True when a user who is neither owner nor group can run `path`.
inline bool others_can_run(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    for (std::string d = path.substr(0, path.rfind('/')); !d.empty(); d = d.substr(0, d.rfind('/')))
        if (::stat(d.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
    return true;
}

// `program` itself when others can run it, else a copy in `dir`/bin (mode
// 0755), which goes with `dir`.
inline std::string reachable_program(const std::string& program, const std::string& dir) {
    if (others_can_run(program)) return program;
    ::mkdir((dir + "/bin").c_str(), 0755);
    const std::string copy = dir + "/bin/" + program.substr(program.rfind('/') + 1);
    struct stat st {};
    if (::stat(copy.c_str(), &st) != 0) {
        std::ifstream in(program, std::ios::binary);
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
        ::chmod(copy.c_str(), 0755);
    }
    return copy;
}

}  // namespace qxtest
