// The user request framework: requester identification, step collectors, job routing and the ending integer.
#include "cm/requests/UserCommand.h"

#include <unordered_set>
#include <vector>

#include "api/QxReservation.h"
#include "cm/base/ProcessView.h"
#include "cm/base/SchedulerTypes.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "job/step/JobRouting.h"
#include "daemon/DaemonSettings.h"
#include "daemon/PeerIdentity.h"
#include "job/cluster/CmdParms.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "stream/EncodeBuffer.h"
#include "stream/Element.h"
#include "stream/QxStream.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

// Carries a user request from connection to answer: it works out who is asking, decodes the
// parameters, gathers the matching steps as counted references, may widen them to whole jobs, and
// routes the result back. identify_requester fills user_name, which the privacy checks and the
// ending integer read, so it has to run before them. copy_lists has to run before the collectors,
// which read the copied members. Jobs looked up by name or through a step id stay referenced in
// named_jobs until the request object is destroyed.
UserCommand::UserCommand(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

UserCommand::~UserCommand() {
    // With a ProcessView the job references are handed to laterRelease; without one they drop when
    // the named_jobs member itself is destroyed.
    if (ProcessView* p = ProcessView::current())
        for (Ref<Job>& j : named_jobs) p->laterRelease(j.release(), "UserCommand::~UserCommand");
    for (int i = 0; i < element_list.size(); ++i)
        if (element_list[i]) element_list[i]->deallocate();
    element_list.clear();
}

// ---- requester ------------------------------------------------------------------

const PeerIdentity* UserCommand::identity() const {
    // An argument set on the transaction goes ahead of the current identity. The cast is
    // unchecked, so whatever sets argument on a user request has to put a PeerIdentity there.
    if (argument != nullptr) return static_cast<const PeerIdentity*>(argument);
    return PeerIdentity::current();
}

// The claimed name has no effect beyond a log message. If the connection is authenticated as ann
// and the request says bob, user_name becomes ann; with no identity it becomes empty, whatever was
// claimed.
const string& UserCommand::identify_requester(const char* claimed) {
    const PeerIdentity* id = identity();
    user_name = id ? id->user : string();
    if (claimed != nullptr && *claimed != '\0' && strcmpx(claimed, user_name.c_str()) != 0)
        dprintfx(D_ALWAYS, 0, "%s: request names user %s; acting for the authenticated user %s.\n",
                 dprintf_command(), claimed, user_name.empty() ? "(none)" : user_name.c_str());
    return user_name;
}

// A null or empty name is refused before the settings are asked, so a requester without an
// identity is not an administrator.
bool UserCommand::is_administrator(const char* user) {
    if (user == nullptr || *user == '\0') return false;
    return DaemonSettings::current()->is_administrator(user);
}

// Answers 2 for an administrator, 1 for the job's owner and 0 otherwise. The administrator test
// comes first, so an administrator who owns the job gets 2. A null step gives 0 even to an
// administrator.
int UserCommand::check_permission(const char* user, cmStep* step) {
    if (user == nullptr || *user == '\0' || step == nullptr) return 0;
    if (is_administrator(user)) return 2;
    Job* job = step->job();
    if (job != nullptr && job->credential != nullptr && strcmpx(job->credential->uname.c_str(), user) == 0) return 1;
    return 0;
}

// Reads the user_name member, so until identify_requester has filled it the answer is false for
// every job, the requester's own included.
bool UserCommand::sees_private_fields(const Job* job) const {
    if (user_name.empty() || job == nullptr) return false;
    if (requester_is_administrator()) return true;
    return job->credential != nullptr && strcmpx(job->credential->uname.c_str(), user_name.c_str()) == 0;
}

// Writes the name into parms and leaves the user_name member alone, so a request that later routes
// jobs or sends the ending integer still needs identify_requester. With no identity and no claimed
// name it succeeds with an empty name.
int UserCommand::initialize_for_usercommand(CmdParms& parms) {
    // The claimed name is replaced by the authenticated one; a request is
    // refused only when it names a user and the connection has none.
    const PeerIdentity* id = identity();
    if (id == nullptr && !parms.user_name.empty()) return 0;
    parms.user_name = id ? id->user : string();
    return 1;
}

// open_query does not do this, so a query that selects by user, host, group, class, step or job
// has to copy its parameters here before it calls a collector.
void UserCommand::copy_lists(const QueryParms& p) {
    user_list = p.users;
    host_list = p.hosts;
    group_list = p.groups;
    class_list = p.classes;
    step_list = p.steps;
    job_list = p.jobs;
    reservation_list = p.reservations;
}

// ---- helpers --------------------------------------------------------------------

cmJob* UserCommand::job_of(cmStep* step) {
    // The step's own cm_job link is preferred; the cast is the fallback and gives null when the
    // job is not a cmJob. No reference is passed on, so the result is good only as long as
    // something else holds the job.
    if (step == nullptr) return nullptr;
    if (step->cm_job) return step->cm_job.get();
    return dynamic_cast<cmJob*>(step->job());
}

bool UserCommand::in_list(const Vector<string>& v, const char* name) {
    for (int i = 0; i < v.size(); ++i)
        if (strcmpx(v[i].c_str(), name) == 0) return true;
    return false;
}

// Runs inside the tree scan, while the step is still in the tree and its job is therefore present.
// Both references are new ones, in contrast to Ref::adopt, which takes over one that a lookup
// already made.
UserCommand::HeldStep UserCommand::hold_with_job(cmStep* s) {
    HeldStep h{Ref<cmStep>(s, nullptr), {}};
    h.job = Ref<Job>(s->job(), nullptr);
    return h;
}

namespace {

// Every step of the global step tree as `hold` makes it, copied under the
// tree's read lock (traced with `fn`).
template <class Held, Held (*hold)(cmStep*)>
std::vector<Held> copy_tree(const char* fn) {
    std::vector<Held> out;
    ProcessView* p = ProcessView::current();
    // Without a ProcessView the result is empty, which callers can't tell from an empty tree.
    if (p == nullptr) return out;
    dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
    BTreeManager<cmStep, string>::PathVector pv(0, 5);
    // scan does its own locking, unlike do_scan and do_find, which are called below under an
    // explicit ReadGuard. The references taken here keep the steps alive afterwards, so callers
    // can compare and filter with the tree unlocked.
    p->steps().scan(
        pv, [](cmStep* s, void* v, void*) { static_cast<std::vector<Held>*>(v)->push_back(hold(s)); }, &out,
        nullptr);
    dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", fn);
    return out;
}

Ref<cmStep> hold_step(cmStep* s) { return Ref<cmStep>(s, nullptr); }

}  // namespace

std::vector<UserCommand::HeldStep> UserCommand::copy_step_tree_with_jobs(const char* fn) {
    // A step in the tree has its job: the job goes only after its steps
    // have left the tree.
    return copy_tree<HeldStep, &hold_with_job>(fn);
}

void UserCommand::release_held(std::vector<HeldStep>& held) {
    ProcessView* p = ProcessView::current();
    for (HeldStep& h : held) {
        // A job that ended meanwhile is freed by the dispatch thread.
        if (p) {
            p->laterRelease(h.job.release(), nullptr);
            p->laterRelease(h.step.release(), nullptr);
        }
        // After a hand-off to laterRelease both are already empty and nothing happens here;
        // without a ProcessView these two lines drop the references directly, the job's before the
        // step's.
        h.job.reset();
        h.step.reset();
    }
    held.clear();
}

std::vector<Ref<cmStep>> UserCommand::copy_step_tree(const char* fn) { return copy_tree<Ref<cmStep>, &hold_step>(fn); }

// Gives 1 only when the parameters were decoded and the rest of the record was skipped. The
// parameters land in the caller's object, which may be partly filled when the result is 0.
int UserCommand::decode_parms(CmdParms& parms) {
    if (stream == nullptr) return 0;
    stream->decode();
    Element* e = &parms;
    if (!Element::route_decode(*stream, e)) return 0;
    return stream->skiprecord() ? 1 : 0;
}

bool UserCommand::open_query(QueryParms& p, const char* arrival, const char* trace, int route_word) {
    dprintfx(D_QUEUES, 0, "%s", arrival);
    dprintfx(0, D2_TRANSACTION, "%s", trace);
    if (stream == nullptr) {
        status = 0;
        return false;
    }
    (void)decode_parms(p);
    // Has to follow the decoding, since the claimed name it compares comes from the parameters.
    identify_requester(p.user_name.c_str());
    command_type = p.query_flags;
    // From here the stream is in encode mode with the caller's route word, so after a true result
    // the caller goes straight on to write its answer.
    stream->route_flag = route_word;
    stream->encode();
    return true;
}

// Gives the ProcessView only under the BACKFILL scheduler. On null the request is finished and the
// caller should just return: either status is 0 because there was no view or stream, or -14 has
// already been sent, and a second answer would put an extra record on the stream.
ProcessView* UserCommand::open_reservation_request(const char* cmd) {
    constexpr int kNotSupported = -14;
    ProcessView* p = ProcessView::current();
    if (p == nullptr || stream == nullptr) {
        status = 0;
        return nullptr;
    }
    const int type = p->schedulerType();
    if (type == SchedulerTypes::BACKFILL) return p;
    dprintfx(D_ALWAYS, 0, "RES: %s: %s: Advance Reservation does not support the %s scheduler.\n", cmd,
             reservation_rc(kNotSupported), type == SchedulerTypes::API ? "API" : "HOLD_AND_DEFER");
    answer(kNotSupported);
    return nullptr;
}

namespace {

// The text belongs to the job's credential and lasts only as long as that does. A step with no job
// or credential gives an empty string, so it matches no real user name.
const char* owner_of(cmStep* s) {
    Job* j = s->job();
    return (j && j->credential) ? j->credential->uname.c_str() : "";
}

}  // namespace

// ---- collectors -----------------------------------------------------------------

void UserCommand::scan_userlist(StepRefList* list) {
    static const char* const fn = "void UserCommand::scan_userlist(Vector<cmStep*>*)";
    if (user_list.size() == 0) {
        dprintfx(D_ALWAYS, 0, "No users in the userlist\n");
        return;
    }
    // One copy of the tree serves all the names. A step is offered once for each entry that equals
    // its owner, and an empty entry does not end this list as it does for hosts, groups and
    // classes.
    std::vector<Ref<cmStep>> all = copy_step_tree(fn);
    for (int i = 0; i < user_list.size(); ++i)
        for (const Ref<cmStep>& s : all)
            if (strcmpx(owner_of(s.get()), user_list[i].c_str()) == 0) ScanSteps::update_step_list(s.get(), list, this);
}

void UserCommand::scan_hostlist(StepRefList* list) {
    static const char* const fn = "void UserCommand::scan_hostlist(Vector<cmStep*>*)";
    if (host_list.size() == 0 || host_list[0].empty()) {
        dprintfx(D_ALWAYS, 0, "No hosts in the hostlist\n");
        return;
    }
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    // The first empty name ends the list: with hosts a, empty, b only a is scanned. A name that is
    // unknown, or whose machine is not a cmMachine, is passed over without a message.
    for (int i = 0; i < host_list.size() && !host_list[i].empty(); ++i) {
        Ref<Machine> m = cmMachine::find(host_list[i], fn);
        if (auto* c = dynamic_cast<cmMachine*>(m.get())) p->scanSteps(list, c, this);
    }
}

void UserCommand::scan_cmdjoblist(StepRefList* list) {
    if (job_list.size() == 0) {
        dprintfx(D_ALWAYS, 0, "No jobs in the joblist\n");
        return;
    }
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    for (int i = 0; i < job_list.size(); ++i) {
        // Reset for each name, so that a job found earlier does not suppress the message about a
        // later one that does not exist.
        job_found = 0;
        string name = job_list[i];
        // The lookup's reference is kept until the request is destroyed, so the job stays valid
        // while its steps are checked and routed.
        if (Job* job = p->jobs().find(&name)) named_jobs.push_back(Ref<Job>::adopt(job, "UserCommand::scan_cmdjoblist"));
        p->scanSteps(list, &name, this);
        if (!job_found) dprintfx(D_ALWAYS, 0, "Job %s does not exist\n", name.c_str());
    }
}

void UserCommand::scan_cmdsteplist(StepRefList* list) {
    static const char* const fn = "void UserCommand::scan_cmdsteplist(Vector<cmStep*>*)";
    if (step_list.size() == 0) {
        dprintfx(D_ALWAYS, 0, "No steps in the steplist\n");
        return;
    }
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    for (int i = 0; i < step_list.size(); ++i) {
        string id = step_list[i];
        dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        Ref<cmStep> s;
        {
            // The job is taken while its step is still in the tree.
            BTreeManager<cmStep, string>::PathVector pv(0, 5);
            ReadGuard tree(p->steps().lock, fn);
            s = Ref<cmStep>::adopt(p->steps().do_find(pv, &id), fn);
            if (s && s->job() != nullptr) named_jobs.emplace_back(s->job(), "UserCommand::scan_cmdsteplist");
        }
        dprintfx(D_LOCKING, 0, "%s: Acquired, and released read lock for global_steppath\n", fn);
        // By now the tree is unlocked and the step may have left it; the reference in s keeps it
        // usable for check_step. A step that check_step refuses loses that reference at the end of
        // this round, and an unknown id does not stop the ones after it.
        if (!s) {
            dprintfx(D_ALWAYS, 0, "Step %s does not exist\n", id.c_str());
            continue;
        }
        // The list takes the lookup's reference.
        if (check_step(s.get())) list->push(std::move(s));
    }
}

namespace {

// The steps of the step tree whose variable (group or class) is one of
// `names`, up to the first empty name; once per matching name.
void scan_by_variable(StepRefList* list, const Vector<string>& names, string StepVars::*field,
                      const char* fn, std::vector<Ref<cmStep>> all) {
    for (int i = 0; i < names.size() && !names[i].empty(); ++i)
        for (const Ref<cmStep>& s : all)
            if (strcmpx((s->stepVars()->*field).c_str(), names[i].c_str()) == 0) ScanSteps::keep(list, s.get(), fn);
}

}  // namespace

void UserCommand::scan_grouplist(StepRefList* list) {
    static const char* const fn = "void UserCommand::scan_grouplist(Vector<cmStep*>*)";
    if (group_list.size() == 0 || group_list[0].empty()) {
        dprintfx(D_ALWAYS, 0, "No groups in the grouplist\n");
        return;
    }
    // The copy is complete and the tree unlocked before any name is compared. The member pointer
    // selects the variable; scan_classlist makes the same walk with job_class.
    scan_by_variable(list, group_list, &StepVars::group, fn, copy_step_tree(fn));
}

void UserCommand::scan_classlist(StepRefList* list) {
    static const char* const fn = "void UserCommand::scan_classlist(Vector<cmStep*>*)";
    if (class_list.size() == 0 || class_list[0].empty()) {
        dprintfx(D_ALWAYS, 0, "No classes in the classlist\n");
        return;
    }
    scan_by_variable(list, class_list, &StepVars::job_class, fn, copy_step_tree(fn));
}

void UserCommand::scan_joblist(Vector<cmStep*>* list) {
    static const char* const fn = "void UserCommand::scan_joblist(Vector<cmStep*>*)";
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    dprintfx(D_LOCKING, 0, " LOCK: Requested read lock for global_steppath in UserCommand::scan_joblist\n");
    // The step tree is locked before the job tree and released after it. Code that takes both has
    // to keep this order, or two threads could each wait for the other.
    ReadGuard steps(p->steps().lock, fn);
    dprintfx(D_LOCKING, 0, " LOCK: Acquired read lock for global_steppath in UserCommand::scan_joblist\n");
    dprintfx(D_LOCKING, 0, " LOCK: Requested read lock for jobpath in UserCommand::scan_joblist\n");
    {
        BTreeManager<cmJob, string>::PathVector pv(0, 5);
        ReadGuard jobs(p->jobs().lock, fn);
        dprintfx(D_LOCKING, 0, " LOCK: Acquired read lock for jobpath in UserCommand::scan_joblist\n");
        p->jobs().do_scan(
            pv,
            [](cmJob* j, void* v, void*) {
                UiLink<Step>* c = nullptr;
                // Plain pointers go into the list, with no reference taken, unlike in the
                // StepRefList collectors. Nothing done here keeps a step alive after the locks are
                // released.
                for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c))
                    if (auto* cs = dynamic_cast<cmStep*>(s)) static_cast<Vector<cmStep*>*>(v)->insert(cs);
            },
            list, nullptr);
    }
    dprintfx(D_LOCKING, 0, " LOCK: Released read lock for jobpath in UserCommand::scan_joblist\n");
    steps.unlock();
    dprintfx(D_LOCKING, 0, " LOCK: Released read lock for global_steppath in UserCommand::scan_joblist\n\n");
}

