// UserCommand: the base of the negotiator's user requests: requester, request lists, step collectors, answers.
#pragma once

#include <vector>

#include "cm/steps/ScanSteps.h"
#include "stream/Ref.h"
#include "stream/TransAction.h"
#include "stream/Vector.h"
#include "util/String.h"

class CmdParms;
class Element;
class Job;
class Machine;
class ProcessView;
class QueryParms;
class QxStream;
class cmJob;
class cmStep;
struct PeerIdentity;

// Every user or administrator request of the command table derives from
// UserCommand and overrides do_command (and check_step / process_step when
// it walks steps). One object serves one transaction on the listener thread
// of its connection; CommandDriver creates, runs and releases it.
//
// Requester: always the user the connection authenticated (the peer
// identity of the connection, from its credential), never a name inside
// the request. identify_requester() stores that name in user_name; a
// request over a connection without an identity (in-process callers that
// set none) names nobody. An administrator is a requester listed in the
// configuration's administrators (QUORX_ADMIN).
class UserCommand : public InboundTransAction, public ScanSteps {
public:
    UserCommand(QxStream& s, Machine* peer);
    ~UserCommand() override;

    // ---- requester ------------------------------------------------------------
    // The identity of the connection: the transaction's argument when the
    // driver gave one, else the thread's current identity; null without.
    const PeerIdentity* identity() const;
    // Sets user_name to the authenticated user's name (empty without an
    // identity) and logs when the request claimed another name. `claimed`
    // may be null. The name stored.
    const string& identify_requester(const char* claimed);
    // Whether `user` is an administrator (QUORX_ADMIN); false for "".
    static bool is_administrator(const char* user);
    // Whether the requester (user_name) is an administrator.
    bool requester_is_administrator() const { return is_administrator(user_name.c_str()); }
    // May `user` act on the step? 0 no, 2 as an administrator, 1 as the
    // owner of the step's job.
    static int check_permission(const char* user, cmStep* step);
    // Whether the requester may read the private fields of `job` (its
    // environments and scripts): its owner and administrators may.
    bool sees_private_fields(const Job* job) const;
    // The request check of the runtime: the parameters decoded and
    // consistent (a user name that is not the requester's is replaced, not
    // refused). 0 refuses the request.
    int initialize_for_usercommand(CmdParms& parms);

    // ---- request lists ---------------------------------------------------------
    // Copies the selection lists of decoded query parameters into the
    // request lists (plain assignment).
    void copy_lists(const QueryParms& p);

    // ---- collectors (append to `list`, never empty it) ---------------------
    // Each takes "global_steppath" (and "jobpath") for read for one lookup
    // or one copy at a time; none may be called with "Update Queues" held.
    void scan_userlist(StepRefList* list);
    void scan_hostlist(StepRefList* list);
    void scan_cmdjoblist(StepRefList* list);
    void scan_cmdsteplist(StepRefList* list);
    void scan_grouplist(StepRefList* list);
    void scan_classlist(StepRefList* list);
    // Every step of every job, no reference taken: the caller holds
    // nothing and must not keep the pointers past its own locks.
    void scan_joblist(Vector<cmStep*>* list);
    // Releases the reference of every entry; the list's size. The entries
    // stay (the caller empties the list).
    int release_refs(StepRefList* list);

    // Widen a step list to whole jobs: a request on one coscheduled (or
    // recurring) step applies to all such steps of its job or to none.
    // Caller holds "Update Queues" for write (the step checks read steps).
    void check_for_coschedule_steps(StepRefList* list);
    void check_for_recurring_steps(StepRefList* list);

    // ---- answers ------------------------------------------------------------
    // The one-int answer of a request: encode, the int, the end of record;
    // status becomes the result (0 when it could not be sent). 1 sent.
    int answer(int value);
    // Sends the jobs of the listed steps, each once (first appearance
    // decides the order) and each with only its listed steps, private fields
    // empty for whoever may not read them. True when all went out. The caller holds the steps (references or the tree lock).
    bool route_joblist(StepRefList* list);
    // Sends each listed step's whole job (private fields as above); false
    // at the first failure.
    bool route_steplist(StepRefList* list);
    // Ends a query answer: the integer element 2 (no user name), 1
    // (administrator) or 0, then the end of record.
    void send_ending_integer();

    // ---- members, in the order of the request record -------------------------
    string user_name;                 // the requester (identify_requester)
    Vector<string> user_list{0, 5};
    Vector<string> host_list{0, 5};
    Vector<string> step_list{0, 5};
    Vector<string> job_list{0, 5};
    Vector<string> group_list{0, 5};
    Vector<string> class_list{0, 5};
    Vector<string> reservation_list{0, 5};
    Vector<string> spare_list1{0, 5};
    Vector<string> bp_list{0, 5};
    Vector<string> selected_steps{0, 5};   // filled only while route_joblist sends
    Vector<string> spare_list2{0, 5};
    Vector<int> int_list{0, 5};
    int command_type = 0;   // the request's type code (query: its flags)
    int command_value = 0;
    int job_found = 0;      // set by check_step; read by scan_cmdjoblist
    int host_filter = 0;    // hold/cancel: hosts named together with users, jobs or steps
    Vector<Element*> element_list{0, 5};
    // The jobs of the steps found by name, held to the end of the request:
    // a step held after it left the tree no longer keeps its job alive.
    std::vector<Ref<Job>> named_jobs;

    // Reads the request's parameters into `p` (decode mode) and moves to
    // the end of the request record. 1 when both worked.
    int decode_parms(CmdParms& p);

    // Opens a query that answers with the defaults when its parameters do
    // not decode: the arrival lines, the parameters into `p`, the requester
    // and the type code (the query flags), then the stream set to encode
    // with `route_word`. False (status 0) without a stream.
    bool open_query(QueryParms& p, const char* arrival, const char* trace, int route_word);

    // What every reservation request does first: nothing more without a
    // process or a stream (status 0); under a scheduler other than BACKFILL
    // the line "RES: <cmd>: ... does not support the <type> scheduler." and
    // the answer -14. The process view when the request goes on, else null.
    ProcessView* open_reservation_request(const char* cmd);

protected:
    // Every step of the global step tree with a reference for the caller,
    // copied under the tree's read lock (traced with `fn`).
    static std::vector<Ref<cmStep>> copy_step_tree(const char* fn);
    // The same with each step's job, also with a reference: a step held
    // after it left the tree no longer keeps its job alive.
    struct HeldStep {
        Ref<cmStep> step;
        Ref<Job> job;   // empty when the step has none; given back before the step
    };
    // `s` and its job, each with an unlabelled reference.
    static HeldStep hold_with_job(cmStep* s);
    static std::vector<HeldStep> copy_step_tree_with_jobs(const char* fn);
    static void release_held(std::vector<HeldStep>& held);
    // The step's job (null when it has none).
    static cmJob* job_of(cmStep* step);
    // Whether `name` is an entry of `v` (strcmpx, whole names).
    static bool in_list(const Vector<string>& v, const char* name);
};
