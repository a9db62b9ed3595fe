// cmStep network usages: built from the adapter requirements, released on a machine with the preempted-window settlement.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "cm/machines/cmMachine.h"
#include "cm/steps/PreemptedWindows.h"
#include "cm/steps/cmStep.h"
#include "cm/steps/cmStepSupport.h"
#include "job/machine/Adapter.h"
#include "job/step/AdapterReq.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"
#include "util/CString.h"

using preempt_windows::serving;
using preempt_windows::switch_adapters;
using preempt_windows::window_preemptor;

namespace {

// Builds a step's network usages from its adapter requirements and settles the adapter window
// counts when tasks of the step leave a machine. build_usages turns the requirements into usages,
// with classify choosing the network id and kind. releaseNetwork then reads the recorded window
// counts, adds up what the departing tasks held per adapter, returns the step's own bookings to
// the adapters and last of all corrects the shared PreemptedWindows record. The recorded counts
// have to be read first, because the settlement changes the same record.
constexpr unsigned D_WINDOWS = D_QUEUES;

// Saturates instead of wrapping: -1 becomes 0 and 70000 becomes 65535, where a bare cast would
// give 65535 and 4464.
uint16_t clamp16(int v) { return static_cast<uint16_t>(std::clamp(v, 0, 65535)); }

// The network id and kind a requirement's network name asks for.
void classify(const string& name, unsigned long long network_id, QxNetworkUsage& u) {
    const char* n = name.c_str();
    // SWITCH is the default kind; the multilink and IP branches below overwrite it.
    u.network_kind = QxNetworkUsage::SWITCH;
    if (strcasecmpx(n, "sn_all") == 0) {
        u.network_id = QxNetworkUsage::ANY_NETWORK;
    } else if (strcasecmpx(n, "sn_single") == 0) {
        u.network_id = network_id;
    } else if (strcmp(n, "multilink") == 0 || strcmp(n, "ml0") == 0) {
        u.network_id = QxNetworkUsage::NO_NETWORK;
        // Multilink and IP usages carry NO_NETWORK, and releaseNetwork skips such usages when it
        // adds up windows.
        u.network_kind = QxNetworkUsage::MULTILINK;
    } else if (strlen(n) > 3 && strncasecmp(n, "ib", 2) == 0) {
        // The length test asks for at least four characters, so a bare "ib0" goes on to the IP
        // branch while "ib10" takes the caller's network id.
        u.network_id = network_id;
    } else {
        u.network_id = QxNetworkUsage::NO_NETWORK;
        u.network_kind = QxNetworkUsage::IP;
    }
}

// Window counts of one adapter on the machine being released. R is summed from the usages of the
// departing tasks, while P and U are read from the adapter's window record before the settlement
// alters it.
struct Counts {
    int P = 0, R = 0, U = 0;
};

}  // namespace

Vector<QxNetworkUsage*>& cmStep::buildNetworkUsage(cmStep* step, Vector<QxNetworkUsage*>& out,
                                                   unsigned long long network_id) {
    preempt_windows::build_usages(step, out, network_id, true);
    return out;
}

