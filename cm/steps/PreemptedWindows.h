// The adapter windows of suspended steps that other steps may use: free counts per switch adapter and who uses whose.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class cmMachine;
class cmStep;

// Per switch adapter, named by its machine and its own name: the count of
// windows that suspended steps keep allocated but leave free for others,
// and for each preempting step how many windows of which preempted step it
// uses. Steps are named by their ids. One object; every operation takes its
// own short lock (a leaf).
class PreemptedWindows {
public:
    static PreemptedWindows& instance();

    int freeCount(const std::string& machine, const std::string& adapter);
    void addFree(const std::string& machine, const std::string& adapter, int n);
    // Lowers the free count by n.
    void preemptedStepStart(const std::string& machine, const std::string& adapter, int n);
    // Windows the preempting step uses from the steps it preempted.
    int getUsingPreemptedWindowCount(const std::string& machine, const std::string& adapter, const std::string& preemptor);
    // Windows of `step` that `preemptor` uses.
    int getPreemptingUsingPreemptedWindowCount(const std::string& machine, const std::string& adapter,
                                               const std::string& preemptor, const std::string& step);
    void setPreemptingStepUsedPreemptedWindow(const std::string& machine, const std::string& adapter,
                                              const std::string& preemptor, const std::string& step, int n);
    void removePreemptingStep(const std::string& machine, const std::string& adapter, const std::string& preemptor);
    void clear();

private:
    struct Adapter {
        int free_count = 0;
        std::map<std::string, std::map<std::string, int>> using_;   // preemptor -> preempted step -> windows
    };
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, Adapter> adapters_;
};

namespace preempt_windows {

// The windows the step takes on each ready switch adapter of m that serves
// its user-space adapter requirements: instances x tasks per requirement,
// for `tasks` tasks there. A requirement of any network is served by every
// ready adapter in full; one of a named network by the machine's first
// adapter of that network only, and by none when that one is not ready.
std::vector<std::pair<std::string, int>> windows_on(cmStep* step, cmMachine* m, int tasks);
// Whether any requirement of the step takes windows (user space).
bool takes_windows(cmStep* step);

// The rebuild of a step's windows on a machine whose startd reported for the
// first time, kept (with a reference on the step) until the caller has given
// the machine's lock up: it looks steps up in the step tree. Both on the
// thread that applies the report.
void defer_machine_rebuild(cmStep* step, cmMachine* m);
void run_deferred_rebuilds();

}  // namespace preempt_windows
