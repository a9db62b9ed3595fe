// Machines: field table, marked setters, heartbeat, step list and configuration.
#include "job/machine/QxMachine.h"

#include <cstdlib>

#include "config/Expression.h"
#include "config/Stanza.h"
#include "log/Log.h"
#include "stream/ArrayElement.h"
#include "stream/ValueElement.h"
#include "util/CString.h"
#include "util/Prefetch.h"

// Builds, configures and routes a machine, merging what its daemons report with what the
// configuration says. init looks up the machine's stanza and configure applies it, setting
// configured_; from then on, while the configuration still names the machine, a decode through the
// field table keeps the configured resources and run policy and merges the reported usage into
// them. Values with a marked setter pass through store, which records a change only when the value
// differs. The constructor allocates the three processor managers, which the destructor deletes,
// while the run policy stays null until configure or a decode supplies one.
QxMachine::QxMachine()
    : cpu_manager_(CpuManager::allocate()), mcm_manager_(McmManager::allocate()),
      pcore_manager_(PCoreManager::allocate()) {}

// Delegates first, so the managers exist before the name is set.
QxMachine::QxMachine(const char* name) : QxMachine() { set_name(name); }

QxMachine::~QxMachine() {
    // Null for a machine that was never configured and never decoded a policy; delete accepts
    // that.
    delete runpolicy;
    delete pcore_manager_;
    delete mcm_manager_;
    delete cpu_manager_;
}

QxMachine* QxMachine::allocate() {
    if (Machine::_allocFcn) {
        Machine* m = Machine::_allocFcn();
        // The registered function promises only a Machine. One of another class is deleted here,
        // so it does not leak, and a plain QxMachine takes its place.
        if (auto* q = dynamic_cast<QxMachine*>(m)) return q;
        delete m;
    }
    return new QxMachine;
}

// ---- reference counts -----------------------------------------------------------

namespace {

// Both debug settings must be on; either one alone leaves the counts untraced.
bool tracing_refs() { return dprintf_flag_is_set(0, D2_REFCOUNT) && dprintf_flag_is_set(0x10000, 0); }

}  // namespace

// The name is copied only for a trace line: a release may delete the
// machine before its line is written, and the copy was a cost of every count.
int QxMachine::get_ref(const char* label) {
    // Counts before tracing, so the line shows the number this call produced.
    int n = Machine::get_ref(label);
    if (tracing_refs())
        dprintfx(D_ALWAYS, 0, "+REF(MACHINE): %s: count incremented to %d, label %s.\n", name().c_str(), n,
                 label ? label : "NULL");
    return n;
}

int QxMachine::rel_ref(const char* label) {
    if (!tracing_refs()) return Machine::rel_ref(label);   // may delete this machine
    string copy = name();
    int n = Machine::rel_ref(label);   // may delete this machine
    dprintfx(D_ALWAYS, 0, "-REF(MACHINE): %s: count decremented to %d, label %s.\n", copy.c_str(), n,
             label ? label : "NULL");
    return n;
}

// ---- marked setters -----------------------------------------------------------

namespace {

template <class V>
bool differs(const V& a, const V& b) {
    // Needs only operator== of the type. For doubles the comparison is exact: a load average going
    // from 0.50 to 0.51 is a change.
    return !(a == b);
}
template <>
bool differs<string>(const string& a, const string& b) {
    return strcmpx(a.c_str(), b.c_str()) != 0;
}

// Stores v and marks change number S unless the value is unchanged.
template <class V, class W>
void store(V& field, const W& v, ChangeMarks& marks, int change) {
    // Converted to the field's own type first, so the comparison is with the value that would
    // really be stored.
    V value = static_cast<V>(v);
    // Returns before the mark as well as before the assignment. Storing disk 500 over 500 leaves
    // the marks alone; storing 600 marks change 25014, which is bit 25014 - 25000 - 1 = 13.
    if (!differs(field, value)) return;
    field = value;
    marks.mark(change);
}

}  // namespace