int UserCommand::release_refs(StepRefList* list) {
    static const char* const fn = "void UserCommand::release_refs(Vector<cmStep*>*)";
    if (list == nullptr) return 0;
    ProcessView* p = ProcessView::current();
    for (int i = 0; i < list->size(); ++i) {
        // Slots already emptied are skipped but still count in the result, which is the size of
        // the list and not the number of references released.
        if ((*list)[i] == nullptr) continue;
        if (p)
            p->laterRelease(list->take(i).release(), fn);
        else
            list->give_back(i, fn);
    }
    return list->size();
}

// ---- widening to whole jobs -----------------------------------------------------

namespace {

// `coschedule`: the job's coscheduled steps; else every step of the job.
void widen(UserCommand& cmd, StepRefList* list, bool coschedule) {
    static const char* const fn = "ScanSteps::widen";
    auto marked = [&](cmStep* s) {
        return coschedule ? (s->stepVars()->flags & SV_COSCHEDULE) != 0 : s->recurring != 0;
    };
    bool any = false;
    // A list without a marked step is left exactly as it was. Entries are dereferenced without a
    // null test, so widening belongs before release_refs, which empties the slots.
    for (int i = 0; i < list->size() && !any; ++i) any = marked((*list)[i]);
    if (!any) return;

    std::unordered_set<cmStep*> visited;
    StepRefList fresh;
    for (int i = 0; i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        if (!marked(s)) {
            ScanSteps::keep(&fresh, s, fn);
            continue;
        }
        // An earlier step of the same job has already settled this one. With recurring steps A, B
        // and C in one job and a list of A and C, A brings in all three and C is skipped here.
        if (visited.count(s)) continue;
        Job* job = s->job();
        std::vector<cmStep*> kin;
        if (job == nullptr) {
            kin.push_back(s);
        } else {
            // The job's step list is locked only while the related steps are collected; check_step
            // runs after the lock is gone. For recurring jobs the unmarked steps are collected as
            // well, for coscheduling only the marked ones.
            ReadGuard g(job->stepListLock(), fn);
            UiLink<Step>* c = nullptr;
            for (Step* x = job->getFirstStep(c); x; x = job->getNextStep(c)) {
                auto* cs = dynamic_cast<cmStep*>(x);
                if (cs && (!coschedule || marked(cs))) kin.push_back(cs);
            }
        }
        // All or nothing: one refusal drops the whole group. If B of A, B and C is refused, C is
        // not asked, yet all three count as visited, so a later C in the list does not reopen the
        // question.
        bool accepted = true;
        for (cmStep* k : kin) {
            if (accepted && !cmd.check_step(k)) accepted = false;
            visited.insert(k);
        }
        if (!accepted) continue;
        for (cmStep* k : kin) {
            if (!coschedule) k->recurring_mark = true;
            ScanSteps::keep(&fresh, k, fn);
        }
    }
    // The new list already has its own references, so a step in both lists survives when the old
    // ones are given back. The swap then puts the result into the caller's list.
    list->give_back_all(fn);
    list->swap(fresh);
}

}  // namespace

