// Machine selection for reservations: the candidate index filled by rank, and the four ways of taking from it.
#include "cm/scheduler/ReservationMachineSelection.h"

#include <algorithm>
#include <vector>

#include "cm/base/ProcessView.h"
#include "cm/cycle/Scheduler.h"
#include "cm/reservation/cmReservation.h"
#include "cm/scheduler/Placement.h"
#include "cm/steps/cmStep.h"
#include "job/Machine.h"
#include "log/Log.h"
#include "stream/Ref.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

namespace {

constexpr const char* kGather = "gatherMachinesAvailableForReservation";

// The one shared candidate index of the process. The gather below empties and refills it, and the
// selections read whatever it left, so a count or an order taken from it is good only until the
// next gather.
BTreeManager<cmMachine, cmMachine>& candidates() { return ProcessView::current()->machines(true); }

// The candidates in their order.
std::vector<cmMachine*> inOrder() {
    std::vector<cmMachine*> out;
    BTreeManager<cmMachine, cmMachine>& c = candidates();
    // The read lock covers only the walk, and the cursor is a local PathVector, so the position is
    // not kept in the tree. The pointers in the result are used after the lock is gone; that works
    // because machines are not destroyed while the process runs.
    ReadGuard g(c.lock, "reservation_selection::inOrder");
    BTreeManager<cmMachine, cmMachine>::PathVector pv(0, 5);
    for (void* x = c.path.locate_first(pv); x; x = c.path.locate_next(pv)) out.push_back(static_cast<cmMachine*>(x));
    return out;
}

// Gives a non-null pointer even for an empty list, while a null pointer is what tells the caller
// that nothing was selected. Each caller therefore tests for an empty result itself before coming
// here.
MachineSelection fromList(const std::vector<cmMachine*>& machines) {
    MachineSelection out(new SimpleVector<cmMachine*>(0, 5));
    for (cmMachine* m : machines) out->insert(m);
    return out;
}

bool named(const Vector<string>& names, const cmMachine* m) {
    for (int i = 0; i < names.size(); ++i)
        if (strcmpx(names[i].c_str(), m->name().c_str()) == 0) return true;
    return false;
}

// Logs the shortfall as well as testing for it. An exact fit is enough: 4 available for n = 4
// gives false, 3 available gives true.
bool tooFew(int available, int n) {
    if (available >= n) return false;
    dprintfx(0, D2_RESERVATION,
             "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been requested.\n",
             available, n);
    return true;
}

}  // namespace

