// The runtime's abort routine.
#include "log/QxExcept.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "log/Log.h"
#include "log/Printer.h"

const char* _qxexcept_File = nullptr;
int _qxexcept_Line = 0;
int _qxexcept_Exit = 0;

void qxexcept(const char* fmt, ...) {
    char msg[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    const char* file = _qxexcept_File ? _qxexcept_File : "?";
    dprintfx(D_ALWAYS, 0, "%s: internal error at %s:%d: %s\n", dprintf_command(), file, _qxexcept_Line, msg);
    // Also to standard error, in case no printer reaches a terminal or file.
    fprintf(stderr, "%s: internal error at %s:%d: %s\n", dprintf_command(), file, _qxexcept_Line, msg);
    Printer::dumpLogsToFile();
    abort();
}
