// Contact, polling, reset and shutdown notices between the negotiators of a multicluster (104, 184 to 186).
#pragma once

#include "cm/base/cmTransactions.h"
#include "job/Machine.h"
#include "stream/Ref.h"
#include "stream/TransAction.h"
#include "util/String.h"

class Machine;
class QxMCluster;
class QxStream;

namespace multicluster {
// Queues `t` to the cluster's negotiator (its central_manager machine),
// whether or not the cluster is held as up; 1 when queued. A transaction
// that could not be queued is deleted.
int queueToNegotiator(QxMCluster* cluster, OutboundTransAction* t);
// The poll of the main cluster: every other cluster is asked whether it
// takes scale-across work. One held up that cannot be reached is marked
// down, so a negotiator that died without a word is noticed.
void pollingLocalCM();
// Queues a contact request (104) to the cluster's first inbound schedd,
// which passes it on to its negotiator; 1 when queued. Without an inbound
// schedd nothing is sent (logged): the main cluster's poll finds the
// cluster instead. A transaction that could not be queued is deleted.
int queueContact(QxMCluster* cluster, OutboundTransAction* t);
// A local cluster's first contact with its main cluster's negotiator. It
// also owes the main negotiator the reset notice (185) of this start.
void requestMainCMContact();
// The main cluster's negotiator was heard from or answered: an owed reset
// notice is queued to it, once. Called on a local cluster after contact.
void sendOwedReset(QxMCluster* main);
// An owed reset notice that could not be sent is owed again.
void oweReset();
// A main cluster at its start asks every other cluster for contact.
void requestRemoteCMContacts();
}  // namespace multicluster

// The inbound handlers keep their peer machine; a notice about a cluster is
// believed only from that cluster's own negotiator.
class ClusterPeerTransaction : public InboundTransAction {
public:
    ClusterPeerTransaction(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_machine(peer) {}

protected:
    // The cluster whose negotiator the peer is, or empty (logged as refused).
    Ref<QxMCluster> sender(const char* fn);
    Machine* peer_machine;   // borrowed for the connection
};

// 104: asks for contact, carrying the sender's cluster name; the answer is
// 1 when the receiver knows the sender as that cluster. It goes through the
// receiving cluster's inbound schedd (queueContact). Contact made with the
// main cluster sends the reset notice (185) a local still owes.
class RemoteCMContactOutboundTransaction : public OutboundTransAction {
public:
    RemoteCMContactOutboundTransaction(QxMCluster* target, const string& own_name);
    ~RemoteCMContactOutboundTransaction() override;
    void do_command() override;
    // Three tries; then the target counts as down.
    int reInit(int failures) override;
    Ref<QxMCluster> target;
    string own_name;
};

// The reset notice a local owes since its start: tried three times with the
// queue's back-off; given up, it is owed again, so the next word from the
// main negotiator sends it. Never lost, and never two for one start.
class OwedResetOutboundTransaction : public LocalCMResetOutboundTransaction {
public:
    explicit OwedResetOutboundTransaction(const string& cluster) : LocalCMResetOutboundTransaction(cluster) {}
    int reInit(int failures) override;
};

class RemoteCMContactInboundTransaction : public ClusterPeerTransaction {
public:
    using ClusterPeerTransaction::ClusterPeerTransaction;
    void do_command() override;
};

// 184: an empty record; the answer is 1 from a local cluster.
class PollingLocalCMOutboundTransaction : public OutboundTransAction {
public:
    explicit PollingLocalCMOutboundTransaction(QxMCluster* cluster);
    ~PollingLocalCMOutboundTransaction() override;
    void do_command() override;
    // Never retried: a lost poll is repeated at the next interval. A cluster
    // held up that did not answer is marked down.
    int reInit(int failures) override;
    Ref<QxMCluster> cluster;
};

class PollingLocalCMInboundTransaction : public ClusterPeerTransaction {
public:
    using ClusterPeerTransaction::ClusterPeerTransaction;
    void do_command() override;
};

class LocalCMResetInboundTransaction : public ClusterPeerTransaction {
public:
    using ClusterPeerTransaction::ClusterPeerTransaction;
    void do_command() override;
};

class LocalCMShutdownInboundTransaction : public ClusterPeerTransaction {
public:
    using ClusterPeerTransaction::ClusterPeerTransaction;
    void do_command() override;
};
