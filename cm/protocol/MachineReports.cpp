// Machine status transactions: reading the reports, answering them, and applying them to the machines.
#include "cm/protocol/MachineReports.h"

#include <cerrno>
#include <ctime>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/base/Services.h"
#include "cm/base/cmTransactions.h"
#include "cm/limits/cmFairShare.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineGroup.h"
#include "cm/steps/cmStep.h"
#include "job/machine/MachineGroup.h"
#include "job/model/LockForms.h"
#include "log/Log.h"
#include "stream/Element.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"
#include "thread/Thread.h"

namespace {

void lose_control() {
    if (Thread* t = Thread::current()) t->loseControl();
}

// The most machines one heartbeat may carry.
constexpr int kMaxHeartbeatMachines = 1 << 20;

// A machine of another kind is given back at once.
Ref<cmMachine> find_cm_machine(const char* name, const char* label) {
    // The reference travels from the untyped holder to the typed one: release() lets go without
    // giving it back, and adopt() takes over that same reference. If the cast fails, the first
    // holder gives it back on return.
    Ref<Machine> m = Ref<Machine>::adopt(Machine::find_machine(name), "find_cm_machine");
    auto* cmm = dynamic_cast<cmMachine*>(m.get());
    if (cmm == nullptr) return {};
    m.release();
    return Ref<cmMachine>::adopt(cmm, label);
}

}  // namespace

// ---- the base ------------------------------------------------------------------------------

InboundColTransAction::InboundColTransAction(QxStream& s, Machine* peer) : InboundTransAction(&s, peer) {}

// The same 24-bit mask that outbound orders use when they set the flag: 0x32000003 reads as 3.
// Without a stream the number is 0.
int InboundColTransAction::number() const { return stream ? (stream->route_flag & 0xffffff) : 0; }

// Empty until log_trans_start has found the peer, and still empty when it found none.
const char* InboundColTransAction::machineName() const { return machine_ ? machine_->name().c_str() : ""; }

// Has to run before do_command, since it sets machine_ and refused_. The do_command methods use
// machine() without a null test and rely on the refusal made here.
void InboundColTransAction::log_trans_start() {
    TransAction::log_trans_start();
    machine_ = protocol::peer_machine(*this);
    if (machine_ == nullptr) {
        // A connection from no known machine speaks for no machine.
        dprintfx(D_ALWAYS, 0, "InboundColTransAction created with qxmachine NULL.\n");
        refused_ = true;
        status = 0;
        return;
    }
    if (number() == kRemoteScheddReset) return;
    // Setting a flag changes the machine's shared flag word, hence the write lock.
    WriteGuard g(machine_->lock(), "virtual void InboundColTransAction::log_trans_start()");
    machine_->setFlag(cmMachine::DAEMON_CONTACT);
}

// A transaction already refused returns without a second log line. A new refusal is remembered and
// sets status to 0, so callers need only return on false, before they read the report.
bool InboundColTransAction::require_schedd(const char* what) {
    if (refused_) return false;
    if (protocol::runs_schedd(machineName())) return true;
    protocol::log_refusal(what, machineName(), "the machine's stanza runs no schedd");
    refused_ = true;
    status = 0;
    return false;
}

// Works as require_schedd does, but asks the stanza about the startd.
bool InboundColTransAction::require_startd(const char* what) {
    if (refused_) return false;
    if (protocol::runs_startd(machineName())) return true;
    protocol::log_refusal(what, machineName(), "the machine's stanza runs no startd");
    refused_ = true;
    status = 0;
    return false;
}

// ---- 19 and 23 --------------------------------------------------------------------------------

ScheddInfoInboundTransaction::ScheddInfoInboundTransaction(QxStream& s, Machine* peer)
    : InboundColTransAction(s, peer) {}

// The transactions that buffer their report override this; ScheddInfoCommand, which decodes
// straight from the stream, does not.
void ScheddInfoInboundTransaction::set_thread_control() { lose_control(); }

