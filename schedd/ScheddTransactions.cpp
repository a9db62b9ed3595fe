// The schedd's transactions on the wire.
#include "schedd/ScheddTransactions.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "config/ClusterConfig.h"
#include "config/QxConfig.h"
#include "daemon/DaemonSettings.h"
#include "daemon/NetProcess.h"
#include "daemon/PeerIdentity.h"
#include "job/Machine.h"
#include "job/machine/QxMachine.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/ModifyParms.h"
#include "job/cluster/QxMClusterConfig.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "job/step/StepUsage.h"
#include "job/reservation/Reservation.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"
#include "schedd/ScheddDistribution.h"
#include "schedd/ReservationSync.h"
#include "schedd/ScheddReservations.h"
#include "stream/Element.h"
#include "stream/MemoryFileDesc.h"
#include "stream/Vector.h"

namespace {

// Compares the peer's name exactly with the configured central managers, read afresh on each call.
// An unknown (null) peer never matches.
bool from_central_manager(Machine* peer) {
    if (peer == nullptr) return false;
    const std::vector<string>& cms = DaemonSettings::current()->central_managers;
    return std::find(cms.begin(), cms.end(), peer->name()) != cms.end();
}

// A job is spooled, reported and answered in its written form: one that
// does not read back from that form whole is never taken.
bool reads_back(Element& job) {
    // A full round trip in memory: the job is encoded with its record end, and the bytes produced
    // feed a second stream. The record must be ended before out.output() is read, as the reader
    // needs a complete record. A result that decodes but is not a Job also counts as a failure.
    MemoryFileDesc out;
    QxStream w(&out);
    w.encode();
    if (!Element::route_encode(w, &job) || !w.endofrecord(TRUE)) return false;
    MemoryFileDesc in(out.output());
    QxStream r(&in);
    r.decode();
    Element* again = nullptr;
    const bool ok = Element::route_decode(r, again) && dynamic_cast<Job*>(again) != nullptr;
    Element::dispose(again);
    return ok;
}

// Turns the stream round to writing, so the caller must have finished reading the request. The
// result is nonzero only when both the value and the record end went out, and callers use it
// directly as their status.
int answer(QxStream& s, int value) {
    s.encode();
    return s.route(value) && s.endofrecord(TRUE);
}

// The counterpart of answer() for outbound transactions. The value is preset to -1, and the rest
// of the peer's record is skipped so that the stream stands at a record boundary afterwards.
int read_answer(QxStream& s, int& value) {
    s.decode();
    value = -1;
    return s.route(value) && s.skiprecord();
}

// The end marker of a job list and of a reservation list.
int route_end_marker(QxStream& s, int value) {
    // The marker is released whether or not it was written; the write's result is kept first so
    // that it can still be returned.
    Element* end = Element::allocate_int(value);
    int ok = Element::route_encode(s, end);
    end->deallocate();
    return ok;
}

}  // namespace

