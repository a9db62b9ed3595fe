// Building the job model from the settings of each step of a job command file.
#include "api/JobFileBuilder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <set>

#include "api/SubmissionCheck.h"
#include "config/ExprParser.h"

namespace jobfile {

namespace {

// Turns the settings of each step into a Step with its nodes, tasks, adapters and StepVars, then
// completes the Job around them. build() runs its checks first and allocates only if none failed;
// fail() and use() record reasons in the ErrorSink and clear ok_. build_staged() puts staging
// steps around one application step, and these go through build() as well. The checks read names_
// by step number, so steps have to be built in number order. finish() comes last, when the job
// holds its steps, and ties each one to its environment.
void collect_variables(const ExprNode* n, std::vector<string>& names) {
    if (!n) return;
    if (n->op == ExprOp::Variable) names.push_back(n->text);
    collect_variables(n->left.get(), names);
    collect_variables(n->right.get(), names);
}

string base_name(const string& path) {
    const char* slash = strrchr(path.c_str(), '/');
    return slash ? string(slash + 1) : path;
}

// Pairs with base_name(): "/a/run.sh" splits into "/a" and "run.sh". A file directly under the
// root gets "/", where the plain cut before the slash would give an empty string, and a path
// without a slash gets ".".
string dir_name(const string& path) {
    const char* p = path.c_str();
    const char* slash = strrchr(p, '/');
    if (!slash) return ".";
    if (slash == p) return "/";
    return string(p, static_cast<int>(slash - p));
}

}  // namespace

// Keeps the first kMax errors in the order they are found, which need not be line order, and only
// counts the rest. finish() turns that count into a closing message.
void ErrorSink::add(int line, const char* keyword, const string& reason) {
    if (static_cast<int>(out_.size()) >= kMax) {
        ++dropped_;
        return;
    }
    JobFileError e;
    e.file = file_;
    e.line = line;
    e.keyword = keyword ? keyword : "";
    e.reason = reason;
    out_.push_back(e);
}

void ErrorSink::finish() {
    // The sort is stable, so errors on the same line keep the order in which they were found.
    std::stable_sort(out_.begin(), out_.end(),
                     [](const JobFileError& a, const JobFileError& b) { return a.line < b.line; });
    if (dropped_ == 0) return;
    // Added after the sort: its line stays 0, so sorting it with the others would put it ahead of
    // every error that has a line.
    JobFileError e;
    e.file = file_;
    e.reason = string::format("%d more errors are not shown", dropped_);
    out_.push_back(e);
}

JobFileBuilder::JobFileBuilder(const JobFileOptions& options, const string& script, int64_t script_size,
                               bool has_script, ErrorSink& errors)
    : options_(options), script_(script), script_size_(script_size), has_script_(has_script), errors_(errors) {}

// The error points at the line that stated the value, or at the queue line if the value was not
// stated. Checking goes on after a call, so one pass can report several errors; build() tests ok_
// before it allocates.
void JobFileBuilder::fail(const StatedBase& at, int queue_line, const char* keyword, const string& why) {
    errors_.add(at.is_set() ? at.line : queue_line, keyword, why);
    ok_ = false;
}

// A value that only some job types take: refused when this step stated it
// for another type, left out when it was inherited from an earlier step.
bool JobFileBuilder::use(const StatedBase& b, const char* keyword, bool fits, const char* needs) {
    // For example, a node count inherited by a serial step from a parallel one gives false and no
    // error, while the same count stated in the serial step is an error. Callers have to go by the
    // returned bool, since is_set() alone is also true for the inherited value.
    if (!b.is_set()) return false;
    if (fits) return true;
    if (b.here) {
        errors_.add(b.line, keyword, string::format("applies only to job_type = %s", needs));
        ok_ = false;
    }
    return false;
}

string JobFileBuilder::absolute(const string& dir, const string& path) const {
    if (path.empty() || path[0] == '/' || dir.empty()) return path;   // no directory known: as written
    // Without this case a file under the root directory would come out as "//name".
    if (dir.length() == 1 && dir[0] == '/') return "/" + path;
    return dir + "/" + path;
}

// $(host), $(user), $(stepid), $(step_name) and $(job_name) are known now;
// $(jobid) stays for the schedd, which numbers the job.
bool JobFileBuilder::expand(const Stated<string>& v, const char* keyword, const string& step_name, int number,
                            string& out) {
    // t is the part not yet read and r the result so far. In step 2, "out.$(jobid).$(stepid)"
    // becomes "out.$(jobid).2". Inserted text goes straight to r and is not scanned again, so a $(
    // inside a job name is not expanded.
    std::string_view t = v.value.view();
    string r;
    while (!t.empty()) {
        // A $ without ( after it is ordinary text. When no $( is left, at is npos, and std::min()
        // makes the copy take the whole remainder before the loop ends.
        size_t at = t.find("$(");
        r += string(t.data(), static_cast<int>(std::min(at, t.size())));
        if (at == std::string_view::npos) break;
        size_t close = t.find(')', at);
        if (close == std::string_view::npos) {
            fail(v, 0, keyword, string::format("\"%s\": $( is not closed", v.value.c_str()));
            return false;
        }
        // Both offsets count from the start of what is left of t: for "$(host)" at is 0 and close
        // is 6, so the name is the 4 characters from offset 2.
        std::string_view name = t.substr(at + 2, close - at - 2);
        if (iequals(name, "host")) r += options_.submit_host;
        else if (iequals(name, "user")) r += options_.user;
        else if (iequals(name, "stepid")) r += string::format("%d", number);
        else if (iequals(name, "step_name")) r += step_name;
        else if (iequals(name, "job_name")) r += job_name_;
        else if (iequals(name, "jobid")) r += "$(jobid)";
        else {
            fail(v, 0, keyword,
                 string::format("unknown variable $(%.*s): use host, user, jobid, stepid, step_name or job_name",
                                static_cast<int>(name.size()), name.data()));
            return false;
        }
        t.remove_prefix(close + 1);
    }
    // Written only on success; a failed expansion leaves the caller's string as it was.
    out = r;
    return true;
}

// Yields one entry in counts and in tasks for each Node that build() will make: counts[i] is the
// range of instances and tasks[i] the tasks on each instance. The layouts are tried in turn:
// task_geometry, then blocking, then a plain node count.
bool JobFileBuilder::check_nodes(const StepSettings& s, int mode, int queue_line, std::vector<NodeCount>& counts,
                                 std::vector<int>& tasks) {
    const bool parallel = mode == Step::PARALLEL;
    const bool geometry = use(s.task_geometry, "task_geometry", parallel, "parallel");
    const bool blocking = use(s.blocking, "blocking", parallel, "parallel");
    const bool node = use(s.node, "node", parallel, "parallel");
    const bool per_node = use(s.tasks_per_node, "tasks_per_node", parallel, "parallel");
    const bool total = use(s.total_tasks, "total_tasks", parallel, "parallel");
    // The five calls above run before this return, so each keyword that does not fit the job type
    // is reported in one pass. ok_ may also be false already because of a duplicate step_name; the
    // combination checks are then skipped.
    if (!ok_) return false;
    if (geometry) {
        if (node || per_node || total || blocking) {
            fail(s.task_geometry, queue_line, "task_geometry",
                 "cannot be combined with node, tasks_per_node, total_tasks or blocking");
            return false;
        }
        // Entries 2 and 1 give two records of one node each, the first with 2 tasks and the second
        // with 1.
        for (int n : s.task_geometry.value.tasks_per_node) {
            counts.push_back(NodeCount{1, 1});
            tasks.push_back(n);
        }
        return true;
    }
    if (blocking) {
        // A blocked step is one node record whose count is the tasks to place.
        if (node || per_node) {
            fail(s.blocking, queue_line, "blocking", "cannot be combined with node or tasks_per_node");
            return false;
        }
        if (!total) {
            fail(s.blocking, queue_line, "blocking", "needs total_tasks");
            return false;
        }
        // With total_tasks = 8 this is one record with min and max 8 and one task per instance.
        // The blocking kind and factor reach the step separately, through its StepVars.
        counts.push_back(NodeCount{s.total_tasks.value, s.total_tasks.value});
        tasks.push_back(1);
        return true;
    }
    NodeCount nc = node ? s.node.value : NodeCount{};
    int64_t per = per_node ? s.tasks_per_node.value : 1;
    if (total) {
        if (per_node) {
            fail(s.total_tasks, queue_line, "total_tasks", "cannot be combined with tasks_per_node");
            return false;
        }
        // A total can be split only over a known number of nodes, so a range such as 2 to 4 is
        // refused. With 4 nodes, 16 tasks give 4 per node, while 18 leave a remainder of 2 and are
        // refused below.
        if (!node || nc.min != nc.max) {
            fail(s.total_tasks, queue_line, "total_tasks", "needs a fixed node count (node = N) or blocking");
            return false;
        }
        if (s.total_tasks.value % nc.min != 0) {
            fail(s.total_tasks, queue_line, "total_tasks",
                 string::format("%d tasks do not divide evenly over %d nodes", s.total_tasks.value, nc.min));
            return false;
        }
        per = s.total_tasks.value / nc.min;
    }
    // Multiplied in 64 bits because the product can exceed an int: 65536 nodes of 65536 tasks make
    // 4294967296. The upper end of the node range is used, as it gives the largest step.
    if (int64_t(nc.max) * per > INT32_MAX) {
        fail(per_node ? static_cast<const StatedBase&>(s.tasks_per_node) : s.node, queue_line,
             per_node ? "tasks_per_node" : "node", "the step would have more than 2147483647 tasks");
        return false;
    }
    counts.push_back(nc);
    tasks.push_back(static_cast<int>(per));
    return true;
}

// Accepts only names that step_name gave to steps numbered below this one. count becomes the
// number of different steps named; build() flags the step as having an unresolved dependency when
// it is above 0.
bool JobFileBuilder::check_dependency(const StepSettings& s, int number, string& text, int& count) {
    count = 0;
    text = s.dependency.value;
    if (text.empty()) return true;
    ExprParseError err;
    std::unique_ptr<Expr> e = ExprParser::parse_expression(text.c_str(), &err);
    if (!e) {   // the statement was checked when read; this only guards the model
        fail(s.dependency, 0, "dependency", err.describe());
        return false;
    }
    std::vector<string> used;
    collect_variables(e->root(), used);
    std::set<std::string> distinct;
    bool ok = true;
    for (const string& n : used) {
        bool known = false;
        // names_ already holds this step's own name at index number, so stopping before it refuses
        // a step that depends on itself. A step without a step_name cannot be referred to by its
        // number.
        for (int i = 0; i < number && i < static_cast<int>(names_.size()); ++i)
            known = known || (names_[i].named && names_[i].name == n);
        if (!known) {
            fail(s.dependency, 0, "dependency",
                 string::format("\"%s\" is not the step_name of an earlier step", n.c_str()));
            ok = false;
        }
        distinct.insert(n.c_str());
    }
    // The set counts a name once: an expression that tests step a twice and step b once gives 2.
    count = static_cast<int>(distinct.size());
    return ok;
}

// A consumable that resources and node_resources both name would be counted
// twice on a machine. The later of the two statements is blamed; when the
// step states neither, the step that did has reported it. (dstg_resources
// are the staging steps' and may name what the step's nodes name.)
void JobFileBuilder::check_overlap(const StepSettings& s) {
    for (const ResourceSpec& t : s.resources.value)
        for (const ResourceSpec& n : s.node_resources.value) {
            if (!iequals(t.name.c_str(), n.name.c_str())) continue;
            // Cleared before the test for inherited lists, so the step is refused even when no new
            // error is added. Only the first shared name is reported.
            ok_ = false;
            if (!s.resources.here && !s.node_resources.here) return;
            // If both statements stand on the same line, node_resources gets the error.
            const bool node_later = s.node_resources.line >= s.resources.line;
            errors_.add(node_later ? s.node_resources.line : s.resources.line,
                        node_later ? "node_resources" : "resources",
                        submission::named_by_both(n.name));
            return;
        }
}

// The step's environment in order of first mention; a later entry for the
// same name replaces the value in place.
Vector<string> JobFileBuilder::environment(const StepSettings& s) const {
    // A vector searched from the front rather than a map, because the order of first mention has
    // to be kept.
    std::vector<std::pair<std::string, std::string>> vars;   // name, "name=value"
    auto set = [&](const std::string& name, const std::string& full) {
        for (auto& v : vars)
            if (v.first == name) return void(v.second = full);
        vars.emplace_back(name, full);
    };
    auto lookup = [&](const std::string& name, const string*& found) {
        found = nullptr;
        // The search does not stop at a match, so a name that occurs twice in the submitter's
        // environment gives the last one. found points into options_.environment and stays null if
        // the name is absent.
        for (const string& e : options_.environment) {
            const char* eq = strchr(e.c_str(), '=');
            if (eq && std::string(e.c_str(), eq - e.c_str()) == name) found = &e;
        }
    };
    for (const EnvEntry& e : s.environment.value) {
        std::string name = e.name.c_str();
        switch (e.kind) {
        case EnvEntry::CopyAll:
            for (const string& x : options_.environment) {
                const char* eq = strchr(x.c_str(), '=');
                // Entries with no = or with nothing before it have no name to file them under and
                // are left out.
                if (eq && eq != x.c_str()) set(std::string(x.c_str(), eq - x.c_str()), x.c_str());
            }
            break;
        case EnvEntry::Copy: {
            const string* found = nullptr;
            lookup(name, found);
            // A name the submitter does not have adds nothing and leaves a value from an earlier
            // entry alone.
            if (found) set(name, found->c_str());
            break;
        }
        case EnvEntry::Remove:
            // After an erase the next element sits at the same index, so i steps back by one. From
            // 0 it wraps to the largest size_t and ++i brings it back to 0, which is well defined
            // for an unsigned type.
            for (size_t i = 0; i < vars.size(); ++i)
                if (vars[i].first == name) vars.erase(vars.begin() + static_cast<long>(i--));
            break;
        case EnvEntry::Set: set(name, name + "=" + e.value.c_str()); break;
        }
    }
    Vector<string> out(0, 5);
    for (auto& v : vars) out.insert(string(v.second.c_str()));
    return out;
}

// Returns null if a check failed, with the reasons in errors_. Every call adds to names_, but only
// a call that returns a step adds to environments_, so the caller must add the returned steps to
// the job in the order they were built.
Step* JobFileBuilder::build(const StepSettings& s, int number, int queue_line) {
    ok_ = true;
    const bool named = s.step_name.is_set() && !s.step_name.value.empty();
    // Without a step_name the third step, number 2, is called "2". named stays false, which keeps
    // that name out of the duplicate check.
    const string name = named ? s.step_name.value : string::format("%d", number);
    if (named)
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i].named && iequals(names_[i].name.c_str(), name.c_str()))
                fail(s.step_name, queue_line, "step_name",
                     string::format("\"%s\" already names step %d", name.c_str(), static_cast<int>(i)));
    // Recorded even if the step is refused later on: names_ stays indexed by step number, and a
    // later step that depends on this one does not get an error of its own.
    names_.push_back(StepName{name, named});

    const int mode = s.job_type.value.mode;
    const bool torrix = mode == Step::TORRIX;

    std::vector<NodeCount> counts;
    std::vector<int> tasks;
    bool nodes_ok = check_nodes(s, mode, queue_line, counts, tasks);

    // Torrix values.
    const bool zb_size = use(s.zb_size, "zb_size", torrix, "torrix");
    const bool zb_shape = use(s.zb_shape, "zb_shape", torrix, "torrix");
    // An empty partition name counts as not given, so alone it does not satisfy the test below.
    const bool zb_partition = use(s.zb_partition, "zb_partition", torrix, "torrix") && !s.zb_partition.value.empty();
    const bool zb_connection = use(s.zb_connection, "zb_connection", torrix, "torrix");
    const bool zb_rotate = use(s.zb_rotate, "zb_rotate", torrix, "torrix");
    const bool zb_req = use(s.zb_requirements, "zb_requirements", torrix, "torrix");
    const bool zb_type = use(s.zb_partition_type, "zb_partition_type", torrix, "torrix");
    const bool zb_users = use(s.zb_user_list, "zb_user_list", torrix, "torrix");
    if (torrix) {
        // Exactly one of the three must be present. If there are more, zb_partition gets the error
        // when it is among them; otherwise the two are size and shape, and zb_shape gets it.
        int ways = int(zb_size) + int(zb_shape) + int(zb_partition);
        if (ways == 0)
            fail(s.job_type, queue_line, "job_type", "a torrix step needs zb_partition, zb_size or zb_shape");
        else if (ways > 1)
            fail(zb_partition ? static_cast<const StatedBase&>(s.zb_partition) : s.zb_shape, queue_line,
                 zb_partition ? "zb_partition" : "zb_shape", "give only one of zb_partition, zb_size and zb_shape");
    }

    // Paths.
    const string initialdir =
        s.initialdir.value.empty() ? options_.cwd : absolute(options_.cwd, s.initialdir.value);
    // The script is what runs until the step names an executable. exec_size is replaced only after
    // the named file has passed its checks.
    string executable = script_;
    int64_t exec_size = script_size_;
    if (!s.executable.value.empty()) {
        executable = absolute(initialdir, s.executable.value);
        struct stat st {};
        // The || stops at the first failure, so errno belongs to the call that failed. access()
        // tests with the real user id, the one from_process() records.
        if (stat(executable.c_str(), &st) != 0 || access(executable.c_str(), R_OK) != 0)
            fail(s.executable, queue_line, "executable",
                 string::format("cannot read %s: %s", executable.c_str(), strerror(errno)));
        else if (!S_ISREG(st.st_mode))
            fail(s.executable, queue_line, "executable",
                 string::format("%s is not a regular file", executable.c_str()));
        else
            exec_size = st.st_size;
    } else if (!has_script_) {
        errors_.add(queue_line, "queue",
                    "nothing to run: the step names no executable and the file holds no shell commands");
        ok_ = false;
    }
    string input = "/dev/null", output = "/dev/null", error = "/dev/null", ckpt_dir, ckpt_file;
    struct PathValue {
        const Stated<string>& v;
        const char* keyword;
        string& out;
    };
    const PathValue paths[] = {
        {s.input, "input", input},          {s.output, "output", output}, {s.error, "error", error},
        {s.ckpt_dir, "ckpt_dir", ckpt_dir}, {s.ckpt_file, "ckpt_file", ckpt_file},
    };
    for (const PathValue& p : paths) {
        string expanded;
        // An empty setting keeps the default: /dev/null for the three standard files, empty for
        // the checkpoint paths. A failed expansion has already cleared ok_, and the loop goes on
        // to check the rest.
        if (p.v.value.empty() || !expand(p.v, p.keyword, name, number, expanded)) continue;
        // ckpt_file is recognised by the address of its variable and stays as written, relative or
        // not; the other paths are joined to initialdir.
        p.out = &p.out == &ckpt_file ? expanded : absolute(initialdir, expanded);
    }

    string dependency;
    int dependency_count = 0;
    check_dependency(s, number, dependency, dependency_count);
    check_overlap(s);

    // The last early return, placed before the first allocation, so a refused step leaves no
    // half-built model to release.
    if (!ok_ || !nodes_ok) return nullptr;

    Step* step = Step::allocate();
    step->name = name;
    step->number = number;
    step->mode = mode;
    step->node_usage = s.node_usage.value;
    step->dependency = dependency;
    step->dependency_count = dependency_count;
    // Stored as octal text of at least three digits: a mask of 7 becomes "007".
    step->umask = string::format("%03o", options_.umask & 0777);
    if (dependency_count > 0) step->flags |= Step::UNRESOLVED_DEPENDENCY;
    // Bit 1 is the user hold and bit 2 the system hold, so a value of 3 sets both flags.
    if (s.hold.value & 1) step->flags |= Step::USER_HOLD;
    if (s.hold.value & 2) step->flags |= Step::SYSTEM_HOLD;
    if (s.immediate.value) step->flags |= Step::IMMEDIATE;
    if (s.bulkxfer.value) step->flags |= Step::BULKXFER;
    step->prio = s.user_priority.value;
    step->preemptable = s.preemptable.value ? 1 : 0;
    step->requested_reservation_id = s.reservation_id.value;
    // The mode is tested again because a geometry inherited by a step of another type is still set
    // in s, although check_nodes() passed over it.
    if (s.task_geometry.is_set() && mode == Step::PARALLEL) {
        step->task_geometry = s.task_geometry.value.text;
        step->task_geometry_indicator = 1;
    }

    // One Node holding one Task for each entry from check_nodes(). A geometry of three entries
    // makes three nodes that repeat the same requirements, resources and executable, each with its
    // own num_tasks.
    for (size_t i = 0; i < counts.size(); ++i) {
        auto* node = new Node;
        node->min_instances = counts[i].min;
        node->max_instances = counts[i].max;
        node->requirements = s.requirements.value;
        node->preferences = s.preferences.value;
        for (const ResourceSpec& r : s.node_resources.value)
            node->resource_reqs.append(new QxResourceReq(r.name, r.amount));
        auto* task = new Task;
        task->parallel_type = mode == Step::PARALLEL ? Task::PARALLEL : Task::UNSPECIFIED;
        task->num_tasks = tasks[i];
        TaskVars& tv = task->task_vars;
        tv.executable = executable;
        tv.exec_args = s.arguments.value;
        tv.exec_base = base_name(executable);
        tv.exec_path = dir_name(executable);
        tv.exec_size = exec_size;
        // Marks the task that runs the job command file's script (see docs/daemons.md).
        if (s.executable.value.empty()) tv.task_exec = executable;
        for (const ResourceSpec& r : s.resources.value) task->resource_reqs.append(new QxResourceReq(r.name, r.amount));
        node->tasks.append(task);
        step->nodes.append(node);
    }
    for (const ResourceSpec& r : s.dstg_resources.value)
        step->dstg_resource_reqs.append(new QxResourceReq(r.name, r.amount));
    for (const NetworkSpec& n : s.networks.value) {
        auto* a = new AdapterReq;
        a->name = n.network;
        a->comm = n.protocol;
        a->sharing = n.sharing;
        a->subsystem = n.subsystem;
        a->comm_level = n.comm_level;
        a->instances = n.instances;
        step->adapter_reqs.append(a);
    }

    StepVars& v = *step->stepVars();
    v.account = s.account.value;
    v.checkpoint = s.checkpoint.value;
    v.ckpt_dir = ckpt_dir;
    v.ckpt_file = ckpt_file;
    if (!s.ckpt_execute_dir.value.empty()) {
        // Joined to initialdir but not passed through expand(), so a $( in it stays as written.
        v.ckpt_execute_dir = absolute(initialdir, s.ckpt_execute_dir.value);
        v.ckpt_exec_dir_src = 2;
    }
    v.job_class = s.job_class.value;
    v.comment = s.comment.value;
    v.error_file = error;
    v.image_size = s.image_size.value;
    v.large_page = s.large_page.value;
    v.initial_dir = initialdir;
    v.input_file = input;
    v.output_file = output;
    v.shell = s.shell.value.empty() ? options_.shell : s.shell.value;
    v.group = s.group.value;
    v.hold = s.hold.value;
    v.notify_user = s.notify_user.value.empty() ? options_.user : s.notify_user.value;
    v.notification = s.notification.value;
    v.submit_dir = options_.cwd;
    v.start_date = s.startdate.value;
    v.user_priority = s.user_priority.value;
    v.blocking_kind = s.blocking.value.kind;
    v.blocking_factor = s.blocking.value.factor;
    // Sets or clears the bit, so the result does not depend on the flags StepVars starts with.
    auto flag = [&v](int bit, bool on) { v.flags = on ? (v.flags | bit) : (v.flags & ~bit); };
    flag(SV_RESTART, s.restart.value);
    flag(SV_RESTART_FROM_CKPT, s.restart_from_ckpt.value);
    flag(SV_RESTART_ON_SAME_NODES, s.restart_on_same_nodes.value);
    flag(SV_COSCHEDULE, s.coschedule.value);
    flag(SV_MPICH, s.job_type.value.mpich);
    // Rotation is on unless a torrix step turns it off, so steps of other types carry the flag
    // too.
    flag(SV_ZB_ROTATE, zb_rotate ? s.zb_rotate.value : true);
    flag(SV_SCALE_ACROSS, s.cluster_option.value == 1);
    v.cluster_option = s.cluster_option.value == 1 ? "scale_across" : "";

    struct Limit {
        const Stated<LimitPair>& from;
        QxLimit& to;
    };
    // Each row copies a hard and soft pair into one field. wall_clock_limit has two rows because
    // StepVars holds it twice, the second time as the submitted value.
    const Limit limits[] = {
        {s.wall_clock_limit, v.wall_clock_limit},
        {s.wall_clock_limit, v.wall_clock_limit_submitted},
        {s.cpu_limit, v.cpu_limit},
        {s.job_cpu_limit, v.step_cpu_limit},
        {s.ckpt_time_limit, v.ckpt_time_limit},
        {s.core_limit, v.core_limit},
        {s.data_limit, v.data_limit},
        {s.file_limit, v.file_limit},
        {s.rss_limit, v.rss_limit},
        {s.stack_limit, v.stack_limit},
        {s.as_limit, v.as_limit},
        {s.nproc_limit, v.nproc_limit},
        {s.memlock_limit, v.memlock_limit},
        {s.locks_limit, v.locks_limit},
        {s.nofile_limit, v.nofile_limit},
    };
    for (const Limit& l : limits) {
        l.to.hard = l.from.value.hard;
        l.to.soft = l.from.value.soft;
    }

    // These go by the bools from use(), so a torrix value inherited by a step of another type does
    // not reach its StepVars.
    if (zb_size) v.zb_size = s.zb_size.value;
    if (zb_shape) v.zb_shape = Size3D(s.zb_shape.value.x, s.zb_shape.value.y, s.zb_shape.value.z);
    if (zb_connection) v.zb_connection = s.zb_connection.value;
    if (zb_partition) v.zb_partition = s.zb_partition.value;
    if (zb_req) v.zb_requirements = s.zb_requirements.value;
    if (zb_type) v.zb_partition_mode = s.zb_partition_type.value;
    if (zb_users)
        for (const string& u : s.zb_user_list.value) v.zb_user_list.insert(u);

    // finish() binds entry i to the i-th step of the job. Adding the entry only here, past the
    // last early return, means a refused step leaves none behind to shift the later ones.
    environments_.push_back(environment(s));
    return step;
}

