// cmMachine priority and server list: MACHPRIO with the load estimate, availability, START and requirement tests.
#include <cmath>
#include <memory>

#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/PlacedSteps.h"
#include "config/Expression.h"
#include "config/QxClusterConfig.h"
#include "job/model/BitVector.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "thread/LockGuard.h"

namespace {
// The machine's variables for expressions, with the load average given.
class MachineVariables : public ExprContext {
public:
    // Holds a reference, so the machine must outlive this object; each use here is a local
    // variable. The load is passed in because MACHPRIO is computed with an estimate, while START
    // and requirements use the reported load_average().
    MachineVariables(const cmMachine& m, double loadavg) : m_(m), loadavg_(loadavg) {}
    bool lookup_variable(const char* name, ExprValue& out) const override {
        auto is = [name](const char* v) { return strcasecmpx(name, v) == 0; };
        // Numbers are set in place: MACHPRIO reads LoadAvg at every start.
        if (is("LoadAvg")) out.set_float(loadavg_);
        else if (is("Memory")) out.set_integer(m_.get_real_memory());
        else if (is("Cpus")) out.set_integer(m_.get_cpus());
        else if (is("Speed")) out.set_float(m_.get_machine_speed());
        else if (is("Arch")) out = ExprValue::text(m_.architecture());
        else if (is("OpSys")) out = ExprValue::text(m_.opsys());
        else if (is("Machine")) out = ExprValue::text(m_.name());
        else if (is("Disk")) out.set_integer(m_.disk());
        else if (is("VirtualMemory")) out.set_integer(m_.get_swap_space());
        else if (is("KeyboardIdle")) out.set_integer(m_.keyboard_idle());
        else if (is("CustomMetric")) out.set_integer(m_.custom_metric());
        else if (is("Feature")) {
            std::vector<string> f;
            for (int i = 0; i < m_.get_feature_list().size(); ++i) f.push_back(m_.get_feature_list()[i]);
            out = ExprValue::list(std::move(f));
        } else if (is("State")) out = ExprValue::text(m_.startd_state());
        else return false;
        return true;
    }

private:
    const cmMachine& m_;
    double loadavg_;
};

[[noreturn]] void serverpathFailure(int line, const string& text) {
    _qxexcept_File = "cm/cmMachine";
    _qxexcept_Line = line;
    _qxexcept_Exit = 1;
    qxexcept("%s", text.c_str());
    abort();
}

float asFloat(double v) { return static_cast<float>(v); }
}  // namespace

std::shared_ptr<const Expr> cmMachine::clusterMachprio() {
    QxClusterConfig* c = QxConfig::this_cluster;
    return c ? c->machprio_expr() : nullptr;
}

// The shared_ptr from clusterMachprio() is a temporary that lives until the end of this full
// expression, so it keeps the expression alive during the evaluation.
bool cmMachine::evalMachprio(double loadavg, float& out) { return evalMachprio(clusterMachprio().get(), loadavg, out); }

bool cmMachine::evalMachprio(const Expr* prio_expr, double loadavg, float& out) {
    if (prio_expr == nullptr) return false;
    MachineVariables vars(*this, loadavg);
    double v = 0;
    // On failure out stays untouched. Infinity and NaN count as failures; NaN is not equal even to
    // itself, so a NaN priority would make the new_machprio == machprio tests fail each time.
    if (evaluate_float(prio_expr, &v, &vars) != 0 || !std::isfinite(v)) return false;
    out = asFloat(v);
    return true;
}

