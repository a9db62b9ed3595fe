// The Start request: checks the step and the named machines, then places and starts the step.
#include "cm/requests/StartRequest.h"

#include "cm/base/ProcessView.h"
#include "cm/base/QueueGuards.h"
#include "cm/requests/StartNetworks.h"

#include <strings.h>

#include <algorithm>

#include "cm/limits/ClassRec.h"
#include "cm/limits/RunClassRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/base/CallerHolds.h"
#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "config/Expression.h"
#include "config/QxClusterConfig.h"
#include "cm/cycle/Scheduler.h"
#include "job/NodeMachineUsage.h"
#include "job/cluster/CmdParms.h"
#include "job/cluster/QxCluster.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "stream/AnswerCodes.h"
#include "stream/Ref.h"

namespace {

// Starts a step on machines chosen by an outside scheduler, or resumes it when it is preempted.
// do_command vets the requester, locks the queues and the step, and passes each named machine
// through check_mach, which builds the accepted list. Network usages then come from the request's
// windows, from its adapters, or from the step itself, and start_step_ext2 places the step. A
// negative code from one stage skips the later ones and becomes the answer. The accepted list has
// one entry per task, and node instances advance through it in strides.
constexpr unsigned D_START = 0x20000;
constexpr unsigned D_NETWORK = 0x2020000;

bool same(const string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Without blocking: one machine's entries are adjacent, the distinct
// machines are as many as the step may have instances, and the entries
// dealt to the node instances give each instance one machine of its own,
// a different one from the instance before.
int check_instances(cmStep* step, const std::vector<cmMachine*>& machines) {
    static const char* const fn = "int StartCommand::verifyUsage()";
    const int nM = static_cast<int>(machines.size());
    int distinct = nM > 0 ? 1 : 0;
    for (int i = 1; i < nM; ++i) {
        if (machines[i] == machines[i - 1]) continue;
        // A machine that differs from its predecessor must not have occurred earlier. In the list
        // A, A, B, A the last entry is found again at position 0, which gives -15.
        if (std::find(machines.begin(), machines.begin() + i, machines[i]) != machines.begin() + i) {
            dprintfx(D_START, 0, "%s: Out of order node %s (follows %s)\n", fn, machines[i]->name().c_str(),
                     machines[i - 1]->name().c_str());
            return -15;
        }
        ++distinct;
    }
    int min_instances = 0, max_instances = 0;
    UiLink<Node>* c = nullptr;
    for (Node* n = step->nodes.next(c); n; n = step->nodes.next(c)) {
        min_instances += n->min_instances;
        max_instances += n->max_instances;
    }
    // Counts machines, not entries: A, A, B, B is 2 machines, which suits a step of 1 to 2
    // instances however many tasks each one has.
    if (distinct < min_instances || distinct > max_instances) {
        dprintfx(D_START, 0, "%s: Min node instances=%d, Node list size=%d, Max node instances=%d\n", fn,
                 min_instances, distinct, max_instances);
        return -13;
    }
    int k = 0;
    cmMachine* before = nullptr;
    c = nullptr;
    for (Node* n = step->nodes.next(c); n && k < nM; n = step->nodes.next(c)) {
        const int t = start_tasks_per_instance(n);
        for (int inst = 0; inst < n->max_instances && k < nM; ++inst) {
            cmMachine* own = machines[k];
            // Two instances in a row on one machine are refused. With 2 tasks per instance and at
            // most 2 instances, A, A, A, A passes the count above as one machine, but the second
            // instance starts at entry 2 on A again and gives -13.
            if (own == before) {
                dprintfx(D_START, 0, "%s: Machine %s assigned to node after  %s\n", fn, own->name().c_str(),
                         before->name().c_str());
                return -13;
            }
            // The bound on nM lets the last instance be shorter than t; it is judged on the
            // entries it has.
            for (int j = k; j < k + t && j < nM; ++j) {
                if (machines[j] != own) {
                    dprintfx(D_START, 0, "%s: Found Machine %s instead of %d occurances of %s\n", fn,
                             machines[j]->name().c_str(), t, own->name().c_str());
                    return -13;
                }
            }
            before = own;
            k += t;
        }
    }
    return 0;
}

}  // namespace

// One code runs through the whole method: 0 means continue, and the first failure is kept. There
// is no early return, so each path reaches the single answer at the end, after the locks are
// released.
void StartCommand::do_command() {
    static const char* const fn = "virtual void StartCommand::do_command()";
    dprintfx(D_START, 0, "Got Start command\n");
    dprintfx(0, D2_TRANSACTION, "@@@ Start\n");
    Ref<StartParms> parms(new StartParms(), fn);
    const int decoded = decode_parms(*parms);
    dprintfx(D_START, 0, "After route of StartParms\n");
    identify_requester(parms->user_name.c_str());
    int code = 0;
    // This default remains when there is no cluster configuration, and the request is then refused
    // as having no API scheduler.
    int sched = Scheduler::HOLD_AND_DEFER;
    if (Ref<QxClusterConfig> cfg = QxClusterConfig::hold_this_cluster(fn)) sched = cfg->scheduler_type();
    if (!decoded || !initialize_for_usercommand(*parms)) {
        dprintfx(D_ALWAYS, 0, "Error found processing Start command\n");
        code = -6;
    } else if (sched != Scheduler::API) {
        dprintfx(D_ALWAYS, 0, "Internal scheduler on, can't start job.\n");
        code = kStartNoApiScheduler;
    } else if (!requester_is_administrator()) {
        // The requester is the connection's authenticated user; nobody is no administrator.
        dprintfx(D_ALWAYS, 0, "%s not an adminstrator, job start command rejected.\n",
                 user_name.empty() ? "(unknown)" : user_name.c_str());
        code = kStartNotAdministrator;
    }
    Ref<cmStep> held;
    cmStep* step = nullptr;
    if (code == 0) {
        dprintfx(D_START, 0, "Received Start Command for step %s\n", parms->step_id.c_str());
        string key(parms->step_id);
        ProcessView* view = ProcessView::current();
        held = Ref<cmStep>::adopt(view ? view->steps().find_r(&key) : nullptr, fn);
        step = held.get();
        if (step == nullptr) {
            dprintfx(D_ALWAYS, 0, "Step %s not found by Start command.\n", parms->step_id.c_str());
            code = -5;
        }
    }
    if (step != nullptr) {
        // The lock order is the queues, then the step, then one machine at a time inside the
        // helpers. The step was looked up before these locks were taken, so its state may only be
        // judged after this point.
        UpdateQueuesGuard q("StartCommand::do_command", "StartCommand::do_command");
        StepWriteGuard sg(step, fn, __LINE__);
        // An idle step must also carry the queued flag, while a preempted one qualifies by its
        // state alone.
        const bool startable =
            ((step->step_flags & cmStep::QUEUED_STEP) && step->state == Step::IDLE) || step->state == Step::PREEMPTED;
        std::vector<cmMachine*> accepted;
        if (!startable) {
            dprintfx(D_ALWAYS, 0, "Step %s is not in a valid state to be started.\n", step->id.c_str());
            code = -9;
        } else if (cmstep::awaits_main_start(step)) {
            dprintfx(D_ALWAYS, 0, "Step %s is a distributed scale-across copy: only its main cluster starts it.\n",
                     step->id.c_str());
            code = -9;
        } else if (parms->node_machines.size() == 0) {
            // Nothing to place the step on: refused before the start reads the first entry.
            dprintfx(D_ALWAYS, 0, "No machine named for step %s.\n", step->id.c_str());
            code = -10;
        }
        for (int i = 0; code == 0 && i < parms->node_machines.size(); ++i) {
            // The registry keeps the machine; the accepted list borrows it.
            Ref<cmMachine> m = cmMachine::hold(parms->node_machines[i], fn);
            if (!m) {
                dprintfx(D_ALWAYS, 0, "Cannot find machine %s.\n", parms->node_machines[i].c_str());
                code = -10;
            } else {
                // Machines are appended in the order of the request, repeated names included. The
                // later stages depend on this, because an entry's position tells which task and
                // node instance it belongs to.
                code = check_mach(step, m.get(), accepted);
            }
        }
        StartUsages usages;
        // The request's form is chosen by what it fills in. Windows come first, so adapters sent
        // along with them are not read. With neither, the empty usage list makes start_step_ext2
        // work out the network itself. Only the adapter form goes through verifyUsage and its
        // layout checks.
        if (code == 0 && parms->windows.size() > 0) {
            code = convert_usages(*parms, usages);
            if (code == 0) code = start_step_ext2(step, accepted, usages);
        } else if (code == 0 && parms->adapters.size() > 0) {
            code = verifyUsage(step, accepted, parms->adapters, parms->protocols, parms->usages);
            unsigned long long network_id = 0;
            if (code == 0)
                code = start_pick_network_id(step, accepted, parms->adapters, parms->protocols, parms->usages,
                                             &network_id);
            if (code == 0) {
                Vector<QxNetworkUsage*> built(0, 5);
                cmStep::buildNetworkUsage(step, built, network_id);
                // The builder returns bare pointers; wrapping them here gives them an owner, so
                // they are freed if the start is refused.
                for (int i = 0; i < built.size(); ++i) usages.emplace_back(built[i]);
                code = start_step_ext2(step, accepted, usages);
            }
        } else if (code == 0) {
            code = start_step_ext2(step, accepted, usages);
        }
        // Usages the step did not take go here.
        usages.clear();
        // The step lock must be released before the reference, which may be the last thing keeping
        // the step, and the lock inside it, alive. The queues stay locked until the end of the
        // block.
        sg.unlock();
        held.reset();
    }
    // Sent outside the block that holds the queue lock, so a slow requester does not hold up the
    // queues.
    if (answer(code) == 0) dprintfx(D_ALWAYS, 0, "Error sending ack for Start command.\n");
}

// Tests run from availability through class and requirements to starters, and the first failure
// decides the code: -10 for an unavailable or full machine, -11 for the class, -12 for
// requirements. Only a machine that passes is appended. The counts are read but not raised, since
// booking follows when the step becomes Pending.
int StartCommand::check_mach(cmStep* step, cmMachine* m, std::vector<cmMachine*>& accepted) {
    static const char* const fn = "int StartCommand::check_mach(cmStep*, cmMachine*, Vector<cmMachine*>*)";
    holds::queues_and_step(step, fn);
    MachineWriteGuard g(m, fn);
    const char* name = m->name().c_str();
    if (!m->flagSet(cmMachine::ON_SERVERPATH)) {
        dprintfx(D_ALWAYS, 0, "Machine %s not available.\n", name);
        return -10;
    }
    const char* cls = step->class_rec ? step->class_rec->className() : "";
    // A step without a class record leaves r null and is refused just below. The data staging test
    // further down relies on this when it uses class_rec without a check.
    RunClassRec* r = step->class_rec ? m->get_runclass(step->class_rec) : nullptr;
    if (r == nullptr || r->max_initiators <= 0) {
        dprintfx(D_ALWAYS, 0, "Run class %s not found on machine %s.\n", cls, name);
        return -11;
    }
    // With a maximum of 2, a count of 1 leaves one initiator and a count of 2 refuses the machine.
    if (r->count.getReal() >= r->max_initiators) {
        dprintfx(D_ALWAYS, 0, "count %d max_count %d.\n", r->count.getReal(), r->max_initiators);
        dprintfx(D_ALWAYS, 0, "Initiator for class %s not available on machine %s.\n", cls, name);
        return -11;
    }
    dprintfx(D_START, 0, "machine:%s class: %s starter_inuse=%d\n", name, cls, r->count.getReal());
    UiLink<Node>* nc = nullptr;
    Node* first = step->nodes.next(nc);
    // Requirements are skipped when the step has a host list or its first node states none.
    // Otherwise this machine must meet the requirements of each node, not only of the one it will
    // be dealt to.
    if (step->host_list.size() == 0 && first != nullptr && first->requirements.length() > 0) {
        nc = nullptr;
        for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
            const string text = string("REQUIREMENTS = ") + n->requirements;
            Expr* e = scan(text.c_str());
            int value = 0;
            // Text that does not parse counts as not met, the same as an evaluation that fails or
            // yields 0.
            const int rc = e ? m->evaluateRequirements(e, &value) : -1;
            free_expr(e);
            if (rc != 0 || value <= 0) {
                dprintfx(D_ALWAYS, 0, "Requirements not met on machine %s.\n", name);
                return -12;
            }
        }
    }
    // Data staging and ordinary starters have separate limits. With 3 ordinary and 2 staging
    // starters in use, an ordinary step is measured as 3 against max_starters and a staging step
    // as 2 against dstg_max_starters. A class entry without a record counts as ordinary.
    int ordinary = 0, dstg = 0;
    for (RunClassRec* c = m->run_classes.path.locate_first(); c; c = m->run_classes.path.locate_next())
        (c->class_rec && c->class_rec->isDataStage() ? dstg : ordinary) += c->count.getReal();
    if (step->class_rec->isDataStage()) {
        if (dstg >= m->dstg_max_starters) {
            dprintfx(D_ALWAYS, 0, "Machine %s busy: total_dstg_starters_inuse=%d dstg_max_starters=%d\n", name, dstg,
                     m->dstg_max_starters);
            return -10;
        }
    } else if (ordinary >= m->max_starters) {
        dprintfx(D_ALWAYS, 0, "Machine %s busy: total_starters_inuse=%d max_starters=%d\n", name, ordinary,
                 m->max_starters);
        return -10;
    }
    accepted.push_back(m);
    return 0;
}