bool JobFileBuilder::stages(const StepSettings& s) {
    return !s.dstg_in_script.value.empty() || !s.dstg_out_script.value.empty();
}

// Fills a fresh StepSettings and passes it to build(), so a staging step meets the same checks as
// any other. A relative script path starts from the application's initialdir.
Step* JobFileBuilder::build_staging(const StepSettings& app, const Stated<string>& script, const char* keyword,
                                    const Stated<LimitPair>& limit, bool inbound, int number, int queue_line) {
    const string initialdir =
        app.initialdir.value.empty() ? options_.cwd : absolute(options_.cwd, app.initialdir.value);
    const string path = absolute(initialdir, script.value);
    struct stat st {};
    // Checked like an executable: the startd runs the file itself, never a
    // command line made of it.
    string why;
    // Tested before build() sees the file as an executable, so the error carries the staging
    // keyword the user wrote.
    if (stat(path.c_str(), &st) != 0 || access(path.c_str(), R_OK) != 0)
        why = string::format("cannot read %s: %s", path.c_str(), strerror(errno));
    else if (!S_ISREG(st.st_mode))
        why = string::format("%s is not a regular file", path.c_str());
    if (!why.empty()) {
        // build() is not reached on this path, so the name is recorded here. Otherwise, after a
        // refused inbound script, the application step numbered 1 would land at index 0 of names_.
        names_.push_back(StepName{inbound ? "dstg_in" : "dstg_out", true});
        fail(script, queue_line, keyword, why);
        return nullptr;
    }
    // A serial step of the data-staging class, with the application's
    // directory, files, environment and accounting.
    StepSettings t;
    t.step_name = Stated<string>(string(inbound ? "dstg_in" : "dstg_out"));
    // Gives build() the line of the script statement to report, for example when the application
    // step is itself called dstg_out and the names collide.
    t.step_name.line = script.line;
    t.executable = Stated<string>(path);
    t.executable.line = script.line;
    t.job_class = Stated<string>(string("data_stage"));
    t.initialdir = app.initialdir;
    t.input = app.input;
    t.output = app.output;
    t.error = app.error;
    t.shell = app.shell;
    t.environment = app.environment;
    t.group = app.group;
    t.account = app.account;
    t.notify_user = app.notify_user;
    t.notification = app.notification;
    // The application's dstg_resources become this step's own resources. Settings not copied here,
    // such as dependency, requirements and node_resources, keep the defaults of a new
    // StepSettings.
    t.resources = app.dstg_resources;
    t.wall_clock_limit = limit.is_set() ? limit : app.wall_clock_limit;
    Step* step = build(t, number, queue_line);
    if (step == nullptr) return nullptr;
    StepVars& v = *step->stepVars();
    // Added with |= after build(), so the flags build() has set are kept.
    v.flags |= inbound ? SV_DSTG_INBOUND : SV_DSTG_OUTBOUND;
    v.dstg_script = path;
    return step;
}

