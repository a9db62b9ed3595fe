// What the reservation commands share: refusals that end the command, yes/no and binding words, joined words.
#pragma once

#include <string>

#include "api/CatalogMessage.h"
#include "api/CommandGlobals.h"
#include "support/CommandFrame.h"

// The command's usage line; usage_line(2) prints it and returns.
using ReservationUsage = void (*)(int status);

// Prints `m` with the command's name first, then the usage line when
// `with_usage`, and ends the command with status 1.
template <class... Args>
[[noreturn]] void res_refuse(CommandFrame& frame, ReservationUsage usage, bool with_usage, const CatalogMessage& m,
                             Args... args) {
    print_msg(m, MyName, args...);
    if (with_usage) usage(2);
    frame.finish(1);
}
// The usage line alone, status 1.
[[noreturn]] void res_usage_exit(CommandFrame& frame, ReservationUsage usage);

// 1 for "yes", 0 for "no" (any letter case), -1 for anything else.
int yes_no(const char* word);
// 4 for "firm", 8 for "soft" (any letter case), 0 for anything else.
int binding_word(const char* word);
// The words joined by one blank; "" for none.
std::string join_words(char** words);
// A new copy of `text` (the system allocator), or the runtime's fatal
// error naming the command's source when memory runs out.
char* res_strdup(const std::string& text, const char* source);
[[noreturn]] void res_no_memory(const char* source);
