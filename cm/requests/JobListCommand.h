// JobListCommand: what the priority, hold, cancel and favour requests share: decoding, checks, the apply pass.
#pragma once

#include <string>
#include <vector>

#include "cm/requests/UserCommand.h"

class OutboundStepTransAction;
class StepWriteGuard;

class QueryParms;

// The record of these requests is a QueryParms element whose query kind is
// the transaction number (commands/support/JobListParms.h gives its form):
// command type the request's type code, int1 the priority value, int2 the
// hold originator, name a cancel's message text.
class JobListCommand : public UserCommand {
public:
    // The fixed lines of one request (transaction 38 .. 42).
    struct Lines {
        int number;
        const char* arrival;      // debug flag 0x20000
        const char* trace;        // second word 0x200
        const char* refusal;      // a refused request check
        const char* lock_label;   // "Update Queues"
    };

    JobListCommand(QxStream& s, Machine* peer, const Lines& lines, bool tap_on_destroy);
    // Requests a dispatch cycle when the request may have changed steps.
    ~JobListCommand() override;

protected:
    // Steps 1 to 4 of a request: the arrival lines, the record decoded, the
    // request check and the requester. False (the refusal logged, nothing
    // answered) when the record is missing, of another kind or refused.
    bool begin();
    // The decoded record (valid after begin() succeeded).
    QueryParms& parms() { return *parms_; }

    // Collects the steps that the request's lists name, as hold and cancel
    // do: the users' steps (on the named hosts when hosts are named too),
    // else the hosts' steps when neither jobs nor steps are named, else the
    // jobs' and then the steps' (on the named hosts). False, after
    // `nothing_named` is logged, when the request names nothing at all.
    bool collect_named(StepRefList& list, const char* nothing_named);

    // Takes a step out of its queues and class trees before a change of
    // its order (priority, favour); refile puts it back in its new place.
    // Caller holds "Update Queues" and the step's write lock.
    static void take_out(cmStep* step);
    static void refile(cmStep* step);
    // Queues `t` for the step's schedd after the step's lock `g` is given
    // up; the step's job is held meanwhile (a step without one is fatal).
    static void notify_schedd(cmStep* step, StepWriteGuard& g, OutboundStepTransAction* t);

    // Runs process_step_list under "Update Queues" (label of the request),
    // widened to whole coscheduled jobs first when `widen`. Empties the list.
    void apply(StepRefList& list, bool widen);

    // States 6, 8, 10, 12 and 13: logs "Step %s is completed or removed\n".
    static bool completed_or_removed(cmStep* step);
    // Whether the step's job was submitted to a host of the host list (up
    // to its first empty name).
    bool submitted_to_listed_host(cmStep* step) const;
    // The queue dumps of the default printer's flag 0x4000000: `heading`
    // with the step id (none when null), "\n", `title` and the step's
    // queues; the after form "\n", `title`, the queues and "\n".
    static bool dump_wanted();
    static void dump_queues(cmStep* step, const char* heading, const char* title);
    static void dump_queues_after(cmStep* step, const char* title);

    // The name of the machine the request came from.
    const char* peer_machine_name() const;

    // Steps refused for want of permission while the request collected
    // (the answer of priority and cancel depends on them); logged once.
    void note_refused(cmStep* step);
    void log_refused() const;
    // The answer of a request that acts on the steps it names: the number of
    // steps acted on (every step counts, not the last examined) or -1 when a
    // step was refused, then the ids the request could not act on: the
    // refused steps, else the named jobs and steps none of whose steps is in
    // `acted`.
    int answer_acted(int value, const StepRefList& acted);
    bool collecting = false;
    std::vector<std::string> refused;

private:
    const Lines& lines_;
    bool tap_;
    Ref<QueryParms> parms_;
};
