// Where each switch adapter's window bookkeeping lives, and the windows of a step on a machine's adapters.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "job/machine/Adapter.h"
#include "stream/Vector.h"

class QxNetworkUsage;
class cmMachine;
class cmStep;

// The window bookkeeping (QxWindowIds) of every switch adapter, named by
// its machine and its own name, so that it outlives the adapter records a
// startd report replaces. One object; the index takes its own short lock (a
// leaf), each QxWindowIds its own.
class PreemptedWindows {
public:
    static PreemptedWindows& instance();

    // The adapter's bookkeeping, made empty on first use; it lives until clear().
    QxWindowIds& of(const std::string& machine, const std::string& adapter);

    int freeCount(const std::string& machine, const std::string& adapter) {
        return of(machine, adapter).freePreemptedWindowCount();
    }
    void addFree(const std::string& machine, const std::string& adapter, int n) {
        of(machine, adapter).addFreePreemptedWindowCount(n);
    }
    int getUsingPreemptedWindowCount(const std::string& machine, const std::string& adapter,
                                     const std::string& preemptor) {
        return of(machine, adapter).getUsingPreemptedWindowCount(preemptor.c_str());
    }
    int getPreemptingUsingPreemptedWindowCount(const std::string& machine, const std::string& adapter,
                                               const std::string& preemptor, const std::string& step) {
        return of(machine, adapter).getPreemptingUsingPreemptedWindowCount(preemptor.c_str(), step.c_str());
    }
    void clear();

private:
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<QxWindowIds>> adapters_;
};

namespace preempt_windows {

// The switch adapters of a machine, members of aggregate adapters included.
std::vector<QxSwitchAdapter*> switch_adapters(cmMachine* m);

// cmStep::buildNetworkUsage; with `trace` false it writes no trace lines.
void build_usages(cmStep* step, Vector<QxNetworkUsage*>& out, unsigned long long network_id, bool trace);

// The step's network usages: its own list, or, while the start has not
// given it one, those built from its adapter requirements, with the network
// id of the machine's first switch adapter for the requirements that need
// one. Owned by the object.
class Usages {
public:
    Usages(cmStep* step, cmMachine* m);
    ~Usages();
    Usages(const Usages&) = delete;
    Usages& operator=(const Usages&) = delete;
    const std::vector<QxNetworkUsage*>& all() const { return list_; }

private:
    std::vector<QxNetworkUsage*> list_;
    std::vector<QxNetworkUsage*> built_;
};

// The adapters of m that serve a usage that takes windows: with network id
// 0 every ready switch adapter; with another id the first switch adapter of
// that network, and none when that one is not ready. `ready` is the
// adapter test to apply (readiness, or taking part in window preemption).
std::vector<QxSwitchAdapter*> serving(const QxNetworkUsage& u, const std::vector<QxSwitchAdapter*>& adapters,
                                      bool (QxSwitchAdapter::*ready)() const = &QxSwitchAdapter::isReady);

// The windows the step takes on each adapter of m that serves its window
// usages, for `tasks` tasks there: windows per instance x instances x tasks
// per usage, summed per adapter. With `first_only`, only the first usage
// that takes windows counts.
std::vector<std::pair<std::string, int>> windows_on(cmStep* step, cmMachine* m, int tasks, bool first_only = false,
                                                    bool (QxSwitchAdapter::*ready)() const = &QxSwitchAdapter::isReady);
// Whether any usage (or user-space requirement) of the step takes windows.
bool takes_windows(cmStep* step);
// The step that uses a preempted step's windows; when none is recorded (as
// after a restart), the step that preempted it.
string window_preemptor(const cmStep* step);

// The rebuild of a step's windows on a machine whose startd reported for the
// first time, kept (with a reference on the step) until the caller has given
// the machine's lock up: it looks steps up in the step tree. Both on the
// thread that applies the report.
void defer_machine_rebuild(cmStep* step, cmMachine* m);
void run_deferred_rebuilds();

}  // namespace preempt_windows
