// Transaction 172 between negotiators: the sender's exchange and retries, the receiver's checks and dispatch.
#include "cm/multicluster/MetaTransactions.h"

#include "cm/base/ProcessView.h"
#include "cm/machines/cmMachine.h"
#include "cm/multicluster/ClusterChanges.h"
#include "cm/steps/StepLookup.h"
#include "cm/steps/cmStep.h"
#include "job/cluster/QxCluster.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "stream/QxTypes.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"

namespace {

// Carries batches of messages between the main cluster's negotiator and the local ones, and acts
// on them where they arrive. The sender writes its list in sendRequest and reads one integer
// answer in readAnswer; reInit counts the failed attempts and reports the target cluster down when
// they run out. The receiver reads the whole batch, checks the roles of the two clusters, answers
// 0 or -1, and then hands the messages to process in list order. There they become posts on a
// step's tables or the cycle's table, and changes to the process's synchronization values.
int peer_version(TransAction& t) {
    int v = current_peer_version();
    if (v == kNoPeerVersion) v = t.remoteVersion();
    return v == kNoPeerVersion ? kCurrentProtocolVersion : v;
}

}  // namespace

// ---- sending ------------------------------------------------------------------------------
MetaOutboundTransaction::MetaOutboundTransaction() : OutboundTransAction(kMetaCmd, 1) { make_counting(messages); }

// Each insertion took a reference on its message, so the list has to be emptied here to give them
// back.
MetaOutboundTransaction::~MetaOutboundTransaction() {
    messages.clearList();
    target_.reset("virtual MetaOutboundTransaction::~MetaOutboundTransaction()");
}

// Gives up the old target before taking the new one. With null the transaction has no target, and
// reInit then starts no cluster-down thread.
void MetaOutboundTransaction::setTarget(QxMCluster* c) {
    target_.reset("void MetaOutboundTransaction::setTarget(QxMCluster*)");
    if (c) target_ = Ref<QxMCluster>(c, "void MetaOutboundTransaction::setTarget(QxMCluster*)");
}

// Takes over the object in either case: with no own cluster or no main cluster it deletes itself
// and returns 0. It must therefore come from new, and the caller must not touch it after a 0.
int MetaOutboundTransaction::queueMainCM() {
    static const char* const fn = "void MetaOutboundTransaction::queueMainCM()";
    Ref<QxMCluster> own = multicluster::ownCluster(fn);
    QxMCluster* main = nullptr;
    if (own)
        for (auto* l = own->members().associations().first_link(); l; l = l->next) {
            // A link without a cluster ends the search; it is not skipped.
            if (!l->elem || !l->elem->object) break;
            if (l->elem->object->flagIsSet(QxMCluster::MAIN)) {
                main = l->elem->object;
                break;
            }
        }
    if (main == nullptr) {
        delete this;
        return 0;
    }
    // Set before queueing, because reInit needs the target once the attempts have run out.
    setTarget(main);
    return multicluster::queueToNegotiator(main, this);
}

// The plain path, with both halves back to back on the transaction's own stream. The results can
// be dropped here since each half also stores its result in status.
void MetaOutboundTransaction::do_command() {
    if (sendRequest(stream)) (void)readAnswer(stream);
}

// Writes the batch as one record and returns the value it leaves in status. The lock is held for
// this half alone and taken again by readAnswer, so other requests may go out between the two.
int MetaOutboundTransaction::sendRequest(QxStream* s) {
    static const char* const fn = "virtual void MetaOutboundTransaction::do_command()";
    ReadGuard g(lock, fn);
    stream = s;
    bool ok = s != nullptr;
    if (ok) {
        s->encode();
        ok = messages.routeFastPath(*s);
        if (!ok) dprintfx(D_QUEUES, 0, "%s: unable to send the MetaData ContextList\n", fn);
    }
    // The record is ended only after the whole list was written; a failed list skips this step and
    // its message.
    if (ok && !(ok = s->endofrecord(1))) dprintfx(D_QUEUES, 0, "%s: unable to send endofrecord\n", fn);
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "SA: Could not send the MetaOutboundTransaction\n");
        return status = 0;
    }
    return status = 1;
}

