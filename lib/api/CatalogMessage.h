// A catalogue message of the commands: set, number and the default text.
#pragma once

#include "log/Log.h"

// The default text is what a command prints when no catalogue is installed
// or the catalogue lacks the entry; it must match messages/quorx.msg.
struct CatalogMessage {
    int set;
    int number;
    const char* text;
};

// Mask of the commands' user-visible messages: always printed, catalogue form.
constexpr unsigned kCommandMask = 0x83;

// Prints `m` through the default printer. The arguments must match the
// text's positional conversions (as a rule the command name first).
template <class... Args>
void print_msg(const CatalogMessage& m, Args... args) {
    dprintfx(kCommandMask, 0, m.set, m.number, m.text, args...);
}
