// TempDir: a scratch directory for a test's files, removed with all it holds at the end of its scope.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace qxtest {

class TempDir {
public:
    // /tmp/qx-<name>-XXXXXX, readable by its owner only; dir() is empty when
    // none could be made.
    explicit TempDir(const std::string& name = "test") {
        std::string tmpl = "/tmp/qx-" + name + "-XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `text` to the file `name` in the directory; its path.
    std::string write(const char* name, const std::string& text) const {
        std::string path = this->path(name);
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        return path;
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace qxtest
