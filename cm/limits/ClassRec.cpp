// ClassRec: construction from the class stanza, reconfiguration, rescans and the class rules.
#include "cm/limits/ClassRec.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <vector>

#include "cm/base/CallerHolds.h"
#include "cm/base/ProcessView.h"
#include "cm/limits/QueuedSteps.h"
#include "config/ClusterConfig.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "log/Log.h"
#include "log/QxExcept.h"
#include "util/CString.h"

namespace {

// Builds and refreshes job class records from the class stanzas and the cluster's preempt and
// start rules. The class tree creates a record on a missed get, so the constructor, and the rule
// readers it calls, can run inside that get. Preempt targets without a record are therefore put on
// a pending list, and resolvePendingTargets must run once the get or walk is over. Reconfiguration
// rewrites a record in place and restamps its waiting steps when the master-node requirement
// changes.
constexpr int kClassStanza = 2;

// The qxexcept globals must be filled before the call that uses them. The abort keeps the
// [[noreturn]] promise should qxexcept come back.
[[noreturn]] void class_fatal(int line, const char* fmt, const void* a, const void* b, const void* c) {
    _qxexcept_File = "cm/ClassRec";
    _qxexcept_Line = line;
    _qxexcept_Exit = 1;
    qxexcept(fmt, a, b, c);
    abort();
}

bool configuration_installed() { return QxConfig::this_cluster && QxConfig::this_cluster->config(); }

// The class stanza of `name`, else the "default" class stanza; none when neither exists.
StanzaRef class_stanza(const char* name, const char* label) {
    StanzaRef s = QxConfig::find_stanza(name, kClassStanza, label);
    if (!s) s = QxConfig::find_stanza("default", kClassStanza, label);
    return s;
}

// Records whose preempt rules name classes without a record yet.
std::vector<ClassRec*>& pending_targets() {
    // The list holds bare pointers, so ~ClassRec takes its record out. A record appears once for
    // each missing target; a repeat finds the targets already filled and does nothing.
    static std::vector<ClassRec*> v;
    return v;
}

// A known class record, looked up on a path of its own: the readers may run
// inside the tree's own get, whose built-in path must stay where it is.
ClassRec* find_class(const char* name) {
    ProcessView* p = ProcessView::current();
    if (!p) return nullptr;
    SimpleVector<BT_Path::PList> pv(0, 5);
    // do_find leaves a missing class missing, while the do_get in resolvePendingTargets creates
    // it.
    return p->classes().do_find(pv, const_cast<char*>(name));
}

// Callers keep the returned pointer for as long as they use rules taken from it, since it holds
// that configuration alive even if a new one is installed.
std::shared_ptr<const ClusterConfig> cluster_snapshot() {
    if (!QxConfig::this_cluster) return nullptr;
    return QxConfig::this_cluster->snapshot();
}

}  // namespace

ClassRec* BTreeTraits<ClassRec, char>::on_miss(char* name) { return btree_new_class_record<ClassRec>(name); }

void BTreeTraits<ClassRec, char>::print(ClassRec* r) { btree_print_class(r ? r->name : ""); }

int class_name_compare(void* rec, void* name) {
    return strcmpx(static_cast<ClassRec*>(rec)->name, static_cast<const char*>(name));
}

ClassRec::ClassRec(const char* class_name) : name(strdupx(class_name ? class_name : "")) {
    holds::classpath(__PRETTY_FUNCTION__);
    data_stage = strcasecmp(name, "data_stage") == 0 ? 1 : 0;
    bool master = false;
    if (!copy_limits("ClassRec::ClassRec(char*)", master)) {
        dprintfx(D_ALWAYS, 0, "ClassRec: Class stanza is NULL.\n");
        abort();
    }
    // Set directly, without the rescan that reconfig does: a new record has no waiting steps to
    // restamp.
    if (master) flags |= MASTER_REQUIRED;
    dprintfx(D_QUEUES, 0, "Classrec %s, max_total_tasks = %d\n", name, max_total_tasks);
    readPreemptClass();
    readStartClass();
}

