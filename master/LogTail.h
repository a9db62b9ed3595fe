// The last lines of a log file, read straight from the file.
#pragma once

#include <string>
#include <vector>

// The last `lines` lines of `path` (without their line breaks), oldest
// first; a line longer than `piece` bytes comes as several pieces of at
// most `piece` bytes. Reads from the end, so a large log costs only its
// tail, and at most its last MiB: the first line is then cut at its start.
// False when the file cannot be read or is not a regular file.
bool log_tail(const char* path, int lines, std::vector<std::string>& out, size_t piece = 8191);
