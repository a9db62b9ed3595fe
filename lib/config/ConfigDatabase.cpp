// Storing the parsed configuration files as rows, and reading, looking up and changing them.
#include "config/ConfigDatabase.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "config/ConfigSchema.h"
#include "config/KeywordTable.h"
#include "db/DBConnection.h"

struct ConfigDatabase::Rows {
    std::vector<ConfigFile> files;
};

namespace {

bool same(const string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

std::string to_std(const string& s) { return std::string(s.c_str()); }

// The value a stanza gives the field, if it sets it (the last setting wins).
const ConfigAssignment* field(const ConfigStanzaBlock& b, const std::string& keyword) {
    const ConfigAssignment* found = nullptr;
    for (const ConfigAssignment& a : b.fields)
        if (a.subscript.empty() && same(a.keyword, keyword)) found = &a;
    return found;
}

bool lists(const ConfigStanzaBlock& group, const std::string& host) {
    const ConfigAssignment* l = field(group, "machine_list");
    if (l == nullptr) return false;
    for (const string& w : split_config_words(l->value.c_str()))
        if (same(w, host)) return true;
    return false;
}

}  // namespace

std::string ConfigDatabase::text_of(const ConfigFile& f) {
    std::ostringstream out;
    auto line = [&](const ConfigAssignment& a, const char* indent) {
        out << indent << a.keyword.c_str();
        if (!a.subscript.empty()) out << "[" << a.subscript.c_str() << "]";
        out << " = " << a.value.c_str() << "\n";
    };
    for (const ConfigAssignment& a : f.globals) line(a, "");
    for (const ConfigStanzaBlock& b : f.stanzas) {
        out << b.name.c_str() << ": type = " << b.kind.c_str();
        if (!b.owner_class.empty()) out << ", class = " << b.owner_class.c_str();
        out << "\n";
        for (const ConfigAssignment& a : b.fields) line(a, "    ");
    }
    return out.str();
}

bool ConfigDatabase::create_tables(std::string& why, const char* only) {
    std::istringstream in(kConfigSchema);
    std::string statement, l;
    while (std::getline(in, l)) {
        if (l.rfind("--", 0) == 0) continue;
        statement += l + "\n";
        if (l.find(';') == std::string::npos) continue;
        const bool wanted = only == nullptr || statement.find(std::string(" ") + only + " (") != std::string::npos;
        if (wanted && !c_.exec(statement.substr(0, statement.rfind(';')))) {
            why = c_.error();
            return false;
        }
        statement.clear();
    }
    return true;
}

bool ConfigDatabase::has_tables() {
    return c_.query("SELECT name FROM quorx_cluster", {}, [](const DBConnection::Row&) {});
}

bool ConfigDatabase::store(const std::vector<ConfigFile>& files, std::string& why) {
    auto failed = [&] {
        why = c_.error();
        c_.rollback();
        return false;
    };
    if (!c_.begin()) return failed();
    if (!create_tables(why)) {
        c_.rollback();
        return false;
    }
    for (const char* t : {"quorx_cluster", "quorx_file", "quorx_stanza", "quorx_value"})
        if (!c_.exec(std::string("DELETE FROM ") + t)) return failed();
    if (!c_.exec("INSERT INTO quorx_cluster (name, schema_version) VALUES (?, ?)",
                 {"quorx", std::to_string(kSchemaVersion)}))
        return failed();
    for (size_t f = 0; f < files.size(); ++f) {
        const std::string no = std::to_string(f);
        if (!c_.exec("INSERT INTO quorx_file (file_no, name) VALUES (?, ?)", {no, to_std(files[f].name)}))
            return failed();
        int seq = 0;
        auto value = [&](const ConfigAssignment& a, int stanza) {
            return c_.exec(
                "INSERT INTO quorx_value (file_no, seq, stanza_seq, keyword, subscript, value) VALUES (?, ?, ?, ?, ?, ?)",
                {no, std::to_string(seq++), std::to_string(stanza), to_std(a.keyword), to_std(a.subscript),
                 to_std(a.value)});
        };
        for (const ConfigAssignment& a : files[f].globals)
            if (!value(a, -1)) return failed();
        for (size_t s = 0; s < files[f].stanzas.size(); ++s) {
            const ConfigStanzaBlock& b = files[f].stanzas[s];
            if (!c_.exec("INSERT INTO quorx_stanza (file_no, seq, kind, name, owner_class) VALUES (?, ?, ?, ?, ?)",
                         {no, std::to_string(s), to_std(b.kind), to_std(b.name), to_std(b.owner_class)}))
                return failed();
            for (const ConfigAssignment& a : b.fields)
                if (!value(a, static_cast<int>(s))) return failed();
        }
    }
    if (!c_.commit()) return failed();
    return true;
}

bool ConfigDatabase::load(Rows& rows, std::string& why) {
    rows.files.clear();
    std::map<int, size_t> file_at;
    bool ok = c_.query("SELECT file_no, name FROM quorx_file ORDER BY file_no", {}, [&](const DBConnection::Row& r) {
        file_at[std::stoi(r[0])] = rows.files.size();
        rows.files.emplace_back();
        rows.files.back().name = string(r[1].c_str());
    });
    std::map<std::pair<int, int>, size_t> stanza_at;
    ok = ok && c_.query("SELECT file_no, seq, kind, name, owner_class FROM quorx_stanza ORDER BY file_no, seq", {},
                        [&](const DBConnection::Row& r) {
                            auto f = file_at.find(std::stoi(r[0]));
                            if (f == file_at.end()) return;
                            ConfigFile& file = rows.files[f->second];
                            stanza_at[{std::stoi(r[0]), std::stoi(r[1])}] = file.stanzas.size();
                            ConfigStanzaBlock b;
                            b.kind = string(r[2].c_str());
                            b.name = string(r[3].c_str());
                            b.owner_class = string(r[4].c_str());
                            b.file = file.name;
                            file.stanzas.push_back(std::move(b));
                        });
    ok = ok && c_.query("SELECT file_no, stanza_seq, keyword, subscript, value FROM quorx_value ORDER BY file_no, seq",
                        {}, [&](const DBConnection::Row& r) {
                            auto f = file_at.find(std::stoi(r[0]));
                            if (f == file_at.end()) return;
                            ConfigFile& file = rows.files[f->second];
                            ConfigAssignment a;
                            a.keyword = string(r[2].c_str());
                            a.subscript = string(r[3].c_str());
                            a.value = string(r[4].c_str());
                            a.file = file.name;
                            const int stanza = std::stoi(r[1]);
                            if (stanza < 0) {
                                file.globals.push_back(std::move(a));
                                return;
                            }
                            auto s = stanza_at.find({std::stoi(r[0]), stanza});
                            if (s != stanza_at.end()) file.stanzas[s->second].fields.push_back(std::move(a));
                        });
    if (!ok) why = c_.error();
    return ok;
}

bool ConfigDatabase::sources(std::vector<ConfigSource>& out, std::string& why) {
    Rows rows;
    if (!load(rows, why)) return false;
    for (const ConfigFile& f : rows.files) {
        const std::string name = std::string("database:") + f.name.c_str();
        out.push_back(ConfigSource::memory(string(name.c_str()), string(text_of(f).c_str())));
    }
    return true;
}

std::string ConfigDatabase::lookup(const std::string& host, const std::string& keyword, std::string& why) {
    Rows rows;
    if (!load(rows, why)) return std::string();
    const ConfigAssignment* own = nullptr;
    const ConfigAssignment* by_default = nullptr;
    const ConfigAssignment* global = nullptr;
    std::string group;
    const ConfigAssignment* by_group = nullptr;
    for (const ConfigFile& f : rows.files) {
        for (const ConfigAssignment& a : f.globals)
            if (a.subscript.empty() && same(a.keyword, keyword)) global = &a;
        for (const ConfigStanzaBlock& b : f.stanzas) {
            const ConfigAssignment* a = field(b, keyword);
            if (a == nullptr) continue;
            if (same(b.kind, "machine") && same(b.name, host)) own = a;
            else if (same(b.kind, "machine") && same(b.name, "default")) by_default = a;
            else if (same(b.kind, "machine_group") && lists(b, host)) {
                group = to_std(b.name);
                by_group = a;
            }
        }
    }
    if (same(string(host.c_str()), "default")) {
        if (own) return to_std(own->value);
        return global ? to_std(global->value) : "NULL";
    }
    if (own) return to_std(own->value);
    if (by_group) return "#" + group + "#" + to_std(by_group->value);
    if (by_default) return "#default#" + to_std(by_default->value);
    return "NULL";
}

bool ConfigDatabase::change(const std::string& host, const std::string& keyword, const std::string& value,
                            std::string& why, bool& config_error) {
    config_error = false;
    Rows rows;
    if (!load(rows, why)) return false;
    if (rows.files.empty()) rows.files.emplace_back();
    const bool is_default = same(string(host.c_str()), "default");
    const bool machine_field = KeywordTable::field_index(StanzaKind::Machine, keyword.c_str()) >= 0;
    ConfigAssignment a;
    a.keyword = string(keyword.c_str());
    a.value = string(value.c_str());
    std::vector<ConfigAssignment>* target = nullptr;
    if (is_default && !machine_field) {
        if (KeywordTable::find_keyword(keyword.c_str()) == nullptr) {
            why = keyword + " is neither a configuration keyword nor a machine keyword";
            config_error = true;
            return false;
        }
        target = &rows.files.front().globals;
    } else {
        for (ConfigFile& f : rows.files)
            for (ConfigStanzaBlock& b : f.stanzas)
                if (same(b.kind, "machine") && same(b.name, host) && b.owner_class.empty()) target = &b.fields;
        if (target == nullptr && is_default) {
            ConfigStanzaBlock b;
            b.name = "default";
            b.kind = "machine";
            rows.files.front().stanzas.push_back(std::move(b));
            target = &rows.files.front().stanzas.back().fields;
        }
        if (target == nullptr) {
            why = "the configuration has no machine " + host;
            config_error = true;
            return false;
        }
    }
    target->erase(std::remove_if(target->begin(), target->end(),
                                 [&](const ConfigAssignment& x) { return x.subscript.empty() && same(x.keyword, keyword); }),
                  target->end());
    target->push_back(std::move(a));
    // Only a configuration that builds is stored.
    std::vector<ConfigSource> texts;
    for (const ConfigFile& f : rows.files) texts.push_back(ConfigSource::memory(f.name, string(text_of(f).c_str())));
    ConfigStatus status;
    if (!ConfigBuilder::build(texts, BuildOptions(), status) || !status.ok()) {
        why = status.text().c_str();
        config_error = true;
        return false;
    }
    return store(rows.files, why);
}