// The field table names these setters instead of the bare members, so a decoded value gets the
// same comparison and mark as one set by a direct call. A direct write to a member would leave its
// change unmarked.
void QxMachine::set_architecture(const string& v) { store(architecture_, v, changes_, kArchitecture); }
void QxMachine::set_custom_metric(int v) { store(custom_metric_, v, changes_, kCustomMetric); }
void QxMachine::set_disk(long long v) { store(disk_, v, changes_, kDisk); }
void QxMachine::set_keyboard_idle(int v) { store(keyboard_idle_, v, changes_, kKeyboardIdle); }
void QxMachine::set_load_average(double v) { store(load_average_, v, changes_, kLoadAverage); }
void QxMachine::set_tmp(long long v) { store(tmp_, v, changes_, kTmp); }
void QxMachine::set_master_node_exclusive(int v) {
    store(master_node_exclusive_, v, changes_, kMasterNodeExclusive);
}
void QxMachine::set_opsys(const string& v) { store(opsys_, v, changes_, kOpsys); }
void QxMachine::set_startd_configtime(int v) { store(startd_configtime_, v, changes_, kStartdConfigTime); }
void QxMachine::set_startd_running(int v) { store(startd_running_, v, changes_, kStartdRunning); }
void QxMachine::set_startd_enteredstate(int v) { store(startd_enteredstate_, v, changes_, kStartdEnteredState); }
void QxMachine::set_startd_state(const string& v) { store(startd_state_, v, changes_, kStartdState); }
void QxMachine::set_pages_paged_in(long long v) { store(pages_paged_in_, v, changes_, kPagesPagedIn); }
void QxMachine::set_pages_paged_out(long long v) { store(pages_paged_out_, v, changes_, kPagesPagedOut); }
void QxMachine::set_pages_freed(long long v) { store(pages_freed_, v, changes_, kPagesFreed); }
void QxMachine::set_pages_scanned(long long v) { store(pages_scanned_, v, changes_, kPagesScanned); }
void QxMachine::set_free_real_memory(long long v) { store(free_real_memory_, v, changes_, kFreeRealMemory); }
void QxMachine::set_hierarchical_level_delay(double v) {
    // Raised to 0 before the comparison, so a delay of -3 arriving over a held 0 marks nothing.
    store(hierarchical_level_delay_, v < 0 ? 0.0 : v, changes_, kHierarchicalLevelDelay);
}
void QxMachine::set_large_page_free(long long v) { store(large_page_free_, v, changes_, kLargePageFree); }
void QxMachine::set_startd_microsec_time(int v) { store(startd_microsec_time_, v, changes_, kStartdMicrosecTime); }

// ---- heartbeat, steps, reservations ---------------------------------------------

void QxMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t s) {
    // The flag is tested first so that the arguments are not evaluated for a trace nobody reads.
    // The state itself is stored without a change mark, unlike the values set through store.
    if (dprintf_flag_is_set(0x20000, 0))
        dprintfx(D_QUEUES | D_ADAPTER_WINDOWS, 0, "%s: %s heartbeat state is set to  %d\n", __PRETTY_FUNCTION__, name().c_str(),
                 static_cast<int>(s));
    heartbeat_ = s;
}

HeartbeatStatus_t QxMachine::machineHeartbeatStatusValue() {
    if (dprintf_flag_is_set(0x20000, 0))
        dprintfx(D_ADAPTER_WINDOWS, 0, "HB: %s: %s heartbeat state is %d\n", __PRETTY_FUNCTION__, name().c_str(),
                 static_cast<int>(heartbeat_));
    return heartbeat_;
}