// Reads the answer that do_command of the inbound side sends: 0 for an accepted batch, -1 for a
// refused one. A refusal counts as a failure only with failOnRefusal set; otherwise -1 still
// returns 1 and the batch is not sent again for it.
int MetaOutboundTransaction::readAnswer(QxStream* s) {
    static const char* const fn = "virtual void MetaOutboundTransaction::do_command()";
    ReadGuard g(lock, fn);
    stream = s;
    int answer = -1;
    bool ok = s != nullptr;
    if (ok) {
        s->decode();
        ok = s->route(answer) && s->skiprecord();
        if (!ok) dprintfx(D_QUEUES, 0, "%s: unable to receive ack for MetaData ContextList\n", fn);
    }
    // Peers up to version 180 send a second, empty record after the answer, which has to be
    // skipped to keep the stream in step. Version 180 takes this branch, 181 the other one, where
    // the refusal check sits. The inbound side tests the same limit, so both must change together.
    if (ok && peer_version(*this) <= 180) {
        if (!(ok = s->skiprecord())) dprintfx(D_QUEUES, 0, "%s: unable to send skiprecord\n", fn);
    } else if (ok && failOnRefusal && answer == -1) {
        dprintfx(D_ALWAYS, 0, "SA: Receiving cluster was unable to accept the transaction.\n");
        ok = false;
    }
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "SA: Could not send the MetaOutboundTransaction\n");
        return status = 0;
    }
    // An empty step id marks a message about the whole dispatch cycle, which the log shows as
    // "[dispatch cycle]" in place of a step.
    for (auto* l = messages.list.first_link(); l; l = l->next)
        if (MetaData* m = l->elem)
            dprintfx(D_QUEUES, 0, "SA: MetaOutboundTransaction: sent %s for %s%s\n", type_to_string(m->sub_type()),
                     m->_step_id.empty() ? "[dispatch cycle]" : "step ", m->_step_id.c_str());
    return status = 1;
}

// Goes by its own count and ignores the argument. With maxRetries at 3, the first three failures
// raise the count to 1, 2 and 3 and return 1 for another attempt; the fourth makes it 4 and
// returns 0. That is one attempt and three repeats.
int MetaOutboundTransaction::reInit(int) {
    static const char* const fn = "virtual int MetaOutboundTransaction::reInit(int)";
    if (++retryCount <= maxRetries) return 1;
    dprintfx(D_ALWAYS, 0, "%s: Could not send MetaOutboundTransaction to CM on %s.\n", fn,
             target_ ? target_->cm_host.c_str() : "an unknown machine");
    if (target_) multicluster::startClusterDownThread(target_.get());
    return 0;
}

// ---- receiving ----------------------------------------------------------------------------
MetaInboundTransaction::MetaInboundTransaction(QxStream& s, Machine* peer) : ClusterPeerTransaction(s, peer) {
    make_counting(messages);
}

MetaInboundTransaction::~MetaInboundTransaction() { messages.clearList(); }

// An empty result means refusal, and the reason has been logged by then. The returned reference
// keeps the sender's cluster alive while its batch is processed.
Ref<QxMCluster> MetaInboundTransaction::acceptedSender(const char* fn) {
    Ref<QxMCluster> own = multicluster::ownCluster(fn);
    if (!own) {
        dprintfx(D_ALWAYS, 0,
                 "SA: MetaInboundTransaction(): ERROR - Non-scale-across cluster does not accept MetaTransactions.\n");
        return {};
    }
    Ref<QxMCluster> from = multicluster::clusterOfMachine(peer_machine, fn);
    if (!from) {
        dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - can not locate cluster with CM machine %s\n",
                 peer_machine ? peer_machine->name().c_str() : "");
        return {};
    }
    // Orders come from the main cluster alone, responses from the others.
    const bool own_main = own->flagIsSet(QxMCluster::MAIN);
    const bool from_main = from->flagIsSet(QxMCluster::MAIN);
    // Equal flags mean two main clusters or two locals. This compares the clusters alone; whether
    // a message is an order or a response is checked for each one in process.
    if (own_main == from_main) {
        dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - cluster %s may not send MetaTransactions to %s.\n",
                 from->name.c_str(), own->name.c_str());
        return {};
    }
    return from;
}

