// The diagnostic listing of a parsed job, one labelled line per field.
#include "api/JobDump.h"

#include <climits>
#include <ctime>
#include <iostream>

#include "log/Printer.h"

namespace {

// Writes a parsed job to a stream as labelled lines, going from the job through its credential,
// environment and step list to the steps, and from each step to its adapter requests, variables,
// nodes and tasks. The print methods put the same header line before and after their section and
// skip the fields of a null object, so the sections stay paired. Nested sections appear inside
// their parent's. The free functions at the end run the same methods on standard output.
constexpr const char* kJobHeader = "---------- print_job        ----------";
constexpr const char* kCredentialHeader = "---------- print_credential ----------";
constexpr const char* kEnvironmentHeader = "---------- print_environment ---------";
constexpr const char* kStepListHeader = "---------- print_steplist   ----------";
constexpr const char* kStepHeader = "---------- print_step       ----------";
constexpr const char* kAdapterHeader = "---------- print_adapter    ----------";
constexpr const char* kStepVarsHeader = "---------- print_stepvars   ----------";
constexpr const char* kEnvRefHeader = "---------- print_envref     ----------";
constexpr const char* kNodeHeader = "---------- print_node       ----------";
constexpr const char* kTaskHeader = "---------- print_task       ----------";
constexpr const char* kTaskVarsHeader = "---------- print_taskvars   ----------";

// The code is the index into the table and N comes from the array itself, so a table can grow
// without a change here. A code outside the table is shown as a number, for example "UNKNOWN(7)",
// and never indexes past the end.
template <int N>
string name_of(const char* const (&table)[N], int code) {
    if (code >= 0 && code < N) return table[code];
    return string::format("UNKNOWN(%d)", code);
}

// In this and the following tables the position of a name is its code. An entry inserted in the
// middle would rename the codes after it without any error.
const char* const kModes[] = {"SERIAL", "PARALLEL", "PVM", "NQS", "TORRIX"};
// The order agrees with the numeric tests in print_step, where 0 is SHARED and 4 is
// SLICE_NOT_SHARED.
const char* const kSharing[] = {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"};
const char* const kAdapterSharing[] = {"SHARED", "STEP_SHARED", "NOT_SHARED"};
const char* const kSubsystems[] = {"IP", "US"};
const char* const kCommLevels[] = {"LOW", "AVERAGE", "HIGH"};
const char* const kCheckpoints[] = {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO",
                                    "CHECKPOINT_YES", "CHECKPOINT_REF",   "CHECKPOINT_INTERVAL"};
const char* const kHolds[] = {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"};
const char* const kNotifications[] = {"NOTIFY_ALWAYS", "NOTIFY_ERROR",    "NOTIFY_START",
                                      "NOTIFY_NEVER",  "NOTIFY_COMPLETE", "NOTIFY_REF"};
const char* const kParallelTypes[] = {"UNSPECIFIED", "MASTER", "PARALLEL"};

// The listing shows limits in 32 bits; larger amounts show as the nearest
// 32-bit value instead of wrapping into a misleading one.
long long clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v; }

}  // namespace

// A null text prints as the bare label. std::endl flushes after each line, so what was listed
// before a crash has already left the stream's buffer.
void JobDump::line(const char* label, const char* value) { out_ << label << (value ? value : "") << std::endl; }

void JobDump::line(const char* label, long long value) { out_ << label << value << std::endl; }

// Callers cast to const void* to reach this overload; a char pointer without the cast would be
// printed as text.
void JobDump::line(const char* label, const void* address) { out_ << label << address << std::endl; }

// "TRUE " carries a trailing blank to be as wide as "FALSE"; anything that compares listings sees
// that blank.
void JobDump::yes_no(const char* label, bool value) { line(label, value ? "TRUE " : "FALSE"); }

// ctime's text ends with its own newline.
void JobDump::time_line(const char* label, int when) {
    // ctime_r takes a pointer to time_t, so the int is widened into a local first.
    time_t t = when;
    // ctime_r needs room for at least 26 bytes.
    char buf[32];
    const char* text = ctime_r(&t, buf);
    // When ctime_r fails, the newline it would have supplied is written instead, so the next label
    // still starts a new line. The flush replaces the one std::endl does elsewhere.
    out_ << label << (text ? text : "\n") << std::flush;
}

// The label must end in "S = ", because the soft limit follows it directly. A soft limit of 100
// and a hard limit of 5000000000 print as "S = 100  H = 2147483647".
void JobDump::limit(const char* label, const QxLimit& l) {
    out_ << label << clamp32(l.soft) << "  H = " << clamp32(l.hard) << std::endl;
}

// Lists the whole job by calling the other print methods in turn. A null job gives the two header
// lines with a null address between them, and the result is 0 either way.
int JobDump::print_job(Job* job) {
    // The result is dropped on purpose: the listing goes on whether or not there is a default
    // printer or the catalogue opens.
    if (Printer* p = Printer::defPrinter()) (void)p->catalog("quorx.cat", "qxparse");
    line(kJobHeader, "");
    line("Job::                     :", static_cast<const void*>(job));
    if (job) {
        line("Job::number               :", static_cast<long long>(job->number));
        line("Job::name()               :", job->name);
        line("Job::scheddHost           :", job->schedd_host);
        line("Job::submitHost           :", job->submit_host);
        time_line("Job::queued               :", job->queue_date);
        time_line("Job::completed            :", job->completion_date);
        // Two separate tests, so a job type that is neither of the two shows FALSE on both lines.
        yes_no("Job::isBatch              :", job->job_type == Job::BATCH);
        yes_no("Job::isInteractive        :", job->job_type == Job::INTERACTIVE);
        // Called without a null test, since print_credential handles a null pointer itself and
        // still prints its section.
        print_credential(job->credential);
        print_environment(job);
        print_steplist(job->stepList());
        // Taken from the list's size(), while print_steplist shows the stored step_count; the two
        // lines come from different members and can be compared.
        line("Job::stepCount            :", static_cast<long long>(job->stepList()->size()));
        UiLink<Step>* c = nullptr;
        for (Step* s = job->stepList()->getFirstJobStep(c); s; s = job->stepList()->getNextJobStep(c)) print_step(s);
    }
    line(kJobHeader, "");
    return 0;
}

int JobDump::print_credential(Credential* c) {
    line(kCredentialHeader, "");
    line("Credential::              :", static_cast<const void*>(c));
    if (c) {
        line("Credential::uname         :", c->uname);
        line("Credential::uid           :", static_cast<long long>(c->uid));
        line("Credential::gname         :", c->gname);
        line("Credential::gid           :", static_cast<long long>(c->gid));
        // For this and the next field the listing shows the pointer and not what it points to, so
        // the contents stay out of the output.
        line("Credential::afsToken      :", static_cast<const void*>(c->afs_token));
        line("Credential::dce_env       :", static_cast<const void*>(c->dce_env));
    }
    line(kCredentialHeader, "");
    return 0;
}

// Prints one address per step, in step order and without the index. The texts of an environment
// are listed by print_envref, within the step's variables.
int JobDump::print_environment(Job* job) {
    line(kEnvironmentHeader, "");
    if (job) {
        int steps = job->stepList()->size();
        for (int i = 0; i < steps; ++i)
            line("Job::Environment          :", static_cast<const void*>(job->environment(i)));
    }
    line(kEnvironmentHeader, "");
    return 0;
}

// Lists the steps by address alone; their fields come from print_step, whose "Step::" line shows
// the same address and so ties the two sections together.
int JobDump::print_steplist(StepList* list) {
    line(kStepListHeader, "");
    line("StepList::                :", static_cast<const void*>(list));
    if (list) {
        line("StepList::stepCount       :", static_cast<long long>(list->step_count));
        // The "(T)" and "(F)" belong to the fixed label; the value is what follows the colon. An
        // order that is neither of the two prints FALSE on both lines.
        yes_no("StepList::isIndependent(T):", list->order == StepList::INDEPENDENT);
        yes_no("StepList::isSequential(F) :", list->order == StepList::SEQUENTIAL);
        UiLink<Step>* c = nullptr;
        for (Step* s = list->getFirstJobStep(c); s; s = list->getNextJobStep(c))
            line("StepList::jobstep         :", static_cast<const void*>(s));
    }
    line(kStepListHeader, "");
    return 0;
}

// Prints the step's own fields first, then its adapter requests, variables and nodes as nested
// sections, and closes with the step header.
int JobDump::print_step(Step* s) {
    line(kStepHeader, "");
    line("Step::                    :", static_cast<const void*>(s));
    if (s) {
        line("Step::name                :", s->name);
        line("Step::number              :", static_cast<long long>(s->number));
        // The name comes from the table and the five lines below from the enumerators. A mode
        // outside the table shows as UNKNOWN with its number, and FALSE five times if it equals no
        // enumerator.
        line("Step::mode                :", name_of(kModes, s->mode));
        yes_no("Step::isSerial            :", s->mode == Step::SERIAL);
        yes_no("Step::isParallel          :", s->mode == Step::PARALLEL);
        yes_no("Step::isTorrix            :", s->mode == Step::TORRIX);
        yes_no("Step::isPVM               :", s->mode == Step::PVM);
        yes_no("Step::isNQS               :", s->mode == Step::NQS);
        line("Step::dependency          :", s->dependency);
        line("Step::prio - JCL          :", static_cast<long long>(s->prio));
        line("Step::userSysprio         :", static_cast<long long>(s->user_sysprio));
        line("Step::groupSysprio        :", static_cast<long long>(s->group_sysprio));
        line("Step::classSysprio        :", static_cast<long long>(s->class_sysprio));
        line("Step::sysprio             :", static_cast<long long>(s->sysprio));
        line("Step::tracker             :", s->tracker);
        line("Step::trackerArgs         :", s->tracker_args);
        line("Step::umask               :", s->umask);
        line("Step::sharing             :", name_of(kSharing, s->node_usage));
        // These tests use plain numbers, which must stay in line with the positions in kSharing.
        yes_no("Step::isShared            :", s->node_usage == 0);
        yes_no("Step::isSharedStep        :", s->node_usage == 1);
        yes_no("Step::isNotSharedStep     :", s->node_usage == 2);
        yes_no("Step::isNotShared         :", s->node_usage == 3);
        yes_no("Step::isSliceNotShared    :", s->node_usage == 4);
        // An empty label and value give a blank line. The pair around the flags is printed even
        // when no flag is set, so the layout stays fixed.
        line("", "");
        struct FlagName {
            int bit;
            const char* name;
        };
        // Each bit is tested on its own, so a step with USER_HOLD and IMMEDIATE gets two lines, in
        // table order. A bit without an entry here does not appear in the listing; a new flag
        // needs a row.
        static const FlagName kFlags[] = {
            {Step::SYSTEM_HOLD, "SYSTEM_HOLD"}, {Step::USER_HOLD, "USER_HOLD"},     {Step::BULKXFER, "BULKXFER"},
            {Step::IMMEDIATE, "IMMEDIATE"},     {Step::NO_ALLOCATE, "NO_ALLOCATE"},
        };
        for (const FlagName& f : kFlags)
            if (s->flags & f.bit) line("Step::flags()             :", f.name);
        line("", "");
        UiLink<AdapterReq>* ac = nullptr;
        for (AdapterReq* a = s->adapter_reqs.next(ac); a; a = s->adapter_reqs.next(ac)) print_adapter_requirements(a);
        // Passed on without a null test, as print_stepvars prints a bare section for a null
        // pointer.
        print_stepvars(s->stepVars());
        // Printed ahead of the node sections, so a reader can check the count against the nodes
        // that follow.
        line("Step::nodeCount           :", static_cast<long long>(s->nodeCount()));
        UiLink<Node>* nc = nullptr;
        for (Node* n = s->nodes.next(nc); n; n = s->nodes.next(nc)) print_node(n);
    }
    line(kStepHeader, "");
    return 0;
}

int JobDump::print_adapter_requirements(const AdapterReq* a) {
    line(kAdapterHeader, "");
    line("AdapterReq::              :", static_cast<const void*>(a));
    if (a) {
        line("AdapterReq::name          :", a->name);
        line("AdapterReq::comm          :", a->comm);
        line("AdapterReq::sharing       :", name_of(kAdapterSharing, a->sharing));
        yes_no("AdapterReq::isSHARED      :", a->sharing == AdapterReq::SHARED);
        yes_no("AdapterReq::isSTEP_SHARED :", a->sharing == AdapterReq::STEP_SHARED);
        yes_no("AdapterReq::isNOT_SHARED  :", a->sharing == AdapterReq::NOT_SHARED);
        line("AdapterReq::subsystem     :", name_of(kSubsystems, a->subsystem));
        yes_no("AdapterReq::isIP          :", a->subsystem == AdapterReq::IP);
        // Written without yes_no, so TRUE has no trailing blank here, unlike the isIP line above.
        line("AdapterReq::isUS          :", a->subsystem == AdapterReq::US ? "TRUE" : "FALSE");
        line("AdapterReq::comm_level    :", name_of(kCommLevels, a->comm_level));
        line("AdapterReq::instances     :", static_cast<long long>(a->instances));
    }
    line(kAdapterHeader, "");
    return 0;
}

// A null reference also gives a null texts pointer. Both addresses and the closing header are
// still printed, and just the loop over the texts is left out.
void JobDump::print_envref(EnvRef* r) {
    line(kEnvRefHeader, "");
    line("StepVars::EnvRef          :", static_cast<const void*>(r));
    Vector<string>* texts = r ? r->texts() : nullptr;
    line("EnvRef::Vector<string>    :", static_cast<const void*>(texts));
    if (texts)
        for (int i = 0; i < texts->size(); ++i) line("EnvRef::", (*texts)[i]);
    line(kEnvRefHeader, "");
}

int JobDump::print_stepvars(StepVars* v) {
    line(kStepVarsHeader, "");
    line("StepVars::                :", static_cast<const void*>(v));
    if (v) {
        line("StepVars::disk            :", static_cast<long long>(v->disk));
        line("StepVars::imageSize       :", static_cast<long long>(v->image_size));
        line("StepVars::userPriority    :", static_cast<long long>(v->user_priority));
        line("StepVars::account         :", v->account);
        line("StepVars::comment         :", v->comment);
        line("StepVars::group           :", v->group);
        line("StepVars::jobClass        :", v->job_class);
        line("StepVars::shell           :", v->shell);
        line("StepVars::initialDir      :", v->initial_dir);
        line("StepVars::inputFile       :", v->input_file);
        line("StepVars::outputFile      :", v->output_file);
        line("StepVars::errorFile       :", v->error_file);
        time_line("Stepvars::startdate       :", v->start_date);
        line("StepVars::checkpoint      :", name_of(kCheckpoints, v->checkpoint));
        line("StepVars::ckptDir         :", v->ckpt_dir);
        line("StepVars::ckptExecuteDir  :", v->ckpt_execute_dir);
        // Only 1 and 2 have names; any other value prints as NOT_SET, so a bad value cannot be
        // told from an unset one in this listing.
        line("StepVars::ckptExecDirSrc  :",
             v->ckpt_exec_dir_src == 1 ? "FROM_CONFIG" : v->ckpt_exec_dir_src == 2 ? "FROM_JOB" : "NOT_SET");
        line("StepVars::ckptFile        :", v->ckpt_file);
        // flags holds several options, so each is masked out; the comparison with 0 turns the
        // masked bit into a plain bool for yes_no.
        yes_no("StepVars::restart_from_ckpt:", (v->flags & SV_RESTART_FROM_CKPT) != 0);
        yes_no("StepVars::restart_on_same_nodes:", (v->flags & SV_RESTART_ON_SAME_NODES) != 0);
        line("StepVars::hold            :", name_of(kHolds, v->hold));
        line("StepVars::notification    :", name_of(kNotifications, v->notification));
        line("StepVars::notifyUser      :", v->notify_user);
        // The same flags word as above, but shown as YES or NO and not through yes_no.
        line("StepVars::restart         :", (v->flags & SV_RESTART) ? "YES" : "NO");
        line("StepVars::cluster_option  :", v->cluster_option);
        limit("StepVars::ckptTimeLimit   : S = ", v->ckpt_time_limit);
        limit("StepVars::coreLimit       : S = ", v->core_limit);
        limit("StepVars::cpuLimit        : S = ", v->cpu_limit);
        limit("StepVars::dataLimit       : S = ", v->data_limit);
        limit("StepVars::asLimit         : S = ", v->as_limit);
        limit("StepVars::nprocLimit      : S = ", v->nproc_limit);
        limit("StepVars::memlockLimit    : S = ", v->memlock_limit);
        limit("StepVars::locksLimit      : S = ", v->locks_limit);
        limit("StepVars::nofileLimit     : S = ", v->nofile_limit);
        limit("StepVars::fileLimit       : S = ", v->file_limit);
        limit("StepVars::rssLimit        : S = ", v->rss_limit);
        limit("StepVars::stackLimit      : S = ", v->stack_limit);
        limit("StepVars::stepCpuLimit    : S = ", v->step_cpu_limit);
        limit("StepVars::wallClockLimit  : S = ", v->wall_clock_limit);
        // Any nonzero value shows as CPUS, and zero as MACHPRIO.
        line("StepVars::machine_order   :", v->machine_order != 0 ? "CPUS " : "MACHPRIO");
        // blocking_factor is shown just for the remaining kinds: a factor of 4 prints 4, while the
        // first two kinds print a word and ignore the number.
        if (v->blocking_kind == StepVars::BLOCKING_NONE)
            line("StepVars::blocking        :", "UNSPECIFIED");
        else if (v->blocking_kind == StepVars::BLOCKING_PACKING)
            line("StepVars::blocking        :", "UNLIMITED");
        else
            line("StepVars::blocking        :", static_cast<long long>(v->blocking_factor));
        line("StepVars::zbRequirements  :", v->zb_requirements);
        // env_ref is a member of v, so its address is never null here and its section appears for
        // each set of variables printed.
        print_envref(&v->env_ref);
    }
    line(kStepVarsHeader, "");
    return 0;
}

// Prints the node's fields and then one nested section per task. min_instances and max_instances
// are shown as stored; the node is listed once, however many instances it asks for.
int JobDump::print_node(Node* n) {
    line(kNodeHeader, "");
    line("Node::                    :", static_cast<const void*>(n));
    if (n) {
        line("Node::name                :", n->name);
        line("Node::minInstances        :", static_cast<long long>(n->min_instances));
        line("Node::maxInstances        :", static_cast<long long>(n->max_instances));
        line("Node::preferences         :", n->preferences);
        line("Node::requirements        :", n->requirements);
        line("Node::taskCount           :", static_cast<long long>(n->taskCount()));
        UiLink<Task>* c = nullptr;
        for (Task* t = n->tasks.next(c); t; t = n->tasks.next(c)) print_task(t);
    }
    line(kNodeHeader, "");
    return 0;
}

// One section stands for the whole task entry; num_tasks is printed as a number and the section is
// not repeated for it.
int JobDump::print_task(Task* t) {
    line(kTaskHeader, "");
    line("Task::                    :", static_cast<const void*>(t));
    if (t) {
        // This line tests the enumerator and the next one looks up the table, so they agree only
        // while MASTER keeps its position in kParallelTypes.
        yes_no("Task::isMaster            :", t->parallel_type == Task::MASTER);
        line("Task::parallelType        :", name_of(kParallelTypes, t->parallel_type));
        line("Task::numTasks            :", static_cast<long long>(t->num_tasks));
        print_taskvars(t->taskVars());
    }
    line(kTaskHeader, "");
    return 0;
}

// The last section of the nesting: it calls no further print method. Texts that are null print as
// bare labels.
int JobDump::print_taskvars(TaskVars* v) {
    line(kTaskVarsHeader, "");
    line("TaskVars::                :", static_cast<const void*>(v));
    if (v) {
        line("TaskVars::executable      :", v->executable);
        line("TaskVars::execArgs        :", v->exec_args);
        line("TaskVars::execBase        :", v->exec_base);
        line("TaskVars::execPath        :", v->exec_path);
        line("TaskVars::taskExec..      :", v->task_exec);
        line("TaskVars::taskExecArgs    :", v->task_exec_args);
        line("TaskVars::taskExecBase    :", v->task_exec_base);
        line("TaskVars::taskExecPath    :", v->task_exec_path);
        line("TaskVars::execSize        :", static_cast<long long>(v->exec_size));
    }
    line(kTaskVarsHeader, "");
    return 0;
}

// Each of these functions makes a temporary JobDump on std::cout, so nothing is kept between calls
// and a single section can be printed alone. To list to another stream, construct a JobDump with
// it.
int print_job(Job* job) { return JobDump(std::cout).print_job(job); }
int print_credential(Credential* c) { return JobDump(std::cout).print_credential(c); }
int print_environment(Job* job) { return JobDump(std::cout).print_environment(job); }
int print_steplist(StepList* list) { return JobDump(std::cout).print_steplist(list); }
int print_step(Step* step) { return JobDump(std::cout).print_step(step); }
int print_adapter_requirements(const AdapterReq* a) { return JobDump(std::cout).print_adapter_requirements(a); }
int print_stepvars(StepVars* v) { return JobDump(std::cout).print_stepvars(v); }
int print_node(Node* n) { return JobDump(std::cout).print_node(n); }
int print_task(Task* t) { return JobDump(std::cout).print_task(t); }
int print_taskvars(TaskVars* v) { return JobDump(std::cout).print_taskvars(v); }
