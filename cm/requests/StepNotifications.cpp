// JOB_FLAGS and JOB_PRIO: telling a step's schedd what a user request changed.
#include "cm/requests/StepNotifications.h"

#include "cm/base/Services.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "stream/PeerVersion.h"
#include "stream/QxStream.h"
#include "stream/TransactionNumbers.h"

namespace {

cmMachine* schedd_of(OutboundStepTransAction& t) {
    auto* s = dynamic_cast<cmStep*>(t.step());
    return s ? s->schedd_machine.get() : nullptr;
}

const char* schedd_name(OutboundStepTransAction& t) {
    cmMachine* m = schedd_of(t);
    return m ? m->name().c_str() : "(unknown)";
}

// The values of one notification, read under the step's read lock.
struct Fields {
    int values[4] = {0, 0, 0, 0};
    int count = 0;
};

// Sends the step id and the fields and ends the record; the status word.
// `what` names the notification in the messages ("JOB_FLAGS").
int send_fields(OutboundStepTransAction& t, const char* what, const char* fn, Fields (*read)(cmStep*, int)) {
    const string& id = t.stepId();
    dprintfx(D_QUEUES, 0, "Sent %s (%d) for %s\n", what, t.transactionNumber(), id.c_str());
    QxStream* s = t.stream;
    auto* step = dynamic_cast<cmStep*>(t.step());
    string sid = id;
    bool ok = s != nullptr && step != nullptr;
    if (ok) {
        s->encode();
        ok = s->route(sid);
    }
    if (ok) {
        cmMachine* m = step->schedd_machine.get();
        // The schedd's own version, not that of a command run on its
        // machine; a schedd that has not spoken yet speaks the current one.
        int version = m ? m->daemonVersion(DaemonKind::Schedd) : kNoPeerVersion;
        if (version == kNoPeerVersion) version = kCurrentProtocolVersion;
        Step::readLock(step, fn, __LINE__);
        Fields f = read(step, version);
        Step::unlock(step, fn, __LINE__);
        for (int i = 0; ok && i < f.count; ++i) ok = s->route(f.values[i]);
    }
    if (ok) {
        ok = s->endofrecord(1);
        dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", s->get_fd());
    }
    if (!ok) {
        dprintfx(D_ALWAYS, 0, "Cannot send %s data to schedd on %s\n", what, schedd_name(t));
        return t.status = 0;
    }
    return t.status = 1;
}

// Reads the acknowledgement of what send_fields sent; the status word.
int read_ack(OutboundStepTransAction& t, const char* what) {
    QxStream* s = t.stream;
    if (s == nullptr) return t.status = 0;
    s->decode();
    int ack = -1;
    if (!s->route(ack) || !s->skiprecord()) {
        dprintfx(D_ALWAYS, 0, "Error receiving %s ack from %s\n", what, schedd_name(t));
        return t.status = 0;
    }
    dprintfx(D_RECORDS, 0, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", s->get_fd());
    return t.status = ack == 1 ? 1 : 0;
}

int exchange(OutboundStepTransAction& t, const char* what, const char* fn, Fields (*read)(cmStep*, int)) {
    return send_fields(t, what, fn, read) ? read_ack(t, what) : 0;
}

Fields job_flags_fields(cmStep* st, int version) {
    Fields f;
    int flags = st->flags & JobFlagsCommand::kScheddFlagsMask;
    dprintfx(D_QUEUES, 0, "Sending _flags value %x for %s to Schedd\n", flags, st->id.c_str());
    f.values[f.count++] = flags;
    // The step keeps one start time for its current hold.
    bool user = (st->flags & Step::USER_HOLD) != 0;
    bool system = (st->flags & (Step::MOVE_HOLD | Step::SYSTEM_HOLD | Step::RESOURCE_HOLD)) != 0;
    if (version > 159) {
        f.values[f.count++] = st->user_hold_time;
        f.values[f.count++] = user ? st->hold_start_time : 0;
    }
    if (version > 160) f.values[f.count++] = system && !user ? st->hold_start_time : 0;
    return f;
}

const char* const kJobFlagsFn = "virtual void JobFlagsCommand::do_command()";

}  // namespace

JobFlagsCommand::JobFlagsCommand(cmStep* step) : OutboundStepTransAction(kJobFlags, 1, step) {}

void JobFlagsCommand::do_command() { exchange(*this, "JOB_FLAGS", kJobFlagsFn, job_flags_fields); }

int JobFlagsCommand::sendRequest(QxStream* s) {
    stream = s;
    return send_fields(*this, "JOB_FLAGS", kJobFlagsFn, job_flags_fields);
}

int JobFlagsCommand::readAnswer(QxStream* s) {
    stream = s;
    return read_ack(*this, "JOB_FLAGS");
}

JobPrioCommand::JobPrioCommand(cmStep* step) : OutboundStepTransAction(kJobPrio, 1, step) {}

void JobPrioCommand::do_command() {
    exchange(*this, "JOB_PRIO", "virtual void JobPrioCommand::do_command()", [](cmStep* st, int) {
        Fields f;
        StepVars* v = st->stepVars();
        f.values[f.count++] = v ? v->user_priority : 0;
        return f;
    });
}