// Serves one order, chosen by its number. A case that cannot read its fields sets status to 0 and
// returns without an answer, so the peer sees a refusal value such as 0 or -1 only for an order
// that was received.
void NegotiatorOrderInbound::do_command() {
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    // The order number is the low 24 bits of the flag; the high byte is masked off. For example
    // 0x0100007C gives 0x7C, which is 124, the change of a reservation.
    const int number = stream->route_flag & 0xFFFFFF;
    // True also implies that d is not null, so the cases below test this flag alone before using
    // d. An order from another peer is still read field by field and answered where its case
    // answers, but it changes nothing here.
    const bool trusted = from_central_manager(peer_) && d != nullptr;
    if (!trusted)
        dprintfx(D_ALWAYS, 0, "Order %d from %s ignored: only a central manager gives orders\n", number,
                 peer_ ? peer_->name().c_str() : "?");
    QxStream& s = *stream;
    switch (number) {
    case kJobStart: {
        string id;
        Element* e = nullptr;
        // A failed decode may still have left an object in e, hence the disposal on the error
        // path.
        if (!s.route(id) || !Element::route_decode(s, e)) {
            dprintfx(D_ALWAYS, 0, "JobStart: cannot receive the step\n");
            if (e) Element::dispose(e);
            status = 0;
            return;
        }
        // `order` is only a view of e, and null when the element is not a Step, which gives the
        // answer 0. The element is disposed of as soon as startOrder returns, so `order` must not
        // be used after that.
        Step* order = dynamic_cast<Step*>(e);
        int ack = trusted && order != nullptr ? d->startOrder(id.c_str(), *order) : 0;
        Element::dispose(e);
        status = answer(s, ack);
        return;
    }
    case kJobTerminate: {
        string id, requester;
        int type = 0;
        if (!s.route(id) || !s.route(requester) || !s.route(type)) {
            status = 0;
            return;
        }
        // The wire order is id, requester, type, while terminateOrder takes id, type, requester.
        // Keep the two apart when adding a field.
        status = answer(s, trusted ? d->terminateOrder(id.c_str(), type, requester.c_str()) : 0);
        return;
    }
    case kPreemptJob: {
        string id, reason;
        int option = 0;
        if (!s.route(id) || !s.route(reason) || !s.route(option)) {
            status = 0;
            return;
        }
        status = answer(s, trusted ? d->preemptOrder(id.c_str(), reason.c_str(), option) : 0);
        return;
    }
    case kResumeJob: {
        string id;
        if (!s.route(id)) {
            status = 0;
            return;
        }
        status = answer(s, trusted ? d->resumeOrder(id.c_str()) : 0);
        return;
    }
    case kJobNotRun: {
        string id, messages;
        if (!s.route(id) || !s.route(messages)) {
            status = 0;
            return;
        }
        status = answer(s, trusted ? d->notRun(id.c_str(), messages.c_str()) : 0);
        return;
    }
    case kMachineDown: {
        Element* id = nullptr;
        Element* names = nullptr;
        // Here the step id and the machine names arrive as elements, not plain strings. They are
        // turned into text for the log and for the call below.
        if (!Element::route_decode(s, id) || !Element::route_decode(s, names)) {
            if (id) Element::dispose(id);
            status = 0;
            return;
        }
        string text, list;
        if (id) id->to_string(text);
        if (names) names->to_string(list);
        dprintfx(D_ALWAYS, 0, "MachineDown for step %s: %s\n", text.c_str(), list.c_str());
        Vector<string> machines(0, 5);
        if (names) QxMachine::insert_stringlist(names, machines);
        std::vector<std::string> down;
        for (int i = 0; i < machines.size(); ++i) down.emplace_back(machines[i].c_str());
        Element::dispose(id);
        if (names) Element::dispose(names);
        // A step this schedd does not run: the views differ, and a full
        // resend lets the negotiator end what has ended here.
        if (trusted && !d->machinesDown(text.c_str(), down))
            d->reconcileWithNegotiator("MachineDown for step " + std::string(text.c_str()) +
                                       ", which does not run here");
        // The answer is 1 even when the order was ignored or the step does not run here. A
        // difference of views is settled by the resend asked for above, not by this value.
        status = answer(s, 1);
        return;
    }
    case kJobFlags: {
        string id;
        int flags = 0, hold_time = 0, hold_start = 0, system_hold = 0;
        // The sender's version decides how many fields follow. Up to 159 there are only the id and
        // flags, 160 adds the two hold times, and 161 and later add system_hold too. Reading a
        // field the sender did not write would fail the order, so these limits must match the
        // sender's. With no peer record the current version is assumed.
        const int version = peer_ ? peer_->lastKnownVersion() : kCurrentProtocolVersion;
        bool ok = s.route(id) && s.route(flags);
        if (ok && version > 159) ok = s.route(hold_time) && s.route(hold_start);
        if (ok && version > 160) ok = s.route(system_hold);
        if (!ok) {
            status = 0;
            return;
        }
        // Changes that came in a run are made durable together: each is
        // answered once its group is.
        const SpoolStore::Ticket change = trusted ? d->stageJobFlags(id.c_str(), flags, hold_time, hold_start) : 0;
        // The closure captures by value because it may run after this method has returned, and it
        // writes to the stream it is given instead of `s`. Ticket 0 (nothing staged) is answered 0
        // without waiting, and short-circuiting keeps a null d from being used.
        auto reply = [d, change](QxStream& out) { return answer(out, change != 0 && d->changeDurable(change) ? 1 : 0); };
        // When answer_later accepts the reply, it is sent later and status is 1 for now. Otherwise
        // it is sent here at once and status is the result of that write.
        status = NetProcess::answer_later(reply) ? 1 : reply(s);
        return;
    }
    case kJobPrio: {
        string id;
        int prio = 0;
        if (!s.route(id) || !s.route(prio)) {
            status = 0;
            return;
        }
        status = answer(s, trusted ? d->jobPrio(id.c_str(), prio) : 0);
        return;
    }
    case kJobBind: {
        string id, reservation;
        int method = 0;
        if (!s.route(id) || !s.route(reservation) || !s.route(method)) {
            status = 0;
            return;
        }
        status = answer(s, trusted ? d->jobBind(id.c_str(), reservation, method) : 0);
        return;
    }
    case kJobEligible: {
        string id;
        int when = 0;
        if (!s.route(id) || !s.route(when)) {
            status = 0;
            return;
        }
        // The negotiator reads an acknowledgement, like every step order's,
        // given once the time is durable, in one group with the run it came in.
        const SpoolStore::Ticket change = trusted ? d->stageEligible(id.c_str(), when) : 0;
        // Unlike the reply for job flags, the value depends only on who gave the order: a central
        // manager reads 1 even when no change was staged. Asking about the ticket first serves to
        // place the answer after the change.
        auto reply = [d, trusted, change](QxStream& out) {
            if (change != 0) (void)d->changeDurable(change);
            return answer(out, trusted ? 1 : 0);
        };
        status = NetProcess::answer_later(reply) ? 1 : reply(s);
        return;
    }
    case kSendAllJobs: {
        // The request has no fields, but its record must be consumed before the stream is turned
        // to writing.
        if (!s.skiprecord()) {
            status = 0;
            return;
        }
        s.encode();
        // For a peer that is not a central manager the list is simply empty: it gets the marker 1
        // and the record end, so it still reads a well-formed answer.
        status = (trusted ? d->routeAllJobs(s) : 1) && route_end_marker(s, 1) && s.endofrecord(TRUE);
        // Only after the whole list has been written are the fair share data and reservations sent
        // and the resend recorded with the current job count. A broken list therefore never counts
        // as a resend.
        if (trusted && status) {
            d->sendFairShareData();
            d->sendReservations();
            d->negotiatorContact().resent(d->jobCount());
        }
        return;
    }
    case kRemoteSendAllJobs: {
        // The negotiator names its cluster; the answer is 25's, each job followed by its maps.
        string cluster;
        if (!s.route(cluster) || !s.skiprecord()) {
            status = 0;
            return;
        }
        dprintfx(D_QUEUES, 0, "RemoteSendAllJobs from the negotiator of cluster %s\n", cluster.c_str());
        s.encode();
        // The same shape as the list above, with the flag that adds the maps. Fair share data and
        // reservations do not follow this one.
        status = (trusted ? d->routeAllJobs(s, true) : 1) && route_end_marker(s, 1) && s.endofrecord(TRUE);
        if (trusted && status) d->negotiatorContact().resent(d->jobCount());
        return;
    }
    case kEnableNegotiatorQueue:
        // The answer goes out first, and negotiatorQueueEnabled runs only if that worked, so a
        // failed exchange leaves the daemon's state as it was.
        status = s.skiprecord() && answer(s, 1);
        if (trusted && status) d->negotiatorQueueEnabled();
        return;
    case kRemoteEnableNegotiatorQueue:
        // The remote form is acknowledged only; the daemon is not told.
        status = s.skiprecord() && answer(s, 1);
        return;
    case kRefetchJobs: {
        int have = 0;
        Vector<string> clusters(0, 5);
        // The cluster list follows only when the first integer is 1. With another value none is
        // read, and the log line reports 0 clusters.
        if (!s.route(have) || (have == 1 && !clusters.route(s))) {
            status = 0;
            return;
        }
        dprintfx(D_QUEUES, 0, "RefetchJobs for %d cluster(s): no jobs of other clusters are held here\n",
                 clusters.size());
        status = answer(s, 1);
        return;
    }
    case kSendAllReservations: {
        // The negotiator of protocol 133 and later synchronises within this
        // order: our list, its answer (nothing is said after it).
        if (!s.skiprecord()) {
            status = 0;
            return;
        }
        // Both branches take over the stream and supply the status. A peer that is not a central
        // manager is served without the reservation store being touched.
        status = trusted ? schedd_reservations::exchange(s, d->reservations(), false)
                         : schedd_reservations::exchange_nothing(s);
        return;
    }
    case kChangeReservation: {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !s.skiprecord()) {
            if (e) Element::dispose(e);
            dprintfx(D_ALWAYS, 0, "ChangeReservation: cannot receive the reservation\n");
            status = 0;
            return;
        }
        // r and e are the same object, and r is null when another kind of element was sent.
        // Exactly one of them is released at the end, depending on that.
        auto* r = dynamic_cast<Reservation*>(e);
        // The store shares the object, and a synchronisation may replace it
        // there at any moment: the order keeps a reference of its own.
        if (r) r->get_ref("ChangeReservation");
        std::string why = r ? "" : "the order holds no reservation";
        SpoolStore::Ticket t = trusted && r ? d->reservations().change(r, why) : 0;
        // The answer 1 is a promise that the reservation outlives the negotiator's memory copy, so
        // a ticket alone is not enough: it must also be durable.
        const bool kept = t != 0 && d->changeDurable(t);
        if (trusted && !kept) dprintfx(D_ALWAYS, 0, "ChangeReservation refused: %s\n", why.c_str());
        // The store may share the object by now, so the order gives up only its own reference
        // instead of disposing of it. An element that is not a reservation was never shared and is
        // disposed of directly.
        if (r) r->rel_ref("ChangeReservation");
        else Element::dispose(e);
        status = answer(s, kept ? 1 : -1);
        return;
    }
    case kRemoveReservation: {
        string id;
        int end = 0, type = 0;
        Vector<int> occurrences(0, 5);
        if (!s.route(id) || !s.route(end) || !s.route(type) || !occurrences.route(s) || !s.skiprecord()) {
            dprintfx(D_ALWAYS, 0, "RemoveReservation: cannot receive the order\n");
            status = 0;
            return;
        }
        std::vector<int> ended;
        for (int i = 0; i < occurrences.size(); ++i) ended.push_back(occurrences[i]);
        std::string why;
        // Ticket 0 has several causes: the sender is no central manager, the id is unknown, or the
        // change could not be staged. The text in `why` is what tells the last two apart below.
        SpoolStore::Ticket t = trusted ? d->reservations().remove(id.c_str(), end, type, ended, why) : 0;
        int ack = -1;
        // The test on `why` is a "starts with", so the wording set by ScheddReservations::remove
        // is part of the contract. If that text stopped beginning with "no reservation", a
        // repeated removal would be answered -1 instead of 1.
        if (t != 0) {
            ack = d->changeDurable(t) ? 1 : -1;
        } else if (trusted && why.rfind("no reservation", 0) == 0) {
            // Gone already: what the order asks for holds, and asking again changes nothing.
            dprintfx(D_ALWAYS, 0, "RemoveReservation: %s; nothing changed\n", why.c_str());
            ack = 1;
        }
        status = answer(s, ack);
        return;
    }
    case kModifyJob: {
        // The negotiator reads no answer to this order.
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            status = 0;
            return;
        }
        auto* p = dynamic_cast<QxModifyParms*>(e);
        if (trusted && p) d->modifyStep(*p);
        if (e) Element::dispose(e);
        // With no answer to send, status only says whether the order was received whole. An order
        // that held something other than modify parameters still ends with a good status.
        status = s.skiprecord();
        return;
    }
    case kUpdateRqm: {
        string id;
        int type = 0;
        int64_t amount = 0;
        // The amount is a 64-bit field on the wire, so its local must stay int64_t. Type 1 is
        // logged as cpus and another value as memory.
        if (!s.route(id) || !s.route(type) || !s.route(amount)) {
            status = 0;
            return;
        }
        // No workload manager runs under this stand-in: the amount is noted.
        if (trusted)
            dprintfx(D_ALWAYS, 0, "UpdateRQM: step %s now holds %lld of %s\n", id.c_str(), static_cast<long long>(amount),
                     type == 1 ? "ConsumableCpus" : "ConsumableMemory");
        status = s.skiprecord();
        return;
    }
    case kFairShareOrder: {
        int order = -1;
        std::vector<ScheddFairShare::Entry> table;
        // The order is valid as 0, with nothing after it, or as 1, followed by a table. Another
        // value fails the whole order without an answer, since what follows it is unknown. The
        // preset -1 is neither, so an unread order cannot pass for one of them.
        bool ok = s.route(order) && (order == 0 || (order == 1 && ScheddFairShare::readTable(s, table)));
        ok = ok && s.skiprecord();
        if (!ok) {
            status = 0;
            return;
        }
        // The daemon gets a table only for order 1 and a null pointer for order 0, so it can tell
        // "no table" from an empty one.
        status = answer(s, trusted ? d->fairShareOrder(order, order == 1 ? &table : nullptr) : -1);
        return;
    }
    case kRemoteJobStart: {
        // A local cluster's start of a distributed copy: the cluster and the
        // dispatch time come before the step.
        string id, cluster;
        int when = 0;
        Element* e = nullptr;
        // The cluster and the time have to be read, in this order, to reach the step. From there
        // on the order is handled like a JobStart.
        if (!s.route(id) || !s.route(cluster) || !s.route(when) || !Element::route_decode(s, e)) {
            dprintfx(D_ALWAYS, 0, "RemoteJobStart: cannot receive the step\n");
            if (e) Element::dispose(e);
            status = 0;
            return;
        }
        Step* order = dynamic_cast<Step*>(e);
        int ack = trusted && order != nullptr ? d->startOrder(id.c_str(), *order) : 0;
        Element::dispose(e);
        status = answer(s, ack);
        return;
    }
    case kScaleAcrossJobStart: {
        // The clusters that run the step's shares come before the step.
        string id;
        Vector<string> clusters(0, 5);
        Element* e = nullptr;
        if (!s.route(id) || !clusters.route(s) || !Element::route_decode(s, e)) {
            dprintfx(D_ALWAYS, 0, "ScaleAcrossJobStart: cannot receive the step\n");
            if (e) Element::dispose(e);
            status = 0;
            return;
        }
        std::vector<std::string> names;
        for (int i = 0; i < clusters.size(); ++i) names.emplace_back(clusters[i].c_str());
        Step* order = dynamic_cast<Step*>(e);
        // As in JobStart, the step is only lent for the call; the cluster names go along as plain
        // strings.
        int ack = trusted && order != nullptr ? d->scaleAcrossStartOrder(id.c_str(), *order, names) : 0;
        Element::dispose(e);
        status = answer(s, ack);
        return;
    }
    case kDistributeJob: {
        string id;
        Vector<string> clusters(0, 5);
        if (!s.route(id) || !clusters.route(s) || !s.skiprecord()) {
            status = 0;
            return;
        }
        std::vector<std::string> names;
        for (int i = 0; i < clusters.size(); ++i) names.emplace_back(clusters[i].c_str());
        // A refusal has its own constant here, where most step orders answer 0.
        status = answer(s, trusted ? d->distributeOrder(id.c_str(), names) : kDistributeRefused);
        return;
    }
    case kSendJobMap: {
        string cluster, id;
        std::string job_map, credential_map;
        int has_job_map = 0, has_credential_map = 0;
        // The chain follows the wire order: each map is preceded by a flag and is present only
        // when the flag is nonzero. With flags 1 and 0 the fields are cluster, id, 1, job map, 0.
        // An absent map stays an empty string, and keepJobMaps sees no difference between absent
        // and empty.
        bool ok = s.route(cluster) && s.route(id) && s.route(has_job_map) &&
                  (has_job_map == 0 || s.route_bytes(job_map)) && s.route(has_credential_map) &&
                  (has_credential_map == 0 || s.route_bytes(credential_map)) && s.skiprecord();
        if (!ok) {
            status = 0;
            return;
        }
        status = answer(s, trusted ? d->keepJobMaps(id.c_str(), job_map, credential_map) : 0);
        return;
    }
    // The fields of an unknown order cannot be told, so nothing is read and nothing is answered.
    default:
        dprintfx(D_ALWAYS, 0, "Order %d is not served here\n", number);
        status = 0;
        return;
    }
}

