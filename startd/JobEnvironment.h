// What a step's task runs on this machine: the program or the job command file's script, its words and environment.
#pragma once

#include <string>

#include "startd/TaskRunner.h"

class Job;
class Step;

namespace job_environment {

// Builds the task process of `step` of `job` on `machine`:
// - a step that runs its job command file runs the copy the job carries
//   (spooled at submission), written to `script_path` (EXECUTE/<step>.<machine>.cmd,
//   owned by the job's user, mode 0700), through the step's shell, else the
//   user's login shell, else /bin/sh, with the arguments after it;
// - any other step runs its executable with its arguments split as shell words;
// - the environment is the step's, plus HOME, SHELL, USER, LOGNAME and PATH
//   where the step has none, and the job's identifiers (QX_JOB_ID, QX_JOB_NAME,
//   QX_STEP_ID, QX_STEP_NAME, QX_MACHINE).
// False with the reason when the step cannot run anywhere as it stands
// (`job_fault` true: its arguments or script) or not here (`job_fault` false).
bool build(Job& job, Step& step, const std::string& machine, const std::string& execute_dir, TaskSpec& spec,
           std::string& script_path, std::string& error, bool& job_fault);

// The script file of a run; nothing when it is not there.
void remove_script(const std::string& script_path);

}  // namespace job_environment
