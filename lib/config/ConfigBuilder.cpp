// Turns configuration files into a ClusterConfig.
#include "config/ConfigBuilder.h"

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <unistd.h>

#include "config/ConfigFile.h"
#include "config/KeywordTable.h"
#include "config/MacroTable.h"
#include "log/QxExcept.h"
#include "util/CString.h"

namespace {

// Builds a configuration in stages that each rest on the one before: the sources are parsed,
// global keywords and helper names are settled, stanza texts are read into blocks, and the blocks
// are turned into stanzas that inherit from one another. Complaints are collected in a shared
// status along the way, so one build can report several, and a configuration is handed out only
// when the status is still good at the end. When only the local machine is wanted, a lean read is
// tried first and repeated in full if it proves too narrow.
string this_host() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return string("localhost");
    // A name too long for the buffer may come back without a terminator, so one is forced before
    // the text is searched.
    buf[sizeof buf - 1] = '\0';
    char* dot = strchr(buf, '.');
    // Only the part before the first dot is kept, so "node7.site" becomes "node7"; is_local_name
    // cuts the names it compares in the same way.
    if (dot) *dot = '\0';
    return string(buf);
}

// A field as one stanza block writes it.
struct OwnField {
    // True only when the text was read and gave a value. A field that was written but failed to
    // read, or read as unset, has a file name while this stays false, and then inheritance applies
    // as if it had not been written.
    bool set = false;
    ConfigValue value;
    string file;
    int line = 0;
};

struct Block {
    // Points into files_, so the parsed files must neither move nor be cleared once blocks() has
    // run.
    const ConfigStanzaBlock* src = nullptr;
    StanzaKind kind = StanzaKind::Machine;
    std::vector<OwnField> own;   // parallel to the kind's field table
};

string lower(const string& s) {
    string l(s);
    l.to_lower();
    return l;
}

// The built-in defaults of a table, read like configured values.
std::vector<ConfigValue> builtin_values(const std::vector<KeywordInfo>& table) {
    std::vector<ConfigValue> out(table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        string error;
        // A default that does not read is an error in the program's own table and not in a
        // configuration file, so it ends the process and is not added to the status.
        if (!ConfigValue::parse(table[i], table[i].default_text, out[i], error))
            QX_EXCEPT("Built-in default of %s does not read: %s", table[i].name, error.c_str());
        out[i].mark_default();
    }
    return out;
}

}  // namespace

// The builder's working state for one build.
class ConfigBuilder::Run {
public:
    // Both arguments are kept by reference and must outlive the run.
    Run(const BuildOptions& options, ConfigStatus& status) : options_(options), status_(status) {}

    std::unique_ptr<ClusterConfig> go(const std::vector<ConfigSource>& sources);

private:
    void read_files(const std::vector<ConfigSource>& sources, bool lean);
    void globals();
    void blocks();
    void stanzas();
    Stanza* make(const string& name, StanzaKind kind, const Block* own, const Stanza* parent, FieldOrigin via);
    void add(Stanza* s);
    void derive_machine(Stanza* s);
    void derive_class(Stanza* s);
    void check_adapters(const Block& b);
    // Local scope: keep_ gets the machines that are this host; false when a
    // lean read left out what they need (this host is named only by an
    // alias, or by no stanza at all).
    bool choose_machines(bool lean_read);
    bool is_local_name(std::string_view name) const;
    bool has_host_alias(const ConfigStanzaBlock& sb);
    bool wanted(const string& machine) const { return keep_.empty() || keep_.count(machine) > 0; }
    const Block* block(StanzaKind kind, const string& owner, const string& name) const;

    const BuildOptions& options_;
    ConfigStatus& status_;
    std::vector<ConfigFile> files_;
    MacroTable macros_;
    std::unique_ptr<ClusterConfig> cfg_;
    std::vector<Block> blocks_;
    std::map<string, size_t> block_index_;   // "kind/owner/name" -> blocks_
    std::set<string> keep_;   // Local scope: the machines built, "default" among them; empty: all
    string host_ = this_host();
};

