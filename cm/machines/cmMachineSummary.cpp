// cmMachine summaries: what machine grouping compares, built once and kept until cleaned.
#include <algorithm>

#include "cm/machines/cmMachine.h"
#include "cm/machines/cmMachineSummary.h"
#include "log/Log.h"
#include "log/QxExcept.h"

namespace {
// The text is passed as an argument to a fixed format, so a percent sign in it is not taken as a
// conversion.
void assertSummary(bool ok, const char* what) {
    if (ok) return;
    _qxexcept_File = "cm/cmMachine";
    _qxexcept_Line = __LINE__;
    _qxexcept_Exit = 1;
    qxexcept("%s", what);
}

// Compares the summaries themselves and not their addresses, so the sorted order depends on
// content alone.
bool mcmLess(const QxMcmSummary* a, const QxMcmSummary* b) { return *a < *b; }

// Counts one adapter under its network: first holds those that are up, second all others. Two
// adapters up and one down on network 7 give {2, 1}. Readiness is thus part of the comparison, and
// a network met for the first time starts at {0, 0}.
void countAdapter(AdapterSummary_t& s, const QxSwitchAdapter* a) {
    auto& p = s.networks[a->network_id];
    if (a->state == QxAdapter::UP)
        ++p.first;
    else
        ++p.second;
}
}  // namespace

// Compares position by position, which works because getMcmMgrSummary sorts each list by content.
// Two unsorted lists with the same entries could come out as different.
bool equal_mcm_summaries(const McmMgrSummary_t& a, const McmMgrSummary_t& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(*a[i] == *b[i])) return false;
    return true;
}

// Built at the first call and then returned as it is, like the other summaries here: a later
// change to the resources does not show until cleanAllSummary has run. The reference returned is
// good only until then.
const ResourceListSummary_t& cmMachine::getResourceListSummary() {
    if (p_rlSummary) return *p_rlSummary;
    dprintfx(D_QUEUES, 0, "Summary ResourceList on machine %s.\n", name().c_str());
    p_rlSummary = new ResourceListSummary_t;
    assertSummary(p_rlSummary != nullptr, "p_rlSummary != __null");
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = resources.getFirstResource(c); r; r = resources.getNextResource(c)) {
        // RDMA is left out, so machines that differ only in that resource have equal summaries.
        if (r->name == "RDMA") continue;
        (*p_rlSummary)[r->name] = static_cast<unsigned long long>(r->total);
        dprintfx(D_QUEUES, 0, "\t%s(%llu)\n", r->name.c_str(), static_cast<unsigned long long>(r->total));
    }
    return *p_rlSummary;
}

// Sorts the adapters into two kinds: those listed by name, and switch adapters, which are counted
// per network without their names. Two machines whose switch adapters are named differently can
// therefore still match.
const AdapterSummary_t& cmMachine::getAdapterSummary() {
    if (p_adpSummary) return *p_adpSummary;
    dprintfx(D_QUEUES, 0, "Summary Adapter on machine %s.\n", name().c_str());
    p_adpSummary = new AdapterSummary_t;
    assertSummary(p_adpSummary != nullptr, "p_adpSummary != __null");
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = adapters.next(c); a; a = adapters.next(c)) {
        const bool is_switch = a->isType(QX_SWITCH_ADAPTER) || a->isType(QX_AGGREGATE_ADAPTER);
        // An adapter of type 99 is listed by name even if it is also a switch or aggregate
        // adapter, so this test has to come before the casts.
        if (!is_switch || a->isType(99)) {
            dprintfx(D_QUEUES, 0, "\tnonSwitchAdp/striped %s\n", a->name.c_str());
            p_adpSummary->names.push_back(a->name);
        } else if (auto* agg = dynamic_cast<QxAggregateAdapter*>(a)) {
            // An aggregate adapter is not counted itself; each member is counted under its own
            // network, as if it stood alone.
            UiLink<QxSwitchAdapter>* mc = nullptr;
            for (QxSwitchAdapter* s = agg->members.next(mc); s; s = agg->members.next(mc)) {
                dprintfx(D_QUEUES, 0, "\taggFabric %s->%s, netId = %llu, isReady = %c\n", agg->name.c_str(),
                         s->name.c_str(), s->network_id, s->state == QxAdapter::UP ? 'T' : 'F');
                countAdapter(*p_adpSummary, s);
            }
        } else if (auto* sw = dynamic_cast<QxSwitchAdapter*>(a)) {
            dprintfx(D_QUEUES, 0, "\tgeneralSwitchFabric %s, netId = %llu, isReady = %c\n", sw->name.c_str(),
                     sw->network_id, sw->state == QxAdapter::UP ? 'T' : 'F');
            countAdapter(*p_adpSummary, sw);
        }
    }
    // Sorted so that the order in which a machine lists its adapters does not make it differ from
    // another.
    std::sort(p_adpSummary->names.begin(), p_adpSummary->names.end());
    return *p_adpSummary;
}

