// Reading the statements of a job command file: the keyword table and the step loop.
#include "api/JobFileParser.h"

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/JobFileBuilder.h"
#include "api/ShellWords.h"
#include "api/SubmissionCheck.h"
#include "config/ExprParser.h"

using namespace jobfile;

namespace {

// One statement's value (trimmed, not empty) and, when it is refused, why.
struct Statement {
    // A view into the statement text that parse() holds, so it is valid only while that statement
    // is being handled; a reader that keeps text has to copy it. The readers called through
    // apply() can count on a non-empty value because apply() deals with an empty one itself.
    std::string_view value;
    string why;
};

// A view is not NUL-terminated, so messages that need c_str() go through this copy. The int length
// is wide enough because parse() turns down files above its size limit before any statement is
// read.
string to_text(std::string_view s) { return string(s.data(), static_cast<int>(s.size())); }

// ---- value readers: each writes its result only on success ----------------

bool any_text(Statement& st, string& out) {
    out = to_text(st.value);
    return true;
}

// Kept as written; the startd splits it like a shell word list.
bool argument_words(Statement& st, string& out) {
    // The split is done for its error alone: the words are dropped, and a badly formed list is
    // refused here, at its own line.
    std::vector<std::string> words;
    std::string error;
    if (!shell_words::split(st.value, words, error)) {
        st.why = string::format("%s in \"%s\"", error.c_str(), to_text(st.value).c_str());
        return false;
    }
    out = to_text(st.value);
    return true;
}

bool one_word(Statement& st, string& out) {
    // The value arrives trimmed, so a blank or tab found here lies between two words.
    if (st.value.find_first_of(" \t") != std::string_view::npos) {
        st.why = string::format("\"%s\" must be one word", to_text(st.value).c_str());
        return false;
    }
    out = to_text(st.value);
    return true;
}

bool step_name(Statement& st, string& out) {
    // The dependencies of later steps use the name as an expression variable.
    if (!is_identifier(st.value)) {
        st.why = string::format("\"%s\" is not a name: use a letter or _ followed by letters, digits and _",
                                to_text(st.value).c_str());
        return false;
    }
    // T and F are reserved in exactly this case, so a step may be called t or f; true and false
    // are reserved in any case.
    if (st.value == "T" || st.value == "F" || iequals(st.value, "true") || iequals(st.value, "false")) {
        st.why = string::format("\"%s\" is a truth value in dependencies and cannot name a step",
                                to_text(st.value).c_str());
        return false;
    }
    out = to_text(st.value);
    return true;
}

bool expression(Statement& st, string& out) {
    // What is stored is the parsed expression formatted again, not the text as typed. A syntax
    // error leaves its reason in st.why.
    std::unique_ptr<Expr> e = submission::parse_step_expression(to_text(st.value), st.why);
    if (!e) return false;
    out = e->format();
    return true;
}

// The bounds are template parameters so that each range becomes a function of its own that the
// keyword table can name. Both must lie within int, or the cast below would lose digits.
template <int64_t Min, int64_t Max>
bool integer(Statement& st, int& out) {
    int64_t v = 0;
    if (!read_int(st.value, Min, Max, v, st.why)) return false;
    out = static_cast<int>(v);
    return true;
}

// The list is a template argument, which a string literal cannot be; that is why the choice lists
// further down are named arrays.
template <const char* Choices>
bool choice(Statement& st, int& out) {
    return read_choice(st.value, Choices, out, st.why);
}

bool boolean(Statement& st, bool& out) { return read_bool(st.value, out, st.why); }

// Reads "min" or "min,max". "4" gives {4, 4}, "2,8" gives {2, 8}, and "8,2" is refused. Without a
// comma, substr(0, npos) takes the whole value and the maximum stays equal to the minimum.
bool node_count(Statement& st, NodeCount& out) {
    size_t comma = st.value.find(',');
    int64_t lo = 0, hi = 0;
    if (!read_int(trim(st.value.substr(0, comma)), 1, INT32_MAX, lo, st.why)) return false;
    hi = lo;
    if (comma != std::string_view::npos && !read_int(trim(st.value.substr(comma + 1)), 1, INT32_MAX, hi, st.why))
        return false;
    if (hi < lo) {
        st.why = string::format("the maximum %lld is below the minimum %lld", static_cast<long long>(hi),
                                static_cast<long long>(lo));
        return false;
    }
    out = NodeCount{static_cast<int>(lo), static_cast<int>(hi)};
    return true;
}

// The first number tells the two forms apart: unlimited is stored as {1, 0}, a factor of 3 as {2,
// 3}.
bool blocking(Statement& st, BlockingSpec& out) {
    if (iequals(st.value, "unlimited")) {
        out = BlockingSpec{1, 0};
        return true;
    }
    int64_t f = 0;
    if (!read_int(st.value, 1, INT32_MAX, f, st.why)) {
        // Replaces the reason read_int gave, since that one would not mention that unlimited is
        // accepted too.
        st.why = string::format("\"%s\" is not unlimited or a factor of 1 or more", to_text(st.value).c_str());
        return false;
    }
    out = BlockingSpec{2, static_cast<int>(f)};
    return true;
}

// Keeps both the text as written and the task counts read from it, so later code need not parse
// the text again.
bool geometry(Statement& st, GeometrySpec& out) {
    std::vector<int> per_node;
    if (!read_task_geometry(st.value, per_node, st.why)) return false;
    out = GeometrySpec{to_text(st.value), std::move(per_node)};
    return true;
}

bool job_type(Statement& st, JobTypeSpec& out) {
    static constexpr char kTypes[] = "serial=0 parallel=1 mpich=5 torrix=4";
    int code = 0;
    if (!read_choice(st.value, kTypes, code, st.why)) return false;
    // mpich is stored as type 1, the same as parallel, with the flag set to tell them apart. The 5
    // exists only inside this function; the other types keep their listed number with the flag
    // off.
    out = code == 5 ? JobTypeSpec{1, true} : JobTypeSpec{code, false};
    return true;
}

// The kind picks how the text is read, as a time, a size or a count. It is fixed for each table
// entry, so one reader serves all the limit keywords.
template <LimitKind K>
bool limit(Statement& st, LimitPair& out) {
    return read_limit(st.value, K, out, st.why);
}

bool image_size(Statement& st, int64_t& kb) {
    int64_t bytes = 0;
    if (!read_size(st.value, bytes, st.why)) return false;
    // A negative result from read_size stands for unlimited, which has no meaning for an image
    // size.
    if (bytes < 0) {
        st.why = "the image size cannot be unlimited";
        return false;
    }
    // Rounds up to whole KB: 1025 bytes give 1 + 1 = 2, 2048 bytes give 2 + 0 = 2. Testing the
    // remainder avoids adding 1023 first, which could overflow for a size near the top of int64_t.
    kb = bytes / 1024 + (bytes % 1024 != 0);
    return true;
}

bool date(Statement& st, int& out) { return read_date(st.value, out, st.why); }

bool resources(Statement& st, std::vector<ResourceSpec>& out) { return read_resources(st.value, out, st.why); }

bool environment(Statement& st, std::vector<EnvEntry>& out) { return read_environment(st.value, out, st.why); }

// Never refuses: any non-empty value splits into words.
bool words(Statement& st, std::vector<string>& out) {
    out = split_words(st.value);
    return true;
}

bool shape(Statement& st, Shape& out) { return read_shape(st.value, out, st.why); }

constexpr char kClusterOptions[] = "none=0 scale_across=1";
constexpr char kNotifications[] = "always=0 error=1 start=2 never=3 complete=4";
constexpr char kNodeUsages[] = "shared=0 shared_step=1 not_shared_step=2 not_shared=3 slice_not_shared=4";
constexpr char kHolds[] = "user=1 system=2 usersys=3";
constexpr char kCheckpoints[] = "no=2 yes=3 interval=5";
constexpr char kLargePages[] = "no=0 yes=1 mandatory=2";
constexpr char kDstgNodes[] = "master=1 all=2";
constexpr char kConnections[] = "mesh=0 torus=1 prefer_torus=3";
constexpr char kPartitionTypes[] = "hpc=0 htc_smp=1 htc_dual=2 htc_vn=3 htc_linux_smp=4";

// ---- the keyword table -----------------------------------------------------

enum : int { kJobWide = 0x1, kRepeatable = 0x2 };

// One row of the table. parse() knows the settings only through these two functions: apply reads
// the value into its field, and slot gives access to that field's line and here marks whatever its
// value type is.
struct Keyword {
    const char* name;
    int flags;
    bool (*apply)(Statement&, StepSettings&);   // an empty value gives back the default
    StatedBase& (*slot)(StepSettings&);
};

// The member is fixed at compile time, so a plain function pointer is enough for the table.
template <auto M>
StatedBase& slot_of(StepSettings& s) {
    return s.*M;
}

// M is the field and R the reader for its value type; a row that pairs a field with a reader of
// another type does not compile. Neither here nor line is set in this function: parse() does that
// after success, so a refused statement does not count as stated.
template <auto M, auto R>
bool apply(Statement& st, StepSettings& s) {
    static const StepSettings kDefaults;
    auto& slot = s.*M;
    // "class =" drops a value inherited from an earlier step. It succeeds like any other
    // statement, so a second class line for the same step is then a duplicate.
    if (st.value.empty()) {
        slot.value = (kDefaults.*M).value;
        return true;
    }
    return R(st, slot.value);
}

template <auto M, auto R>
constexpr Keyword kw(const char* name, int flags = 0) {
    return Keyword{name, flags, &apply<M, R>, &slot_of<M>};
}

// Each network statement adds one; the first one of a step replaces the
// inherited ones.
bool apply_network(Statement& st, StepSettings& s) {
    // here is still false at the first network statement of a step, so what the list holds then
    // came from an earlier step. An empty first statement therefore leaves the step with no
    // networks, while an empty later one changes nothing.
    if (!s.networks.here) s.networks.value.clear();
    if (st.value.empty()) return true;
    NetworkSpec n;
    if (!read_network(st.value, n, st.why)) return false;
    // Protocols are compared in any letter case, and only with those of this step, since the
    // inherited ones are already gone.
    for (const NetworkSpec& o : s.networks.value)
        if (iequals(o.protocol.c_str(), n.protocol.c_str())) {
            st.why = string::format("protocol %s is given twice for this step", n.protocol.c_str());
            return false;
        }
    s.networks.value.push_back(n);
    return true;
}

using S = StepSettings;

// A new keyword needs just a row here: lookup, the keyword list given to callers and the per-step
// reset all walk this table. queue is absent because it has no value to store; parse() handles it
// before the lookup.
const Keyword kKeywords[] = {
    kw<&S::job_name, any_text>("job_name", kJobWide),
    kw<&S::step_name, step_name>("step_name"),
    kw<&S::dependency, expression>("dependency"),
    kw<&S::executable, any_text>("executable"),
    kw<&S::arguments, argument_words>("arguments"),
    kw<&S::input, any_text>("input"),
    kw<&S::output, any_text>("output"),
    kw<&S::error, any_text>("error"),
    kw<&S::initialdir, any_text>("initialdir"),
    kw<&S::shell, any_text>("shell"),
    kw<&S::job_class, one_word>("class"),
    kw<&S::group, one_word>("group"),
    kw<&S::account, one_word>("account_no"),
    kw<&S::comment, any_text>("comment"),
    kw<&S::notify_user, one_word>("notify_user"),
    kw<&S::reservation_id, one_word>("reservation_id"),
    kw<&S::cluster_option, choice<kClusterOptions>>("cluster_option"),
    kw<&S::notification, choice<kNotifications>>("notification"),
    kw<&S::job_type, job_type>("job_type"),
    kw<&S::node_usage, choice<kNodeUsages>>("node_usage"),
    kw<&S::node, node_count>("node"),
    kw<&S::tasks_per_node, integer<1, INT32_MAX>>("tasks_per_node"),
    kw<&S::total_tasks, integer<1, INT32_MAX>>("total_tasks"),
    kw<&S::blocking, blocking>("blocking"),
    kw<&S::task_geometry, geometry>("task_geometry"),
    kw<&S::requirements, expression>("requirements"),
    kw<&S::preferences, expression>("preferences"),
    kw<&S::resources, resources>("resources"),
    kw<&S::node_resources, resources>("node_resources"),
    kw<&S::dstg_resources, resources>("dstg_resources"),
    kw<&S::dstg_in_script, any_text>("dstg_in_script", kJobWide),
    kw<&S::dstg_out_script, any_text>("dstg_out_script", kJobWide),
    kw<&S::dstg_in_wall_clock_limit, limit<LimitKind::Time>>("dstg_in_wall_clock_limit", kJobWide),
    kw<&S::dstg_out_wall_clock_limit, limit<LimitKind::Time>>("dstg_out_wall_clock_limit", kJobWide),
    kw<&S::dstg_node, choice<kDstgNodes>>("dstg_node", kJobWide),
    Keyword{"network", kRepeatable, &apply_network, &slot_of<&S::networks>},
    kw<&S::environment, environment>("environment"),
    kw<&S::wall_clock_limit, limit<LimitKind::Time>>("wall_clock_limit"),
    kw<&S::cpu_limit, limit<LimitKind::Time>>("cpu_limit"),
    kw<&S::job_cpu_limit, limit<LimitKind::Time>>("job_cpu_limit"),
    kw<&S::ckpt_time_limit, limit<LimitKind::Time>>("ckpt_time_limit"),
    kw<&S::core_limit, limit<LimitKind::Size>>("core_limit"),
    kw<&S::data_limit, limit<LimitKind::Size>>("data_limit"),
    kw<&S::file_limit, limit<LimitKind::Size>>("file_limit"),
    kw<&S::rss_limit, limit<LimitKind::Size>>("rss_limit"),
    kw<&S::stack_limit, limit<LimitKind::Size>>("stack_limit"),
    kw<&S::as_limit, limit<LimitKind::Size>>("as_limit"),
    kw<&S::memlock_limit, limit<LimitKind::Size>>("memlock_limit"),
    kw<&S::nproc_limit, limit<LimitKind::Count>>("nproc_limit"),
    kw<&S::locks_limit, limit<LimitKind::Count>>("locks_limit"),
    kw<&S::nofile_limit, limit<LimitKind::Count>>("nofile_limit"),
    kw<&S::startdate, date>("startdate"),
    kw<&S::hold, choice<kHolds>>("hold"),
    kw<&S::checkpoint, choice<kCheckpoints>>("checkpoint"),
    kw<&S::ckpt_dir, any_text>("ckpt_dir"),
    kw<&S::ckpt_file, any_text>("ckpt_file"),
    kw<&S::ckpt_execute_dir, any_text>("ckpt_execute_dir"),
    kw<&S::restart, boolean>("restart"),
    kw<&S::restart_from_ckpt, boolean>("restart_from_ckpt"),
    kw<&S::restart_on_same_nodes, boolean>("restart_on_same_nodes"),
    kw<&S::coschedule, boolean>("coschedule"),
    kw<&S::immediate, boolean>("immediate"),
    kw<&S::bulkxfer, boolean>("bulkxfer"),
    kw<&S::preemptable, boolean>("preemptable"),
    kw<&S::user_priority, integer<0, 100>>("user_priority"),
    kw<&S::image_size, image_size>("image_size"),
    kw<&S::large_page, choice<kLargePages>>("large_page"),
    kw<&S::zb_size, integer<1, INT32_MAX>>("zb_size"),
    kw<&S::zb_shape, shape>("zb_shape"),
    kw<&S::zb_connection, choice<kConnections>>("zb_connection"),
    kw<&S::zb_partition, one_word>("zb_partition"),
    kw<&S::zb_rotate, boolean>("zb_rotate"),
    kw<&S::zb_requirements, expression>("zb_requirements"),
    kw<&S::zb_partition_type, choice<kPartitionTypes>>("zb_partition_type"),
    kw<&S::zb_user_list, words>("zb_user_list"),
};

const Keyword* find_keyword(std::string_view name) {
    for (const Keyword& k : kKeywords)
        if (iequals(name, k.name)) return &k;
    return nullptr;
}

// "#QX" in any letter case, after leading blanks.
bool is_directive(std::string_view line) {
    line = trim(line);
    return line.size() >= 3 && line[0] == '#' && (line[1] == 'Q' || line[1] == 'q') &&
           (line[2] == 'X' || line[2] == 'x');
}

// The views point into `text`, which must outlive them. Empty lines are kept so that index + 1 is
// the line number: "a\n\nb" gives three lines. A newline at the very end adds no extra line, and a
// \r before the newline is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.push_back(l);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

// The extra one is queue, which is not in the table.
int JobFileParser::keyword_count() { return static_cast<int>(sizeof kKeywords / sizeof kKeywords[0]) + 1; }

// Index 0 is queue, so table row n has index n + 1. An index out of range gives null.
const char* JobFileParser::keyword_name(int i) {
    if (i == 0) return "queue";
    return i > 0 && i < keyword_count() ? kKeywords[i - 1].name : nullptr;
}

JobFileResult JobFileParser::parse(const char* path, std::string_view text) {
    JobFileResult result;
    ErrorSink errors(path, result.errors);
    if (static_cast<int64_t>(text.size()) > kMaxFileBytes) {
        errors.add(0, "", "is larger than 8 MB");
        return result;
    }
    if (text.find('\0') != std::string_view::npos) {
        errors.add(0, "", "holds a NUL byte: it is not a job command file");
        return result;
    }
    const std::vector<std::string_view> lines = split_lines(text);
    bool has_script = false;
    // A line counts as shell text when its first non-blank character is not '#'. Comments,
    // directives and a "#!" line alone do not make the file a script.
    for (std::string_view l : lines) {
        std::string_view t = trim(l);
        has_script = has_script || (!t.empty() && t[0] != '#');
    }
    string script = path;
    // A relative path is put under the working directory. When that is just "/", it is not joined
    // with a second slash: "/" and "a.cmd" give "/a.cmd".
    if (path[0] != '/' && !options_.cwd.empty())
        script = (options_.cwd.length() > 1 ? options_.cwd + "/" : string("/")) + script;
    const char* slash = strrchr(path, '/');
    const string default_name = slash ? slash + 1 : path;

    JobFileBuilder builder(options_, script, static_cast<int64_t>(text.size()), has_script, errors);
    Ref<Job> job(Job::allocate(), "JobFileResult");
    // Lives across all steps, which is how a later step inherits what an earlier one stated.
    StepSettings cur;
    int steps = 0;
    int stray_line = 0;   // a statement after the last queue line
    string stray_keyword;

    for (size_t i = 0; i < lines.size(); ++i) {
        if (!is_directive(lines[i])) continue;
        // Taken before continuation lines move i on, so errors name the line where the statement
        // starts.
        const int line = static_cast<int>(i) + 1;
        std::string_view after = trim(lines[i]).substr(3);
        if (!after.empty() && after[0] != ' ' && after[0] != '\t') {
            errors.add(line, "", "a blank must follow #QX");
            continue;
        }
        std::string stmt(trim(after));
        bool continued = true;
        // Joins continuation lines with one blank: "#QX arguments = a \" followed by "#QX b" reads
        // as "arguments = a b". The increment of i consumes the joined line, so the outer loop
        // does not read it again as a statement.
        while (!stmt.empty() && stmt.back() == '\\') {
            stmt.pop_back();
            if (i + 1 >= lines.size() || !is_directive(lines[i + 1])) {
                continued = false;
                break;
            }
            std::string_view next = trim(trim(lines[++i]).substr(3));
            stmt = std::string(trim(stmt)) + " " + std::string(next);
        }
        size_t k = 0;
        while (k < stmt.size() && is_name_char(stmt[k])) ++k;
        const std::string typed = stmt.substr(0, k);
        std::string_view rest = trim(std::string_view(stmt).substr(k));
        if (!continued) {
            errors.add(line, typed.c_str(), "ends with \\ but no #QX line follows");
            continue;
        }
        // A bare "#QX" line is allowed and does nothing.
        if (stmt.empty()) continue;
        if (typed.empty()) {
            errors.add(line, "", "a statement starts with a keyword");
            continue;
        }
        if (iequals(typed, "queue")) {
            // The statements seen so far belong to this step, so none of them is stray any more.
            stray_line = 0;
            if (!rest.empty()) errors.add(line, "queue", "takes no value");
            if (steps >= options_.max_steps) {
                // Only the first queue line over the limit is reported; the increment makes the
                // comparison fail for those that follow.
                if (steps++ == options_.max_steps)
                    errors.add(line, "queue", string::format("a job has at most %d steps", options_.max_steps));
                continue;
            }
            // The job's name is settled at the first queue line, before any step is built, because
            // expanding $(job_name) needs it. With no job_name it is the file's own name, such as
            // a.cmd for jobs/a.cmd.
            if (steps == 0) builder.set_job_name(cur.job_name.value.empty() ? default_name : cur.job_name.value);
            if (steps == 0 && JobFileBuilder::stages(cur)) {
                // build_staged() adds its steps to the job itself and returns how many numbers it
                // used, so the next step continues from 2 or 3.
                steps = builder.build_staged(*job, cur, line);
            } else {
                // The number goes up even when build() returns null, so later steps keep the
                // numbers their place in the file gives them.
                if (Step* s = builder.build(cur, steps, line)) job->addStep(s);
                ++steps;
            }
            // Clears the marks but not the values: the next step inherits them and may state each
            // keyword again without it being a duplicate.
            for (const Keyword& kwd : kKeywords) kwd.slot(cur).here = false;
            // The name and the dependency describe one step alone, so unlike the other settings
            // they are emptied rather than inherited.
            cur.step_name = Stated<string>();
            cur.dependency = Stated<string>();
            continue;
        }
        // Noted before the keyword is checked, and only for the first statement since the last
        // queue line. Whether it is stray is known only when the file ends.
        if (!stray_line) {
            stray_line = line;
            stray_keyword = typed.c_str();
        }
        const Keyword* kwd = find_keyword(typed);
        if (!kwd) {
            errors.add(line, typed.c_str(), "unknown keyword");
            continue;
        }
        if (rest.empty() || rest[0] != '=') {
            errors.add(line, kwd->name, "needs \"= value\"");
            continue;
        }
        if ((kwd->flags & kJobWide) && steps > 0) {
            errors.add(line, kwd->name, "applies to the whole job: state it before the first queue line");
            continue;
        }
        // Refers to the same field of cur that apply() fills, so the marks set at the end of the
        // loop belong to the value just read.
        StatedBase& slot = kwd->slot(cur);
        if (!(kwd->flags & kRepeatable) && slot.here) {
            // slot.line is still that of the earlier statement, because a duplicate leaves both
            // value and line untouched.
            errors.add(line, kwd->name, string::format("is already stated for this step at line %d", slot.line));
            continue;
        }
        Statement st{trim(rest.substr(1)), string()};
        if (!kwd->apply(st, cur)) {
            errors.add(line, kwd->name, st.why);
            continue;
        }
        slot.line = line;
        slot.here = true;
    }

    if (steps == 0)
        errors.add(static_cast<int>(lines.size()), "queue", "the file has no queue line, so it submits no step");
    else if (stray_line)
        errors.add(stray_line, stray_keyword.c_str(), "comes after the last queue line, so it belongs to no step");

    // Reading goes on past errors so that one run reports as many as it can, but a single one is
    // enough to withhold the job: result.job is set only below.
    if (!errors.empty()) {
        errors.finish();
        return result;   // the job and the steps built so far go with `job`
    }
    // Comes after the loop because finish() expects the steps to be in the job already.
    builder.finish(*job, string(text.data(), static_cast<int>(text.size())));
    result.job = std::move(job);
    return result;
}
