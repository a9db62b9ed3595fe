// Golden-file comparison for listings and dumps; QX_REGEN_GOLDEN=1 rewrites the files, to be reviewed like code.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace qxtest {

// Compares `text` byte for byte with the file at `path`.
inline void expect_golden(const std::string& path, const std::string& text) {
    if (const char* r = std::getenv("QX_REGEN_GOLDEN"); r && *r == '1') {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "no golden file " << path << " (QX_REGEN_GOLDEN=1 writes it)";
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), text) << "golden file " << path;
}

}  // namespace qxtest
