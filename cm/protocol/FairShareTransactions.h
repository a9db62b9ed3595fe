// Fair-share data from the schedds (153): each schedd's usage table, merged into the negotiator's global table.
#pragma once

#include "stream/TransAction.h"
#include "util/String.h"

class Machine;
class cmFairShareHashtable;

// Wire form after the transaction number: the table name (string), the
// entry count (int, at most 2^20), then each entry's element form
// (FairShareData, type 17 sub-type 140). Answered with the fair-share
// interval, 0 when fair-share scheduling is off, -1 when the table could not
// be read whole. Only a machine whose stanza runs a schedd may send it, and
// a table read only in part is not merged.
class SendFairShareDataInboundTransaction : public InboundTransAction {
public:
    SendFairShareDataInboundTransaction(QxStream& s, Machine* peer);
    ~SendFairShareDataInboundTransaction() override;
    void do_command() override;

    string schedd_name;
    cmFairShareHashtable* received = nullptr;   // owned
};