void QxMachine::prefetch_for_start() const {
    // Prefetches are only hints to the processor: they change no value, and a field left out costs
    // time, not correctness. The base class's fields come first.
    Machine::prefetch_for_start();
    // The fields the requirements and the START expression read.
    __builtin_prefetch(&flags);
    __builtin_prefetch(&swap_space);
    __builtin_prefetch(&large_page_size);
    prefetch_object(adapters);
    prefetch_object(resources);
    // Fetches the pointer member itself, not the policy it points to.
    __builtin_prefetch(&runpolicy);
    prefetch_object(step_list_);
    __builtin_prefetch(&disk_);
    __builtin_prefetch(&load_average_);
    __builtin_prefetch(&free_real_memory_);
    __builtin_prefetch(&large_page_free_);
}

void QxMachine::append_step(const string& step_id) { step_list_.insert(step_id); }

void QxMachine::append_step_list(Element* e) { insert_stringlist(e, step_list_); }

void QxMachine::set_step_list(Element* e) {
    // Cleared before the element is looked at, so null, or an element that holds no strings,
    // leaves the list empty rather than unchanged.
    step_list_.clear();
    if (e) append_step_list(e);
}

int QxMachine::insert_stringlist(Element* e, Vector<string>& out) {
    if (!e) return 0;
    // A single string counts as a list of one. It is handled before the cast below, which yields
    // null for elements that are not arrays.
    if (e->type() == QX_STRING) {
        string s;
        out.insert(e->to_string(s));
        return 1;
    }
    auto* a = dynamic_cast<ArrayElement*>(e);
    // The entry type is checked before strings is read, so an array of numbers adds nothing and
    // returns 0.
    if (!a || a->entry_type() != QX_STRING) return 0;
    for (int i = 0; i < a->strings.size(); ++i) out.insert(a->strings[i]);
    return a->strings.size();
}

// ---- configuration ------------------------------------------------------------------

int QxMachine::reInit() {
    // Tested before the configuration, so a hybrid machine returns 1 even when none is loaded, and
    // its values are left as they are.
    if (isHybrid(sub_type())) return 1;
    // Needed here because init returns 1 with or without a configuration; only this test lets the
    // caller learn that none is loaded.
    if (!default_is_initialized()) return 0;
    init(name());
    return 1;
}

int QxMachine::default_is_initialized() { return process_config() != nullptr ? 1 : 0; }

int QxMachine::init(const string& n) {
    // A machine that already has a name keeps it; the stanza below is still looked up by n.
    if (name().empty()) set_name(n.c_str());
    // The shared pointer keeps this configuration alive until init returns, even if the process
    // switches to a new one while the stanza is being read.
    std::shared_ptr<const ClusterConfig> cfg = process_config();
    if (!cfg) return 1;
    StanzaRef s = cfg->get_stanza(n.c_str(), StanzaKind::Machine, __PRETTY_FUNCTION__);
    if (s) configure(*s);
    // Recorded even when no stanza was found. In that case configure has not run, and configured_
    // keeps its earlier value.
    set_config_count(cfg->generation());
    return 1;
}

