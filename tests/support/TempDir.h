// TempDir: a scratch directory for a test's files, removed with them at the end of its scope.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qxtest {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/qxtestXXXXXX";
        const char* made = ::mkdtemp(tmpl);
        dir_ = made == nullptr ? "" : made;
    }
    ~TempDir() {
        for (const std::string& f : files_) ::unlink(f.c_str());
        ::rmdir(dir_.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `text` to the file `name` in the directory; its path.
    std::string write(const char* name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        files_.push_back(path);
        return path;
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> files_;
};

}  // namespace qxtest