void cmMachine::adjust_loadavg(int tasks, const Expr* prio_expr) {
    QX_REQUIRE_READ(lock(), "void cmMachine::adjust_loadavg(int)");
    const float x = asFloat(load_average());
    const ProcessView* p = ProcessView::current();
    const float inc = asFloat(p ? p->loadavgIncrement() : 0.0);
    // The first adjustment starts from the reported load, later ones build on the estimate. With
    // load 0.5, an increment of 1.0 and 2 tasks the estimate is 2.5, and 1 more task makes it 3.5.
    if (loadavg_adjustments <= 0)
        loadavg_estimate = x + tasks * inc;
    else
        loadavg_estimate += tasks * inc;
    ++loadavg_adjustments;
    float v;
    if (!evalMachprio(prio_expr, loadavg_estimate, v)) {
        dprintfx(D_ALWAYS, 0, "Cannot evaluate \"MACHPRIO\" for machine %s\n", name().c_str());
        machprio = kFailedMachprio;
    } else {
        machprio = v;
        dprintfx(D_ALWAYS, 0, "MACHPRIO for machine %s is %f\n", name().c_str(), static_cast<double>(machprio));
    }
    // Both values move together, so this change alone does not look like a pending one to
    // update_serverpath or do_update_serverpath, which compare the two.
    new_machprio = machprio;
}

int cmMachine::check_state_avail() const {
    const string& s = startd_state();
    dprintfx(D_SERVERLIST, 0, "Machine %s with state %s in check_state_avail\n", name().c_str(), s.c_str());
    return (s == "Idle" || s == "Running" || s == "Busy") ? 1 : 0;
}

// Returns 1 or 0 for the expression's result, and -1 when there is no answer: no run policy, empty
// text, a parse failure or an evaluation failure. check_server_avail turns -1 into not available.
int cmMachine::start_value() const {
    const string text = runpolicy ? runpolicy->start_expr : string();
    std::unique_ptr<Expr> e(text.empty() ? nullptr : scan((string("START = ") + text).c_str()));
    MachineVariables vars(*this, load_average());
    int value = 0;
    if (!e || evaluate_bool(e.get(), &value, &vars) != 0) return -1;
    return value ? 1 : 0;
}

int cmMachine::check_server_avail() {
    // These tests come first, so START is not parsed for a machine without starters or with
    // NOT_VERIFIED set.
    if (max_starters <= 0 || flagSet(NOT_VERIFIED)) return 0;
    const int value = start_value();
    if (value >= 0) {
        dprintfx(D_SERVERLIST, 0, "%s: %s START expression evaluates to %s\n", "int cmMachine::check_server_avail()",
                 name().c_str(), value ? "TRUE" : "FALSE");
        return value;
    }
    dprintfx(D_ALWAYS, 0, "Machine %s - start expression cannot be evaluated\n", name().c_str());
    return 0;
}

string& cmMachine::getSTARTExpr() {
    if (!runpolicy || runpolicy->start_expr.empty()) {
        start_expr_text = "";
    } else if (start_expr_text.empty()) {
        // The text is formatted once and reused while it is not empty. A parse failure leaves it
        // empty, so the next call parses again.
        std::unique_ptr<Expr> e(scan((string("START = ") + runpolicy->start_expr).c_str()));
        start_expr_text = e ? FormatExpression(e.get()) : string();
    }
    return start_expr_text;
}

bool cmMachine::isExclusive() const {
    if (!runpolicy) {
        _qxexcept_File = "cm/cmMachine";
        _qxexcept_Line = __LINE__;
        _qxexcept_Exit = 1;
        qxexcept("runpolicy != __null");
    }
    return runpolicy->machine_mode == "exclusive";
}

int cmMachine::checkMachineTypeRequirements(const string& type) {
    if (type.empty()) return 0;
    // The type is a literal: quote it with its quotes and backslashes escaped.
    string lit;
    for (int i = 0; i < type.length(); ++i) {
        if (type[i] == '"' || type[i] == '\\') lit += '\\';
        lit += type[i];
    }
    // For type gpu the text is REQUIREMENTS = (Feature == "gpu"). A false result gives -9, and a
    // text that cannot be parsed or evaluated gives -8.
    string text = string("REQUIREMENTS = (Feature == \"") + lit + "\")";
    dprintfx(D_NEGOTIATE, 0, "requirement str %s \n", text.c_str());
    std::unique_ptr<Expr> e(scan(text.c_str()));
    MachineVariables vars(*this, load_average());
    int value = 0;
    if (!e || evaluate_bool(e.get(), &value, &vars) != 0) return -8;
    return value ? 0 : -9;
}