void UserCommand::check_for_coschedule_steps(StepRefList* list) {
    // Comes before the null test, so the requirement on the caller holds even when there is no
    // list.
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    if (list) widen(*this, list, true);
}

void UserCommand::check_for_recurring_steps(StepRefList* list) {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    if (list) widen(*this, list, false);
}

// ---- answers ----------------------------------------------------------------------

int UserCommand::answer(int value) {
    if (stream == nullptr) {
        status = 0;
        return 0;
    }
    stream->encode();
    // route works through a reference in both directions, filling its argument when the stream
    // decodes, so it is given a local variable.
    int v = value;
    int rc = stream->route(v);
    // The record is ended only after the value went out; a failure of either step leaves status at
    // 0.
    if (rc) {
        rc = stream->endofrecord(1);
        dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    }
    status = rc ? 1 : 0;
    return status;
}

bool UserCommand::route_joblist(StepRefList* list) {
    static const char* const fn = "bool UserCommand::route_joblist(Vector<cmStep*>*)";
    std::vector<Job*> jobs;
    selected_steps.clear();
    for (int i = 0; list && i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        selected_steps.insert(s->id);
        Job* j = s->job();
        if (j == nullptr) continue;
        bool seen = false;
        // Each job is sent once, in the order of its first step in the list. Steps j1.0, j2.0 and
        // j1.1 give the jobs j1 and j2, while selected_steps holds all three ids and tells
        // route_job_steps which steps to send.
        for (Job* k : jobs) seen = seen || k == j;
        if (!seen) jobs.push_back(j);
    }
    // Nothing to send counts as success even without a stream; having jobs but no stream is a
    // failure.
    if (jobs.empty() || stream == nullptr) {
        selected_steps.clear();
        return jobs.empty();
    }
    // The query flag is on the client stream only while the staging buffer is built from it, and
    // is back to 0 before the first flush.
    stream->route_flag = cmStep::kQueryRouteFlag;
    EncodeBuffer staged(*stream);
    stream->route_flag = 0;
    for (Job* j : jobs) {
        int rc;
        {
            Semaphore& l = j->stepListLock();
            dprintfx(D_LOCKING, 0, "%s: Attempting to lock Step list lock on Job %s for read, value = %d\n", fn,
                     j->id.c_str(), l.value());
            ReadGuard g(l, fn);
            dprintfx(D_LOCKING, 0, "%s: Got Job's Step list read lock, value = %d\n", fn, l.value());
            // Set again for every job, because a requester may own one job in the list and not the
            // next.
            staged.stream().withhold_private = !sees_private_fields(j);
            rc = route_job_steps(staged.stream(), j, &selected_steps);
            dprintfx(D_LOCKING, 0, "%s: Releasing Step list lock on Job %s , value = %d\n", fn, j->id.c_str(),
                     l.value());
        }
        // Written with no lock held, so a client that stops reading holds up no step.
        rc = rc && staged.flush_into(*stream);
        // The first failure ends the routing. Jobs flushed before it have already gone out, so
        // false does not mean that the client received nothing.
        if (!rc) {
            dprintfx(D_ALWAYS, 0, "Cannot send job %s\n", j->id.c_str());
            selected_steps.clear();
            return false;
        }
    }
    selected_steps.clear();
    return true;
}

