// QueryJobs: the job query (transactions 31 and 147), answered here or handed to the query helper; EOTCmd.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cm/requests/UserCommand.h"
#include "daemon/PeerIdentity.h"
#include "job/cluster/CmdParms.h"
#include "stream/TransactionNumbers.h"

class EncodeBuffer;
class FileDesc;
class Job;

// One job query. do_command decodes the QueryParms and either passes the
// client's connection to the query helper (when the hand-over is on and
// the request is not the helper's own refresh) or answers in one of four
// modes: all jobs (flag 0x1), top dogs (0x10000), by job and step names
// (a non-empty job or step list), or the filtered scan. Each job goes out
// once with only its selected steps, then the ending integer.
//
// In the query helper the same class runs twice per hand-off: pass 0 on
// the negotiator's Unix connection receives the parameters and the
// client's descriptor, pass 1 answers the client on a thread of its own.
//
// Locks: "global_steppath" for read (the whole answer in the top-dog mode,
// only the copy of the tree in the others), a job's step-list lock for read
// while it is sent; check_step takes "JobStartPreemptCollection" for read
// and the step's write lock. Never "Update Queues".
class QueryJobs : public UserCommand {
public:
    // Bounds on what a peer's parameters may make the handler do.
    static constexpr int kMaxNames = 65536;   // names in one selection list
    // The query helper's socket file in the comm directory.
    static constexpr const char* kHelperSocket = "qryhelper_unix_stream_socket";
    // The marker of the query helper's own refresh request.
    static constexpr const char* kHelperUser = "qryhelper";

    QueryJobs(QxStream& s, Machine* peer);
    ~QueryJobs() override;

    int enableRoute(Element* e) override;
    void set_thread_control() override;
    const Vector<int>* specificationVector() override;
    void do_command() override;
    int validateFailure() override;
    int check_step(cmStep* step) override;
    int check_job(Job* job);

    // The transaction this handler serves (31 or 147): the low 24 bits of
    // the route flag, 31 when the stream carries none.
    int transaction() const;
    // Whether the request goes to the query helper, given the hand-over
    // switch. The helper's own refresh stays here only when it comes from
    // a daemon of this machine; the same content from anyone else is an
    // ordinary query.
    bool handOver(bool enabled) const;
    // Whether the connection is a daemon's on this machine.
    bool fromLocalDaemon() const;
    // Reads the request's parameters into parms (a fresh one), bounded;
    // with `whole_record` it then moves to the end of the request record.
    void receive_parms(bool whole_record = true);
    // The hand-over itself (helper socket at `path`): true when the helper
    // took the connection (or the attempt failed after the connection, so
    // the client is closed unanswered); false when the helper could not be
    // reached and the negotiator must answer itself.
    bool handOverTo(const std::string& path);
    // The negotiator's own answer (modes 1 to 4).
    void answer_query();

    QueryParms* parms = nullptr;   // owned for the length of do_command

    // The query helper's hand-off (both null, pass 0, in the negotiator).
    int pass = 0;
    FileDesc* client_desc = nullptr;     // owned: closes the client's connection
    QxStream* client_stream = nullptr;   // owned, over client_desc
    PeerIdentity client_identity;        // pass 1: the requester as the negotiator authenticated it
    Ref<Machine> client_machine;         // pass 1

private:
    void mode_all();
    // Mode 1's walk: each job encoded under its locks, then handed to `out`
    // with none held; 0 once a job could not be encoded or handed on.
    int send_each_job(const std::function<int(EncodeBuffer&, Job*)>& out);
    // Mode 1 in the query helper: the bytes shared by all readers of one copy.
    void send_shared_answer();
    void mode_top_dogs();
    void mode_by_name();
    void mode_filtered();
    // Whether the answer carries the steps' messages.
    bool wants_messages() const;
    // The why-no-machine summaries of the answer's waiting steps, brought
    // up to date when the answer carries messages. No lock held.
    void explain_waits(const std::vector<cmStep*>& steps);
    void explain_waits(const StepRefList& steps);
    // The filters of the filtered scan, in their order.
    bool passes_filters(cmStep* step);
    // The client's descriptor, -1 without one.
    int client_fd() const;
    // The query helper's pass 0: the hand-off on the negotiator's connection.
    void receive_hand_off();
};

// Outbound transaction 0: ends the current record of its stream.
class EOTCmd : public OutboundTransAction {
public:
    EOTCmd() : OutboundTransAction(kEndOfTransmission, 1) {}
    void set_thread_control() override;
    void do_command() override;
};
