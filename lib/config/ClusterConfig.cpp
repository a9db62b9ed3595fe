// One complete, loaded configuration.
#include "config/ClusterConfig.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cstring>

#include "config/KeywordTable.h"
#include "log/QxExcept.h"

// Answers questions about a loaded configuration by looking names up in tables that are already
// filled. A global keyword name becomes an index into the keyword table, and the same index
// selects its value and the place that set it, which is why both vectors are sized from that table
// here. Class rules, helper names and stanzas are found in maps instead. Stanzas are counted by
// reference: the map holds one reference and a lookup adds one for its caller.
ClusterConfig::ClusterConfig() : values_(KeywordTable::keywords().size()), where_(KeywordTable::keywords().size()) {}

ClusterConfig::~ClusterConfig() {
    for (auto& kind : stanzas_)
        for (auto& s : kind.second) s.second->rel_ref("ClusterConfig::~ClusterConfig");
}

int ClusterConfig::keyword(const char* name, ValueType a, ValueType b, bool two) const {
    int i = KeywordTable::keyword_index(name);
    if (i < 0) QX_EXCEPT("No configuration keyword %s.", name ? name : "(null)");
    const KeywordInfo& info = KeywordTable::keywords()[static_cast<size_t>(i)];
    // Type b counts only when two is true. Its default is Int, so without the flag get_bool, which
    // passes Bool alone, would accept an Int keyword as well.
    if (info.type != a && !(two && info.type == b)) QX_EXCEPT("Configuration keyword %s read with the wrong type.", name);
    return i;
}

const ConfigValue& ClusterConfig::value(const char* name) const {
    int i = KeywordTable::keyword_index(name);
    if (i < 0) QX_EXCEPT("No configuration keyword %s.", name ? name : "(null)");
    return values_[static_cast<size_t>(i)];
}

// One lookup of the name: the scheduler reads some keywords for every step.
int ClusterConfig::get_int(const char* name) const {
    const int i = KeywordTable::keyword_index(name);
    if (i < 0) QX_EXCEPT("No configuration keyword %s.", name ? name : "(null)");
    const ValueType t = KeywordTable::keywords()[static_cast<size_t>(i)].type;
    if (t != ValueType::Int && t != ValueType::Bool && t != ValueType::Enum && t != ValueType::Duration)
        QX_EXCEPT("Configuration keyword %s read with the wrong type.", name);
    return values_[static_cast<size_t>(i)].as_int();
}

bool ClusterConfig::get_bool(const char* name) const {
    return values_[static_cast<size_t>(keyword(name, ValueType::Bool))].as_bool();
}

double ClusterConfig::get_double(const char* name) const {
    return values_[static_cast<size_t>(keyword(name, ValueType::Double))].as_double();
}

const string& ClusterConfig::get_string(const char* name) const {
    return values_[static_cast<size_t>(keyword(name, ValueType::String, ValueType::Enum, true))].as_string();
}

const std::vector<string>& ClusterConfig::get_list(const char* name) const {
    return values_[static_cast<size_t>(keyword(name, ValueType::List))].as_list();
}

const Expr* ClusterConfig::get_expr(const char* name) const {
    return values_[static_cast<size_t>(keyword(name, ValueType::Expression))].as_expr();
}

std::shared_ptr<const Expr> ClusterConfig::get_expr_ptr(const char* name) const {
    return values_[static_cast<size_t>(keyword(name, ValueType::Expression))].expr_ptr();
}

bool ClusterConfig::is_set(const char* name) const {
    int i = KeywordTable::keyword_index(name);
    // An unknown name answers false here, where the value readers end the process. The value
    // itself could not tell, because an unset keyword holds its default; the recorded file name
    // does.
    return i >= 0 && !where_[static_cast<size_t>(i)].file.empty();
}

string ClusterConfig::where(const char* name) const {
    int i = KeywordTable::keyword_index(name);
    if (i < 0 || where_[static_cast<size_t>(i)].file.empty()) return string();
    const Where& w = where_[static_cast<size_t>(i)];
    return string::format("%s:%d", w.file.c_str(), w.line);
}

