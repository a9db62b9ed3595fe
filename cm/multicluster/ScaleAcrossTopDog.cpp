// The main cluster's scale-across top-dog search: the locals' scheduling aid, the regions, the n-ary search and the booking.
#include "cm/multicluster/ScaleAcrossTopDog.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "cm/base/ReasonList.h"
#include "cm/cycle/Scheduler.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MetaScheduler.h"
#include "cm/multicluster/ScaleAcrossCollect.h"
#include "cm/multicluster/ScaleAcrossCycle.h"
#include "cm/multicluster/ScaleAcrossMain.h"
#include "cm/multicluster/ScaleAcrossResources.h"
#include "cm/scheduler/backfill/BackfillPlan.h"
#include "cm/scheduler/backfill/SpaceRange.h"
#include "cm/scheduler/backfill/TopDog.h"
#include "cm/steps/cmStep.h"
#include "daemon/QueueTurns.h"
#include "job/cluster/QxMCluster.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// Shown in the region log as the consume delta of the last region, which has no boundary after it.
// It plays no part in the search itself.
constexpr int kNoDelta = 1000000000;

// Adds the text only if the reason list does not hold it yet, so a message raised several times
// for one step appears once.
void add_reason(const string& text) {
    if (!SchedulingReasons::reasons.find(text)) SchedulingReasons::reasons.insert(text);
}

// Linear search, and values stay in the order first met. The caller has to sort the list before
// anything relies on ascending deltas.
void add_unique(std::vector<int>& list, int v) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// ctime_r ends its text with a newline, and the top-dog message counts on that to separate
// "Considered at" from "Will start by". The failure path therefore returns a bare newline rather
// than an empty string. The buffer must hold at least the 26 bytes ctime_r may write.
std::string local_time(long t) {
    char buf[64] = "";
    time_t tt = t;
    if (ctime_r(&tt, buf) == nullptr) return "\n";
    return buf;
}
}  // namespace

// The order tells a local cluster how far the main cluster's cycle time has moved since this step
// was last booked as top-dog. With a previous cycle time of 1000 and a current one of 1030 it
// carries 30; a step without an earlier booking (0) gets -1. The wall clock value is only logged.
MetaOrderSchedulingAid* ScaleAcrossMain::scheduling_aid_order(cmStep* step) {
    ScaleAcrossStepData* d = step->_scale_across_step_data;
    const int now = static_cast<int>(::time(nullptr));
    const int t_now = ScaleAcrossCycle::cycleTime();
    const int previous = d->previousCycleTime;
    const int delta = previous != 0 ? t_now - previous : -1;
    dprintfx(D_NEGOTIATE, 0, "SA: T_NOW = %d, previous T_NOW = %d, delta = %d, NOW = %d\n", t_now, previous, delta, now);
    auto* order = new MetaOrderSchedulingAid;
    order->_time_delta_to_prior_T_NOW = delta;
    return order;
}