namespace {

string block_key(StanzaKind kind, const string& owner, const string& name) {
    return string::format("%d/%s/%s", static_cast<int>(kind), owner.c_str(), name.c_str());
}

}  // namespace

void ConfigBuilder::Run::read_files(const std::vector<ConfigSource>& sources, bool lean) {
    ConfigReadScope scope{[this](std::string_view name) { return is_local_name(name); }};
    const ConfigReadScope* sc = lean ? &scope : nullptr;
    for (const ConfigSource& src : sources) {
        ConfigFile f;
        // Text that comes in pieces is parsed piece by piece, each with the line number it starts
        // at, so that messages give lines of the whole text. The results are joined in order,
        // because a later assignment replaces an earlier one.
        if (src.in_memory && !src.pieces.empty()) {
            f.name = src.path;
            for (const ConfigSource::Piece& piece : src.pieces) {
                ConfigFile part = ConfigFile::parse(src.path.c_str(), piece.text.c_str(),
                                                    static_cast<size_t>(piece.text.length()), status_, sc,
                                                    piece.first_line);
                for (ConfigAssignment& a : part.globals) f.globals.push_back(std::move(a));
                for (ConfigStanzaBlock& b : part.stanzas) f.stanzas.push_back(std::move(b));
            }
        } else if (src.in_memory) {
            f = ConfigFile::parse(src.path.c_str(), src.text.c_str(), static_cast<size_t>(src.text.length()), status_,
                                  sc);
        } else {
            string why;
            if (!ConfigFile::read(src.path.c_str(), f, status_, &why, sc)) {
                // When another file named this one, the complaint points to the line that named
                // it, as that is where a wrong path is corrected. Reading goes on with the next
                // source, so that its problems are reported too.
                if (!src.named_in.empty())
                    status_.add(src.named_in, src.named_line, src.named_keyword,
                                string::format("%s: %s", src.path.c_str(), why.c_str()));
                else
                    status_.add(src.path, 0, string(), why);
                continue;
            }
        }
        cfg_->files_.push_back(src.path);
        files_.push_back(std::move(f));
    }
}

