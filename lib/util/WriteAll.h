// Writing a whole text to a file descriptor.
#pragma once

#include <string>

// Writes all of `text`, again after a short write or an interrupted one;
// false with errno set when a write fails.
bool write_all(int fd, const std::string& text);
