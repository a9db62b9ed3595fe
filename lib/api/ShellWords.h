// Splitting a text into words as a shell would, without running one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell_words {

// Splits `text` at unquoted blanks (space, tab, newline). Single quotes keep
// everything up to the next single quote; double quotes keep everything but
// a backslash before ", \, $ or `, which stands for that character; outside
// quotes a backslash keeps the next character (a backslash before a newline
// joins the lines). "" and '' make an empty word. No expansion of any kind.
// False with the reason in `error` for an unterminated quote or a trailing
// backslash; `words` is left empty then.
bool split(std::string_view text, std::vector<std::string>& words, std::string& error);

}  // namespace shell_words