void ConfigBuilder::Run::globals() {
    const std::vector<KeywordInfo>& table = KeywordTable::keywords();
    // Holds the last assignment of each plain keyword over all files. Values are expanded only
    // after every file has been gone through, so a $(NAME) reference may use a name that is
    // defined further down or in a later file.
    std::vector<const ConfigAssignment*> last(table.size(), nullptr);
    std::vector<const ConfigAssignment*> subscripted;
    std::map<string, string> helpers;   // names that are no keyword, by lower-case name
    // The host name from the options affects this macro only; the machines of this host are picked
    // by host_.
    macros_.define("HOST", options_.host.empty() ? this_host() : options_.host, string(), 0);
    helpers[string("host")] = "HOST";
    for (const ConfigFile& f : files_)
        for (const ConfigAssignment& a : f.globals) {
            int i = KeywordTable::keyword_index(a.keyword.c_str());
            if (i < 0) {
                if (!a.subscript.empty()) {
                    status_.add(a.file, a.line, a.keyword, string("unknown keyword"));
                    continue;
                }
                // Keyed in lower case, so Foo and FOO share one entry, which keeps the spelling
                // met first. ClusterConfig::macro folds its argument to match these keys.
                helpers.emplace(lower(a.keyword), a.keyword);
                macros_.define(a.keyword, a.value, a.file, a.line);
                continue;
            }
            const KeywordInfo& info = table[static_cast<size_t>(i)];
            // True for either mismatch: a subscripted keyword without a subscript, or a plain
            // keyword with one.
            if (info.subscripted != !a.subscript.empty()) {
                status_.add(a.file, a.line, a.keyword,
                            info.subscripted ? (info.type == ValueType::List
                                                    ? string::format("needs a region name: %s[region]", info.name)
                                                    : string::format("needs a class name: %s[class]", info.name))
                                             : string("takes no subscript"));
                continue;
            }
            if (info.subscripted) {
                // Kept in file order, because a later entry for the same subscript replaces or
                // removes the earlier one when these are read below.
                subscripted.push_back(&a);
            } else {
                last[static_cast<size_t>(i)] = &a;
                macros_.define(a.keyword, a.value, a.file, a.line);
            }
        }

    std::vector<ConfigValue> defaults = builtin_values(table);
    for (size_t i = 0; i < table.size(); ++i) {
        const ConfigAssignment* a = last[i];
        if (!a) {
            cfg_->values_[i] = defaults[i];
            continue;
        }
        string text, error;
        if (!macros_.value(a->keyword, text, status_)) continue;
        ConfigValue v;
        if (!ConfigValue::parse(table[i], text, v, error)) {
            status_.add(a->file, a->line, a->keyword, error);
            continue;
        }
        // A text that reads as unset brings back the built-in default, and no position is
        // recorded, so is_set answers false for the keyword.
        cfg_->values_[i] = v.is_set() ? v : defaults[i];
        if (v.is_set()) cfg_->where_[i] = ClusterConfig::Where{a->file, a->line};
    }

    // Can be read only now that the plain keywords are in place. It therefore applies to every
    // PREEMPT_CLASS rule, even one written above the line that sets the default.
    const int default_method = cfg_->get_int("DEFAULT_PREEMPT_METHOD");
    for (const ConfigAssignment* a : subscripted) {
        // The index cannot be negative, since only names found in the table were put into this
        // list.
        const KeywordInfo& info = table[static_cast<size_t>(KeywordTable::keyword_index(a->keyword.c_str()))];
        string text, error;
        if (!macros_.expand(a->value, text, a->file, a->line, a->keyword, status_)) continue;
        ConfigValue v;
        if (!ConfigValue::parse(info, text, v, error)) {
            status_.add(a->file, a->line, a->keyword, string::format("[%s]: %s", a->subscript.c_str(), error.c_str()));
            continue;
        }
        if (info.type == ValueType::List) {
            // Kept as the helper text "region_manager_list[r]", one name
            // after the other (config/RegionManagers.h reads it).
            string key = string::format("%s[%s]", a->keyword.c_str(), a->subscript.c_str());
            key.to_lower();
            string names;
            for (const string& n : v.as_list()) names += (names.empty() ? "" : " ") + n;
            // An empty list removes what an earlier assignment left for the same region. Start and
            // preempt class rules follow the same pattern with erase.
            if (names.empty()) cfg_->macros_.erase(key);
            else cfg_->macros_[key] = names;
        } else if (info.type == ValueType::StartClass) {
            if (v.is_set()) cfg_->start_class_[a->subscript] = v.as_start_class();
            else cfg_->start_class_.erase(a->subscript);
        } else {
            // The marker for "no method given" is replaced before the rules are stored, so their
            // readers need not look up the default themselves.
            for (PreemptClassRule& r : v.mutable_preempt_class())
                if (r.method == PREEMPT_METHOD_DEFAULT) r.method = default_method;
            if (v.is_set() && !v.as_preempt_class().empty()) cfg_->preempt_class_[a->subscript] = v.as_preempt_class();
            else cfg_->preempt_class_.erase(a->subscript);
        }
    }

    // Helpers are expanded too, so a bad one is reported even when unused.
    for (const auto& h : helpers) {
        string text;
        if (macros_.value(h.second, text, status_)) cfg_->macros_[h.first] = text;
    }
}

bool ConfigBuilder::Run::is_local_name(std::string_view name) const {
    // Asked for every machine header of a lean read: no copy of the name.
    const std::string_view host = host_.view();
    // Without a dot, find returns npos and substr takes the whole name, so "node7" and
    // "node7.site" both compare as "node7".
    const std::string_view short_form = name.substr(0, name.find('.'));
    if (short_form == host) return true;
    return name == "localhost" || name.substr(0, 10) == "localhost." || name.substr(0, 4) == "127." || name == "::1";
}