void preempt_windows::build_usages(cmStep* step, Vector<QxNetworkUsage*>& out, unsigned long long network_id,
                                   bool trace) {
    // A null step leaves the caller's vector as it was.
    if (!step) return;
    // A step with this flag gets no usage at all, neither from its requirements nor the default
    // one below.
    const bool bit40 = step->stepVars() && (step->stepVars()->flags & SV_MPICH);
    if (step->adapter_reqs.size() == 0 || bit40) {
        // A parallel step without requirements still gets one usage, over IP and with zero
        // windows; other kinds of step leave the vector unchanged.
        if (step->mode == Step::PARALLEL && !bit40) {
            auto* u = new QxNetworkUsage;
            u->network_id = QxNetworkUsage::NO_NETWORK;
            u->network_kind = QxNetworkUsage::IP;
            u->ip_only = 1;
            u->protocol = "mpi";
            u->instances = 1;
            u->windows_per_instance = 0;
            u->requirement_index = 0;
            out.insert(u);
            if (trace)
                dprintfx(D_WINDOWS, 0, "Step %s no adapter requirement. Build network usage, %s\n", step->id.c_str(),
                         u->to_string().c_str());
        }
        return;
    }
    int i = 0;
    UiLink<AdapterReq>* c = nullptr;
    // The index advances together with the cursor, so requirement_index is the zero-based position
    // of the requirement in adapter_reqs.
    for (AdapterReq* r = step->adapter_reqs.next(c); r; r = step->adapter_reqs.next(c), ++i) {
        auto* u = new QxNetworkUsage;
        u->network = r->name;
        classify(r->name, network_id, *u);
        const bool user_space = r->subsystem == AdapterReq::US;
        // ip_only and windows_per_instance are set as opposites: a user space requirement takes
        // one window per instance, any other takes none.
        u->ip_only = user_space ? 0 : 1;
        u->windows_per_instance = user_space ? 1 : 0;
        u->protocol = r->comm;
        u->instances = clamp16(r->instances);
        u->spare = 0;
        u->exclusive = r->sharing == AdapterReq::NOT_SHARED ? 1 : 0;
        u->requirement_index = i;
        // The vector receives a bare pointer to a new object and nothing here deletes it, so its
        // lifetime is up to the holder of the vector.
        out.insert(u);
        if (trace)
            dprintfx(D_WINDOWS, 0, "Step %s has adapter requirement. Build network usage, %s\n", step->id.c_str(),
                     u->to_string().c_str());
    }
}

