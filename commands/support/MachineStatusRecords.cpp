// qxstatus's machine records: the short, long and adapter records built from the machine objects.
#include "support/MachineStatusRecords.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "job/machine/QxMachine.h"
#include "log/Log.h"
#include "log/Printer.h"
#include "support/CommandChecks.h"
#include "util/CString.h"

// Turns a machine object into the short, long and adapter records that qxstatus prints. Each
// Create function replaces the heap strings of a record the caller owns, so a record must start
// zeroed and may then be filled again; the matching Free function releases the strings and zeroes
// it. Helpers first build lists of resource, class and adapter texts, which are then joined and,
// where a limit applies, cut at an item boundary. This shared state brings options and the
// SCHEDULE_BY_RESOURCES names in and carries footnote flags out, so it must be set before records
// are built and its flags read afterwards.
QxstatusState qxs;

// The footnote flags are only ever raised while records are built, so this is what clears them,
// along with the options.
void reset_qxstatus_state() { qxs = QxstatusState(); }

namespace {

// The largest 32-bit int, used as "no limit" for starters and as the ceiling of the job sum.
constexpr int kInfinite = 2147483647;
// Adapter kinds of the type test: the second InfiniBand switch kind (the
// first is QX_SWITCH_ADAPTER_NOWIN) and adapters without a fabric connection.
constexpr int kInfinibandKind = 145;
constexpr int kNoFabricKind = 70;
constexpr int kJoinBuffer = 8192;

// Replaces *field with a copy of text (null stays null).
void store(char** field, const char* text) {
    // The old value is freed before the copy is made, so text must not point into it, and *field
    // must be null or come from malloc.
    free(*field);
    *field = nullptr;
    if (text) {
        *field = strdup(text);
        if (!*field) OutOfMemory();
    }
}

// An empty string is stored as an allocated "", not as null; callers that want null must pass a
// null pointer.
void store(char** field, const string& text) { store(field, text.c_str()); }

// Compares exactly, including case, unlike the resource name checks below.
bool contains(const Vector<string>& list, const string& text) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == text) return true;
    return false;
}

// name(available,total) with the marks of the resource listing's footnotes:
// "*" not scheduled by, "+" total from the startd, "<" made automatically.
string resource_text(const QxResource& r) {
    // Stays false for every resource when the list is empty, so all of them get the "*". A
    // resource with 2 of 5 free that is not in the list and came from the startd reads
    // name(2,5)*+.
    bool by = false;
    for (int i = 0; i < qxs.schedule_by_resources_list.size(); ++i)
        if (strcasecmpx(qxs.schedule_by_resources_list[i].c_str(), r.name.c_str()) == 0) by = true;
    string text = string::format("%s(%lld,%lld)", r.name.c_str(), static_cast<long long>(r.available()),
                                 static_cast<long long>(r.total));
    if (!by) {
        text += "*";
        // Raised here so that the listing can explain the mark in a footnote; one marked resource
        // on one machine is enough.
        qxs.schedule_by_resources_flag1 = 1;
    }
    if (r.flags & QxResource::FROM_STARTD) {
        text += "+";
        qxs.resources_from_startd = 1;
    }
    if (r.flags & QxResource::GENERATED) {
        text += "<";
        qxs.resource_generated = 1;
    }
    return text;
}

