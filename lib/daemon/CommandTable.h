// The command table: transaction number to name, run function and who may send it.
#pragma once

#include "job/Machine.h"
#include "util/String.h"

class Machine;
class QxStream;

// Who may open a transaction: daemons only (root or the daemon user on a
// configured machine), or any authenticated user.
enum class CommandAccess : unsigned char { Daemon, User };

// The run function of an entry: CommandDriver<CMD>::run.
using CommandRun = int (*)(QxStream& stream, Machine* peer, void* argument);

// Indexed by transaction number. Filled by the daemon's initialize before
// any listener starts and only read afterwards, so readers take no lock.
class CommandTable {
public:
    static constexpr int kSize = 512;

    struct Entry {
        string name;
        CommandRun run = nullptr;
        CommandAccess access = CommandAccess::Daemon;
        // The daemon that sends it, when only one kind does (Count: any);
        // the peer machine then records the header's version as that
        // daemon's.
        DaemonKind sender = DaemonKind::Count;
    };

    // 0 for a number outside the table (nothing is stored).
    int set(int number, const char* name, CommandRun run, CommandAccess access = CommandAccess::Daemon,
            DaemonKind sender = DaemonKind::Count);
    void clear(int number);
    void clear_all();
    // The entry of `number`; null outside the table or without a run function.
    const Entry* lookup(int number) const;
    static bool in_range(int number) { return number >= 0 && number < kSize; }

private:
    Entry entries_[kSize];
};
