// JobFileParser: reads the statements of a job command file, step by step.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/JobFile.h"

// One parse of one file. A statement line reads "#QX keyword = value"
// (keywords in any letter case); "#QX queue" ends the statements of a
// step, and the next step starts from the values of the one before.
// Everything wrong with the file is collected, up to a bound; a file with
// any error gives no job.
class JobFileParser {
public:
    // Largest job command file read; its text travels with the job.
    static constexpr int64_t kMaxFileBytes = 8 << 20;

    explicit JobFileParser(const JobFileOptions& options) : options_(options) {}

    // `path` names the file in messages and is the script of steps that
    // give no executable (made absolute from options.cwd).
    JobFileResult parse(const char* path, std::string_view text);

    // The keywords that the parser knows, for the documentation's check.
    static int keyword_count();
    static const char* keyword_name(int i);

private:
    const JobFileOptions& options_;
};
