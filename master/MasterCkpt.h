// The master's checkpoint orders (94) from the startd of its machine, the helper run as the step's owner, and its user processes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "job/cluster/CkptParms.h"
#include "job/step/CkptUpdateData.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"
#include "thread/ProcessMgr.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class Machine;

// A child the master runs as a user: its own process group, the user's
// groups and ids, then an exec of `argv` with `envp` (no shell). What the
// child needs is made in the parent, so the child only makes system calls.
// Reference counted under its own lock; deleted at 0.
class MasterUserProcess : public Process {
public:
    MasterUserProcess(const char* program, const string& step_id);
    ~MasterUserProcess() override;

    // Resolves the owner on this machine: 0, or -1 with `why` when the name
    // is unknown or names another uid than the credential.
    int setOwner(const Credential& owner, string& why);
    // Forks and execs; the child's standard error goes to `stderr_fd`.
    // The pid, or minus an error number.
    int open(ProcessMgr& mgr, const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env, int stderr_fd);

    int child_main() override;
    // The child's side before the exec: group, ids, the log variable.
    virtual int initialize();
    virtual void exec_failure(int err);
    virtual int type() const { return 0; }

    int get_ref(const char* label);
    int rel_ref(const char* label);
    int display_ref();

    const string& program() const { return program_; }
    const string& stepId() const { return step_id_; }
    // Written and read under the master's "user_process_list_lock".
    bool abort_mark = false;

protected:
    string program_;
    string step_id_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
    std::string identity_error_;   // written by a child that cannot take the owner's ids
    // Prepared for the child.
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    std::vector<std::string> strings_;
    char* log_slot_ = nullptr;     // the pid digits of QX_CVXR_LOG, filled in the child
    int stderr_fd_ = -1;

private:
    Semaphore ref_lock_;
    int ref_count_ = 0;
};

// The checkpoint helper "qx_cvxr-checkpoint".
class MasterUserCvxrCheckpointProcess : public MasterUserProcess {
public:
    explicit MasterUserCvxrCheckpointProcess(const string& step_id);
    int type() const override { return 1; }
};

// The master's user processes that run, each with a reference; guarded by
// "user_process_list_lock", never held while waiting for one.
class MasterUserProcesses {
public:
    static MasterUserProcesses& the();
    void add(MasterUserProcess* p);
    // Takes it out and drops the list's reference; the abort mark it had.
    bool remove(MasterUserProcess* p);
    // The first helper (type 1) of the step: SIGINT, marked when `limit`.
    bool abort(const string& step_id, bool limit);
    // SIGTERM to every one.
    void terminate_all();

private:
    MasterUserProcesses();
    Semaphore lock_;
    std::vector<MasterUserProcess*> list_;
};

// 93 to the startd of the order's machine, with a reference on the update.
class CkptUpdateOutboundTransaction : public OutboundTransAction {
public:
    CkptUpdateOutboundTransaction(CkptUpdateData* data, int first, int second, int third);
    ~CkptUpdateOutboundTransaction() override;
    void do_command() override;
    int reInit(int failures) override { return failures < 10; }

private:
    CkptUpdateData* data_;
    int first_, second_, third_;
};

// 94 from the startd of this machine (docs/master.md).
class MasterCkptOrderInboundTransaction : public InboundTransAction {
public:
    static constexpr int kNumber = kCkptOrder;
    MasterCkptOrderInboundTransaction(QxStream& s, Machine* peer);
    ~MasterCkptOrderInboundTransaction() override;
    void do_command() override;

    static void ckptProcessThread(void* transaction);
    void runCkptProcess();

    // The checkpoint file of a directory: ckpt_1 unless the last one written
    // there was ckpt_1, then ckpt_0.
    static int getCalvexCkptTag(const std::string& directory);

private:
    void fail(const char* reason, int line);
    void queue_update(CkptUpdateData* data, int second);

    CalvexCkptParms parms_;
    Machine* peer_;                 // borrowed for the connection
    Machine* requesting_ = nullptr; // a reference while the order lives
    int start_time_ = 0;
};