void ClassRec::resolvePendingTargets() {
    ProcessView* p = ProcessView::current();
    if (!p) return;
    // Each made record may name further classes; go on until none is left.
    while (!pending_targets().empty()) {
        // The entry is taken off before do_get, whose new records may push onto this same list. If
        // A names B and B names C, both unknown, handling A makes B, which queues itself; handling
        // B makes C, and the list is empty.
        ClassRec* rec = pending_targets().back();
        pending_targets().pop_back();
        // The rules are fetched now, not when the record was queued, as a later readPreemptClass
        // may have replaced or dropped them.
        PreemptClassRec* rules = rec->preempt_class;
        if (!rules) continue;
        for (int i = 0; i < rules->count(); i++)
            if (!rules->classes[i] && strcmp(rules->names[i].c_str(), "allclasses") != 0)
                rules->classes[i] = p->classes().do_get(const_cast<char*>(rules->names[i].c_str()));
    }
}

ClassRec::~ClassRec() {
    std::vector<ClassRec*>& p = pending_targets();
    // Removes every entry for this record. The index stays put after an erase because the next
    // entry moves into that place.
    for (size_t i = 0; i < p.size();)
        if (p[i] == this)
            p.erase(p.begin() + static_cast<long>(i));
        else
            i++;
    // Frees the rule lists but not the class records they point to, which belong to the tree.
    delete preempt_class;
    delete start_class;
    free(name);
}

// `master` is left untouched when no configuration is installed, so callers set it to false first.
// On a false return no limit has been changed.
bool ClassRec::copy_limits(const char* label, bool& master) {
    // Before any configuration is installed (tools, tests) the record keeps
    // its defaults: no limits. An installed configuration always has a
    // "default" stanza, so a miss then is the fatal case.
    if (!configuration_installed()) return true;
    StanzaRef s = class_stanza(name, label);
    if (!s) return false;
    maxjobs = s->get_int("maxjobs");
    max_top_dogs = s->get_int("max_top_dogs");
    max_total_tasks = s->get_int("max_total_tasks");
    master = s->get_bool("master_node_requirement");
    return true;
}

void ClassRec::reconfig(ClassRec* rec, void* a, void* b) {
    // The two spare arguments exist to fit the tree's callback form and must be null.
    if (!rec || a || b) class_fatal(531, "Invalid entry to ClassRec::reconfig (%p %p %p).", rec, a, b);
    bool master = false;
    if (!rec->copy_limits("static void ClassRec::reconfig(ClassRec*, void*, void*)", master)) {
        dprintfx(D_ALWAYS, 0, "ClassRec::reconfig: Class stanza is NULL.\n");
        abort();
    }
    dprintfx(D_QUEUES, 0, "ClassRec::reconfig:: class name = %s\n", rec->name);
    dprintfx(D_QUEUES, 0, "Classrec::reconfig %s, max_total_tasks = %d\n", rec->name, rec->max_total_tasks);
    // May queue this record for missing targets, so the walk that calls reconfig has to be
    // followed by resolvePendingTargets.
    rec->readPreemptClass();
    rec->readStartClass();
    bool have = (rec->flags & MASTER_REQUIRED) != 0;
    // Only a change of the requirement triggers a rescan. rescan_class needs "Update Queues", so
    // the caller of reconfig must hold it too. The flag updates touch a single bit and leave the
    // RESCAN bit that rescan_class sets.
    if (master && !have) {
        rec->rescan_class();
        rec->flags |= MASTER_REQUIRED;
    } else if (!master && have) {
        rec->rescan_class();
        rec->flags &= ~static_cast<unsigned>(MASTER_REQUIRED);
    }
}

namespace {
void offer_step(cmStep* s, void* list, void* filter) { QueuedSteps::current()->offer(s, list, filter); }
// `stamp` points to a local of rescan_class, so it is good during that scan only.
void restamp(cmStep* s, void* stamp, void*) {
    QueuedSteps::current()->restamp(s, *static_cast<double*>(stamp), "void ClassRec::rescan_class()");
}
}  // namespace

