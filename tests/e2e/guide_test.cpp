// The user's guide's examples, run as one shell script on a cluster configured as scripts/run configures it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "e2e/RoadTest.h"

namespace {

using road::eventually;
using road::read_file;

// The text between the first line that begins with `open` and the next
// line that is `close`, empty when there is none.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    std::istringstream in(text);
    std::string out, line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside) {
            inside = line.rfind(open, 0) == 0;
            continue;
        }
        if (line == close) return out;
        out += line + "\n";
    }
    return "";
}

// Every ```sh block of the guide, in order.
std::string sh_blocks(const std::string& guide) {
    std::istringstream in(guide);
    std::string out, line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside && line == "```sh") {
            inside = true;
        } else if (inside && line == "```") {
            inside = false;
            out += "\n";
        } else if (inside) {
            out += line + "\n";
        }
    }
    return out;
}

class Guide : public road::RoadTest {
protected:
    void SetUp() override {
        REQUIRE_MUNGE();
        ASSERT_NO_FATAL_FAILURE(open_dir("guide"));
        // The cluster's configuration as scripts/run writes it (its two
        // unindented here-documents: the indented ones are for alternate
        // managers), with this test's directory, user, programs and ports.
        const std::string run = read_file(QX_SOURCE_DIR "/scripts/run");
        std::string cfg = between(run, "cat >\"$mdir/cluster.cfg\" <<EOF", "EOF") +
                          between(run, "cat >>\"$mdir/cluster.cfg\" <<EOF", "EOF");
        ASSERT_FALSE(cfg.empty()) << "scripts/run writes no cluster.cfg";
        const std::string bin = road::command_bin("qxq").substr(0, road::command_bin("qxq").rfind("/commands/"));
        const std::pair<const char*, std::string> values[] = {
            {"\\$mdir", dir_},
            {"\\$managers", "localhost"},
            {"\\$me", "localhost"},
            {"\\$user", road::user_name()},
            {"\\$bin", bin},
            {"\\$master_port", std::to_string(road::free_port())},
            {"\\$neg_port", std::to_string(road::free_port())},
            {"\\$col_port", std::to_string(road::free_port())},
            {"\\$schedd_port", std::to_string(road::free_port())},
            {"\\$startd_port", std::to_string(road::free_port())},
            {"\\$resd_port", std::to_string(road::free_port())},
        };
        for (const auto& [name, value] : values) cfg = std::regex_replace(cfg, std::regex(std::string(name) + "\\b"), value);
        for (const char* sub : {"log", "spool", "execute"}) ::mkdir((dir_ + "/" + sub).c_str(), 0755);
        ASSERT_TRUE(road::write_config(dir_, cfg));
        start_negotiator();
        start_schedd();
        programs_->start({QX_STARTD_BIN, "-f", "-c", dir_, "-n", "localhost", "-u", "1"}, "startd.out");
        // Up once the negotiator has heard from the schedd and from the startd.
        const std::string log = dir_ + "/log/NegotiatorLog";
        ASSERT_TRUE(eventually(
            [&] {
                const std::string text = read_file(log);
                return text.find("Schedd on machine localhost is up") != std::string::npos &&
                       text.find("Marking startd available in machine object for localhost") != std::string::npos;
            },
            30))
            << read_file(log);
    }
};

TEST_F(Guide, EveryExampleRunsOnTheRunCluster) {
    const std::string guide = read_file(QX_SOURCE_DIR "/docs/guide.md");
    const std::string script = sh_blocks(guide);
    ASSERT_NE(script.find("qxsubmit"), std::string::npos) << "the guide has no examples";
    for (const char* command : {"qxsubmit", "qxq", "qxcancel", "qxhold", "qxstatus", "qxclass", "qxmodify"})
        EXPECT_NE(script.find(command), std::string::npos) << "no example of " << command;
    std::ofstream(dir_ + "/guide.sh") << "set -e -x\ncd " << dir_ << "\nexport PATH=" << road::command_bin("qxq").substr(0, road::command_bin("qxq").rfind('/'))
                                      << ":$PATH\n" << script << "echo 'the guide ran to its end'\n";
    const int status = programs_->run({"/bin/bash", dir_ + "/guide.sh"}, "guide.out");
    const std::string out = read_file(dir_ + "/guide.out");
    EXPECT_EQ(status, 0) << out;
    for (const char* seen : {"the job ended with status 3", "hello from ", "exited with status 0", "the guide ran to its end"})
        EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;

    // The simulated machines run no schedd: the extended listing asks none of them.
    const int x = programs_->run({road::command_bin("qxq"), "-x"}, "qxq_x.out");
    const std::string listing = read_file(dir_ + "/qxq_x.out");
    EXPECT_EQ(x, 0) << listing;
    EXPECT_EQ(listing.find("2512-301"), std::string::npos) << listing;
}

}  // namespace