const StartClassRules* ClusterConfig::start_class(const char* class_name) const {
    auto it = start_class_.find(class_name ? class_name : "");
    return it == start_class_.end() ? nullptr : &it->second;
}

const std::vector<PreemptClassRule>* ClusterConfig::preempt_class(const char* class_name) const {
    auto it = preempt_class_.find(class_name ? class_name : "");
    return it == preempt_class_.end() ? nullptr : &it->second;
}

std::vector<string> ClusterConfig::subscripts(const char* name) const {
    std::vector<string> out;
    const KeywordInfo* info = KeywordTable::find_keyword(name);
    if (!info) return out;
    if (info->type == ValueType::StartClass)
        for (const auto& e : start_class_) out.push_back(e.first);
    else if (info->type == ValueType::PreemptClass)
        for (const auto& e : preempt_class_) out.push_back(e.first);
    // A subscripted List keyword comes back empty, because the builder stores those lists as macro
    // texts under names like "keyword[region]".
    return out;
}

bool ClusterConfig::macro(const char* name, string& value) const {
    string k(name ? name : "");
    // The keys are stored in lower case, so the name asked for must be folded first. When nothing
    // is found, value is left as the caller had it.
    k.to_lower();
    auto it = macros_.find(k);
    if (it == macros_.end()) return false;
    value = it->second;
    return true;
}

StanzaRef ClusterConfig::find_stanza(const char* name, StanzaKind kind, const char* label) const {
    auto k = stanzas_.find(kind);
    if (k == stanzas_.end() || !name) return StanzaRef();
    auto it = k->second.find(name);
    if (it == k->second.end()) return StanzaRef();
    // This reference is the caller's and comes on top of the one the map holds, which the
    // destructor gives back.
    it->second->get_ref(label);
    return StanzaRef(it->second, label);
}

bool ClusterConfig::knows_user(const char* name) const {
    // The user kind has a "default" stanza even when no file writes one, so without this test the
    // lookup below would take "default" for a user.
    if (name == nullptr || *name == '\0' || std::strcmp(name, "default") == 0) return false;
    if (find_stanza(name, StanzaKind::User, "ClusterConfig::knows_user")) return true;
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    return getpwnam_r(name, &pw, buf, sizeof buf, &found) == 0 && found != nullptr;
}

StanzaRef ClusterConfig::get_stanza(const char* name, StanzaKind kind, const char* label) const {
    StanzaRef r = find_stanza(name, kind, label);
    if (!r) r = find_stanza("default", kind, label);
    return r;
}

std::vector<string> ClusterConfig::stanza_names(StanzaKind kind) const {
    std::vector<string> out;
    auto k = stanzas_.find(kind);
    if (k != stanzas_.end())
        for (const auto& e : k->second) out.push_back(e.first);
    return out;
}

ClusterConfig::FileStamp ClusterConfig::FileStamp::of(const string& path) {
    FileStamp f;
    f.path = path;
    struct stat st;
    // A file that cannot be examined keeps exists false and zeros elsewhere. Two such stamps are
    // equal, so a file missing both times is no change, while one that appears or goes is.
    if (::stat(path.c_str(), &st) != 0) return f;
    f.exists = true;
    f.dev = static_cast<long long>(st.st_dev);
    f.ino = static_cast<long long>(st.st_ino);
    f.size = static_cast<long long>(st.st_size);
    // Whole seconds are scaled so that both parts fit one number: 5 s and 20 ns give 5000000020,
    // and two writes within the same second can still differ.
    f.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    f.ctime_ns = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return f;
}

bool ClusterConfig::files_changed() const {
    // Stops at the first difference. Without stamps, as for texts given in memory, the answer is
    // false.
    for (const FileStamp& f : stamps_)
        if (!(FileStamp::of(f.path) == f)) return true;
    return false;
}

bool ClusterConfig::multicluster() const {
    auto k = stanzas_.find(StanzaKind::Cluster);
    if (k == stanzas_.end()) return false;
    for (const auto& e : k->second)
        if (!(e.first == "default")) return true;
    return false;
}
