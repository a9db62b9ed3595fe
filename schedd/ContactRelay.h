// 104 RemoteCMContact through an inbound schedd: another cluster's negotiator asks for contact with this cluster's.
#pragma once

#include "job/Machine.h"
#include "stream/TransAction.h"

// A local cluster reaches its main cluster's negotiator through the main
// cluster's inbound schedd. The request (the sending cluster's name) is
// believed only from the central manager that this configuration's stanza
// of that cluster names; it goes on to this cluster's negotiator with the
// sender's machine, and the negotiator's answer (1 contact made, 0 refused)
// goes back. A refused request is answered 0 here; when the negotiator
// cannot be reached nothing is answered, so the sender tries again.
class RemoteCMContactRelayInbound : public InboundTransAction {
public:
    RemoteCMContactRelayInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};