// Checks the adapter form from the outside in: the number of entries, their layout over the
// instances, the devices on each machine, then the protocols and subsystems. The devices form one
// flat list that is cut into equal windows per task, so the entry count must be right before the
// later index arithmetic means anything.
int StartCommand::verifyUsage(cmStep* step, const std::vector<cmMachine*>& machines, const Vector<string>& devices,
                              const Vector<string>& protocols, const Vector<string>& subsystems) {
    static const char* const fn = "int StartCommand::verifyUsage()";
    const int nM = static_cast<int>(machines.size());
    int min_tasks = 0, max_tasks = 0;
    UiLink<Node>* c = nullptr;
    for (Node* n = step->nodes.next(c); n; n = step->nodes.next(c)) {
        // The bounds are in tasks because the list has one entry per task: a node of 1 to 3
        // instances with 4 tasks each accepts 4 to 12 entries.
        min_tasks += n->min_instances * start_tasks_per_instance(n);
        max_tasks += n->max_instances * start_tasks_per_instance(n);
    }
    if (nM < min_tasks || nM > max_tasks) {
        dprintfx(D_START, 0, "%s: Min tasks=%d, Machine List Size=%d, Max tasks=%d\n", fn, min_tasks, nM, max_tasks);
        return -13;
    }
    const StepVars* vars = step->stepVars();
    const int blocking = vars ? vars->blocking_kind : StepVars::BLOCKING_NONE;
    if (blocking == StepVars::BLOCKING_NONE) {
        if (const int code = check_instances(step, machines); code != 0) return code;
    } else if (blocking != StepVars::BLOCKING_PACKING) {
        const int b = std::max(1, vars->blocking_factor);
        for (int i = 0; i < nM; ++i) {
            // i - i % b is the first entry of the block. With a factor of 3, entries 3, 4 and 5
            // are each compared with entry 3; a shorter last block is accepted.
            cmMachine* group = machines[i - i % b];
            if (machines[i] != group) {
                dprintfx(D_START, 0, "%s: Found Machine %s instead of %d occurances of %s\n", fn,
                         machines[i]->name().c_str(), b, group->name().c_str());
                return -13;
            }
        }
    }
    // Each task's devices (its window of the device list) are on the machine of its entry.
    const int per_task = nM > 0 ? devices.size() / nM : 0;
    for (int t = 0; t < nM; ++t) {
        for (int j = t * per_task; j < (t + 1) * per_task; ++j) {
            if (!start_adapter_of(machines[t], devices[j]).found) {
                dprintfx(D_ALWAYS, 0, "Adapter %s could not be found for machine %s\n", devices[j].c_str(),
                         machines[t]->name().c_str());
                return -21;
            }
        }
    }
    if (protocols.size() == 0) {
        dprintfx(D_START, 0, "%s Node check OK.  No adapter resources being assigned.  Returning API_OK\n", fn);
        return 0;
    }
    const int w = nM > 0 ? devices.size() / nM : 0;
    dprintfx(D_START, 0, "%s: Protocols = %d, Machines = %d\n", fn, protocols.size(), nM);
    // Fewer devices than tasks leave no window per task to divide by.
    if (w < 1 || protocols.size() % w != 0 || subsystems.size() != protocols.size()) return -22;
    // Compares each window with the same window of the first task. With 2 windows per task, index
    // 5 is window 1 of task 2 and is held against index 1.
    for (int i = w; i < protocols.size(); ++i) {
        if (strcasecmp(protocols[i].c_str(), protocols[i % w].c_str()) != 0) {
            dprintfx(D_ALWAYS, 0, "Window %d on task %d has protocol %s but previous tasks had protocol %s.\n", i % w,
                     i / w, protocols[i].c_str(), protocols[i % w].c_str());
            return -1;
        }
    }
    static const char* const kinds[] = {"MPI", "VXTR", "MPI_VXTR", "PVM"};
    bool used[4] = {};
    string sub[4];
    // For each protocol kind the first subsystem seen is remembered, and a later window of that
    // kind must repeat it. An unknown protocol stops with -24.
    for (int i = 0; i < protocols.size(); ++i) {
        int k = 0;
        while (k < 4 && !same(protocols[i], kinds[k])) ++k;
        if (k == 4) return -24;
        if (!used[k]) {
            used[k] = true;
            sub[k] = subsystems[i];
        } else if (!(sub[k] == subsystems[i])) {
            dprintfx(D_ALWAYS, 0, "The protocol for %s communication is specified as both IP and User\n", kinds[k]);
            return -23;
        }
    }
    const int kinds_used = used[0] + used[1] + used[2] + used[3];
    // MPI and VXTR may be used together; MPI_VXTR and PVM must each be the only kind in the
    // request.
    if (used[2] && kinds_used > 1) {
        dprintfx(D_ALWAYS, 0, "MPI_VXTR cannot be specified with any other protocol\n");
        return -25;
    }
    if (used[3] && kinds_used > 1) {
        dprintfx(D_ALWAYS, 0, "PVM cannot be specified with any other protocol\n");
        return -25;
    }
    for (int k = 0; k < 4; ++k) {
        // An empty subsystem is accepted here, and the comparison with US and IP ignores case.
        if (used[k] && sub[k].length() > 0 && !same(sub[k], "US") && !same(sub[k], "IP")) {
            dprintfx(D_ALWAYS, 0, "%s is an unrecognized protocol\n", sub[k].c_str());
            return -26;
        }
    }
    dprintfx(D_ALWAYS, 0, "%s successful\n", fn);
    return 0;
}

