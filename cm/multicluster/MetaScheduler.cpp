// The division of a scale-across step over clusters: by nodes, by packing, by blocking.
#include "cm/multicluster/MetaScheduler.h"

#include <algorithm>
#include <climits>

#include "cm/base/ReasonList.h"
#include "cm/steps/cmStep.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"

namespace {

using Offers = std::vector<MetaResourceAllocation*>;
using Results = MetaScheduler::Results;

// While reasons are muted nothing is stored. Otherwise the text itself is the key for duplicates,
// so two messages that differ in one number are both kept.
void add_reason(const string& text) {
    if (SchedulingReasons::muted) return;
    if (!SchedulingReasons::reasons.find(text)) SchedulingReasons::reasons.insert(text);
}

// Brings 64-bit sums back to int by saturation: a sum of 3,000,000,000 becomes INT_MAX instead of
// wrapping to a negative count.
int clamp_int(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// Offers come from peers: a set without nodes or with negative slots
// offers nothing, and products are taken in 64 bits.
bool offers_nothing(const TaskNodeAllocation* s) { return s->_node_count <= 0 || s->_tasks_per_node < 0; }

// A set of 3 nodes with 8 tasks each has 24 slots. A set with 0 tasks per node is not dropped by
// offers_nothing() and gives 0 slots here, so callers must not divide by its task count unchecked.
int64_t slots(const TaskNodeAllocation* s) {
    return offers_nothing(s) ? 0 : int64_t{s->_node_count} * s->_tasks_per_node;
}

int64_t total_slots(const MetaResourceAllocation* m) {
    int64_t n = 0;
    m->forEachNodeSet([&](TaskNodeAllocation* s) { n += slots(s); });
    return n;
}

// The pointers are borrowed from the offer, in the offer's order, and stay usable only while the
// offer is unchanged.
std::vector<TaskNodeAllocation*> node_sets(const MetaResourceAllocation* m) {
    std::vector<TaskNodeAllocation*> out;
    m->forEachNodeSet([&](TaskNodeAllocation* s) {
        if (!offers_nothing(s)) out.push_back(s);
    });
    return out;
}

// Largest offer first; equal offers keep the order they arrived in, so
// that the division does not change from run to run.
Offers sorted(ContextList<MetaResourceAllocation>& offers) {
    // Null list elements are dropped here, so the divisions can use each entry without a test.
    // Positions in this vector are the cluster numbers seen in traces and in `chosen`.
    Offers out;
    for (auto* l = offers.list.first_link(); l; l = l->next)
        if (l->elem) out.push_back(l->elem);
    // The totals are computed once for each offer, so the comparison does not walk the node sets
    // again and again.
    std::vector<std::pair<int64_t, MetaResourceAllocation*>> keyed;
    keyed.reserve(out.size());
    for (MetaResourceAllocation* m : out) keyed.emplace_back(total_slots(m), m);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
    return out;
}

// Copies what identifies the offer and its start time, but none of its node sets. The sets
// actually used are added by add_set(), so an offer itself is never changed by a division.
std::unique_ptr<MetaResourceAllocation> result_for(const MetaResourceAllocation* offer) {
    auto r = std::make_unique<MetaResourceAllocation>();
    r->cluster_name = offer->cluster_name;
    r->_start_time_delta = offer->_start_time_delta;
    r->_index_start_time_delta = offer->_index_start_time_delta;
    return r;
}

// The id must be that of the offered set the nodes come from, because
// MetaResourceAllocation::trim() uses it to find the machines. The new set passes to the record's
// list.
void add_set(MetaResourceAllocation* r, int count, int tasks, int id) {
    auto* s = new TaskNodeAllocation;
    s->_node_count = count;
    s->_tasks_per_node = tasks;
    s->_node_set_id = id;
    r->_task_allocations.insert_last(s);
}

void hand_over(Results& results, ContextList<MetaResourceAllocation>& solution) {
    for (auto& r : results) {
        MetaScheduler::dprintf_MetaResourceAllocation(D_NEGOTIATE, r.get(), "solution ");
        // release() gives up ownership in the same step that puts the record into the list, so it
        // has one owner at a time. The trace comes first, while `r` still points to the record.
        solution.insert_last(r.release());
    }
    results.clear();
}

// Null for any other node count. Packing and blocking both give up without a reason text in that
// case.
Node* only_node(cmStep* step) { return step->nodeCount() == 1 ? step->nodes.at(0) : nullptr; }

}  // namespace

void MetaScheduler::dprintf_MetaResourceAllocation(uint64_t flags, MetaResourceAllocation* m, const char* prefix) {
    if (m == nullptr) return;
    // The two words are passed on separately because dprintfx() takes them as two arguments:
    // 0x100000002 gives low = 2 and high = 1.
    const auto low = static_cast<unsigned>(flags & 0xffffffffu);
    const auto high = static_cast<unsigned>(flags >> 32);
    m->forEachNodeSet([&](TaskNodeAllocation* s) {
        dprintfx(low, high, "SA: %sTNA %2d node, %2d task/node, node_set_id %d [%s]\n", prefix, s->_node_count,
                 s->_tasks_per_node, s->_node_set_id, m->cluster_name.c_str());
    });
}

namespace {

// Fills the largest offers first and, within an offer, the nodes with the most tasks. For 10 tasks
// and one offer with sets of 2 nodes by 4 and 3 nodes by 4, the first set takes 8 tasks and the
// second gets one node with 2.
bool divide_by_packing(cmStep* step, ContextList<MetaResourceAllocation>& offers, Results& out) {
    Node* node = only_node(step);
    if (node == nullptr) return false;
    const int requested = node->max_instances;
    dprintfx(D_NEGOTIATE, 0, "SA: MetaScheduler::schedule_by_packing(tasks_requested = %d)\n", requested);
    const Offers sorted_offers = sorted(offers);
    Results results;
    int assigned = 0;
    for (size_t i = 0; i < sorted_offers.size() && assigned < requested; ++i) {
        const MetaResourceAllocation* offer = sorted_offers[i];
        std::vector<TaskNodeAllocation*> sets = node_sets(offer);
        std::stable_sort(sets.begin(), sets.end(), [](const TaskNodeAllocation* a, const TaskNodeAllocation* b) {
            return a->_tasks_per_node > b->_tasks_per_node;
        });
        results.push_back(result_for(offer));
        MetaResourceAllocation* r = results.back().get();
        int64_t available = 0;
        for (const TaskNodeAllocation* s : sets) {
            // Capped by what is still missing, so `assigned` never passes `requested`, and the
            // equality test after the loop is enough to recognise success.
            const int take = clamp_int(std::min<int64_t>(slots(s), requested - assigned));
            // Also keeps the divisions below away from a set with 0 tasks per node, whose slots
            // are 0.
            if (take > 0) {
                const int full = take / s->_tasks_per_node;
                if (full > 0) {
                    add_set(r, full, s->_tasks_per_node, s->_node_set_id);
                    assigned += full * s->_tasks_per_node;
                    dprintfx(D_QUEUES, 0, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n",
                             static_cast<int>(i), full, s->_tasks_per_node, s->_node_set_id,
                             offer->cluster_name.c_str());
                }
                // A remainder means that `take` is less than the set's slots, so at least one node
                // is still unused and can hold it. From 3 nodes by 4 with 6 tasks missing, one
                // node gets 4 and another gets 2.
                const int rest = take % s->_tasks_per_node;
                if (rest > 0) {
                    add_set(r, 1, rest, s->_node_set_id);
                    assigned += rest;
                    dprintfx(D_QUEUES, 0, "SA: cluster[%d] = %2d node with %2d task assigned, node_set_id %d [%s]\n",
                             static_cast<int>(i), 1, rest, s->_node_set_id, offer->cluster_name.c_str());
                }
            }
            // Counts the whole set and not just the part taken, so the reason tells what the
            // cluster could run. That reason is added for every offer visited, also when a
            // division is found.
            available += slots(s);
        }
        add_reason(string::format("Cluster %s: can run %d tasks\n", offer->cluster_name.c_str(), clamp_int(available)));
    }
    if (assigned == requested) {
        dprintfx(D_NEGOTIATE, 0, "SA: solution found w/ %d clusters\n", static_cast<int>(results.size()));
        out = std::move(results);
        return true;
    }
    const string text = string::format("tasks_requested = %d, tasks_available = %d\n", requested, assigned);
    dprintfx(D_NEGOTIATE, 0, "SA: no solution found: %s", text.c_str());
    add_reason(text);
    return false;
}

// Works in two stages: it finds the shortest run of largest offers that can hold the blocks, then
// tries to exchange single offers for later ones with a better weight. The actual placing is left
// to assign_schedule_by_blocking().
bool divide_by_blocking(cmStep* step, ContextList<MetaResourceAllocation>& offers, Results& out) {
    Node* node = only_node(step);
    if (node == nullptr) return false;
    StepVars* vars = step->stepVars();
    const int B = vars ? vars->blocking_factor : 0;
    const int T = node->min_instances;
    dprintfx(D_NEGOTIATE, 0, "SA: MetaScheduler::schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n", T,
             B);
    if (B <= 0) {
        // The blocks would have no size; dividing by it is not possible.
        const string text = string::format("blocking_factor = %d is not a block size\n", B);
        dprintfx(D_NEGOTIATE, 0, "SA: no solution found; %s", text.c_str());
        add_reason(text);
        return false;
    }
    // For T = 10 and B = 4 there are Q = 2 full blocks and a remainder of R = 2 tasks, which has
    // to fit on one node as well.
    const int Q = T / B;
    const int R = T % B;
    const Offers sorted_offers = sorted(offers);
    const int count = static_cast<int>(sorted_offers.size());

    int64_t S = 0;
    bool remainder_place = false;
    int k = -1;
    for (int i = 0; i < count && k < 0; ++i) {
        for (const TaskNodeAllocation* s : node_sets(sorted_offers[i])) {
            // Blocks are counted by node, since a block may not span two: 3 nodes with 6 tasks and
            // B = 4 give 3 blocks, although 18 slots would make 4.
            S += int64_t{s->_tasks_per_node / B} * s->_node_count;
            // The remainder fits either in a block that is left over, as R is smaller than B, or
            // in the space beyond a node's full blocks. With R = 2 and B = 4, a node of 6 has 6 %
            // 4 = 2 to spare. For R = 0 the second test always holds.
            if (Q < S || R <= s->_tasks_per_node % B) remainder_place = true;
        }
        // Both conditions are needed. Stopping at the first i that meets them keeps the number of
        // clusters as small as this order of offers allows.
        if (S >= Q && remainder_place) k = i;
    }
    // The text is built anew for each cluster, because S and remainder_place only hold the sums
    // over all offers. A cluster is credited with the remainder only for space beyond its full
    // blocks.
    if (k < 0) {
        string text;
        for (const MetaResourceAllocation* offer : sorted_offers) {
            int64_t own = 0;
            bool rest = false;
            for (const TaskNodeAllocation* s : node_sets(offer)) {
                own += int64_t{s->_tasks_per_node / B} * s->_node_count;
                if (R <= s->_tasks_per_node % B) rest = true;
            }
            text += string::format("\nCluster %s: can run %d full blocks with %d tasks per block",
                                   offer->cluster_name.c_str(), clamp_int(own), B);
            if (rest) text += ", and the remainder block";
        }
        text +=
            string::format("\nblocks_requested = %d, blocks_available = %d, remainder = %d, remainder_available = %s\n",
                           Q, clamp_int(S), R, remainder_place ? "TRUE" : "FALSE");
        dprintfx(D_NEGOTIATE, 0, "SA: no solution found; %s", text.c_str());
        add_reason(text);
        return false;
    }

    dprintfx(D_NEGOTIATE, 0, "SA: solution found w/ %d clusters\n", k + 1);
    // `chosen` holds positions in sorted_offers and `in_use` mirrors it. Both must change
    // together, or an offer could be given to two slots.
    std::vector<int> chosen;
    std::vector<bool> in_use(sorted_offers.size(), false);
    for (int i = 0; i <= k; ++i) {
        chosen.push_back(i);
        in_use[i] = true;
    }
    Results result;
    // The count above only shows that the blocks fit; this call decides which nodes take them and
    // gives the result that later swaps are measured against.
    if (!MetaScheduler::assign_schedule_by_blocking(T, B, sorted_offers, chosen, result)) {
        dprintfx(D_ALWAYS, 0,
                 "SA: MetaScheduler::schedule_by_blocking() - ERROR: Solution w/ %d clusters found, but "
                 "assign_schedule_by_blocking couldn't find the assignment\n",
                 k + 1);
        return false;
    }
    double w = MetaScheduler::compute_schedule_by_blocking_weight(result);
    dprintfx(D_NEGOTIATE, 0, "SA: solution gives   weight %.2f\n", w);

    // A swap for a later offer stays only when it spreads the blocks more evenly.
    for (size_t p = 0; p < chosen.size(); ++p) {
        // Starts after k, so an offer of the first selection that was swapped out is not tried
        // again, while a later one that was dropped again can still be tried for another slot.
        for (int j = k + 1; j < count; ++j) {
            if (in_use[j]) continue;
            const int old = chosen[p];
            chosen[p] = j;
            in_use[old] = false;
            in_use[j] = true;
            Results trial;
            bool keep = false;
            if (!MetaScheduler::assign_schedule_by_blocking(T, B, sorted_offers, chosen, trial)) {
                dprintfx(D_NEGOTIATE, 0, "SA: swap(%d, %d) gives weight INFT (NO SOLUTION)\n", old, j);
            } else {
                const double trial_w = MetaScheduler::compute_schedule_by_blocking_weight(trial);
                dprintfx(D_NEGOTIATE, 0, "SA: swap(%d, %d) gives weight %.2f\n", old, j, trial_w);
                // Strictly lower, so that offers of equal weight are not exchanged without gain.
                // `result` and `w` are replaced together, since w has to stay the weight of the
                // result held.
                if (trial_w < w) {
                    result = std::move(trial);
                    w = trial_w;
                    keep = true;
                    dprintfx(D_NEGOTIATE, 0, "SA: replace cluster %d with %d\n", old, j);
                }
            }
            // Undoes all three changes after a failed or no better trial, so the next round starts
            // from the selection that belongs to `result`.
            if (!keep) {
                chosen[p] = old;
                in_use[old] = true;
                in_use[j] = false;
            }
        }
    }
    out = std::move(result);
    return true;
}

}  // namespace

// Deals out the blocks in passes, at most one block to a node per visit, so that tasks spread over
// nodes before any node is filled. With 24 tasks, B = 4 and one set of 4 nodes by 8, the first
// pass gives all four nodes 4 tasks; the second gives two of them another 4, which leaves 2 nodes
// with 4 and 2 with 8.
bool MetaScheduler::assign_schedule_by_blocking(int tasks, int blocking_factor,
                                                const std::vector<MetaResourceAllocation*>& offers,
                                                const std::vector<int>& chosen, Results& result) {
    const int B = blocking_factor;
    dprintfx(D_QUEUES, 0,
             "SA: MetaScheduler::assign_schedule_by_blocking(tasks_requested = %d, blocking_factor = %d)\n", tasks, B);
    if (B <= 0) return false;
    int Q = tasks / B;
    int rem = tasks % B;

    // A work set counts in tasks_per_node what each of its nodes was given
    // so far; its source is the offered set it takes the nodes from.
    struct WorkSet {
        int node_count;
        int tasks_per_node;
        int node_set_id;
        const TaskNodeAllocation* source;
    };
    struct Work {
        const MetaResourceAllocation* offer;
        std::vector<WorkSet> sets;
    };
    std::vector<Work> work;
    for (int c : chosen) {
        // A position outside `offers` fails the call before anything has been added to `result`.
        if (c < 0 || c >= static_cast<int>(offers.size())) return false;
        Work w{offers[c], {}};
        // Every work set starts with 0 tasks given; the offered capacity is read through `source`,
        // so the offers stay untouched while work sets are split.
        for (const TaskNodeAllocation* s : node_sets(offers[c]))
            w.sets.push_back({s->_node_count, 0, s->_node_set_id, s});
        work.push_back(std::move(w));
    }
    dprintfx(D_QUEUES, 0, "SA: blocks_to_assign = %d, remainder = %d\n", Q, rem);

    // Nothing to place counts as success with no records. divide_into() later turns such an empty
    // division down.
    bool done = Q == 0 && rem == 0;
    while (!done) {
        const int q_before = Q;
        const int rem_before = rem;
        for (size_t w = 0; w < work.size() && !done; ++w) {
            const char* cluster = work[w].offer->cluster_name.c_str();
            // Sets split off in this pass are visited too.
            for (size_t i = 0; i < work[w].sets.size() && !done; ++i) {
                WorkSet& ws = work[w].sets[i];
                // The space left on each node of this work set: 8 offered less 4 already given
                // leaves 4.
                const int free = ws.source->_tasks_per_node - ws.tasks_per_node;
                int b;
                int add;
                // Full blocks come first. The remainder is placed once no block is left, or
                // earlier on a node that has no room for a block, and so it does not take a place
                // that a block needs.
                if (Q >= 1 && free >= B) {
                    b = std::min(Q, ws.node_count);
                    Q -= b;
                    add = B;
                } else if (rem >= 1 && free >= rem) {
                    b = 1;
                    add = rem;
                    rem = 0;
                } else {
                    continue;
                }
                size_t target = i;
                // When only b of the nodes receive tasks, they move to a set of their own, because
                // all nodes of a work set must have the same count. For 4 nodes and Q = 2, the old
                // set keeps 2 nodes with 0 tasks and the new one has 2 nodes with 4.
                if (b < ws.node_count) {
                    ws.node_count -= b;
                    dprintfx(D_QUEUES, 0, "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s] split\n",
                             ws.node_count, ws.tasks_per_node, ws.node_set_id, cluster);
                    const WorkSet split{b, ws.tasks_per_node, ws.source->_node_set_id, ws.source};
                    // push_back() may move the vector's storage and leave `ws` dangling. The new
                    // set is therefore built beforehand, and the target is looked up again by
                    // index below; do not use `ws` after this point.
                    work[w].sets.push_back(split);
                    target = work[w].sets.size() - 1;
                }
                WorkSet& t = work[w].sets[target];
                t.tasks_per_node += add;
                dprintfx(D_QUEUES, 0, "SA: TNA node_count = %2d tasks_per_node = %2d node_set_id = %d [%s]\n",
                         t.node_count, t.tasks_per_node, t.node_set_id, cluster);
                done = Q == 0 && rem == 0;
            }
        }
        dprintfx(D_QUEUES, 0, "SA: blocks_to_assign = %d, remainder = %d\n", Q, rem);
        // A full pass without progress means that no node has room for what is left, and without
        // this exit the loop would run for ever.
        if (Q == q_before && rem == rem_before) break;
    }
    // Decided before the first append, which is how a failure leaves `result` as it was.
    if (Q > 0 || rem > 0) {
        dprintfx(D_QUEUES, 0, "SA: no solution found.\n");
        return false;
    }
    dprintfx(D_QUEUES, 0, "SA: solution found.\n");
    for (const Work& w : work) {
        std::unique_ptr<MetaResourceAllocation> r;
        for (const WorkSet& ws : w.sets) {
            // Work sets that received nothing are left out, and the record is made only at the
            // first used set, so an offer without tasks gets no record.
            if (ws.tasks_per_node <= 0) continue;
            if (!r) r = result_for(w.offer);
            add_set(r.get(), ws.node_count, ws.tasks_per_node, ws.node_set_id);
        }
        if (r) result.push_back(std::move(r));
    }
    return true;
}

// Squaring the tasks makes full nodes expensive, and dividing by the count rewards many nodes. 16
// tasks as 2 nodes by 8 weigh 64 / 2 = 32, as 4 nodes by 4 only 16 / 4 = 4. No results at all
// weigh 0.
double MetaScheduler::compute_schedule_by_blocking_weight(const Results& results) {
    double w = 0.0;
    for (const auto& r : results)
        r->forEachNodeSet([&](TaskNodeAllocation* s) {
            // The cast comes first so that the product and the division are done in double; a set
            // of 0 nodes is passed over to avoid dividing by zero.
            if (s->_node_count != 0) w += static_cast<double>(s->_tasks_per_node) * s->_tasks_per_node / s->_node_count;
        });
    return w;
}

bool MetaScheduler::check_schedule_by_nodes(int n1_total, int n2_total, int n1_min, int n1_max, int n2, int& assigned,
                                            int& leftover) {
    // Widened to 64 bits because the totals may already be saturated at INT_MAX, and adding two of
    // them would overflow an int.
    const int64_t a = n1_total, b = n2_total, c = n1_min, d = n1_max, e = n2;
    if (a < c) return false;
    // Only the big nodes beyond the type-1 minimum may stand in for small ones: with 5 big, 3
    // small and a minimum of 2, up to 3 + 3 = 6 type-2 nodes can be served.
    if (b + (a - c) < e) return false;
    const int64_t f = std::max<int64_t>(b - e, 0);
    const int64_t g = std::max<int64_t>(e - b, 0);
    const int64_t h = std::max<int64_t>(a - d - g, 0);
    // Written only on success; after a false return both outputs keep their former values.
    assigned = clamp_int(a + b - f - h);
    leftover = clamp_int(f + h);
    return true;
}

namespace {

bool divide_by_nodes(cmStep* step, ContextList<MetaResourceAllocation>& offers, Results& out) {
    const int nodes = step->nodeCount();
    if (nodes != 1 && nodes != 2) return false;
    Node* first = step->nodes.at(0);
    Node* second = nodes == 2 ? step->nodes.at(1) : nullptr;
    if (first == nullptr || (nodes == 2 && second == nullptr)) return false;
    const int t1 = first->totalTasks();
    const int n1_min = first->min_instances;
    const int n1_max = first->max_instances;
    const int t2 = second ? second->totalTasks() : 0;
    const int n2 = second ? second->max_instances : 0;
    dprintfx(D_NEGOTIATE, 0, "SA: MetaScheduler::schedule_by_nodes(t1=%d, n1_min=%d, n1_max=%d, t2=%d, n2=%d)\n", t1,
             n1_min, n1_max, t2, n2);
    const Offers sorted_offers = sorted(offers);
    const int count = static_cast<int>(sorted_offers.size());

    // Each offered set falls into at most one class, so no node is counted twice. With t1 = 8 and
    // t2 = 4, nodes of 10 tasks are big, nodes of 6 are small, and nodes of 3 are in neither.
    auto big = [&](const TaskNodeAllocation* s) { return s->_tasks_per_node >= t1; };
    auto small = [&](const TaskNodeAllocation* s) { return s->_tasks_per_node >= t2 && s->_tasks_per_node < t1; };
    std::vector<int> A(sorted_offers.size()), Bn(sorted_offers.size());
    string text;
    for (int i = 0; i < count; ++i) {
        int64_t a = 0, b = 0;
        for (const TaskNodeAllocation* s : node_sets(sorted_offers[i])) {
            if (big(s))
                a += s->_node_count;
            else if (small(s))
                b += s->_node_count;
        }
        A[i] = clamp_int(a);
        Bn[i] = clamp_int(b);
        const char* name = sorted_offers[i]->cluster_name.c_str();
        // An offer without a cluster name is left out of the trace and the reason text only; its
        // counts are already stored and take part in the division.
        if (sorted_offers[i]->cluster_name.length() == 0) continue;
        dprintfx(D_QUEUES, 0, "SA: cluster[%d] = %2d node for %2d task/node, %2d node for %2d task/node [%s]\n", i,
                 A[i], t1, Bn[i], t2, name);
        text += string::format("\nCluster %s: can provide %d nodes with %d tasks per node", name, A[i], t1);
        if (nodes == 2) text += string::format(", can provide %d nodes with %d tasks per node", Bn[i], t2);
    }

    int N1 = 0, N2 = 0, assigned = 0, leftover = 0, k = -1;
    for (int i = 0; i < count; ++i) {
        // Running totals over the offers seen so far, so the search ends at the shortest run of
        // largest offers that passes the check. N1 and N2 then describe exactly the offers 0 to k.
        N1 = clamp_int(int64_t{N1} + A[i]);
        N2 = clamp_int(int64_t{N2} + Bn[i]);
        if (MetaScheduler::check_schedule_by_nodes(N1, N2, n1_min, n1_max, n2, assigned, leftover)) {
            k = i;
            break;
        }
    }
    if (k < 0) {
        for (int j = 0; j < nodes; ++j) {
            text += string::format("\nRequirements of Node Type %d :\n", j);
            text += string::format("   Minimum Instance(s) : %d\n", j == 0 ? n1_min : n2);
            text += string::format("   Number of Initiator(s)/Task(s)  : %d\n", j == 0 ? t1 : t2);
            text += string::format("   Number of machine(s) meeting requirements of Node Type %d: %d\n", j,
                                   j == 0 ? N1 : N2);
        }
        add_reason(text);
        dprintfx(D_NEGOTIATE, 0, "SA: no solution found; n1_total = %d, n2_total = %d\n", N1, N2);
        return false;
    }
    dprintfx(D_NEGOTIATE, 0,
             "SA: solution found w/ %d clusters; n1_total = %d, n2_total = %d, assigned = %d, leftover = %d\n", k + 1,
             N1, N2, assigned, leftover);
    std::vector<int> chosen;
    std::vector<bool> in_use(sorted_offers.size(), false);
    for (int i = 0; i <= k; ++i) {
        chosen.push_back(i);
        in_use[i] = true;
    }

    // A later, smaller offer takes a slot when the nodes still fit as well.
    for (int p = static_cast<int>(chosen.size()) - 1; p >= 0; --p) {
        for (int j = k + 1; j < count; ++j) {
            if (in_use[j]) continue;
            const int old = chosen[p];
            // The totals are adjusted for the one exchange instead of being summed again, which
            // requires N1 and N2 to match `chosen` at all times. They are therefore replaced
            // together with it below.
            const int n1 = clamp_int(int64_t{N1} - A[old] + A[j]);
            const int n2t = clamp_int(int64_t{N2} - Bn[old] + Bn[j]);
            int a2 = 0, l2 = 0;
            // An equal result is accepted as well, so among equally good offers the later and
            // smaller one wins. With exactly 4 nodes wanted and offers of 10, 5 and 4, the
            // leftover falls from 6 to 1 and then to 0.
            if (!MetaScheduler::check_schedule_by_nodes(n1, n2t, n1_min, n1_max, n2, a2, l2) || a2 < assigned ||
                l2 > leftover)
                continue;
            chosen[p] = j;
            in_use[old] = false;
            in_use[j] = true;
            N1 = n1;
            N2 = n2t;
            assigned = a2;
            leftover = l2;
            dprintfx(D_QUEUES, 0,
                     "SA: replace cluster %d with %d;     n1_total = %d, n2_total = %d, assigned = %d, leftover = %d\n",
                     old, j, N1, N2, assigned, leftover);
        }
    }

    Results results;
    // One record for each chosen offer, in the same order, so the index r serves both vectors in
    // the two passes below.
    for (int c : chosen) results.push_back(result_for(sorted_offers[c]));
    int used2 = 0;
    // Small sets are handed out over all clusters before any big one. They cannot hold t1 tasks,
    // so using them for the second type takes nothing from the first.
    for (size_t r = 0; r < chosen.size(); ++r)
        for (const TaskNodeAllocation* s : node_sets(sorted_offers[chosen[r]])) {
            if (!small(s)) continue;
            const int m = std::min(s->_node_count, n2 - used2);
            used2 += m;
            if (m > 0) add_set(results[r].get(), m, t2, s->_node_set_id);
        }
    int used1 = 0;
    for (size_t r = 0; r < chosen.size(); ++r)
        for (const TaskNodeAllocation* s : node_sets(sorted_offers[chosen[r]])) {
            if (!big(s)) continue;
            const int m1 = std::max(std::min(s->_node_count, n1_max - used1), 0);
            const int m2 = std::max(std::min(s->_node_count - m1, n2 - used2), 0);
            used1 += m1;
            used2 += m2;
            // The set carries t1 or t2 rather than the offered task count, as trim() tells the
            // node types apart by it. One offered set may be split: 5 nodes with room for 3 of the
            // first type and 2 of the second become two sets with the same id.
            if (m1 > 0) add_set(results[r].get(), m1, t1, s->_node_set_id);
            if (m2 > 0) add_set(results[r].get(), m2, t2, s->_node_set_id);
        }
    out = std::move(results);
    return true;
}

}  // namespace

bool MetaScheduler::schedule_step(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                  ContextList<MetaResourceAllocation>& solution) {
    dprintfx(D_ALWAYS, 0, "SA: MetaScheduler::schedule_step()\n");
    // A local cluster has no placement of its own to cut such a step from.
    if (step->host_list.size() > 0 || step->task_geometry_indicator > 0) {
        dprintfx(D_NEGOTIATE, 0, "SA: step %s has a host list or a task geometry and is not divided\n",
                 step->id.c_str());
        add_reason("A scale-across step with a host list or a task geometry cannot be divided over clusters.\n");
        return false;
    }
    StepVars* vars = step->stepVars();
    // A step without StepVars is treated as not blocked. Any kind other than none and packing ends
    // up in the blocking division.
    const int kind = vars ? vars->blocking_kind : StepVars::BLOCKING_NONE;
    if (kind == StepVars::BLOCKING_NONE) return schedule_by_nodes(step, offers, solution);
    if (kind == StepVars::BLOCKING_PACKING) return schedule_by_packing(step, offers, solution);
    return schedule_by_blocking(step, offers, solution);
}

namespace {

// The common end of the three methods. The division writes to local results, so a failed or empty
// one is deleted on return and `solution` changes only at hand_over().
bool divide_into(bool (*divide)(cmStep*, ContextList<MetaResourceAllocation>&, Results&), cmStep* step,
                 ContextList<MetaResourceAllocation>& offers, ContextList<MetaResourceAllocation>& solution) {
    Results results;
    if (!divide(step, offers, results)) return false;
    // Starting on no machine at all would report the step running while
    // nothing runs.
    int64_t tasks = 0;
    for (const auto& r : results) tasks += r->computeTotalTasks();
    // Reached for example when a step asks for 0 tasks: the division itself then succeeds, but has
    // nothing to run.
    if (tasks <= 0) {
        dprintfx(D_NEGOTIATE, 0, "SA: no solution found: the division holds no machine\n");
        add_reason("The division of this step over clusters holds no machine.\n");
        return false;
    }
    hand_over(results, solution);
    return true;
}

}  // namespace

// Like the two methods below, it goes through divide_into() instead of calling its division
// directly; otherwise the check for an empty division and the transfer of the records would be
// lost.
bool MetaScheduler::schedule_by_nodes(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                      ContextList<MetaResourceAllocation>& solution) {
    return divide_into(divide_by_nodes, step, offers, solution);
}

bool MetaScheduler::schedule_by_packing(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                        ContextList<MetaResourceAllocation>& solution) {
    return divide_into(divide_by_packing, step, offers, solution);
}

bool MetaScheduler::schedule_by_blocking(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                         ContextList<MetaResourceAllocation>& solution) {
    return divide_into(divide_by_blocking, step, offers, solution);
}