// Leaves `resources` ready for the search: one aid per cluster in `clusters`, the merged ascending
// release and consume deltas, and one empty slot per release delta. From then on slot i of each of
// these clusters belongs to releaseDeltas[i], so the deltas must not change while the slots are in
// use.
void ScaleAcrossMain::get_scale_across_scheduling_aid_main(cmStep* step, const std::vector<QxMCluster*>& clusters,
                                                           bool sent) {
    dprintfx(D_NEGOTIATE, 0, "SA: Request ScaleAcrossSchedulingAid for %s from the following local clusters:\n",
             step->id.c_str());
    for (QxMCluster* c : clusters) dprintfx(D_NEGOTIATE, 0, "SA:     %s\n", c->name.c_str());
    if (!sent) {
        ScaleAcrossCycle::sendToClusters(step, scheduling_aid_order(step), clusters);
    } else {
        // The request went with the synchronization: a cluster that already
        // answered the order for now is waited for again unless its aid is
        // here or queued. Checked under the lock its answers are queued
        // under, so an aid arriving meanwhile is not waited for in vain.
        ScaleAcrossStepData* d = step->_scale_across_step_data;
        WriteGuard g(step->_scale_across_lock, "get_scale_across_scheduling_aid_main");
        for (QxMCluster* c : clusters) {
            ClusterMetaResourceAllocations* e = resources.find(c);
            if ((e && e->schedulingAid) || d->ordering.stateOf(c) != ScaleAcross::RECEIVED) continue;
            const bool queued = std::any_of(d->messages.begin(), d->messages.end(), [c](MetaData* m) {
                return m->source() == c && dynamic_cast<MetaResponseSchedulingAid*>(m) != nullptr;
            });
            if (!queued) d->ordering.state(c, ScaleAcross::SENT);
        }
    }
    // Only the working clusters count: one that missed the synchronization
    // may still answer the request that went with it.
    ScaleAcrossCycle::collect(step, [&](MetaData* m) {
        if (auto* aid = dynamic_cast<MetaResponseSchedulingAid*>(m);
            aid && m->source() && std::find(clusters.begin(), clusters.end(), m->source()) != clusters.end())
            resources.entry(m->source()).setAid(aid);
    });
    std::vector<int> releases, consumes;
    for (QxMCluster* c : clusters) {
        ClusterMetaResourceAllocations& e = resources.entry(c);
        // A cluster that gave no aid gets a fresh one, so the merge below and the limit check in
        // the caller can read an aid for each cluster.
        if (e.schedulingAid == nullptr) e.setAid(new MetaResponseSchedulingAid);
        MetaResponseSchedulingAid* aid = e.schedulingAid;
        const Vector<int>& rel = aid->_resource_release_time_deltas;
        const Vector<int>& con = aid->_resource_consume_time_deltas;
        dprintfx(D_NEGOTIATE, 0, "SA: Local cluster %s: %d releases, %d consumes, max_top_dogs reached = %s\n",
                 c->name.c_str(), rel.size(), con.size(), (aid->_flags & 1) ? "true" : "false");
        for (int i = 0; i < rel.size(); ++i) {
            dprintfx(D_QUEUES, 0, "SA:     resource release time = %d\n", rel[i]);
            // Deltas shared by several clusters are kept once. Releases {0, 300} from one cluster
            // and {300, 120} from another become {0, 120, 300} after the sort.
            add_unique(releases, rel[i]);
        }
        for (int i = 0; i < con.size(); ++i) {
            dprintfx(D_QUEUES, 0, "SA:     resource consume time = %d\n", con[i]);
            add_unique(consumes, con[i]);
        }
    }
    // Ascending order is a precondition of the region split, of the n-ary search and of taking the
    // first hit as the earliest start.
    std::sort(releases.begin(), releases.end());
    std::sort(consumes.begin(), consumes.end());
    dprintfx(D_NEGOTIATE, 0, "SA: Aggregate: %d releases, %d consumes\n", static_cast<int>(releases.size()),
             static_cast<int>(consumes.size()));
    for (int r : releases) dprintfx(D_QUEUES, 0, "SA:     release time delta = %d\n", r);
    for (int c : consumes) dprintfx(D_QUEUES, 0, "SA:     consume time delta = %d\n", c);
    // Slots can be sized only after the deltas of all clusters are merged, since the index of a
    // delta depends on the whole list. The size is read here, before the list is moved away.
    for (QxMCluster* c : clusters) resources.entry(c).resetSlots(static_cast<int>(releases.size()));
    resources.releaseDeltas = std::move(releases);
    resources.consumeDeltas = std::move(consumes);
}

