// Jobs of the synthetic cluster that come and go: arrival in a batch, the schedd's JobStarted and JobCompleted reports.
#pragma once

#include <utility>
#include <vector>

#include "bench/SyntheticCluster.h"
#include "cm/protocol/ProtocolHandlers.h"
#include "cm/steps/cmStep.h"
#include "daemon/CommandDriver.h"
#include "stream/MemoryFileDesc.h"
#include "stream/QxStream.h"

namespace bench_cluster {

// One report of the schedd, run through the listener's handler.
template <class CMD>
void schedd_report(int number, Machine* schedd, const string& id, std::vector<int> ints) {
    MemoryFileDesc out;
    QxStream w(&out);
    w.encode();
    string sid = id;
    (void)w.route(sid);
    for (int& v : ints) (void)w.route(v);
    (void)w.endofrecord(1);
    MemoryFileDesc io(out.output());
    QxStream s(&io);
    s.route_flag = number;
    s.decode();
    (void)CommandDriver<CMD>::run(s, schedd, nullptr);
}

// One cycle of the dispatch loop as the dispatch thread runs it; with no
// cycle period the loop returns at once after it.
inline void dispatch_cycle(cm& p) {
    const int period = p.Max_CM_cycle_delay;
    p.Max_CM_cycle_delay = 0;
    p.postNegotiatorEvent();
    (void)p.dispatchLoop(1);
    p.Max_CM_cycle_delay = period;
}

// The steps of jobs first .. first+count-1 that a cycle started, with
// their dispatch times.
inline std::vector<std::pair<string, int>> started_steps(cm& p, int first, int count) {
    std::vector<std::pair<string, int>> out;
    for (int j = first; j < first + count; ++j) {
        string id = string::format("%s.%d.0", machine_name(0).c_str(), j);
        cmStep* s = p.global_steppath.find_r(&id);
        if (s == nullptr) continue;
        if (s->state != Step::IDLE) out.emplace_back(id, s->dispatch_time);
        s->rel_ref(nullptr);
    }
    return out;
}

// The schedd reports each step started, then completed; the next cycles
// apply the reports and let the ended jobs go.
inline void run_to_completion(cm& p, Machine* schedd, const std::vector<std::pair<string, int>>& steps) {
    for (const auto& [id, dispatch] : steps) schedd_report<JobStartedCommand>(9, schedd, id, {dispatch});
    dispatch_cycle(p);
    for (const auto& [id, dispatch] : steps) schedd_report<JobCompletedCommand>(10, schedd, id, {dispatch, 0});
    dispatch_cycle(p);
    dispatch_cycle(p);
}

}  // namespace bench_cluster