// The fields carry other things than their names suggest: windows holds network ids, networks the
// type, usages the subsystem, task_counts the windows per instance and flags the exclusive mark.
// On an error the usages converted so far stay in out, and the caller frees them.
int StartCommand::convert_usages(const StartParms& p, StartUsages& out) {
    for (int i = 0; i < p.windows.size(); ++i) {
        // The length of windows sets the number of usages, and shorter lists are read as empty
        // text or 0. A missing type therefore ends in -48 and a missing subsystem in -26, while a
        // missing protocol is left empty.
        auto text = [](const Vector<string>& v, int i) { return i < v.size() ? v[i] : string(""); };
        auto number = [](const Vector<int>& v, int i) { return i < v.size() ? v[i] : 0; };
        const string type = text(p.networks, i);
        const string subsystem = text(p.usages, i);
        dprintfx(D_START, 0,
                 "NetworkId = %llu, NetworkType = %s, Protocol = %s, Subsystem = %s, WindowPerInstance = %d, "
                 "InstancePerTask = %d, exclusive = %d\n",
                 p.windows[i], type.c_str(), text(p.protocols, i).c_str(), subsystem.c_str(), number(p.task_counts, i),
                 number(p.instances, i), number(p.flags, i));
        auto u = std::make_unique<QxNetworkUsage>();
        if (same(type, "switch")) {
            u->network_kind = QxNetworkUsage::SWITCH;
            u->network_id = p.windows[i];
        } else if (same(type, "multilink") || same(type, "ethernet")) {
            u->network_kind = same(type, "multilink") ? QxNetworkUsage::MULTILINK : QxNetworkUsage::IP;
            // The id sent for these two types is dropped, so they also escape the later lookup in
            // the cluster's network list.
            u->network_id = QxNetworkUsage::NO_NETWORK;
        } else {
            return -48;
        }
        if (same(subsystem, "ip"))
            u->ip_only = 1;
        else if (same(subsystem, "us"))
            u->ip_only = 0;
        else
            return -26;
        u->protocol = text(p.protocols, i);
        u->windows_per_instance = static_cast<uint16_t>(number(p.task_counts, i));
        u->instances = static_cast<uint16_t>(number(p.instances, i));
        u->spare = 0;
        u->exclusive = number(p.flags, i) != 0 ? 1 : 0;
        u->requirement_index = i;
        dprintfx(D_START, 0, "convert No.[%d] QX_NETWORK_USAGE into QxNetworkUsage object:\n%s\n\n", i,
                 u->to_string().c_str());
        out.push_back(std::move(u));
    }
    return 0;
}