bool ConfigBuilder::Run::has_host_alias(const ConfigStanzaBlock& sb) {
    for (const ConfigAssignment& a : sb.fields) {
        if (strcasecmpx(a.keyword.c_str(), "alias") != 0) continue;
        string text;
        ConfigStatus ignored;   // a bad value is reported when the stanza is built
        if (!macros_.expand(a.value, text, a.file, a.line, a.keyword, ignored)) continue;
        const char* p = text.c_str();
        while (*p) {
            while (*p == ' ' || *p == '\t' || *p == ',') ++p;
            const char* w = p;
            while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
            // Words are compared whole with the short host name: on host node7 the text "node7-ib,
            // node7" matches by its second word and not by the start of its first.
            if (p > w && string(w, static_cast<int>(p - w)) == host_) return true;
        }
    }
    return false;
}

bool ConfigBuilder::Run::choose_machines(bool lean_read) {
    keep_.clear();
    bool complete = true;
    for (const ConfigFile& f : files_)
        for (const ConfigStanzaBlock& sb : f.stanzas) {
            // Set only when stanza_kind_from_name succeeds. The conditions below must keep their
            // order, or kind would be read before it has a value.
            StanzaKind kind;
            if (!sb.owner_class.empty() || !stanza_kind_from_name(sb.kind.c_str(), kind) ||
                kind != StanzaKind::Machine || sb.name == "default")
                continue;
            const bool by_name = is_local_name(sb.name.view());
            if (!by_name && !has_host_alias(sb)) continue;
            keep_.insert(sb.name);
            if (!by_name && lean_read) complete = false;
        }
    // After a full read an empty keep_ is accepted and means that every machine is built, since
    // wanted() lets all names through then. After a lean read the same result asks for the full
    // one.
    if (keep_.empty()) return !lean_read;
    // The default machine has to stay in the set. Without it wanted() would drop its block, and
    // this host's stanza would lose the values it inherits from there.
    keep_.insert(string("default"));
    return complete;
}

