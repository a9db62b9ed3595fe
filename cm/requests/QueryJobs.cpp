// The job query: the hand-over to the query helper and the negotiator's own four answer modes.
#include "cm/requests/QueryJobs.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/limits/ClassRec.h"
#include "cm/requests/AllJobsAnswers.h"
#include "cm/scheduler/JobStartPreemptCollection.h"
#include "cm/scheduler/WaitReasons.h"
#include "cm/steps/cmJob.h"
#include "cm/steps/cmStep.h"
#include "daemon/DaemonSettings.h"
#include "daemon/FdPassing.h"
#include "daemon/MungeCredential.h"
#include "daemon/NetSockets.h"
#include "daemon/TransactionHeader.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/EncodeBuffer.h"
#include "stream/FileDesc.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"
#include "util/CString.h"

namespace {

constexpr int kQueryJobsNumber = kQueryJobs;
constexpr int kQueryJobScheddNumber = kQueryJobSchedd;
// The bit check_step keeps in a step's flags: set while the step's class runs as many steps as its
// maxjobs allows, cleared otherwise.
constexpr int kClassLimitMark = 0x4000000;

// The bound itself is accepted: 65536 names pass and 65537 are too many.
bool too_long(const Vector<string>& v) { return v.size() > QueryJobs::kMaxNames; }

}  // namespace

QueryJobs::QueryJobs(QxStream& s, Machine* peer) : UserCommand(s, peer) {}

QueryJobs::~QueryJobs() {
    client_machine.reset();
    // The stream first, then its descriptor, whose deletion closes the client.
    delete client_stream;
    client_stream = nullptr;
    delete client_desc;
    client_desc = nullptr;
    delete parms;
}

// The mask drops the top byte, so the flag 0x31000093 gives 0x93, which is 147. Any other number
// falls back to 31. mode_all overwrites the route flag, so a caller that needs the number later
// must read it first, as answer_query does.
int QueryJobs::transaction() const {
    int n = stream ? (stream->route_flag & 0xFFFFFF) : 0;
    return n == kQueryJobScheddNumber ? kQueryJobScheddNumber : kQueryJobsNumber;
}

// Asked about an element on its way out. With flag 0x1 everything passes; otherwise only steps are
// held back, unless their id is in selected_steps. That is how a job leaves with just its chosen
// steps while its other parts still go out.
int QueryJobs::enableRoute(Element* e) {
    if (command_type & 0x1) return 1;
    if (e == nullptr || e->sub_type() != QX_STEP) return 1;
    auto* s = dynamic_cast<Step*>(e);
    return s && in_list(selected_steps, s->id.c_str()) ? 1 : 0;
}

void QueryJobs::set_thread_control() {
    if (Thread* t = Thread::current()) t->loseControl();
}

const Vector<int>* QueryJobs::specificationVector() { return parms ? &parms->numbers : nullptr; }

// The client gets nothing but the ending integer, so it reads an answer without jobs instead of
// waiting for one.
int QueryJobs::validateFailure() {
    dprintfx(D_ALWAYS, 0, "Validation check failed for Query, returning null step\n");
    if (stream) stream->encode();
    send_ending_integer();
    return status;
}

int QueryJobs::client_fd() const {
    FileDesc* fd = stream ? stream->fileDesc() : nullptr;
    return fd ? fd->fd() : -1;
}

// Being a daemon is not enough; it must be on this host. A Unix connection proves that by itself,
// while any other transport needs a configured machine whose name equals local_machine.
bool QueryJobs::fromLocalDaemon() const {
    const PeerIdentity* id = identity();
    if (id == nullptr) return false;
    std::shared_ptr<const DaemonSettings> s = DaemonSettings::current();
    if (!id->is_daemon(*s)) return false;
    if (id->transport == PeerIdentity::Transport::Unix) return true;
    return id->configured_machine && id->machine != nullptr &&
           strcmpx(id->machine->name().c_str(), s->local_machine.c_str()) == 0;
}

// The refresh is recognised by query_flags being exactly 1 and a single user, kHelperUser. With
// flags 0x41 the same user makes an ordinary query. Passing the real refresh on would ask the
// helper for the very data it is requesting.
bool QueryJobs::handOver(bool enabled) const {
    if (!enabled || parms == nullptr) return false;
    bool refresh = parms->query_flags == 1 && parms->users.size() == 1 &&
                   strcmpx(parms->users[0].c_str(), kHelperUser) == 0;
    return !(refresh && fromLocalDaemon());
}