void SubmitJobInbound::do_command() {
    Element* e = nullptr;
    // An empty r.message means "no objection so far". The checks below set it to refuse the
    // submission, and the same text is then sent to the submitter.
    ScheddDaemon::SubmitResult r;
    if (!Element::route_decode(*stream, e)) {
        r.message = "the job cannot be read: the submission is damaged";
        // Cleared so that neither the cast nor the disposal below touches what a failed decode
        // left behind.
        e = nullptr;
    } else if (dynamic_cast<Job*>(e) == nullptr) {
        r.message = "the submission carries no job";
    } else if (!reads_back(*e)) {
        r.message = "the job cannot be read back once written: the submission is damaged";
    }
    if (!r.message.empty()) dprintfx(D_ALWAYS, 0, "SubmitJob refused: %s\n", r.message.c_str());
    Job* job = r.message.empty() ? dynamic_cast<Job*>(e) : nullptr;
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    if (job != nullptr && d != nullptr) {
        // The reference keeps the job alive throughout submit, whatever the daemon does with it.
        // Releasing it afterwards replaces a disposal, because the daemon may now hold the job
        // too.
        job->get_ref("SubmitJobInbound");
        r = d->submit(*job, static_cast<const PeerIdentity*>(argument));
        job->rel_ref("SubmitJobInbound");
    } else if (e != nullptr) {
        Element::dispose(e);
    }
    // A refused or unreadable submission gets the same full answer as an accepted one, so the
    // submitter can always read the message. The locals are needed because route works in both
    // directions and takes its value by reference.
    stream->encode();
    int rc = r.rc;
    string id(r.job_id.c_str()), host(d ? d->name().c_str() : ""), message(r.message.c_str());
    int number = r.number;
    status = stream->route(rc) && stream->route(id) && stream->route(number) && stream->route(host) &&
             stream->route(message) && stream->endofrecord(TRUE);
}