bool UserCommand::route_steplist(StepRefList* list) {
    static const char* const fn = "bool UserCommand::route_steplist(Vector<cmStep*>*)";
    // A missing stream counts as success here, while route_joblist reports failure when it has
    // jobs to send.
    if (!stream) return true;
    stream->route_flag = 0;
    EncodeBuffer staged(*stream);
    for (int i = 0; list && i < list->size(); ++i) {
        cmStep* s = (*list)[i];
        Step::readLock(s, fn, __LINE__);
        Job* j = s->job();
        staged.stream().withhold_private = !sees_private_fields(j);
        // The whole job is encoded for each step, so two steps of one job send it twice. A step
        // without a job gives 0 here and ends the routing with false.
        int rc = j ? Element::route_encode(staged.stream(), j) : 0;
        // Unlocked before the flush, so a slow client does not keep the step locked.
        Step::unlock(s, fn, __LINE__);
        rc = rc && staged.flush_into(*stream);
        if (!rc) {
            dprintfx(D_ALWAYS, 0, "Cannot send step %s\n", s->id.c_str());
            return false;
        }
    }
    return true;
}

void UserCommand::send_ending_integer() {
    if (stream == nullptr) return;
    // 2 means no identified user, 1 an administrator, 0 any other user. An identified requester
    // also gets 2 if identify_requester was not called first.
    int value = user_name.empty() ? 2 : (requester_is_administrator() ? 1 : 0);
    Element* e = Element::allocate_int(value);
    stream->encode();
    // A failed encode is logged and the record is still ended. There is no early return, so the
    // element is always freed below, and status is not touched.
    if (!Element::route_encode(*stream, e)) dprintfx(D_ALWAYS, 0, "Cannot send ending integer indicator\n");
    int rc = stream->endofrecord(1);
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    if (!rc) dprintfx(D_ALWAYS, 0, "Cannot send end of record\n");
    e->deallocate();
}
