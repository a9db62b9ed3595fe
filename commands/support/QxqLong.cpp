// qxq's long listing of a step, its node, task and host section, the host tree and the preemption history.
#include "support/QxqLong.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include "api/TextServices.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "support/QxqAnalysis.h"
#include "support/QxqMessages.h"
#include "support/QxqStandard.h"
#include "support/QxqState.h"
#include "support/QxqText.h"
#include "support/TablePrint.h"

// Prints everything known about one step as a long run of catalog messages, and separately its
// host tree and its preemption history. DisplayStepLong goes through the fields in a fixed order
// and ends with the node section, which chooses its layout by step type. For a parallel step that
// section empties step_all_machines, lets print_hosts fill it node by node, sets hic_fan_out and
// then has DisplayStepHTreePreorder draw the tree from these two globals. The tree function takes
// no host list of its own, so both must be set before it is called.
std::vector<QXQ_MACH> step_all_machines;
// Children per host in the tree. At zero or below, the tree function prints the starting host and
// goes no deeper.
int hic_fan_out = 0;

namespace {

// Any default serves when a step names no fan-out of its own.
constexpr int kGlobalFanout = 2;

const char* yes_no(int v) { return v ? "yes" : "no"; }
// The pointer belongs to the string passed in. A temporary is fine inside one print call, since it
// lives until the end of that statement, but the result must not be kept longer.
const char* s(const string& t) { return t.c_str(); }

// Decides which resources are printed as byte sizes; other amounts are printed as plain numbers.
// Case is ignored, as it is in consumable_total.
bool is_memory(const string& name) {
    return strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
           strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
           strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0;
}

string format_reqs(const ModelList<QxResourceReq>& reqs) {
    string out;
    UiLink<QxResourceReq>* c = nullptr;
    for (QxResourceReq* r = reqs.next(c); r; r = reqs.next(c)) format_resource_req(*r, out);
    // format_resource_req puts a blank before every entry, so the joined text starts with one that
    // has to go.
    return out.strip();
}

// The task whose requirements "Resources" shows: for a parallel step one
// that is not the master task, for the others the master task (or the
// first task of a step that marks none).
Task* resources_task(Step* step, bool parallel) {
    // Stays null for a parallel step. If such a step has nothing but master tasks, the result is
    // null and "Resources" is printed empty.
    Task* first = nullptr;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            bool master = t->parallel_type == Task::MASTER;
            if (parallel ? !master : master) return t;
            if (!first && !parallel) first = t;
        }
    }
    return first;
}

// What the step's tasks ask of a consumable in all.
int64_t consumable_total(Step* step, const char* name) {
    int64_t total = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) {
            UiLink<QxResourceReq>* rc = nullptr;
            for (QxResourceReq* r = t->resource_reqs.next(rc); r; r = t->resource_reqs.next(rc)) {
                if (strcasecmp(r->name.c_str(), name) != 0) continue;
                int64_t add = r->amount;
                // A task without a positive count is taken as one task, so its request is not lost
                // and the division below has no zero divisor.
                int64_t count = t->num_tasks > 0 ? t->num_tasks : 1;
                // Tested by division before the product is formed, because a signed overflow is
                // undefined. A total too large for 64 bits is reported as INT64_MAX, here and in
                // the sum below.
                if (add > 0 && add > INT64_MAX / count) return INT64_MAX;
                add *= count;
                total = add > INT64_MAX - total ? INT64_MAX : total + add;
            }
        }
    }
    return total;
}

const char* notification_name(int n) {
    static const char* const kNames[] = {"Always", "Error", "Start", "Never", "Complete"};
    return n >= 0 && n <= 4 ? kNames[n] : "";
}

// A type without a name here yields an empty text, to which the interactive mark is still added.
string step_type_name(const QXQ_STEP* st) {
    string t;
    switch (st->step_type) {
    case 0: t = "Serial"; break;
    case 1: t = st->mpich ? "MPICH Parallel" : "General Parallel"; break;
    case 2: t = "PVM3"; break;
    case 4: t = "Torrix"; break;
    default: break;
    }
    if (st->flags & QXQ_INTERACTIVE) t += " (Interactive)";
    return t;
}