void QueryJobs::receive_parms(bool whole_record) {
    // parms is non-null on every way out, even after a failed decode; handOverTo and answer_query
    // dereference it without a test.
    delete parms;
    parms = new QueryParms();
    if (stream == nullptr) return;
    bool ok;
    if (whole_record) {
        ok = decode_parms(*parms) != 0;
    } else {
        // Here the rest of the record stays unread, for the caller to continue with.
        stream->decode();
        Element* e = parms;
        ok = Element::route_decode(*stream, e) != 0;
    }
    // A peer's lists are bounded: an oversized request keeps nothing.
    if (ok && (too_long(parms->users) || too_long(parms->hosts) || too_long(parms->groups) ||
               too_long(parms->classes) || too_long(parms->steps) || too_long(parms->jobs) ||
               too_long(parms->reservations) || parms->numbers.size() > kMaxNames)) {
        dprintfx(D_ALWAYS, 0, "QueryJobs::do_command: a selection list of the request is too long.\n");
        // The flags go together with the lists, so the request carries on as a default one, not as
        // a shortened selection.
        delete parms;
        parms = new QueryParms();
        ok = false;
    }
    if (!ok) dprintfx(D_ALWAYS, 0, "QueryJobs::do_command error receiving QueryParms. Continuing...\n");
}

// Connects first, then sends one record with the header, the parameters and the client's machine
// name, waits for the acknowledgement, and only then passes the client's descriptor. A failed
// connect is the single case that returns false, because the client's connection is still
// untouched at that point.
bool QueryJobs::handOverTo(const std::string& path) {
    std::string err;
    int sock = net::connect_unix(path.c_str(), 5000, err);
    if (sock < 0) {
        dprintfx(D_ALWAYS, 0, "Cannot connect to query helper daemon at %s. errno=%d.\n", path.c_str(), errno);
        return false;
    }
    // From here on the client's connection belongs to the helper.
    FileDesc* client = stream ? stream->fileDesc() : nullptr;
    // release() takes the descriptor away from the handler's FileDesc, so from here on this method
    // must close it itself.
    int cfd = client ? client->release() : -1;
    if (cfd >= 0) {
        // Blocking mode belongs to the open socket, not to the descriptor number, so the helper's
        // copy will be blocking as well.
        int off = 0;
        (void)::ioctl(cfd, FIONBIO, &off);
    }
    status = 0;
    FileDesc conn(sock);
    QxStream us(&conn);
    us.route_flag = stream ? stream->route_flag : 0;
    // Bounds each wait on the helper, so one that stops reading or never acknowledges cannot hold
    // this thread forever.
    net::set_io_timeout(sock, 60000);

    // The requester travels as the connection authenticated it.
    parms->user_name = identify_requester(parms->user_name.c_str());
    Machine* from = dynamic_cast<Machine*>(peer);
    string machine_name = from ? string(from->name().c_str()) : string();

    // Returns true so that its result can be stored in done, which skips the stages that follow.
    // The caller sees true in any case, since the client can no longer be answered here.
    auto fail = [&](const char* what) {
        dprintfx(D_ALWAYS, 0, what, errno);
        return true;
    };
    bool done = false;
    {
        TransactionHeader h;
        h.number = transaction();
        // The version passed on is that of the client's machine, as the helper's answer goes to
        // the client and not to this process.
        if (from) h.protocol.peer_version = from->getSenderVersion();
        std::string cred_err;
        const DaemonSettings& s = *DaemonSettings::current();
        us.encode();
        if (!MungeCredential::encode(s.munge_socket.c_str(), TransactionHeader::payload_for(h.number), h.credential,
                                     cred_err) ||
            !h.route(us)) {
            done = fail("QueryJobs: Cannot send protocol to query helper daemon. errno = %d.\n");
        } else if (!Element::route_encode(us, parms)) {
            done = fail("QueryJobs: Cannot send QueryParms to query helper daemon. errno = %d.\n");
        } else if (!us.route(machine_name)) {
            done = fail("QueryJobs: Cannot send qxmachine name to query helper daemon. errno = %d.\n");
        } else {
            // The record has to be pushed out before the read below, or both sides would wait for
            // each other.
            int eor = us.endofrecord(1);
            dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", sock);
            if (!eor) done = fail("QueryJobs: Cannot send endofrecord to query helper daemon. errno = %d.\n");
        }
        if (!done) {
            us.decode();
            int ack = 0;
            // Only the arrival of the acknowledgement counts, not its value. Waiting for it keeps
            // the bytes that carry the descriptor apart from the record the helper is still
            // reading.
            int got = us.route(ack) && us.skiprecord();
            dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", sock);
            if (!got) {
                done = fail("QueryJobs: Cannot receive_ack from query helper daemon. errno = %d.\n");
            } else {
                us.encode();
                // A descriptor travels alongside ordinary data on a stream socket, so some bytes
                // must be sent with it; their content is not used here.
                const char data[2] = {0, 0};
                if (cfd < 0 || FdPassing::send(sock, cfd, data) != 0)
                    dprintfx(D_ALWAYS, 0, "QueryJobs: Cannot pass fd to query helper daemon. errno = %d\n", errno);
                // Sent even when the descriptor could not be passed, so the helper still sees the
                // exchange end. The reference keeps the command alive across executeCommand.
                auto* eot = new EOTCmd();
                eot->get_ref_traced("void QueryJobs::do_command()");
                (void)eot->executeCommand(&us);
                eot->rel_ref_traced("void QueryJobs::do_command()");
            }
        }
    }
    // After a successful pass the helper holds its own copy and the client stays connected. After
    // a failure this was the last one, and the client sees its connection close.
    if (cfd >= 0) ::close(cfd);
    return true;
}

