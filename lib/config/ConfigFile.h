// Configuration file syntax: assignments and stanza blocks, before their meaning.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "config/ConfigError.h"
#include "util/String.h"

// "KEYWORD = value" or "KEYWORD[subscript] = value" (START_CLASS[batch]).
// The value is the raw text: blanks at both ends removed, continuation lines
// joined, $(NAME) references not yet expanded.
struct ConfigAssignment {
    string keyword;
    string subscript;
    string value;
    string file;
    int line = 0;
};

// "name: type = kind" (or "name: type = user, class = C" for a user
// substanza of class C) and the "key = value" lines that follow it.
struct ConfigStanzaBlock {
    string name;
    string kind;          // as written
    string owner_class;   // the class of a user substanza; empty otherwise
    string file;
    int line = 0;
    std::vector<ConfigAssignment> fields;
};

// A lean read for a process that needs only some machines: a machine stanza
// other than "default" for which `wanted` answers false keeps its header
// and its "alias" fields only, and its other lines are not checked.
struct ConfigReadScope {
    std::function<bool(std::string_view machine)> wanted;
};

// One parsed file.
//
// Syntax, line by line:
// - a line whose first non-blank character is '#' is a comment; blank lines
//   are ignored;
// - a line that ends in '\' continues on the next line, whatever that line
//   holds: the '\' and the line break become one blank and the next line's
//   leading blanks go; the joined line counts as the first line's;
// - "name: type = kind" opens a stanza; every assignment after it, up to
//   the next stanza header or the end of the file, is a field of that
//   stanza, so global keywords come before the first stanza of a file;
// - everything else must be an assignment.
// Problems go to the status with the file, line and keyword; the result
// holds everything that did parse, so one run reports every bad line.
class ConfigFile {
public:
    // Files larger than this are refused rather than read into memory.
    static constexpr long kMaxFileBytes = 16L << 20;

    string name;
    std::vector<ConfigAssignment> globals;
    std::vector<ConfigStanzaBlock> stanzas;

    // Parses `len` bytes of text that came from `file_name`, whose first
    // line is line `first_line` of that file.
    static ConfigFile parse(const char* file_name, const char* text, size_t len, ConfigStatus& status,
                            const ConfigReadScope* scope = nullptr, int first_line = 1);
    static ConfigFile parse(const char* file_name, const char* text, ConfigStatus& status);
    // Reads and parses a file. A file that cannot be read is one error with
    // line 0 (the caller may report it where the file was named instead).
    // Returns false when the file could not be read.
    static bool read(const char* path, ConfigFile& out, ConfigStatus& status, string* read_error = nullptr,
                     const ConfigReadScope* scope = nullptr);
};
