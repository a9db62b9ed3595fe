// cmMachine daemon reports: the startd's machine report, the heartbeat, and the schedd's life on the machine.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/base/Services.h"
#include "cm/machines/cmMachine.h"
#include "cm/machines/BookedWindows.h"
#include "cm/machines/DrainMarks.h"
#include "cm/machines/PlacedSteps.h"
#include "cm/machines/cmMachineGroup.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "config/Stanza.h"
#include "job/machine/MachineGroup.h"
#include "job/step/Step.h"
#include "log/Log.h"
#include "stream/QxStream.h"
#include "stream/TransAction.h"
#include "stream/TransactionNumbers.h"
#include "thread/LockGuard.h"

namespace {
// Applies daemon reports to a machine record and settles what follows from them. A startd report
// goes through startdInfo: the shared group instance first, then the machine's own fields, then
// status, load, recovery steps and resource totals. A schedd's word goes through scheddInfo or
// schedd_up, which end in schedd_reset or schedd_down when the reported state and the SCHEDD_UP
// flag disagree. Both daemons write to one record, so each path keeps the other's values. Locks
// are taken in the order update queues, then machine, and a path that already holds the machine's
// lock gives it up and checks again.
const char* const kStartdInfoFn = "int cmMachine::startdInfo(QxStream&)";

// What a switch adapter looked like before the report.
struct AdapterState {
    QxSwitchAdapter* adapter;
    int windows;
    float connectivity;
};

// The share of an adapter's connectivity entries that are up, so 3 of 4 gives 0.75. An adapter
// with no entries gives 0, which also avoids dividing by zero.
float connectivityOf(const QxSwitchAdapter* a) {
    if (a->connectivityCount() == 0) return 0;
    int up = 0;
    for (int i = 0; i < a->connectivityCount(); ++i) up += a->isConnected(i) ? 1 : 0;
    return static_cast<float>(up) / static_cast<float>(a->connectivityCount());
}

// Keeps raw adapter pointers. Decoding a report may change the machine's adapter list, so
// startdInfo passes each pointer to stillListed before it looks at the adapter again.
std::vector<AdapterState> adapterStates(cmMachine& m) {
    std::vector<AdapterState> out;
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = m.adapters.next(c); a; a = m.adapters.next(c))
        if (auto* s = dynamic_cast<QxSwitchAdapter*>(a)) out.push_back({s, s->total_windows, connectivityOf(s)});
    return out;
}

// Compares addresses and does not touch what the pointer refers to, so it can be asked about an
// adapter that may be gone.
bool stillListed(cmMachine& m, QxSwitchAdapter* a) {
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* x = m.adapters.next(c); x; x = m.adapters.next(c))
        if (x == a) return true;
    return false;
}

// When no transaction can be made for the number, nothing is queued and the caller is not told.
void queueOrder(cmMachine& m, DaemonKind d, int number) {
    Ref<OutboundTransAction> t = Services::current().orders->make_transaction(number, &m, "cmMachine queue order");
    if (t) m.queueTransaction(d, t.get());
}

// The schedd's state and queue counts of a machine record.
void copy_schedd_counts(QxMachine& to, const QxMachine& from) {
    to.schedd_state = from.schedd_state;
    to.schedd_running = from.schedd_running;
    to.schedd_pending = from.schedd_pending;
    to.schedd_starting = from.schedd_starting;
    to.schedd_idle = from.schedd_idle;
    to.schedd_unexpanded = from.schedd_unexpanded;
    to.schedd_held = from.schedd_held;
    to.schedd_removed = from.schedd_removed;
    to.schedd_remove_pending = from.schedd_remove_pending;
    to.schedd_completed = from.schedd_completed;
    to.total_jobs = from.total_jobs;
}
}  // namespace

// ---- startd reports -----------------------------------------------------------------------

QxMachineGroup* cmMachine::machineGroupOfInstances() {
    if (!qx_machine_group) {
        StanzaRef st = QxConfig::find_stanza(name().c_str(), static_cast<int>(StanzaKind::Machine),
                                             "QxMachineGroup* cmMachine::machineGroupOfInstances()");
        string group = st && !st->machine_group().empty() ? st->machine_group() : string("default");
        qx_machine_group = QxMachineGroup::add_machine_group(group);
    }
    return qx_machine_group;
}