// The display texts of the machine's consumable resources, each once.
Vector<string> resource_texts(QxMachine* m) {
    Vector<string> texts(0, 5);
    // Types 0 and 1 are the two that rset_text names RSET_MCM_AFFINITY and RSET_CONSUMABLE_CPUS.
    // Only for these, and only with a CPU manager, is ConsumableCpus counted from the manager.
    const bool cpu_text = (m->rset_support_type == 0 || m->rset_support_type == 1) && m->cpuManager();
    // On a machine with InfiniBand switch adapters the RDMA resource is left out of the list
    // altogether.
    const bool ib = isMachineHasIBswitchAdapters(m);
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = m->resources.getFirstResource(c); r; r = m->resources.getNextResource(c)) {
        string text;
        if (cpu_text && strcasecmpx(r->name.c_str(), "ConsumableCpus") == 0) {
            // The CPU manager knows only the CPUs tied to tasks; the steps' bookings count as in use too.
            const CpuManager& cpus = *m->cpuManager();
            // The smaller of the two counts is shown, never below 0. With 6 free by the resource
            // and 4 by the manager it shows 4; with -2 and 4 it shows 0. This entry bypasses
            // resource_text and so carries no footnote marks.
            const int64_t booked = r->available() < cpus.available() ? r->available() : cpus.available();
            text = r->name + string::format("(%lld,%d)", static_cast<long long>(booked < 0 ? 0 : booked),
                                            cpus.cpu_count);
        }
        else if (ib && strcasecmpx(r->name.c_str(), "RDMA") == 0)
            continue;
        else
            text = resource_text(*r);
        // The whole text is compared, so two entries with one name but different numbers both
        // stay.
        if (!contains(texts, text)) texts.insert(text);
    }
    return texts;
}

// The MCM lines of the machine with `blanks` after every inner newline.
string mcm_text(QxMachine* m, int blanks) {
    string text;
    // The default printer is shared by the process. It is set to null while the MCMs write into
    // text and must be put back before returning.
    Printer* saved = Printer::defPrinter();
    Printer::setDefPrinter(nullptr);
    if (McmManager* mm = m->mcmManager()) {
        UiLink<QxMcm>* c = nullptr;
        for (QxMcm* mcm = mm->getFirstMCM(c); mcm; mcm = mm->getNextMCM(c)) mcm->to_string(text, 0);
    }
    Printer::setDefPrinter(saved);
    text.margin(blanks);
    return text;
}

// Negative counters count as 0, so they cannot lower the sum: -1, 2, 3 and 0 give 5. The sum is
// taken in 64 bits because four int counters can exceed an int, and is then capped.
int active_jobs(const QxMachine* m) {
    auto nonneg = [](int v) { return v < 0 ? 0 : v; };
    int64_t sum = int64_t{nonneg(m->schedd_remove_pending)} + nonneg(m->schedd_pending) +
                  nonneg(m->schedd_running) + nonneg(m->schedd_starting);
    return sum > kInfinite ? kInfinite : static_cast<int>(sum);
}

// Keeps the value within four digits: 12000 becomes 9999. Negative values pass unchanged.
int capped_idle(int idle) { return idle > 9999 ? 9999 : idle; }
double nonneg_load(double v) { return v < 0.0 ? 0.0 : v; }

// The join shared by the two joiners: items while the text stays within
// `limit`; a cut drops items until the mark fits and then adds it.
char* join(const Vector<string>* list, const char* sep, int limit) {
    // A null list gives null, but an empty list gives an allocated "".
    if (!list) return nullptr;
    string text;
    // ends holds the text length after each item, so that a cut can drop whole items and never
    // split one.
    std::vector<int> ends;
    bool cut = false;
    const int sep_len = strlenx(sep);
    for (int i = 0; i < list->size(); ++i) {
        const string& item = (*list)[i];
        // Counts the separator before every item but the first, in 64 bits so that long texts do
        // not overflow. A limit of 0 or less turns the check off.
        const int64_t len = int64_t{text.length()} + (i > 0 ? sep_len : 0) + item.length();
        if (limit > 0 && len > limit) {
            cut = true;
            break;
        }
        if (i > 0) text += sep;
        text += item;
        ends.push_back(text.length());
    }
    if (cut) {
        if (qxs.Cmd_Debug) {
            dprintfx(D_ALWAYS | D_NOHEADER, 0, "Warning: buffer size of %d bytes exceeded. The following string will be truncated.\n",
                     kJoinBuffer);
            dprintfx(D_ALWAYS | D_NOHEADER, 0, "%s\n", text.c_str());
        }
        const int mark = static_cast<int>(strlen(kCutMark));
        int keep = text.length();
        // Makes room for the mark. If items end at 4 and 9, the limit is 10 and the mark were 3
        // long, 9+3 is too much, so the text is cut back to 4. When no item can stay, the result
        // is the mark alone.
        while (!ends.empty() && keep + mark > limit) {
            ends.pop_back();
            keep = ends.empty() ? 0 : ends.back();
        }
        text = text.substr(0, keep) + kCutMark;
    }
    // Allocated with strdup, so the caller owns the result and releases it with free.
    char* out = strdup(text.c_str());
    if (!out) OutOfMemory();
    return out;
}