// The order of steps matters: read the record to its end, check the sender, answer, and process
// last. The sender waits for the answer, so it does not wait for the processing too.
void MetaInboundTransaction::do_command() {
    static const char* const fn = "virtual void MetaInboundTransaction::do_command()";
    if (stream == nullptr) {
        status = 0;
        return;
    }
    stream->decode();
    dprintfx(0, D2_TRANSACTION, "%s: MetaCmd from %s.\n", fn, peer_machine ? peer_machine->name().c_str() : "");
    // Both the list and the rest of the record must read. No answer is sent on this path.
    if (!messages.routeFastPath(*stream) || !stream->skiprecord()) {
        // What was read stays unprocessed; the list gives it back.
        dprintfx(D_ALWAYS, 0, "%s: unable to receive the MetaData ContextList\n", fn);
        messages.clearList();
        status = 0;
        return;
    }
    Ref<QxMCluster> from = acceptedSender(fn);
    // This number is what the sender's readAnswer tests: -1 is a refusal.
    int answer = from ? 0 : -1;
    stream->encode();
    bool sent = stream->route(answer) && stream->endofrecord(1);
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", stream->get_fd());
    if (!sent) dprintfx(D_QUEUES, 0, "%s: unable to send the ack for the MetaInboundTransaction\n", fn);
    // A batch whose answer could not be sent is dropped even from an accepted sender: without the
    // answer the sender counts a failure and may send the batch again, and it would then be
    // processed twice.
    if (!from || !sent) {
        status = 0;
        return;
    }
    // The extra record that readAnswer skips for peers of this age.
    if (peer_version(*this) <= 180 && !stream->endofrecord(1)) {
        dprintfx(D_QUEUES, 0, "%s: unable to send endofrecord\n", fn);
        status = 0;
    }
    // Any message shows that the sender's negotiator is up.
    if (!from->flagIsSet(QxMCluster::UP)) multicluster::startClusterUpThread(from.get());
    const bool main = multicluster::role() == 1;
    // List order counts: a scheduling order for a step is ignored unless the synchronization on
    // that step was processed before it.
    for (auto* l = messages.list.first_link(); l; l = l->next)
        if (l->elem) process(l->elem, from.get(), main);
}

namespace {

// Empty for an empty id as well as for an unknown step, so callers can pass the id of the
// "[dispatch cycle]" without a check of their own.
Ref<cmStep> find_step(const string& id, const char* fn) {
    ProcessView* p = ProcessView::current();
    if (p == nullptr || id.empty()) return {};
    return lookup_step(p->steps(), id, fn);
}

void missing_step(MetaData* m, QxMCluster* from) {
    dprintfx(D_QUEUES, 0, "SA: receive %s for non-existing step %s from %s\n", type_to_string(m->sub_type()),
             m->_step_id.c_str(), from->name.c_str());
}

// Ends a wait on the step early. The timer is cancelled before the null post, so a thread woken in
// ScaleAcrossCycle::waitForAnswer finds it no longer armed and gives up instead of waiting on.
void cancel_step_timer(cmStep* s, const char* fn) {
    WriteGuard g(s->_scale_across_lock, fn);
    if (ScaleAcrossStepData* d = s->_scale_across_step_data) {
        d->timer.cancel();
        dprintfx(D_QUEUES, 0, "SA: Timer canceled for %s.\n", s->id.c_str());
        d->ordering.post(nullptr);
    }
}

}  // namespace

