// The shared part of the job-list requests: record, request check, requester, the apply pass.
#include "cm/requests/JobListCommand.h"

#include <cstring>

#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmJob.h"
#include "cm/requests/QueryJobs.h"
#include "cm/requests/StepNotifications.h"
#include "cm/steps/cmStep.h"
#include "daemon/PeerIdentity.h"
#include "job/Machine.h"
#include "job/cluster/CmdParms.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "stream/ArrayElement.h"
#include "stream/Element.h"
#include "stream/QxStream.h"

// Carries a job-list request through the stages its derived commands share. begin decodes and
// checks the record and settles the requester, collect_named turns the names into a list of steps,
// and apply runs the per-step work on that list under the queue lock. take_out, refile and
// notify_schedd are building blocks for that work, and answer_acted reports the count and the
// names that led to nothing. The Lines object is kept by reference, so it must outlive the
// command.
JobListCommand::JobListCommand(QxStream& s, Machine* peer, const Lines& lines, bool tap_on_destroy)
    : UserCommand(s, peer), lines_(lines), tap_(tap_on_destroy) {}

// Gives up the record first, then taps if the command asked for it. Since this is a destructor, a
// request that begin refused taps as well.
JobListCommand::~JobListCommand() {
    parms_.reset();
    ProcessView* c = ProcessView::current();
    if (tap_ && c) c->tapNegotiator();
}

bool JobListCommand::begin() {
    dprintfx(D_QUEUES, 0, "%s", lines_.arrival);
    dprintfx(0, D2_TRANSACTION, "%s", lines_.trace);
    Element* e = nullptr;
    bool ok = stream != nullptr;
    if (ok) {
        stream->decode();
        ok = Element::route_decode(*stream, e) != 0;
    }
    // No element and an element of another class both give a null p, which the test below refuses.
    auto* p = dynamic_cast<QueryParms*>(e);
    string claimed = p ? p->user_name : string();
    // A record made for another request is refused like a broken one, and
    // so is one whose lists exceed what a query may name: every name is a
    // walk over the steps on this thread.
    auto too_long = [](const Vector<string>& v) { return v.size() > QueryJobs::kMaxNames; };
    // The order matters: p is tested before its fields are read, and initialize_for_usercommand
    // runs only for a record whose kind and list sizes have passed.
    ok = ok && p != nullptr && p->query_kind == lines_.number && !too_long(p->users) && !too_long(p->hosts) &&
         !too_long(p->jobs) && !too_long(p->steps) && !too_long(p->groups) && !too_long(p->classes) &&
         !too_long(p->reservations) && initialize_for_usercommand(*p) != 0;
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "%s", lines_.refusal);
        // No Ref owns the element yet on this path, so it is disposed of by hand; after success
        // parms_ keeps it.
        if (e) Element::dispose(e);
        status = 0;
        return false;
    }
    parms_ = Ref<QueryParms>(p, "JobListCommand::begin");
    identify_requester(claimed.c_str());
    return true;
}

bool JobListCommand::collect_named(StepRefList& list, const char* nothing_named) {
    // Read by the steps' check. It stays 0 when hosts alone are named, because the hosts are then
    // the source of the steps and not a filter on them.
    host_filter = 0;
    // Named users come first: the job and step lists are then not scanned here, even when they are
    // filled.
    if (user_list.size() > 0) {
        host_filter = host_list.size() > 0;
        scan_userlist(&list);
    } else if (step_list.size() == 0 && job_list.size() == 0) {
        if (host_list.size() == 0) {
            dprintfx(D_ALWAYS, 0, "%s", nothing_named);
            return false;
        }
        scan_hostlist(&list);
    } else {
        host_filter = host_list.size() > 0;
        if (job_list.size() > 0) scan_cmdjoblist(&list);
        if (step_list.size() > 0) scan_cmdsteplist(&list);
    }
    return true;
}

void JobListCommand::take_out(cmStep* step) {
    holds::queues_and_step(step, __PRETTY_FUNCTION__);
    ProcessView::current()->dequeueStep(step);
    step->removeFromClassQueues();
    // A step marked QUEUED_STEP keeps its held bits while it is moved.
    if ((step->step_flags & cmStep::QUEUED_STEP) == 0) step->flags &= ~cmStep::HELD_MASK;
}

void JobListCommand::refile(cmStep* step) {
    holds::queues_and_step(step, __PRETTY_FUNCTION__);
    ProcessView* c = ProcessView::current();
    c->addToUser(step);
    c->enqueueStep(step);
    c->requestNegotiation();
}

void JobListCommand::notify_schedd(cmStep* step, StepWriteGuard& g, OutboundStepTransAction* t) {
    static const char* const fn = "void JobListCommand::notify_schedd(cmStep*, StepWriteGuard&, OutboundStepTransAction*)";
    if (step->cm_job.get() == nullptr) QX_EXCEPT("cm_job != __null");
    // Taken while the step is still locked, because after the unlock the step's own reference no
    // longer guarantees that the job stays.
    Ref<cmJob> job(step->cm_job.get(), fn);
    g.unlock();
    queue_to_schedd(step, t);
}