// The report is read whole, then answered, then applied, so the schedd does not wait for its
// answer while the machine is being updated.
void ScheddInfoInboundTransaction::do_command() {
    static const char* const fn = "virtual void ScheddInfoInboundTransaction::do_command()";
    if (!require_schedd("ScheddInfo")) return;
    protocol::ReportBuffer buffer;
    if (!buffer.read(*stream)) {
        dprintfx(D_ALWAYS, 0, "Cannot receive context buffer from schedd at %s\n", machineName());
        return;
    }
    dprintfx(0, D2_TRANSACTION, "@@@ ScheddInfo %s\n", machineName());
    // A peer whose version is not known is answered like a new one; a peer of version 129 gets no
    // answer.
    if (remoteVersion() == kNoPeerVersion || remoteVersion() >= 130) {
        int interval = cmFairShare::fair_share_on ? cmFairShare::fair_share_interval.load() : 0;
        dprintfx(0, D2_FAIRSHARE, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", fn, interval, machineName());
        stream->encode();
        // A failed answer is only logged. The report is already complete in the buffer and is
        // applied regardless.
        if (!stream->route(interval))
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", fn, interval, machineName());
        else if (!stream->endofrecord(1))
            dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", fn, machineName());
    }
    (void)protocol::apply_schedd_report(machine(), buffer);
}

ScheddInfoCommand::ScheddInfoCommand(QxStream& s, Machine* peer) : InboundColTransAction(s, peer) {}

void ScheddInfoCommand::do_command() {
    if (!require_schedd("ScheddInfo")) return;
    dprintfx(0, D2_TRANSACTION, "@@@ ScheddInfo  machine %s\n", machineName());
    // The result of scheddInfo becomes the transaction's status here, whereas the buffered form
    // drops it.
    status = machine()->scheddInfo(*stream);
}

// ---- 20 ------------------------------------------------------------------------------------

StartdInfoInboundTransaction::StartdInfoInboundTransaction(QxStream& s, Machine* peer)
    : InboundColTransAction(s, peer) {}

void StartdInfoInboundTransaction::set_thread_control() { lose_control(); }

void StartdInfoInboundTransaction::do_command() {
    // The startd stanza is not checked at this point, because the report may be about another
    // machine. apply_startd_report checks the peer's right once it has read the machine's name.
    if (refused()) return;
    protocol::ReportBuffer buffer;
    if (!buffer.read(*stream)) {
        dprintfx(D_ALWAYS, 0, "Cannot receive context buffer from startd at %s\n", machineName());
        return;
    }
    dprintfx(0, D2_TRANSACTION, "@@@ StartdInfo machine %s\n", machineName());
    status = protocol::apply_startd_report(machine(), buffer) ? 1 : 0;
}

// ---- 206 -------------------------------------------------------------------------------------

HeartbeatStatusInboundTransaction::HeartbeatStatusInboundTransaction(QxStream& s, Machine* peer)
    : InboundColTransAction(s, peer) {}

void HeartbeatStatusInboundTransaction::set_thread_control() { lose_control(); }

void HeartbeatStatusInboundTransaction::do_command() {
    if (refused()) return;
    dprintfx(0, D2_TRANSACTION, "@@@ Heartbeat status from regional manager %s\n", machineName());
    protocol::ReportBuffer buffer;
    if (!buffer.read(*stream)) {
        dprintfx(D_ALWAYS, 0,
                 "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at "
                 "%s\n",
                 machineName());
        return;
    }
    // The ack is sent once the buffer is whole and before any machine is touched, so a 1 means
    // that the data arrived, not that it was applied. If the ack cannot be sent, the report is
    // dropped unapplied, unlike in the schedd and adapter reports.
    stream->encode();
    int one = 1;
    if (!stream->route(one) || !stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, 0, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        return;
    }
    (void)protocol::apply_heartbeat(machine(), buffer);
}

// ---- 120 -------------------------------------------------------------------------------------

SendAllAdaptersInboundTransaction::SendAllAdaptersInboundTransaction(QxStream& s, Machine* peer)
    : InboundColTransAction(s, peer) {}

void SendAllAdaptersInboundTransaction::set_thread_control() { lose_control(); }

void SendAllAdaptersInboundTransaction::do_command() {
    static const char* const fn = "virtual void SendAllAdaptersInboundTransaction::do_command()";
    if (!require_startd("SendAllAdapters")) return;
    protocol::ReportBuffer buffer;
    if (!buffer.read(*stream)) {
        dprintfx(D_ALWAYS, 0, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 machineName());
        return;
    }
    dprintfx(0, D2_TRANSACTION, "@@@ SendAllAdapters machine %s\n", machineName());
    // As with the schedd report, an unknown version counts as new enough; version 90 is sent
    // nothing.
    if (remoteVersion() == kNoPeerVersion || remoteVersion() >= 91) {
        QxStream& s = *stream;
        s.encode();
        ProcessView* p = ProcessView::current();
        // Each pair is a number followed by its value in element form, and 4001 closes the list.
        // With a scheduler type of 2, the record reads 17038, 2, 17080, 0, 4001. The type is sent
        // as 0 when there is no ProcessView.
        const int values[2][2] = {{17038, p ? p->schedulerType() : 0}, {17080, 0}};
        for (const auto& v : values) {
            int spec = v[0];
            Element* e = Element::allocate_int(v[1]);
            int ok = s.route(spec) && Element::route_encode(s, e);
            // The element is given back before the result is tested, so the failing path releases
            // it too.
            e->deallocate();
            if (!ok) {
                dprintfx(D_ALWAYS, 0, "%s: Unable to send data (%d).\n", fn, v[0]);
                status = 0;
                break;
            }
        }
        int end = 4001;
        // The closing number goes out only if both pairs did; a failure above has set status to 0.
        // The report is applied in either case.
        if (status && (!s.route(end) || !s.endofrecord(1))) {
            dprintfx(D_ALWAYS, 0, "%s: Unable to send data.\n", fn);
            status = 0;
        }
    }
    (void)protocol::apply_adapter_report(machine(), buffer);
}

// ---- applying the reports ----------------------------------------------------------------------

namespace protocol {

// Decodes from the buffered bytes rather than the connection. The caller must hold no lock, as the
// check on entry demands.
int apply_schedd_report(cmMachine* m, const ReportBuffer& buffer) {
    QX_REQUIRE_NO_LOCK("int protocol::apply_schedd_report(cmMachine*, const ReportBuffer&)");
    ReportBuffer::Reader r(buffer.bytes());
    return m->scheddInfo(r.stream());
}

// Reads the record twice. The first pass goes into scratch objects, just to learn which machine
// the record names; the second updates that machine, after the peer's right to report for it has
// been checked. A return of 0 becomes the transaction's status.
int apply_startd_report(cmMachine* peer, const ReportBuffer& buffer) {
    QX_REQUIRE_NO_LOCK("int protocol::apply_startd_report(cmMachine*, const ReportBuffer&)");
    // The record names the machine it is about: the startd's own machine or
    // one it stands for.
    string name;
    {
        ReportBuffer::Reader r(buffer.bytes());
        // This part comes first in the record, so it must be decoded to reach the machine behind
        // it, although its values are not used in this pass.
        QxMachineGroupInstance instance;
        r.stream().decode();
        if (!instance.route(r.stream())) {
            dprintfx(D_ALWAYS, 0, "Cannot receive QxMachineGroupInstance update info from startd at %s\n",
                     peer->name().c_str());
            return 0;
        }
        // Decoding into a scratch machine keeps the known machines unchanged while it is still
        // open whether the peer may report for them.
        QxMachine scratch;
        if (!scratch.route(r.stream())) {
            dprintfx(D_ALWAYS, 0, "Cannot receive machine update info from startd at %s\n", peer->name().c_str());
            return 0;
        }
        name = scratch.name();
    }
    // A record without a name is taken to be about the peer itself.
    if (name.empty()) name = peer->name();
    // If node3 sends a record naming node7, it is applied only when node3 speaks for the startd of
    // node7; otherwise the refusal is logged and nothing changes.
    if (!speaks_for_startd(peer->name().c_str(), name.c_str())) {
        log_refusal("StartdInfo", peer->name().c_str(), (string("it does not run the startd of ") + name).c_str());
        return 0;
    }
    Ref<cmMachine> target = find_cm_machine(name.c_str(), "protocol::apply_startd_report");
    if (!target) {
        log_refusal("StartdInfo", peer->name().c_str(), (string("machine ") + name + " is not known").c_str());
        return 0;
    }
    // A new reader starts at the first byte again, since startdInfo needs the whole record and the
    // first reader has already moved past it.
    ReportBuffer::Reader r(buffer.bytes());
    return target->startdInfo(r.stream());
}

// Works through the buffer machine by machine: a name, then that machine's record. The records
// follow one another directly, so a failed read leaves no way to find the next one and ends the
// whole report with 0. Machines handled before that keep their update.
int apply_heartbeat(cmMachine* manager, const ReportBuffer& buffer) {
    static const char* const fn = "virtual void HeartbeatStatusLocalTransaction::do_command()";
    QX_REQUIRE_NO_LOCK(fn);
    const char* rm = manager->name().c_str();
    dprintfx(0, D2_TRANSACTION, "@@@ Heartbeat status local transaction %s\n", rm);
    ReportBuffer::Reader r(buffer.bytes());
    QxStream& s = r.stream();
    int count = 0;
    // The count comes from the peer and bounds the loop, so it is checked first: 0 is accepted and
    // updates nothing, 1048576 is the largest allowed, and 1048577 or a negative count ends the
    // report.
    if (!s.route(count) || count < 0 || count > kMaxHeartbeatMachines) {
        dprintfx(D_ALWAYS, 0,
                 "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at "
                 "%s.\n",
                 rm);
        return 0;
    }
    dprintfx(D_ALWAYS, 0, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
             count, rm);
    for (int i = 0; i < count; ++i) {
        string name;
        if (!s.route(name)) {
            dprintfx(D_ALWAYS, 0, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n",
                     i);
            return 0;
        }
        // Holds a reference for the whole pass, so the machine stays valid after its lock is
        // released and while it is reported down.
        Ref<cmMachine> held = find_cm_machine(name.c_str(), fn);
        cmMachine* m = held.get();
        dprintfx(0, D2_TRANSACTION, "@@@ Heartbeat status for machine %s\n", name.c_str());
        if (m == nullptr) {
            // The record is read all the same, so the next machine is found.
            QxMachine scratch;
            if (!scratch.route(s)) {
                dprintfx(D_ALWAYS, 0,
                         "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager "
                         "%s. Number of machines %d\n",
                         i, rm, count);
                return 0;
            }
            dprintfx(D_ALWAYS, 0, "HeartbeatStatusLocalTransaction: Machine %s is not known; its status is skipped.\n",
                     name.c_str());
            continue;
        }
        bool down = false;
        {
            WriteGuard g(m->lock(), fn, lock_forms::kMachineNamed, name.c_str());
            s.decode();
            // The flag word is the negotiator's own; a report does not carry it.
            const int own_flags = m->flags;
            const int routed = m->route(s);
            // Put back before the result is tested, so a record that breaks off halfway does not
            // leave its flag word behind either.
            m->flags = own_flags;
            if (!routed) {
                dprintfx(D_ALWAYS, 0,
                         "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager "
                         "%s. Number of machines %d\n",
                         i, rm, count);
                g.unlock();
                return 0;
            }
            // Evaluated under the same write lock as the update and after the flags are restored,
            // so the change is judged on the negotiator's own flags.
            cmMachine::StateChangeType_t change = m->evalMachineStatus();
            if (change != cmMachine::NO_CHANGE) Services::current().scheduling->inform_changes(m);
            // This change covers both directions. The time is stamped either way, but only a
            // machine that is now without STARTD_AVAIL is marked Down and reported.
            if (change == cmMachine::AVAIL_CHANGE) {
                m->changed_time = time(nullptr);
                if (!m->flagSet(cmMachine::STARTD_AVAIL)) {
                    dprintfx(D_ALWAYS, 0, "Startd machine %s is down now.\n", name.c_str());
                    m->set_startd_running(0);
                    m->set_startd_state(string("Down"));
                    m->update_serverpath();
                    // Only noted here and acted on after the guard's block. The down report takes
                    // "Update Queues" and then this machine's write lock itself, so it must not
                    // run while that lock is held.
                    down = true;
                }
            }
        }
        if (down) report_down_machines({m}, "HeartbeatStatusLocalTransaction");
        dprintfx(D_ALWAYS, 0, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.c_str());
    }
    return 1;
}

// Locks are taken in the order machine index, machine, group. The index stays read-locked until
// the return, the machine until its status has been evaluated.
int apply_adapter_report(cmMachine* m, const ReportBuffer& buffer) {
    static const char* const fn = "SendAllAdaptersInboundTransaction::do_command";
    QX_REQUIRE_NO_LOCK(fn);
    dprintfx(D_QUEUES, 0, "Got SendAllAdapters command from %s\n", m->name().c_str());
    ProcessView* p = ProcessView::current();
    // Without a ProcessView there is no index lock, so the guard is built on the machine's own
    // lock and let go at once. If it were kept, it would block the write lock taken on the same
    // machine just below.
    ReadGuard sp(p ? p->machines().lock : m->lock(), fn);
    if (!p) sp.unlock();
    WriteGuard ml(m->lock(), fn, lock_forms::kQxMachine, m->name().c_str());
    if (cmMachineGroup* g = m->getMachineGroup()) {
        // The group's lock is held for setPending alone and is free again before the report is
        // decoded.
        WriteGuard gl(g->lock(), fn);
        g->setPending(m);
    }
    ReportBuffer::Reader r(buffer.bytes());
    const int own_flags = m->flags;   // the negotiator's own, not the report's
    int rc = m->route(r.stream());
    m->flags = own_flags;
    if (!rc)
        dprintfx(D_ALWAYS, 0,
                 "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                 m->name().c_str());
    // Done even when the read failed, because decoding can have changed part of the machine before
    // it stopped.
    if (m->evalMachineStatus() != cmMachine::NO_CHANGE) Services::current().scheduling->inform_changes(m);
    ml.unlock();
    return rc;
}

namespace {

// Compares whole names. Its callers use it to keep a step's down list free of duplicates, on which
// the length test in collect_down_steps depends.
bool listed(const Vector<string>& names, const string& name) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i] == name) return true;
    return false;
}

// Every machine of the step whose startd is down joins its down list, so
// one notice names them all, however the step is filed.
void add_down_machines_of(cmStep* s) {
    // Goes through each node of the step and each machine usage of that node. The list may already
    // hold names from collect_down_steps, and these are kept.
    static const char* const fn = "protocol::add_down_machines_of";
    UiLink<Node>* nc = nullptr;
    for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
        UiLink<NodeMachineUsage>* uc = nullptr;
        for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
            // Tested before the lookup, so a machine that serves several nodes of the step is
            // added once.
            if (listed(s->down_machines, u->machine_name)) continue;
            Ref<Machine> found = cmMachine::find(u->machine_name, fn);
            // Names that lead to no machine are left out; a machine that is not a cmMachine is
            // likewise not counted as down.
            if (!found) continue;
            auto* m = dynamic_cast<cmMachine*>(found.get());
            bool down = false;
            if (m) {
                ReadGuard g(m->lock(), fn);
                down = !m->flagSet(cmMachine::STARTD_AVAIL);
            }
            // The machine's lock and reference are both given back before the step's list is
            // changed.
            found.reset();
            if (down) s->down_machines.insert(u->machine_name);
        }
    }
}

}  // namespace