// Makes one entry per MCM, holding its CPU count and its number of aggregate adapters per network.
// A machine without an MCM manager gets an empty list, which is kept like any other result.
const McmMgrSummary_t& cmMachine::getMcmMgrSummary() {
    if (p_mcmMgrSummary) return *p_mcmMgrSummary;
    dprintfx(D_QUEUES, 0, "Summary McmMgr on machine %s.\n", name().c_str());
    p_mcmMgrSummary = new McmMgrSummary_t;
    assertSummary(p_mcmMgrSummary != nullptr, "p_mcmMgrSummary != __null");
    if (cmMcmManager* mgr = cmMcmMgr()) {
        for (cmMcm* m : mgr->mcmList()) {
            QxMcmSummary* work = new QxMcmSummary;
            dprintfx(D_QUEUES, 0, "new QxMcmSummary %p\n", static_cast<void*>(work));
            work->numCpus = m->cpuBArray().count();
            for (QxAggregateAdapter* a : m->adapters) {
                assertSummary(a != nullptr, "swa!=__null");
                UiLink<QxSwitchAdapter>* mc = nullptr;
                unsigned long long net = 0;
                // The first member's network stands for the whole aggregate adapter; one without
                // members is counted under network 0.
                if (QxSwitchAdapter* first = a->members.next(mc)) net = first->network_id;
                // A reference into the map, starting at 0 for a new network, so the increment
                // below is stored at once. Adapters whose first members are on networks 5, 5 and 8
                // give 5 -> 2 and 8 -> 1.
                int& ports = work->ports[net];
                ++ports;
                dprintfx(D_QUEUES, 0, "\tQxMcmSummary m1 <numCpus, netId, numPorts> = <%d, %llu, %d>, adpName = %s\n",
                         work->numCpus, net, ports, a->name.c_str());
            }
            QxMcmSummary* copy = new QxMcmSummary(*work);
            dprintfx(D_QUEUES, 0, "new QxMcmSummary %p from %p\n", static_cast<void*>(copy), static_cast<void*>(work));
            // The list owns this copy through a bare pointer; clean_summaries deletes it.
            p_mcmMgrSummary->push_back(copy);
            dprintfx(D_QUEUES, 0, "delete QxMcmSummary %p\n", static_cast<void*>(work));
            delete work;
        }
    }
    // Needed by equal_mcm_summaries, which compares by position: without it, the same MCMs in
    // another order would look different.
    std::stable_sort(p_mcmMgrSummary->begin(), p_mcmMgrSummary->end(), mcmLess);
    return *p_mcmMgrSummary;
}

// The names are copied and sorted so that their order on the machine does not matter. Duplicates
// stay, so a feature listed twice differs from one listed once.
const FeatureListSummary_t& cmMachine::getFeatureListSummary() {
    if (p_flSummary) return *p_flSummary;
    dprintfx(D_QUEUES, 0, "Summary FeatureList on machine %s.\n", name().c_str());
    p_flSummary = new FeatureListSummary_t;
    assertSummary(p_flSummary != nullptr, "p_flSummary != __null");
    for (int i = 0; i < features.size(); ++i) p_flSummary->push_back(features[i]);
    std::sort(p_flSummary->begin(), p_flSummary->end());
    return *p_flSummary;
}

// Works like the feature list: a sorted copy in which duplicates are kept.
const PoolListSummary_t& cmMachine::getPoolListSummary() {
    if (p_plSummary) return *p_plSummary;
    dprintfx(D_QUEUES, 0, "Summary PoolList on machine %s.\n", name().c_str());
    p_plSummary = new PoolListSummary_t;
    assertSummary(p_plSummary != nullptr, "p_plSummary != __null");
    for (int i = 0; i < pools.size(); ++i) p_plSummary->push_back(pools[i]);
    std::sort(p_plSummary->begin(), p_plSummary->end());
    return *p_plSummary;
}

