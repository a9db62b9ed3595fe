// The why-no-machine summary of idle steps that the default scheduler cannot place anywhere.
#include "cm/scheduler/WaitReasons.h"

#include <map>
#include <string>
#include <vector>

#include "cm/ClassRec.h"
#include "cm/RunClassRec.h"
#include "cm/cm.h"
#include "cm/cmJob.h"
#include "cm/cmMachine.h"
#include "cm/cmStep.h"
#include "config/Expression.h"
#include "job/model/ModelVariables.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace wait_reasons {
namespace {

const char* const kFn = "void wait_reasons::explain_idle_steps(cm&, int)";
constexpr int kInterval = 60;

// When each explained step was last looked at, and the text it was given.
struct Seen {
    int when = 0;
    std::string text;
    bool held = false;   // the schedd's reason of a hold: replaced once the step waits again
};
std::map<std::string, Seen>& seen() {
    static auto* m = new std::map<std::string, Seen>;   // dispatch thread only
    return *m;
}

// -1: cannot be evaluated; 0 false; 1 true.
int requirements_on(cmStep* step, cmMachine* m, const string& requirements) {
    const string text = string::format("REQUIREMENTS = (%s)", requirements.c_str());
    Expr* e = scan(text.c_str());
    if (e == nullptr) return -1;
    ModelVariables machine_vars(*m);
    ModelVariables step_vars(*step);
    int value = 0;
    int rc = evaluate_bool(e, &value, &machine_vars, &step_vars, nullptr);
    free_expr(e);
    return rc != 0 ? -1 : value != 0;
}

// The summary when no machine can run the step, else empty.
std::string summary(cmStep* step, const std::vector<cmMachine*>& machines) {
    cmStep::static_reasons r;
    const Node* first = step->nodes.at(0);
    const string requirements = first ? first->requirements : string();
    int usable = 0;
    for (cmMachine* m : machines) {
        ReadGuard g(m->lock(), kFn);
        RunClassRec key(step->class_rec);
        if (step->class_rec == nullptr || m->run_classes.do_find(&key) == nullptr) {
            r.no_class++;
            continue;
        }
        if (!requirements.empty()) {
            int v = requirements_on(step, m, requirements);
            if (v < 0) {
                r.requirements_undetermined++;
                continue;
            }
            if (v == 0) {
                r.requirements_not_met++;
                continue;
            }
        }
        ++usable;
    }
    if (usable > 0 || machines.empty()) return std::string();
    step->static_reason_text = "";
    step->summarize_static_reasons(&r);
    return std::string(step->static_reason_text.c_str()) + "No machine can be used to run this job step.\n";
}

}  // namespace

void explain_idle_steps(cm& p, int now) {
    std::vector<cmMachine*> machines;
    SimpleVector<BT_Path::PList> pv(0, 5);
    for (void* e = p.serverpath.path.locate_first(pv); e; e = p.serverpath.path.locate_next(pv))
        machines.push_back(static_cast<cmMachine*>(e));
    std::vector<cmStep*> steps;
    SimpleVector<BT_Path::PList> sv(0, 5);
    for (void* e = p.globalwaitpath.path.locate_first(sv); e; e = p.globalwaitpath.path.locate_next(sv))
        steps.push_back(static_cast<cmStep*>(e));

    std::map<std::string, Seen> kept;
    for (cmStep* step : steps) {
        const std::string id = step->id.c_str();
        auto it = seen().find(id);
        if (it != seen().end() && !it->second.held && now - it->second.when < kInterval && now >= it->second.when) {
            kept[id] = it->second;
            continue;
        }
        StepWriteGuard g(step, kFn, __LINE__);
        if (step->state != Step::IDLE) continue;
        string current;
        step->getMessages(current);
        const std::string mine = it != seen().end() ? it->second.text : std::string();
        // Messages someone else wrote stay.
        if (!current.empty() && current != mine.c_str()) continue;
        const std::string text = summary(step, machines);
        if (text != current.c_str()) {
            step->clearMessages();
            if (!text.empty()) {
                step->messages(text.c_str());
                step->consideredAt(now);
                dprintfx(D_NEGOTIATE, 0, "Step %s waits: %s", id.c_str(), text.c_str());
            }
        }
        kept[id] = Seen{now, text, false};
    }
    // A hold reason lasts while the hold does: a released step that started
    // at once never waited here.
    for (auto& [id, s] : seen()) {
        if (!s.held || kept.count(id) != 0) continue;
        string key(id.c_str());
        cmStep* step = p.global_steppath.find_r(&key);
        if (step == nullptr) continue;
        {
            StepWriteGuard g(step, kFn, __LINE__);
            if ((step->flags & Step::USER_HOLD) != 0) {
                kept[id] = s;
            } else {
                string current;
                step->getMessages(current);
                if (current == s.text.c_str()) step->clearMessages();
            }
        }
        step->rel_ref(kFn);
    }
    seen().swap(kept);
}

void held_with_reason(cmStep* step, const char* reason) {
    step->clearMessages();
    step->messages(reason);
    seen()[step->id.c_str()] = Seen{0, reason, true};
}

}  // namespace wait_reasons
