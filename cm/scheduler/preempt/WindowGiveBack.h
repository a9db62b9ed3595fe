// WindowGiveBack: the switch-adapter windows that candidates of one preemption search would give back if they were preempted.
#pragma once

#include <map>

class QxSwitchAdapter;
class cmMachine;
class cmStep;

// While one exists (one search, dispatch thread, "Update Queues" held),
// the adapter checks count what it holds as free: the windows the running
// steps booked whose containers are applied with a method that frees them
// (an end always; a suspension only when suspended steps lend their
// windows, PREEMPTION_SUPPORT = FULL).
class WindowGiveBack {
public:
    WindowGiveBack();
    ~WindowGiveBack();
    WindowGiveBack(const WindowGiveBack&) = delete;
    WindowGiveBack& operator=(const WindowGiveBack&) = delete;

    // Whether preempting a step by `method` frees its windows.
    static bool frees(int method);

    // The windows the step booked on its machines' adapters, added (sign 1)
    // or taken back (-1).
    void give(cmStep* step, int sign);

    // The windows of `a` the adapter checks may count as free now: its free
    // windows plus what the search in progress gives back, at most its total.
    static int freeWindows(const QxSwitchAdapter& a);

    // Whether the machine's adapters hold, in the search's view, the windows
    // of the step's switch requirements for `tasks` tasks. A step that holds
    // its windows already needs none.
    static bool windowsFit(cmStep* step, cmMachine* m, int tasks);

private:
    std::map<const QxSwitchAdapter*, long long> freed_;
};