// Books a future start for the step, or returns false with a reason or an error logged. The
// release deltas are cut into regions, the earliest region whose end works is chosen, n_search
// narrows it down through lowestCandidate, and the best start found is then booked in the plan.
// True is returned only after the booking and the TopDog record are made.
bool ScaleAcrossMain::schedule_scale_across_top_dog_main(cmStep* step, const std::vector<QxMCluster*>& clusters,
                                                         bool aid_sent) {
    static const char* const fn = "bool Hard::schedule_scale_across_top_dog_main(cmStep*, std::vector<QxMCluster*>&)";
    const char* id = step->id.c_str();
    BackfillPlan& plan = hard_.plan();
    (void)plan.getClusterAvailabilityVSpace();
    if (!aid_sent) {
        {
            WriteGuard g(step->_scale_across_lock, fn);
            step->_scale_across_step_data->ordering.clear();
        }
        resources.releaseEntries();
    } else {
        // Of what the order for now brought, only the aids that came with
        // it serve the search.
        std::vector<std::pair<QxMCluster*, MetaResponseSchedulingAid*>> aids;
        for (QxMCluster* c : clusters)
            if (ClusterMetaResourceAllocations* e = resources.find(c); e && e->schedulingAid) {
                // An entry's destructor gives back its reference on the aid, so each aid is held
                // here across releaseEntries. The new entry takes its own reference in setAid
                // before this one is released; releasing earlier could destroy the aid in between.
                e->schedulingAid->get_ref(fn);
                aids.emplace_back(c, e->schedulingAid);
            }
        resources.releaseEntries();
        for (auto& [c, aid] : aids) {
            resources.entry(c).setAid(aid);
            aid->rel_ref(fn);
        }
    }
    get_scale_across_scheduling_aid_main(step, clusters, aid_sent);
    int at_limit = 0;
    for (QxMCluster* c : clusters) {
        ClusterMetaResourceAllocations& e = resources.entry(c);
        if (e.schedulingAid == nullptr) e.setAid(new MetaResponseSchedulingAid);
        // A cluster at its limit adds a reason but does not stop the search. The count matters
        // only when no release delta is left: with 2 of 2 clusters at the limit the text names the
        // limit, with 1 of 2 it does not.
        if (e.schedulingAid->_flags & 1) {
            add_reason(string::format("This step can not become a top-dog on cluster %s. MAX_TOP_DOGS limit reached on "
                                      "this cluster.\n",
                                      c->name.c_str()));
            ++at_limit;
        }
    }
    const std::vector<int>& R = resources.releaseDeltas;
    const std::vector<int>& C = resources.consumeDeltas;
    // Without a release there is no start time to try. Leaving here also protects the code below,
    // where last_index would become -1 and R[lo] would read past an empty list.
    if (R.empty()) {
        string text = at_limit > 0 && at_limit == static_cast<int>(clusters.size())
                          ? string("MAX_TOP_DOGS limit reached on all local clusters.\nNot enough resources for this step as top-dog.\n")
                          : string("Not enough resources for this step as top-dog.\n");
        dprintfx(D_NEGOTIATE, 0, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id, text.c_str());
        add_reason(text);
        return false;
    }
    ScopedSpaceRange keep;
    VirtualSpaces& vs = virtual_spaces();
    const long v0 = spaceTime(vs, 0);
    // One extra virtual space serves as the probe for the whole search: lowestCandidate moves it
    // to each time it tests. At the end it is either moved to the chosen start or removed, so each
    // exit after this point has to deal with it.
    const int probe = plan.addVirtualSpace(v0 + 1);
    if (probe < 1) {
        dprintfx(D_ALWAYS, 0, "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not allocate a new virtual space.\n",
                 id);
        return false;
    }
    ScaleAcrossTopDogSearchSpace space(hard_, step, clusters, resources, probe);
    const long duration = step->expectedWallClockRemaining();

    // A region ends where a run started at the next release would cross a
    // consumption that a run started at this one finishes before.
    std::vector<int> starts{0};
    std::vector<int> boundary;
    // With duration 100, releases {0, 50, 200} and one consumption at 120, a run from 0 ends at
    // 100 and a run from 50 ends at 150. The consumption lies between these ends, so a new region
    // starts at index 1, giving regions 0..0 and 1..2. One boundary per pair of releases is
    // enough, hence the break. Within a region a later start gains releases without crossing
    // another reported consumption, which is what makes a narrowing search meaningful.
    for (size_t c = 0; c + 1 < R.size(); ++c) {
        for (int m : C)
            if (duration + R[c] <= m && m < duration + R[c + 1]) {
                starts.push_back(static_cast<int>(c + 1));
                boundary.push_back(m);
                break;
            }
    }
    const int last_index = static_cast<int>(R.size()) - 1;
    // Last release index of region i. With starts {0, 1} and last_index 2, region 0 ends at 0 and
    // region 1 ends at 2.
    auto region_end = [&](size_t i) { return i + 1 < starts.size() ? starts[i + 1] - 1 : last_index; };
    for (size_t i = 0; i < starts.size(); ++i)
        dprintfx(D_NEGOTIATE, 0,
                 "SA: Region %2d: first_release_time_delta = %4d, last_release_time_delta = %4d [consume_time_delta = "
                 "%4d]\n",
                 static_cast<int>(i), R[starts[i]], R[region_end(i)], i < boundary.size() ? boundary[i] : kNoDelta);
    int lo = 0, hi = last_index;
    if (starts.size() > 1) {
        // The last region is the fallback and is not probed in the loop: if no earlier region
        // works, n_search examines it directly.
        lo = starts.back();
        hi = last_index;
        std::vector<int> batch;
        std::vector<size_t> regions;
        for (size_t i = 0; i + 1 < starts.size(); ++i) {
            // The end of a region has the region's releases behind it, so it stands for the whole
            // region: if even that start fails, the region is skipped.
            batch.push_back(region_end(i));
            regions.push_back(i);
            // Region ends are tested three at a time to save trips to the local clusters, and a
            // shorter batch is sent once the last region before the fallback is reached. With five
            // regions the batches cover regions 0, 1, 2 and then region 3.
            if (batch.size() < 3 && i + 2 < starts.size()) continue;
            const int p = space.lowestCandidate(batch);
            // The result is a position within the batch, which `regions` translates back into a
            // region number. Batches run in ascending order, so the first hit is the earliest
            // region that works.
            if (p >= 0) {
                const size_t r = regions[static_cast<size_t>(p)];
                lo = starts[r];
                hi = region_end(r);
                break;
            }
            batch.clear();
            regions.clear();
        }
    }
    dprintfx(D_NEGOTIATE, 0,
             "SA: Binary search region with first_release_time_delta = %4d, last_release_time_time_delta = %4d\n",
             R[lo], R[hi]);
    // Searches indexes lo to hi, both included. The end of a region chosen above was tested
    // already, so its slots are filled and looking at it again need not cost another trip.
    const int result = n_search(lo, hi, 4, &space);
    dprintfx(D_NEGOTIATE, 0, "SA: TD n_search(begin=%d, end=%d, n=%d) returns %d\n", lo, hi, 4, result);
    // From here on the probe must be addressed as space.probeSpace: moving a virtual space can
    // change its index, so the value in `probe` may be stale.
    if (result < 0 || !space.solution) {
        const string text("Not enough resources for this step as top-dog.\n");
        dprintfx(D_NEGOTIATE, 0, "SA: schedule_scale_across_top_dog_main(%s): %s.\n", id, text.c_str());
        add_reason(text);
        (void)plan.removeVirtualSpace(space.probeSpace);
        return false;
    }
    dprintfx(D_NEGOTIATE, 0, "SA: schedule_scale_across_top_dog_main(%s): Solution found for top-dog.\n", id);
    // bestDelta belongs to the solution that was kept, so both are used together instead of the
    // index returned by the search. A cycle time of 1000 and a bestDelta of 120 give a start at
    // 1120.
    const long start = static_cast<long>(ScaleAcrossCycle::cycleTime()) + space.bestDelta;
    // The probe stands wherever the last test left it, which may be a later or a failed candidate,
    // so it has to be moved to the chosen start before anything is booked.
    const int moved = plan.moveVirtualSpace(space.probeSpace, start);
    if (moved < 1) {
        // Reported as what it is: nothing is booked, so the step is no top dog.
        dprintfx(D_ALWAYS, 0, "SA: schedule_scale_across_top_dog_main(%s) ERROR - can not move virtual space V%d to time %d.\n",
                 id, space.probeSpace, static_cast<int>(start));
        (void)plan.removeVirtualSpace(space.probeSpace);
        add_reason("This step can not become a top-dog: its start time could not be booked.\n");
        return false;
    }
    // The range runs from the start to the last virtual space the step interferes with, and never
    // ends before it begins. It is set before the step is assigned.
    keep.set(moved, std::max(moved, plan.computeLastInterferingVirtualSpace(step)));
    assign_and_start_step_main(step, *space.solution, space.bestDelta);
    auto* dog = new TopDog(plan, step);
    dog->virtual_space = moved;
    dog->start_time = spaceTime(vs, moved);
    dog->created_at = v0;
    dog->recordUsage();
    if (VirtualBooking* b = plan.booking()) b->decreaseVirtualResourcesBy(step, BF_TERMINATE);
    // Written only after a successful booking. The next scheduling_aid_order subtracts it, so a
    // pass that fails leaves the time of the last booking in place.
    step->_scale_across_step_data->previousCycleTime = ScaleAcrossCycle::cycleTime();
    // Reasons gathered on the way, such as a cluster at its limit, no longer apply once the step
    // is top-dog. The query message set below takes their place.
    SchedulingReasons::reasons.clear();
    const std::string considered = local_time(v0), by = local_time(dog->start_time);
    string text = string::format("This step is top-dog.\nConsidered at: %sWill start by: %s", considered.c_str(), by.c_str());
    dprintfx(D_NEGOTIATE, 0, "SA: schedule_scale_across_top_dog_main(%s): %s", id, text.c_str());
    hard_.setQueryMessage(step, text, false);
    return true;
}