// Leaves a blank after the last number too: 1 and 2 give "1 2 ".
string joined_numbers(const Vector<int>& v) {
    string text;
    for (int i = 0; i < v.size(); ++i) text += string::format("%d ", v[i]);
    return text;
}

string joined_words(const Vector<string>& v, const char* after) {
    string text;
    for (int i = 0; i < v.size(); ++i) {
        text += v[i];
        text += after;
    }
    return text;
}

// The run classes of the policy, null entries left out.
std::vector<QxRunclass*> run_classes(const QxRunpolicy* p) {
    // With no policy the result is empty, so the class texts come out as "" without further
    // checks. The pointers still belong to the policy.
    std::vector<QxRunclass*> out;
    if (!p) return out;
    UiLink<QxRunclass>* c = nullptr;
    for (QxRunclass* rc = p->runclasses.next(c); rc; rc = p->runclasses.next(c)) out.push_back(rc);
    return out;
}

// Fills the five class and step fields of the long record from the run policy and the startd's
// state.
void class_lists(QxMachine* m, MACH_STATUS_LONG* r) {
    const QxRunpolicy* p = m->runpolicy;
    const std::vector<QxRunclass*> classes = run_classes(p);
    // A missing policy or a negative max_starters means no limit on the machine's starters.
    const int limit = (!p || p->max_starters < 0) ? kInfinite : p->max_starters;
    const string& state = m->startd_state();

    string configured;
    for (QxRunclass* rc : classes) {
        // The number shown is the smaller of the class's own maximum and the machine's limit: 4
        // and 2 give name(2). When no startd runs here it starts at 0, so no class with a positive
        // maximum is listed.
        int n = m->startd_runs_here ? kInfinite : 0;
        if (rc->max < n) n = rc->max;
        if (limit < n) n = limit;
        if (n != 0) configured += string::format("%s(%d) ", rc->name.c_str(), n);
    }

    int64_t free_starters = 0;
    // In these states, or without a startd, nothing new can start, so free_starters stays 0 and no
    // class is listed as available.
    if (m->startd_runs_here && state != "Down" && state != "Suspend" && state != "Drain" && state != "Flush") {
        int64_t used = 0;
        // Drained classes count here as well, since their running work still occupies starters.
        // With a limit of 8 and classes using 3 and 2, 3 remain.
        for (QxRunclass* rc : classes) used += rc->used;
        free_starters = limit - used;
        if (free_starters < 0) free_starters = 0;
    }
    string available;
    for (QxRunclass* rc : classes) {
        if (rc->drained()) continue;
        int64_t free = int64_t{rc->max} - rc->used;
        if (free < 0) free = 0;
        // Each class is held against the same machine-wide remainder. A class with maximum 4 and 1
        // used has 3 free, but shows 2 if only 2 starters remain; the numbers of several classes
        // can therefore add up to more than the machine can start.
        const int64_t n = free < free_starters ? free : free_starters;
        if (n != 0) available += string::format("%s(%lld) ", rc->name.c_str(), static_cast<long long>(n));
    }

    string draining, drained;
    // A machine that is down lists neither draining nor drained classes.
    if (state != "Down")
        for (QxRunclass* rc : classes) {
            // A drained class that still has starters in use is listed as draining, and as drained
            // once none are left.
            if (!rc->drained()) continue;
            (rc->used != 0 ? draining : drained) += rc->name + " ";
        }

    // A step can appear under several classes; it is listed once, in the order first met.
    Vector<string> steps(0, 5);
    for (QxRunclass* rc : classes)
        for (int i = 0; i < rc->steps.size(); ++i)
            if (!contains(steps, rc->steps[i])) steps.insert(rc->steps[i]);
    string running;
    for (int i = 0; i < steps.size(); ++i) {
        if (i > 0) running += " ";
        running += steps[i];
    }

    store(&r->configured_classes, configured);
    store(&r->available_classes, available);
    store(&r->draining_classes, draining);
    store(&r->drained_classes, drained);
    store(&r->running_steps, running);
}