void StepStatusInbound::do_command() {
    string id, machine, message;
    int event = 0, ws = 0, limit = 0;
    if (!stream->route(id) || !stream->route(machine) || !stream->route(event) || !stream->route(ws) ||
        !stream->route(limit) || !stream->route(message)) {
        status = 0;
        return;
    }
    // The usage of the step's tasks there; a report without one leaves it 0.
    StepUsage usage;
    // A usage that fails to decode may be half filled; it is replaced by a fresh one so that no
    // partial figures are counted.
    if (!usage.route(*stream)) usage = StepUsage();
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    // The report is handled in two steps. takeStepStatus takes it in now, and settleStepStatus
    // gives the answer when the reply runs. `taken` carries the state between them and is copied
    // into the closure, which can outlive this call. Without a daemon the answer is 0.
    ScheddDaemon::StatusTaken taken;
    if (d)
        taken = d->takeStepStatus(id.c_str(), machine.c_str(), event, ws, limit, peer_, usage);
    else
        taken.ack = 0;
    // The reports of a run are made durable in one group and answered together.
    auto reply = [d, taken](QxStream& out) { return answer(out, d ? d->settleStepStatus(taken) : taken.ack); };
    status = NetProcess::answer_later(reply) ? 1 : reply(*stream);
}

void QueryJobScheddInbound::do_command() {
    QueryParms parms;
    // The decode fills the local object through this pointer, so e must never be disposed of.
    Element* e = &parms;
    stream->decode();
    if (!Element::route_decode(*stream, e) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "QueryJobSchedd: the request's parameters do not decode.\n");
        status = 0;
        return;
    }
    // The ending integer as the negotiator sends it: 2 without a user, 1 for
    // an administrator, 0 otherwise.
    const PeerIdentity* id = static_cast<const PeerIdentity*>(argument);
    int ending = 2;
    if (id != nullptr && !id->user.empty())
        ending = DaemonSettings::current()->is_administrator(id->user.c_str()) ? 1 : 0;
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    stream->encode();
    // Without a daemon the list is empty, not an error: the peer still receives the ending
    // integer.
    status = d ? d->routeJobsFor(*stream, parms, id ? std::string(id->user.c_str()) : std::string(), ending == 1) : 1;
    Element* end = Element::allocate_int(ending);
    // If a job failed to go out, the ending is withheld, so a list cut short cannot be taken for a
    // complete one.
    status = status && Element::route_encode(*stream, end) && stream->endofrecord(TRUE);
    end->deallocate();
}