// Value 2 has no name and falls to the default along with values out of range. print_torrix passes
// -1 for a step without variables, which prints "Unknown".
const char* wiring_name(int w, bool requested) {
    switch (w) {
    case 0: return "MESH";
    case 1: return "TORUS";
    case 3: return "PREFER TORUS";
    default: return requested ? "Unknown" : "";
    }
}

void print_limits(const QXQ_STEP* st) {
    using namespace qxqmsg;
    // May be null when the step carries no limits. Every line is still printed then, with an empty
    // value, so the listing keeps its shape.
    const QXQ_LIMITS* l = st->limits.get();
    enum Kind { T, B, U };
    auto fmt = [](Kind k, int64_t v) {
        return k == T ? FormatTimeLimit(v) : k == B ? FormatByteLimit(v) : FormatUnitLimit(v);
    };
    struct Line {
        const CatalogMessage* hard;
        const CatalogMessage* soft;
        Kind kind;
        // Element 0 is the hard limit and element 1 the soft one. Null when there are no limits,
        // so it must not be read unless l is set.
        const int64_t* pair;
    };
    // A local copy gives the checkpoint row an int64_t pair like the others. The table keeps its
    // address, so it has to live as long as the table.
    int64_t ckpt[2] = {l ? l->ckpt_time[0] : 0, l ? l->ckpt_time[1] : 0};
    const Line lines[] = {
        {&LCkptHard, &LCkptSoft, T, ckpt},
        {&LCpuHard, &LCpuSoft, T, l ? l->cpu : nullptr},
        {&LDataHard, &LDataSoft, B, l ? l->data : nullptr},
        {&LAsHard, &LAsSoft, B, l ? l->as : nullptr},
        {&LNprocHard, &LNprocSoft, U, l ? l->nproc : nullptr},
        {&LMemlockHard, &LMemlockSoft, B, l ? l->memlock : nullptr},
        {&LLocksHard, &LLocksSoft, U, l ? l->locks : nullptr},
        {&LNofileHard, &LNofileSoft, U, l ? l->nofile : nullptr},
        {&LCoreHard, &LCoreSoft, B, l ? l->core : nullptr},
        {&LFileHard, &LFileSoft, B, l ? l->file : nullptr},
        {&LStackHard, &LStackSoft, B, l ? l->stack : nullptr},
        {&LRssHard, &LRssSoft, B, l ? l->rss : nullptr},
        {&LStepCpuHard, &LStepCpuSoft, T, l ? l->step_cpu : nullptr},
        {&LWallHard, &LWallSoft, T, l ? l->wall_clock : nullptr},
    };
    for (const Line& x : lines) {
        print_msg(*x.hard, l ? fmt(x.kind, x.pair[0]).c_str() : "");
        print_msg(*x.soft, l ? fmt(x.kind, x.pair[1]).c_str() : "");
    }
}

// Prints user, system and total time, then the counters, for either the starter or the step; the
// flag picks the messages alone, the arithmetic is the same.
void print_rusage(const QXQ_RUSAGE& u, bool starter) {
    using namespace qxqmsg;
    print_msg(starter ? LStarterUser : LStepUser, format_time(u.utime_sec).c_str(), u.utime_usec);
    print_msg(starter ? LStarterSys : LStepSys, format_time(u.stime_sec).c_str(), u.stime_usec);
    // Added in 64 bits so that two large int values cannot overflow.
    int64_t sec = static_cast<int64_t>(u.utime_sec) + u.stime_sec;
    int64_t usec = static_cast<int64_t>(u.utime_usec) + u.stime_usec;
    // One carry is enough when both parts are below a million: 2 s 700000 us plus 1 s 500000 us is
    // 3 s 1200000 us, printed as 4 s 200000 us.
    if (usec > 999999) {
        usec -= 1000000;
        sec += 1;
    }
    print_msg(starter ? LStarterTotal : LStepTotal, format_time(sec).c_str(), static_cast<int>(usec));
    const CatalogMessage* const* counters = starter ? kStarterCounters : kStepCounters;
    // Both message tables must have at least 14 entries, in the order of u.counters.
    for (int i = 0; i < 14; ++i) print_msg(*counters[i], static_cast<long long>(u.counters[i]));
}

// The state is shown for a schedd query only; otherwise the host line has an empty status.
string status_text(const QXQ_MACH* m) {
    if (!schedd_query || !m) return string();
    return m->state == "SOME_RUNNING" ? string("RUNNING") : m->state;
}

