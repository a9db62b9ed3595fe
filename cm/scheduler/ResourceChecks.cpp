// Cluster-wide checks of the scheduler base: class capacity, job and task limits, START_CLASS lookups, inventories.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cm/base/ProcessView.h"
#include "cm/limits/AuxClassRec.h"
#include "cm/limits/ClassRec.h"
#include "cm/limits/GroupRec.h"
#include "cm/cycle/Scheduler.h"
#include "cm/limits/UserRec.h"
#include "cm/machines/cmMachine.h"
#include "cm/steps/cmStep.h"
#include "cm/scheduler/AdapterUsage.h"
#include "cm/scheduler/preempt/StepResources.h"
#include "job/machine/Adapter.h"
#include "cm/machines/cmCpuManager.h"
#include "config/ClusterConfig.h"
#include "config/QxClusterConfig.h"
#include "config/QxConfig.h"
#include "job/cluster/QxCluster.h"
#include "job/machine/Resource.h"
#include "util/CString.h"
#include "job/step/Node.h"
#include "job/step/StepVars.h"
#include "log/Log.h"
#include "thread/LockGuard.h"

namespace {
// The five marks are treated as alternatives: set_job_mark clears the whole group before setting
// one, so a step shows a single job limit as its cause. A new job-limit mark has to be added here
// to be cleared with the others.
constexpr unsigned kJobLimitMarks = cmStep::SCHEDD_MAX_JOBS_SCHEDULED | cmStep::USER_MAXJOBS | cmStep::GROUP_MAXJOBS |
                                    cmStep::CLASS_MAXJOBS | cmStep::CLASS_USER_MAXJOBS;

// Saturates instead of wrapping: 3000000000 becomes 2147483647. The sums in these checks are made
// in 64 bits and pass through here when they are stored as int.
int clamp(int64_t v) { return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v); }
int to_i32(int64_t v) { return clamp(v); }

const char* name_of(const char* s) { return s ? s : ""; }

// Sets one of the job-limit marks and clears the other four.
void set_job_mark(cmStep* step, unsigned mark) {
    unsigned f = static_cast<unsigned>(step->flags);
    f = (f & ~kJobLimitMarks) | mark;
    step->flags = static_cast<int>(f);
}

// Only adds. Unlike the job-limit marks, a total-tasks mark leaves the marks already on the step
// in place.
void set_mark(cmStep* step, unsigned mark) { step->flags = static_cast<int>(static_cast<unsigned>(step->flags) | mark); }

// Tasks of the first node that the cluster's floating resources can serve
// in every space of the current range (or, with `capacity`, at all: what running steps hold counts as
// theirs to give back): whole instances of the node, times its tasks per
// instance; INT_MAX when the node asks for no floating resource.
int floating_tasks(cmStep* step, bool capacity = false) {
    QxCluster* cluster = QxCluster::thisCluster();
    Node* first = step->nodes.at(0);
    // INT_MAX stands for "no restriction", so callers can take the minimum with it without a
    // special case.
    if (cluster == nullptr || first == nullptr) return INT_MAX;
    int64_t instances = INT64_MAX;
    for (const auto& [name, amount] : first->resourcesOnMachine(1)) {
        QxResource* r = cluster->floating_resources.find(name.c_str());
        // A resource the cluster does not keep as floating is not limited here, and a zero amount
        // would otherwise be a division by zero.
        if (r == nullptr || amount <= 0) continue;
        const int64_t free = capacity ? r->total : StepResources::available(r);
        // The scarcest resource decides, in whole instances. With 10 free and 4 needed per
        // instance, 2 instances fit; at 3 tasks per instance the result is 6. A negative free
        // amount counts as 0.
        instances = std::min(instances, std::max<int64_t>(free, 0) / amount);
    }
    // Still at its starting value, which means that no floating resource was asked for.
    if (instances == INT64_MAX) return INT_MAX;
    // A node without tasks counts as one task, which also keeps the division below valid.
    const int64_t per = std::max(first->totalTasks(), 1);
    // The product is tested by division before it is formed, so it is never computed when it would
    // exceed INT_MAX.
    return instances > INT_MAX / per ? INT_MAX : clamp(instances * per);
}

