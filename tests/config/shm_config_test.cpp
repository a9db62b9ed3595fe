// The configuration segment: the same configuration as the files, and a segment in doubt is never used.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigBuilder.h"
#include "config/ConfigStore.h"
#include "config/KeywordTable.h"
#include "config/QxShmConfig.h"
#include "config/ShmSegment.h"

namespace {

// The account of the real user id. master() makes it the administrator by default, so the segments
// a test creates belong to the user the configuration trusts.
std::string me() {
    struct passwd* pw = getpwuid(getuid());
    return pw ? pw->pw_name : "nobody";
}

// The host name up to its first dot: "node7.example.com" gives "node7". The buffer starts zeroed
// and its last byte is held back from gethostname, so a name cut short is still terminated.
std::string short_host() {
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    if (char* dot = std::strchr(buf, '.')) *dot = '\0';
    return buf;
}

// A directory of its own and keys of its own; every segment and semaphore
// of those keys goes with the fixture, whatever the test did.
class ShmFixture : public ::testing::Test {
protected:
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array, and dir_ is taken from it only afterwards.
    void SetUp() override {
        char pattern[] = "/tmp/qx-shm-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // System V segments and semaphores outlive the process, so they have to be removed by
        // hand. shmget with size 0 and no flags only looks up an existing segment; a key that
        // never got one gives a negative id and is passed over.
        for (key_t k : keys_) {
            int id = shmget(k, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
            ShmKeyLock::remove(k);
        }
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }

    // A key no other test uses: from this directory's name.
    key_t new_key() {
        // The number grows with the keys already handed out, 100 for the first and 101 for the
        // second, so keys within one test differ. The key is recorded before any segment exists,
        // which lets TearDown clean up after a test that stops halfway.
        key_t k = ShmSegment::generate_key(dir_.c_str(), 100 + static_cast<int>(keys_.size()));
        keys_.push_back(k);
        return k;
    }

    // The temporary stream is closed at the end of its statement, so the text is in the file
    // before the path is returned. Writing a name again replaces the earlier file.
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir_ + "/" + name;
        std::ofstream(p) << text;
        return p;
    }

    // A master file naming `files`, with its own key and the caller as
    // administrator (unless `admin` says otherwise).
    MasterConfig master(const std::vector<std::string>& files, key_t key, const std::string& admin = me()) {
        // The file names follow each other on one line, separated by spaces, so a path given here
        // must not contain a space. Each call overwrites the same Quorx.cfg.
        std::string text = "QuorxUserid = " + admin + "\nQuorxConfigShmKey = " + std::to_string(key) + "\nQuorxConfig =";
        for (const std::string& f : files) text += " " + f;
        std::string p = write("Quorx.cfg", text + "\n");
        MasterConfig m;
        ConfigStatus st;
        EXPECT_TRUE(MasterConfig::read(p.c_str(), m, st)) << st.text().c_str();
        return m;
    }

    // Builds the segment for `m` as the configurator does.
    void publish(const MasterConfig& m, unsigned mode = QxShmConfig::kCompleteMode) {
        // The image comes first because its size decides the size of the segment, and the mode is
        // set only after the contents are in place. The segment stays under its key when seg goes
        // out of scope. A failing ASSERT leaves only this helper, not the test that called it.
        std::vector<unsigned char> image;
        ConfigStatus st;
        ASSERT_TRUE(QxShmConfig::make_image(m, image, st)) << st.text().c_str();
        ShmSegment seg;
        string why;
        ASSERT_TRUE(seg.create(QxShmConfig::key_for(m), image.size(), why)) << why.c_str();
        QxShmConfig::write(seg, image);
        ASSERT_TRUE(seg.set_mode(mode, why));
    }