// Besides printing, a call with parallel set collects the hosts for the tree, so the order of
// nodes and machines here becomes the order of positions in the tree.
void print_hosts(const QXQ_STEP* st, const QXQ_NODE* n, bool parallel) {
    using namespace qxqmsg;
    if (n->machines.empty()) {
        print_msg(NHostsNone);
        return;
    }
    bool first = true;
    for (const auto& m : n->machines) {
        string host = m->name;
        // This text stays for hosts of a step that is not parallel; a parallel one replaces it
        // with the list of CPUs, which may be empty.
        string cpus = "-1";
        if (parallel) {
            if (schedd_query && !m->vip.empty() && st->calvex_job) host += "(VIP=" + m->vip + ")";
            // Stores a copy of the machine. Without a schedd query nothing is collected, the list
            // stays empty and print_node_section draws no tree.
            if (schedd_query) step_all_machines.push_back(*m);
            // FormatCpuList appends, so the "-1" has to be cleared first.
            cpus = string();
            FormatCpuList(m->cpus, cpus);
        }
        print_msg(first ? NHostFirst : NHostMore, s(host), status_text(m.get()).c_str(), s(cpus));
        first = false;
    }
}

void print_node_head(const QXQ_STEP* st, const QXQ_NODE* n) {
    using namespace qxqmsg;
    print_msg(NNode);
    print_msg(NNodeRule);
    NewLine();
    print_msg(NName, s(n->name));
    print_msg(NRequirements, s(n->requirements));
    print_msg(NPreferences, s(n->preferences));
    // With blocking set, n->max is printed as the total number of tasks and no minimum is shown;
    // otherwise it is the upper bound of the node count beside n->min.
    if (!st->blocking.empty() && st->blocking != "UNSPECIFIED") {
        print_msg(NBlocking, s(st->blocking));
        print_msg(NTotalTasks, n->max);
    } else {
        print_msg(NMin, n->min);
        print_msg(NMax, n->max);
    }
    print_msg(NActual, static_cast<int>(n->machines.size()));
}

void print_tasks(const QXQ_STEP* st, const QXQ_NODE* n) {
    using namespace qxqmsg;
    // The VIP text of a Calvex job's master task, for a schedd query only.
    string vip;
    for (const auto& t : n->tasks) {
        NewLine();
        if (t->task_type == 1) {
            print_msg(NMaster);
            print_msg(NMasterRule);
            NewLine();
            print_msg(NExecutable, s(t->executable));
            print_msg(NExecArgs, s(t->arguments));
            if (schedd_query && !st->vip.empty() && st->calvex_job) vip = "VIP=" + st->vip;
        } else {
            print_msg(NTask);
            print_msg(NTaskRule);
            NewLine();
        }
        print_msg(NNumInst, string::format("%d", t->instance_count).c_str());
        // A task with no instances yet still gets its instance line, with an empty value.
        if (t->instances.empty()) {
            print_msg(NTaskInst, "");
            continue;
        }
        for (const auto& inst : t->instances) {
            // Takes a copy: the function returns a reference to a buffer that its next call
            // overwrites, and the line may be extended below.
            string line = FormatTaskInstance(inst.get());
            if (t->task_type == 1 && !vip.empty()) line += vip + ",";
            print_msg(NTaskInst, s(line));
        }
    }
}