// Returns how many step numbers were used, counting steps that were refused. With both scripts the
// steps are 0, 1 and 2 and the result is 3; with only the outbound script the application is 0 and
// the result is 2. Numbering starts at 0, so the builder must not have built any step before.
int JobFileBuilder::build_staged(Job& job, const StepSettings& s, int queue_line) {
    if (s.cluster_option.value == 1) {
        const Stated<string>& at = s.dstg_in_script.value.empty() ? s.dstg_out_script : s.dstg_in_script;
        // The steps are still built after this, so their errors are reported too. Each build()
        // sets ok_ back to true, so the refusal rests on the entry in errors_.
        fail(at, queue_line, s.dstg_in_script.value.empty() ? "dstg_out_script" : "dstg_in_script",
             "data staging cannot be used in a scale-across job");
    }
    int number = 0;
    const bool in = !s.dstg_in_script.value.empty();
    Step* inbound = nullptr;
    if (in) {
        inbound = build_staging(s, s.dstg_in_script, "dstg_in_script", s.dstg_in_wall_clock_limit, true, number++,
                                queue_line);
        if (inbound) job.addStep(inbound);
    }
    if (Step* app = build(s, number++, queue_line)) {
        app->stepVars()->flags |= SV_DEPENDS_ON_DSTG;
        // The schedd names the steps it waits for once it has numbered them.
        app->staging_dependency = 1;
        job.addStep(app);
    }
    if (!s.dstg_out_script.value.empty())
        if (Step* out = build_staging(s, s.dstg_out_script, "dstg_out_script", s.dstg_out_wall_clock_limit, false,
                                      number++, queue_line))
            job.addStep(out);
    // Every task of the three steps: the negotiator reads the master task's.
    UiLink<Step>* c = nullptr;
    for (Step* st = job.getFirstStep(c); st; st = job.getNextStep(c)) {
        UiLink<Node>* nc = nullptr;
        for (Node* n = st->nodes.next(nc); n; n = st->nodes.next(nc)) {
            UiLink<Task>* tc = nullptr;
            for (Task* t = n->tasks.next(tc); t; t = n->tasks.next(tc)) t->dstg_node = s.dstg_node.value;
        }
    }
    return number;
}

// Call once, after the last step has been added: the step count and the bindings are taken from
// the list as it stands, and a second call would insert the environments again.
void JobFileBuilder::finish(Job& job, const string& jcf_text) {
    job.name = job_name_;
    job.submit_host = options_.submit_host;
    job.job_type = Job::BATCH;
    job.jcf_text = jcf_text;
    job.credential = new Credential;
    job.credential->uname = options_.user;
    job.credential->uid = options_.uid;
    job.credential->gname = options_.group;
    job.credential->gid = options_.gid;
    job.stepList()->order = StepList::SEQUENTIAL;
    job.stepList()->step_count = job.stepList()->size();
    for (const Vector<string>& env : environments_) job.environments.insert(env);
    // Bound only now: the job's vector of environments no longer moves.
    UiLink<Step>* c = nullptr;
    int i = 0;
    // s and i advance together, which is right only while the list holds the built steps in build
    // order, with one environment for each.
    for (Step* s = job.getFirstStep(c); s; s = job.getNextStep(c), ++i)
        s->stepVars()->env_ref.bind(i, job.environment(i));
}

}  // namespace jobfile