// Scans the step index and takes a reference to each match during the scan, so the steps remain
// valid for the caller after the index lock is gone. The result is empty when there is no
// ProcessView.
std::vector<Ref<cmStep>> running_steps(cmMachine* m) {
    // A step is filed in the running tree of its first machine only; the
    // others know it by its node usages.
    struct Walk {
        cmMachine* m;
        std::vector<Ref<cmStep>> out;
    } walk{m, {}};
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return {};
    p->steps().scan(
        [](cmStep* s, void* a, void*) {
            auto* w = static_cast<Walk*>(a);
            const int st = s->state;
            // Only these four states count as running; a step that is still Pending or already
            // Idle again is passed over.
            const bool runs = st == Step::STARTING || st == Step::RUNNING || st == Step::VACATE_PENDING ||
                              st == Step::RESUME_PENDING;
            if (!runs || !s->usesMachine(w->m)) return;
            w->out.emplace_back(s, "protocol::running_steps");
        },
        &walk, nullptr);
    // The vector is a member of walk, so a plain return would copy it and take every reference a
    // second time; the move hands them over.
    return std::move(walk.out);
}

// May be called for several machines in turn with the same notify vector, which gathers the steps
// across the calls.
void collect_down_steps(cmMachine* m, std::vector<Ref<cmStep>>& notify, bool log_added) {
    static const char* const fn = "protocol::collect_down_steps";
    ProcessView::requireQueues(fn);
    // Collected before the machine's lock is taken, because running_steps takes the step index's
    // lock.
    std::vector<Ref<cmStep>> steps = running_steps(m);
    WriteGuard g(m->lock(), fn);
    for (const Ref<cmStep>& s : steps) {
        if (!listed(s->down_machines, m->name())) s->down_machines.insert(m->name());
        cmMachine* schedd = s->schedd_machine.get();
        // The machine may be down: its startd is verified when it reports again.
        if (schedd && schedd->flagSet(cmMachine::SCHEDD_UP)) m->setFlag(cmMachine::VERIFY_STARTD);
        // Keeps a step from being notified once per machine. For a step on machines A and B, the
        // call for A makes the list one name long and adds the step; the call for B makes it two
        // and does not. This relies on the list being empty when a new report begins.
        if (s->down_machines.size() == 1) {
            notify.emplace_back(s.get(), fn, "protocol::notify_down_steps");
            if (log_added)
                dprintfx(D_ALWAYS, 0, "cm_step %s added to to_be_added_steps, mode %d\n", s->id.c_str(), s->mode);
        }
    }
    // Released first, so that no step reference is given back while the machine's lock is held.
    g.unlock();
    for (Ref<cmStep>& s : steps) s.reset();
}