// Visits adapters until fn returns true. A callback that must see all of them has to return false.
template <class Fn>
void each_adapter(QxMachine* m, Fn&& fn) {
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = m->adapters.next(c); a; a = m->adapters.next(c))
        if (fn(a)) return;
}

// Does nothing for an adapter that is not an aggregate, so callers may pass any adapter without
// testing it first.
template <class Fn>
void each_member(QxAdapter* a, Fn&& fn) {
    auto* agg = dynamic_cast<QxAggregateAdapter*>(a);
    if (!agg) return;
    UiLink<QxSwitchAdapter>* c = nullptr;
    for (QxSwitchAdapter* s = agg->members.next(c); s; s = agg->members.next(c)) fn(s);
}

const char* smt_text(int code) {
    switch (code) {
    case 0: return "Disabled";
    case 1:
    case 3: return "Enabled";
    default: return "Not Supported";
    }
}

const char* provision_text(int code) {
    switch (code) {
    case 1: return "FULL";
    case 2: return "SHARE";
    default: return "NONE";
    }
}

// Type 0 is also the value on which both Create functions decide to store the MCM text, so the two
// must stay in step.
const char* rset_text(int type) {
    switch (type) {
    case 0: return "RSET_MCM_AFFINITY";
    case 1: return "RSET_CONSUMABLE_CPUS";
    case 2: return "RSET_USER_DEFINED";
    default: return "RSET_NONE";
    }
}

}  // namespace

// The table is indexed by the state code; codes outside 0 to 7 read as Unknown. The bound must
// change together with the table.
const char* schedd_state_text(int code) {
    static const char* const kTexts[] = {"Avail", "Drained", "Draining", "Flushed", "Flushing", "Unknown", "Unknown",
                                         "Down"};
    return code >= 0 && code < 8 ? kTexts[code] : "Unknown";
}

// "Drain" covers two cases that the running task count separates: 0 gives Drained, 2 gives
// Draining. Other states pass through unchanged.
string startd_state_text(const string& state, int running) {
    if (state == "Drain") return string(running == 0 ? "Drained" : "Draining");
    return state;
}

// With indent set, each further item starts on a new indented line; without it the items follow
// each other directly, so they must bring their own line ends. The caller frees the result.
char* VectorStringToChar3(const Vector<string>* list, int indent) {
    return join(list, indent ? "\n                      " : "", kJoinLimit);
}

// A null separator joins the items directly, and a limit of 0 means no cut. The caller frees the
// result.
char* VectorStringToChar4(const Vector<string>* list, const char* separator, int limit) {
    return join(list, separator ? separator : "", limit);
}

int MachineHasAggregateAdapter(QxMachine* machine) {
    if (!machine) return 0;
    bool found = false;
    // The assignment is also the return value, so the walk stops at the first aggregate adapter.
    each_adapter(machine, [&](QxAdapter* a) { return found = a->isType(QX_AGGREGATE_ADAPTER); });
    return found ? 1 : 0;
}

// The machine must not be null here. The walk stops at the first adapter of either InfiniBand
// kind.
int isMachineHasIBswitchAdapters(QxMachine* machine) {
    bool found = false;
    each_adapter(machine, [&](QxAdapter* a) { return found = a->isType(QX_SWITCH_ADAPTER_NOWIN) || a->isType(kInfinibandKind); });
    return found ? 1 : 0;
}