// Four ways through: a scale-across step in a main-cluster query prints its cluster list and goes
// on only for a schedd query; type 2 prints nodes and hosts; type 1 adds tasks and the host tree;
// other types print nothing more.
void print_node_section(const QXQ_STEP* st) {
    using namespace qxqmsg;
    bool scale_main = st->scale_across && query_main;
    if (scale_main) {
        string names;
        if (st->step) {
            UiLink<QxMCluster>* c = nullptr;
            for (QxMCluster* m = st->step->clusters.list.next(c); m; m = st->step->clusters.list.next(c))
                names += m->name + " ";
        }
        print_msg(NClusterList, s(names));
        if (!schedd_query) return;
    }
    if (st->step_type == 2) {
        print_msg(NDashes);
        for (const auto& n : st->nodes) {
            print_node_head(st, n.get());
            print_hosts(st, n.get(), false);
        }
        return;
    }
    if (st->step_type != 1) return;
    print_msg(NDashes);
    if (st->nodes.empty()) return;
    // print_hosts only appends, so hosts left from an earlier listing would otherwise become part
    // of this step's tree.
    step_all_machines.clear();
    for (const auto& n : st->nodes) {
        print_node_head(st, n.get());
        print_hosts(st, n.get(), true);
        // The tasks of a scale-across step are not listed, whichever cluster is asked.
        if (!st->scale_across && !n->tasks.empty()) print_tasks(st, n.get());
    }
    print_msg(NDashes);
    // A fan-out of 0 suppresses the tree, except that a scale-across step in a main-cluster query
    // stores the default instead. The test below still draws no tree for that case.
    hic_fan_out = scale_main && st->fanout == 0 ? kGlobalFanout : st->fanout;
    if (!scale_main && hic_fan_out > 0 && !step_all_machines.empty()) DisplayStepHTreePreorder(0, 1, nullptr);
    step_all_machines.clear();
}

void print_torrix(const QXQ_STEP* st) {
    using namespace qxqmsg;
    // Null without a step object or its variables. The requested values then print as empty, apart
    // from "Unknown" for the wiring and "False" for rotation.
    StepVars* v = st->step ? st->step->stepVars() : nullptr;
    int size = v ? v->zb_size : 0;
    print_msg(LSizeReq, size > 0 ? string::format("%d", size).c_str() : "");
    // This and the other allocated and state fields are printed blank, so that each label still
    // appears in the listing.
    print_msg(LSizeAlloc, "");
    string shape;
    // The x extent alone decides whether a shape was asked for; 2, 4 and 8 print as 2x4x8.
    if (v && v->zb_shape.x > 0) shape = string::format("%dx%dx%d", v->zb_shape.x, v->zb_shape.y, v->zb_shape.z);
    print_msg(LShapeReq, s(shape));
    print_msg(LShapeAlloc, "");
    print_msg(LWiringReq, wiring_name(v ? v->zb_connection : -1, true));
    print_msg(LWiringAlloc, "");
    print_msg(LRotate, v && (v->flags & SV_ZB_ROTATE) ? "True" : "False");
    print_msg(LZbStatus, "");
    print_msg(LZbJobId, "");
    print_msg(LPartReq, v ? v->zb_partition.c_str() : "");
    print_msg(LPartAlloc, "");
    print_msg(LPartType, "");
    print_msg(LPartState, "");
    print_msg(LBpList, "");
    print_msg(LIoNodes, "");
    print_msg(LZbReq, v ? v->zb_requirements.c_str() : "");
    print_msg(LErrorText, "");
}

}  // namespace

// Appends to out and returns that same string, so calls can be chained over a list. Two CPUs add "
// ConsumableCpus(2)", leading blank included.
string& format_resource_req(const QxResourceReq& req, string& out) {
    out += ' ';
    out += req.name;
    out += '(';
    out += is_memory(req.name) ? AbbreviatedByteFormat3(req.amount)
                               : string::format("%llu", static_cast<unsigned long long>(req.amount));
    out += ')';
    return out;
}

// Appends without clearing, with a comma before every entry and not just between them: {"0", "1"}
// adds ",0,1".
void FormatCpuList(const std::vector<string>& cpus, string& text) {
    for (const string& c : cpus) {
        text += ',';
        text += c;
    }
}

// The result is one buffer per thread, valid until the next call on that thread. Task 3 on host n1
// with CPUs 0 and 1 gives "n1:3:,0,1"; a null instance gives an empty text.
const string& FormatTaskInstance(const QXQ_TASK_INST* inst) {
    static thread_local string text;
    text = string();
    if (inst == nullptr) return text;
    std::string host = inst->machine ? trim_domain(inst->machine->name.c_str()).c_str() : "";
    if (host.empty()) host = "null";
    // A name of 50 characters becomes its first 47 and a dash, which makes 48; the dash marks the
    // cut. A name of exactly 48 is left whole.
    if (host.size() > 48) host = host.substr(0, 47) + "-";
    text = string(host.c_str()) + ":" + string::format("%d", inst->task_id) + ":";
    FormatCpuList(inst->cpus, text);
    return text;
}

