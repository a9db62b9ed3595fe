// Adapter usage: what one adapter of a machine can serve of a step's network requirements.
#pragma once

#include <vector>

#include "cm/scheduler/Placement.h"
#include "util/String.h"

class AdapterReq;
class Node;
class QxAdapter;
class QxSwitchAdapter;
class cmStep;

// When the tasks must fit (`_can_service_when`): 0 now (windows in use
// count as taken), 1 on the machine at all; 2 and 3 are planning and
// preemption questions that look at the adapters as a not-started step
// would; 4 is a resume, taken as 0 when preemption support is 3.
enum CanServiceWhen : int {
    SERVICE_NOW = 0, SERVICE_EVER = 1, SERVICE_FUTURE = 2, SERVICE_PREEMPT = 3, SERVICE_RESUME = 4
};

// Why an adapter could not serve a requirement; chained, newest first.
class AdapterServiceError {
public:
    explicit AdapterServiceError(const string& t) : text(t) {}
    // Logs this error and the ones behind it (debug flag 0x100000).
    void explain() const;
    // Deletes this error and every one behind it.
    static void deleteChain(AdapterServiceError* e);

    string text;
    AdapterServiceError* next = nullptr;
};

// One adapter's share of a Machine_Allocation: the step requirements it
// satisfied in the last check. Owned by the table it sits in.
class QxAdapter_Allocation {
public:
    static QxAdapter_Allocation* createAdapterAllocation(QxAdapter* a, AdapterAllocations* owner);

    int satisfiedReqs() const { return static_cast<int>(satisfied.size()); }
    void clearSatisfiedReqs() { satisfied.clear(); }
    string& format(string& out, const string& indent) const;

    QxAdapter* adapter = nullptr;
    AdapterAllocations* owner = nullptr;
    std::vector<AdapterReq*> satisfied;
    int tasks = 0;   // what the adapter offered in the last check
};

// The adapter's answer to the step's requirements that are still unmarked
// (marked[i] for the i-th requirement of the step): the number of tasks it
// can serve for every requirement it takes, 0 when it takes none. It marks
// what it takes and records it in `alloc`; a refusal puts an error in front
// of *err (the caller deletes the chain).
int adapter_can_service(QxAdapter* adapter, cmStep* step, Node* node, QxAdapter_Allocation* alloc, int when,
                        std::vector<char>& marked, AdapterServiceError** err);

// Tasks of `req` that one switch adapter's windows hold (free windows now,
// all of them for SERVICE_EVER).
int switch_adapter_tasks(const QxSwitchAdapter& s, const AdapterReq& req, int when);

// A text goes into the cycle's reasons unless an equal one is there.
void add_scheduling_reason(const string& text);