// Builds "network:connected" pairs separated by commas. A null machine leaves text unchanged; a
// machine without matching switch adapters sets it to "".
void MachineConnectivityInfo(QxMachine* machine, string& text) {
    if (!machine) return;
    std::vector<QxSwitchAdapter*> switches;
    auto take = [&](QxAdapter* a) {
        if (a->isType(QX_SWITCH_ADAPTER) && !a->isType(kNoFabricKind))
            if (auto* s = dynamic_cast<QxSwitchAdapter*>(a)) switches.push_back(s);
    };
    // Once a machine has an aggregate adapter, only members of aggregates are counted; its
    // standalone switch adapters are passed over.
    if (MachineHasAggregateAdapter(machine))
        each_adapter(machine, [&](QxAdapter* a) {
            if (a->isType(QX_AGGREGATE_ADAPTER)) each_member(a, take);
            return false;
        });
    else
        each_adapter(machine, [&](QxAdapter* a) {
            take(a);
            return false;
        });

    // One entry per network, in the order first met. Adapters on networks 5, 7 and 5 with
    // connected values 0, 1 and 1 give "5:1,7:1".
    std::vector<QXSTATUS_MACH_CONN> entries;
    for (QxSwitchAdapter* s : switches) {
        QXSTATUS_MACH_CONN e{s->network_id, 0};
        // One connected entry is enough to call the adapter connected.
        for (int i = 0; i < s->connectivityCount(); ++i)
            if (s->isConnected(i)) {
                e.connected = 1;
                break;
            }
        bool merged = false;
        for (QXSTATUS_MACH_CONN& old : entries)
            if (old.network_id == e.network_id) {
                // Only ever raises the value, so an unconnected adapter cannot hide a connected
                // one on the same network.
                if (e.connected) old.connected = 1;
                merged = true;
            }
        if (!merged) entries.push_back(e);
    }
    string out;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ",";
        out += string::format("%llu:%d", entries[i].network_id, entries[i].connected);
    }
    text = out;
}

// The record must be zeroed or already filled by this function, because the old strings are freed.
void CreateMachStatusShort(QxMachine* m, MACH_STATUS_SHORT* r, string cluster_name) {
    store(&r->name, m->name());
    r->schedd_avail = m->schedd_state == QxMachine::kScheddDown ? 0 : 1;
    r->startd_avail = m->startd_state() == "Down" ? 0 : 1;
    store(&r->schedd_state, schedd_state_text(m->schedd_state));
    r->total_jobs = m->total_jobs;
    r->active_jobs = active_jobs(m);
    r->running_tasks = m->startd_running();
    // Needs running_tasks from the line above to tell Drained from Draining.
    store(&r->startd_state, startd_state_text(m->startd_state(), r->running_tasks));
    r->load_avg = nonneg_load(m->load_average());
    r->keyboard_idle = capped_idle(m->keyboard_idle());
    store(&r->arch, m->architecture());
    store(&r->opsys, m->opsys());
    r->virtual_memory = m->get_swap_space();
    r->real_memory = m->get_real_memory();
    r->disk = m->disk();
    // -1 marks a machine without a run policy.
    r->max_starters = m->runpolicy ? m->runpolicy->max_starters : -1;
    r->cpus = m->get_cpus();
    r->custom_metric = m->custom_metric();
    Vector<string> texts = resource_texts(m);
    // W_option lifts the limit of 2048 characters; otherwise a longer list ends with the cut mark.
    char* joined = VectorStringToChar4(&texts, " ", qxs.W_option ? 0 : 2048);
    // The joined text is already a heap string, so it is handed over to the record instead of
    // being copied through store.
    free(r->consumable_resources);
    r->consumable_resources = joined;
    if (m->rset_support_type == 0)
        store(&r->mcms, mcm_text(m, 13));
    else
        store(&r->mcms, nullptr);
    store(&r->cluster_name, cluster_name);
}