// Called when the first integer of the record was not QX_CONTEXT. That integer, already read, is
// then the length of the job id, and the raw bytes of the id are next on the stream.
void QueryMClusterScheddInbound::remove_duplicate(int id_length) {
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    const bool trusted = from_central_manager(peer_) && d != nullptr;
    std::vector<char> id(static_cast<size_t>(id_length));
    if (id_length <= 0 || id_length > 4096 || !qx_xdr_opaque_decode(stream->xdrs(), id.data(), id_length) ||
        !stream->skiprecord()) {
        status = 0;
        return;
    }
    // Built from an explicit length, so the bytes need no terminator: a length of 12 gives a
    // string of 12 characters.
    const std::string job_id(id.data(), id.size());
    if (!trusted)
        dprintfx(D_ALWAYS, 0, "Order %d from %s ignored: only a central manager gives orders\n",
                 kRemoveDuplicateRemoteJob, peer_ ? peer_->name().c_str() : "?");
    status = answer(*stream, trusted ? d->removeDuplicateRemoteJob(job_id) : 0);
}

void QueryMClusterScheddInbound::do_command() {
    QueryParms parms;
    stream->decode();
    int type = 0, sub = 0;
    if (!stream->route(type)) {
        status = 0;
        return;
    }
    // One transaction number carries two requests, told apart by their first integer. QX_CONTEXT
    // begins an encoded element, the query's parameters; another value is handed on as an id
    // length.
    if (type != QX_CONTEXT) return remove_duplicate(type);
    // The type and subtype were read by hand to make that choice, so only the body is left to
    // route. Using route_decode here would look for the type a second time.
    if (!stream->route(sub) || sub != parms.sub_type() || !parms.route_body(*stream) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "QueryMClusterSchedd: the request's parameters do not decode.\n");
        status = 0;
        return;
    }
    std::shared_ptr<const ClusterConfig> cfg = QxConfig::process_config();
    std::vector<QxMClusterConfig*> records;
    if (cfg) records = QxMClusterConfig::from_config(*cfg);
    stream->encode();
    status = 1;
    // The loop runs to the end even after a failed write, because each record carries a reference
    // that has to be released here.
    for (QxMClusterConfig* r : records) {
        if (status) status = Element::route_encode(*stream, r);
        r->rel_ref(__PRETTY_FUNCTION__);
    }
    // This list ends with 0, where the job lists end with 1. Without a configuration the answer is
    // this marker alone.
    Element* end = Element::allocate_int(0);
    status = status && Element::route_encode(*stream, end) && stream->endofrecord(TRUE);
    end->deallocate();
}

