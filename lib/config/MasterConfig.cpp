// The master configuration file.
#include "config/MasterConfig.h"

#include <cstdlib>
#include <cstring>

#include "config/ConfigFile.h"
#include "config/ConfigValue.h"
#include "util/CString.h"

// Finds and reads the master file, turning its assignments into the fields that the accessors
// return. read lets ConfigFile parse the file, then checks and stores the assignments one by one,
// collecting problems in a local status so that a single pass reports them all. Raw values also go
// into a map under lower-case keys, which value searches.
string MasterConfig::path_from_environment() {
    const char* env = getenv("QUORX_CONFIG");
    return env && *env ? string(env) : string(kDefaultPath);
}

bool MasterConfig::read(const char* path, MasterConfig& out, ConfigStatus& status) {
    ConfigStatus local;
    ConfigFile f;
    if (!ConfigFile::read(path, f, local)) {
        status.merge(local);
        return false;
    }
    for (const ConfigStanzaBlock& b : f.stanzas)
        local.add(b.file, b.line, b.name, string("the master configuration file holds no stanzas"));

    // Filled aside and moved into out only when no problem was found, so a failed read leaves the
    // caller's object unchanged.
    MasterConfig m;
    m.path_ = path;
    string dir;
    const char* slash = strrchr(path, '/');
    // Keeps the slash: "/etc/Quorx.cfg" gives "/etc/". A path without a slash gives an empty dir,
    // and relative names then stay as written.
    if (slash) dir = string(path, static_cast<int>(slash - path) + 1);
    for (const ConfigAssignment& a : f.globals) {
        if (!a.subscript.empty()) {
            local.add(a.file, a.line, a.keyword, string("takes no subscript"));
            continue;
        }
        string key(a.keyword);
        key.to_lower();
        m.values_[key] = a.value;
        if (key == "quorxconfig") {
            // A repeated key replaces the earlier list instead of adding to it, and the recorded
            // line follows the last one.
            m.config_files_.clear();
            for (const string& w : split_config_words(a.value.c_str()))
                m.config_files_.push_back(w[0] == '/' || dir.empty() ? w : dir + w);
            m.config_files_line_ = a.line;
        } else if (key == "quorxconfighosts") {
            m.config_hosts_ = split_config_words(a.value.c_str());
        } else if (key == "quorxdb") {
            // Only database_ turns "none" into an empty string; value() still returns the word as
            // written.
            m.database_ = strcasecmpx(a.value.c_str(), "none") == 0 ? string() : a.value;
        } else if (key == "quorxuserid" || key == "quorxgroupid") {
            if (a.value.empty()) {
                local.add(a.file, a.line, a.keyword, string("the value is empty"));
                continue;
            }
            (key == "quorxuserid" ? m.userid_ : m.groupid_) = a.value;
        } else if (key == "quorxconfigshmkey") {
            if (!isint(a.value.c_str())) {
                local.add(a.file, a.line, a.keyword, string::format("\"%s\" is not an integer", a.value.c_str()));
                continue;
            }
            m.shm_key_ = atoix(a.value.c_str());
            // The flag tells a configured key of 0 from no key at all.
            m.has_shm_key_ = true;
        }
    }
    if (!local.ok()) {
        status.merge(local);
        return false;
    }
    out = std::move(m);
    return true;
}

bool MasterConfig::value(const char* key, string& out) const {
    string k(key ? key : "");
    k.to_lower();
    auto it = values_.find(k);
    if (it == values_.end()) return false;
    out = it->second;
    return true;
}
