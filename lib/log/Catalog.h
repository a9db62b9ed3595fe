// The message catalogue: texts by (set, number), read from a catalogue file.
#pragma once

#include <map>
#include <string>
#include <utility>

// File form, one message per line: "<set> <number> <text>", where the text
// uses C escapes (\n, \t, \\, \"). Lines starting with '#' and blank lines
// are ignored. A later line for the same (set, number) replaces an earlier one.
class Catalog {
public:
    // Reads `path`; a file name without '/' is looked up in the directories
    // of QUORX_NLSPATH (colon-separated), then /usr/share/quorx.
    bool load(const char* path, std::string* error);
    const char* text(int set, int number) const;
    size_t size() const { return texts_.size(); }
    const std::string& product() const { return product_; }
    void set_product(const char* p) { product_ = p ? p : ""; }

    // Decodes the C escapes of one catalogue text.
    static std::string unescape(const std::string& raw);

private:
    std::map<std::pair<int, int>, std::string> texts_;
    std::string product_;
};
