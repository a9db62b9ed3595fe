// Transaction 172 ("MetaCmd"): a batch of multicluster messages from one negotiator to another.
#pragma once

#include "cm/multicluster/ContactTransactions.h"
#include "cm/multicluster/MetaData.h"
#include "stream/ContextList.h"
#include "stream/PipelinedRequest.h"
#include "stream/TransAction.h"
#include "thread/Semaphore.h"

// The sending side: fill `messages` (each insertion takes a reference),
// then queue it to a cluster (multicluster::queueToNegotiator) or to the
// main cluster (queueMainCM). Up to four attempts; then the target cluster
// counts as down. Several queued to one negotiator go out on its session
// before their acknowledgements are read: a local's answers to one step's
// orders then cost one round trip, not one each.
class MetaOutboundTransaction : public OutboundTransAction, public PipelinedRequest {
public:
    MetaOutboundTransaction();
    ~MetaOutboundTransaction() override;
    void do_command() override;
    int sendRequest(QxStream* s) override;
    int readAnswer(QxStream* s) override;
    // The negotiators' exchanges wait for each other: no thread hand-off
    // before the request goes.
    bool sentByQueuer() const override { return true; }
    int reInit(int failures) override;
    // Queues itself to the first cluster marked MAIN; 1 when queued, else
    // the transaction is deleted.
    int queueMainCM();
    // The target, for the give-up handling; set by whoever queues it.
    void setTarget(QxMCluster* c);

    ContextList<MetaData> messages;
    Semaphore lock{1, 0, 0};   // private: held for read around the exchange
    int retryCount = 0;
    int maxRetries = 3;
    int failOnRefusal = 0;

private:
    Ref<QxMCluster> target_;
};

// The receiving side. The batch is believed only from a configured
// cluster's own negotiator in the right role: a local cluster takes orders
// from its main cluster alone, the main cluster responses from its local
// clusters alone. A batch that does not read whole (an unknown message or
// inner message type, a truncated record) is refused as a whole: nothing of
// it is processed.
class MetaInboundTransaction : public ClusterPeerTransaction {
public:
    MetaInboundTransaction(QxStream& s, Machine* peer);
    ~MetaInboundTransaction() override;
    void do_command() override;

    ContextList<MetaData> messages;

private:
    // The checks before anything is processed; the sender or empty.
    Ref<QxMCluster> acceptedSender(const char* fn);
    void process(MetaData* m, QxMCluster* from, bool main);
};