void notify_down_steps(std::vector<Ref<cmStep>>& notify, unsigned log_flags, const char* queued_text) {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    for (Ref<cmStep>& s : notify) {
        // Completes the list before the command is built, adding machines of the step that are
        // down but were not part of this report.
        add_down_machines_of(s.get());
        cmMachine* schedd = s->schedd_machine.get();
        // With no schedd, or one that is not up, no command is queued and the step's notice is
        // dropped.
        if (schedd && schedd->flagSet(cmMachine::SCHEDD_UP)) {
            schedd->queueTransaction(DaemonKind::Schedd, new MachineDownCommand(s.get(), s->down_machines));
            dprintfx(log_flags, 0, queued_text, s->id.c_str(), schedd->name().c_str());
        }
        // Emptied whether or not a command was queued. A name left behind would make the list
        // start at two on the next report, and collect_down_steps would then skip the step.
        s->down_machines.clear();
        s.reset();
    }
    notify.clear();
}

// All machines are collected before anything is sent, so a step that runs on three of them gets
// one command naming all three. The guard spans both stages, as each requires "Update Queues" and
// the down lists must not change between them.
void report_down_machines(const std::vector<cmMachine*>& down, const char* tag) {
    UpdateQueuesGuard q(tag);
    std::vector<Ref<cmStep>> notify;
    for (cmMachine* m : down) collect_down_steps(m, notify, false);
    notify_down_steps(notify, 0x38000, "Queued command MachineMayBeDown for step %s to %s\n");
}

}  // namespace protocol
