// The master file's rewrite, the change words' split and the topology conversion of qxconfig.
#include "support/ConfigDbSetup.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "api/CatalogMessage.h"
#include "support/ConfigDbMessages.h"

namespace configdb {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool blank_or_comment(const std::string& line) {
    const size_t at = line.find_first_not_of(" \t\r");
    return at == std::string::npos || line[at] == '#';
}

bool names_db(const std::string& l) { return l.find("quorxdb") != std::string::npos; }
bool names_config(const std::string& l) {
    return l.find("quorxconfig") != std::string::npos && l.find("quorxconfigshmkey") == std::string::npos;
}

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return std::string();
    return s.substr(a, s.find_last_not_of(" \t\r") - a + 1);
}

}  // namespace

bool MasterFile::exists() const { return ::access(path_.c_str(), F_OK) == 0; }

bool MasterFile::keep_mode() {
    struct stat st {};
    if (!exists()) {
        mode_ = 0644;
        return true;
    }
    if (::stat(path_.c_str(), &st) != 0) return false;
    mode_ = st.st_mode & 07777;
    return true;
}

bool MasterFile::read(std::string& text) const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

bool MasterFile::write(const std::string& text) const {
    const std::string tmp = path_ + ".qxconfig.XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode_) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(name.data(), path_.c_str()) == 0) return true;
    ::unlink(name.data());
    return false;
}

bool MasterFile::value(const char* key, std::string& out) const {
    std::string text;
    out.clear();
    if (!read(text)) return false;
    std::istringstream in(text);
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        if (blank_or_comment(line)) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || ::strcasecmp(trim(line.substr(0, eq)).c_str(), key) != 0) continue;
        out = trim(line.substr(eq + 1));
        found = true;
    }
    return found;
}

bool MasterFile::create(const std::string& text) {
    created_ = true;
    return write(text);
}

bool MasterFile::rewrite(bool (*comment)(const std::string&), const std::string& tail) {
    std::string text;
    if (!read(text)) return false;
    if (!saved_) {
        saved_text_ = text;
        saved_ = true;
    }
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!blank_or_comment(line) && comment(lower(line))) out += "#";
        out += line + "\n";
    }
    return write(out + tail);
}

bool MasterFile::point_at(const std::string& dsn) {
    std::string now;
    if (value("QuorxDB", now) && ::strcasecmp(now.c_str(), dsn.c_str()) == 0) return true;
    return rewrite(&names_db, "QuorxDB = " + dsn + "\n");
}

bool MasterFile::comment_out_config() { return rewrite(&names_config, ""); }

void MasterFile::roll_back() {
    if (created_) ::unlink(path_.c_str());
    else if (saved_) write(saved_text_);
    restore_mode();
}

void MasterFile::restore_mode() const {
    if (exists()) ::chmod(path_.c_str(), mode_);
}

bool strings_convert(const std::vector<std::string>& words, std::vector<std::string>& items) {
    items.clear();
    std::string t;
    for (const std::string& w : words) t += w + " ";
    if (t.empty()) return false;
    std::vector<bool> cut(t.size(), false);
    bool sep = false, key = false, dangling = false;
    for (size_t j = t.size(); j-- > 0;) {
        const char c = t[j];
        if (c == '=') {
            if (j == 0) return false;
            const char p = t[j - 1];
            if (p == '!' || p == '=' || p == '>' || p == '<') {
                if (sep) return false;
                dangling = true;
                --j;
                continue;
            }
            if (sep) {
                if (!key) return false;
                cut[j] = true;
                key = false;
            }
            sep = true;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            if (sep) {
                key = true;
                dangling = false;
            } else {
                dangling = true;
            }
        } else if (key) {
            cut[j] = true;
            sep = key = false;
        }
    }
    if (dangling) return false;
    std::string item;
    for (size_t j = 0; j < t.size(); ++j) {
        if (!cut[j]) {
            item += t[j];
            continue;
        }
        if (item.find('=') == std::string::npos) item += "=";
        items.push_back(item);
        item.clear();
    }
    if (!item.empty()) {
        if (item.find('=') == std::string::npos) item += "=";
        items.push_back(item);
    }
    return !items.empty();
}

int gen_tmp_configs(const char* topology, const char* config_file, const char* admin_file) {
    std::ifstream in(topology);
    if (!in) return 0;
    std::string config;
    int count = 0;
    enum { kNone, kConfig, kAdmin } in_stanza = kNone;
    std::ofstream admin;
    for (std::string line; std::getline(in, line);) {
        const bool label = !blank_or_comment(line) && line.find(':') != std::string::npos;
        if (!label) {
            if (in_stanza == kConfig) config += line + "\n";
            else if (in_stanza == kAdmin) admin << line << "\n";
            continue;
        }
        const size_t a = line.find_first_not_of(" \t");
        size_t b = a;
        while (b < line.size() && line[b] != ':' && !std::isspace(static_cast<unsigned char>(line[b]))) ++b;
        const std::string name = line.substr(a, b - a);
        const std::string rest = b < line.size() ? line.substr(b + 1) : std::string();
        if (::strcasecmp(name.c_str(), "qx-config") == 0 || ::strcasecmp(name.c_str(), "qx-setup") == 0) {
            config += "# Automatically generated from stanza " + name + " of file " + topology + ".\n# " + name + ":\n";
            if (!rest.empty()) config += rest + "\n";
            if (::strcasecmp(name.c_str(), "qx-config") == 0) ++count;
            in_stanza = kConfig;
        } else if (::strcasecmp(name.c_str(), "qx-regions") == 0) {
            if (!admin.is_open()) admin.open(admin_file, std::ios::app);
            if (!admin) {
                print_msg(configdbmsg::CannotCreate, "int gen_tmp_configs(const char*, const char*, const char*)",
                          admin_file);
                return count;
            }
            admin << "\n# Automatically generated from stanza " << name << " of file " << topology << ".\n"
                  << name << ": " << rest << "\n";
            ++count;
            in_stanza = kAdmin;
        } else {
            in_stanza = kNone;
        }
    }
    if (count > 1) config += std::string("ADMIN_FILE = ") + admin_file + "\n";
    std::ofstream(config_file, std::ios::app) << config;
    return count;
}

std::string get_dsn(const char* cfgloc) {
    std::ifstream in(cfgloc);
    for (std::string line; std::getline(in, line);) {
        if (blank_or_comment(line)) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return trim(line);
        if (::strcasecmp(trim(line.substr(0, eq)).c_str(), "DSN") == 0) return trim(line.substr(eq + 1));
        return std::string();
    }
    return std::string();
}

}  // namespace configdb
