// Shell-like word splitting for the arguments of a step.
#include "api/ShellWords.h"

namespace shell_words {

// Walks the text once and collects the words in a local list that reaches the caller only on
// success, so a failing return leaves words empty. The text must not be a view into words, which
// is cleared first. Adjacent pieces join: a"b c"'d' is the one word ab cd.
bool split(std::string_view text, std::vector<std::string>& words, std::string& error) {
    words.clear();
    std::vector<std::string> out;
    std::string word;
    bool in_word = false;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            // The flag decides, not the length of word: '' sets it and yields an empty word, while
            // a run of blanks yields none.
            if (in_word) out.push_back(word);
            word.clear();
            in_word = false;
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= n) {
                error = "a backslash ends the text";
                return false;
            }
            // A joined newline adds nothing and leaves in_word as it was, so it neither starts nor
            // ends a word.
            if (text[i + 1] != '\n') {
                word += text[i + 1];
                in_word = true;
            }
            i += 2;
        } else if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) {
                error = "a single quote is not closed";
                return false;
            }
            word.append(text.substr(i + 1, end - i - 1));
            in_word = true;
            i = end + 1;
        } else if (c == '"') {
            size_t j = i + 1;
            for (;; ++j) {
                if (j >= n) {
                    error = "a double quote is not closed";
                    return false;
                }
                if (text[j] == '"') break;
                // A backslash before another character falls through and stays in the word.
                if (text[j] == '\\' && j + 1 < n &&
                    (text[j + 1] == '"' || text[j + 1] == '\\' || text[j + 1] == '$' || text[j + 1] == '`')) {
                    word += text[++j];
                    continue;
                }
                word += text[j];
            }
            in_word = true;
            i = j + 1;
        } else {
            word += c;
            in_word = true;
            ++i;
        }
    }
    // The last word has no blank after it to push it.
    if (in_word) out.push_back(word);
    words.swap(out);
    return true;
}

}  // namespace shell_words
