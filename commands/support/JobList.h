// The shared frame of qxcancel, qxhold, qxprio, qxfavorjob and qxfavoruser: words, checks, request, report.
#pragma once

#include <string>
#include <vector>

class ClusterConfig;
class CommandFrame;
class QxJobListCommand;

// The five members of the family.
enum class JobListCommand { Cancel, Hold, Prio, Favorjob, Favoruser };

// What one run of a job-list command asks of the central manager.
struct JobListRequest {
    JobListCommand command = JobListCommand::Cancel;
    // Hold: 0 user hold, 1 system hold, 2 release. Priority: 0 absolute,
    // 1 relative. Favour: 0 favour, 1 unfavour. Cancel: 0.
    int type = 0;
    int value = 0;                    // the priority or the signed adjustment
    std::vector<std::string> users;
    std::vector<std::string> hosts;
    std::vector<std::string> steps;   // "host.jobid.stepid"
    std::vector<std::string> jobs;    // "host.jobid"
    std::string cluster;              // -X: the remote cluster; empty for the local one
    bool force = false;               // qxcancel -f: `hosts` are the machines to clean up
};

// Transaction numbers of the family's requests on the central manager.
int joblist_transaction(JobListCommand command);

// What the family needs of the process and of the daemons. The commands use
// JobListDaemons; tests put scripted answers in its place.
class JobListServices {
public:
    virtual ~JobListServices() = default;
    // Makes the command's process object (reading the configuration) while
    // `frame` keeps its messages out of sight; a QxError ends the command.
    virtual void make_process(CommandFrame& frame) = 0;
    // The configuration read; null when none was obtained.
    virtual const ClusterConfig* config() = 0;
    // The invoking user's name and this machine's official name.
    virtual std::string user_name() = 0;
    virtual std::string host_name() = 0;
    // Whether the invoking user is a Quorix administrator.
    virtual bool is_administrator() = 0;
    // Whether `cluster` names the local cluster.
    virtual bool is_local_cluster(const char* cluster) = 0;
    // Whether -X may name `cluster`: a cluster of this multicluster, else
    // why not. The scripted services of the tests know every name.
    enum class ClusterCheck { Known, NoMulticluster, Unknown };
    virtual ClusterCheck check_cluster(const char*) { return ClusterCheck::Known; }
    // Sends the request: 1 accepted, -1 the requester was refused, any other
    // value when it was not sent or not answered.
    virtual int send(const JobListRequest& request) = 0;
    // After an accepted cancel or hold: how many steps the central manager
    // acted on, and the named ids it could not act on.
    virtual int acted() { return 1; }
    virtual std::vector<std::string> missed() { return {}; }
};

// The real services: the process object of the command side and the
// request call to the central manager.
class JobListDaemons : public JobListServices {
public:
    explicit JobListDaemons(JobListCommand command);
    ~JobListDaemons() override;
    // Makes the command object of the request (and with it the process object).
    void make_process(CommandFrame& frame) override;
    const ClusterConfig* config() override;
    std::string user_name() override;
    std::string host_name() override;
    bool is_administrator() override;
    bool is_local_cluster(const char* cluster) override;
    ClusterCheck check_cluster(const char* cluster) override;
    int send(const JobListRequest& request) override;
    int acted() override;
    std::vector<std::string> missed() override;

private:
    JobListCommand command_;
    QxJobListCommand* request_ = nullptr;   // owned
};

// The whole command: the frame's steps, the option pass of `command`, its
// checks, the request through `services` and the report. Ends the process
// with the command's exit status.
[[noreturn]] void joblist_main(JobListCommand command, int argc, char** argv, JobListServices& services);