// Decodes into a copy of the machine's present instance, then either keeps the present one, when
// the two are similar, or moves the machine to an instance shared with or added to the group.
// Returns 0 when there is no group or the decode fails, and the machine then stays where it was.
int cmMachine::receive_machine_group_instance(QxStream& s) {
    static const char* const fn = "int cmMachine::receive_machine_group_instance(QxStream&)";
    WriteGuard il(instance_lock, fn);
    QxMachineGroup* group = machineGroupOfInstances();
    if (!group) {
        // Reached from a report: refused, the process stays up.
        dprintfx(D_ALWAYS, 0, "Machine %s has a NULL machine group.\n", name().c_str());
        return 0;
    }
    // Released after the instance the machine had: the shared one it joins
    // (when it was not added).
    Ref<QxMachineGroupInstance> similar;
    QxMachineGroupInstance* cur = machine_group_instance;
    // Keeps the present instance alive to the end of the method, because its name is still read
    // after the machine has left it.
    Ref<QxMachineGroupInstance> held_cur(cur, fn);
    // Starting from a copy lets other machines that share the present instance go on reading it
    // unchanged while the report is decoded.
    Ref<QxMachineGroupInstance> fresh = cur ? Ref<QxMachineGroupInstance>::adopt(cur->copy(fn), fn)
                                            : Ref<QxMachineGroupInstance>(new QxMachineGroupInstance, fn);
    s.decode();
    const int rc = fresh->route(s);
    if (!rc) {
        dprintfx(D_ALWAYS, 0, "Cannot receive QxMachineGroupInstance update info from startd at %s\n",
                 name().c_str());
        fresh.reset();
    } else {
        // Swap is kept per machine while an instance can be shared by several, so a positive
        // amount moves to the machine and the instance is left with -1. The machine's lock is
        // taken inside instance_lock here, so code holding the machine's lock must not call this
        // method.
        if (fresh->swap > 0) {
            WriteGuard ml(lock(), fn);
            swap_space = fresh->swap;
            fresh->swap = -1;
        }
        // Stays false for a machine that has no instance yet, which sends it on to join or add
        // one.
        bool stays = false;
        if (cur) {
            ReadGuard cl(cur->lock(), fn);
            stays = similar_machine_group_instance(*cur, *fresh);
        }
        if (stays) {
            fresh.reset();
        } else {
            if (cur) {
                dprintfx(D_QUEUES | 0x10000, 0, "%s: removing machine %s from cur_mgi %s.\n", fn, name().c_str(),
                         cur->name.c_str());
                // The pointer is cleared before the machine leaves, and the last machine to leave
                // takes the instance out of the group, so no empty instance stays listed.
                machine_group_instance = nullptr;
                cur->remove(this);
                if (cur->size() == 0) group->delete_machine_group_instance(cur->name);
            }
            bool added = false;
            similar = Ref<QxMachineGroupInstance>::adopt(
                group->share_or_add_machine_group_instance(fresh.get(), added), fn);
            if (added) {
                dprintfx(D_QUEUES | 0x10000, 0, "%s: adding machine %s to new_mgi %s.\n", fn, name().c_str(),
                         fresh->name.c_str());
            } else {
                dprintfx(D_QUEUES | 0x10000, 0, "%s: adding machine %s to similar_mgi %s.\n", fn, name().c_str(),
                         similar->name.c_str());
            }
            fresh.reset();
            machine_group_instance = similar.get();
            similar->add(this);
            // An added instance keeps the reference as the machine's own.
            if (added) similar.release();
        }
    }
    return rc;
}

// The leaving half of receive_machine_group_instance, under the same instance_lock so that the two
// cannot interleave. Does nothing for a machine that has no instance or whose group was never
// looked up.
void cmMachine::leaveMachineGroupInstance() {
    WriteGuard il(instance_lock, "void cmMachine::leaveMachineGroupInstance()");
    QxMachineGroupInstance* cur = machine_group_instance;
    if (!cur || !qx_machine_group) return;
    machine_group_instance = nullptr;
    cur->remove(this);
    if (cur->size() == 0) qx_machine_group->delete_machine_group_instance(cur->name);
}

