// The command's lean read: only this host's machine stanza is built, whatever the cluster's size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "config/ConfigBuilder.h"

namespace {

// Checks which machine stanzas a build with BuildOptions::Machines::Local yields for the host
// running the test, and sets it against a default build of the same text. Each case writes "@"
// where the host's name belongs; with_host fills it in from short_host, which cuts gethostname's
// answer at the first dot. The filled text becomes one in-memory source that both builds read, and
// machines() lists the stanza names to compare.
std::string short_host() {
    char buf[256] = "";
    // The initialiser zeroes the whole buffer and the call may fill only 255 bytes, so the last
    // byte stays NUL even when a long name is cut short.
    gethostname(buf, sizeof buf - 1);
    if (char* dot = std::strchr(buf, '.')) *dot = '\0';
    return buf;
}

// "@" in a text stands for this host's short name.
std::string with_host(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) out += *p == '@' ? short_host() : std::string(1, *p);
    return out;
}

std::vector<std::string> machines(const ClusterConfig& cfg) {
    std::vector<std::string> out;
    for (const string& n : cfg.stanza_names(StanzaKind::Machine)) out.emplace_back(n.c_str());
    return out;
}

TEST(MachineScope, OnlyThisHostsStanzaIsBuiltAndEveryOtherFormReadsWhole) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> local;   // what the lean read builds
        const char* field_of;             // a kept machine whose own max_jobs_scheduled is 3
    };
    const Case kCases[] = {
        {"by its name; another machine's bad field is not read",
         "default: type = machine\n max_jobs_scheduled = 5\n"
         "@.example.org: type = machine\n max_jobs_scheduled = 3\n"
         "node1: type = machine\n startd_host = @\n"
         "node2: type = machine\n no_such_field = 1\n",
         {"default", "@.example.org"}, "@.example.org"},
        {"by its loopback form, continued lines joined",
         "localhost: type = machine\n max_jobs_scheduled = \\\n  3\nnode1: type = machine\n alias = n1 \\\n n1b\n",
         {"default", "localhost"}, "localhost"},
        {"by an alias only: read again whole",
         "m1: type = machine\n alias = other @\n max_jobs_scheduled = 3\nnode1: type = machine\n",
         {"default", "m1"}, "m1"},
        {"by no stanza: every machine, for a lookup",
         "node1: type = machine\n max_jobs_scheduled = 3\nnode2: type = machine\n",
         {"default", "node1", "node2"}, "node1"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string text = with_host(c.text);
        std::vector<ConfigSource> src{ConfigSource::memory("a.cfg", text.c_str())};
        std::vector<std::string> want;
        for (const std::string& m : c.local) want.push_back(with_host(m.c_str()));
        std::sort(want.begin(), want.end());   // stanza names come in byte order

        BuildOptions lean;
        lean.machines = BuildOptions::Machines::Local;
        ConfigStatus st;
        std::unique_ptr<ClusterConfig> cfg = ConfigBuilder::build(src, lean, st);
        ASSERT_TRUE(cfg) << (st.errors().empty() ? "" : st.errors()[0].text().c_str());
        EXPECT_EQ(machines(*cfg), want);
        const std::string kept = with_host(c.field_of);
        StanzaRef s = cfg->find_stanza(kept.c_str(), StanzaKind::Machine);
        ASSERT_TRUE(s);
        // In the first case the default stanza says 5, so getting 3 shows that the machine's own
        // line was read and won over the default.
        EXPECT_EQ(s->get_int("max_jobs_scheduled"), 3);

        // The daemons' read builds and checks every stanza.
        ConfigStatus all_st;
        std::unique_ptr<ClusterConfig> all = ConfigBuilder::build(src, BuildOptions(), all_st);
        if (std::strstr(c.text, "no_such_field")) {
            EXPECT_FALSE(all);
        } else {
            ASSERT_TRUE(all);
            // Not an equality, because the whole read also builds stanzas the lean one leaves out,
            // such as node1 in the loopback case.
            EXPECT_GE(machines(*all).size(), want.size());
        }
    }
}

}  // namespace