void ConfigBuilder::Run::blocks() {
    for (const ConfigFile& f : files_)
        for (const ConfigStanzaBlock& sb : f.stanzas) {
            Block b;
            b.src = &sb;
            if (!stanza_kind_from_name(sb.kind.c_str(), b.kind)) {
                status_.add(sb.file, sb.line, sb.name,
                            string::format("unknown stanza type \"%s\" (machine, class, user, group, cluster, "
                                           "adapter or machine_group)",
                                           sb.kind.c_str()));
                continue;
            }
            if (!sb.owner_class.empty()) {
                if (b.kind != StanzaKind::User) {
                    status_.add(sb.file, sb.line, sb.name, string("only a user stanza may name a class"));
                    continue;
                }
                // From here on the stanza has the field table and the key of a substanza, so it
                // cannot clash with the plain user stanza of the same name.
                b.kind = StanzaKind::UserSubstanza;
            }
            // Machines that are not built are passed over before any check, so a duplicate or a
            // bad field in them is not reported in a local build.
            if (b.kind == StanzaKind::Machine && !wanted(sb.name)) continue;
            // The owner is part of the key, so user bob may have one substanza in class short and
            // another in class long, while a second one in short is a duplicate.
            string key = block_key(b.kind, sb.owner_class, sb.name);
            auto dup = block_index_.find(key);
            if (dup != block_index_.end()) {
                const ConfigStanzaBlock* first = blocks_[dup->second].src;
                status_.add(sb.file, sb.line, sb.name,
                            string::format("duplicate %s stanza%s%s; the first is at %s:%d", sb.kind.c_str(),
                                           sb.owner_class.empty() ? "" : " in class ", sb.owner_class.c_str(),
                                           first->file.c_str(), first->line));
                continue;
            }
            const std::vector<KeywordInfo>& table = KeywordTable::fields(b.kind);
            b.own.resize(table.size());
            for (const ConfigAssignment& a : sb.fields) {
                int i = KeywordTable::field_index(b.kind, a.keyword.c_str());
                if (i < 0) {
                    status_.add(a.file, a.line, a.keyword,
                                string::format("not a field of %s stanzas%s", stanza_kind_name(b.kind),
                                               KeywordTable::find_keyword(a.keyword.c_str())
                                                   ? " (global keywords go before the first stanza)"
                                                   : ""));
                    continue;
                }
                OwnField& of = b.own[static_cast<size_t>(i)];
                if (!of.file.empty()) {
                    status_.add(a.file, a.line, a.keyword,
                                string::format("set twice in stanza %s; the first is at line %d", sb.name.c_str(),
                                               of.line));
                    continue;
                }
                // The position is recorded before the value is read, because it also marks the
                // field as written: a second assignment is refused even when the first one failed
                // to read.
                of.file = a.file;
                of.line = a.line;
                string text, error;
                if (!macros_.expand(a.value, text, a.file, a.line, a.keyword, status_)) continue;
                if (!ConfigValue::parse(table[static_cast<size_t>(i)], text, of.value, error)) {
                    status_.add(a.file, a.line, a.keyword, error);
                    continue;
                }
                of.set = of.value.is_set();
            }
            // The current size is the position the block gets in the next statement. Positions are
            // stored because a pointer would go stale when the vector grows.
            block_index_[key] = blocks_.size();
            blocks_.push_back(std::move(b));
        }

    // A user substanza belongs to a class stanza that exists.
    for (const Block& b : blocks_)
        if (b.kind == StanzaKind::UserSubstanza && !(b.src->owner_class == "default") &&
            !block(StanzaKind::Class, string(), b.src->owner_class))
            status_.add(b.src->file, b.src->line, b.src->name,
                        string::format("user substanza of class %s, which has no class stanza",
                                       b.src->owner_class.c_str()));
}

// The pointer returned stays good only while blocks_ does not grow, which holds once the loop in
// blocks() has ended.
const Block* ConfigBuilder::Run::block(StanzaKind kind, const string& owner, const string& name) const {
    auto it = block_index_.find(block_key(kind, owner, name));
    return it == block_index_.end() ? nullptr : &blocks_[it->second];
}

// Fills each field from the first source that has it: the stanza's own block, then the finished
// parent, then the built-in default. Since values are copied from the parent, the parent must be
// made first.
Stanza* ConfigBuilder::Run::make(const string& name, StanzaKind kind, const Block* own, const Stanza* parent,
                                 FieldOrigin via) {
    const std::vector<KeywordInfo>& table = KeywordTable::fields(kind);
    Stanza* s = new Stanza(name, kind, &table);
    // This one reference passes to whoever stores the stanza, either the configuration's map or a
    // class's list of substanzas.
    s->get_ref("ConfigBuilder::make");
    if (own) {
        s->file_ = own->src->file;
        s->line_ = own->src->line;
        s->owner_class_ = own->src->owner_class;
    }
    std::vector<ConfigValue> defaults;
    for (size_t i = 0; i < table.size(); ++i) {
        if (own && own->own[i].set) {
            s->values_[i] = own->own[i].value;
            s->origins_[i] = FieldOrigin::Own;
        } else if (parent && i < parent->values_.size()) {
            // Machines inherit from machine groups, whose table starts with
            // the machine fields.
            s->values_[i] = parent->values_[i];
            FieldOrigin po = parent->origins_[i];
            // Names the stanza that really wrote the value. If group g1 sets a field, its machine
            // records Group and "g1"; if g1 itself got it from the default machine, the machine
            // records Default and "default", as g1 does.
            s->origins_[i] = po == FieldOrigin::Own ? via : po;
            s->origin_names_[i] = po == FieldOrigin::Own ? parent->name_ : parent->origin_names_[i];
        } else {
            // Reached when there is no parent, or for the group fields that lie past the end of
            // the machine table. The defaults are parsed at the first such field only, so a stanza
            // that inherits everything skips that work.
            if (defaults.empty()) defaults = builtin_values(table);
            s->values_[i] = defaults[i];
        }
    }
    return s;
}

