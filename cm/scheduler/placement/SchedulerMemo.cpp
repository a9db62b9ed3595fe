// The scheduler's placement memo, made on first use where its type is known.
#include "cm/cycle/Scheduler.h"
#include "cm/scheduler/placement/PlacementMemo.h"

namespace {
void delete_memo(placement::PlacementMemo* memo) { delete memo; }
}  // namespace

placement::PlacementMemo& Scheduler::placementMemo() {
    if (!memo_) memo_ = decltype(memo_)(new placement::PlacementMemo(), &delete_memo);
    return *memo_;
}