// The remaining wall clock time is read once, so each projection in this search uses the same run
// length. The resources are held by reference and must outlive the search with their release
// deltas unchanged, because candidates are indexes into them.
ScaleAcrossTopDogSearchSpace::ScaleAcrossTopDogSearchSpace(Hard& hard, cmStep* step,
                                                           const std::vector<QxMCluster*>& clusters,
                                                           ScaleAcrossClusterResources& resources, int probe_space)
    : step(step), clusters(clusters), probeSpace(probe_space), scheduler(hard), resources_(resources),
      duration_(step->expectedWallClockRemaining()) {}

ScaleAcrossTopDogSearchSpace::~ScaleAcrossTopDogSearchSpace() {
    if (solution) solution->clearList();
}

// Each entry of `passing` yields at most one question. A candidate whose slot is empty is asked
// about itself; for a known or failed one, the cluster's own release deltas are scanned for one
// whose slot is still empty. With R {0, 120, 300}, slots 0 and 1 filled and own releases {0, 300},
// candidate 1 leads to a question about 300. The trip thus gathers offers that later probes can
// use.
void ScaleAcrossTopDogSearchSpace::computeProposedStartTimeDeltas(const std::vector<int>& passing,
                                                                  MetaOrderScheduleMaxSubStep* order,
                                                                  QxMCluster* cluster) {
    const std::vector<int>& R = resources_.releaseDeltas;
    ClusterMetaResourceAllocations& e = resources_.entry(cluster);
    // Grows the slots so that each index into R is valid, and keeps offers already filed.
    if (e.allocationsByDelta.size() < R.size()) e.allocationsByDelta.resize(R.size(), nullptr);
    for (int c : passing) {
        int proposal = -1;
        if (c >= 0 && e.allocationsByDelta[static_cast<size_t>(c)] == nullptr) {
            dprintfx(D_QUEUES, 0, "SA: proposedStartTimeDelta = %5d, will check\n", R[static_cast<size_t>(c)]);
            proposal = c;
        } else {
            if (c >= 0)
                dprintfx(D_QUEUES, 0, "SA: proposedStartTimeDelta = %5d, will not check. Looking for something else.\n",
                         R[static_cast<size_t>(c)]);
            if (e.schedulingAid == nullptr) e.setAid(new MetaResponseSchedulingAid);
            const Vector<int>& own = e.schedulingAid->_resource_release_time_deltas;
            for (int i = 0; i < own.size() && proposal < 0; ++i) {
                auto at = std::find(R.begin(), R.end(), own[i]);
                if (at == R.end()) continue;
                const auto f = static_cast<size_t>(at - R.begin());
                if (e.allocationsByDelta[f] != nullptr) continue;
                dprintfx(D_QUEUES, 0, "SA: proposedStartTimeDelta = %5d, will check instead.\n", R[f]);
                proposal = static_cast<int>(f);
            }
        }
        if (proposal < 0) continue;
        order->_proposed_start_time_deltas.insert(R[static_cast<size_t>(proposal)]);
        // Projecting the placeholder fills the slots of the whole interval at once, so the next
        // candidate in this loop already sees them as taken. The temporary reference keeps it
        // alive during the projection; afterwards only the slots that took it hold it. Answers are
        // filed later through the same call. A cluster that does not answer keeps the placeholder,
        // and its slots count as known.
        auto* placeholder = new MetaResourceAllocation;
        placeholder->_start_time_delta = R[static_cast<size_t>(proposal)];
        placeholder->get_ref("computeProposedStartTimeDeltas");
        resources_.projectMetaResourceAllocation(cluster, placeholder, R, duration_);
        placeholder->rel_ref("computeProposedStartTimeDeltas");
    }
}

