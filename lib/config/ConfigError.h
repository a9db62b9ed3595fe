// Errors found while reading configuration files, and the status of a load.
#pragma once

#include <vector>

#include "util/String.h"

// One problem: where it is (file and line; line 0 for the file as a whole),
// which keyword, stanza or field it concerns, and what is wrong.
struct ConfigError {
    string file;
    int line = 0;
    string keyword;
    string message;

    // "cluster.cfg:12: MAX_TOP_DOGS: \"many\" is not an integer"; parts that
    // are empty are left out.
    string text() const;
};

// What a load answers: ok, or the problems found (at most kMaxErrors; the
// list then ends with a line saying that more were left out).
class ConfigStatus {
public:
    static constexpr int kMaxErrors = 50;

    bool ok() const { return errors_.empty(); }
    explicit operator bool() const { return ok(); }
    const std::vector<ConfigError>& errors() const { return errors_; }
    // The first problem's text, or "" when ok.
    string first() const;
    // Every problem's text, one per line.
    string text() const;

    void add(const string& file, int line, const string& keyword, const string& message);
    void add(ConfigError e);
    void merge(const ConfigStatus& o);

private:
    std::vector<ConfigError> errors_;
    bool truncated_ = false;
};
