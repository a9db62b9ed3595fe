// The command table.
#include "daemon/CommandTable.h"

// Replaces the whole entry of a number already set. Numbers run from 0 to 511; 512 returns 0.
int CommandTable::set(int number, const char* name, CommandRun run, CommandAccess access, DaemonKind sender) {
    if (!in_range(number)) return 0;
    Entry& e = entries_[number];
    e.name = name ? name : "";
    e.run = run;
    e.access = access;
    e.sender = sender;
    return 1;
}

void CommandTable::clear(int number) {
    if (in_range(number)) entries_[number] = Entry();
}

void CommandTable::clear_all() {
    for (Entry& e : entries_) e = Entry();
}

// The pointer leads into the table itself, so a later set or clear of that number changes what it
// shows.
const CommandTable::Entry* CommandTable::lookup(int number) const {
    if (!in_range(number)) return nullptr;
    const Entry& e = entries_[number];
    return e.run ? &e : nullptr;
}