// Notes which manager the order was queued for, as a copy of the name, so that a later change of
// central manager can be noticed. If the queue has no machine the name stays empty, and
// managerServes then lets the order through.
void ManagerOrder::enqueued(MachineQueue* q) {
    if (q != nullptr && q->machine() != nullptr) manager_ = q->machine()->name().c_str();
}

// Answers false only when both managers are known and differ. Queued for cm1 with cm2 now active,
// the order is dropped; with no active manager known it is kept. Dropping loses nothing, as the
// new manager is sent the jobs again.
bool ManagerOrder::managerServes(const std::string& subject) const {
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    if (d == nullptr || manager_.empty()) return true;
    const string active = d->activeCentralManager();
    if (active.empty() || manager_ == active.c_str()) return true;
    dprintfx(D_ALWAYS, 0,
             "Transaction %d (%s) to %s is dropped: the central manager is now %s, which is sent every job "
             "again\n",
             transactionNumber(), subject.c_str(), manager_.c_str(), active.c_str());
    return false;
}

// The record is encoded only when the transaction runs, possibly long after it was queued, so a
// reference is held until destruction. A null record is allowed and sends an empty body.
ScheddInfoOutbound::ScheddInfoOutbound(int number, QxMachine* record) : ManagerOrder(number, 1), record_(record) {
    if (record_) record_->get_ref("ScheddInfoOutbound");
}