namespace reservation_selection {

// Works in three passes: empty the candidates, copy the machines of `index` with a reference on
// each, then test the copies and enqueue those that qualify. The candidates' lock is taken
// separately for the emptying and for each insertion, so it is not held while a machine is being
// rated.
int gatherMachinesAvailableForReservation(int begin, int end, cmReservation* existing, cmMachine::RESPrio who_can_reserve,
                                          BTreeManager<cmMachine, cmMachine>& index, const string& machine_type) {
    dprintfx(0, D2_RESERVATION, "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
             static_cast<int>(who_can_reserve), begin, end);
    BTreeManager<cmMachine, cmMachine>& c = candidates();
    {
        WriteGuard g(c.lock, kGather);
        // Must come before the first insertion: a machine left from an earlier gather would
        // otherwise be counted and selected for a window it was not rated for.
        c.do_release_all();
    }
    // The index is read under the caller's "serverpath" lock (or its own).
    std::vector<Ref<cmMachine>> machines;
    {
        BTreeManager<cmMachine, cmMachine>::PathVector pv(0, 5);
        for (void* x = index.path.locate_first(pv); x; x = index.path.locate_next(pv))
            machines.emplace_back(static_cast<cmMachine*>(x), kGather);
    }
    // The machine type is tested first, so a machine of the wrong type is not rated at all.
    for (const Ref<cmMachine>& held : machines) {
        cmMachine* m = held.get();
        if (m->checkMachineTypeRequirements(machine_type) != 0) {
            dprintfx(0, D2_RESERVATION, "RES:%s: Machine %s can not meet the machine type requirement \"%s\".\n", kGather,
                     m->name().c_str(), machine_type.c_str());
            continue;
        }
        const cmMachine::RESPrio rc = m->availableForReservation(begin, end, existing, who_can_reserve);
        // RESPrio values are compared as ordered ranks: a machine rated exactly `who_can_reserve`
        // is kept, and only a lower one is dropped.
        if (rc < who_can_reserve) continue;
        WriteGuard g(c.lock, kGather);
        c.do_enqueue(m, m);
        dprintfx(0, D2_RESERVATION,
                 "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
                 "RESserverpath(count=%d). rc = %d.\n",
                 m->name().c_str(), m->machine_index, c.count(), static_cast<int>(rc));
    }
    machines.clear();
    // inOrder takes the read lock itself, so this runs after the write guard of the last insertion
    // has ended.
    for (cmMachine* m : inOrder())
        dprintfx(0, D2_RESERVATION,
                 "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, latest_end_time=%d, "
                 "machprio=%d\n",
                 m->name().c_str(), m->machine_index, m->res_already_reserved, m->res_prio, m->latest_end_time,
                 static_cast<int>(m->machprio));
    dprintfx(0, D2_RESERVATION, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n", c.count());
    return c.count();
}

// Takes from the candidates as the last gather left them and does not gather itself. With 5
// candidates and n = 3 the first three in tree order are taken; n of zero or less gives null
// before the shortfall is tested or logged.
MachineSelection selectMachinesForReservation(int n) {
    const std::vector<cmMachine*> all = inOrder();
    if (n <= 0 || tooFew(static_cast<int>(all.size()), n)) return nullptr;
    std::vector<cmMachine*> taken(all.begin(), all.begin() + n);
    for (cmMachine* m : taken)
        dprintfx(0, D2_RESERVATION,
                 "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
                 m->name().c_str(), n);
    return fromList(taken);
}

// Two ways of filling up to n. Take candidates A, B, C, D and n = 3. With keep = 1 and names {C,
// C, A}, the named ones come first in the order of the names, the repeat is dropped, and B fills
// the last place: C, A, B. With keep = 0 and names {C}, the named machine is passed over: A, B, D.
MachineSelection selectMachinesForReservation(int n, const Vector<string>& names, int keep) {
    const std::vector<cmMachine*> all = inOrder();
    if (n <= 0 || tooFew(static_cast<int>(all.size()), n)) return nullptr;
    std::vector<cmMachine*> taken;
    if (keep >= 1) {
        for (int i = 0; i < names.size() && static_cast<int>(taken.size()) < n; ++i) {
            auto it = std::find_if(all.begin(), all.end(),
                                   [&](cmMachine* m) { return strcmpx(m->name().c_str(), names[i].c_str()) == 0; });
            // A named machine that is not a candidate fails the whole selection; it is not
            // replaced by another candidate.
            if (it == all.end()) return nullptr;
            if (std::find(taken.begin(), taken.end(), *it) == taken.end()) taken.push_back(*it);
        }
        for (cmMachine* m : all) {
            if (static_cast<int>(taken.size()) >= n) break;
            if (std::find(taken.begin(), taken.end(), m) == taken.end()) taken.push_back(m);
        }
    } else {
        for (cmMachine* m : all) {
            if (static_cast<int>(taken.size()) >= n) break;
            if (!named(names, m)) taken.push_back(m);
        }
    }
    // The count test at the top includes the named machines, which the second branch leaves out,
    // so that branch can still end short. With 4 candidates, 2 of them named, and n = 3, the first
    // test passes but only 2 are taken, and the result is null.
    if (static_cast<int>(taken.size()) != n) return nullptr;
    return fromList(taken);
}

MachineSelection selectMachinesForReservation(const Vector<string>& node_list, int& rc, int begin, int end,
                                              cmReservation* existing, cmMachine::RESPrio who_can_reserve, int allowed,
                                              BTreeManager<cmMachine, cmMachine>& index, const string& machine_type) {
    rc = 0;
    dprintfx(0, D2_RESERVATION, "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
             static_cast<int>(who_can_reserve), begin, end);
    if (existing)
        dprintfx(0, D2_RESERVATION, "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
                 existing->reservation_id.c_str());
    // The two words count as keywords only when they are the sole entry. In a longer list they are
    // looked up like any other host name.
    if (node_list.size() == 1 &&
        (strcmpx(node_list[0].c_str(), "all") == 0 || strcmpx(node_list[0].c_str(), "free") == 0)) {
        dprintfx(0, D2_RESERVATION,
                 "RES: selectMachinesForReservation: All free machines are requested: %d machines are on the serverpath.\n",
                 index.count());
        // Only this branch uses `index` and refills the candidates. A list of host names is rated
        // machine by machine below and leaves the candidate index as it was.
        const int n = gatherMachinesAvailableForReservation(begin, end, existing, who_can_reserve, index, machine_type);
        dprintfx(0, D2_RESERVATION, "RES: selectMachinesForReservation: %d machines are currently available.\n", n);
        if (n == 0) return nullptr;
        return fromList(inOrder());
    }
    dprintfx(0, D2_RESERVATION, "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
             node_list.size());
    std::vector<cmMachine*> taken;
    int missing = 0;
    int repeated = 0;
    for (int i = 0; i < node_list.size(); ++i) {
        const char* name = node_list[i].c_str();
        Ref<cmMachine> m = cmMachine::hold(node_list[i], "reservation_selection::selectMachinesForReservation");
        if (!m) {
            rc = -11;
            ++missing;
            dprintfx(0, D2_RESERVATION,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the Quorix cluster.\n",
                     name);
            // With no allowance one unknown host already decides the outcome, so the loop ends.
            // Otherwise the remaining hosts are still tried, and rc keeps -11 even if a selection
            // is returned, so success is told by the pointer and not by rc.
            if (allowed == 0) break;
            continue;
        }
        if (m->checkMachineTypeRequirements(machine_type) != 0) {
            ++missing;
            dprintfx(0, D2_RESERVATION,
                     "RES: selectMachinesForReservation: Machine %s can not meet the machine type requirement \"%s\".\n",
                     name, machine_type.c_str());
            break;
        }
        const cmMachine::RESPrio prio = m->availableForReservation(begin, end, existing, who_can_reserve);
        if (prio < who_can_reserve) {
            rc = prio == cmMachine::RES_NOT_PERMITTED ? -12 : -13;
            ++missing;
            dprintfx(0, D2_RESERVATION,
                     "RES: selectMachinesForReservation: %s in the specified hostlist is not available for reservation.\n",
                     name);
            break;
        }
        // A name given twice is one machine, not one that is missing.
        if (std::find(taken.begin(), taken.end(), m.get()) != taken.end()) {
            ++repeated;
            continue;
        }
        taken.push_back(m.get());
        dprintfx(0, D2_RESERVATION, "RES: selectMachinesForReservation: %s has been selected.\n", name);
    }
    // Listed hosts that gave no machine, with repeats taken out so that they do not use up the
    // allowance. For {a, b, a, x} with x unknown and allowed = 1: 4 entries - 1 repeated - 2 taken
    // = 1, which is within the allowance, and a and b are returned.
    const int not_taken = node_list.size() - repeated - static_cast<int>(taken.size());
    if (missing <= allowed && not_taken <= allowed) {
        dprintfx(0, D2_RESERVATION,
                 "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the specified "
                 "hostlist have been selected. %d not available (%d allowed).\n",
                 static_cast<int>(taken.size()), not_taken, allowed);
        // The allowance can cover the whole list: a single unknown host with allowed = 1 passes
        // the test above with nothing taken. An empty host list ends here too, with rc still 0.
        if (taken.empty()) return nullptr;
        return fromList(taken);
    }
    dprintfx(D_ALWAYS, 0,
             "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the specified "
             "hostlist are not available (%d allowed).\n",
             not_taken, allowed);
    return nullptr;
}

MachineSelection selectMachinesForReservation(cmStep* step) {
    // The cast gives null when the current scheduler is not a Hard, and then this selection
    // returns nothing.
    auto* hard = dynamic_cast<Hard*>(Scheduler::current());
    if (!hard || !step) return nullptr;
    dprintfx(0, D2_RESERVATION, "RES: selectMachinesForReservation: call create_vector_map for step %s\n", step->id.c_str());
    // The step's vector map is built before schedule_step is asked for a placement of the same
    // step.
    hard->create_vector_map(step);
    // adopt takes over the reference that schedule_step returns. It is held until the function
    // ends, which keeps the run lists readable during the walk below.
    Ref<Accumulator> acc = Ref<Accumulator>::adopt(hard->schedule_step(step, 1), "selectMachinesForReservation(cmStep*)");
    if (!acc) {
        dprintfx(0, D2_RESERVATION, "RES: selectMachinesForReservation: step %s can not be scheduled.\n", step->id.c_str());
        return nullptr;
    }
    std::vector<cmMachine*> machines;
    for (Accumulator* a = acc.get(); a; a = a->next.get())
        for (int n = 0; n < a->max_nodes; ++n) {
            // The cursor starts again at null for each node, because each node has a run list of
            // its own.
            AllocationList::cursor_t c = nullptr;
            for (Machine_Allocation* ma = a->run_list[n].next(c); ma; ma = a->run_list[n].next(c))
                if (ma->machine) {
                    machines.push_back(ma->machine);
                    dprintfx(0, D2_RESERVATION, "RES: selectMachinesForReservation: %s has been selected for Node %d.\n",
                             ma->machine->name().c_str(), n);
                }
        }
    // A machine can serve several nodes and so be collected more than once. unique drops only
    // neighbours that are equal, so the sort has to come first: m2, m1 for Node 0 and m2 for Node
    // 1 become m1, m2.
    std::sort(machines.begin(), machines.end(),
              [](cmMachine* a, cmMachine* b) { return strcmpx(a->name().c_str(), b->name().c_str()) < 0; });
    machines.erase(std::unique(machines.begin(), machines.end()), machines.end());
    dprintfx(0, D2_RESERVATION, "RES: selectMachinesForReservation: %d nodes have been selected to run step %s.\n",
             static_cast<int>(machines.size()), step->id.c_str());
    if (machines.empty()) return nullptr;
    return fromList(machines);
}

}  // namespace reservation_selection
