// The schedd's side of scale-across jobs that travel: the distribute order, copies from other clusters, failures reported back.
#pragma once

#include <string>
#include <vector>

#include "job/Machine.h"
#include "job/step/Job.h"
#include "stream/TransAction.h"

// The answers of 173 besides 0 (taken).
constexpr int kDistributeRefused = 2;   // the job is not here
constexpr int kDistributeBusy = 5;      // a distribution of it is under way: try again

// The numbers of the two map entries after a job of a send-all answer
// (181): the low bits of the route flags the negotiator makes them with.
constexpr int kJobMapEntry = 0x69;
constexpr int kCredentialMapEntry = 0x6A;

class ClusterConfig;

namespace schedd {
// A scale-across job submitted here gets its cluster information: this
// cluster as the submitting and main one (the requested clusters stay as
// submitted; none means every local cluster).
void give_cluster_info(Job& job);
// The cluster stanza marked local, "" outside a multicluster.
std::string own_cluster_name(const ClusterConfig& cfg);
// The main cluster of a distributed copy held here, "" for any other job.
std::string copy_main_cluster(const Job& job);
// Whether `job` is a scale-across job whose main cluster is this one: the
// local clusters may hold copies of it.
bool has_copies_elsewhere(Job& job);
// The local clusters that take scale-across jobs from this one: every other
// cluster stanza with allow_scale_across_jobs and an inbound schedd.
std::vector<std::string> scale_across_locals();
}  // namespace schedd

// 309 from the schedd of a copy's main cluster: step id and main cluster;
// answered int rc (0 taken, 1 not yet: to be sent again, -1 refused) and a
// message.
class CopyEndedInbound : public InboundTransAction {
public:
    CopyEndedInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 308 from the schedd of a local cluster: step id, cluster, end state and
// wait status; answered int rc (0 taken, 1 not yet: to be sent again, -1
// refused) and a message.
class ShareEndedInbound : public InboundTransAction {
public:
    ShareEndedInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 307 from the schedd of the job's main cluster: the job's element form;
// answered int rc (0 taken, -1 refused) and a message. Believed only from a
// machine named as a schedd of the cluster the job names as its main one.
class DistributedCopyInbound : public InboundTransAction {
public:
    DistributedCopyInbound(QxStream& s, Machine* peer) : InboundTransAction(&s, peer), peer_(peer) {}
    void do_command() override;

private:
    Machine* peer_;
};

// 183 to the negotiator: the job of a step could not be brought to a
// cluster; reason 1 try again, 2 the cluster refused it.
class DistributeFailOutbound : public OutboundTransAction {
public:
    DistributeFailOutbound(std::string step_id, int reason, std::string cluster);
    void do_command() override;
    int reInit(int failures) override { return failures < 3; }

private:
    std::string step_id_;
    int reason_;
    std::string cluster_;
};