const RunclassSummary_t& cmMachine::getRunclassSummary() {
    if (p_runclassSummary) return *p_runclassSummary;
    dprintfx(D_QUEUES, 0, "Summary Runclass on machine %s.\n", name().c_str());
    p_runclassSummary = new RunclassSummary_t;
    assertSummary(p_runclassSummary != nullptr, "p_runclassSummary != __null");
    // Without a run policy the summary stays empty but is still kept, so the next call returns it
    // without looking again.
    if (runpolicy) {
        UiLink<QxRunclass>* c = nullptr;
        for (QxRunclass* rc = runpolicy->runclasses.next(c); rc; rc = runpolicy->runclasses.next(c)) {
            (*p_runclassSummary)[rc->name] = {rc->flags, rc->max};
            dprintfx(D_QUEUES, 0, "\trunpolicy, <%s, %d, %d>\n", rc->name.c_str(), rc->flags, rc->max);
        }
    }
    return *p_runclassSummary;
}

// Fills every summary ahead of use. The return values are dropped, since the calls are made for
// what they leave behind; a summary that already exists is not built again.
void cmMachine::doAllSummary() {
    getResourceListSummary();
    getAdapterSummary();
    getMcmMgrSummary();
    getFeatureListSummary();
    getPoolListSummary();
    getRunclassSummary();
    getPCoreMgrSiblingCnt();
    getSTARTExpr();
}

// The pointers come in by reference, so the owner's own members become null and its next getter
// call builds afresh. Null ones are skipped, so a second call does nothing. owner_kind and n serve
// the log lines only.
void clean_summaries(const char* owner_kind, const char* n, ResourceListSummary_t*& p_rlSummary,
                     AdapterSummary_t*& p_adpSummary, McmMgrSummary_t*& p_mcmMgrSummary,
                     FeatureListSummary_t*& p_flSummary, PoolListSummary_t*& p_plSummary,
                     RunclassSummary_t*& p_runclassSummary) {
    if (p_rlSummary) {
        dprintfx(D_QUEUES, 0, "clean ResourceListSummary %p on %s %s\n", static_cast<void*>(p_rlSummary), owner_kind, n);
        delete p_rlSummary;
        p_rlSummary = nullptr;
    }
    if (p_adpSummary) {
        dprintfx(D_QUEUES, 0, "clean AdapterSummary %p on %s %s\n", static_cast<void*>(p_adpSummary), owner_kind, n);
        delete p_adpSummary;
        p_adpSummary = nullptr;
    }
    if (p_mcmMgrSummary) {
        dprintfx(D_QUEUES, 0, "clean McmMgrSummary %p on %s %s\n", static_cast<void*>(p_mcmMgrSummary), owner_kind, n);
        // The entries must be deleted one by one before the list, because deleting a vector of
        // bare pointers does not free what they point to.
        for (QxMcmSummary* s : *p_mcmMgrSummary) {
            dprintfx(D_QUEUES, 0, "delete QxMcmSummary %p\n", static_cast<void*>(s));
            delete s;
        }
        delete p_mcmMgrSummary;
        p_mcmMgrSummary = nullptr;
    }
    if (p_flSummary) {
        dprintfx(D_QUEUES, 0, "clean FeatureListSummary %p on %s %s\n", static_cast<void*>(p_flSummary), owner_kind, n);
        delete p_flSummary;
        p_flSummary = nullptr;
    }
    if (p_plSummary) {
        dprintfx(D_QUEUES, 0, "clean PoolListSummary %p on %s %s\n", static_cast<void*>(p_plSummary), owner_kind, n);
        delete p_plSummary;
        p_plSummary = nullptr;
    }
    if (p_runclassSummary) {
        dprintfx(D_QUEUES, 0, "clean RunclassSummary %p on %s %s\n", static_cast<void*>(p_runclassSummary), owner_kind, n);
        delete p_runclassSummary;
        p_runclassSummary = nullptr;
    }
}

// To be called when something the summaries are built from has changed. References that the
// getters returned earlier are dead after this call.
void cmMachine::cleanAllSummary() {
    const char* n = name().c_str();
    clean_summaries("machine", n, p_rlSummary, p_adpSummary, p_mcmMgrSummary, p_flSummary, p_plSummary,
                    p_runclassSummary);
    // These two are plain values and not heap objects, so they are reset here and not in
    // clean_summaries.
    pcore_sibling_count = -1;
    start_expr_text = "";
}