void cmMachine::update_serverpath() {
    QX_REQUIRE_READ(lock(), "void cmMachine::update_serverpath()");
    ProcessView* p = ProcessView::current();
    bool cloud = false;
    if (p && get_provision_node() == 2 && new_machprio != machprio) {
        // The machine leaves the cloud list before its priority fields change and goes back at the
        // end. cloud is set even when the dequeue fails, so the enqueue is tried either way.
        if (!p->cloudMachines().dequeue(this))
            dprintfx(D_ALWAYS, 0, "machine %s didn't on cloud server path.\n", name().c_str());
        cloud = true;
    }
    // Read before the fields below change. A flag or priority difference already present means an
    // update is still pending, so the machine is not queued a second time; do_update_serverpath
    // reads the values as they are when it runs.
    const bool queue_ok = !flagSet(SERVERPATH_CHANGE) && new_machprio == machprio;
    bool available = false;
    if (flagSet(STARTD_AVAIL) && check_state_avail()) {
        float v;
        if (!evalMachprio(loadavg_estimate, v)) {
            dprintfx(D_ALWAYS, 0, "Cannot evaluate \"MACHPRIO\"for machine %s\n", name().c_str());
            new_machprio = kFailedMachprio;
        } else {
            new_machprio = v;
            dprintfx(D_QUEUES, 0, "machine %s has new MACHPRIO %f\n", name().c_str(), static_cast<double>(new_machprio));
        }
        available = check_server_avail() != 0;
    }
    bool queue = true;
    if (flagSet(ON_SERVERPATH)) {
        dprintfx(D_ALWAYS, 0, "machine %s previously on server path \n", name().c_str());
        if (available) {
            clearFlag(SERVERPATH_CHANGE);
            // Listed, available and with the same priority needs no work. A new priority is queued
            // without SERVERPATH_CHANGE, which do_update_serverpath takes as a move within the
            // list; for a listed machine the flag means removal.
            if (new_machprio == machprio) queue = false;
        } else {
            setFlag(SERVERPATH_CHANGE);
        }
    } else {
        dprintfx(D_ALWAYS, 0, "machine %s previously not on server path \n", name().c_str());
        // An unlisted machine takes the new priority at once, because do_update_serverpath aborts
        // on an unlisted machine whose two priorities differ.
        machprio = new_machprio;
        if (available) {
            Services::current().scheduling->inform_changes(this);
            setFlag(SERVERPATH_CHANGE);
        } else {
            clearFlag(SERVERPATH_CHANGE);
            queue = false;
        }
    }
    if (queue && queue_ok && p) {
        dprintfx(D_ALWAYS, 0, "update server path thread with machine %s \n", name().c_str());
        p->queueServerpathUpdate(this);
    }
    if (cloud && p && p->cloudMachines().enqueue(this, this))
        dprintfx(D_ALWAYS, 0, "machine %s update into cloud server path.\n", name().c_str());
}