// Draws on the machine, its run policy and the cluster record; a missing policy leaves defaults
// rather than failing.
void CreateMachStatusLong(QxMachine* m, MACH_STATUS_LONG* r, string cluster_name,
                          const MachineStatusCluster& cluster) {
    store(&r->name, m->name());
    r->schedd_avail = m->schedd_state == QxMachine::kScheddDown ? 0 : 1;
    r->startd_avail = m->startd_state() == "Down" ? 0 : 1;
    store(&r->schedd_state, schedd_state_text(m->schedd_state));
    r->running_tasks = m->startd_running();
    store(&r->startd_state, startd_state_text(m->startd_state(), r->running_tasks));
    store(&r->arch, m->architecture());
    store(&r->opsys, m->opsys());
    store(&r->machine, m->name());

    const QxRunpolicy* p = m->runpolicy;
    // Stores null both for a missing policy and for an empty expression, so the two look the same
    // in the record.
    auto expr = [&](char** field, const string QxRunpolicy::*member) {
        store(field, p && !(p->*member).empty() ? (p->*member).c_str() : nullptr);
    };
    expr(&r->start_expr, &QxRunpolicy::start_expr);
    expr(&r->suspend_expr, &QxRunpolicy::suspend_expr);
    expr(&r->continue_expr, &QxRunpolicy::continue_expr);
    expr(&r->vacate_expr, &QxRunpolicy::vacate_expr);
    expr(&r->kill_expr, &QxRunpolicy::kill_expr);
    store(&r->machine_mode, p ? p->machine_mode.c_str() : nullptr);
    // These two expressions come from the cluster record, so they are the same for every machine
    // built with it.
    store(&r->machprio, cluster.machprio.empty() ? nullptr : cluster.machprio.c_str());
    store(&r->sysprio, cluster.sysprio.empty() ? nullptr : cluster.sysprio.c_str());

    r->virtual_memory = m->get_swap_space();
    r->real_memory = m->get_real_memory();
    r->entered_current_state = m->startd_enteredstate();
    r->disk = m->disk();
    r->keyboard_idle = capped_idle(m->keyboard_idle());
    r->tmp = m->tmp();
    r->load_avg = nonneg_load(m->load_average());
    r->free_real_memory = m->free_real_memory();
    r->pages_freed = m->pages_freed();
    r->pages_scanned = m->pages_scanned();
    r->pages_paged_in = m->pages_paged_in();
    r->pages_paged_out = m->pages_paged_out();
    r->large_page_size = m->get_large_page_size();
    r->large_page_count = m->get_large_page_count();
    r->large_page_free = m->large_page_free();
    r->total_memory = m->get_total_real_memory();

    store(&r->pool, joined_numbers(m->get_pool_list()));
    Vector<string> texts = resource_texts(m);
    // The limit applies here whatever W_option says, unlike in the short record.
    char* joined = VectorStringToChar4(&texts, " ", 2048);
    free(r->consumable_resources);
    r->consumable_resources = joined;
    store(&r->rset_support_type, rset_text(m->rset_support_type));
    if (m->rset_support_type == 0)
        store(&r->mcms, mcm_text(m, kLongIndent).strip());
    else
        store(&r->mcms, nullptr);

    Vector<string> adapters(0, 5);
    each_adapter(m, [&](QxAdapter* a) {
        string t;
        a->format(t, 0);
        // Adapters that format to the same text are shown once.
        if (!contains(adapters, t)) adapters.insert(t);
        return false;
    });
    char* adapter_text = VectorStringToChar3(&adapters, 1);
    free(r->adapter);
    r->adapter = adapter_text;
    string fabric;
    MachineConnectivityInfo(m, fabric);
    store(&r->fabric_connectivity, fabric);
    store(&r->feature, joined_words(m->get_feature_list(), " "));

    // No policy or a negative value both become the "no limit" number, while max_starters below
    // keeps -1 for a missing policy and any negative value as it is.
    r->max_dstg_starters = p ? (p->max_dstg_starters < 0 ? kInfinite : p->max_dstg_starters) : kInfinite;
    class_lists(m, r);
    r->max_starters = p ? p->max_starters : -1;
    r->prestarted_starters = p ? p->prestarted_starters : 0;

    // Depends on startd_avail set above: a startd that is down reports 0 instead of a
    // configuration time.
    r->config_time_stamp = r->startd_avail ? m->startd_configtime() : 0;
    r->cpus = m->get_cpus();
    r->speed = m->get_machine_speed();
    store(&r->subnet, m->get_subnet());
    r->master_mach_priority = m->master_node_exclusive() ? 1.0 : 0.0;
    r->custom_metric = m->custom_metric();
    r->schedd_running = m->schedd_running;
    r->pending = m->schedd_pending;
    r->starting = m->schedd_starting;
    r->idle = m->schedd_idle;
    r->unexpanded = m->schedd_unexpanded;
    r->held = m->schedd_held;
    r->removed = m->schedd_removed;
    r->removed_pending = m->schedd_remove_pending;
    r->completed = m->schedd_completed;
    r->total_jobs = m->total_jobs;
    r->time_stamp = m->last_update;
    r->reservation_permitted = m->get_reservation_permitted();
    store(&r->provision_node, provision_text(m->get_provision_node()));
    store(&r->smt, smt_text(m->smt_state));
    const Vector<string>& res = m->get_reservation_list();
    // Blanks go only between the ids, so unlike the feature and pool texts there is none at the
    // end.
    string ids;
    for (int i = 0; i < res.size(); ++i) {
        if (i > 0) ids += " ";
        ids += res[i];
    }
    store(&r->reservations, ids);
    store(&r->cluster_name, cluster_name);
}