void cmStep::releaseNetwork(cmStep* step, cmMachine* m, int tasks, bool exclusive_release) {
    // The caller must already hold the machine's lock for reading. The check needs a non-null
    // machine, hence its own test ahead of the common null return.
    if (m != nullptr) QX_REQUIRE_READ(m->lock(), __PRETTY_FUNCTION__);
    if (step == nullptr || m == nullptr) return;
    const std::string mname = m->name().c_str();
    dprintfx(D_WINDOWS, 0, "cmStep::releaseNetwork step(%s) on machine(%s) release task num(%d), exclusive_release(%d) \n",
             step->id.c_str(), mname.c_str(), tasks, exclusive_release ? 1 : 0);
    // Used by the last branch of the settlement alone: under backfill, a step that was preempted
    // may have its windows in the free preempted count, and these must leave it when the step
    // goes.
    const bool decrease = cmstep::scheduler_type() == SchedulerTypes::BACKFILL &&
                          (step->prev_state == Step::PREEMPTED || step->preempted_resources_released);
    const std::vector<QxSwitchAdapter*> adapters = switch_adapters(m);
    const bool direct = step->window_release_direct;
    const string preemptor = window_preemptor(step);
    PreemptedWindows& windows = PreemptedWindows::instance();
    std::map<std::string, Counts> table;
    if (direct) {
        for (QxSwitchAdapter* a : adapters) {
            if (!a->isReady()) continue;
            // Indexing creates the entry, so an adapter appears in the table with zeros even if
            // neither count applies.
            Counts& c = table[a->name.c_str()];
            QxWindowIds& w = windows.of(mname, a->name.c_str());
            // U is read only for a step that has waiting steps, and P only when a preemptor is
            // known; otherwise they stay 0 and steer the choice of branch below.
            if (step->waiting_steps.size() > 0) c.U = w.getUsingPreemptedWindowCount(step->id);
            if (!preemptor.empty()) c.P = w.getPreemptingUsingPreemptedWindowCount(preemptor, step->id);
        }
    }
    preempt_windows::Usages usages(step, m);
    for (QxNetworkUsage* u : usages.all()) {
        dprintfx(D_WINDOWS, 0, "cmStep::releaseNetwork protocols(%s) network ID(%llu)\n", u->protocol.c_str(),
                 u->network_id);
        if (u->network_id == QxNetworkUsage::NO_NETWORK || !u->takesWindows()) continue;   // holds no windows
        for (QxSwitchAdapter* a : serving(*u, adapters)) {
            if (!exclusive_release && step->adapter_windows_booked)
                dprintfx(D_WINDOWS, 0, "cmStep::releaseNetwork on adapter(%s) networkID(%llu) release task num(%d)\n",
                         a->name.c_str(), u->network_id, tasks);
            // Each adapter that serves the usage is charged in full: with 2 windows per task and 3
            // tasks, 6 are added to R on each of them.
            if (direct) table[a->name.c_str()].R += u->windowsPerTask() * tasks;
        }
    }
    // The windows themselves: what the step booked on this machine's adapters.
    if (!exclusive_release) {
        std::vector<WindowBooking>& booked = step->window_bookings;
        for (size_t i = 0; i < booked.size();) {
            // The index moves only past bookings of other machines. After an erase the next
            // booking has slid into the same position and must be looked at there.
            if (booked[i].machine != m->name()) {
                ++i;
                continue;
            }
            for (QxSwitchAdapter* a : adapters)
                if (a->name == booked[i].adapter) {
                    // The cap keeps free from passing total: with 16 in total, 14 free and a
                    // booking of 4, the result is 16 and not 18.
                    a->free_windows = std::min(a->total_windows, a->free_windows + booked[i].windows);
                    break;
                }
            // The booking goes even if no adapter matched its name, so it cannot be given back a
            // second time.
            booked.erase(booked.begin() + static_cast<long>(i));
        }
    }
    if (!direct) return;
    for (const auto& [adapter, c] : table) {
        // The departing tasks held no windows on this adapter, so its record stays as it is.
        if (c.R == 0) continue;
        QxWindowIds& w = windows.of(mname, adapter);
        if (c.P != 0 && c.U != 0) {
            const int t = std::min(c.P, c.U);
            // The preemptor takes over t windows and the free count moves by the rest. With P=2,
            // U=5 and R=4, t is 2 and g is 3 - 2 = 1.
            const int g = std::max(c.U - c.P, 0) - std::max(c.R - c.P, 0);
            w.addFreePreemptedWindowCount(g);
            w.transferPreemptingWindowList(preemptor, step->id, t);
            dprintfx(D_WINDOWS, 0,
                     "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, transfer %d "
                     "window count to %s\n",
                     adapter.c_str(), g, t, preemptor.c_str());
        } else if (c.P != 0) {
            // Only the part of R beyond what the preemptor uses is still in the free count: R=6
            // and P=4 lower it by 2, while R=3 and P=4 leave it unchanged.
            const int fall = c.R > c.P ? c.R - c.P : 0;
            w.addFreePreemptedWindowCount(-fall);
            w.removePreemptingWindowElement(preemptor, step->id);
            dprintfx(D_WINDOWS, 0,
                     "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count, erase step %s "
                     "from preemptor %s list.\n",
                     adapter.c_str(), fall, step->id.c_str(), preemptor.c_str());
        } else if (c.U != 0) {
            // With no preemptor involved, the whole recorded use returns to the free count,
            // whatever the size of R, and the step's entry is then removed.
            w.addFreePreemptedWindowCount(c.U);
            w.removePreemptingStep(step->id);
            dprintfx(D_WINDOWS, 0,
                     "cmStep::releaseNetwork on network %s, increase %d in free preempted window count, remove step %s "
                     "from preempting using window list.\n",
                     adapter.c_str(), c.U, step->id.c_str());
        } else if (decrease && (!step->adapter_windows_booked || step->windows_lent)) {
            // Neither count applies, so the step's windows are taken out of the free preempted
            // count. The condition demands that they are not booked or were lent, since otherwise
            // they would not be in that count.
            w.addFreePreemptedWindowCount(-c.R);
            dprintfx(D_WINDOWS, 0, "cmStep::releaseNetwork on network %s, decrease %d in free preempted window count.\n",
                     adapter.c_str(), c.R);
        }
    }
}