// Each kind and name may be added once only. A second stanza would take the place of the first in
// the map without releasing its reference.
void ConfigBuilder::Run::add(Stanza* s) { cfg_->stanzas_[s->kind_][s->name_] = s; }

void ConfigBuilder::Run::derive_machine(Stanza* s) {
    // Summed in 64 bits so that large counts cannot overflow; derive caps the result at INT_MAX.
    // Counts of short 2, long 3 and data_stage 1 give max_starters 5 and max_dstg_starters 1.
    int64_t ordinary = 0, staging = 0;
    const std::vector<ClassCount>& classes = s->get_class_counts("class");
    for (const ClassCount& c : classes)
        (strcasecmpx(c.name.c_str(), "data_stage") == 0 ? staging : ordinary) += c.count;
    auto derive = [&](const char* field, int64_t v) {
        int i = s->field_index(field);
        FieldOrigin o = s->origins_[static_cast<size_t>(i)];
        // A number that came from a file, in this stanza or one it inherits from, is kept; only a
        // built-in one gives way to the sum.
        if (o != FieldOrigin::BuiltIn && o != FieldOrigin::Derived) return;
        s->values_[static_cast<size_t>(i)] =
            ConfigValue::of_int(ValueType::Int, static_cast<int>(std::min<int64_t>(v, INT_MAX)), false);
        s->origins_[static_cast<size_t>(i)] = FieldOrigin::Derived;
        s->origin_names_[static_cast<size_t>(i)] = string();
    };
    derive("max_starters", ordinary);
    derive("max_dstg_starters", staging);
}

void ConfigBuilder::Run::derive_class(Stanza* s) {
    int i = s->field_index("max_top_dogs");
    FieldOrigin o = s->origins_[static_cast<size_t>(i)];
    if (o != FieldOrigin::BuiltIn && o != FieldOrigin::Derived) return;
    // The class takes the global MAX_TOP_DOGS, which globals() has already settled, unless its own
    // stanza or the default class gives a number.
    s->values_[static_cast<size_t>(i)] = ConfigValue::of_int(ValueType::Int, cfg_->max_top_dogs(), false);
    s->origins_[static_cast<size_t>(i)] = FieldOrigin::Derived;
}

void ConfigBuilder::Run::check_adapters(const Block& b) {
    int i = KeywordTable::field_index(b.kind, "adapter_stanzas");
    // Looks only at what this block writes. An inherited list is checked at the block that wrote
    // it, so a missing adapter is not reported again for every machine that inherits the list.
    const OwnField& f = b.own[static_cast<size_t>(i)];
    if (!f.set) return;
    for (const string& a : f.value.as_list())
        if (!block(StanzaKind::Adapter, string(), a))
            status_.add(f.file, f.line, string("adapter_stanzas"),
                        string::format("stanza %s names adapter %s, which has no adapter stanza",
                                       b.src->name.c_str(), a.c_str()));
}