// Needs parms set by receive_parms. Both early ways out, a failed initialisation and a missing
// ProcessView, still send the ending integer, so the client never waits for an answer that will
// not come.
void QueryJobs::answer_query() {
    ProcessView* p = ProcessView::current();
    int number = transaction();
    dprintfx(D_QUEUES, 0, number == kQueryJobScheddNumber ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    // Copied before initialize_for_usercommand gets the record, so identify_requester works from
    // the name the request carried even if that call changes it.
    string claimed = parms->user_name;
    if (!initialize_for_usercommand(*parms)) {
        dprintfx(D_ALWAYS, 0, "Error found processing Query command\n");
        user_name = string();
        if (stream) stream->encode();
        send_ending_integer();
        return;
    }
    copy_lists(*parms);
    command_type = parms->query_flags;
    identify_requester(claimed.c_str());
    host_filter = 0;
    Machine* from = dynamic_cast<Machine*>(peer);
    const char* client = from ? from->name().c_str() : "";
    dprintfx(D_ALWAYS, 0, "qxq: by %s from %s: start\n", user_name.c_str(), client);

    if (p != nullptr && number != kQueryJobScheddNumber) {
        // The queue information is refreshed only for a request that can show it: an empty list,
        // which asks for everything, or one naming 40114 or 40115.
        bool wanted = parms->numbers.size() == 0;
        for (int i = 0; i < parms->numbers.size() && !wanted; ++i)
            wanted = parms->numbers[i] == 40114 || parms->numbers[i] == 40115;
        if (wanted) p->updateQueueInfo();
    }

    // The query helper answers from its copy: the negotiator explained it.
    if (p != nullptr && pass != 1 && wants_messages()) wait_reasons::forget_ended_holds(*p);
    // The order decides when several apply: flags 0x10001 give all jobs, and a request with both a
    // job list and filter flags is answered by name.
    if (p == nullptr) {
        if (stream) stream->encode();
        send_ending_integer();
    } else if (command_type & 0x1) {
        mode_all();
    } else if (command_type & 0x10000) {
        mode_top_dogs();
    } else if (job_list.size() > 0 || step_list.size() > 0) {
        mode_by_name();
    } else {
        mode_filtered();
    }
    dprintfx(D_ALWAYS, 0, "qxq: by %s from %s: end\n", user_name.c_str(), client);
}

void QueryJobs::mode_all() {
    // The flag must be in place before a job is encoded, and send_shared_answer also makes it part
    // of its key.
    if (stream) {
        stream->route_flag =
            transaction() == kQueryJobScheddNumber ? (0x31000000 | kQueryJobScheddNumber) : cmStep::kQueryRouteFlag;
        stream->encode();
    }
    if (stream && AllJobsAnswers::instance().enabled()) {
        send_shared_answer();
    } else {
        send_each_job([&](EncodeBuffer& staged, Job*) { return staged.flush_into(*stream); });
    }
    dprintfx(D_ALWAYS, 0, "qxq: All steps sent\n");
    send_ending_integer();
    if (stream) stream->route_flag = 0;
}

// Each job is encoded into a staging buffer under its step-list lock, and `out` decides where the
// bytes go: to the client's stream or into the shared answer. Without a stream nothing is sent and
// the result is still 1.
int QueryJobs::send_each_job(const std::function<int(EncodeBuffer&, Job*)>& out) {
    static const char* const fn = "void QueryJobs::do_command()";
    std::vector<HeldStep> steps = copy_step_tree_with_jobs("void QueryJobs::do_command()");
    if (wants_messages()) {
        // All at once: each hold of "serverpath" covers many steps.
        std::vector<cmStep*> all;
        all.reserve(steps.size());
        for (const HeldStep& held : steps) all.push_back(held.step.get());
        explain_waits(all);
    }
    Job* previous = nullptr;
    std::unique_ptr<EncodeBuffer> staged;
    if (stream) staged = std::make_unique<EncodeBuffer>(*stream);
    int rc = 1;
    for (const HeldStep& held : steps) {
        Job* job = held.job.get();
        // Comparing with the previous job is enough because the copy lists a job's steps next to
        // each other: A.0, A.1, B.0 sends A once, then B.
        if (job == nullptr || job == previous || stream == nullptr) continue;
        previous = job;
        // check_job takes the step-list lock itself and then the steps' write locks, so it has to
        // finish before the lock below is taken.
        if (!check_job(job)) continue;
        dprintfx(D_QUEUES, 0, "qxq: send job %s\n", job->id.c_str());
        {
            ReadGuard g(job->stepListLock(), fn);
            // Set anew for every job, because one staging buffer serves jobs of different owners.
            staged->stream().withhold_private = !sees_private_fields(job);
            rc = Element::route_encode(staged->stream(), job);
        }
        // Written with no lock held: a reader that keeps the socket full
        // holds up this thread only, never a dispatch waiting for a step.
        rc = rc && out(*staged, job);
        status = rc ? 1 : 0;
        if (!rc) {
            dprintfx(D_ALWAYS, 0, "Cannot send job %s\n", job->id.c_str());
            stream->route_flag = 0;
            break;
        }
    }
    // The loop leaves by break, not return, so the references that kept the jobs and steps alive
    // are dropped after a failure too.
    release_held(steps);
    return rc;
}

void QueryJobs::send_shared_answer() {
    AllJobsAnswers& shared = AllJobsAnswers::instance();
    const int route_flag = stream->route_flag;
    // What decides the bytes: the route flag, the peer's version, and
    // whose private fields the requester may see.
    string key = string::format("%d %d %d %s", route_flag, current_peer_version(),
                                requester_is_administrator() ? 1 : 0, user_name.c_str());
    AllJobsAnswers::Bytes bytes = shared.get(key.c_str(), [&] {
        AllJobsAnswers::Made made;
        // Read before the walk, so the answer is labelled with the copy in force when gathering
        // began.
        made.copy = shared.copy();
        auto gathered = std::make_shared<std::vector<uint8_t>>();
        // When a job fails, bytes stays empty, and the partly gathered answer is neither shared
        // nor sent.
        if (send_each_job([&](EncodeBuffer& staged, Job*) { return staged.append_to(*gathered); }))
            made.bytes = gathered;
        return made;
    });
    // send_each_job clears the route flag when it fails, so the saved value is put back.
    stream->route_flag = route_flag;
    status = bytes && EncodeBuffer::write_bytes(*stream, *bytes) ? 1 : 0;
    if (!status) {
        dprintfx(D_ALWAYS, 0, "Cannot send the jobs to the client.\n");
        stream->route_flag = 0;
    }
}

// Works in three stages: pick the marked steps under the tree's read lock, widen coscheduled ones
// to their whole group, then write the answer with the tree lock released.
void QueryJobs::mode_top_dogs() {
    static const char* const fn = "void QueryJobs::do_command()";
    ProcessView* p = ProcessView::current();
    StepRefList result;
    // The tree is read only to pick the top dogs: a slow client must not
    // hold the scheduler's write lock off while its answer is written.
    std::vector<HeldStep> dogs;
    {
        dprintfx(D_LOCKING, 0, "%s: Attempting to acquire read lock for global_steppath\n", fn);
        ReadGuard tree(p->steps().lock, fn);
        BTreeManager<cmStep, string>::PathVector pv(0, 5);
        p->steps().do_scan(
            pv,
            [](cmStep* s, void* v, void*) {
                if (s->top_dog == 0 && s->top_dog_rec == nullptr) return;
                // The reference is taken while the tree is locked; afterwards the step may leave
                // the tree but cannot be freed under this method.
                static_cast<std::vector<HeldStep>*>(v)->push_back(hold_with_job(s));
            },
            &dogs, nullptr);
    }
    // Drops duplicates, which are normal here: if coscheduled steps A and B are both top dogs,
    // each brings in A and B, and the result must hold two steps, not four.
    auto add = [&](cmStep* s) {
        if (!check_step(s)) return;
        for (int i = 0; i < result.size(); ++i)
            if (result[i] == s) return;
        keep(&result, s, nullptr);
        dprintfx(D_QUEUES, 0, "TD: QUERY_TOP_DOG: step %s: start time = %d, considered at %d, is_top_dog = %d\n",
                 s->id.c_str(), static_cast<int>(s->estimatedStartTime()), static_cast<int>(s->consideredAt()),
                 s->top_dog);
    };
    for (const HeldStep& held : dogs) {
        cmStep* s = held.step.get();
        cmJob* job = job_of(s);
        if (job && (s->stepVars()->flags & SV_COSCHEDULE)) {
            std::vector<Ref<cmStep>> kin;
            {
                ReadGuard g(job->stepListLock(), fn);
                UiLink<Step>* c = nullptr;
                for (cmStep* k = job->getFirstCoscheduleStep(c); k; k = job->getNextCoscheduleStep(c))
                    if (k->stepVars()->flags & SV_COSCHEDULE) kin.emplace_back(k, nullptr);
            }
            // Runs after the step-list lock is released, since check_step may take a step's write
            // lock. The references in kin keep the steps alive in between.
            for (Ref<cmStep>& k : kin) {
                add(k.get());
                k.reset();
            }
        } else {
            add(s);
        }
    }
    if (stream) stream->encode();
    route_joblist(&result);
    send_ending_integer();
    dprintfx(D_QUEUES, 0, "TD: QUERY_TOP_DOG: %d top dogs were found.\n", result.size());
    release_refs(&result);
    release_held(dogs);
}

void QueryJobs::mode_by_name() {
    StepRefList result;
    if (job_list.size() > 0) scan_cmdjoblist(&result);
    if (step_list.size() > 0) scan_cmdsteplist(&result);
    // Must come before the encoding below, or the steps would go out with outdated reasons.
    explain_waits(result);
    if (stream) stream->encode();
    route_joblist(&result);
    send_ending_integer();
    release_refs(&result);
}

// A filter whose flag is off does not restrict, and all the others must match: 0x48 wants both the
// host and the user. A job without a credential counts as having an empty user name. check_step
// comes last because it can lock and change the step, which rejected steps are spared.
bool QueryJobs::passes_filters(cmStep* s) {
    Job* job = s->job();
    if (job == nullptr) return false;
    int f = command_type;
    if ((f & 0x40) && !in_list(host_list, job->schedd_host.c_str())) return false;
    if ((f & 0x8) && !in_list(user_list, job->credential ? job->credential->uname.c_str() : "")) return false;
    if ((f & 0x20) && !in_list(class_list, s->stepVars()->job_class.c_str())) return false;
    if ((f & 0x10) && !in_list(group_list, s->stepVars()->group.c_str())) return false;
    if ((f & 0x800) && !in_list(reservation_list, s->reservation_id.c_str())) return false;
    if ((f & 0x2000) && s->mode != Step::TORRIX) return false;
    return check_step(s) != 0;
}

void QueryJobs::mode_filtered() {
    // The jobs' references last to the end of the answer.
    std::vector<HeldStep> steps = copy_step_tree_with_jobs("void QueryJobs::do_command()");
    StepRefList result;
    for (const HeldStep& held : steps) {
        if (held.job && passes_filters(held.step.get())) keep(&result, held.step.get(), nullptr);
    }
    explain_waits(result);
    if (stream) stream->encode();
    route_joblist(&result);
    send_ending_integer();
    release_refs(&result);
    release_held(steps);
}

// An empty list of numbers asks for every field, messages included.
bool QueryJobs::wants_messages() const {
    if (parms == nullptr || parms->numbers.size() == 0) return true;
    for (int i = 0; i < parms->numbers.size(); ++i)
        if (parms->numbers[i] == Step::kMessages) return true;
    return false;
}

void QueryJobs::explain_waits(const std::vector<cmStep*>& steps) {
    // The query helper answers from its copy: the negotiator explained it.
    ProcessView* p = ProcessView::current();
    if (pass == 1 || p == nullptr || !wants_messages()) return;
    wait_reasons::explain(*p, steps, static_cast<int>(::time(nullptr)));
}

void QueryJobs::explain_waits(const StepRefList& steps) {
    std::vector<cmStep*> v;
    v.reserve(static_cast<size_t>(steps.size()));
    for (int i = 0; i < steps.size(); ++i) v.push_back(steps[i]);
    explain_waits(v);
}

// Refuses nothing: it returns 1 even for a null step. Its work is to bring the step's derived data
// up to date just before the step is sent.
int QueryJobs::check_step(cmStep* s) {
    static const char* const fn = "virtual int QueryJobs::check_step(cmStep*)";
    job_found = 1;
    if (s == nullptr) return 1;
    // The wait list is rebuilt only when marked out of date. The collection's lock is taken before
    // the step's, an order other code holding both must keep.
    if (!s->wait_list_current) {
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        ReadGuard g(c->lock, fn);
        Step::writeLock(s, fn, __LINE__);
        // A starting step waits for the steps still to be preempted.
        s->preempt_wait_list.clear();
        bool starting = false;
        for (int i = 0; i < c->starting_steps.size(); ++i) starting = starting || c->starting_steps[i] == s;
        if (starting)
            for (int i = 0; i < c->pending_preemptions.size(); ++i)
                if (c->pending_preemptions[i]) s->preempt_wait_list.insert(c->pending_preemptions[i]->id);
        // A step that is not starting ends up with an empty list and is marked current as well, so
        // later queries skip this work until the mark is cleared.
        s->wait_list_current = true;
        // A step waiting for preemptions loses its earlier messages, so they do not appear beside
        // the new wait list.
        if (s->preempt_wait_list.size() > 0) s->clearMessages();
        Step::unlock(s, fn, __LINE__);
    }
    if (parms != nullptr && (parms->int5 & 0x1) && s->class_rec != nullptr) {
        Step::writeLock(s, fn, __LINE__);
        // With maxjobs 4, four running steps set the mark and three clear it. A negative maxjobs
        // means no limit and clears it too.
        int maxjobs = s->class_rec->maxjobs;
        if (maxjobs >= 0 && s->class_rec->steps_running.getReal() >= maxjobs)
            s->flags |= kClassLimitMark;
        else
            s->flags &= ~kClassLimitMark;
        Step::unlock(s, fn, __LINE__);
    }
    return 1;
}

// The caller must keep the job alive, since plain step pointers are collected under the lock and
// used after it is released.
int QueryJobs::check_job(Job* job) {
    static const char* const fn = "int QueryJobs::check_job(Job*)";
    if (job == nullptr) return 0;
    std::vector<cmStep*> steps;
    {
        ReadGuard g(job->stepListLock(), fn);
        UiLink<Step>* c = nullptr;
        for (Step* s = job->getFirstStep(c); s; s = job->getNextStep(c))
            if (auto* cs = dynamic_cast<cmStep*>(s)) steps.push_back(cs);
    }
    // The step locks are taken outside the job's step-list lock.
    for (cmStep* s : steps)
        if (!check_step(s)) return 0;
    return 1;
}

void EOTCmd::set_thread_control() {
    if (Thread* t = Thread::current()) t->loseControl();
}

void EOTCmd::do_command() {
    if (stream == nullptr) {
        status = 0;
        return;
    }
    // Passing 1 sends the record at once instead of leaving it in the buffer. handOverTo uses this
    // to close its exchange with the helper.
    status = stream->endofrecord(1) ? 1 : 0;
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
}
