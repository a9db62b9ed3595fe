// Tests that the catalogue messages the commands print have the default
// texts of the catalogue source, from which the installed catalogue is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "log/Catalog.h"
#include "support/Files.h"
#include "support/ClusterListingMessages.h"
#include "support/ConfigDbMessages.h"
#include "support/CtlMessages.h"
#include "support/JobListMessages.h"
#include "support/QxqMessages.h"
#include "support/QxstatusMessages.h"
#include "support/ReservationMessages.h"
#include "support/SubmitWaitMessages.h"
#include "support/SummaryMessages.h"
#include "support/SupportMessages.h"
#include "support/TorrixStatusMessages.h"

namespace {

// Compares the message texts in the code with the catalogue source from two sides. The tables()
// list gives the compiled messages to the first two tests, which check their texts and that no
// definition is left out of its table. The later tests read the source files as plain text and so
// also reach messages that are in no table. The last one compares the built catalogue with its
// source. QX_SOURCE_DIR and QX_CATALOGUE_DIR must be defined by the build, and the tests need the
// source tree when they run.
const std::string kSource = std::string(QX_SOURCE_DIR) + "/messages/quorx.msg";

using qxtest::read_file;

// Each area keeps its messages in a header of its own with one table.
struct Table {
    // The bare file name. It labels failures and is also joined to commands/support/ to read the
    // header as text, so it must match the real file.
    const char* header;
    // Pointers to the message objects themselves, not copies. The completeness test relies on
    // this, since it tells messages apart by address.
    std::vector<const CatalogMessage*> messages;
};

// Built on the first call and shared by the tests after that. A new message header needs a row
// here, or the two table tests pass without looking at it.
const std::vector<Table>& tables() {
    static const std::vector<Table> t = {
        {"SupportMessages.h", {std::begin(kSupportMessages), std::end(kSupportMessages)}},
        {"QxqMessages.h", {std::begin(kQxqMessages), std::end(kQxqMessages)}},
        {"QxstatusMessages.h", {std::begin(kQxstatusMessages), std::end(kQxstatusMessages)}},
        {"JobListMessages.h", {std::begin(kJobListMessages), std::end(kJobListMessages)}},
        {"SubmitWaitMessages.h", {std::begin(kSubmitWaitMessages), std::end(kSubmitWaitMessages)}},
        {"SummaryMessages.h", {std::begin(kSummaryMessages), std::end(kSummaryMessages)}},
        {"CtlMessages.h", {std::begin(kCtlMessages), std::end(kCtlMessages)}},
        {"ConfigDbMessages.h", {std::begin(kConfigDbMessages), std::end(kConfigDbMessages)}},
        {"TorrixStatusMessages.h", {std::begin(kTorrixStatusMessages), std::end(kTorrixStatusMessages)}},
        {"ClusterListingMessages.h", {std::begin(kClusterListingMessages), std::end(kClusterListingMessages)}},
        {"ReservationMessages.h", {std::begin(kReservationMessages), std::end(kReservationMessages)}},
    };
    return t;
}

TEST(Messages, EveryDefaultTextMatchesTheSource) {
    Catalog cat;
    std::string err;
    // Nothing below means anything without the catalogue, so a failed load ends the test here.
    ASSERT_TRUE(cat.load(kSource.c_str(), &err)) << err;
    std::map<std::pair<int, int>, std::string> seen;
    for (const Table& t : tables()) {
        for (const CatalogMessage* m : t.messages) {
            SCOPED_TRACE(std::string(t.header) + " " + std::to_string(m->set) + "," + std::to_string(m->number));
            const char* text = cat.text(m->set, m->number);
            // Must be an ASSERT: the next line builds a std::string from this pointer, which is
            // undefined for null.
            ASSERT_NE(text, nullptr) << "missing from " << kSource;
            EXPECT_EQ(std::string(text), m->text);
            // One default text per catalogue entry, across every area.
            auto [it, fresh] = seen.emplace(std::make_pair(m->set, m->number), m->text);
            // emplace() keeps the text stored first. When two headers define the same set and
            // number, fresh is false for the second and its text must equal the first.
            EXPECT_TRUE(fresh || it->second == m->text);
        }
    }
}

TEST(Messages, EveryMessageDefinedIsInItsTable) {
    // A message left out of its table would escape the check above.
    for (const Table& t : tables()) {
        SCOPED_TRACE(t.header);
        std::string header = read_file(std::string(QX_SOURCE_DIR) + "/commands/support/" + t.header);
        size_t n = 0;
        // Counts definitions by their exact spelling, including the single blanks. A message
        // declared in another form would not be counted and would upset the comparison below.
        for (size_t at = 0; (at = header.find("inline constexpr CatalogMessage ", at)) != std::string::npos; ++at) ++n;
        // A set, so that a repeated entry cannot make up for a missing one. With three definitions
        // and a table of a, b, b, the table has three entries but only two distinct messages, and
        // the test fails.
        std::set<const CatalogMessage*> distinct(t.messages.begin(), t.messages.end());
        EXPECT_EQ(n, distinct.size());
    }
}

// True when some dprintfx call in `text` has integer literals as its third
// and fourth arguments: a catalogue message that bypasses the table.
bool has_literal_catalogue_call(const std::string& text) {
    for (size_t at = 0; (at = text.find("dprintfx(", at)) != std::string::npos;) {
        // Steps over the nine characters of "dprintfx(", so at points to the first argument and
        // the next search cannot find the same call again.
        at += 9;
        std::vector<std::string> args(1);
        // Stops once a fifth argument has begun, because the fourth is then complete. A
        // parenthesis, quote or semicolon stops it earlier, so a call with one of these among its
        // first four arguments is not reported.
        for (size_t i = at; i < text.size() && args.size() <= 4; ++i) {
            char c = text[i];
            if (c == ',') {
                args.emplace_back();
            } else if (c == '(' || c == ')' || c == '"' || c == ';') {
                break;
            } else if (c != ' ' && c != '\n') {
                args.back() += c;
            }
        }
        auto number = [](const std::string& a) {
            return !a.empty() && a.find_first_not_of("0123456789") == std::string::npos;
        };
        // For dprintfx(0x83, 0, 15, 6, ... the pieces are 0x83, 0, 15, 6 and an empty fifth, and
        // the third and fourth are plain digits, so the answer is true.
        if (args.size() > 4 && number(args[2]) && number(args[3])) return true;
    }
    return false;
}

TEST(Messages, SourcesPrintCatalogueMessagesOnlyThroughTheTable) {
    // Tries the detector on a known hit and a known miss first. Otherwise a detector that found
    // nothing would let the whole scan pass.
    EXPECT_TRUE(has_literal_catalogue_call("x; dprintfx(0x83, 0, 15, 6, \"%1$s\\n\", line);"));
    EXPECT_FALSE(has_literal_catalogue_call("dprintfx(3, 0, \"\\n\");"));
    int files = 0;
    // The iterator below does not enter subdirectories, which is why commands/support is listed
    // beside commands.
    for (const char* dir : {"commands/support", "commands", "lib/api"}) {
        for (const auto& entry : std::filesystem::directory_iterator(std::string(QX_SOURCE_DIR) + "/" + dir)) {
            if (entry.path().extension() != ".cpp") continue;
            SCOPED_TRACE(entry.path().string());
            ++files;
            EXPECT_FALSE(has_literal_catalogue_call(read_file(entry.path().string())));
        }
    }
    // Guards against an empty scan, which would otherwise count as success.
    EXPECT_GT(files, 10);
}

// A command's own message under a number the catalogue holds for another
// text prints that text once the catalogue is installed: qxmodify's letter
// went into a text conversion and ended the command, and qxfs printed the
// first word of its usage alone.
TEST(Messages, EveryMessageInTheSourcesHasItsCatalogueText) {
    Catalog cat;
    std::string err;
    ASSERT_TRUE(cat.load(kSource.c_str(), &err)) << err;
    // Captures the set, the number and the whole run of adjacent string literals before the
    // closing brace. The alternative for a backslash and its next character keeps an escaped quote
    // from ending a literal early.
    const std::regex message(R"re(CatalogMessage\s+\w+\s*\{\s*(\d+)\s*,\s*(\d+)\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\})re");
    const std::regex piece(R"re("((?:[^"\\]|\\.)*)")re");
    int seen = 0;
    for (const char* dir : {"commands", "lib", "schedd", "startd", "master", "cm", "configurator"}) {
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(std::string(QX_SOURCE_DIR) + "/" + dir)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            const std::string text = read_file(entry.path().string());
            for (std::sregex_iterator m(text.begin(), text.end(), message), end; m != end; ++m) {
                std::string raw;
                // A named copy is needed because the iterator below keeps pointing into the string
                // it searches; a temporary would be gone after the first step.
                const std::string literals = (*m)[3];
                // Joins the pieces as the compiler joins adjacent literals, so "ab" "cd" becomes
                // abcd.
                for (std::sregex_iterator p(literals.begin(), literals.end(), piece); p != end; ++p) raw += (*p)[1];
                const int set = std::stoi((*m)[1]), number = std::stoi((*m)[2]);
                const char* in_catalogue = cat.text(set, number);
                ++seen;
                // A number the catalogue does not hold has no text to clash with. It still counts
                // as seen, since that count only shows that the pattern finds messages.
                if (in_catalogue == nullptr) continue;
                SCOPED_TRACE(entry.path().string() + " " + std::to_string(set) + "," + std::to_string(number));
                // The text was read from source, where a newline is still a backslash and an n. It
                // must be unescaped before it can equal the catalogue's text.
                EXPECT_EQ(std::string(in_catalogue), Catalog::unescape(raw));
            }
        }
    }
    EXPECT_GT(seen, 100);
}

// Both files are compared whole, so the built catalogue has to be an unchanged copy of the source.
TEST(Messages, TheBuiltCatalogueIsTheSource) {
    EXPECT_EQ(read_file(std::string(QX_CATALOGUE_DIR) + "/quorx.cat"), read_file(kSource));
}

}  // namespace