void ConfigBuilder::Run::stanzas() {
    const string dflt("default");
    auto own_default = [&](StanzaKind kind) { return block(kind, string(), dflt); };

    // Kinds that inherit from their own "default" stanza only.
    Stanza* default_class = nullptr;
    for (StanzaKind kind : {StanzaKind::Class, StanzaKind::User, StanzaKind::Group, StanzaKind::Cluster,
                            StanzaKind::Adapter}) {
        // Made even when no file has a default stanza: the block is then null and all fields take
        // their built-in values. It comes before the others of its kind because they copy from it.
        Stanza* d = make(dflt, kind, own_default(kind), nullptr, FieldOrigin::Default);
        add(d);
        if (kind == StanzaKind::Class) default_class = d;
        for (const Block& b : blocks_)
            if (b.kind == kind && !(b.src->name == dflt)) add(make(b.src->name, kind, &b, d, FieldOrigin::Default));
    }
    for (auto& e : cfg_->stanzas_[StanzaKind::Class]) derive_class(e.second);

    // User substanzas: every class gets a "default" one.
    Stanza* base_sub = make(dflt, StanzaKind::UserSubstanza, block(StanzaKind::UserSubstanza, dflt, dflt), nullptr,
                            FieldOrigin::Default);
    // make sets the owner only from a block, and there may be none here, so it is set in any case.
    base_sub->owner_class_ = dflt;
    default_class->substanzas_.push_back(base_sub);
    for (auto& e : cfg_->stanzas_[StanzaKind::Class]) {
        Stanza* cls = e.second;
        Stanza* class_default = base_sub;
        if (cls != default_class) {
            // This gives user bob in class short a chain of sources: his own substanza, the
            // default one of short, the default one of the default class, then the built-in
            // values. Substanzas hang on their class and are not entered in the configuration's
            // stanza map.
            class_default = make(dflt, StanzaKind::UserSubstanza, block(StanzaKind::UserSubstanza, cls->name_, dflt),
                                 base_sub, FieldOrigin::Default);
            class_default->owner_class_ = cls->name_;
            cls->substanzas_.push_back(class_default);
        }
        for (const Block& b : blocks_)
            if (b.kind == StanzaKind::UserSubstanza && b.src->owner_class == cls->name_ && !(b.src->name == dflt)) {
                Stanza* sub = make(b.src->name, StanzaKind::UserSubstanza, &b, class_default, FieldOrigin::Default);
                cls->substanzas_.push_back(sub);
            }
    }

    // Machines and machine groups.
    Stanza* default_machine = make(dflt, StanzaKind::Machine, own_default(StanzaKind::Machine), nullptr,
                                   FieldOrigin::Default);
    add(default_machine);
    const Block* dg_block = own_default(StanzaKind::MachineGroup);
    // The default group builds on the default machine, so a grouped machine draws on its group,
    // the default group and the default machine in that order. A machine outside any group goes
    // straight to the default machine, and settings of the default group do not reach it.
    Stanza* default_group = make(dflt, StanzaKind::MachineGroup, dg_block, default_machine, FieldOrigin::Default);
    add(default_group);
    if (dg_block) {
        const OwnField& ml = dg_block->own[static_cast<size_t>(KeywordTable::field_index(StanzaKind::MachineGroup,
                                                                                          "machine_list"))];
        if (ml.set) status_.add(ml.file, ml.line, string("machine_list"), string("the default machine group lists no machines"));
    }
    std::map<string, Stanza*> member_of;   // machine -> its group
    std::map<string, const OwnField*> listed_at;
    const int ml_index = KeywordTable::field_index(StanzaKind::MachineGroup, "machine_list");
    for (const Block& b : blocks_) {
        if (b.kind != StanzaKind::MachineGroup || b.src->name == dflt) continue;
        Stanza* g = make(b.src->name, StanzaKind::MachineGroup, &b, default_group, FieldOrigin::Default);
        add(g);
        const OwnField& ml = b.own[static_cast<size_t>(ml_index)];
        for (const string& m : g->get_list("machine_list")) {
            if (m == dflt) {
                status_.add(ml.file, ml.line, string("machine_list"),
                            string("the default machine cannot be a member of a machine group"));
                continue;
            }
            auto it = member_of.find(m);
            if (it != member_of.end()) {
                // The first group to list a machine keeps it, and a second group is refused. The
                // same name twice within one group is passed over without a complaint.
                if (it->second != g)
                    status_.add(ml.file, ml.line, string("machine_list"),
                                string::format("machine %s is already in machine group %s (%s:%d)", m.c_str(),
                                               it->second->name_.c_str(), listed_at[m]->file.c_str(),
                                               listed_at[m]->line));
                continue;
            }
            member_of[m] = g;
            // The address of a field inside blocks_, which no longer grows at this stage; it
            // supplies the position for a later clash message.
            listed_at[m] = &ml;
        }
        check_adapters(b);
    }
    for (const Block& b : blocks_) {
        if (b.kind != StanzaKind::Machine) continue;
        check_adapters(b);
        if (b.src->name == dflt) continue;
        auto g = member_of.find(b.src->name);
        Stanza* m = g == member_of.end() ? make(b.src->name, StanzaKind::Machine, &b, default_machine, FieldOrigin::Default)
                                         : make(b.src->name, StanzaKind::Machine, &b, g->second, FieldOrigin::Group);
        if (g != member_of.end()) m->machine_group_ = g->second->name_;
        add(m);
    }
    for (const auto& e : member_of) {
        // Machines that only a group list names get a stanza here. If g1 lists m1 and m2 and only
        // m1 has a block, m2 is made purely from g1.
        if (!wanted(e.first) || block(StanzaKind::Machine, string(), e.first)) continue;
        Stanza* m = make(e.first, StanzaKind::Machine, nullptr, e.second, FieldOrigin::Group);
        m->machine_group_ = e.second->name_;
        add(m);
    }
    for (StanzaKind kind : {StanzaKind::Machine, StanzaKind::MachineGroup})
        for (auto& e : cfg_->stanzas_[kind]) derive_machine(e.second);

    // At most one cluster stanza describes this cluster.
    const Block* local = nullptr;
    const int local_index = KeywordTable::field_index(StanzaKind::Cluster, "local");
    for (const Block& b : blocks_) {
        if (b.kind != StanzaKind::Cluster) continue;
        // Only a value written in the stanza itself counts, not one taken over from the default
        // cluster. The first local cluster stays the reference, so each further one is reported
        // against it.
        const OwnField& f = b.own[static_cast<size_t>(local_index)];
        if (!f.set || !f.value.as_bool()) continue;
        if (local)
            status_.add(f.file, f.line, string("local"),
                        string::format("cluster %s and cluster %s are both local", local->src->name.c_str(),
                                       b.src->name.c_str()));
        else
            local = &b;
    }
}

