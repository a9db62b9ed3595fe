// Splitting argument texts like a shell word list, without a shell.
#include "api/ShellWords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Splits texts with shell_words::split() and compares either the words or the error. Quotes and
// backslashes group characters and are removed, and adjoining pieces make one word, while $HOME,
// *, ~ and $(date) stay as plain text. Both tests start with a leftover word in the vector, so a
// call must replace the old content, and leave nothing there when it fails.
TEST(ShellWords, SplitsLikeAShell) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"a  b\tc", {"a", "b", "c"}},
        {"'two words' \"and more\"", {"two words", "and more"}},
        {"pre'quoted'post", {"prequotedpost"}},
        {"'' \"\"", {"", ""}},
        {R"(a\ b \'c\' \\)", {"a b", "'c'", "\\"}},
        {R"("in \"double\" \$HOME \` \n" '\no escape in single')", {"in \"double\" $HOME ` \\n", "\\no escape in single"}},
        {"$HOME * ~ $(date) ;", {"$HOME", "*", "~", "$(date)", ";"}},
        {"line\\\njoined", {"linejoined"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> words{"left over"};
        std::string error;
        ASSERT_TRUE(shell_words::split(c.text, words, error)) << error;
        EXPECT_EQ(words, c.words);
    }
}

TEST(ShellWords, RefusesWhatAShellCouldNotSplit) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"a 'b", "a single quote is not closed"},
        {"\"a b", "a double quote is not closed"},
        {"\"a \\\"", "a double quote is not closed"},
        {"a \\", "a backslash ends the text"},
    };
    // In the third text the backslash turns the last quote into an ordinary character. The opening
    // quote is therefore still open, and that is the error reported.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> words{"left over"};
        std::string error;
        EXPECT_FALSE(shell_words::split(c.text, words, error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(words.empty());
    }
}

}  // namespace