// Takes the machine's write lock itself, so the caller must not hold it. Steps that need other
// locks are collected under the lock and run after it is released: the deferred rebuilds, the
// questions about unlisted steps and the grouping for the backfill scheduler. Returns the result
// of the decode, 0 on failure.
int cmMachine::startdInfo(QxStream& s) {
    QX_REQUIRE_NOT_HELD(kRankMachine, kStartdInfoFn);
    dprintfx(D_QUEUES, D2_TRANSACTION, "STARTD update for \"%s\"\n", name().c_str());
    ProcessView* p = ProcessView::current();
    // The machine list stays read-locked while the report is handled. Without a process view the
    // guard is given the machine's own lock merely to have something to hold, and that must be let
    // go at once, since the write locks taken below would wait on it.
    ReadGuard sp(p ? p->machines().lock : lock(), kStartdInfoFn);
    if (!p) sp.unlock();
    // The instance comes first in the stream, so when it cannot be read there is no position from
    // which to decode the machine, and the report ends here.
    if (!receive_machine_group_instance(s)) return 0;
    int rc = 0;
    std::vector<PlacedStepRef> unlisted;
    {
        WriteGuard ml(lock(), kStartdInfoFn);
        if (machine_group) {
            cmMachineGroup::Guard gl(*machine_group, kStartdInfoFn, true);
            machine_group->setPending(this);
        }
        // VERIFY_STARTD is cleared as the order is queued, so one request leads to one order.
        // VERIFY_SENT then makes a successfully decoded report run check_initiators.
        if (!flagSet(STARTD_AVAIL) && flagSet(VERIFY_STARTD)) {
            queueOrder(*this, DaemonKind::Startd, kVerifyJobs);
            setFlag(VERIFY_SENT);
            clearFlag(VERIFY_STARTD);
        }
        // Must be taken before route, which overwrites the window counts and connectivity in
        // place.
        std::vector<AdapterState> before = adapterStates(*this);
        const int smt_before = smt_state;
        s.decode();
        // The flag word is the negotiator's own, the schedd's state and
        // queue counts the schedd's; a startd's report carries neither (its
        // schedd state, always 0, made a schedd that was down or drained
        // look available and be taken for up at its next word).
        const int own_flags = flags;
        QxMachine schedd_counts;
        copy_schedd_counts(schedd_counts, *this);
        DrainMarks drains;
        drains.take(*this);
        BookedWindows windows;
        windows.take(*this);
        // Decodes straight into this machine. A failed decode may have overwritten part of it, so
        // the values saved above are put back whatever rc is.
        rc = route(s);
        flags = own_flags;
        drains.put_back(*this);
        windows.put_back(*this);
        copy_schedd_counts(*this, schedd_counts);
        if (rc) {
            takeReportedUse();
            compareReportedSteps(unlisted);
        }
        if (!rc) {
            dprintfx(D_ALWAYS, 0, "Cannot receive machine update info from startd at %s\n", name().c_str());
        } else {
            last_update = static_cast<int>(time(nullptr));
            if (evalMachineStatus() != NO_CHANGE) Services::current().scheduling->inform_changes(this);
            int changed = 0;
            if (!flagSet(STARTD_AVAIL)) {
                setFlag(STARTD_AVAIL);
                down_count = 0;
                // A startd that has just become available starts from its reported load, with no
                // adjustments left over from before it went down.
                loadavg_estimate = static_cast<float>(load_average());
                loadavg_adjustments = 0;
                dprintfx(D_ALWAYS, 0, "Marking startd available in machine object for %s\n", name().c_str());
                changed = 1;
            }
            // A configuration time of 0 identifies no configuration. Setting the seen values to -1
            // makes the comparison below fail (0 against -1), so such a startd is treated as newly
            // configured on every report.
            if (startd_configtime() == 0) {
                startd_config_seen = -1;
                startd_config_usec_seen = -1;
            }
            int config_changed = 0;
            // Seconds and microseconds must both match for the configuration to count as the same.
            // In that case only the adapters are compared, and the first difference is enough,
            // because inform_changes is told about the machine and not about one adapter.
            if (startd_configtime() == startd_config_seen && startd_microsec_time() == startd_config_usec_seen) {
                for (const AdapterState& a : before) {
                    if (!stillListed(*this, a.adapter)) continue;
                    if (a.adapter->total_windows != a.windows) {
                        dprintfx(D_NEGOTIATE, 0, "%s: Adapter window count of %s on %s has changed from %d to %d\n",
                                 kStartdInfoFn, a.adapter->name.c_str(), name().c_str(), a.windows,
                                 a.adapter->total_windows);
                        Services::current().scheduling->inform_changes(this);
                        break;
                    }
                    // Exact comparison of floats works here because both values come from the same
                    // division: 3 of 4 gives the same 0.75 before and after.
                    if (connectivityOf(a.adapter) != a.connectivity) {
                        dprintfx(D_NEGOTIATE, 0,
                                 "%s: Adapter window connectivity of %s on %s has changed from %f to %f\n",
                                 kStartdInfoFn, a.adapter->name.c_str(), name().c_str(),
                                 static_cast<double>(a.connectivity), static_cast<double>(connectivityOf(a.adapter)));
                        Services::current().scheduling->inform_changes(this);
                        break;
                    }
                }
            } else {
                startd_config_seen = startd_configtime();
                startd_config_usec_seen = startd_microsec_time();
                // The initiators are set up again only for a new configuration; otherwise they
                // keep what they had.
                set_initiators();
                Services::current().scheduling->inform_changes(this);
                config_changed = 1;
            }
            if (flagSet(NOT_VERIFIED) || flagSet(VERIFY_SENT)) check_initiators();
            if (update_from_context(config_changed) == 1) {
                clearRunClassScanMarks();
                changed = 1;
            }
            update_serverpath();
            // Asks for a negotiation cycle when the startd became available or its figures moved
            // enough. The event itself is posted only when a process view exists and its maximum
            // cycle delay is above 0.
            if (changed == 1 && !flagSet(SERVERPATH_CHANGE)) {
                dprintfx(D_NEGOTIATE, 0, "StartdInfoInboundTx::do_command requests NEGOTIATOR CYCLE\n");
                if (p && p->maxCycleDelay() > 0) p->postNegotiatorEvent();
            }
            // Done on the first report that decodes, since the CPU count is not known to be
            // current before it. The flag stops later reports from charging the recovered steps
            // and adding the processors a second time.
            if (!flagSet(RECOVERY_ACCOUNTED)) {
                accountRecoverySteps();
                setFlag(RECOVERY_ACCOUNTED);
                Services::current().process->add_processors(get_cpus(), this);
            }
        }
        // The totals for ALL come first because applyConsumableLimits caps the CPUs by the
        // consumable_cpus_initial set there. Both run even when the decode failed.
        applyConsumableCpusAll();
        applyConsumableLimits();
        if (smt_state != smt_before) {
            dprintfx(D_QUEUES, 0, "smt status was changed on %s\n", name().c_str());
            Services::current().scheduling->inform_changes(this);
        }
    }
    // Comes after the machine's lock is released, because the rebuilds deferred by
    // accountRecoverySteps look steps up.
    if (PlacedSteps* steps = PlacedSteps::current()) steps->runDeferredRebuilds();
    sp.unlock();
    askAboutUnlisted(unlisted);
    if (p && p->backfillScheduler()) Services::current().scheduling->group_machine(this);
    return rc;
}

