// QxShmConfig: the configuration segment's contents, written by a configurator and read by every process.
#include "config/QxShmConfig.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "config/ConfigFile.h"
#include "config/QxConfig.h"
#include "log/Log.h"

namespace {

// Packs a configuration into one flat image for a shared memory segment and turns such a segment
// back into configuration sources. To write, make_image gathers the file texts, compose builds the
// configuration from them and lays out header, metadata, machine list and full texts, and write
// copies the image in. To read, sources_for attaches the segment, has check judge it against the
// master file and decodes the lean parts or the whole texts; on false the caller's sources are
// untouched. Fields carry no names in the image, so writer and reader must keep the same order.
constexpr char kMagic[8] = {'Q', 'X', 'C', 'F', 'G', 'S', 'E', 'G'};
constexpr uint32_t kVersion = 2;
constexpr uint32_t kComplete = 0x434f4d50;   // "COMP"
// 268435456 bytes; compose refuses to make a larger image.
constexpr uint64_t kMaxImage = 256ull << 20;

// The header at the start of the segment; the completion word goes last.
struct Header {
    // The struct is copied byte for byte in the machine's own layout, which serves because a
    // shared memory segment stays on its host.
    char magic[8];
    uint32_t version;
    uint32_t complete;
    uint64_t total;
    // Offsets count from the start of the segment. Each section has its own sum, so a reader
    // verifies just the sections it uses.
    uint64_t meta_off, meta_len, meta_sum;
    uint64_t full_off, full_len, full_sum;
    uint64_t list_off, list_len, list_sum;   // the configured machines (ConfiguredMachineList)
};

// FNV-1a, 64 bits: each byte is XORed in before the multiply. An empty section gives the start
// value, not 0.
uint64_t fnv(const unsigned char* p, size_t n) {
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

// One file as the configurator read it.
struct Identity {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

    static Identity of(const struct stat& st) {
        Identity id;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime_s = st.st_mtim.tv_sec;
        id.mtime_ns = st.st_mtim.tv_nsec;
        id.ctime_s = st.st_ctim.tv_sec;
        id.ctime_ns = st.st_ctim.tv_nsec;
        return id;
    }
    // All seven fields count. An edit that puts size and mtime back still shows in ctime, and a
    // file replaced by a rename shows in the inode.
    bool operator==(const Identity&) const = default;
};

class Writer {
public:
    void u32(uint32_t v) { raw(&v, sizeof v); }
    void u64(uint64_t v) { raw(&v, sizeof v); }
    void i64(int64_t v) { raw(&v, sizeof v); }
    // An 8 byte length, then the bytes without a terminator: "abc" takes 11 bytes.
    void text(const char* p, size_t n) {
        u64(n);
        raw(p, n);
    }
    void text(const string& s) { text(s.c_str(), static_cast<size_t>(s.length())); }
    std::vector<unsigned char>& bytes() { return out_; }

private:
    void raw(const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        out_.insert(out_.end(), b, b + n);
    }
    std::vector<unsigned char> out_;
};

// Every read is bounded by the section; one failure makes every later read fail.
class Reader {
public:
    Reader(const unsigned char* p, size_t n) : p_(p), n_(n) {}
    bool u32(uint32_t& v) { return raw(&v, sizeof v); }
    bool u64(uint64_t& v) { return raw(&v, sizeof v); }
    bool i64(int64_t& v) { return raw(&v, sizeof v); }
    bool text(string& s) {
        uint64_t n = 0;
        // The length is compared with what is left rather than added to pos_, because a damaged
        // length near the top of the range would wrap the sum.
        if (!u64(n) || n > n_ - pos_ || n > static_cast<uint64_t>(ConfigFile::kMaxFileBytes)) return ok_ = false;
        s = string(reinterpret_cast<const char*>(p_ + pos_), static_cast<int>(n));
        pos_ += n;
        return true;
    }
    bool ok() const { return ok_; }

private:
    bool raw(void* v, size_t n) {
        // pos_ never passes n_, so the subtraction cannot wrap. On failure v keeps the value it
        // had, which is why callers start their counts at 0.
        if (!ok_ || n > n_ - pos_) return ok_ = false;
        std::memcpy(v, p_ + pos_, n);
        pos_ += n;
        return true;
    }
    const unsigned char* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

string short_host() {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return string("localhost");
    // gethostname may leave a name it had to cut without a terminator. The domain is cut off next,
    // so "node7.cluster" becomes "node7", both when compose records the host and when check
    // compares it.
    buf[sizeof buf - 1] = '\0';
    if (char* dot = strchr(buf, '.')) *dot = '\0';
    return string(buf);
}

// The metadata section, decoded.
struct Meta {
    string host;
    string master_path;
    uint32_t from_hosts = 0;   // the texts came from a configuration host
    struct File {
        string path;
        Identity id;
        std::vector<ConfigSource::Piece> pieces;
    };
    std::vector<File> files;
    uint32_t lean = 0;   // the files' lean parts follow
};

// Reads the fields in the order compose writes them. Most results are not looked at one by one,
// since a failed read makes the later ones fail and r.ok() at the end reports it; on false m may
// be partly filled.
bool decode_meta(const unsigned char* p, size_t n, Meta& m) {
    Reader r(p, n);
    uint32_t count = 0;
    r.text(m.host);
    r.text(m.master_path);
    r.u32(m.from_hosts);
    // Tested at once, not at the end, because the count sizes the vector: a damaged value must not
    // turn into a huge allocation.
    if (!r.u32(count) || count > 4096) return false;
    m.files.resize(count);
    for (Meta::File& f : m.files) {
        r.text(f.path);
        r.u64(f.id.dev);
        r.u64(f.id.ino);
        r.i64(f.id.size);
        r.i64(f.id.mtime_s);
        r.i64(f.id.mtime_ns);
        r.i64(f.id.ctime_s);
        r.i64(f.id.ctime_ns);
    }
    if (!r.u32(m.lean)) return false;
    if (m.lean)
        for (Meta::File& f : m.files) {
            uint32_t pieces = 0;
            // At most 1048576 parts for a file, again tested before the resize.
            if (!r.u32(pieces) || pieces > 1u << 20) return false;
            f.pieces.resize(pieces);
            for (ConfigSource::Piece& piece : f.pieces) {
                uint32_t line = 0;
                r.u32(line);
                r.text(piece.text);
                piece.first_line = static_cast<int>(line);
                // Lines are counted from 1, so 0 is no valid start; it is also what a failed read
                // leaves. The upper bound keeps the number within an int.
                if (line == 0 || line > 1u << 30) return false;
            }
        }
    return r.ok();
}

// The header, when the segment is a complete configuration segment whose
// sections lie inside it.
bool header_of(const ShmSegment& seg, Header& h) {
    if (!seg.attached() || seg.size() < sizeof(Header)) return false;
    std::memcpy(&h, seg.data(), sizeof h);
    const uint32_t done = __atomic_load_n(&reinterpret_cast<const Header*>(seg.data())->complete, __ATOMIC_ACQUIRE);
    if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || done != kComplete) return false;
    const uint64_t size = seg.size();
    if (h.total > size) return false;   // truncated
    // The offset is tested first, so the subtraction cannot wrap. With a total of 1000, offset 900
    // and length 100 pass and length 101 does not; an empty section may start right at the total.
    auto inside = [&](uint64_t off, uint64_t len) { return off >= sizeof(Header) && off <= h.total && len <= h.total - off; };
    return inside(h.meta_off, h.meta_len) && inside(h.full_off, h.full_len) && inside(h.list_off, h.list_len);
}

// A segment of this system made by another version of the configurator.
bool other_version(const ShmSegment& seg) {
    if (!seg.attached() || seg.size() < sizeof kMagic + sizeof(uint32_t)) return false;
    uint32_t version = 0;
    std::memcpy(&version, seg.data() + sizeof kMagic, sizeof version);
    return std::memcmp(seg.data(), kMagic, sizeof kMagic) == 0 && version != kVersion;
}

bool machine_list_of(const ShmSegment& seg, const Header& h, ConfiguredMachineList& out) {
    const unsigned char* p = seg.data() + h.list_off;
    // The sum is tested before the decoder sees the bytes.
    return fnv(p, h.list_len) == h.list_sum && ConfiguredMachineList::decode(p, h.list_len, out);
}

bool meta_of(const ShmSegment& seg, const Header& h, Meta& m) {
    const unsigned char* p = seg.data() + h.meta_off;
    if (fnv(p, h.meta_len) != h.meta_sum) return false;
    return decode_meta(p, h.meta_len, m);
}

// The texts are stored without paths, in the order of the metadata's files, so count must be that
// list's size. On false out may hold part of the texts.
bool full_texts(const ShmSegment& seg, const Header& h, size_t count, std::vector<string>& out) {
    const unsigned char* p = seg.data() + h.full_off;
    if (fnv(p, h.full_len) != h.full_sum) return false;
    Reader r(p, h.full_len);
    out.resize(count);
    for (string& t : out) r.text(t);
    return r.ok();
}

// False when the lookup fails, when there is no such user or when the entry does not fit the
// buffer; check then accepts root alone as owner.
bool admin_uid(const MasterConfig& master, uid_t& uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwnam_r(master.userid().c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return false;
    uid = found->pw_uid;
    return true;
}

// Reads one file whole, with its identity taken from the open file, so the
// text and the identity belong together.
bool read_file(const string& path, string& text, Identity& id, string& why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = string::format("cannot read the file: %s", strerror(errno));
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat before, after;
    if (fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
        why = string("not a regular file");
        return false;
    }
    if (before.st_size > ConfigFile::kMaxFileBytes) {
        why = string::format("the file is larger than %ld bytes", ConfigFile::kMaxFileBytes);
        return false;
    }
    std::string buf(static_cast<size_t>(before.st_size), '\0');
    size_t got = 0;
    // A read may return less than asked, and one broken off by a signal is repeated. End of file
    // and errors just leave the loop: the length test below reports them.
    while (got < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    // If the file has 100 bytes at the first fstat and another process appends during the read,
    // got is still 100, but size and times differ and the text is refused.
    if (fstat(fd, &after) != 0 || got != buf.size() || !(Identity::of(before) == Identity::of(after))) {
        why = string("the file changed while it was read");
        return false;
    }
    text = string(buf.data(), static_cast<int>(buf.size()));
    id = Identity::of(before);
    return true;
}

// Which machine stanzas this host's lean read builds; false when it builds
// every machine (then the lean read takes the whole texts).
bool local_machines(const std::vector<ConfigSource>& sources, size_t all_machines, std::set<string>& out) {
    BuildOptions lean;
    lean.machines = BuildOptions::Machines::Local;
    // The lean build has a status of its own, so its errors do not reach the caller's: compose
    // then makes an image with the whole texts only.
    ConfigStatus st;
    std::unique_ptr<ClusterConfig> cfg = ConfigBuilder::build(sources, lean, st);
    if (!cfg) return false;
    std::vector<string> names = cfg->stanza_names(StanzaKind::Machine);
    // Nothing would be left out. With 400 machines in all, a lean build of 2 puts 2 names in out
    // and answers true; one of 400 answers false.
    if (names.size() >= all_machines) return false;
    out.insert(names.begin(), names.end());
    return true;
}

// The parts of a text without the machine stanzas the lean read leaves out.
std::vector<ConfigSource::Piece> lean_pieces(const string& path, const string& text, const std::set<string>& keep) {
    ConfigStatus ignored;
    ConfigFile f = ConfigFile::parse(path.c_str(), text.c_str(), static_cast<size_t>(text.length()), ignored);
    // Start of every line, 1-based; starts[n] is one past the last line.
    std::vector<size_t> starts{0, 0};
    const char* t = text.c_str();
    const size_t len = static_cast<size_t>(text.length());
    for (size_t i = 0; i < len; ++i)
        if (t[i] == '\n') starts.push_back(i + 1);
    // Gives a last line without a newline its end entry, so "a\nb" and "a\nb\n" both end with last
    // == 3, two lines.
    if (starts.back() != len) starts.push_back(len);
    const int last = static_cast<int>(starts.size()) - 1;   // lines 1 .. last-1
    auto line_start = [&](int line) { return line >= last ? len : starts[static_cast<size_t>(line)]; };

    std::vector<ConfigSource::Piece> out;
    int from = 1;   // first line of the part being kept
    for (size_t i = 0; i < f.stanzas.size(); ++i) {
        const ConfigStanzaBlock& b = f.stanzas[i];
        StanzaKind kind;
        // Four conditions drop a stanza: it stands outside any class, its kind is machine, it is
        // not the "default" stanza and the lean build did not keep its name.
        const bool dropped = b.owner_class.empty() && stanza_kind_from_name(b.kind.c_str(), kind) &&
                             kind == StanzaKind::Machine && b.name != "default" && keep.count(b.name) == 0;
        if (!dropped) continue;
        // A dropped stanza reaches to the line of the next one, so comments and blank lines in
        // between go with it.
        const int end = i + 1 < f.stanzas.size() ? f.stanzas[i + 1].line : last;
        // False when two dropped stanzas follow each other or the first line is dropped: there is
        // nothing to keep between them, and no empty part is made.
        if (b.line > from) {
            const size_t a = line_start(from), z = line_start(b.line);
            out.push_back(ConfigSource::Piece{from, string(t + a, static_cast<int>(z - a))});
        }
        from = end;
    }
    if (from < last) {
        const size_t a = line_start(from);
        out.push_back(ConfigSource::Piece{from, string(t + a, static_cast<int>(len - a))});
    }
    // An empty text, or one of dropped stanzas only, still yields one part, so a file never has an
    // empty list.
    if (out.empty()) out.push_back(ConfigSource::Piece{1, string()});
    return out;
}

bool compose(const MasterConfig& master, const std::vector<QxShmConfig::FileText>& files,
             const std::vector<Identity>& ids, bool from_hosts, std::vector<unsigned char>& image,
             ConfigStatus& status);

}  // namespace

key_t QxShmConfig::key_for(const MasterConfig& master) {
    // A key of 0 counts as not set: as IPC_PRIVATE it would make a new segment at each use instead
    // of naming a shared one. Without a key the master path decides, so the writer and the readers
    // must use the same path.
    if (master.has_shm_key() && master.shm_key() != 0) return static_cast<key_t>(master.shm_key());
    return ShmSegment::generate_key(master.path().c_str(), 1);
}

// Tells that the header and metadata read back, nothing about owner or freshness, which check
// judges. A segment of another version answers false.
bool QxShmConfig::is_configuration(const ShmSegment& segment) {
    Header h;
    Meta m;
    return header_of(segment, h) && meta_of(segment, h, m);
}

string QxShmConfig::master_path_of(const ShmSegment& segment) {
    Header h;
    Meta m;
    if (!header_of(segment, h) || !meta_of(segment, h, m)) return string();
    return m.master_path;
}

// The order of the tests matters: first whether the segment can be read at all, then who owns it
// and who may write it, and only then what it says about its own origin. The first test that fails
// gives the verdict and the reason; for Current, why is left alone.
QxShmConfig::Verdict QxShmConfig::check(const ShmSegment& seg, const MasterConfig& master, string& why) {
    Header h;
    Meta m;
    // True for a higher version as well as a lower one. Such a segment skips the decoding, yet its
    // owner and mode are still tested before it is called Stale.
    const bool older = other_version(seg);
    if (!older && (!header_of(seg, h) || !meta_of(seg, h, m))) {
        why = string::format("not a complete configuration segment (%zu bytes)", seg.size());
        return Verdict::Foreign;
    }
    const struct ipc_perm& perm = seg.status().shm_perm;
    uid_t admin = 0;
    const bool have_admin = admin_uid(master, admin);
    auto trusted = [&](uid_t u) { return u == 0 || (have_admin && u == admin); };
    // Both are tested because the owner of a segment can be changed later while the creator stays,
    // and the creator keeps the right to alter it.
    if (!trusted(perm.uid) || !trusted(perm.cuid)) {
        why = string::format("owned by uid %u, made by uid %u: neither root nor the administrator %s",
                             static_cast<unsigned>(perm.uid), static_cast<unsigned>(perm.cuid),
                             master.userid().c_str());
        return Verdict::Untrusted;
    }
    // The write bits of group and others: mode 0644 passes, 0664 leaves 020 and is refused.
    if ((perm.mode & 022) != 0) {
        why = string::format("writable by others (mode %03o)", perm.mode & 0777u);
        return Verdict::Untrusted;
    }
    if (older) {
        // Its configurator replaces it; until then the files are read.
        why = string("made by another version of the configurator");
        return Verdict::Stale;
    }
    if (m.master_path != master.path()) {
        why = string::format("made for %s", m.master_path.c_str());
        return Verdict::OtherMaster;
    }
    // compose chooses the lean parts for the host it runs on, so another host's segment could lack
    // this host's machines.
    if (m.host != short_host()) {
        why = string::format("made on host %s", m.host.c_str());
        return Verdict::Stale;
    }
    // Texts from a configuration host have no local files to compare; their identities are all
    // zero. They stay current as long as the master file names no files itself.
    if (m.from_hosts) {
        if (!master.config_files().empty()) {
            why = string("made from configuration hosts, and the master file now names files");
            return Verdict::Stale;
        }
        return Verdict::Current;
    }
    const std::vector<string>& names = master.config_files();
    // Equal counts make the index below valid for both lists.
    if (names.size() != m.files.size()) {
        why = string("the master file names other files");
        return Verdict::Stale;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        struct stat st;
        // Paths are compared by position, so the same files in another order count as a change, as
        // does a file that can no longer be examined.
        if (names[i] != m.files[i].path || ::stat(names[i].c_str(), &st) != 0 ||
            !(Identity::of(st) == m.files[i].id)) {
            why = string::format("%s changed", names[i].c_str());
            return Verdict::Stale;
        }
    }
    return Verdict::Current;
}

bool QxShmConfig::sources_for(const MasterConfig& master, const BuildOptions& options,
                              std::vector<ConfigSource>& sources, string& why,
                              std::shared_ptr<const ConfiguredMachineList>* machines) {
    // Cleared first, because the steps after check use an empty why to mean that nothing has
    // failed yet. It stays empty when the host differs or no segment was attached.
    why = string();
    if (!options.host.empty() && options.host != short_host()) return false;
    const key_t key = key_for(master);
    ShmSegment seg;
    string attach_why;
    if (!seg.attach_existing(key, attach_why)) {
        if (!attach_why.empty())
            dprintfx(D_QUEUES, 0, "Configuration segment 0x%08x not used (%s); reading the configuration files.\n",
                     static_cast<unsigned>(key), attach_why.c_str());
        return false;
    }
    const Verdict v = check(seg, master, why);
    if (v != Verdict::Current) {
        // Foreign and Untrusted are logged at D_ALWAYS, Stale and OtherMaster at D_QUEUES. The
        // notice holds key and reason, so under Silent a new reason for the same key is still
        // logged once.
        const bool refused = v == Verdict::Foreign || v == Verdict::Untrusted;
        const string notice = string::format("Configuration segment 0x%08x %s (%s); reading the configuration files.",
                                             static_cast<unsigned>(key), refused ? "refused" : "out of date", why.c_str());
        if (config_notice_due(Silent, notice)) dprintfx(refused ? D_ALWAYS : D_QUEUES, 0, "%s\n", notice.c_str());
        return false;
    }
    Header h;
    Meta m;
    if (!header_of(seg, h) || !meta_of(seg, h, m)) return false;
    std::vector<ConfigSource> out;
    // A caller that wants every machine, or a segment without lean parts, gets the whole texts.
    const bool lean = options.machines == BuildOptions::Machines::Local && m.lean;
    std::vector<string> texts;
    auto list = std::make_shared<ConfiguredMachineList>();
    // The list is decoded only for a caller that asked for it, and a failure here keeps the texts
    // from being decoded.
    if (machines && !machine_list_of(seg, h, *list)) why = string("the machine list does not read back");
    if (why.empty() && !lean && !full_texts(seg, h, m.files.size(), texts)) why = string("the file texts do not read back");
    if (!why.empty()) {
        const string notice = string::format("Configuration segment 0x%08x refused (%s); reading the configuration files.",
                                             static_cast<unsigned>(key), why.c_str());
        if (config_notice_due(Silent, notice)) dprintfx(D_ALWAYS, 0, "%s\n", notice.c_str());
        return false;
    }
    for (size_t i = 0; i < m.files.size(); ++i) {
        ConfigSource s = lean ? ConfigSource::memory(m.files[i].path, string())
                              : ConfigSource::memory(m.files[i].path, texts[i]);
        if (lean) s.pieces = std::move(m.files[i].pieces);
        // Where each file was named is known to the caller, not to the segment, so it is carried
        // over by position. The caller may pass fewer sources, or none.
        if (i < sources.size()) {
            s.named_in = sources[i].named_in;
            s.named_line = sources[i].named_line;
            s.named_keyword = sources[i].named_keyword;
        }
        out.push_back(std::move(s));
    }
    // The outputs are set only here, after the last step that can fail.
    sources = std::move(out);
    if (machines) *machines = std::move(list);
    return true;
}

bool QxShmConfig::make_image(const MasterConfig& master, std::vector<unsigned char>& image, ConfigStatus& status) {
    std::vector<FileText> files;
    std::vector<Identity> ids;
    for (const string& path : master.config_files()) {
        FileText f;
        Identity id;
        string why;
        f.path = path;
        if (!read_file(path, f.text, id, why)) {
            status.add(master.path(), master.config_files_line(), string("QuorxConfig"),
                       string::format("%s: %s", path.c_str(), why.c_str()));
            // Goes on to the next file, so that one run reports every file that cannot be read.
            // Texts and identities are added together and keep the same index.
            continue;
        }
        files.push_back(std::move(f));
        ids.push_back(id);
    }
    if (master.config_files().empty())
        status.add(master.path(), 0, string("QuorxConfig"), string("names no configuration files"));
    if (!status.ok()) return false;

    return compose(master, files, ids, false, image, status);
}

bool QxShmConfig::make_image(const MasterConfig& master, const std::vector<FileText>& files,
                             std::vector<unsigned char>& image, ConfigStatus& status) {
    if (files.empty()) {
        status.add(master.path(), 0, string(), string("the configuration host sent no configuration files"));
        return false;
    }
    // Zero identities, one for each file, fill the metadata's fields; from_hosts tells check not
    // to compare them.
    return compose(master, files, std::vector<Identity>(files.size()), true, image, status);
}

namespace {

bool compose(const MasterConfig& master, const std::vector<QxShmConfig::FileText>& files,
             const std::vector<Identity>& ids, bool from_hosts, std::vector<unsigned char>& image,
             ConfigStatus& status) {
    using FileText = QxShmConfig::FileText;
    std::vector<ConfigSource> sources;
    for (const FileText& f : files) sources.push_back(ConfigSource::memory(f.path, f.text));
    // The whole configuration is built first, with its errors going to status: texts that do not
    // build never become an image.
    std::unique_ptr<ClusterConfig> whole = ConfigBuilder::build(sources, BuildOptions(), status);
    if (!whole) return false;
    std::set<string> keep;
    const bool lean = local_machines(sources, whole->stanza_names(StanzaKind::Machine).size(), keep);

    // The fields from here on must stay in step with decode_meta; a change on one side needs the
    // other side and a new kVersion.
    Writer meta;
    meta.text(short_host());
    meta.text(master.path());
    meta.u32(from_hosts ? 1 : 0);
    meta.u32(static_cast<uint32_t>(files.size()));
    for (size_t i = 0; i < files.size(); ++i) {
        meta.text(files[i].path);
        meta.u64(ids[i].dev);
        meta.u64(ids[i].ino);
        meta.i64(ids[i].size);
        meta.i64(ids[i].mtime_s);
        meta.i64(ids[i].mtime_ns);
        meta.i64(ids[i].ctime_s);
        meta.i64(ids[i].ctime_ns);
    }
    meta.u32(lean ? 1 : 0);
    if (lean)
        for (const FileText& f : files) {
            std::vector<ConfigSource::Piece> pieces = lean_pieces(f.path, f.text, keep);
            meta.u32(static_cast<uint32_t>(pieces.size()));
            for (const ConfigSource::Piece& p : pieces) {
                meta.u32(static_cast<uint32_t>(p.first_line));
                meta.text(p.text);
            }
        }
    Writer full;
    // Same order as the files in the metadata, which is how full_texts pairs them again.
    for (const FileText& f : files) full.text(f.text);
    std::vector<unsigned char> list;
    ConfiguredMachineList::of(*whole).encode(list);

    Header h{};
    std::memcpy(h.magic, kMagic, sizeof kMagic);
    h.version = kVersion;
    h.complete = kComplete;
    // The sections follow each other without gaps. With a 96 byte header, 500 bytes of metadata, a
    // list of 200 and texts of 3000, list_off is 596, full_off 796 and total 3796.
    h.meta_off = sizeof(Header);
    h.meta_len = meta.bytes().size();
    h.meta_sum = fnv(meta.bytes().data(), meta.bytes().size());
    h.list_off = h.meta_off + h.meta_len;
    h.list_len = list.size();
    h.list_sum = fnv(list.data(), list.size());
    h.full_off = h.list_off + h.list_len;
    h.full_len = full.bytes().size();
    h.full_sum = fnv(full.bytes().data(), full.bytes().size());
    h.total = h.full_off + h.full_len;
    if (h.total > kMaxImage) {
        status.add(master.path(), 0, string(), string("the configuration is too large for a segment"));
        return false;
    }
    image.assign(reinterpret_cast<const unsigned char*>(&h), reinterpret_cast<const unsigned char*>(&h) + sizeof h);
    // Appended in the order the offsets were worked out: metadata, list, texts.
    image.insert(image.end(), meta.bytes().begin(), meta.bytes().end());
    image.insert(image.end(), list.begin(), list.end());
    image.insert(image.end(), full.bytes().begin(), full.bytes().end());
    return true;
}

}  // namespace

// Checks that the contents read back, not that they are current. files is cleared only after
// everything has decoded, so on false it keeps what it held.
bool QxShmConfig::texts_of(const ShmSegment& segment, std::vector<FileText>& files) {
    Header h;
    Meta m;
    std::vector<string> texts;
    if (!header_of(segment, h) || !meta_of(segment, h, m) || !full_texts(segment, h, m.files.size(), texts))
        return false;
    files.clear();
    for (size_t i = 0; i < m.files.size(); ++i) files.push_back(FileText{m.files[i].path, texts[i]});
    return true;
}

void QxShmConfig::write(ShmSegment& segment, const std::vector<unsigned char>& image) {
    unsigned char* dst = segment.writable();
    // Without a writable mapping, or when either size does not fit, nothing is written.
    if (!dst || image.size() < sizeof(Header) || segment.size() < image.size()) return;
    std::memcpy(dst + sizeof(Header), image.data() + sizeof(Header), image.size() - sizeof(Header));
    Header h;
    std::memcpy(&h, image.data(), sizeof h);
    // The image carries the finished word already, so it is cleared in the copy: while the header
    // goes in, header_of still refuses the segment.
    h.complete = 0;
    std::memcpy(dst, &h, sizeof h);
    // The release store makes the bytes copied above visible to a process that loads kComplete
    // with acquire, so it has to stay the last write.
    __atomic_store_n(&reinterpret_cast<Header*>(dst)->complete, kComplete, __ATOMIC_RELEASE);
}