std::unique_ptr<ClusterConfig> ConfigBuilder::Run::go(const std::vector<ConfigSource>& sources) {
    cfg_ = std::make_unique<ClusterConfig>();
    const bool local = options_.machines == BuildOptions::Machines::Local;
    read_files(sources, local);
    globals();
    // The second read is made only while the status is good, so complaints of the first read are
    // not reported twice.
    if (local && status_.ok() && !choose_machines(true)) {
        // The lean read left out what this host's stanza needs: every machine is read.
        cfg_ = std::make_unique<ClusterConfig>();
        // Configuration, files and macros all start afresh, because read_files and globals add to
        // what is there; choose_machines clears keep_ itself.
        files_.clear();
        macros_ = MacroTable();
        read_files(sources, false);
        globals();
        if (status_.ok()) choose_machines(false);
    }
    // Runs even when the globals had errors, so that complaints about stanzas reach the same
    // report. Inheritance is worked out only if both stages were good.
    blocks();
    if (!status_.ok()) return nullptr;
    stanzas();
    if (!status_.ok()) return nullptr;
    // cfg_ is a member, so it is not moved implicitly on return, and a unique_ptr cannot be
    // copied.
    return std::move(cfg_);
}

std::unique_ptr<ClusterConfig> ConfigBuilder::build(const std::vector<ConfigSource>& sources,
                                                    const BuildOptions& options, ConfigStatus& status) {
    // A separate status makes this build succeed or fail on its own problems, whatever the
    // caller's status already holds. It is merged in both cases, so the caller sees the complaints
    // when the result is null.
    ConfigStatus local;
    Run run(options, local);
    std::unique_ptr<ClusterConfig> cfg = run.go(sources);
    status.merge(local);
    return cfg;
}