// Empties the list of recovered steps whose use has not been charged yet, taking each step's CPUs
// from the managers this machine has and booking its adapter windows. The machine's lock must be
// held throughout.
void cmMachine::accountRecoverySteps() {
    QX_REQUIRE_READ(lock(), "void cmMachine::accountRecoverySteps()");
    const char* fn = "void cmMachine::accountRecoverySteps()";
    cmCpuManager* cpus = cmCpuMgr();
    cmMcmManager* mcms = cmMcmMgr();
    cmPCoreManager* cores = cmPCoreMgr();
    PlacedSteps* placed = PlacedSteps::current();
    while (Ref<Step> held = unaccounted_recovery_steps_list.take_first()) {
        Step* s = held.get();
        cmStep* step = placed ? placed->of(s) : nullptr;
        const PCoreRequest req = PCoreRequest::of(*s);
        UiLink<Node>* nc = nullptr;
        for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) {
            UiLink<NodeMachineUsage>* uc = nullptr;
            for (NodeMachineUsage* u = n->machines.next(uc); u; u = n->machines.next(uc)) {
                // A step's node can have usages on several machines. Only the one named after this
                // machine is charged, and the break below then goes on to the next node.
                if (u->machine_name != name()) continue;
                for (CpuUsage* cu : u->cpuUsages()) {
                    if (cpus) cpus->decreaseRealResources(cu);
                    if (mcms) mcms->decreaseRealResources(cu);
                    if (cores) cores->decreaseRealResources(cu, req);
                }
                QxClusterConfig* cfg = QxConfig::this_cluster;
                // A preempted step has its windows booked here only when the cluster's preemption
                // support is 3; a step in another state has them booked regardless.
                const bool keeps_windows = s->state != Step::PREEMPTED || (cfg && cfg->preemption_support() == 3);
                if (step && keeps_windows)
                    placed->bookWindowsOn(step, this, static_cast<int>(std::min<int64_t>(int64_t{n->totalTasks()} * u->count(), INT_MAX)));
                break;
            }
        }
        // The windows a preempted or preempting step gives or takes here,
        // rebuilt once the machine's lock is given up (they look steps up).
        if (step) placed->deferMachineRebuild(step, this);
        // The same step may also be parked on the preemption list. It is taken off there too, so
        // that it is not left behind once accounted for.
        if (Ref<Step> parked = preemption_recovery_steps_list.take(s)) {
            dprintfx(D_QUEUES, 0, "Removing step %s from preemption_recovery_steps_list.\n", s->id.c_str());
            parked.reset(fn);
        }
        dprintfx(D_QUEUES, 0, "Removing step %s from unaccounted_recovery_steps_list.\n", s->id.c_str());
        held.reset(fn);
    }
    releaseRecoveryLists();
}

// The step list has to be refilled before the resources are visited, because setReported is handed
// a test that reads it through startdListed.
void cmMachine::takeReportedUse() {
    QX_REQUIRE_READ(lock(), "void cmMachine::takeReportedUse()");
    // The report's amounts cover the steps it lists; what the negotiator
    // booked for other steps (just dispatched, not yet running there)
    // still counts on top.
    const Vector<string>& listed = step_list();
    // A machine gone idle gives the list's storage back rather than keep it
    // among the pages of the jobs that have left.
    if (listed.size() == 0)
        std::vector<string>().swap(startd_steps);
    else
        startd_steps.clear();
    for (int i = 0; i < listed.size(); ++i) startd_steps.push_back(listed[i]);
    auto runs = [this](const string& id) { return startdListed(id); };
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = resources.getFirstResource(c); r; r = resources.getNextResource(c))
        r->setReported(r->uses().empty() ? r->used : r->reportedAmount(), runs);
}

bool cmMachine::startdListed(const string& step_id) const {
    for (const string& s : startd_steps)
        if (s == step_id) return true;
    return false;
}

// Applies when ConsumableCpus was configured with the word ALL: the total follows the CPU count
// the startd reports, up or down. With a total of 8 and 16 CPUs reported, the total and
// consumable_cpus_initial both become 16.
void cmMachine::applyConsumableCpusAll() {
    QX_REQUIRE_READ(lock(), "void cmMachine::applyConsumableCpusAll()");
    QxResource* r = resources.find("ConsumableCpus");
    if (r == nullptr || !r->all_cpus || !isConsumableCpusEnabled()) return;
    const int n = get_cpus();
    dprintfx(D_QUEUES, 0,
             "RQM(startdInfo): The ALL reserved word was specified. Setting initial resource value for ConsumableCpus to %d.\n",
             n);
    dprintfx(D_QUEUES, 0, "RQM(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
             static_cast<int>(r->total), n);
    if (r->total != n) Services::current().scheduling->inform_changes(this);
    r->total = n;
    r->recompute();
    consumable_cpus_initial = n;
}

