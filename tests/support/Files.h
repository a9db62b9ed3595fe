// read_file: the whole text of a file the programs under test wrote, for the tests that look into it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace qxtest {

// The file's text; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace qxtest
