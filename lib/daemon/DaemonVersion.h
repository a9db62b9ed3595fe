// The version line every daemon prints for -v, the master's listing among them.
#pragma once

namespace daemon_version {

// The line, through the default printer: program, release, build level,
// build date, platform and protocol version.
void print(const char* program);

// For "<daemon> -v": the line on standard output, and the process ends with
// status 0 before it reads any configuration or starts anything.
[[noreturn]] void answer_and_exit(const char* program);

}  // namespace daemon_version
