// QueryTorrix (transaction 150): the Torrix machine or its partitions for qxstatus.
#pragma once

#include "cm/requests/UserCommand.h"

class ZbMachine;
class cmZbMachine;
class cmZbManager;

// Runs on the connection's thread. Takes no scheduling lock: the machine
// answer is loaded into the query machine under "zb_query_machine.lock",
// the partition answer is read from the control system into a machine of
// its own.
class QueryTorrix : public UserCommand {
public:
    QueryTorrix(QxStream& s, Machine* peer);
    ~QueryTorrix() override;

    void do_command() override;

    // The runtime form of a loaded machine: every base partition (or, with
    // `names`, the named ones), switch and wire. Caller holds the
    // machine's lock.
    static ZbMachine* routedMachine(const cmZbMachine& m, const Vector<string>* names);

private:
    // Status, record end, the machine (when there is one), record end.
    void reply(ZbMachine* machine);
};