// The outcome depends on the number of usages (g) and of adapter requests (r). When both are
// present the counts must agree and the switch networks must be known. Only without usages is a
// network picked, and then only for a step that has requests or is parallel; otherwise network_id
// is left untouched.
int StartCommand::verifyNetworkUsage(cmStep* step, const std::vector<cmMachine*>& machines, const StartUsages& usages,
                                     unsigned long long& network_id) {
    QX_REQUIRE_WRITE(step->stepLock(), __PRETTY_FUNCTION__);
    const int g = static_cast<int>(usages.size());
    const int r = step->adapter_reqs.size();
    Vector<unsigned long long> fabrics(0, 5);
    if (QxCluster* c = QxCluster::thisCluster()) c->get_networkid_list_copy(fabrics);
    const bool parallel = step->mode == Step::PARALLEL;
    if (g > 0 && r > 0) {
        if (g != r) {
            dprintfx(D_NETWORK, 0, "rc = %d, Input network usages are not sufficient. has %d, requires %d\n", -45, g,
                     r);
            return -45;
        }
        for (const auto& u : usages) {
            // Usages that are not on a switch, and those with id 0, name no particular network and
            // are not looked up.
            if (u->network_kind != QxNetworkUsage::SWITCH || u->network_id == 0) continue;
            bool listed = false;
            for (int i = 0; i < fabrics.size() && !listed; ++i) listed = fabrics[i] == u->network_id;
            if (!listed) {
                dprintfx(D_NETWORK, 0, "rc = %d. Do not find required fabric %llu in this cluster.\n", -47,
                         u->network_id);
                return -47;
            }
        }
        return 0;
    }
    if (r == 0 && g > 0 && parallel) {
        // A parallel step without adapter requests runs over IP: one usage, and an IP one.
        if (g != 1) {
            dprintfx(D_NETWORK, 0,
                     "rc = %d, Input network usages are not sufficient: has %d, requires 1 for implicit parallel IP.\n",
                     -45, g);
            return -45;
        }
        if (usages[0]->ip_only != 1) {
            dprintfx(D_NETWORK, 0, "rc = %d, Input network usages for implicit parallel IP are not correct.\n", -46);
            return -46;
        }
        return 0;
    }
    // Usages left at this point belong to a step that is not parallel and has no adapter requests;
    // they pass without further checks.
    if (g > 0 || (r == 0 && !parallel)) return 0;
    return start_auto_pick(step, machines, fabrics, &network_id);
}

