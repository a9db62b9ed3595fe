// Message catalogue loading.
#include "log/Catalog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Directories come back in search order, with the built-in one last. Empty pieces are dropped, so
// "a::b" gives a, b and /usr/share/quorx; an empty one would make load() look in the root
// directory.
std::vector<std::string> search_dirs() {
    std::vector<std::string> dirs;
    if (const char* env = getenv("QUORX_NLSPATH")) {
        std::stringstream ss(env);
        std::string d;
        while (std::getline(ss, d, ':'))
            if (!d.empty()) dirs.push_back(d);
    }
    dirs.push_back("/usr/share/quorx");
    return dirs;
}

}  // namespace

std::string Catalog::unescape(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // A backslash that ends the text has nothing to escape and is kept as it is; this test
        // also keeps the read of the next character in range.
        if (c != '\\' || i + 1 == raw.size()) {
            out += c;
            continue;
        }
        char n = raw[++i];
        switch (n) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        // An unknown escape keeps its backslash, so \q stays as two characters.
        default: out += '\\'; out += n; break;
        }
    }
    return out;
}

bool Catalog::load(const char* path, std::string* error) {
    std::string file = path ? path : "";
    if (file.empty()) {
        if (error) *error = "no catalogue file named";
        return false;
    }
    std::ifstream in;
    // A name with a slash is opened as given and skips the search.
    if (file.find('/') == std::string::npos) {
        for (const std::string& d : search_dirs()) {
            in.open(d + "/" + file);
            if (in) break;
            in.clear();
        }
    } else {
        in.open(file);
    }
    if (!in) {
        if (error) *error = "cannot open catalogue " + file;
        return false;
    }
    // Lines are gathered in a local map and swapped in only after the whole file is read, so a
    // malformed line leaves the earlier texts in place.
    std::map<std::pair<int, int>, std::string> texts;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line[p] == '#') continue;
        char* end = nullptr;
        long set = strtol(line.c_str() + p, &end, 10);
        char* end2 = nullptr;
        long num = strtol(end, &end2, 10);
        // Refuses a line without two numbers or without a blank right after the second: "12 7"
        // alone fails, while "12 7 " gives an empty text.
        if (end == line.c_str() + p || end2 == end || (*end2 != ' ' && *end2 != '\t')) {
            if (error) *error = file + ":" + std::to_string(lineno) + ": expected <set> <number> <text>";
            return false;
        }
        // Only one blank is skipped, so further ones belong to the text: "12 7  Hi" stores " Hi"
        // under (12, 7).
        texts[{static_cast<int>(set), static_cast<int>(num)}] = unescape(std::string(end2 + 1));
    }
    texts_.swap(texts);
    return true;
}

// Null means there is no such message. The pointer refers to the stored string, so it must not be
// kept across a later successful load().
const char* Catalog::text(int set, int number) const {
    auto it = texts_.find({set, number});
    return it == texts_.end() ? nullptr : it->second.c_str();
}
