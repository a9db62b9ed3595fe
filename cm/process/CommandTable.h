// The negotiator's command table: every transaction number it answers, its name and its handler.
#pragma once

#include "daemon/CommandTable.h"

// One row of the table. Rows that share a handler class share `run`.
struct CmCommandEntry {
    int number;
    const char* name;      // the name stored in the table
    const char* handler;   // the handler class
    CommandAccess access;
    CommandRun run;
    DaemonKind sender;     // the daemon that sends it, when only one kind does (Count: any)
};

// The rows in number order; `count` receives their number (66).
const CmCommandEntry* cm_command_entries(int* count);

// The sender column of the row of `number` (Count: a command, more than one
// kind, or no row).
DaemonKind cm_command_sender(int number);

// Assigns every row to `table`, each with its sender; other entries are left as they are.
void cm_fill_command_table(CommandTable& table);

// What a handler whose work comes with a later subsystem answers: it reads
// nothing, logs the refusal, sends -1 and ends the record, and fails.
// Text of the log line, with the program name, number and name.
inline constexpr const char* kRefusedTransactionText =
    "%s: transaction %d (%s) is not served by this negotiator; refused.\n";
