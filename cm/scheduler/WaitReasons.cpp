// The why-no-machine summary of idle steps that the default scheduler cannot place anywhere.
#include "cm/scheduler/WaitReasons.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/steps/cmJob.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "config/Expression.h"
#include "job/model/ModelVariables.h"
#include "job/step/Node.h"
#include "log/Log.h"
#include "stream/Ref.h"
#include "thread/LockGuard.h"

namespace wait_reasons {
namespace {

const char* const kFn = "void wait_reasons::explain(cm&, const std::vector<cmStep*>&, int)";
constexpr int kInterval = 60;
// Steps explained under one hold of "serverpath": a query of many idle
// steps lets the dispatch cycle in between.
constexpr size_t kChunk = 256;
// Every summary ends so: messages that do are this file's to replace.
const char kNoMachine[] = "No machine can be used to run this job step.\n";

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

// Offering machines that cannot take any step now, by why; each kind names
// its first machine.
class Unusable {
public:
    void drained(cmMachine* m) { note(drained_, m, "Machine %s cannot be used: its startd is drained.\n"); }
    void class_drained(cmMachine* m, const char* cls) {
        note(class_drained_, m, "Machine %s cannot be used: job class %s is drained there.\n", cls);
    }
    // Off the server list with its startd up: the list's own admission
    // (initiators, START) is the reason then. Caller holds the machine's lock.
    void unavailable(cmMachine* m) {
        // Only the first one is named: the others are only counted.
        if (unavailable_ > 0) {
            ++unavailable_;
            return;
        }
        const bool startd_up = m->flagSet(cmMachine::STARTD_AVAIL) && m->check_state_avail() &&
                               !m->flagSet(cmMachine::NOT_VERIFIED);
        const int start = startd_up && m->max_starters > 0 ? m->start_value() : 1;
        if (startd_up && m->max_starters <= 0)
            note(unavailable_, m, "Machine %s cannot be used: it has no initiators.\n");
        else if (start == 0)
            note(unavailable_, m, "Machine %s cannot be used: its START expression is false.\n");
        else if (start < 0)
            note(unavailable_, m, "Machine %s cannot be used: its START expression cannot be evaluated.\n");
        else
            note(unavailable_, m, "Machine %s cannot be used: it is not available, its startd is %s.\n",
                 m->startd_state().c_str());
    }
    void append(std::string& text, const char* cls) const {
        text += lines_;
        auto plural = [](int n, const char* one, const char* more) { return n == 1 ? one : more; };
        if (drained_ > 0)
            text += string::format("%d machine%s drained.\n", drained_, plural(drained_, " is", "s are")).c_str();
        if (class_drained_ > 0)
            text += string::format("%d machine%s drained job class %s.\n", class_drained_,
                                   plural(class_drained_, " has", "s have"), cls)
                        .c_str();
        if (unavailable_ > 0)
            text += string::format("%d machine%s not available.\n", unavailable_, plural(unavailable_, " is", "s are"))
                        .c_str();
    }

private:
    template <typename... A>
    void note(int& counter, cmMachine* m, const char* line, A... a) {
        if (counter++ == 0) lines_ += string::format(line, m->name().c_str(), a...).c_str();
    }
    int drained_ = 0;
    int class_drained_ = 0;
    int unavailable_ = 0;
    std::string lines_;
};

// The summary when no machine can run the step, else empty. Looks only at
// the machines that offer the step's class, and stops at the first of them
// that could run it; `available` is the count of the server list.
std::string summary(ProcessView& p, cmStep* step, int available) {
    ClassRec* c = step->class_rec;
    std::vector<cmMachine*> offering;
    if (c != nullptr) {
        // Copied and let go: "classpath" is taken under a machine's lock.
        ReadGuard cp(p.classes().lock, kFn);
        offering = c->offered_by;
    }
    const char* cls = cmstep::class_name_of(step);
    cmStep::static_reasons r;
    Unusable unusable;
    int listed = 0;
    const Node* first = step->nodes.at(0);
    const Requirements requirements(first ? first->requirements : string());
    for (cmMachine* m : offering) {
        ReadGuard g(m->lock(), kFn);
        const bool listed_here = m->flagSet(cmMachine::ON_SERVERPATH);
        listed += listed_here;
        // A machine whose every class is drained leaves the server list too:
        // the class's drain is the reason then.
        auto offer = std::find_if(m->offered_classes.begin(), m->offered_classes.end(),
                                  [c](const auto& e) { return e.first == c; });
        if (offer != m->offered_classes.end() && offer->second) {
            unusable.class_drained(m, cls);
            continue;
        }
        if (!listed_here) {
            if (m->startd_state() == "Drain")
                unusable.drained(m);
            else
                unusable.unavailable(m);
            continue;
        }
        if (m->find_runclass(c) == nullptr) {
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
    r.no_class += std::max(available - listed, 0);
    std::string text = offering.empty() ? string::format("No machine offers job class %s.\n", cls).c_str() : "";
    step->static_reason_text = "";
    step->summarize_static_reasons(&r);
    text += step->static_reason_text.c_str();
    unusable.append(text, cls);
    return text + kNoMachine;
}

// The schedd's reasons of the holds that last, by step id, and when the
// number of available machines last changed. A leaf lock.
std::mutex& held_mu() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::string>& held() {
    static auto* m = new std::map<std::string, std::string>;   // under held_mu()
    return *m;
}

bool is_summary(const string& text) {
    const size_t n = sizeof kNoMachine - 1;
    const size_t len = static_cast<size_t>(text.length());
    return len >= n && std::strcmp(text.c_str() + len - n, kNoMachine) == 0;
}

// Brings one step's summary up to date. Caller holds "serverpath" for read
// and the step's write lock.
void explain_step(ProcessView& p, cmStep* step, int available, int now, int machines_changed_at) {
    string current;
    step->getMessages(current);
    const bool mine = is_summary(current);
    if (step->state != Step::IDLE) {
        // A step that no longer waits does not wait for a machine.
        if (mine) step->clearMessages();
        return;
    }
    // Messages someone else wrote stay (a hold reason among them).
    if (!current.empty() && !mine) return;
    // A summary is good for a minute while the machines stay as many and
    // none changes what it offers of the class.
    const time_t at = step->consideredAt();
    const int offers_changed_at =
        step->class_rec ? step->class_rec->offers_changed_at.load(std::memory_order_relaxed) : 0;
    if (mine && at <= now && now - at < kInterval && at > machines_changed_at && at > offers_changed_at) return;
    const std::string text = summary(p, step, available);
    if (text != current.c_str()) {
        step->clearMessages();
        if (!text.empty()) {
            step->messages(text.c_str());
            dprintfx(D_NEGOTIATE, 0, "Step %s waits: %s", step->id.c_str(), text.c_str());
        }
    }
    if (!text.empty()) step->consideredAt(now);
}

}  // namespace

void explain(ProcessView& p, const std::vector<cmStep*>& steps, int now) {
    Scheduler* scheduler = p.scheduler();
    if (scheduler == nullptr || scheduler->type() != Scheduler::HOLD_AND_DEFER) return;
    BTreeManager<cmMachine, cmMachine>& serverpath = p.machines();
    for (size_t from = 0; from < steps.size(); from += kChunk) {
        ReadGuard sp(serverpath.lock, kFn);
        const int available = serverpath.count();
        int changed_at;
        {
            std::lock_guard<std::mutex> g(held_mu());
            static int last_count = 0;
            static int last_change = 0;
            if (available != last_count) {
                last_count = available;
                last_change = now;
            }
            changed_at = last_change;
        }
        const size_t to = std::min(steps.size(), from + kChunk);
        for (size_t i = from; i < to; ++i) {
            cmStep* step = steps[i];
            if (step == nullptr) continue;
            StepWriteGuard g(step, kFn, __LINE__);
            explain_step(p, step, available, now, changed_at);
        }
    }
}

void forget_ended_holds(ProcessView& p) {
    std::vector<std::pair<std::string, std::string>> reasons;
    {
        std::lock_guard<std::mutex> g(held_mu());
        reasons.assign(held().begin(), held().end());
    }
    for (const auto& [id, text] : reasons) {
        string key(id.c_str());
        Ref<cmStep> found = Ref<cmStep>::adopt(p.steps().find_r(&key), kFn);
        if (cmStep* step = found.get()) {
            StepWriteGuard g(step, kFn, __LINE__);
            if ((step->flags & Step::USER_HOLD) != 0) continue;
            string current;
            step->getMessages(current);
            if (current == text.c_str()) step->clearMessages();
        }
        std::lock_guard<std::mutex> g(held_mu());
        auto it = held().find(id);
        if (it != held().end() && it->second == text) held().erase(it);
    }
}

void held_with_reason(cmStep* step, const char* reason) {
    step->clearMessages();
    step->messages(reason);
    std::lock_guard<std::mutex> g(held_mu());
    held()[step->id.c_str()] = reason;
}

void released(cmStep* step) {
    std::string text;
    {
        std::lock_guard<std::mutex> g(held_mu());
        auto it = held().find(step->id.c_str());
        if (it == held().end()) return;
        text = it->second;
        held().erase(it);
    }
    string current;
    step->getMessages(current);
    if (current == text.c_str()) step->clearMessages();
}

}  // namespace wait_reasons