int cmMachine::do_update_serverpath() {
    ProcessView* p = ProcessView::current();
    if (p != nullptr) QX_REQUIRE_WRITE(p->machines().lock, "int cmMachine::do_update_serverpath()");
    if (!p) return 0;
    {
        // The list lock comes first, held by the caller for writing, and the machine's own lock
        // second. Taking the two in the opposite order elsewhere could deadlock.
        WriteGuard ml(lock(), "int cmMachine::do_update_serverpath()");
        if (flagSet(SERVERPATH_CHANGE) || new_machprio != machprio) {
            bool was_listed;
            if (p->machines().do_dequeue(this)) {
                if (!flagSet(ON_SERVERPATH))
                    serverpathFailure(__LINE__, string::format("Machine %s on serverpath and ON_SERVERPATH=OFF.",
                                                               name().c_str()));
                clearFlag(ON_SERVERPATH);
                dprintfx(D_ALWAYS, 0, "Deleting machine %s from server list \n", name().c_str());
                // Set between the dequeue and the enqueue below, so the machine is listed again
                // under the new priority.
                machprio = new_machprio;
                was_listed = true;
            } else {
                if (machprio != new_machprio)
                    serverpathFailure(__LINE__,
                                      string::format("Invalid state for machine %s, not on server list and %f != %f.",
                                                     name().c_str(), static_cast<double>(machprio),
                                                     static_cast<double>(new_machprio)));
                was_listed = false;
            }
            const bool change = flagSet(SERVERPATH_CHANGE);
            // Listed without the flag goes back in with its new priority, listed with the flag
            // stays out, and unlisted with the flag is added. Unlisted without the flag cannot get
            // here: its priorities would have to differ, and that ended above.
            if ((was_listed && !change) || (!was_listed && change)) {
                if (!p->machines().do_enqueue(this, this) || flagSet(ON_SERVERPATH))
                    serverpathFailure(__LINE__, string::format("Machine %s already in server list.", name().c_str()));
                setFlag(ON_SERVERPATH);
                dprintfx(D_ALWAYS, 0, "Adding machine %s to server list with priority %f\n", name().c_str(),
                         static_cast<double>(machprio));
                // Here the flag is set only for a machine that has just joined the list, so a mere
                // priority move asks for no rescan and no negotiator event. clearRunClassScanMarks
                // needs the machine's lock, which is still held.
                if (change) {
                    dprintfx(D_ALWAYS, 0, "set machine rescan in machine %s \n", name().c_str());
                    Services::current().scheduling->inform_changes(this);
                    clearRunClassScanMarks();
                    dprintfx(D_NEGOTIATE, 0, "do_update_server_path requests NEGOTIATOR CYCLE\n");
                    if (p->maxCycleDelay() > 0) p->postNegotiatorEvent();
                }
            }
            clearFlag(SERVERPATH_CHANGE);
        }
    }
    if (dprintf_flag_is_set(0x10000, 0)) {
        dprintfx(D_SERVERLIST, 0, "\n");
        dprintfx(D_SERVERLIST, 0, "Server list reordered\n");
        p->machines().do_scan(nullptr, nullptr, nullptr);
        dprintfx(D_SERVERLIST, 0, "\n");
    }
    // Reached after the machine's lock is released, with the caller's list lock still held. 1
    // tells the caller that the machine is off the list, 0 that it is on it or that there is no
    // ProcessView.
    if (!flagSet(ON_SERVERPATH)) {
        p->releaseAssigned(this);
        return 1;
    }
    return 0;
}

int cmMachine::evaluateRequirements(const Expr* e, int* value) const {
    MachineVariables vars(*this, load_average());
    // Passes on the raw result: 0 means *value holds the answer, and anything else means the
    // expression could not be evaluated.
    return evaluate_bool(e, value, &vars);
}

int cmMachine::checkStepRequirements(cmStep* step) {
    if (!step) return 0;
    PlacedSteps* steps = PlacedSteps::current();
    const PlacedSteps::Requirements r = steps->requirements(step);
    if (r.usable) {
        // The set grows on demand, so index 12 needs a size of 13. The bit is set before the
        // requirements are tested; a machine that fails them is reported through requirementsUnmet
        // below.
        if (machine_index >= r.usable->size()) r.usable->resize(machine_index + 1);
        r.usable->set(machine_index);
    }
    // A text that does not parse is met nowhere (it was reported once, where the step was held).
    if (!r.expr && !r.unreadable) return 0;
    MachineVariables vars(*this, load_average());
    int value = 0;
    // An unreadable text is not evaluated: rc and value are both 0, which leads to -9, not met,
    // and not to -8.
    const int rc = r.unreadable ? 0 : evaluate_bool(r.expr, &value, &vars);
    const char* id = steps->base(step)->id.c_str();
    if (rc == 0 && value) {
        dprintfx(D_NEGOTIATE, 0, "Step %s requirements on machine %s %smet ( %s ).\n", id, name().c_str(), "", r.text);
        return 0;
    }
    const int code = rc != 0 ? -8 : -9;
    dprintfx(D_NEGOTIATE, 0, "Step %s requirements on machine %s %smet ( %s ).\n", id, name().c_str(), "NOT ", r.text);
    steps->requirementsUnmet(step, machine_index, code);
    return code;
}