// Lowers configured totals to what the machine really has. Enforcement must be on for the cluster
// and the machine, and each resource must be both listed in RQM_ENFORCE and enabled on the
// machine. Memory totals are only ever lowered here, while the CPU total can also rise again.
void cmMachine::applyConsumableLimits() {
    QX_REQUIRE_READ(lock(), "void cmMachine::applyConsumableLimits()");
    if (!cluster_enforces_resources() || !enforceResources()) return;
    QxClusterConfig* c = QxConfig::this_cluster;
    if (!c) return;
    const std::vector<string>& kinds = c->snapshot()->get_list("RQM_ENFORCE");
    auto enforces = [&](const char* k) {
        for (const string& s : kinds)
            if (strcasecmpx(s.c_str(), k) == 0) return true;
        return false;
    };
    if (enforces("ConsumableCpus") && enforceCpu())
        if (QxResource* r = resources.find("ConsumableCpus")) {
            // The initial value is the ceiling and the report the actual supply. With 16
            // initially, a report of 12 CPUs sets the total to 12, and a later report of 32 brings
            // it back to 16 and no further.
            const int f = std::min(get_cpus(), consumable_cpus_initial);
            if (r->total != f) {
                dprintfx(D_QUEUES, 0,
                         "RQM(startdInfo): ConsumableCpus current value %d is different with the actual available value Startd reported. Resetting to %d.\n",
                         static_cast<int>(r->total), f);
                Services::current().scheduling->inform_changes(this);
                r->total = f;
            }
        }
    if (enforces("ConsumableMemory") && enforceMemory())
        if (QxResource* r = resources.find("ConsumableMemory")) {
            const bool large = c->snapshot()->get_bool("RQM_MEMORY_LARGE_PAGES");
            // When large pages count as memory the limit is the total including them, otherwise it
            // is the ordinary real memory alone.
            const int64_t limit = large ? get_total_real_memory() : get_real_memory();
            if (r->total > limit) {
                dprintfx(D_QUEUES, 0,
                         "RQM(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. Resetting to %lld.\n",
                         static_cast<long long>(r->total), static_cast<long long>(limit));
                r->total = limit;
            }
        }
    if (enforces("ConsumableVirtualMemory") && enforceVMemory())
        if (QxResource* r = resources.find("ConsumableVirtualMemory")) {
            int64_t limit = get_total_real_memory();
            if (get_swap_space() <= 0) {
                dprintfx(D_QUEUES, 0, "RQM(startdInfo): total real memory+large page(%lld)\n",
                         static_cast<long long>(limit));
            } else {
                // Swap is divided by 1024 to bring it to the unit of the memory figures: 8192 of
                // memory and 2097152 of swap give 8192 + 2048 = 10240. With no positive swap
                // figure, memory alone is the limit.
                limit += get_swap_space() / 1024;
                dprintfx(D_QUEUES, 0, "RQM(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                         static_cast<long long>(get_total_real_memory()), static_cast<long long>(get_swap_space()));
            }
            dprintfx(D_QUEUES, 0, "RQM(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                     static_cast<long long>(r->total), static_cast<long long>(limit));
            if (r->total > limit) {
                dprintfx(D_QUEUES, 0,
                         "RQM(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported value.  Resetting to %lld.\n",
                         static_cast<long long>(r->total), static_cast<long long>(limit));
                r->total = limit;
            }
        }
    if (enforces("ConsumableLargePageMemory") && enforceLargePageMemory())
        if (QxResource* r = resources.find("ConsumableLargePageMemory")) {
            // Saturating: a huge page size times count must not overflow.
            const __int128 bytes = static_cast<__int128>(get_large_page_size()) * get_large_page_count();
            // The shift turns bytes into megabytes: 64 pages of 16777216 bytes are 1073741824
            // bytes, which gives 1024.
            const int64_t limit = static_cast<int64_t>(bytes >> 20);
            dprintfx(D_QUEUES, 0, "RQM(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
                     static_cast<long long>(r->total), static_cast<long long>(limit));
            if (r->total > limit) {
                dprintfx(D_QUEUES, 0,
                         "RQM(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd reported value.  Resetting to %lld.\n",
                         static_cast<long long>(r->total), static_cast<long long>(limit));
                r->total = limit;
            }
        }
}

// Decides whether the machine's figures moved enough to matter, and returns 1 if so. A nonzero
// argument forces that answer, as startdInfo does for a new configuration.
int cmMachine::update_from_context(int c) {
    QX_REQUIRE_READ(lock(), "int cmMachine::update_from_context(int)");
    dprintfx(D_SERVERLIST, 0, "Updating from context for %s\n", name().c_str());
    // Only growth counts, and it must exceed 5120: from 10000, a value of 15120 is no change and
    // 15121 is one.
    if (get_swap_space() - last_swap_space > 5120) c = 1;
    if (disk() - last_disk > 5120) c = 1;
    const float x = static_cast<float>(load_average());
    const float e = loadavg_estimate;
    const ProcessView* p = ProcessView::current();
    const float inc = static_cast<float>(p ? p->loadavgIncrement() : 0.0);
    // A rise beyond the increment counts at once, but a fall counts only when no adjustments are
    // outstanding. With an increment of 0.5 and an estimate of 2.0, a load of 1.2 is a change at 0
    // adjustments and is ignored at 1.
    if ((e - x > inc && loadavg_adjustments == 0) || x - e > inc) {
        dprintfx(D_SERVERLIST, 0, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f\n",
                 name().c_str(), static_cast<double>(x), static_cast<double>(e), static_cast<double>(inc));
        loadavg_estimate = x;
        c = 1;
    } else {
        dprintfx(D_SERVERLIST, 0, "Machine %s  loadavg = %5.2f, old loadavg = %5.2f, LoadAvgIncrement = %5.2f, NOT CHANGED\n",
                 name().c_str(), static_cast<double>(x), static_cast<double>(e), static_cast<double>(inc));
        // The last swap and disk values are left alone here, so slow growth adds up: two steps of
        // 3000 make 6000 and pass the 5120 mark on the second. Either way out of the method uses
        // up one outstanding adjustment.
        if (c == 0) {
            if (loadavg_adjustments > 0) --loadavg_adjustments;
            return 0;
        }
    }
    last_swap_space = get_swap_space();
    last_disk = disk();
    // Reached also when swap, disk or the caller forced the change. The estimate then follows the
    // load unless adjustments are still outstanding.
    if (loadavg_adjustments == 0) loadavg_estimate = x;
    if (loadavg_adjustments > 0) --loadavg_adjustments;
    return 1;
}

// Brings STARTD_AVAIL into line with the heartbeat and reports a change only when the flag flips,
// so repeated heartbeats of one kind give NO_CHANGE. An unknown or undefined status leaves the
// flag as it was.
cmMachine::StateChangeType_t cmMachine::evalMachineStatus() {
    const char* fn = "StateChangeType_t cmMachine::evalMachineStatus()";
    StateChangeType_t result = NO_CHANGE;
    switch (machineHeartbeatStatusValue()) {
    case HB_ALIVE:
        if (!flagSet(STARTD_AVAIL)) {
            dprintfx(D_QUEUES | D_ADAPTER_WINDOWS, 0, "HB: %s: %s startd machine status is set from \"%s\" to \"Idle\"\n", fn,
                     name().c_str(), startd_state().c_str());
            setFlag(STARTD_AVAIL);
            result = AVAIL_CHANGE;
        }
        break;
    case HB_DEAD:
        if (flagSet(STARTD_AVAIL)) {
            dprintfx(D_QUEUES | D_ADAPTER_WINDOWS, 0, "HB: %s: %s startd machine status is set from \"%s\" to \"Down\"\n", fn,
                     name().c_str(), startd_state().c_str());
            clearFlag(STARTD_AVAIL);
            result = AVAIL_CHANGE;
        }
        break;
    case HB_UNKNOWN:
        dprintfx(D_QUEUES | D_ADAPTER_WINDOWS, 0, "HB: %s: machineHeartbeatStatusValue was HB_UNKNOWN\n", fn);
        break;
    default:
        dprintfx(D_ALWAYS, 0, "HB: %s: machineHeartbeatStatusValue was UNDEFINED(%d)\n", fn,
                 static_cast<int>(machineHeartbeatStatusValue()));
        break;
    }
    // An adapter change outranks an availability change in the result, though the flag set or
    // cleared above stands. It is cleared here so that it is reported once.
    if (adapter_state_changed == 1) {
        dprintfx(D_ALWAYS, 0, "%s: Adapter state changed. Reset of machine %s needed.\n", fn, name().c_str());
        adapter_state_changed = 0;
        return ADAPTER_CHANGE;
    }
    return result;
}

// Copies just the values listed, so the schedd's state and counts, the flags and the resources
// stay as they are. A null source is ignored.
void cmMachine::update_status_from_startd(QxMachine* o) {
    if (!o) return;
    cpus = o->get_cpus();
    set_disk(o->disk());
    set_load_average(o->load_average());
    real_memory = o->get_real_memory();
    swap_space = o->get_swap_space();
    set_keyboard_idle(o->keyboard_idle());
    set_tmp(o->tmp());
    set_startd_configtime(o->startd_configtime());
    set_startd_enteredstate(o->startd_enteredstate());
    set_startd_running(o->startd_running());
}

// ---- schedd state ---------------------------------------------------------------------------

int cmMachine::scheddInfo(QxStream& s) {
    const char* fn = "int cmMachine::scheddInfo(QxStream&)";
    dprintfx(D_QUEUES, 0, "SCHEDD update for \"%s\"\n", name().c_str());
    WriteGuard ml(lock(), fn);
    s.decode();
    if (fenced) {
        // A fenced schedd's report is still read to its end, into a record that is thrown away, so
        // that the stream is consumed and the sender gets a normal result.
        QxMachine scratch;
        int rc = scratch.route(s);
        dprintfx(D_ALWAYS, 0, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name().c_str());
        return rc;
    }
    // A schedd brings its own values only: what the machine's startd last
    // reported (CPUs, memory, running tasks, classes) stays.
    QxMachine report;
    int rc = report.route(s);
    if (!rc) {
        dprintfx(D_ALWAYS, 0, "Cannot receive machine from schedd\n");
        return rc;
    }
    take_schedd_values(report);
    last_update = static_cast<int>(time(nullptr));
    set_connected(1);
    const bool up = flagSet(SCHEDD_UP);
    // A state of 0 means the schedd is available. Work is needed only when that disagrees with
    // SCHEDD_UP; a report that confirms what is known ends here without touching the queues.
    if ((schedd_state != 0 && up) || (schedd_state == 0 && !up)) {
        // The queues lock comes before the machine's, so the machine is let go and locked again in
        // that order. Another thread may have acted in between, hence the second look at state and
        // flag below.
        ml.unlock();
        ProcessView* p = ProcessView::current();
        if (!p) return rc;
        WriteGuard uq(p->queuesLock(), fn);
        WriteGuard again(lock(), fn);
        if (schedd_state != 0 && flagSet(SCHEDD_UP)) {
            // A schedd that says it is drained is not down: its word stays
            // the state shown.
            const int reported = schedd_state;
            schedd_down();
            schedd_state = reported;
        } else if (schedd_state == 0 && !flagSet(SCHEDD_UP))
            schedd_reset(kScheddReset);
    }
    return rc;
}

void cmMachine::take_schedd_values(const QxMachine& r) {
    QX_REQUIRE_READ(lock(), "void cmMachine::take_schedd_values(const QxMachine&)");
    schedd_state = r.schedd_state;
    copy_schedd_counts(*this, r);
}

namespace {
// "Update Queues" as schedd_up traces it: its named lines inside, no release line of its own.
const LockTraceForm kScheddUpQueues = {
    .request_write = " LOCK: Update Queues lock requested for schedd_up\n",
    .grant_write = " LOCK: Update Queues lock was acquired for schedd_up\n",
    .inner = &lock_trace::kNamed,
};
}  // namespace

// Called on contact from a schedd, with neither the machine's nor the queues lock held. A schedd
// already connected costs only the flag; one in a nonzero state is marked connected but not reset.
void cmMachine::schedd_up() {
    const char* fn = "void cmMachine::schedd_up()";
    QX_REQUIRE_NOT_HELD(kRankMachine, fn);
    QX_REQUIRE_NOT_HELD(kRankUpdateQueues, fn);
    WriteGuard ml(lock(), fn);
    setFlag(DAEMON_CONTACT);
    if (flagSet(SCHEDD_CONNECTED)) return;
    if (schedd_state != 0) {
        set_connected(1);
        return;
    }
    ml.unlock();
    ProcessView* p = ProcessView::current();
    if (!p) return;
    WriteGuard uq(p->queuesLock(), fn, kScheddUpQueues);
    WriteGuard again(lock(), fn);
    // Checked again because the machine was unlocked while waiting for the queues, and another
    // thread may have connected it, in which case a second reset would repeat the orders.
    if (!flagSet(SCHEDD_CONNECTED)) {
        set_connected(1);
        if (schedd_state == 0) schedd_reset(kScheddReset);
    }
}

// Marks the schedd up and queues the orders that make it send its jobs and reservations. For
// kScheddReset at version 140 the order is kSendAllReservations, kSendAllJobs,
// kEnableNegotiatorQueue; at 120 it is kSendAllJobs, kEnableNegotiatorQueue, kSendAllReservations.
// The caller holds the queues lock.
void cmMachine::schedd_reset(int number) {
    ProcessView::requireQueues("void cmMachine::schedd_reset(int)");
    if (!flagSet(SCHEDD_UP)) dprintfx(D_ALWAYS, 0, "Schedd on machine %s is up\n", name().c_str());
    setFlag(SCHEDD_UP);
    schedd_state = 0;
    last_update = static_cast<int>(time(nullptr));
    const int version = lastKnownVersion();
    int extra = 0;
    if (number == kScheddReset && version >= 133) {
        queueOrder(*this, DaemonKind::Schedd, kSendAllReservations);
        // Remembers that the enabling order must still follow the reservations, even when a
        // send-all is already active and the jobs are not asked for again.
        extra = kEnableNegotiatorQueue;
    }
    if (flagSet(SEND_ALL_ACTIVE)) {
        dprintfx(D_ALWAYS, 0, "New Send All Command not queued for machine %s because one is already active.\n",
                 name().c_str());
        if (extra) queueOrder(*this, DaemonKind::Schedd, extra);
    } else {
        setFlag(SEND_ALL_ACTIVE);
        // The steps known from this schedd are marked before it is asked for its jobs;
        // check_schedd takes the marks off again if the schedd goes down.
        schedd_steppath.scan(set_verify_on, nullptr, nullptr);
        queueOrder(*this, DaemonKind::Schedd, number == kRemoteScheddReset ? kRemoteSendAllJobs : kSendAllJobs);
        const int enable = number == kRemoteScheddReset ? kRemoteEnableNegotiatorQueue : kEnableNegotiatorQueue;
        queueOrder(*this, DaemonKind::Schedd, extra ? extra : enable);
    }
    if (version <= 89) {
        dprintfx(D_ALWAYS, 0, "SendAllReservations will not be sent to backlevel Schedd on %s.\n", name().c_str());
        return;
    }
    if (number == kScheddReset && version <= 132) queueOrder(*this, DaemonKind::Schedd, kSendAllReservations);
}

// Marks the schedd down and puts its waiting steps through the queues again. The caller holds the
// queues lock and the machine's write lock, but the latter is released while steps move, so the
// machine's fields may have changed by the time this returns.
void cmMachine::schedd_down() {
    ProcessView::requireQueues("void cmMachine::schedd_down()");
    QX_REQUIRE_WRITE(lock(), "void cmMachine::schedd_down()");
    const char* fn = "void cmMachine::schedd_down()";
    if (flagSet(SCHEDD_UP)) dprintfx(D_ALWAYS, 0, "Schedd on machine %s is down\n", name().c_str());
    clearFlag(SCHEDD_UP);
    schedd_state = kScheddDown;
    // The caller's hold on this machine is given up while the steps move.
    HeldLockReleased open(lock(), LockMode::Write, fn);
    ProcessView* p = ProcessView::current();
    if (p && dprintf_flag_is_set(D_QUEUE_DUMP, 0)) {
        dprintfx(D_QUEUE_DUMP, 0, "\nUser and group queues before remove from system queues\n\n");
        p->showQueuesUserGroup();
    }
    PlacedSteps* placed = PlacedSteps::current();
    // The tree's lock is held between moves only; the successor keeps a
    // reference while a step is moved, so it can be found again.
    WriteGuard tree(schedd_steppath.lock, fn);
    cmStep* step = schedd_steppath.path.locate_first();
    while (step) {
        Step* base = placed->base(step);
        Step::writeLock(base, fn, __LINE__);
        // Set on steps that stay where they are as well, and before enqueueStep, so the step goes
        // back into the queues already carrying it.
        base->flags |= Step::SCHEDD_DOWN;
        const int st = base->state;
        // Steps that are not queued, or are already starting, running or vacating, keep their
        // place: losing the schedd does not change where they run.
        if (!placed->queued(step) || st == Step::PENDING || st == Step::STARTING || st == Step::RUNNING ||
            st == Step::VACATE_PENDING) {
            Step::unlock(base, fn, __LINE__);
            dprintfx(D_QUEUES, 0, "Schedd is down for step %s, but no need to requeue step.\n", base->id.c_str());
            step = schedd_steppath.path.locate_next();
            continue;
        }
        // The successor is found and held before the tree is unlocked, because moving the present
        // step leaves the walk's own position unreliable.
        PlacedStepRef next(schedd_steppath.path.locate_next(), fn);
        tree.unlock();
        if (base->stepVars() && (base->stepVars()->flags & 0x200)) {
            dprintfx(D_QUEUES, 0, "Release resources held for scale-across step %s\n", base->id.c_str());
            if (p && p->backfillScheduler()) {
                WriteGuard cl(p->startPreemptCollectionLock(), fn);
                Services::current().preemption->post_terminate_success(step, Services::current().preemption->terminate_success(step));
            }
            base->clusters.clearList();
        }
        dprintfx(D_QUEUES, 0, "Moving step %s because schedd is down.\n", base->id.c_str());
        if (p) {
            // Taking the step out and putting it back makes the queues place it anew with its
            // SCHEDD_DOWN flag.
            p->dequeueStep(step);
            p->enqueueStep(step);
        }
        Step::unlock(base, fn, __LINE__);
        tree.relock();
        step = nullptr;
        if (next) {
            // The lookup leaves the walk on `next` when it is still there.
            PlacedStepRef found = PlacedStepRef::adopt(schedd_steppath.do_find(next.get()), fn);
            step = found.get();
            found.reset();
            next.reset();
        }
    }
    tree.unlock();
    if (p && dprintf_flag_is_set(D_QUEUE_DUMP, 0)) {
        dprintfx(D_QUEUE_DUMP, 0, "\nUser and group queues after remove from system queues\n\n");
        p->showQueuesUserGroup();
    }
}

// Handles the loss of the whole machine, startd and schedd together. When SCHEDD_UP is set the
// caller must hold the locks schedd_down asks for.
void cmMachine::machine_down() {
    dprintfx(D_ALWAYS, 0, "Schedd on %s no longer available.\n", name().c_str());
    set_connected(0);
    schedd_state = kScheddDown;
    last_update = static_cast<int>(time(nullptr));
    if (flagSet(STARTD_AVAIL)) {
        clearFlag(STARTD_AVAIL);
        set_startd_state("Down");
        dprintfx(D_ALWAYS, 0, "Startd on machine %s is down\n", name().c_str());
        update_serverpath();
    }
    // Comes last because schedd_down gives up the machine's lock while it works, and by then the
    // rest of the record already shows the machine as down.
    if (flagSet(SCHEDD_UP)) schedd_down();
}

// Returns 1 while the schedd is up. Otherwise it drops the send-all in progress: with
// SEND_ALL_ACTIVE cleared, the next schedd_reset queues a new one and does not take the old one
// for still running.
int cmMachine::check_schedd() {
    WriteGuard ml(lock(), "int cmMachine::check_schedd()");
    if (!flagSet(SCHEDD_UP)) {
        clearFlag(SEND_ALL_ACTIVE);
        schedd_steppath.scan(set_verify_off, nullptr, nullptr);
        return 0;
    }
    return 1;
}