void QxMachine::configure(const Stanza& st) {
    schedd_runs_here = st.get_bool("schedd_runs_here");
    startd_runs_here = st.get_bool("startd_runs_here");
    fenced = st.get_bool("schedd_fenced");
    // Goes through the marked setter, unlike its neighbours, so re-reading the same value leaves
    // no mark.
    set_master_node_exclusive(st.get_bool("master_node_exclusive"));
    max_jobs_scheduled = st.get_int("max_jobs_scheduled");
    provision_node = st.get_int("provision_node");
    reservation_permitted = st.get_bool("reservation_permitted");
    speed = st.get_double("speed");
    // Each list is emptied before it is filled, so a re-read replaces the entries instead of
    // adding them a second time.
    features.clear();
    for (const string& f : st.get_list("feature")) features.insert(f);
    pools.clear();
    for (const string& p : st.get_list("pool_list")) pools.insert(atoix(p.c_str()));
    aliases.clear();
    for (const string& a : st.get_list("alias")) aliases.insert(a);

    // An existing policy is updated in place, because the class loop below still needs its old
    // entries.
    if (!runpolicy) runpolicy = new QxRunpolicy;
    runpolicy->machine_mode = st.get_string("machine_mode");
    // Comes after machine_mode and overrides it: a run_policy of "exclusive" wins over whatever
    // mode the stanza gave.
    if (st.get_string("run_policy") == "exclusive") runpolicy->machine_mode = "exclusive";
    runpolicy->start_expr = FormatExpression(st.get_expr("start"));
    runpolicy->max_starters = st.get_int("max_starters");
    runpolicy->max_dstg_starters = st.get_int("max_dstg_starters");
    // Classes keep their used counts and steps across a re-read.
    ModelList<QxRunclass> fresh;
    for (const ClassCount& c : st.get_class_counts("class")) {
        // Looked up in the old list, which must therefore stay whole until the loop ends. A class
        // with 3 in use whose limit rises from 4 to 8 comes out with max 8 and used 3.
        QxRunclass* old = runpolicy->runclass(c.name.c_str());
        auto* r = new QxRunclass;
        r->name = c.name;
        r->max = c.count;
        if (old) {
            r->used = old->used;
            r->flags = old->flags;
            r->steps = old->steps;
        }
        fresh.append(r);
    }
    // Only now can the old entries go, as their counts, flags and steps have been copied. A class
    // the stanza no longer names disappears here with its counts. The new entries are then moved
    // over one by one in stanza order.
    runpolicy->runclasses.clear();
    while (fresh.size() > 0) runpolicy->runclasses.append(fresh.delete_first());

    for (const ConsumableResource& c : st.get_resources("resources")) {
        // A resource that is already present is updated in place and so keeps its object; only a
        // missing one is created, and the list owns it after the append.
        QxResource* r = resources.find(c.name.c_str());
        if (!r) {
            r = new QxResource(c.name, 0);
            resources.append(r);
        }
        // With "all" the total is the machine's CPU count at this moment: 16 CPUs give 16, and a
        // machine whose CPUs are not known yet gives 0.
        r->total = c.all ? cpus : c.value;
        r->all_cpus = c.all;
        // Runs after the new total is in place, since it works from the resource's current values.
        r->recompute();
    }
    // Set last, once the policy and resources are filled in. Together with configured() it makes
    // later decodes merge into them instead of replacing them.
    configured_ = true;
}

// ---- routing -------------------------------------------------------------------------

int QxMachine::set_name_value(QxMachine& m, const string& v) {
    // Only an unnamed machine takes the decoded name. For a machine called "a", a decoded "a"
    // returns 1 and "b" returns 0.
    if (m.name().empty()) {
        m.set_name(v.c_str());
        return 1;
    }
    return m.name() == v ? 1 : 0;   // a machine never changes its name
}

int QxMachine::set_heartbeat_value(QxMachine& m, const int& v) {
    // Checked before the cast, so a number outside the enum, such as 3 or -1, returns 0 and the
    // old state stays.
    if (v < HB_UNKNOWN || v > HB_DEAD) return 0;
    m.heartbeat_ = static_cast<HeartbeatStatus_t>(v);
    return 1;
}

// The step list travels as a string array; a decode replaces it.
int QxMachine::route_step_list(QxMachine& m, QxStream& s) {
    if (s.encoding()) return model::value_traits<Vector<string>>::write(s, m.step_list_);
    // A stream that is neither encoding nor decoding has nothing to move, which counts as success.
    if (!s.decoding()) return 1;
    return model::read_value(s, [&](Element* e) {
        // Stricter than set_step_list, which would also accept a single string: on the wire only
        // an array is taken, and anything else leaves the list untouched.
        if (e->type() != QX_ARRAY) return 0;
        m.set_step_list(e);
        return 1;
    });
}

