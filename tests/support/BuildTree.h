// build_dir: the build tree a test or benchmark program runs from, to find the other programs built there.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>

namespace qxtest {

// The folder `depth` levels above this program: 2 for <build>/bench/<name>,
// 3 for <build>/tests/<layer>/<name>; "." when the program's path is unknown.
inline std::string build_dir(int depth) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    for (int i = 0; i < depth; ++i) p = p.substr(0, p.rfind('/'));
    return p;
}

}  // namespace qxtest
