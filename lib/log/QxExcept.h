// Fatal internal errors: the file and line of the caller are kept in
// globals, the message is logged and the process ends.
#pragma once

extern const char* _qxexcept_File;
extern int _qxexcept_Line;
extern int _qxexcept_Exit;

[[noreturn]] void qxexcept(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define QX_EXCEPT(...)                                                                  \
    (_qxexcept_File = __FILE__, _qxexcept_Line = __LINE__, _qxexcept_Exit = 1,          \
     qxexcept(__VA_ARGS__))