namespace {

using M = QxMachine;
// The standard forms of two fields whose table entries are custom. The custom routes call their
// payload for the plain cases and for the decoding itself, so the wire format is defined in one
// place.
constexpr model::Field<M> kResourceList = model::list<&M::resources>(M::kResources, "Resources");
constexpr model::Field<M> kRunpolicyField = model::optional<&M::runpolicy>(M::kRunpolicy, "Runpolicy");

// Hands the links over instead of making new ones: a report comes every few
// seconds, and links made anew each time end up spread over pages that job
// data also used, which then cannot go back to the system. `to` is empty.
void move_all(QxResourceList& from, QxResourceList& to) { to.transfer(from); }

// Equal lists are left alone for the same reason: an assignment always
// allocates anew.
void take_steps(Vector<string>& mine, const Vector<string>& got) {
    // Sizes are compared first, so the loop never indexes past the end of either list; it stops at
    // the first difference. Order counts: the same steps in another order are copied.
    bool same = mine.size() == got.size();
    for (int i = 0; same && i < got.size(); ++i) same = mine[i] == got[i];
    if (!same) mine = got;
}

// What a report says of one configured resource.
void take_usage(QxResource& mine, const QxResource& reported) {
    mine.flags = reported.flags;
    // The total must be settled before the used amount is capped by it. Take a configured total of
    // 4 and a report of total 8, used 6: with FROM_STARTD the result is total 8 and 6 reported,
    // without it total 4 and 4 reported.
    if (reported.flags & QxResource::FROM_STARTD) mine.total = reported.total;
    // The bookings of the negotiator are kept: until the caller says which
    // steps the report covers, they count on top of the reported amount.
    mine.setReported(reported.used > mine.total ? mine.total : reported.used, [](const string&) { return false; });
}

}  // namespace

// The wire form is the list's; see the member's comment for what a decode
// into a configured machine keeps.
int QxMachine::route_resources(QxMachine& m, QxStream& s) {
    // Encoding, and decoding into a machine without configuration to keep, use the list's own
    // form; only the remaining case merges.
    if (!s.decoding() || !m.keeps_configuration()) return kResourceList.payload(m, s);
    QxResourceList mine;
    // The configured resources are set aside so that the decode fills an empty list, and what it
    // holds afterwards is the report alone.
    move_all(m.resources, mine);
    const int rc = kResourceList.payload(m, s);   // the reported list, in m.resources
    // After a failed decode nothing is merged, and the configured resources go back as they were.
    // After a good one, a configured resource the report does not mention also keeps its amounts
    // and flags.
    if (rc) {
        UiLink<QxResource>* c = nullptr;
        for (QxResource* r = mine.getFirstResource(c); r; r = mine.getNextResource(c))
            if (const QxResource* got = m.resources.find(r->name.c_str())) take_usage(*r, *got);
        c = nullptr;
        for (QxResource* r = m.resources.getFirstResource(c); r; r = m.resources.getNextResource(c)) {
            // Those found were merged in the loop above. As mine grows during this loop, a name
            // reported twice also joins only once.
            if (mine.find(r->name.c_str()) != nullptr) continue;
            if (!(r->flags & (QxResource::FROM_STARTD | QxResource::GENERATED))) continue;
            // A copy, because the reported object belongs to m.resources, which is cleared below.
            // Only name, total, used amount and flags are carried over.
            auto* joined = new QxResource(r->name, r->total);
            joined->used = r->used;
            joined->flags = r->flags;
            mine.append(joined);
        }
    }
    // Done on success and failure alike: it drops the reported list, including a partly decoded
    // one, and leaves the empty target that move_all requires.
    m.resources.clear();
    move_all(mine, m.resources);
    return rc;
}