// Checks the message against this cluster's role, then takes the first branch whose type matches.
// The process's scale-across lock and a step's lock are taken one after the other here, never both
// at once; keep it so, as a nested hold could deadlock with a thread that takes them in the other
// order.
void MetaInboundTransaction::process(MetaData* m, QxMCluster* from, bool main) {
    static const char* const fn = "virtual void MetaInboundTransaction::do_command()";
    const string& id = m->_step_id;
    dprintfx(D_QUEUES, 0, "SA: MetaInboundTransaction: receive %s for %s%s from cluster %s\n",
             type_to_string(m->sub_type()), id.empty() ? "[dispatch cycle]" : "step ", id.c_str(),
             from->name.c_str());
    if (main && m->isOrder()) {
        dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - MAIN does not accept MetaOrders.\n");
        return;
    }
    if (!main && m->isResponse()) {
        dprintfx(D_ALWAYS, 0, "SA: MetaInboundTransaction(): ERROR - LOCAL does not accept MetaResponses.\n");
        return;
    }
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    // The time-out in seconds, by the same rule as ScaleAcrossCycle::timeoutSeconds: a missing
    // cluster or a setting of 0 or less gives 300.
    const int t = [] {
        QxCluster* c = QxCluster::thisCluster();
        return c && c->scale_across_timeout > 0 ? c->scale_across_timeout : 300;
    }();

    if (dynamic_cast<MetaResponseStepArrived*>(m)) {
        Ref<cmStep> s = find_step(id, fn);
        if (!s) return missing_step(m, from);
        {
            WriteGuard g(s->_scale_across_lock, fn);
            if (ScaleAcrossStepData* d = s->_scale_across_step_data) d->arrival.post(from);
        }
        // Posted after the step's lock is released, so a woken thread does not run into it.
        p->postArrival();
        return;
    }
    auto* order = dynamic_cast<MetaOrderForScheduling*>(m);
    auto* response = dynamic_cast<MetaResponseForScheduling*>(m);
    // Orders and responses share one path. They count only while the process is synchronized on
    // exactly this step: while it is on step A, a late answer for step B is logged and dropped.
    if (order || response) {
        {
            ReadGuard g(p->scaleAcrossLock(), fn);
            const char* why = nullptr;
            if (id.empty())
                why = "%s: ERROR - receive ForScheduling request but no step id received. Request ignored.\n";
            else if (!p->synchronized())
                why = "%s: ERROR - receive ForScheduling request for step %s but not synchronized. Request ignored.\n";
            else if (p->synchronizeStepId().empty())
                why = "%s: ERROR - receive ForScheduling request for step %s but synchronized on [dispatch cycle]. "
                      "Request ignored.\n";
            else if (!(p->synchronizeStepId() == id))
                why = "%s: ERROR - receive ForScheduling request for step %s but synchronized on different step %s. "
                      "Request ignored.\n";
            if (why) {
                // The texts use one, two or three of these arguments, in this order. A text may
                // leave out the last ones, but it cannot skip one in the middle.
                dprintfx(D_NEGOTIATE, 0, why, fn, id.c_str(), p->synchronizeStepId().c_str());
                return;
            }
        }
        Ref<cmStep> s = find_step(id, fn);
        if (!s) return missing_step(m, from);
        WriteGuard g(s->_scale_across_lock, fn);
        ScaleAcrossStepData* d = s->_scale_across_step_data;
        if (d == nullptr) return;
        // The source is set before the message can be popped from the step's queue. A wrapper
        // without an inner message queues nothing, yet still posts below.
        if (MetaData* inner = order ? order->_meta_data.get() : response->_meta_data.get()) {
            inner->setSource(from);
            d->pushMetaData(inner);
        }
        // Pushed first, posted second: a thread woken by this post must find the message in the
        // queue. A response marks its cluster as having answered; an order names none and just
        // wakes the waiter.
        d->ordering.post(response ? from : nullptr);
        return;
    }
    // An empty id synchronizes on the whole cycle, and this has to come first: a step id is
    // refused until it has.
    if (dynamic_cast<MetaOrderSynchronize*>(m)) {
        {
            ReadGuard g(p->scaleAcrossLock(), fn);
            if (!id.empty() && !p->synchronized()) {
                dprintfx(D_NEGOTIATE, 0,
                         "%s: ERROR - synchronization on step %s requested, but no general synchonization "
                         "established. Ignoring request.\n",
                         fn, id.c_str());
                return;
            }
        }
        Ref<cmStep> s = find_step(id, fn);
        string old_id;
        {
            ReadGuard g(p->scaleAcrossLock(), fn);
            // Copied before the id changes below; read later, it would name the new step, and the
            // old one's waiters would not be woken.
            old_id = p->synchronizeStepId();
        }
        Ref<cmStep> old = find_step(old_id, fn);
        if (!id.empty()) {
            if (s) {
                dprintfx(D_NEGOTIATE, 0, "SA: synchronization requested on step %s\n", id.c_str());
                // Armed before the id moves to the step: the dispatch thread
                // that still waits on this step from an earlier pass must not
                // see it synchronized again with its timer stopped.
                {
                    WriteGuard g(s->_scale_across_lock, fn);
                    if (ScaleAcrossStepData* d = s->_scale_across_step_data) {
                        // Cancelled first so that the time runs anew in full. The timer takes
                        // milliseconds, so 300 seconds become 300000; widening to 64 bits before
                        // the multiplication keeps 3000000 seconds from overflowing a 32-bit int.
                        d->timer.cancel();
                        (void)d->timer.enable(int64_t{t} * 1000, &d->event);
                        dprintfx(D_QUEUES, 0, "SA: Timer started for %s. Will timeout in %d seconds\n", id.c_str(), t);
                    }
                }
                WriteGuard g(p->scaleAcrossLock(), fn);
                // All three values change under one hold of the lock, so a reader that takes it
                // cannot see the new state with the old step id.
                p->synchronizeResponseDue() = true;
                p->synchronized() = true;
                p->synchronizeStepId() = id;
            } else {
                missing_step(m, from);
            }
        } else {
            dprintfx(D_NEGOTIATE, 0, "SA: synchronization requested on [dispatch cycle]\n");
            WriteGuard g(p->scaleAcrossLock(), fn);
            p->synchronizeResponseDue() = true;
            p->synchronized() = true;
            // The empty id stands for the whole cycle. Until a step is named, the check above
            // turns scheduling messages away.
            p->synchronizeStepId() = string("");
            p->synchronizationTimer().cancel();
            (void)p->synchronizationTimer().enable(int64_t{t} * 1000, &p->synchronizationEvent());
            dprintfx(D_QUEUES, 0, "SA: Timer started for %s. Will timeout in %d seconds\n", "[dispatch cycle]", t);
        }
        // A switch to another step has stored the new id by now, so a thread woken on the old step
        // can see that the synchronization has moved on.
        if (old) {
            dprintfx(D_NEGOTIATE, 0, "SA: unsynchronize the dispatch cycle on step %s, keep synchronization on step %s\n",
                     old_id.c_str(), id.c_str());
            cancel_step_timer(old.get(), fn);
        }
        {
            WriteGuard g(p->scaleAcrossLock(), fn);
            p->cycleClusterStates().post(nullptr);
        }
        // A local cluster answers this request at the start of a cycle, in
        // ScaleAcrossCycle::cycleStart, so one is asked for here. A step is taken up by a cycle
        // already synchronized and needs no new one.
        if (id.empty()) {
            p->requestNegotiation();
            p->tapNegotiatorThread();
        }
        return;
    }
    // Goes by the stored step id, not by the one in the message. The values are cleared before any
    // waiter is woken, so a woken thread finds the synchronization ended.
    if (dynamic_cast<MetaOrderUnSynchronize*>(m)) {
        string old_id;
        {
            ReadGuard g(p->scaleAcrossLock(), fn);
            old_id = p->synchronizeStepId();
        }
        Ref<cmStep> old = find_step(old_id, fn);
        {
            WriteGuard g(p->scaleAcrossLock(), fn);
            p->synchronizeResponseDue() = false;
            p->synchronized() = false;
            p->synchronizeStepId() = string("");
        }
        if (old) {
            dprintfx(D_NEGOTIATE, 0, "SA: unsynchronize the step %s\n", old_id.c_str());
            cancel_step_timer(old.get(), fn);
        } else {
            dprintfx(D_NEGOTIATE, 0, "SA: unsynchronize the [dispatch cycle]\n");
        }
        WriteGuard g(p->scaleAcrossLock(), fn);
        // The cycle's own timer is stopped even when a step was synchronized, since the general
        // synchronization before it had started that timer.
        p->synchronizationTimer().cancel();
        dprintfx(D_QUEUES, 0, "SA: Timer canceled for %s.\n", "[dispatch cycle]");
        p->cycleClusterStates().post(nullptr);
        return;
    }
    if (dynamic_cast<MetaResponseSynchronize*>(m)) {
        WriteGuard g(p->scaleAcrossLock(), fn);
        // Records which local cluster has synchronized; the null posts in the other branches only
        // wake the waiter.
        p->cycleClusterStates().post(from);
        return;
    }
    // Reached by a message that passed the role checks but matches none of the types above.
    dprintfx(D_QUEUES, 0, "SA: receive unkown MetaInboundTransaction\n");
}