void JobListCommand::apply(StepRefList& list, bool widen) {
    UpdateQueuesGuard q(lines_.lock_label);
    // Widened under the same lock as the pass, so that the steps added are handled along with
    // those named.
    if (widen) check_for_coschedule_steps(&list);
    process_step_list(&list);
    list.clear();
}

bool JobListCommand::completed_or_removed(cmStep* step) {
    switch (step->state) {
    case Step::REMOVE_PENDING:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::NOTRUN:
        dprintfx(D_ALWAYS, 0, "Step %s is completed or removed\n", step->id.c_str());
        return true;
    default: return false;
    }
}

bool JobListCommand::submitted_to_listed_host(cmStep* step) const {
    const char* host = nullptr;
    // The schedd machine's name goes first; the host recorded in the job serves only when the step
    // has no such machine. With neither, the answer is false.
    if (step->schedd_machine) host = step->schedd_machine->name().c_str();
    cmJob* job = job_of(step);
    if (host == nullptr && job) host = job->schedd_host.c_str();
    for (int i = 0; i < host_list.size() && !host_list[i].empty(); ++i)
        if (host && host_list[i] == host) return true;
    return false;
}

bool JobListCommand::dump_wanted() {
    Printer* p = Printer::defPrinter();
    // Includes the test for a ProcessView, so the dump methods can use current() without one of
    // their own.
    return p != nullptr && (p->flags() & D_QUEUE_DUMP) != 0 && ProcessView::current() != nullptr;
}

void JobListCommand::dump_queues(cmStep* step, const char* heading, const char* title) {
    if (!dump_wanted()) return;
    // heading is itself a format and must take exactly the step id; title is printed as plain
    // text.
    if (heading) dprintfx(D_ALWAYS, 0, heading, step->id.c_str());
    dprintfx(D_ALWAYS, 0, "\n");
    dprintfx(D_ALWAYS, 0, "%s", title);
    ProcessView::current()->showQueues(step);
}

void JobListCommand::dump_queues_after(cmStep* step, const char* title) {
    if (!dump_wanted()) return;
    dprintfx(D_ALWAYS, 0, "\n");
    dprintfx(D_ALWAYS, 0, "%s", title);
    ProcessView::current()->showQueues(step);
    dprintfx(D_ALWAYS, 0, "\n");
}

const char* JobListCommand::peer_machine_name() const {
    const PeerIdentity* id = identity();
    return id && id->machine ? id->machine->name().c_str() : "(unknown)";
}

void JobListCommand::note_refused(cmStep* step) {
    // Refusals outside the collecting stage are not recorded and so do not reach the answer.
    if (collecting) refused.emplace_back(step->id.c_str());
}

void JobListCommand::log_refused() const {
    if (refused.empty()) return;
    std::string ids;
    for (const std::string& id : refused) ids += (ids.empty() ? "" : " ") + id;
    // The request's name is its trace line without "@@@ " and the newline.
    const char* name = lines_.trace + 4;
    // For the trace line "@@@ Hold\n" the name starts at "Hold\n", five characters long, and the
    // precision of 4 prints "Hold".
    dprintfx(D_ALWAYS, 0, "%.*s: %d step(s) of the request were not handled for %s: %s\n",
             static_cast<int>(strlen(name)) - 1, name, static_cast<int>(refused.size()), user_name.c_str(),
             ids.c_str());
}

int JobListCommand::answer_acted(int value, const StepRefList& acted) {
    if (stream == nullptr) {
        status = 0;
        return 0;
    }
    auto* missed = new ArrayElement(QX_STRING);
    // A negative value lists just the refused steps; otherwise each named job and step is looked
    // up among those acted on.
    if (value < 0) {
        for (const std::string& id : refused) missed->strings.insert(string(id.c_str()));
    } else {
        auto any_acted = [&](const string& name, bool job) {
            const size_t n = strlen(name.c_str());
            for (int i = 0; i < acted.size(); ++i) {
                const char* id = acted[i]->id.c_str();
                // The dot keeps job host.12 from matching step host.123.0, while host.12.0
                // matches. id[n] is read only after the first n characters agreed, so it lies
                // within the string or on its end.
                if (job ? strncmp(id, name.c_str(), n) == 0 && id[n] == '.' : strcmp(id, name.c_str()) == 0)
                    return true;
            }
            return false;
        };
        for (int i = 0; i < job_list.size(); ++i)
            if (!any_acted(job_list[i], true)) missed->strings.insert(job_list[i]);
        for (int i = 0; i < step_list.size(); ++i)
            if (!any_acted(step_list[i], false)) missed->strings.insert(step_list[i]);
    }
    stream->encode();
    int v = value;
    // The value goes first, then the ids, then the end of the record; the first failure stops the
    // rest and leaves status 0.
    int rc = stream->route(v) && Element::route_encode(*stream, missed) && stream->endofrecord(1);
    // Given up whether or not the sending worked.
    missed->deallocate();
    status = rc ? 1 : 0;
    return status;
}