int QxMachine::route_runpolicy(QxMachine& m, QxStream& s) {
    if (!s.decoding() || !m.keeps_configuration()) return kRunpolicyField.payload(m, s);
    QxRunpolicy* mine = m.runpolicy;
    // Detached first, so the decode builds a separate policy and cannot overwrite the configured
    // one. Null afterwards also shows that no policy came.
    m.runpolicy = nullptr;
    const int rc = kRunpolicyField.payload(m, s);
    QxRunpolicy* reported = m.runpolicy;   // null: none came, or the decode failed
    // The machine then simply keeps whatever the decode left in m.runpolicy.
    if (mine == nullptr) return rc;        // nothing configured to keep
    if (rc && reported != nullptr) {
        UiLink<QxRunclass>* c = nullptr;
        for (QxRunclass* r = mine->runclasses.next(c); r; r = mine->runclasses.next(c)) {
            const QxRunclass* got = reported->runclass(r->name.c_str());
            // A configured class missing from the report has nothing running, so its used count
            // falls to 0 and its steps are emptied, while its flags stay. Its limit and the
            // policy's start expression are never taken from the report.
            r->used = got ? got->used : 0;
            take_steps(r->steps, got ? got->steps : Vector<string>(0, 5));
            if (got) r->flags = got->flags;
        }
    }
    // Safe to drop only after the loop, since got points into it; it may be null, which delete
    // accepts.
    delete reported;
    // The same object returns to the machine after a failed decode too, so pointers to the
    // configured policy and its classes stay valid.
    m.runpolicy = mine;
    return rc;
}