// Joins one bracketed group per request with commas, such as "(a,MPI,shared,US,LOW,instances=1)".
// A level outside 0 to 2 leaves its place empty, so the number of parts stays the same.
string FormatAdapterReqList(const QXQ_STEP* st) {
    static const char* const kLevel[] = {"LOW", "AVERAGE", "HIGH"};
    string out;
    for (const auto& a : st->adapter_reqs) {
        if (!out.empty()) out += ',';
        const char* level = a->level >= 0 && a->level <= 2 ? kLevel[a->level] : "";
        out += string::format("(%s,%s,%s,%s,%s,instances=%d)", a->adapter_name.c_str(), a->protocol.c_str(),
                              a->usage == 2 ? "not_shared" : "shared", a->mode == 1 ? "US" : "IP", level,
                              a->instances);
    }
    // A text of 1019 characters or more is cut there and closed with "...)", which shows the
    // reader that groups are missing.
    if (out.length() < 1019) return out;
    return trunc_string(out.c_str(), 1019) + "...)";
}

// Replaces text with one entry per usage, each ending in a comma and a newline. Without a step
// object the text is empty.
void FormatNetworkUsage(const QXQ_STEP* st, string& text) {
    text = string();
    if (!st->step) return;
    bool first = true;
    UiLink<QxNetworkUsage>* c = nullptr;
    for (QxNetworkUsage* u = st->step->network_usages.list.next(c); u; u = st->step->network_usages.list.next(c)) {
        // Later entries start on lines of their own, so 21 blanks stand where the first one has
        // its label.
        if (!first) text += string::format("%21s", "");
        first = false;
        text += u->network.empty() ? string("-1") : u->network;
        text += string::format("(%d,%s,%s,%d,%d),\n", u->instances, u->protocol.c_str(), u->exclusive ? "US" : "IP",
                               u->exclusive ? 1 : 0, 0);
    }
}

// Prints a host before its children, starting at index. The children of position p with stride s
// are p + s, p + 2s and so on up to the fan-out, and their own stride is s times the fan-out. With
// 7 hosts, fan-out 2 and a start of (0, 1), host 0 has children 1 and 2, host 1 has 3 and 5, host
// 2 has 4 and 6; the order printed is 0, 1, 3, 5, 2, 4, 6.
void DisplayStepHTreePreorder(int index, int stride, const char* cluster) {
    using namespace qxqmsg;
    const int64_t size = static_cast<int64_t>(step_all_machines.size());
    // Also covers an empty host list, where even index 0 is out of range.
    if (index < 0 || index >= size) return;
    // The title belongs to the root; a walk started at another position prints hosts alone.
    if (index == 0) {
        if (cluster) {
            print_msg(TreeTitleCluster, cluster);
        } else {
            print_msg(TreeTitle);
            print_msg(TreeRule);
        }
    }
    // Walked with a stack of its own: a fan-out of 1 makes the tree as deep
    // as the step has hosts. Positions and strides are kept in 64 bits.
    std::vector<std::pair<int64_t, int64_t>> todo = {{index, stride}};
    while (!todo.empty()) {
        auto [at, step] = todo.back();
        todo.pop_back();
        const QXQ_MACH& m = step_all_machines[static_cast<size_t>(at)];
        string status = m.state == "SOME_RUNNING" ? string("RUNNING") : m.state;
        print_msg(TreeNode, s(m.name), s(status));
        if (hic_fan_out <= 0) continue;
        // A stride beyond the number of hosts cannot reach another one, so it stops growing here
        // instead of being multiplied further.
        const int64_t next = step > size ? size : step * hic_fan_out;
        // Pushed from the last child to the first, because the stack hands back the latest entry
        // first and the first child has to be printed next.
        for (int64_t k = hic_fan_out; k >= 1; --k) {
            int64_t child = at + k * step;
            if (step <= size && child < size) todo.emplace_back(child, next);
        }
    }
}