// A step's demand summed over its nodes: the first pair is the least it can start with, the second
// the most it can use.
struct Need {
    int min_nodes = 0;
    int min_tasks = 0;
    int nodes = 0;
    int tasks = 0;
};

// Adds up the instance ranges of all nodes. A node with 2 to 4 instances of 3 tasks and another
// with exactly 1 instance of 1 task give min_nodes 3, min_tasks 7, nodes 5 and tasks 13. The sums
// are 64-bit and clamped only at the end.
Need needs_of(cmStep* step) {
    int64_t min_nodes = 0, min_tasks = 0, nodes = 0, tasks = 0;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step->nodes.next(nc); n; n = step->nodes.next(nc)) {
        const int64_t init = n->totalTasks();
        min_nodes += n->min_instances;
        min_tasks += int64_t{n->min_instances} * init;
        nodes += n->max_instances;
        tasks += int64_t{n->max_instances} * init;
    }
    return {clamp(min_nodes), clamp(min_tasks), clamp(nodes), clamp(tasks)};
}
}  // namespace

// Decides whether the cluster-wide counts let the step start, 1 meaning bypass it. `nodes` and
// `tasks` begin at the step's maximum and are only lowered, by each limit in turn. After the first
// failure the remaining limits still lower them, but no longer add reasons or marks of their own;
// one closing reason then gives the final numbers. Caller holds "Update Queues".
int Scheduler::globalResource_check(cmStep* step, int& nodes, int& tasks) {
    ProcessView::requireQueues("int Scheduler::globalResource_check(cmStep*, int&, int&)");
    const Need need = needs_of(step);
    nodes = need.nodes;
    tasks = need.tasks;
    const char* id = step->id.c_str();
    dprintfx(D_NOHEADER | D_QUEUES | D_NEGOTIATE, 0, "\n");
    dprintfx(D_NEGOTIATE, D2_CONSUMABLE,
             "globalResource_check:: Step %s's nodes required[min/max] = %d/%d, tasks required[min/max] = %d/%d.\n", id,
             need.min_nodes, need.nodes, need.min_tasks, need.tasks);
    bool bypass = false;
    ClassRec* cls = step->class_rec;
    StepVars* vars = step->stepVars();
    const bool blocking = vars && vars->blocking_kind != StepVars::BLOCKING_NONE;
    if (cls) {
        // The virtual counts are used here and for the limits below, so the answer is for the
        // range being planned and not just for what really runs now.
        const int m = cls->num_node_avail.getVirtual();
        dprintfx(D_NEGOTIATE, D2_CONSUMABLE, "globalResource_check:: Class \"%s\"'s avail machine = %d.\n",
                 cls->className(), m);
        // A step with blocking is not failed for having fewer machines than its minimum nodes. Its
        // `nodes` is still capped by the machine count, and the initiator test still applies to
        // it.
        if (!blocking && m < need.min_nodes) {
            StepScheduleResult::storeGlobalScheduleResult(
                714, "Not enough %s to start step %s, machines with available class initiators = %d, needed = %d\n",
                "machines", id, m, need.min_nodes);
            string text = string::format("Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
                                         id, m, need.min_nodes);
            add_scheduling_reason(text);
            dprintfx(D_NEGOTIATE, 0, "do_schedule_step: %s", text.c_str());
            bypass = true;
        }
        nodes = std::min(nodes, m);
        const int i = cls->num_init_avail.getVirtual();
        dprintfx(D_NEGOTIATE, D2_CONSUMABLE, "globalResource_check:: Class \"%s\"'s avail initiator = %d.\n",
                 cls->className(), i);
        if (bypass) {
            // The step is already refused for its machines, so the initiators only lower the bound
            // and no second reason is given.
            tasks = std::min(tasks, i);
        } else if (i < need.min_tasks) {
            StepScheduleResult::storeGlobalScheduleResult(
                714, "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                "class initiators", id, i, need.min_tasks);
            string text = string::format("Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                                         "class initiators", id, i, need.min_tasks);
            add_scheduling_reason(text);
            dprintfx(D_NEGOTIATE, 0, "do_schedule_step: %s", text.c_str());
            bypass = true;
            tasks = std::min(tasks, i);
        } else {
            tasks = std::min(tasks, i);
            // Reached only when the class has enough machines and initiators. A failed job limit
            // is not a matter of a smaller placement, so both bounds drop to 0; the reason and the
            // mark come from check_global_quotas itself.
            if (check_global_quotas(step) != 0) {
                bypass = true;
                nodes = 0;
                tasks = 0;
            }
        }
    }
    // One max_total_tasks limit in a common form, so that user, group, class and class-user go
    // through the same loop. It borrows the names as plain pointers and is meant to live only
    // within this call.
    struct Limit {
        const char* label;
        unsigned mark;
        int limit;
        int used;
        const char* name;    // named only for the reason: this runs for every step placed
        const char* owner;   // the user of a class-user limit, else null
        string reasonName() const { return owner ? string(name) + "-" + owner : string(name); }
    };
    // Room for exactly the four kinds added below. `add` does not test the index, so a fifth kind
    // needs a larger array.
    std::array<Limit, 4> kept{};
    size_t count = 0;
    auto add = [&](const Limit& l) { kept[count++] = l; };
    if (UserRec* u = step->user_rec) {
        dprintfx(D_QUEUES, 0, "globalResource_check:: UserRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 name_of(u->name), u->max_total_tasks, u->cur_total_tasks.getVirtual());
        add({"user", cmStep::USER_MAX_TOTAL_TASKS, u->max_total_tasks, u->cur_total_tasks.getVirtual(), name_of(u->name),
             nullptr});
    }
    if (GroupRec* g = step->group_rec) {
        dprintfx(D_QUEUES, 0, "globalResource_check:: GroupRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 name_of(g->name), g->max_total_tasks, g->cur_total_tasks.getVirtual());
        add({"group", cmStep::GROUP_MAX_TOTAL_TASKS, g->max_total_tasks, g->cur_total_tasks.getVirtual(),
             name_of(g->name), nullptr});
    }
    if (cls) {
        dprintfx(D_QUEUES, 0, "globalResource_check:: ClassRec %s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 cls->className(), cls->max_total_tasks, cls->cur_total_tasks.getVirtual());
        add({"class", cmStep::CLASS_MAX_TOTAL_TASKS, cls->max_total_tasks, cls->cur_total_tasks.getVirtual(),
             cls->className(), nullptr});
    }
    if (AuxClassRec* cu = step->class_user_rec) {
        const char* cn = cu->class_rec ? cu->class_rec->className() : "";
        dprintfx(D_QUEUES, 0, "globalResource_check:: UClassRec %s-%s, max_total_tasks = %d, cur_total_tasks = %d.\n",
                 cn, cu->ownerName(), cu->max_total_tasks, cu->cur_total_tasks.getVirtual());
        add({"class-user", cmStep::CLASS_USER_MAX_TOTAL_TASKS, cu->max_total_tasks, cu->cur_total_tasks.getVirtual(), cn,
             cu->ownerName()});
    }
    for (size_t k = 0; k < count; ++k) {
        const Limit& l = kept[k];
        // A negative limit means unlimited and must be skipped before it is used in the
        // subtraction below.
        if (l.limit < 0) continue;
        // Filling the limit exactly is allowed. With limit 100 and a minimum of 16 tasks, 84 in
        // use passes (84 + 16 = 100), while 90 in use fails and leaves `tasks` at no more than 10.
        // The sum is 64-bit because both parts can be near INT_MAX.
        if (!bypass && int64_t{l.limit} < int64_t{l.used} + need.min_tasks) {
            set_mark(step, l.mark);
            string text = string::format("max_total_tasks(%d) exceeded for %s %s. %d in use, %d needed for this step.\n",
                                         l.limit, l.label, l.reasonName().c_str(), l.used, need.min_tasks);
            add_scheduling_reason(text);
            dprintfx(D_NEGOTIATE, 0, "globalResource_check: %s", text.c_str());
            bypass = true;
        }
        tasks = std::min(tasks, clamp(int64_t{l.limit} - l.used));
    }
    // Asks for what is available now, not for the full capacity. A step without floating demands
    // gets INT_MAX, which passes the test below and leaves `tasks` unchanged.
    const int f = floating_tasks(step);
    dprintfx(D_NEGOTIATE, D2_CONSUMABLE,
             "globalResource_check:: Floating resource supports for step %s (STATE: %s), max_total_tasks = %d, "
             "required = %d.\n",
             id, Step::stateName(step->state), f, need.min_tasks);
    if (!bypass && f < need.min_tasks) {
        add_scheduling_reason(
            string::format("Floating resources allow %d tasks now, %d needed for this step.\n", f, need.min_tasks));
        bypass = true;
    }
    if (f >= 0) tasks = std::min(tasks, f);
    dprintfx(D_NEGOTIATE, D2_CONSUMABLE,
             "globalResource_check:: With the global resource constrains, Step %s's maximum possible nodes = %d, max "
             "possible tasks = %d\n\n",
             id, nodes, tasks);
    if (bypass) {
        string text = string::format("Global resources could not meet the minimum nodes and/or tasks requirements: "
                                     "maximum possible nodes = %d, max possible tasks = %d\n",
                                     nodes, tasks);
        add_scheduling_reason(text);
        dprintfx(D_QUEUES | D_NEGOTIATE, 0, "globalResource_check:: The step %s will be bypassed: %s\n", id, text.c_str());
    }
    return bypass ? 1 : 0;
}

// Tests the job-count limits in the order schedd machine, user, group, class-user, class, and
// stops at the first one reached, so at most one reason and one mark come from a call. Returns -1
// to hold the step back and 0 to let it go on; a pass leaves the step's marks as they were. Caller
// holds "Update Queues".
int Scheduler::check_global_quotas(cmStep* step) {
    ProcessView::requireQueues("int Scheduler::check_global_quotas(cmStep*)");
    dprintfx(0, D2_NEWJOBS, "check_global_quotas: Entered\n");
    const char* id = step->id.c_str();
    // Treated as a fatal error and not as a reason to wait: a step with this flag must be sorted
    // out before it gets here.
    if (step->flags & Step::SCHEDD_DOWN) QX_SCHEDULER_FATAL("Schedd for step %s is not available.", id);
    const int limit = to_i32(step->hardWallClockLimit());
    dprintfx(D_NEGOTIATE, 0, "Job step %s limit is %d\n", id, limit);
    // A step without a wall clock limit is refused before any count is looked at. It gets a reason
    // text but no job-limit mark.
    if (cmStep::unlimitedWallClock(limit)) {
        string text("Step is not scheduled because wall_clock_limit is not specified.\n");
        add_scheduling_reason(text);
        dprintfx(D_NEGOTIATE, 0, "Step %s: check_global_quotas: %s", id, text.c_str());
        dprintfx(0, D2_NEWJOBS, "check_global_quotas: Exiting(%d)\n", __LINE__);
        return -1;
    }
    // The text is formatted only when the limit is reached: this runs for every step placed.
    auto reached = [&](int max, const ResourceAmount<int>& count, unsigned mark, auto line) {
        // A negative maximum means unlimited. The step being tested is not in the count yet, so
        // equality already refuses it: with max 5, a count of 4 lets one more start and 5 does
        // not. A maximum of 0 refuses from the start.
        if (max < 0 || count.getVirtual() < max) return false;
        const string text = line();
        add_scheduling_reason(text);
        dprintfx(D_NEGOTIATE, 0, "check_global_quotas: Step %s: %s", id, text.c_str());
        // Replaces a job-limit mark from an earlier attempt, so the flags name the limit that
        // holds the step now.
        set_job_mark(step, mark);
        return true;
    };
    bool stop = false;
    if (cmMachine* s = step->schedd_machine.get())
        stop = reached(s->max_steps_scheduled, s->steps_scheduled, cmStep::SCHEDD_MAX_JOBS_SCHEDULED,
                       [&] {
                           return string::format(
                               "max_jobs_scheduled=%d is exceeded on Schedd machine %s: %d is running, %d is reserved.\n",
                               s->max_steps_scheduled, s->name().c_str(), s->steps_scheduled.getReal(),
                               s->steps_scheduled.getVirtual());
                       });
    if (!stop && step->user_rec) {
        UserRec* u = step->user_rec;
        stop = reached(u->maxjobs, u->steps_running, cmStep::USER_MAXJOBS,
                       [&] {
                           return string::format("maxjobs=%d is exceeded for user %s: %d is running, %d is reserved.\n",
                                                 u->maxjobs, name_of(u->name), u->steps_running.getReal(),
                                                 u->steps_running.getVirtual());
                       });
    }
    if (!stop && step->group_rec) {
        GroupRec* g = step->group_rec;
        stop = reached(g->maxjobs, g->steps_running, cmStep::GROUP_MAXJOBS,
                       [&] {
                           return string::format("maxjobs=%d is exceeded for group %s: %d is running, %d is reserved.\n",
                                                 g->maxjobs, name_of(g->name), g->steps_running.getReal(),
                                                 g->steps_running.getVirtual());
                       });
    }
    if (!stop && step->class_user_rec) {
        AuxClassRec* cu = step->class_user_rec;
        stop = reached(cu->maxjobs, cu->steps_running, cmStep::CLASS_USER_MAXJOBS,
                       [&] {
                           return string::format(
                               "maxjobs=%d is exceeded for class-user %s-%s: %d is running, %d is reserved.\n", cu->maxjobs,
                               cu->class_rec ? cu->class_rec->className() : "", cu->ownerName(),
                               cu->steps_running.getReal(), cu->steps_running.getVirtual());
                       });
    }
    if (!stop && step->class_rec) {
        ClassRec* c = step->class_rec;
        stop = reached(c->maxjobs, c->steps_running, cmStep::CLASS_MAXJOBS,
                       [&] {
                           return string::format("maxjobs=%d is exceeded for class %s: %d is running, %d is reserved.\n",
                                                 c->maxjobs, c->className(), c->steps_running.getReal(),
                                                 c->steps_running.getVirtual());
                       });
    }
    dprintfx(0, D2_NEWJOBS, "check_global_quotas: Exiting(%d)\n", __LINE__);
    return stop ? -1 : 0;
}

// Says how many tasks the step could get if nothing else were using the cluster: it reads the
// configured limits and total floating capacity, not the current usage. Each limit below the
// step's maximum adds a line to sched_reason_text. The result is not capped by the step's own
// demand and is INT_MAX when nothing restricts it. Caller holds "Update Queues".
int Scheduler::getMaxTasksPossibleOnCluster(cmStep* step) {
    ProcessView::requireQueues("int Scheduler::getMaxTasksPossibleOnCluster(cmStep*)");
    const int max = needs_of(step).tasks;
    int a = floating_tasks(step, true);
    if (a < max) step->sched_reason_text += string::format("Floating consumable resources can only support %d tasks\n", a);
    UserRec* u = step->user_rec;
    GroupRec* g = step->group_rec;
    ClassRec* c = step->class_rec;
    AuxClassRec* cu = step->class_user_rec;
    const char* cu_class = cu && cu->class_rec ? cu->class_rec->className() : "";
    // A line is formatted only when it is kept: this runs for every step's map.
    auto task_limit = [&](int limit, auto line) {
        // A negative limit is none. For a step that can use 64 tasks, a limit of 32 lowers the
        // result to 32 and adds its line; a limit of 100 may lower the result as well but adds no
        // line, since it does not restrict this step.
        if (limit < 0) return;
        a = std::min(a, limit);
        if (limit < max) step->sched_reason_text += line();
    };
    if (u)
        task_limit(u->max_total_tasks, [&] {
            return string::format("max_total_tasks = %d for user %s\n", u->max_total_tasks, name_of(u->name));
        });
    if (g)
        task_limit(g->max_total_tasks, [&] {
            return string::format("max_total_tasks = %d for group %s\n", g->max_total_tasks, name_of(g->name));
        });
    if (c)
        task_limit(c->max_total_tasks, [&] {
            return string::format("max_total_tasks = %d for class %s\n", c->max_total_tasks, c->className());
        });
    if (cu)
        task_limit(cu->max_total_tasks, [&] {
            return string::format("max_total_tasks = %d for class %s and user %s\n", cu->max_total_tasks, cu_class,
                                  cu->ownerName());
        });
    auto job_limit = [&](int limit, auto line) {
        // Only a limit of exactly 0 matters here, because it can never admit a job. A positive one
        // admits the step once others have ended, and a negative one is no limit.
        if (limit != 0) return;
        step->sched_reason_text += line();
        // Final: these calls come after the task limits, so nothing raises the result again.
        a = 0;
    };
    if (u)
        job_limit(u->maxjobs, [&] {
            return string::format("maxjob = %d for user %s\n", u->maxjobs, name_of(u->name));
        });
    if (g)
        job_limit(g->maxjobs, [&] {
            return string::format("maxjob = %d for group %s\n", g->maxjobs, name_of(g->name));
        });
    if (c)
        job_limit(c->maxjobs, [&] {
            return string::format("maxjob = %d for class %s\n", c->maxjobs, c->className());
        });
    if (cu)
        job_limit(cu->maxjobs, [&] {
            return string::format("maxjob = %d for class %s and user %s\n", cu->maxjobs, cu_class, cu->ownerName());
        });
    // In this line -1 also stands for a record the step does not have.
    dprintfx(D_NEGOTIATE, D2_RESERVATION,
             "AR: %s: step %s: max_total_tasks=%d/%d/%d/%d(user/group/class/uclass), maxjobs=%d/%d/%d/%d(user/group/class/uclass)\n",
             "int Scheduler::getMaxTasksPossibleOnCluster(cmStep*)", step->id.c_str(), u ? u->max_total_tasks : -1,
             g ? g->max_total_tasks : -1, c ? c->max_total_tasks : -1, cu ? cu->max_total_tasks : -1, u ? u->maxjobs : -1,
             g ? g->maxjobs : -1, c ? c->maxjobs : -1, cu ? cu->maxjobs : -1);
    return a;
}

// Reads from one START_CLASS rule the count for all classes together and the count for `cls`. An
// output not named by the rule stays INT_MAX, and the return value tells whether either was named.
// A rule with allclasses 10 and small 4 gives, for class small, 10, 4 and true; for another class
// it gives 10, INT_MAX and true.
bool Scheduler::getStartClassConstraints(StartClassRec* rule, ClassRec* cls, int& all_limit, int& class_limit) {
    all_limit = INT_MAX;
    class_limit = INT_MAX;
    if (rule == nullptr) return false;
    bool named = false;
    for (int i = 0; i < rule->count(); ++i) {
        const char* n = rule->names[i].c_str();
        // Compared before the class name, so this word is always taken as the total. It also works
        // with a null `cls`. If a name is listed twice, the later count replaces the earlier one.
        if (strcmp(n, "allclasses") == 0) {
            all_limit = rule->counts[i];
            named = true;
        } else if (cls && strcmp(n, cls->className()) == 0) {
            class_limit = rule->counts[i];
            named = true;
        }
    }
    return named;
}

// ---- inventories ------------------------------------------------------------------------

namespace {
bool inventory_on() { return dprintf_flag_is_set(D_QUEUES, D2_CONSUMABLE) != 0; }

// The inventory lines of a resource list; a resource counts as scheduled by
// when SCHEDULE_BY_RESOURCES names it (case ignored).
void resource_lines(const QxResourceList& list) {
    QxClusterConfig* cfg = QxConfig::this_cluster;
    // The shared pointer keeps this configuration alive during the walk; `by` points into it and
    // must not outlive it.
    const std::shared_ptr<const ClusterConfig> snap = cfg ? cfg->snapshot() : nullptr;
    const std::vector<string>* by = snap ? &snap->get_list("SCHEDULE_BY_RESOURCES") : nullptr;
    UiLink<QxResource>* c = nullptr;
    for (QxResource* r = list.getFirstResource(c); r; r = list.getNextResource(c)) {
        const long long used = r->used;
        // Shown as 0 when more is in use than exists: total 8 with 10 used gives avail 0, not -2.
        const long long avail = used > r->total ? 0 : r->total - used;
        bool scheduled = false;
        // Without a configuration there is no list, and each resource is then printed as not
        // scheduled by.
        if (by)
            for (const string& b : *by)
                if (strcasecmpx(b.c_str(), r->name.c_str()) == 0) scheduled = true;
        dprintfx(D_QUEUES, D2_CONSUMABLE, "CONS| \t%s:  avail=%lld, total=%lld %s\n", r->name.c_str(), avail,
                 static_cast<long long>(r->total), scheduled ? " " : "(NOT scheduling by)");
        if (used != 0) dprintfx(D_QUEUES, D2_CONSUMABLE, "CONS| %s", r->usageText().c_str());
    }
}
}  // namespace

void Scheduler::consumableResourceInventoryForCluster() {
    if (!inventory_on()) return;
    dprintfx(D_QUEUES, D2_CONSUMABLE, "CONS| Consumable Resource inventory for cluster:\n");
    if (QxCluster* c = QxCluster::thisCluster()) resource_lines(c->floating_resources);
}

void Scheduler::consumableResourceInventoryForMachine(cmMachine* machine) {
    if (!inventory_on() || machine == nullptr) return;
    dprintfx(D_QUEUES, D2_CONSUMABLE, "CONS| Consumable Resource inventory for machine %s: \n", machine->name().c_str());
    resource_lines(machine->resources);
}

// The resource part depends on the debug flags, which are tested inside the call; the class lines
// are written in any case.
void Scheduler::printResourceInventoryForCluster() {
    consumableResourceInventoryForCluster();
    dprintfx(D_ALWAYS, 0, "QX: Resource inventory: \n");
    ProcessView* p = ProcessView::current();
    if (p == nullptr) return;
    // A write lock although nothing is changed: this walk passes no PathVector, so its position is
    // kept in the shared tree and two walks at once would disturb each other.
    WriteGuard g(p->classes().lock, "void Scheduler::printResourceInventoryForCluster()");
    for (ClassRec* c = p->classes().path.locate_first(); c; c = p->classes().path.locate_next())
        dprintfx(D_ALWAYS, 0, "\t\tClass (%s):  # of node(s) %d, # of init(s) %d\n", c->className(),
                 c->num_node_avail.getReal(), c->num_init_avail.getReal());
}

void Scheduler::printResourceInventoryForMachine(cmMachine* machine) {
    // Tested up front so that the adapter list is not walked when none of these lines would be
    // printed.
    if (machine == nullptr || !dprintf_flag_is_set(0x2020000, D2_CONSUMABLE)) return;
    dprintfx(D_QUEUES | D_ADAPTER_WINDOWS, D2_CONSUMABLE, "adapter list size is %d\n", machine->adapters.size());
    UiLink<QxAdapter>* c = nullptr;
    for (QxAdapter* a = machine->adapters.next(c); a; a = machine->adapters.next(c)) {
        // Null for an adapter that is not a switch adapter, which then gets the shorter line
        // without windows.
        auto* sw = dynamic_cast<QxSwitchAdapter*>(a);
        if (sw && !a->isType(144))
            dprintfx(D_QUEUES | D_ADAPTER_WINDOWS, D2_CONSUMABLE,
                     "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d, windows = %d, memory = %llu.\n",
                     a->name.c_str(), a->type_name(), 0, 0, 1, sw->free_windows, 0ULL);
        else
            dprintfx(D_QUEUES | D_ADAPTER_WINDOWS, D2_CONSUMABLE, "adapter_name %s, type %s, use count=%d, x=%d, isCurrent=%d\n",
                     a->name.c_str(), a->type_name(), 0, 0, 1);
    }
    dprintfx(D_QUEUES | D_ADAPTER_WINDOWS, D2_CONSUMABLE, "Running steps = %d, Running tasks/dstg = %d/%d, exclusiveUse = %c\n",
             machine->steps_running.getReal(), machine->tasks_running.getReal(), machine->dstg_tasks_running.getReal(),
             machine->exclusive_use.getReal() ? 'T' : 'F');
    // Tests the debug flags again for itself, so the resource lines can be missing even when the
    // adapter lines were printed.
    consumableResourceInventoryForMachine(machine);
}
