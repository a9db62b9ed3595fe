// The system error log of the daemons: events that the host's administrators see outside Quorix's logs.
#pragma once

// Writes one entry to the host's system log (facility daemon): the event
// identifier, the source name, line and revision, and the text. Never fails
// the caller; without a system logger the entry is dropped.
void ZVXErrorLog(unsigned event_id, const char* source, int line, const char* revision, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