void CreateAdapterStatusLong(QxMachine* m, ADAPTER_STATUS_LONG* r) {
    store(&r->name, m->name());
    Vector<string> texts(0, 5);
    each_adapter(m, [&](QxAdapter* a) {
        // Adapters without a name are left out, together with any members they have.
        if (a->name.empty()) return false;
        string t;
        a->format(t, 0);
        t += "\n";
        // Members of an aggregate follow it in the same text, one line each, so the duplicate
        // check below compares the whole block.
        each_member(a, [&](QxSwitchAdapter* s) {
            string mt;
            s->format(mt, 0);
            t += mt + "\n";
        });
        if (!contains(texts, t)) texts.insert(t);
        return false;
    });
    // No separator is needed, because every block already ends with a newline.
    char* joined = VectorStringToChar3(&texts, 0);
    free(r->adapters);
    r->adapters = joined;
}

// Frees the strings but not the record itself. Zeroing it afterwards makes a second call, or a new
// fill, harmless.
void FreeMachStatusShort(MACH_STATUS_SHORT* r) {
    if (!r) return;
    // Each char* field of the record has to be in this list; the reset below would lose the
    // pointer of one left out.
    for (char** f : {&r->name, &r->schedd_state, &r->startd_state, &r->arch, &r->opsys, &r->consumable_resources,
                     &r->cluster_name, &r->mcms})
        free(*f);
    *r = MACH_STATUS_SHORT{};
}

void FreeMachStatusLong(MACH_STATUS_LONG* r) {
    if (!r) return;
    // A string field added to the long record must be added here too, for the same reason as in
    // the short one.
    for (char** f : {&r->name, &r->startd_state, &r->opsys, &r->arch, &r->machine, &r->start_expr, &r->suspend_expr,
                     &r->continue_expr, &r->vacate_expr, &r->kill_expr, &r->machine_mode, &r->machprio, &r->sysprio,
                     &r->configured_classes, &r->available_classes, &r->draining_classes, &r->drained_classes,
                     &r->pool, &r->fabric_connectivity, &r->adapter, &r->feature, &r->consumable_resources, &r->mcms,
                     &r->rset_support_type, &r->subnet, &r->schedd_state, &r->running_steps, &r->reservations,
                     &r->cluster_name, &r->smt, &r->provision_node})
        free(*f);
    *r = MACH_STATUS_LONG{};
}

// A null record is ignored, and the zeroed record can be passed to CreateAdapterStatusLong again.
void FreeAdapterStatusLong(ADAPTER_STATUS_LONG* r) {
    if (!r) return;
    free(r->name);
    free(r->adapters);
    *r = ADAPTER_STATUS_LONG{};
}
