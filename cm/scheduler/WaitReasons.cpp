// The why-no-machine summary of idle steps that the default scheduler cannot place anywhere.
#include "cm/scheduler/WaitReasons.h"

#include <map>
#include <string>
#include <vector>

#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/process/cm.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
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
    size_t machines = 0; // how many machines were available then
};
std::map<std::string, Seen>& seen() {
    static auto* m = new std::map<std::string, Seen>;   // dispatch thread only
    return *m;
}

// The step's requirements statement, parsed once for all machines and quietly
// (a text that does not parse was reported where its step was held).
class Requirements {
public:
    explicit Requirements(const string& text)
        : expr_(text.empty() ? nullptr
                             : ExprParser::parse_statement(string::format("REQUIREMENTS = (%s)", text.c_str()).c_str(),
                                                           nullptr)
                                   .release()),
          given_(!text.empty()) {}
    ~Requirements() {
        if (expr_) free_expr(expr_);
    }
    Requirements(const Requirements&) = delete;
    Requirements& operator=(const Requirements&) = delete;
    // -1: cannot be evaluated; 0 false; 1 true (also when there are none).
    int on(cmStep* step, cmMachine* m) const {
        if (!given_) return 1;
        if (expr_ == nullptr) return -1;
        ModelVariables machine_vars(*m);
        ModelVariables step_vars(*step);
        int value = 0;
        return evaluate_bool(expr_, &value, &machine_vars, &step_vars, nullptr) != 0 ? -1 : value != 0;
    }

private:
    Expr* expr_;
    bool given_;
};

// The summary when no machine can run the step, else empty; stops at the
// first machine that could.
std::string summary(cmStep* step, const std::vector<cmMachine*>& machines) {
    if (machines.empty()) return std::string();
    cmStep::static_reasons r;
    const Node* first = step->nodes.at(0);
    const Requirements requirements(first ? first->requirements : string());
    for (cmMachine* m : machines) {
        ReadGuard g(m->lock(), kFn);
        RunClassRec key(step->class_rec);
        if (step->class_rec == nullptr || m->run_classes.do_find(&key) == nullptr) {
            r.no_class++;
            continue;
        }
        const int v = requirements.on(step, m);
        if (v < 0) {
            r.requirements_undetermined++;
        } else if (v == 0) {
            r.requirements_not_met++;
        } else {
            return std::string();
        }
    }
    step->static_reason_text = "";
    step->summarize_static_reasons(&r);
    return std::string(step->static_reason_text.c_str()) + "No machine can be used to run this job step.\n";
}

}  // namespace

void explain_idle_steps(cm& p, int now) {
    // Back-to-back cycles look once a second.
    static int last = 0;
    if (now == last) return;
    last = now;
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
        if (it != seen().end() && !it->second.held && it->second.machines == machines.size() &&
            now - it->second.when < kInterval && now >= it->second.when) {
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
        kept[id] = Seen{now, text, false, machines.size()};
    }
    // A hold reason lasts while the hold does: a released step that started
    // at once never waited here.
    for (auto& [id, s] : seen()) {
        if (!s.held || kept.count(id) != 0) continue;
        string key(id.c_str());
        Ref<cmStep> held = Ref<cmStep>::adopt(p.global_steppath.find_r(&key), kFn);
        cmStep* step = held.get();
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
    }
    seen().swap(kept);
}

void held_with_reason(cmStep* step, const char* reason) {
    step->clearMessages();
    step->messages(reason);
    seen()[step->id.c_str()] = Seen{0, reason, true, 0};
}

}  // namespace wait_reasons
