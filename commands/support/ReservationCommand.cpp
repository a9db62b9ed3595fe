// What the reservation commands share.
#include "support/ReservationCommand.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "log/QxExcept.h"

void res_usage_exit(CommandFrame& frame, ReservationUsage usage) {
    usage(2);
    frame.finish(1);
}

int yes_no(const char* word) {
    if (word == nullptr) return -1;
    if (strcasecmp(word, "yes") == 0) return 1;
    if (strcasecmp(word, "no") == 0) return 0;
    return -1;
}

int binding_word(const char* word) {
    if (word == nullptr) return 0;
    if (strcasecmp(word, "firm") == 0) return 4;
    if (strcasecmp(word, "soft") == 0) return 8;
    return 0;
}

std::string join_words(char** words) {
    std::string out;
    // A null array gives "", and a null entry ends the list. The blank depends on the text so far,
    // not on the position: "", "a" gives "a", while "a", "", "b" gives two blanks between the
    // letters.
    for (char** p = words; p && *p; ++p) {
        if (!out.empty()) out += ' ';
        out += *p;
    }
    return out;
}

char* res_strdup(const std::string& text, const char* source) {
    char* c = static_cast<char*>(std::malloc(text.size() + 1));
    // res_no_memory does not return, so the copy below has a real buffer. The extra byte carries
    // the terminating null.
    if (c == nullptr) res_no_memory(source);
    std::memcpy(c, text.c_str(), text.size() + 1);
    return c;
}

void res_no_memory(const char* source) {
    _qxexcept_File = source;
    _qxexcept_Line = 0;
    _qxexcept_Exit = 1;
    qxexcept("Can not malloc enough memory in command %s\n", MyName);
}