ScheddInfoOutbound::~ScheddInfoOutbound() {
    if (record_) record_->rel_ref("ScheddInfoOutbound");
}

void ScheddInfoOutbound::do_command() {
    if (record_ != nullptr)
        status = Element::route_encode(*stream, record_) && stream->endofrecord(TRUE);
    else
        status = stream->endofrecord(TRUE);
}

int ScheddInfoOutbound::reInit(int failures) {
    // The two reset transactions are retried without a limit, as long as their manager is still
    // the active one. The others stop at the third failure: a count of 2 gives another try, 3 does
    // not.
    if (transactionNumber() != kScheddReset && transactionNumber() != kRemoteScheddReset) return failures < 3;
    return managerServes("reset") ? 1 : 0;
}

JobNewOutbound::JobNewOutbound(Job* job) : ManagerOrder(kJobNew, 1), job_(job) {
    if (job_) job_->get_ref("JobNewOutbound");
}

JobNewOutbound::~JobNewOutbound() {
    if (job_) job_->rel_ref("JobNewOutbound");
}

void JobNewOutbound::do_command() {
    int ack = -1;
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    // The job, the marker and the record end must all be out before the answer is read. The
    // answer's value is only logged: status depends on the exchange having worked, not on what the
    // manager replied.
    status = (d ? d->routeJob(*stream, *job_) : Element::route_encode(*stream, job_)) && route_end_marker(*stream, 1) && stream->endofrecord(TRUE) &&
             read_answer(*stream, ack);
    dprintfx(D_QUEUES, 0, "JobNew %s sent, answer %d\n", job_->id.c_str(), ack);
    // A kept session that fails is replaced without a retry of the queue's:
    // the failure counts here.
    if (d && status) d->reportTaken();
    if (d && !status) d->negotiatorContact().failed(transactionNumber(), job_->id.c_str());
}

// The failure count is ignored: the job is offered again until it gets through or another manager
// takes over. Each retry is reported to the negotiator contact, but a dropped order is not.
int JobNewOutbound::reInit(int) {
    if (!managerServes(job_ ? job_->id.c_str() : "")) return 0;
    if (ScheddDaemon* d = ScheddDaemon::theSchedd())
        d->negotiatorContact().failed(transactionNumber(), job_->id.c_str());
    return 1;
}

namespace {
// Shared by the constructor and destructor below, so that each end counted by one is also counted
// off by the other.
bool reports_end(int number) { return number == kJobCompleted || number == kJobRemoved; }
}  // namespace

StepReportOutbound::StepReportOutbound(int number, std::string step, int dispatch_time, int value, std::string text)
    : ManagerOrder(number, 1), step_(std::move(step)), dispatch_(dispatch_time), value_(value),
      text_(std::move(text)) {
    // The end of a step counts as unreported for as long as this object exists, from before it is
    // queued until it is destroyed, whether it was delivered or dropped.
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    if (d && reports_end(number)) d->unreportedEnds().made(step_);
}

StepReportOutbound::~StepReportOutbound() {
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    if (d && reports_end(transactionNumber())) d->unreportedEnds().gone(step_);
}

void StepReportOutbound::do_command() {
    QxStream& s = *stream;
    string id(step_.c_str());
    int dispatch = dispatch_, value = value_;
    // The fields after the id depend on the report. A completed step sends the dispatch time and
    // value, a rejected one the dispatch time and machine name, and a removed one only the
    // dispatch time.
    bool ok = s.route(id) != 0;
    const int number = transactionNumber();
    // The preempted and resumed reports carry the step id alone.
    if (ok && number != kJobStarting && number != kPreemptedJob && number != kResumedJob) ok = s.route(dispatch) != 0;
    if (ok && number == kJobCompleted) ok = s.route(value) != 0;
    if (ok && number == kJobRejected) {
        string machine(text_.c_str());
        ok = s.route(machine) != 0;
    }
    // Peers up to version 201 get a vacated report without these fields; an unknown version is
    // treated as a newer one. To version 202, value 0 sends just the 0, while a nonzero value is
    // followed by the reason if there is one. The receiver must therefore expect the text to be
    // missing even then.
    if (ok && number == kJobVacated && (peer == nullptr || peer->lastKnownVersion() == kNoPeerVersion ||
                                        peer->lastKnownVersion() > 201)) {
        ok = s.route(value) != 0;
        if (ok && value != 0 && !text_.empty()) {
            string why(text_.c_str());
            ok = s.route(why) != 0;
        }
    }
    int ack = -1;
    status = ok && s.endofrecord(TRUE) && read_answer(s, ack);
    dprintfx(D_QUEUES, 0, "Report %d for step %s sent, answer %d\n", number, step_.c_str(), ack);
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    // Exactly one of the two is called per attempt: a complete exchange counts as contact,
    // whatever the answer's value, and a broken one as a failure.
    if (d && status) d->reportTaken();
    if (d && !status) d->negotiatorContact().failed(number, step_);
}