// Returns a position in `candidates`, not an index into the release deltas. Candidates have to be
// passed in ascending order, because the first one that can be divided is returned as the lowest.
int ScaleAcrossTopDogSearchSpace::lowestCandidate(const std::vector<int>& candidates) {
    const std::vector<int>& R = resources_.releaseDeltas;
    BackfillPlan& plan = scheduler.plan();
    VirtualSpaces& vs = virtual_spaces();
    std::vector<int> passing;
    bool any = false;
    for (size_t p = 0; p < candidates.size(); ++p) {
        const int c = candidates[p];
        const int delta = R[static_cast<size_t>(c)];
        const long time = long{delta} + ScaleAcrossCycle::cycleTime();
        const int moved = plan.moveVirtualSpace(probeSpace, time);
        bool ok = false;
        if (moved < 0) {
            dprintfx(D_ALWAYS, 0, "SA: ScaleAcrossTopDogSearchSpace::checkMainResources() ERROR - can not move virtual space %d to time %d\n",
                     probeSpace, static_cast<int>(time));
        } else {
            // The move may give the probe another index. It is stored at once, since the next
            // candidate and the caller's final move or removal depend on it.
            probeSpace = moved;
            ScopedSpaceRange keep;
            const int last = std::max(moved, plan.computeLastInterferingVirtualSpace(step));
            keep.set(moved, last);
            // Both limits start at INT_MAX, meaning no limit yet. A result of 0 from the check
            // means the step passes; the two values are only logged here.
            int nodes = INT_MAX, tasks = INT_MAX;
            ok = scheduler.globalResource_check(step, nodes, tasks) == 0;
            dprintfx(D_QUEUES, 0,
                     ok ? "SA: enough global resources on main for step %s in V%d..%d time %d. maxNodes = %d, maxTasks = %d\n"
                        : "SA: not enough global resources on main for step %s in V%d..%d time %d. maxNodes = %d, maxTasks = %d\n",
                     step->id.c_str(), moved, last, static_cast<int>(time), nodes, tasks);
        }
        if (ok) {
            dprintfx(D_NEGOTIATE, 0, "SA: proposedStartTimeDelta[%d] = %d will be checked on LOCAL\n",
                     static_cast<int>(p), delta);
            passing.push_back(c);
            any = true;
        } else {
            dprintfx(D_NEGOTIATE, 0,
                     "SA: proposedStartTimeDelta[%d] = %d will not be checked: MAIN does not pass resource check for it\n",
                     static_cast<int>(p), delta);
            // A failed candidate keeps its place as -1 so that positions still match `candidates`.
            // For {2, 5, 9} with 5 failing, the list is {2, -1, 9}, and a solution at 9 returns 2.
            passing.push_back(-1);
        }
    }
    (void)vs;
    // If the main cluster rules out each candidate, no local cluster is asked.
    if (!any) {
        dprintfx(D_NEGOTIATE, 0, "SA: TD solution not found at any time proposed so far due to MAIN resource constraints\n");
        return -1;
    }
    // One empty slot, for one cluster and one passing candidate, is enough to ask again. Then each
    // cluster goes through the proposal step, including those with no gap, which may be asked
    // about another start instead.
    bool known = true;
    for (QxMCluster* c : clusters) {
        ClusterMetaResourceAllocations* e = resources_.find(c);
        for (int idx : passing)
            if (idx >= 0 && (e == nullptr || static_cast<size_t>(idx) >= e->allocationsByDelta.size() ||
                             e->allocationsByDelta[static_cast<size_t>(idx)] == nullptr))
                known = false;
    }
    if (known) {
        dprintfx(D_NEGOTIATE, 0, "SA: TD no need to compute resources on LOCALs, saved one trip!\n");
    } else {
        for (size_t j = 0; j < clusters.size(); ++j)
            dprintfx(D_NEGOTIATE, 0, "SA: active_cluster[%d] = %s\n", static_cast<int>(j), clusters[j]->name.c_str());
        {
            // Every cluster gets its order before any answer is read.
            QueueTurns::AskAfter together;
            for (size_t j = 0; j < clusters.size(); ++j) {
                auto* order = new MetaOrderScheduleMaxSubStep;
                order->get_ref("lowestCandidate");
                computeProposedStartTimeDeltas(passing, order, clusters[j]);
                if (order->_proposed_start_time_deltas.size() > 0)
                    ScaleAcrossCycle::sendToClusters(step, order, {clusters[j]});
                else
                    dprintfx(D_QUEUES, 0, "SA: active_cluster[%d] = %s will not be checked this iteration - no start times to check\n",
                             static_cast<int>(j), clusters[j]->name.c_str());
                order->rel_ref("lowestCandidate");
            }
        }
        ScaleAcrossCycle::collect(step, [&](MetaData* m) {
            dprintfx(D_QUEUES, 0, "SA: save %s for later processing\n", m->type_name());
            auto* r = dynamic_cast<MetaResponseMaxSubStep*>(m);
            if (r == nullptr || m->source() == nullptr) return;
            // One answer can carry several offers. Each is marked with the name of the cluster it
            // came from and filed under the slots it covers, using the same deltas and duration as
            // its placeholder.
            for (auto* l = r->_max_sub_steps.list.first_link(); l; l = l->next) {
                if (!l->elem) continue;
                l->elem->cluster_name = m->source()->name;
                resources_.projectMetaResourceAllocation(m->source(), l->elem, R, duration_);
            }
        });
    }
    for (size_t k = 0; k < passing.size(); ++k) {
        const int idx = passing[k];
        if (idx < 0) continue;
        // Gathers what each cluster holds for this start into one list, from which schedule_step
        // divides the step across clusters. An empty list counts as a failure without calling it.
        ContextList<MetaResourceAllocation> offers;
        make_counting(offers);
        for (auto& e : resources_.clusterAllocations)
            if (static_cast<size_t>(idx) < e->allocationsByDelta.size() && e->allocationsByDelta[static_cast<size_t>(idx)])
                offers.insert_last(e->allocationsByDelta[static_cast<size_t>(idx)]);
        const int delta = R[static_cast<size_t>(idx)];
        dprintfx(D_NEGOTIATE, 0, "SA: START_TIME_DELTA[%d] = %d\n", static_cast<int>(k), delta);
        auto found = std::make_unique<ContextList<MetaResourceAllocation>>();
        make_counting(*found);
        const bool ok = offers.count() > 0 && MetaScheduler::schedule_step(step, offers, *found);
        offers.clearList();
        if (!ok) {
            found->clearList();
            continue;
        }
        dprintfx(D_QUEUES, 0, "SA: TD solution found for step %s at %d\n", step->id.c_str(), delta);
        // The search may hit a later start after an earlier one, or the same start twice, so only
        // a strictly lower delta replaces the kept solution. After a hit at 300, one at 120 takes
        // over, and another at 300 is dropped. The position is returned in both cases, because the
        // caller needs to know that this candidate works.
        if (delta < bestDelta) {
            bestDelta = delta;
            if (solution) solution->clearList();
            solution = std::move(found);
        } else {
            found->clearList();
        }
        return static_cast<int>(k);
    }
    dprintfx(D_QUEUES, 0, "SA: TD solution not found for step %s\n", step->id.c_str());
    return -1;
}