// Modes 1 and 2 print the heading and need no step. Mode 4 prints one row per event of the
// history, in which newlines separate events and '#' separates fields. Other modes print nothing.
void DisplayStepPmpt(int mode, const QXQ_STEP* st, int /*submode*/) {
    string line, cell;
    if (mode == 1 || mode == 2) {
        static const int kCols[] = {7, 8, 9, 10, 11};
        qxq_print_heading(mode, kCols, 5, qxqmsg::SepDash);
        return;
    }
    if (mode != 4 || !st || !st->job) return;
    const string& h = st->preemption_history;
    int pos = 0;
    while (pos < h.length()) {
        int nl = h.find('\n', pos);
        // The last event need not end in a newline.
        if (nl < 0) nl = h.length();
        string event = h.substr(pos, nl - pos);
        pos = nl + 1;
        if (event.empty()) continue;
        string fields[5];
        int f = 0, start = 0;
        // Stops at five fields, one per column from slot 7 to 11. An event "a#b" fills two and
        // leaves three blank cells; anything after a fifth '#' is dropped.
        while (f < 5) {
            int hash = event.find('#', start);
            fields[f++] = event.substr(start, hash < 0 ? -1 : hash - start);
            if (hash < 0) break;
            start = hash + 1;
        }
        line = string();
        for (int i = 0; i < 5; ++i) {
            print_with_width(cell, &qxq::dispRecs[7 + i], fields[i].c_str(), 0);
            if (i > 0) line += ' ';
            line += cell;
        }
        print_line(line.c_str());
    }
    NewLine();
}