    std::string dir_;
    std::vector<key_t> keys_;
};

// Writes a stanza and, by recursion, its user substanzas. Names, files, lines and origins are part
// of the text, so two configurations with equal values still differ when a value came from another
// place.
void dump_stanza(std::ostringstream& o, const Stanza& s) {
    o << "  " << s.name().c_str() << " file=" << s.file().c_str() << ":" << s.line() << " group=" << s.machine_group().c_str() << "\n";
    for (const KeywordInfo& f : s.fields()) {
        const ConfigValue& v = s.value(f.name);
        // The set flag is printed beside the text, so a value that was never set differs from one
        // set to the same text.
        o << "    " << f.name << "=" << v.text().c_str() << " set=" << v.is_set()
          << " origin=" << static_cast<int>(s.origin(f.name)) << ":" << s.origin_name(f.name).c_str() << "\n";
    }
    for (const string& sub : s.substanza_names()) {
        StanzaRef u = s.find_substanza(sub.c_str(), StanzaKind::UserSubstanza);
        if (u) dump_stanza(o, *u);
    }
}

// Everything a reader of the configuration can ask, as text.
std::string dump(const ClusterConfig& c) {
    std::ostringstream o;
    o << "files:";
    for (const string& f : c.files()) o << " " << f.c_str();
    o << "\n";
    for (const KeywordInfo& k : KeywordTable::keywords()) {
        // For a subscripted keyword only the subscripts are listed, not the values behind them.
        if (k.subscripted) {
            o << k.name << "[]:";
            for (const string& s : c.subscripts(k.name)) o << " " << s.c_str();
            o << "\n";
            continue;
        }
        o << k.name << "=" << c.value(k.name).text().c_str() << " set=" << c.is_set(k.name)
          << " at=" << c.where(k.name).c_str() << "\n";
    }
    // Only the kinds in this list are compared; a new kind of stanza has to be added here to be
    // covered. User substanzas are reached through the stanza that holds them.
    for (StanzaKind kind : {StanzaKind::Class, StanzaKind::Cluster, StanzaKind::Group, StanzaKind::Machine,
                            StanzaKind::User, StanzaKind::Adapter, StanzaKind::MachineGroup}) {
        o << stanza_kind_name(kind) << ":\n";
        for (const string& n : c.stanza_names(kind)) {
            StanzaRef s = c.find_stanza(n.c_str(), kind);
            if (s) dump_stanza(o, *s);
        }
    }
    return o.str();
}

// Makes a fresh list of plain file sources. Callers build it anew before each sources_for, because
// a successful call replaces its entries with ones held in memory.
std::vector<ConfigSource> file_sources(const MasterConfig& m) {
    std::vector<ConfigSource> out;
    for (const string& f : m.config_files()) out.push_back(ConfigSource::file(f));
    return out;
}


// A cluster of `n` machines: this host among them, reached by its name or
// an alias, machine groups, classes with user substanzas, users, groups.
std::string generated_cluster(int n, bool host_by_alias) {
    // HELPER is "node", so $(HELPER)00001 in rack1 names the generated machine node00001. With n
    // below 3 the group would name machines that are not generated.
    std::ostringstream o;
    o << "CENTRAL_MANAGER_LIST = cm1\nSCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = 3\nHELPER = node\n"
         "START_CLASS[big] = (big < 2)\n"
         "big: type = class\n wall_clock_limit = 1:00:00\nsmall: type = class\n priority = 5\n"
         "alice: type = user, class = big\n max_steps_queued = 7\n"
         "alice: type = user\n default_class = small\nbob: type = user\n"
         "staff: type = group\n priority = 3\n"
         "default: type = machine\n max_jobs_scheduled = 4\n"
         "rack1: type = machine_group\n machine_list = $(HELPER)00001 $(HELPER)00002\n max_starters = 2\n";
    for (int i = 0; i < n; ++i) {
        // Pads the number to five digits: 42 gets three zeros and becomes node00042. The min keeps
        // the unsigned subtraction from wrapping for numbers of six digits or more, which get no
        // padding.
        o << "node" << std::string(5 - std::min<size_t>(5, std::to_string(i).size()), '0') << i
          << ": type = machine\n class = big(2) small(1)\n resources = ConsumableCpus(" << (i % 7 + 1) << ")\n";
        // The middle machine has its aliases spread over a continued line: for n = 50 that is
        // node00025 with n25, this host if asked for, and other25. Joining of continued lines is
        // thereby compared too.
        if (i == n / 2)
            o << " alias = n" << i << (host_by_alias ? " " + short_host() : std::string()) << " \\\n  other" << i
              << "\n";
    }
    // Without the alias this host gets a stanza of its own, the last one. The "none:" case relies
    // on that place when it cuts the text there.
    if (!host_by_alias) o << short_host() << ": type = machine\n schedd_runs_here = true\n alias = me-" << n << "\n";
    o << "# the end\n";
    return o.str();
}

// Each configuration is published once and then read from the files and from the segment, for this
// host alone and for all machines. The two results are compared as dumps, so a difference shows up
// as a line of text.
TEST_F(ShmFixture, TheSegmentGivesEveryReaderTheConfigurationOfTheFiles) {
    struct Case {
        const char* name;
        std::vector<std::string> files;   // in the source tree, or generated ("gen:N" / "alias:N")
    };
    const std::string src = QX_SOURCE_DIR;
    const Case kCases[] = {
        {"the sample cluster", {src + "/samples/cluster/Quorx_config", src + "/samples/cluster/Quorx_admin"}},
        {"four machines", {src + "/tests/fixtures/four-machines/Quorx_config",
                           src + "/tests/fixtures/four-machines/Quorx_admin"}},
        {"this host by its name among 10,000 machines", {"gen:10000"}},
        {"this host only by an alias", {"alias:50"}},
        {"this host in no stanza: every machine", {"none:20"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> files;
        for (const std::string& f : c.files) {
            // rfind with position 0 matches only at the start, so it is a prefix test; the digits
            // after the colon are the machine count, 10000 for "gen:10000". Anything without a
            // known prefix is a path used as it stands.
            if (f.rfind("gen:", 0) == 0) files.push_back(write("gen.cfg", generated_cluster(std::stoi(f.substr(4)), false)));
            else if (f.rfind("alias:", 0) == 0)
                files.push_back(write("alias.cfg", generated_cluster(std::stoi(f.substr(6)), true)));
            else if (f.rfind("none:", 0) == 0) {
                std::string t = generated_cluster(std::stoi(f.substr(5)), false);
                // Cuts from this host's own stanza to the end, which leaves the n generated
                // machines and no mention of this host.
                t = t.substr(0, t.find(short_host() + ": type"));
                files.push_back(write("none.cfg", t));
            } else files.push_back(f);
        }
        const MasterConfig m = master(files, new_key());
        publish(m);
        for (BuildOptions::Machines scope : {BuildOptions::Machines::Local, BuildOptions::Machines::All}) {
            SCOPED_TRACE(scope == BuildOptions::Machines::Local ? "a command's read" : "a daemon's read");
            BuildOptions opts;
            opts.machines = scope;
            std::vector<ConfigSource> sources = file_sources(m);
            string why;
            ASSERT_TRUE(QxShmConfig::sources_for(m, opts, sources, why)) << why.c_str();
            // Without this check a segment that was passed over would go unnoticed, since the
            // files would be compared with themselves.
            ASSERT_TRUE(sources[0].in_memory);
            ConfigStatus a, b;
            std::unique_ptr<ClusterConfig> from_file = ConfigBuilder::build(file_sources(m), opts, a);
            std::unique_ptr<ClusterConfig> from_shm = ConfigBuilder::build(sources, opts, b);
            ASSERT_TRUE(from_file) << a.text().c_str();
            ASSERT_TRUE(from_shm) << b.text().c_str();
            EXPECT_EQ(dump(*from_file), dump(*from_shm));
        }
        {
            // A command that lists every machine: this host's stanzas and
            // the segment's list, against every stanza of the files.
            SCOPED_TRACE("a read with the machine list");
            BuildOptions lister;
            lister.machines = BuildOptions::Machines::Local;
            lister.machine_list = true;
            ConfigStatus a;
            std::unique_ptr<ClusterConfig> whole = ConfigBuilder::build(file_sources(m), BuildOptions(), a);
            ASSERT_TRUE(whole) << a.text().c_str();
            const ConfiguredMachineList expected = ConfiguredMachineList::of(*whole);
            // One machine stanza does not count as a configured machine, so the list is one
            // shorter than the names of the full read.
            ASSERT_EQ(expected.size(), whole->stanza_names(StanzaKind::Machine).size() - 1);
            ConfigStore store;
            // The store goes through the master file on its own, so this covers its choice of
            // source as well as the list itself.
            ASSERT_TRUE(store.load_master(m.path().c_str(), lister).ok());
            ASSERT_TRUE(store.current() && store.current()->machine_list());
            EXPECT_TRUE(*store.current()->machine_list() == expected);
            // The same configuration as a command's read gives.
            BuildOptions local;
            local.machines = BuildOptions::Machines::Local;
            std::unique_ptr<ClusterConfig> from_file = ConfigBuilder::build(file_sources(m), local, a);
            ASSERT_TRUE(from_file);
            // Asking for the machine list must add the list and change nothing else in the
            // configuration.
            EXPECT_EQ(dump(*from_file), dump(*store.current()));
        }
        // Removed here so that the segment of 10,000 machines does not stay around while the next
        // cases run; TearDown then finds nothing under this key.
        int id = shmget(QxShmConfig::key_for(m), 0, 0);
        shmctl(id, IPC_RMID, nullptr);
    }
}

TEST_F(ShmFixture, AThisHostReadLeavesTheOtherMachinesOutOfTheSegmentsLeanPart) {
    const MasterConfig m = master({write("gen.cfg", generated_cluster(10000, false))}, new_key());
    publish(m);
    BuildOptions lean;
    lean.machines = BuildOptions::Machines::Local;
    std::vector<ConfigSource> sources = file_sources(m);
    string why;
    ASSERT_TRUE(QxShmConfig::sources_for(m, lean, sources, why));
    size_t bytes = 0;
    // Only the text handed to the parser is counted. One generated machine takes 82 bytes, so the
    // limit of 4096 has room for fewer than 50 of the 10,000.
    for (const ConfigSource::Piece& p : sources[0].pieces) bytes += static_cast<size_t>(p.text.length());
    EXPECT_LT(bytes, 4096u);   // the whole file is over 500 kB
}

TEST_F(ShmFixture, AChangedOrFaultyFileIsReadFromTheFileWithItsFaultsOnTheirLines) {
    const std::string cfg = write("c.cfg", "MAX_TOP_DOGS = 2\nbig: type = class\n");
    const MasterConfig m = master({cfg}, new_key());
    publish(m);
    std::vector<ConfigSource> sources = file_sources(m);
    string why;
    ASSERT_TRUE(QxShmConfig::sources_for(m, BuildOptions(), sources, why));

    // The file changes: the segment is out of date, and the store reports
    // the new fault where the file has it.
    sleep(0);
    std::ofstream(cfg, std::ios::app) << "big: type = class\n MAX_TOP_DOGS = x\n";
    // The successful call above left in-memory sources in the list, so it is built from the files
    // again.
    sources = file_sources(m);
    EXPECT_FALSE(QxShmConfig::sources_for(m, BuildOptions(), sources, why));
    EXPECT_NE(std::string(why.c_str()).find("changed"), std::string::npos) << why.c_str();
    ConfigStore store;
    ConfigStatus with_segment = store.load_master(m.path().c_str());
    ConfigStatus direct;
    std::unique_ptr<ClusterConfig> none = ConfigBuilder::build(file_sources(m), BuildOptions(), direct);
    ASSERT_FALSE(none);
    // The store, which has an outdated segment under its key, must report word for word what a
    // direct build from the files reports.
    EXPECT_EQ(with_segment.text(), direct.text());
    EXPECT_NE(std::string(with_segment.text().c_str()).find("c.cfg:3"), std::string::npos)
        << with_segment.text().c_str();

    // A configuration with faults never reaches a segment.
    std::vector<unsigned char> image;
    ConfigStatus st;
    // make_image is given the same faulty file, so no image comes out and the faults are again
    // those of the direct build.
    EXPECT_FALSE(QxShmConfig::make_image(m, image, st));
    EXPECT_EQ(st.text(), direct.text());
}

// Each row builds a sound image, damages a copy and places it under the key by hand. The verdict
// of check, a daemon's read, a read with the machine list and the result of the store are then
// looked at in turn.
TEST_F(ShmFixture, ASegmentInDoubtIsRefusedAndTheFilesAreRead) {
    const std::string cfg = write("c.cfg", "MAX_TOP_DOGS = 2\nbig: type = class\nlister1: type = machine\n");
    struct Case {
        const char* name;
        int damage;   // 0 none, 1 magic, 2 truncated, 3 a byte of the index, 4 incomplete, 5 a byte of the texts,
                      // 6 handed to another user, 7 a byte of the machine list, 8 another version's
        unsigned mode;
        // The verdict and the use are separate: a changed byte in the texts or in the machine list
        // still gives Current, and it is sources_for that turns the segment down when it needs the
        // damaged part.
        QxShmConfig::Verdict verdict;
        bool used;     // by a daemon's read
        bool listed;   // by a command's read with the machine list
    };
    const Case kCases[] = {
        {"sound", 0, 0744, QxShmConfig::Verdict::Current, true, true},
        {"wrong magic: another program's segment", 1, 0744, QxShmConfig::Verdict::Foreign, false, false},
        {"truncated", 2, 0744, QxShmConfig::Verdict::Foreign, false, false},
        {"a changed byte in the index", 3, 0744, QxShmConfig::Verdict::Foreign, false, false},
        {"never completed", 4, 0744, QxShmConfig::Verdict::Foreign, false, false},
        {"a changed byte in the texts", 5, 0744, QxShmConfig::Verdict::Current, false, false},
        {"owned by a user who is not the administrator", 6, 0744, QxShmConfig::Verdict::Untrusted, false, false},
        {"writable by others", 0, 0766, QxShmConfig::Verdict::Untrusted, false, false},
        {"a changed byte in the machine list", 7, 0744, QxShmConfig::Verdict::Current, true, false},
        {"another version's layout", 8, 0744, QxShmConfig::Verdict::Stale, false, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const MasterConfig m = master({cfg}, new_key());
        std::vector<unsigned char> image;
        ConfigStatus st;
        ASSERT_TRUE(QxShmConfig::make_image(m, image, st));
        std::vector<unsigned char> copy = image;
        size_t size = image.size();
        if (c.damage == 1) copy[0] = 'X';
        if (c.damage == 2) size = image.size() / 2;
        // Half the image goes into a segment of half the size, so the contents stop short of what
        // was built.
        if (c.damage == 3) copy[104] ^= 0x20;                 // the host's name, after the 96-byte header
        // XOR with 0x20 flips a single bit, which for a letter changes its case: the "l" of
        // "lister1", 0x6c, becomes "L", 0x4c. The size stays the same, so only the contents can
        // give the change away.
        if (c.damage == 5) copy[image.size() - 4] ^= 0x20;   // the last file's text
        if (c.damage == 7) {
            // The list comes before the texts: the machine's first mention.
            const std::string bytes(image.begin(), image.end());
            const size_t at = bytes.find("lister1");
            ASSERT_NE(at, std::string::npos);
            copy[at] ^= 0x20;
        }
        if (c.damage == 8) copy[8] ^= 0x07;                   // the version word
        ShmSegment seg;
        string why;
        ASSERT_TRUE(seg.create(QxShmConfig::key_for(m), size, why));
        if (c.damage == 4) {
            std::memcpy(seg.writable(), copy.data(), 16);   // the completion word is still 0
            // This is the fourth 32-bit word, bytes 12 to 15. The copy of 16 bytes has just
            // brought the word of a finished image along, so it is set back to 0; the rest of the
            // new segment is zero from the start.
            reinterpret_cast<uint32_t*>(seg.writable())[3] = 0;
        } else {
            copy.resize(size);
            std::memcpy(seg.writable(), copy.data(), size);
        }
        // In 0766 the group and others have 6, read and write, where 0744 gives them 4, read only.
        // That bit alone makes an otherwise sound segment Untrusted.
        ASSERT_TRUE(seg.set_mode(c.mode, why));
        if (c.damage == 6) {
            // The creator may hand a segment to anyone: nobody's now.
            struct shmid_ds ds;
            // IPC_SET takes owner, group and mode from the structure together, so it is filled
            // with the present values first and only the owner is changed. The creator keeps the
            // right to remove the segment afterwards.
            ASSERT_EQ(shmctl(seg.id(), IPC_STAT, &ds), 0);
            ds.shm_perm.uid = 65534;
            ASSERT_EQ(shmctl(seg.id(), IPC_SET, &ds), 0);
        }
        seg.detach();

        // A second object attaches by key, as a reader would, after the writing one has let go.
        ShmSegment r;
        ASSERT_TRUE(r.attach_existing(QxShmConfig::key_for(m), why));
        EXPECT_EQ(QxShmConfig::check(r, m, why), c.verdict) << why.c_str();
        std::vector<ConfigSource> sources = file_sources(m);
        EXPECT_EQ(QxShmConfig::sources_for(m, BuildOptions(), sources, why), c.used);
        if (!c.used) {
            EXPECT_FALSE(sources[0].in_memory);   // the files are read
            EXPECT_FALSE(why.empty());
        }
        BuildOptions lister;
        lister.machines = BuildOptions::Machines::Local;
        lister.machine_list = true;
        std::shared_ptr<const ConfiguredMachineList> list;
        // Both the sources and the list start afresh: list is still null here and must stay so
        // when the read is refused.
        sources = file_sources(m);
        EXPECT_EQ(QxShmConfig::sources_for(m, lister, sources, why, &list), c.listed);
        EXPECT_EQ(list != nullptr, c.listed);
        // The store reads the same configuration either way.
        for (const BuildOptions& opts : {BuildOptions(), lister}) {
            ConfigStore store;
            EXPECT_TRUE(store.load_master(m.path().c_str(), opts).ok());
            ASSERT_TRUE(store.current());
            // The value 2 stands in the file, so a refused segment must not show in the result,
            // only in where it was read from.
            EXPECT_EQ(store.current()->get_int("MAX_TOP_DOGS"), 2);
            // The list is there even when the segment was refused, so the store must then get it
            // from the files. After the damage to the list the name is still "lister1", not
            // "Lister1".
            if (opts.machine_list) {
                ASSERT_TRUE(store.current()->machine_list());
                ASSERT_EQ(store.current()->machine_list()->size(), 1u);
                EXPECT_EQ(std::string(store.current()->machine_list()->entries()[0].name.c_str()), "lister1");
            }
        }
        r.remove(why);
    }
}

TEST_F(ShmFixture, KeysComeFromTheConfigurationOnlyAndDifferByCluster) {
    // The variable holds a key that no expectation below matches, so a key_for that looked at the
    // environment would fail the test.
    setenv("QUORX_SHM_KEY", "12345", 1);
    MasterConfig none;
    ConfigStatus st;
    std::string p = write("m.cfg", "QuorxConfig = c.cfg\n");
    ASSERT_TRUE(MasterConfig::read(p.c_str(), none, st));
    // With no key in the master file, the key is derived from the path of that file and the number
    // 1.
    EXPECT_EQ(QxShmConfig::key_for(none), ShmSegment::generate_key(p.c_str(), 1));
    // A longer path or another number must each give another key, which keeps clusters with
    // different master files apart.
    EXPECT_NE(ShmSegment::generate_key(p.c_str(), 1), ShmSegment::generate_key((p + "x").c_str(), 1));
    EXPECT_NE(ShmSegment::generate_key(p.c_str(), 1), ShmSegment::generate_key(p.c_str(), 2));
    p = write("k.cfg", "QuorxConfig = c.cfg\nQuorxConfigShmKey = 777\n");
    // The same object is read into again, so the key of the second file must replace what the
    // first left there; 777 is then used as it stands.
    ASSERT_TRUE(MasterConfig::read(p.c_str(), none, st));
    EXPECT_EQ(QxShmConfig::key_for(none), 777);
    // The environment belongs to the whole test process, so the variable is taken out before other
    // tests run.
    unsetenv("QUORX_SHM_KEY");
}

}  // namespace