model::Fields<QxMachine> QxMachine::fields() {
    using M = QxMachine;
    // Built on the first call and shared by all machines. Values with a marked setter are entered
    // with that setter, name and heartbeat go through accessors that can refuse a value, and
    // steps, resources and run policy have their own routes because a decode must do more than
    // assign. A new field needs its own Spec number here.
    static const model::Field<M> k[] = {
        model::accessor<M, string, &M::name_value, &M::set_name_value>(kName, "Machine"),
        model::value<&M::flags>(kFlags, "Flags"),
        model::value<&M::schedd_state>(kScheddState, "ScheddState"),
        model::value<&M::startd_runs_here>(kStartdRunsHere, "StartdRunsHere"),
        model::value<&M::schedd_runs_here>(kScheddRunsHere, "ScheddRunsHere"),
        model::setter<&M::architecture_, &M::set_architecture>(kArchitecture, "Arch"),
        model::value<&M::cpus, 0>(kCpus, "Cpus"),
        model::value<&M::speed>(kSpeed, "Speed"),
        model::value<&M::subnet>(kSubnet, "Subnet"),
        model::value<&M::real_memory, 0>(kRealMemory, "Memory"),
        model::value<&M::total_real_memory, 0>(kTotalRealMemory, "TotalMemory"),
        model::setter<&M::custom_metric_, &M::set_custom_metric>(kCustomMetric, "CustomMetric"),
        model::value<&M::swap_space, 0>(kSwapSpace, "VirtualMemory"),
        model::setter<&M::disk_, &M::set_disk>(kDisk, "Disk"),
        model::value<&M::last_update>(kLastUpdate, "TimeStamp"),
        model::value<&M::pools>(kPools, "Pool"),
        model::value<&M::features>(kFeatures, "Feature"),
        model::value<&M::reservation_permitted>(kReservationPermitted, "ReservationPermitted"),
        model::value<&M::provision_node>(kProvisionNode, "ProvisionNode"),
        model::value<&M::smt_state>(kSmtState, "Smt"),
        model::value<&M::rset_support_type>(kRSetSupportType, "RSetSupportType"),
        model::value<&M::large_page_size, 0>(kLargePageSize, "LargePageSize"),
        model::value<&M::large_page_count, 0>(kLargePageCount, "LargePageCount"),
        model::setter<&M::keyboard_idle_, &M::set_keyboard_idle>(kKeyboardIdle, "KeyboardIdle"),
        model::setter<&M::load_average_, &M::set_load_average>(kLoadAverage, "LoadAvg"),
        model::setter<&M::tmp_, &M::set_tmp>(kTmp, "Tmp"),
        model::setter<&M::master_node_exclusive_, &M::set_master_node_exclusive>(kMasterNodeExclusive,
                                                                                 "MasterNodeExclusive"),
        model::setter<&M::opsys_, &M::set_opsys>(kOpsys, "OpSys"),
        model::value<&M::schedd_running, 0>(kScheddRunning, "ScheddRunning"),
        model::value<&M::schedd_pending, 0>(kScheddPending, "Pending"),
        model::value<&M::schedd_starting, 0>(kScheddStarting, "Starting"),
        model::value<&M::schedd_idle, 0>(kScheddIdle, "Idle"),
        model::value<&M::schedd_unexpanded, 0>(kScheddUnexpanded, "Unexpanded"),
        model::value<&M::schedd_held, 0>(kScheddHeld, "Held"),
        model::value<&M::schedd_removed, 0>(kScheddRemoved, "Removed"),
        model::value<&M::schedd_remove_pending, 0>(kScheddRemovePending, "RemovePending"),
        model::value<&M::schedd_completed, 0>(kScheddCompleted, "Completed"),
        model::value<&M::total_jobs, 0>(kTotalJobs, "TotalJobs"),
        model::setter<&M::startd_configtime_, &M::set_startd_configtime>(kStartdConfigTime, "ConfigTimeStamp"),
        model::setter<&M::startd_running_, &M::set_startd_running>(kStartdRunning, "RunningTasks"),
        model::setter<&M::startd_enteredstate_, &M::set_startd_enteredstate>(kStartdEnteredState,
                                                                             "EnteredCurrentState"),
        model::setter<&M::startd_state_, &M::set_startd_state>(kStartdState, "State"),
        model::accessor<M, int, &M::heartbeat_value, &M::set_heartbeat_value>(kHeartbeat, "Heartbeat"),
        model::value<&M::reservation_list_>(kReservations, "Reservations"),
        model::custom<M>(kSteps, "Steps", &M::route_step_list),
        model::list<&M::adapters>(kAdapters, "Adapters"),
        model::custom<M>(kResources, "Resources", &M::route_resources),
        model::nested<&M::cpu_manager_>(kCpuManager, "CpuManager"),
        model::nested<&M::mcm_manager_>(kMcmManager, "McmManager"),
        model::nested<&M::pcore_manager_>(kPCoreManager, "PCoreManager"),
        model::custom<M>(kRunpolicy, "Runpolicy", &M::route_runpolicy, &M::runpolicy_element),
        model::value<&M::aliases>(kAliases, "Aliases"),
        model::value<&M::fenced>(kFenced, "Fenced"),
        model::setter<&M::pages_paged_in_, &M::set_pages_paged_in>(kPagesPagedIn, "PagesPagedIn"),
        model::setter<&M::pages_paged_out_, &M::set_pages_paged_out>(kPagesPagedOut, "PagesPagedOut"),
        model::setter<&M::pages_freed_, &M::set_pages_freed>(kPagesFreed, "PagesFreed"),
        model::setter<&M::pages_scanned_, &M::set_pages_scanned>(kPagesScanned, "PagesScanned"),
        model::setter<&M::free_real_memory_, &M::set_free_real_memory>(kFreeRealMemory, "FreeRealMemory"),
        model::setter<&M::hierarchical_level_delay_, &M::set_hierarchical_level_delay>(kHierarchicalLevelDelay,
                                                                                       "HierarchicalLevelDelay"),
        model::setter<&M::large_page_free_, &M::set_large_page_free>(kLargePageFree, "LargePageFree"),
        model::setter<&M::startd_microsec_time_, &M::set_startd_microsec_time>(kStartdMicrosecTime,
                                                                               "StartdMicrosecTime"),
        model::value<&M::max_jobs_scheduled>(kMaxJobsScheduled, "MaxJobsScheduled"),
    };
    return k;
}