int StepReportOutbound::reInit(int) {
    // Checked before the failure is counted, so a report meant for a former manager is not held
    // against the present one.
    if (!managerServes(step_)) return 0;
    if (ScheddDaemon* d = ScheddDaemon::theSchedd()) d->negotiatorContact().failed(transactionNumber(), step_);
    return 1;
}

StartStepOutbound::StartStepOutbound(Job* job, std::string step, int dispatch_time, std::string machine)
    : OutboundTransAction(kStartStepOrder, 1), job_(job), step_(std::move(step)), dispatch_(dispatch_time),
      machine_(std::move(machine)) {
    if (job_) job_->get_ref("StartStepOutbound");
}

StartStepOutbound::~StartStepOutbound() {
    if (job_) job_->rel_ref("StartStepOutbound");
}

void StartStepOutbound::do_command() {
    ScheddDaemon* d = ScheddDaemon::theSchedd();
    string id(step_.c_str()), machine(machine_.c_str());
    // The job goes as the schedd holds it now.
    bool sent = stream->route(id) && stream->route(machine) &&
                (d ? d->routeJob(*stream, *job_) : Element::route_encode(*stream, job_)) && stream->endofrecord(TRUE);
    int ok = 0;
    string reason;
    // The stream is turned to reading even if sending failed, but the test on `sent` comes first,
    // so no answer is awaited for an order that did not go out.
    stream->decode();
    if (!sent || !stream->route(ok) || !stream->route(reason) || !stream->skiprecord()) {
        status = 0;
        // Kept for later: if the retries run out or the order leaves the queue, this text is the
        // reason reported to the daemon.
        last_error_ = "the start order could not be delivered";
        return;
    }
    // Only 1 and 2 pass through as results; another answer, say 7, becomes 0. The machine's reason
    // is passed on in each case.
    finish(ok == 1 || ok == 2 ? ok : 0, reason.c_str());
}

int StartStepOutbound::reInit(int failures) {
    // Failure counts below 3 ask for another try. At 3 the daemon is told of a failed start before
    // the order is given up, so the step is not left waiting.
    if (failures < 3) return 1;
    finish(0, last_error_);
    return 0;
}

void StartStepOutbound::dequeued() {
    // Catches an order that leaves the queue without a result. After a normal finish this does
    // nothing.
    if (!finished_) finish(0, last_error_);
}

void StartStepOutbound::finish(int result, const std::string& reason) {
    // Several paths end here: an answer, the last failure and the removal from the queue. The flag
    // is set before the daemon is called, so startOrderDone runs at most once per order, even if
    // that call leads back here.
    if (finished_) return;
    finished_ = true;
    if (ScheddDaemon* d = ScheddDaemon::theSchedd()) d->startOrderDone(step_, dispatch_, machine_, result, reason);
}

void KillStepOutbound::do_command() {
    string id(step_.c_str()), machine(machine_.c_str());
    int ack = -1;
    status = stream->route(id) && stream->route(machine) && stream->endofrecord(TRUE) && read_answer(*stream, ack);
    // An answer settles the order: 1 means the step is stopping, another value that it is not.
    // With no answer nothing is reported yet, and reInit decides about a retry.
    if (status) finish(ack == 1);
}

int KillStepOutbound::reInit(int failures) {
    // A kill gets more patience than a start: it is given up at the fifth failure, not the third,
    // and then reported as not stopping.
    if (failures < 5) return 1;
    finish(false);
    return 0;
}

void KillStepOutbound::dequeued() {
    if (!finished_) finish(false);
}

void KillStepOutbound::finish(bool stopping) {
    if (finished_) return;
    // Set before the call for the same reason as in StartStepOutbound: the daemon hears one
    // outcome per order, and later calls return at once.
    finished_ = true;
    if (ScheddDaemon* d = ScheddDaemon::theSchedd()) d->killOrderDone(step_, machine_, stopping);
}
