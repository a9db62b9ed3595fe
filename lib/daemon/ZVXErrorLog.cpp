// The system error log of the daemons, through the host's syslog.
#include "daemon/ZVXErrorLog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "log/Log.h"

void ZVXErrorLog(unsigned event_id, const char* source, int line, const char* revision, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    ::syslog(LOG_DAEMON | LOG_ERR, "%s: %08X %s:%d (%s) %s", dprintf_command(), event_id, source ? source : "", line,
             revision ? revision : "", text);
}
