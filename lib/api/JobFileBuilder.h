// JobFileBuilder: turns the settings of each step of a job command file into the job model.
#pragma once

#include <cstdint>
#include <vector>

#include "api/JobFileSettings.h"
#include "job/step/Step.h"

namespace jobfile {

// Builds the steps of one file in order and then completes the job. Checks
// what only a whole step shows: values that do not fit the job type, node
// and task counts, the executable, the dependency's step names. Every
// refusal goes to the sink with the line and keyword that caused it.
class JobFileBuilder {
public:
    // `script` is the command file's absolute path, the executable of steps
    // that name none; `has_script` tells whether it holds shell commands.
    JobFileBuilder(const JobFileOptions& options, const string& script, int64_t script_size, bool has_script,
                   ErrorSink& errors);

    // The job's name, for $(job_name); set before the first step is built.
    void set_job_name(const string& name) { job_name_ = name; }

    // A new step (no reference taken) numbered `number`, or null when the
    // settings do not make one; `queue_line` is the line of its queue
    // statement. The step's name counts as used either way, so one bad step
    // does not make the dependencies of later steps fail as well.
    Step* build(const StepSettings& s, int number, int queue_line);

    // Whether the settings ask for data staging (dstg_in_script, dstg_out_script).
    static bool stages(const StepSettings& s);
    // The first step of a staging job: its inbound staging step (when asked
    // for), the application step the settings describe, its outbound staging
    // step (when asked for), added to the job in that order. The step
    // numbers used (2 or 3), whether or not the steps could be made.
    int build_staged(Job& job, const StepSettings& s, int queue_line);

    // Fills the job's own fields, gives it the steps' environments and
    // binds each step to its environment. The steps are already in the job.
    void finish(Job& job, const string& jcf_text);

private:
    struct StepName {
        string name;
        bool named;   // given by step_name (else the step's number)
    };

    bool use(const StatedBase& b, const char* keyword, bool fits, const char* needs);
    bool check_nodes(const StepSettings& s, int mode, int queue_line, std::vector<NodeCount>& counts,
                     std::vector<int>& tasks);
    bool check_dependency(const StepSettings& s, int number, string& text, int& count);
    void check_overlap(const StepSettings& s);
    bool expand(const Stated<string>& v, const char* keyword, const string& step_name, int number, string& out);
    string absolute(const string& dir, const string& path) const;
    // A staging step of the application step `app`, running `script`.
    Step* build_staging(const StepSettings& app, const Stated<string>& script, const char* keyword,
                        const Stated<LimitPair>& limit, bool inbound, int number, int queue_line);
    void fail(const StatedBase& at, int queue_line, const char* keyword, const string& why);
    Vector<string> environment(const StepSettings& s) const;

    const JobFileOptions& options_;
    string script_;
    int64_t script_size_;
    bool has_script_;
    ErrorSink& errors_;
    string job_name_;
    bool ok_ = true;   // the step being built has no error yet
    std::vector<StepName> names_;
    std::vector<Vector<string>> environments_;   // one per built step
};

}  // namespace jobfile
