// Configuration errors and load status.
#include "config/ConfigError.h"

// Renders errors as one-line text and gathers them in a capped list; the field-wise add and merge
// both go through the add that takes a ConfigError, which alone keeps the cap.
string ConfigError::text() const {
    string out;
    if (!file.empty()) {
        out += file;
        if (line > 0) out += string::format(":%d", line);
        out += ": ";
    }
    if (!keyword.empty()) {
        out += keyword;
        out += ": ";
    }
    out += message;
    return out;
}

string ConfigStatus::first() const { return errors_.empty() ? string() : errors_.front().text(); }

string ConfigStatus::text() const {
    string out;
    for (const ConfigError& e : errors_) {
        out += e.text();
        out += '\n';
    }
    return out;
}

void ConfigStatus::add(const string& file, int line, const string& keyword, const string& message) {
    ConfigError e;
    e.file = file;
    e.line = line;
    e.keyword = keyword;
    e.message = message;
    add(std::move(e));
}

void ConfigStatus::add(ConfigError e) {
    if (truncated_) return;
    // With 50 held, the 51st error is dropped and the notice takes its place, so the list stops at
    // 51 entries.
    if (static_cast<int>(errors_.size()) >= kMaxErrors) {
        truncated_ = true;
        ConfigError more;
        more.message = "further errors left out";
        errors_.push_back(std::move(more));
        return;
    }
    errors_.push_back(std::move(e));
}

void ConfigStatus::merge(const ConfigStatus& o) {
    // Adding one by one makes the cap span both lists; a notice already in `o` counts as an
    // ordinary error here.
    for (const ConfigError& e : o.errors_) add(e);
}
