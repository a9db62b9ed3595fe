// The hierarchical failure and message reports (102, 103) a daemon receives from the fan-out of a message.
#pragma once

#include "stream/TransAction.h"

// No daemon of this system fans messages out yet: a report is read to the
// end of its record and logged, nothing else.
class HierarchicalFailureIn : public InboundTransAction {
public:
    HierarchicalFailureIn(QxStream& s, PeerVersionSource* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};

class HierarchicalMessageIn : public InboundTransAction {
public:
    HierarchicalMessageIn(QxStream& s, PeerVersionSource* peer) : InboundTransAction(&s, peer) {}
    void do_command() override;
};
