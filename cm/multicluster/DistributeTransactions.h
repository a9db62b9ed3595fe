// What the negotiator and a schedd say about scale-across jobs: the distribute order (173), the job maps (108) and a failed distribution (183).
#pragma once

#include "cm/steps/cmJob.h"
#include "job/Machine.h"
#include "stream/Ref.h"
#include "stream/TransAction.h"
#include "stream/Vector.h"
#include "util/String.h"

// The route flags a distributed copy's two maps are encoded with.
constexpr unsigned kJobMapRoute = 0x3A000069;
constexpr unsigned kCredentialMapRoute = 0x3A00006A;

// 173 to the job's schedd: send the job to these clusters. An answer other
// than 0, and an order given up after its retries, send the clusters back
// to NOT_SENT for the next cycle (the clusters did not fail).
class DistributeJobOutboundTransaction : public OutboundTransAction {
public:
    DistributeJobOutboundTransaction(cmJob* job, const Vector<string>& clusters);
    ~DistributeJobOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;

    Ref<cmJob> job;
    Vector<string> clusters;
    string schedd_name;   // for the give-up line
    int retries = 0;
    static constexpr int kMaxRetries = 3;
};

// 108 to a schedd: the job map and credential map of a distributed copy
// (either may be absent; both owned). The credential map is never written
// to a log.
class SendJobMapOutboundTransaction : public OutboundTransAction {
public:
    SendJobMapOutboundTransaction(cmJob* job, datum* job_map, datum* credential_map);
    ~SendJobMapOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override;

    datum* job_map;
    datum* credential_map;
    string cluster_name;
    string job_id;
    string schedd_name;
    int retries = 0;
    static constexpr int kMaxRetries = 3;
};

// 183 from a schedd: the job of a step could not be brought to a cluster.
// Reason 1 asks for another try (NOT_SENT), any other counts as a failure
// (TIMEOUT). Believed only from the step's own schedd machine.
class DistributeFailInboundTransaction : public InboundTransAction {
public:
    DistributeFailInboundTransaction(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;   // borrowed for the connection
};
