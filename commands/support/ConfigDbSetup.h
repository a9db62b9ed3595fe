// qxconfig's helpers: the master configuration file's rewrite and roll-back, the change words, the topology file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace configdb {

// The master configuration file as qxconfig -i changes it: the text first
// read is kept so that a failure puts it back byte for byte; every write is
// a new file renamed over the old one, with the file's mode.
class MasterFile {
public:
    explicit MasterFile(std::string path) : path_(std::move(path)) {}

    const std::string& path() const { return path_; }
    bool exists() const;
    // The file's mode, kept for the end (0644 for a new file); false when it
    // exists but its status cannot be read.
    bool keep_mode();
    // A key's value, without regard to case ("" when absent).
    bool value(const char* key, std::string& out) const;

    // Makes the file with `text` (it did not exist).
    bool create(const std::string& text);
    // "QuorxDB = dsn" as the last line, earlier lines naming the key
    // commented out; nothing when it already names `dsn`.
    bool point_at(const std::string& dsn);
    // Every line naming QuorxConfig (not QuorxConfigShmKey) commented out.
    bool comment_out_config();
    // The first text, written back, and the kept mode; a file that did not
    // exist before is removed.
    void roll_back();
    void restore_mode() const;

private:
    bool read(std::string& text) const;
    bool write(const std::string& text) const;
    bool rewrite(bool (*comment)(const std::string& lower), const std::string& tail);

    std::string path_;
    mode_t mode_ = 0644;
    bool saved_ = false;
    bool created_ = false;
    std::string saved_text_;
};

// The -c words as "keyword=value" items (a value may hold blanks and the
// comparisons !=, ==, >=, <=); false when they do not split.
bool strings_convert(const std::vector<std::string>& words, std::vector<std::string>& items);

// Converts a cluster topology file: its qx-config and qx-setup stanzas into
// `config_file`, its qx-regions stanzas into `admin_file`; the number of
// stanzas converted (0 when the file cannot be read). Prints 2512-409 when
// the administration file cannot be opened.
int gen_tmp_configs(const char* topology, const char* config_file, const char* admin_file);

// The data source name of a cfgloc file ("DSN = name" or the name alone on
// its first line that is no comment); "" when there is none.
std::string get_dsn(const char* cfgloc);

}  // namespace configdb
