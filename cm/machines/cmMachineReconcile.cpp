// What a startd reports running on its machine against the steps the negotiator has placed there.
#include <ctime>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cm/machines/cmMachine.h"
#include "cm/machines/PlacedSteps.h"
#include "cm/base/cmTransactions.h"
#include "job/step/Step.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// The labels of the two halves' trace lines.
const char* const kCompare = "void cmMachine::compareReportedSteps(std::vector<cmStep*>&)";
const char* const kAsk = "void cmMachine::askAboutUnlisted(std::vector<cmStep*>&)";

// A scale-across step on its main cluster: its main node stands for the
// shares that the local clusters run, and no startd here runs any of it. A
// local's copy carries the distributed-copy mark and runs on its startds.
bool runsElsewhere(Step& s) {
    const StepVars* v = s.stepVars();
    return v != nullptr && (v->flags & SV_SCALE_ACROSS) != 0 && (v->flags & SV_DISTRIBUTED) == 0;
}
}  // namespace

void cmMachine::compareReportedSteps(std::vector<PlacedStepRef>& unlisted) {
    static const char* const fn = kCompare;
    QX_REQUIRE_READ(lock(), fn);
    const time_t now = ::time(nullptr);
    std::set<std::string> listed;
    for (const string& id : startd_steps) listed.insert(id.c_str());
    std::set<std::string> placed;
    std::map<std::string, Unlisted> still;
    PlacedSteps* steps = PlacedSteps::current();
    {
        BTreeManager<cmStep, cmStep>::PathVector pv(0, 5);
        ReadGuard g(machine_steps.lock, fn);
        for (void* e = machine_steps.path.locate_first(pv); e; e = machine_steps.path.locate_next(pv)) {
            auto* s = static_cast<cmStep*>(e);
            Step* base = steps->base(s);
            const std::string id = base->id.c_str();
            placed.insert(id);
            if (listed.count(id) || runsElsewhere(*base)) continue;
            auto known = unlisted_steps.find(id);
            Unlisted u = known != unlisted_steps.end() ? known->second : Unlisted{0, now};
            // Two reports at least, and time for a report that was on its
            // way before the start to have come and gone.
            if (++u.reports >= 2 && now - u.since >= kUnlistedGrace) {
                unlisted.emplace_back(s, fn, kAsk);
                u = Unlisted{0, now};
            }
            still[id] = u;
        }
    }
    unlisted_steps.swap(still);
    forgetLeftBefore(now - kUnlistedGrace);
    std::set<std::string> unknown;
    for (const std::string& id : listed) {
        if (placed.count(id) || suspended_steps.count(id) || left_steps.count(id)) continue;
        unknown.insert(id);
        // Its end still goes to its schedd; the report's amounts count it.
        if (!unknown_reported.count(id))
            dprintfx(D_ALWAYS, 0, "The startd of %s runs step %s, which the negotiator has not placed there\n",
                     name().c_str(), id.c_str());
    }
    unknown_reported.swap(unknown);
}

void cmMachine::stepLeft(const char* id) {
    const time_t now = ::time(nullptr);
    forgetLeftBefore(now - kUnlistedGrace);
    left_steps[id] = now;
}

void cmMachine::forgetLeftBefore(time_t t) {
    for (auto it = left_steps.begin(); it != left_steps.end();)
        it = it->second < t ? left_steps.erase(it) : std::next(it);
}

void cmMachine::askAboutUnlisted(std::vector<PlacedStepRef>& unlisted) {
    static const char* const fn = kAsk;
    QX_REQUIRE_NO_LOCK(fn);
    const time_t now = ::time(nullptr);
    PlacedSteps* steps = PlacedSteps::current();
    for (PlacedStepRef& held : unlisted) {
        Step* s = steps->base(held.get());
        Step::readLock(s, fn, __LINE__);
        // Only a step its schedd reported started, and long enough ago.
        const bool runs = s->state == Step::RUNNING && now - s->state_change_time >= kUnlistedGrace;
        cmMachine* at = runs ? steps->scheddMachine(held.get()) : nullptr;
        Ref<cmMachine> schedd = at ? Ref<cmMachine>(at, fn) : Ref<cmMachine>();
        Step::unlock(s, fn, __LINE__);
        if (schedd) {
            Vector<string> names(0, 1);
            names.insert(name());
            dprintfx(D_ALWAYS, 0, "Step %s runs on %s, but its startd does not report it; the schedd on %s is told\n",
                     s->id.c_str(), name().c_str(), schedd->name().c_str());
            schedd->queueTransaction(DaemonKind::Schedd, new MachineDownCommand(s, names));
            schedd.reset();
        }
        held.reset();
    }
    unlisted.clear();
}