void ClassRec::scan(ClassRec* rec, void* list, void* filter) {
    if (!rec || !list || !filter) class_fatal(591, "Invalid entry to ClassRec::scan (%p %p %p).", rec, list, filter);
    SimpleVector<BT_Path::PList> pv(0, 5);
    // Waiting steps are offered before the not-queued ones, each queue on a path of its own.
    rec->waiting_queue.do_scan(pv, offer_step, list, filter);
    SimpleVector<BT_Path::PList> pv2(0, 5);
    rec->not_queued_queue.do_scan(pv2, offer_step, list, filter);
}

void ClassRec::set_scan_off(ClassRec* rec, void* a, void* b) {
    if (!rec || a || b) class_fatal(363, "Invalid entry to ClassRec::set_scan_off (%p %p %p).", rec, a, b);
    // Ends the mark that rescan_class sets.
    rec->flags &= ~static_cast<unsigned>(RESCAN);
}

void ClassRec::rescan_class() {
    ProcessView::requireQueues(__PRETTY_FUNCTION__);
    flags |= RESCAN;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    const ProcessView* p = ProcessView::current();
    int start = p ? p->startTime() : 0;
    // Microseconds since the process start time: with start 1000 and a clock of 1002 s and 500 us,
    // the stamp is 2000500. All waiting steps get this same value; the not-queued queue is not
    // touched.
    double stamp = (static_cast<double>(tv.tv_sec) - start) * 1000000.0 + static_cast<double>(tv.tv_usec);
    SimpleVector<BT_Path::PList> pv(0, 5);
    waiting_queue.do_scan(pv, restamp, &stamp, nullptr);
}

void ClassRec::readStartClass() {
    delete start_class;
    start_class = nullptr;
    std::shared_ptr<const ClusterConfig> cfg = cluster_snapshot();
    const StartClassRules* rules = cfg ? cfg->start_class(name) : nullptr;
    if (!rules) return;
    StartClassRec* rec = new StartClassRec;
    for (const StartClassRule& r : rules->rules) {
        rec->names.insert(r.class_name);
        rec->counts.insert(r.limit);
        ClassRec* known = nullptr;
        // A class without a record stays null here and is not queued for later, unlike a preempt
        // target. Its name and limit are still stored, so the three lists keep the same index for
        // one rule.
        if (strcasecmp(r.class_name.c_str(), "allclasses") != 0 && ProcessView::current())
            known = find_class(r.class_name.c_str());
        rec->classes.insert(known);
    }
    for (const string& l : rules->leave_out) rec->leave_out.insert(l);
    // A non-null start_class thus has at least one rule; a leave-out list alone is dropped.
    if (rec->count() > 0)
        start_class = rec;
    else
        delete rec;
}

void ClassRec::readPreemptClass() {
    holds::classpath(__PRETTY_FUNCTION__);
    delete preempt_class;
    preempt_class = nullptr;
    std::shared_ptr<const ClusterConfig> cfg = cluster_snapshot();
    const std::vector<PreemptClassRule>* rules = cfg ? cfg->preempt_class(name) : nullptr;
    if (!rules) return;
    PreemptClassRec* rec = new PreemptClassRec;
    for (const PreemptClassRule& r : *rules) {
        // Skipped rules take no slot: with targets "data_stage" and "batch", "batch" gets index 0.
        if (strcmp(r.target.c_str(), "data_stage") == 0) continue;
        rec->names.insert(r.target);
        rec->types.insert(r.rule_type);
        rec->methods.insert(r.method);
        ClassRec* target = nullptr;
        bool pending = false;
        if (strcmp(r.target.c_str(), "allclasses") != 0) {
            // The record's own name is tested first because, while the tree is still building it,
            // a lookup would not find it and would queue it as its own missing target.
            if (strcmp(r.target.c_str(), name) == 0)
                target = this;
            else if (ProcessView::current())
                target = find_class(r.target.c_str());
            // A missing record is made later: this may run inside the tree's
            // own get or walk, which must not see the tree change.
            pending = target == nullptr;
        }
        if (pending) pending_targets().push_back(this);
        // Null stands for both "allclasses" and a pending target; resolvePendingTargets tells them
        // apart by the name.
        rec->classes.insert(target);
    }
    if (rec->count() > 0)
        preempt_class = rec;
    else
        delete rec;
}