// Submode 2 adds the environment and, where present, the resource usage. Parts of the listing also
// depend on the globals schedd_query and query_main, so these must be set before the call.
void DisplayStepLong(int /*mode*/, const QXQ_STEP* st, int submode, Job* /*job*/) {
    using namespace qxqmsg;
    if (!st || !st->job) return;
    const QXQ_JOB* j = st->job;
    // May be null; the lines that read the step object then print an empty text or a zero.
    Step* so = st->step;
    print_msg(LStepBanner, s(st->id_host), st->job_number, st->step_number);
    print_msg(LStepId, s(st->id_host), st->job_number, st->step_number);
    print_msg(LJobName, s(j->job_name));
    print_msg(LStepName, s(st->step_name));
    print_msg(LVersion, j->version);
    print_msg(LOwner, s(j->owner));
    print_msg(LQueueDate, NLS_Time_r(j->queue_date).c_str());
    print_msg(LStatus, GetStepStatus(st->state, st->flags, 1, nullptr, nullptr, st->preemption_initiator).c_str());
    bool res = !st->reservation_id.empty();
    // The binding is a property of the step, so it is shown only beside a reservation id that is
    // actually there.
    print_msg(LResId, s(st->reservation_id), res ? s(st->soft_binding) : "");
    bool req = !st->requested_reservation_id.empty();
    print_msg(LReqResId, s(st->requested_reservation_id), req ? s(st->soft_binding) : "");
    print_msg(LRecurring, st->recurring == "True" ? "True" : "False");
    print_msg(LSchedCluster, s(j->scheduling_cluster));
    print_msg(LSubmitCluster, s(j->submitting_cluster));
    print_msg(LSendCluster, s(j->sending_cluster));
    print_msg(LReqCluster, s(j->requested_cluster));
    print_msg(LScheddHistory, s(j->schedd_history));
    print_msg(LOutbound, s(j->outbound_schedds));
    print_msg(LSubmitUser, s(j->submitting_user));
    print_msg(LEligibility, NLS_Time_r(st->eligibility_time).c_str());
    print_msg(LDispatch, NLS_Time_r(st->dispatch_time).c_str());
    // The script is taken from the first task of the first node, hence the checks that both exist.
    if ((st->flags & (QXQ_DSTG_IN | QXQ_DSTG_OUT)) && !st->nodes.empty() && !st->nodes[0]->tasks.empty())
        print_msg(LDstgScript, s(st->nodes[0]->tasks[0]->executable));
    int state = st->state;
    bool done = state == 8 || state == 9 || state == 10 || state == 12 || state == 13 || state == 14;
    bool coded = state == 8 || state == 10 || state == 12 || state == 14;
    print_msg(LCompDate, done ? NLS_Time_r(st->completion_date).c_str() : "");
    print_msg(LCompCode, coded ? string::format("%d", st->completion_code).c_str() : "");
    print_msg(LFavored, (st->flags & QXQ_FAVORED) ? "Yes" : "No");
    print_msg(LUserPrio, st->user_priority);
    print_msg(LUserSysprio, st->user_sysprio);
    print_msg(LClassSysprio, st->class_sysprio);
    print_msg(LGroupSysprio, st->group_sysprio);
    // The three system priorities are printed as numbers only when the answer did not come from a
    // schedd; a schedd query uses messages without a value.
    if (schedd_query) {
        print_msg(LSysprioNone);
        print_msg(LQSysprioNone);
        print_msg(LPrevQSysprioNone);
    } else {
        print_msg(LSysprio, st->system_priority);
        print_msg(LQSysprio, st->q_sysprio);
        print_msg(LPrevQSysprio, st->prev_q_sysprio);
    }
    print_msg(LNotifications, notification_name(st->notification));
    // The size is multiplied by 1024 to get bytes for the formatter, so 2048 becomes 2097152. A
    // size that would overflow is held at INT64_MAX.
    int64_t image = st->image_size > INT64_MAX / 1024 ? INT64_MAX : st->image_size * 1024;
    print_msg(LImageSize, AbbreviatedByteFormat2(image).c_str());
    print_msg(LLargePage, st->large_page == 1 ? "Y" : st->large_page == 2 ? "M" : "N");
    print_msg(LCoschedule, yes_no(st->coschedule));
    print_msg(LSmt, st->smt == 0 ? "no" : st->smt == 1 ? "yes" : "as_is");
    print_msg(LCalvex, yes_no(st->calvex_job));
    if (st->calvex_job) print_msg(LCalvexId, st->calvex_job_id);
    print_msg(LCkptable, st->checkpoint == 3 ? "yes" : st->checkpoint == 5 ? "interval" : "no");
    print_msg(LCkptStart, NLS_Time_r(st->ckpt_start_time).c_str());
    print_msg(LCkptGood, NLS_Time_r(st->good_ckpt_time).c_str());
    print_msg(LCkptElapse, st->ckpt_elapsed_time);
    print_msg(LCkptFail, NLS_Time_r(st->failed_ckpt_time).c_str());
    print_msg(LCkptAccum, st->ckpt_accum_time);
    string dir;
    // An absolute file name stands on its own. Otherwise the directory is put in front with
    // exactly one slash added if it lacks one: "/d" and "f" print as "/d/" and "f".
    if (!st->ckpt_dir.empty() && st->ckpt_file[0] != '/') {
        dir = st->ckpt_dir;
        if (dir[dir.length() - 1] != '/') dir += '/';
    }
    print_msg(st->calvex_job ? LCkptSubDir : LCkptFile, s(dir), s(st->ckpt_file));
    print_msg(LCkptExecDir, s(st->ckpt_exec_dir));
    print_msg(LRestartCkpt, yes_no(st->restart_from_ckpt));
    print_msg(LRestartSame, yes_no(st->restart_same_nodes));
    print_msg(LRestart, yes_no(st->restart));
    print_msg(LPreemptable, yes_no(st->preemptable));
    print_msg(LPreemptWait, st->preempt_wait_count);
    print_msg(LHoldUntil, NLS_Time_r(st->hold_until).c_str());
    print_msg(LUserHoldTime, FormatTimeLimit(st->user_hold_time).c_str());
    print_msg(LRSet, s(st->rset));
    print_msg(LMcm, s(st->mcm_affinity));
    print_msg(LTaskAffinity, s(st->task_affinity));
    print_msg(LCpusPerCore, st->cpus_per_core);
    print_msg(LParThreads, st->parallel_threads);
    // Types 0 and 4 show command, arguments, requirements and preferences here, read from the
    // first node and its first task; parallel steps show theirs per node in the node section.
    bool serial_like = st->step_type == 0 || st->step_type == 4;
    const QXQ_NODE* first_node = st->nodes.empty() ? nullptr : st->nodes[0].get();
    if (serial_like) {
        const QXQ_TASK* t = first_node && !first_node->tasks.empty() ? first_node->tasks[0].get() : nullptr;
        print_msg(LCmd, t ? s(t->executable) : "");
        print_msg(LArgs, t ? s(t->arguments) : "");
    }
    print_msg(LEnv, submode == 2 ? s(st->environment) : "");
    print_msg(LIn, s(st->input_file));
    print_msg(LOut, s(st->output_file));
    print_msg(LErr, s(st->error_file));
    print_msg(LIwd, s(st->iwd));
    print_msg(LDependency, s(st->dependency));
    print_msg(LDstgDependency, s(st->dstg_dependency));
    if (!st->task_geometry.empty()) print_msg(LTaskGeometry, s(st->task_geometry));
    Task* rt = so ? resources_task(so, st->step_type == 1) : nullptr;
    print_msg(LResources, rt ? format_reqs(rt->resource_reqs).c_str() : "");
    print_msg(LNodeResources,
              first_node && first_node->node_object ? format_reqs(first_node->node_object->resource_reqs).c_str() : "");
    if (serial_like) {
        print_msg(LRequirements, first_node ? s(first_node->requirements) : "");
        print_msg(LPreferences, first_node ? s(first_node->preferences) : "");
    }
    print_msg(LStepType, step_type_name(st).c_str());
    if (st->step_type == 0) {
        print_msg(LMinProc, "");
        print_msg(LMaxProc, "");
    }
    if (st->step_type == 4) print_torrix(st);
    if (st->step_type == 0 && !(st->scale_across && query_main))
        print_msg(LAllocHost, st->machines.empty() ? "" : s(st->machines[0]->name));
    // The slice flag is tested first, so it wins when both flags are set.
    print_msg(LNodeUsage, (st->flags & QXQ_SLICE_NOT_SHARED) ? "slice_not_shared"
                          : (st->flags & QXQ_NOT_SHARED)     ? "not_shared"
                                                             : "shared");
    print_msg(LSubmitHost, s(j->submit_host));
    print_msg(LScheddHost, s(j->schedd_host));
    print_msg(LQueueKey, schedd_query ? string::format("%06d", j->queue_key).c_str() : "");
    print_msg(LNotifyUser, s(st->notify_user));
    print_msg(LShell, s(st->shell));
    print_msg(LGroup, s(st->group));
    print_msg(LClass, s(st->job_class));
    print_limits(st);
    print_msg(LComment, s(st->comment));
    print_msg(LAccount, s(st->account));
    print_msg(LUnixGroup, s(j->owner_group));
    if (DCE_is_inuse) print_msg(LDcePrincipal, s(j->dce_principal));
    if (st->step_type == 1 && schedd_query) print_msg(LUsWindows, st->switch_windows);
    // A lone newline from this call is treated as no message, and only then is the step's own text
    // used, for states 17 and 13. The newline added below keeps the same ending.
    string negotiator_message = GetNegotiatorMessage(st);
    // A held or not run step shows why it is there, when it was told.
    if (negotiator_message == "\n" && (st->state == 17 || st->state == 13) && st->step != nullptr) {
        string told;
        st->step->getMessages(told);
        if (!told.empty()) negotiator_message = told + "\n";
    }
    print_msg(LNegMessages, negotiator_message.c_str());
    print_msg(LBulk, st->bulk_transfer > 0 ? "Yes" : "No");
    print_msg(LAdapterReq, FormatAdapterReqList(st).c_str());
    // The total is 64 bits wide and may be INT64_MAX, so it is brought into int range for this
    // message.
    print_msg(LStepCpus, so ? clamp32(consumable_total(so, "ConsumableCpus")) : 0);
    print_msg(LStepVmem, AbbreviatedByteFormat3(so ? consumable_total(so, "ConsumableVirtualMemory") : 0).c_str());
    print_msg(LStepRmem, AbbreviatedByteFormat3(so ? consumable_total(so, "ConsumableMemory") : 0).c_str());
    print_msg(LStepLpage, AbbreviatedByteFormat3(so ? consumable_total(so, "ConsumableLargePageMemory") : 0).c_str());
    // Usage can be absent even when details are asked for, and the whole block is then left out.
    if (submode == 2 && st->usage) {
        print_msg(LDetail, s(st->id_host), st->job_number, st->step_number);
        print_msg(LRunningHost, s(st->usage->running_host));
        print_msg(LMachSpeed, st->usage->machine_speed);
        print_rusage(st->usage->starter, true);
        print_rusage(st->usage->step, false);
    }
    print_msg(LClusterOption, s(st->cluster_option));
    string net;
    FormatNetworkUsage(st, net);
    print_msg(LNetUsages, s(net));
    print_msg(LStripe, s(st->stripe_min_networks));
    // Comes last and rewrites step_all_machines and hic_fan_out for a parallel step, so values set
    // there before this call do not survive it.
    print_node_section(st);
}
