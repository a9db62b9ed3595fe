// The drain marks a startd report would overwrite, noted before it and put back after.
#include "cm/machines/DrainMarks.h"

#include "cm/machines/cmMachine.h"
#include "job/machine/RunPolicy.h"
#include "thread/LockGuard.h"

namespace {
// The reported states that a kept drain may cover; with any other state the report stands.
bool running_state(const string& s) { return s == "Idle" || s == "Running" || s == "Busy"; }
}  // namespace

void set_class_flag(QxRunclass* c, bool drain) {
    if (drain)
        c->flags |= QxRunclass::DRAINED;
    else
        c->flags &= ~QxRunclass::DRAINED;
}

void DrainMarks::take(const cmMachine& m) {
    QX_REQUIRE_READ(const_cast<cmMachine&>(m).lock(), __PRETTY_FUNCTION__);
    // Both tests are needed: a Drain state without the request flag is the startd's own and must
    // not outlast its next report.
    drained = m.startd_state() == "Drain" && m.flagSet(kDrainRequested);
    if (const QxRunpolicy* p = m.runpolicy) {
        UiLink<QxRunclass>* c = nullptr;
        for (QxRunclass* r = p->runclasses.next(c); r; r = p->runclasses.next(c))
            if (r->drained()) classes.insert(r->name);
    }
}

void DrainMarks::put_back(cmMachine& m) const {
    QX_REQUIRE_READ(m.lock(), __PRETTY_FUNCTION__);
    if (drained && running_state(m.startd_state())) m.set_startd_state("Drain");
    // Classes are matched by name in the policy the machine has now, and a name it lacks is
    // skipped. Marks are only added here, so a class reported as drained stays so.
    if (QxRunpolicy* p = m.runpolicy)
        for (int i = 0; i < classes.size(); ++i)
            if (QxRunclass* r = p->runclass(classes[i].c_str())) set_class_flag(r, true);
}