// The refusals come before the step is changed for good. Once its usages are handed over, the
// placement has no failing path, so a check that can refuse belongs above that point.
int StartCommand::start_step_ext2(cmStep* step, const std::vector<cmMachine*>& machines, StartUsages& usages) {
    static const char* const fn = "int StartCommand::start_step_ext2(cmStep*, Vector<cmMachine*>*, Vector<QxNetworkUsage*>&)";
    dprintfx(D_START, 0, "%s: %s\n", fn, step->id.c_str());
    dprintfx(D_START, 0, "network usage size is %d\n", static_cast<int>(usages.size()));
    for (size_t i = 0; i < machines.size(); ++i)
        dprintfx(D_START, 0, "mach_list[%d] = %s\n", static_cast<int>(i), machines[i]->name().c_str());
    // A preempted step resumes without the named machines or the usages; those usages are freed by
    // the caller.
    if (step->state == Step::PREEMPTED) return reassign_step(step);
    if (step->nodes.size() == 0) {
        // Nothing would run: not answered as a start.
        dprintfx(D_ALWAYS, 0, "Step %s has no nodes to start.\n", step->id.c_str());
        return -9;
    }
    unsigned long long network_id = 0;
    if (const int code = verifyNetworkUsage(step, machines, usages, network_id); code != 0) return code;
    if (usages.empty()) {
        Vector<QxNetworkUsage*> built(0, 5);
        cmStep::buildNetworkUsage(step, built, network_id);
        for (int i = 0; i < built.size(); ++i) usages.emplace_back(built[i]);
    }
    // The step owns its usages from here on; it gives them up when it leaves its machines.
    for (auto& u : usages) step->network_usages.insert_last(u.release());
    // Ownership was released above, so only empty holders remain and the caller's own clear frees
    // nothing the step now uses.
    usages.clear();
    // Windows already booked (an earlier placement) are not taken twice.
    const bool book = !step->adapter_windows_booked;
    bool booked = false;
    size_t k = 0;
    UiLink<Node>* c = nullptr;
    for (Node* n = step->nodes.next(c); n && k < machines.size(); n = step->nodes.next(c)) {
        // Each instance gets one usage record, not one per task. For A, A, A, A, B, B with a
        // 4-task node before a 2-task node, one instance each, A is recorded at entry 0 and B at
        // entry 4.
        const int t = start_tasks_per_instance(n);
        for (int inst = 0; inst < n->max_instances && k < machines.size(); ++inst, k += t) {
            cmMachine* m = machines[k];
            n->machines.append(new NodeMachineUsage(m->name(), 1));
            step->machine_names.insert(m->name());
            dprintfx(D_START, 0, "mach_list[%d] = %s added to node\n", static_cast<int>(k), m->name().c_str());
            // A machine whose startd has not reported since a restart books
            // the step's windows when it does.
            MachineWriteGuard g(m, fn);
            // The call stands left of the || on purpose: with booked first, a machine after the
            // first success would be skipped and its windows never taken.
            if (book && m->flagSet(cmMachine::RECOVERY_ACCOUNTED)) booked = start_book_windows(step, m, t) || booked;
        }
    }
    // The flag is set only if some windows were really taken, and an earlier booking keeps its
    // flag.
    if (book) step->adapter_windows_booked = booked;
    // The counts and resources are booked by the queues when the step becomes Pending.
    ProcessView::current()->startStep(step);
    dprintfx(D_START, 0, "Started step %s\n", step->id.c_str());
    return 0;
}

int StartCommand::reassign_step(cmStep* step) {
    static const char* const fn = "int StartCommand::reassign_step(cmStep*)";
    ProcessView* p = ProcessView::current();
    // The lookup only proves that the step is in the system preempted queue; a step preempted
    // otherwise is answered with -5 and left unchanged.
    Ref<cmStep> queued = Ref<cmStep>::adopt(p ? p->systemPreempted().find_r(step) : nullptr, fn);
    if (!queued) {
        dprintfx(D_ALWAYS, 0,
                 " could not find step %s on system preempted steps queue. Request to restart step will be ignored\n",
                 step->id.c_str());
        return -5;
    }
    // This drops only the lookup's reference. The one held by do_command keeps the step alive
    // through the resume.
    queued.reset();
    // The resume gives the preempted initiators back, books the step's
    // counts on its machines again, sends the resume order to its schedd
    // and files it Resume Pending.
    step->resume();
    step->preemption_initiator = string();
    return 0;
}
