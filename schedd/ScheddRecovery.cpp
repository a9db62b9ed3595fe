// The schedd after a restart: the courses of steps started before it, rebuilt from the spool when their reports come.
#include <algorithm>

#include "job/step/Step.h"
#include "log/Log.h"
#include "schedd/ScheddDaemon.h"

std::map<std::string, ScheddDaemon::StepCourse>::iterator ScheddDaemon::course_from_spool(const std::string& step_id,
                                                                                          Step& step) {
    const bool suspended =
        step.state == Step::PREEMPTED || step.state == Step::PREEMPT_PENDING || step.state == Step::RESUME_PENDING;
    if (step.state != Step::RUNNING && step.state != Step::STARTING && !suspended) return courses_.end();
    StepCourse course;
    course.dispatch_time = step.dispatch_time;
    if (step.state == Step::RUNNING) course.start_time = step.state_change_time;
    for (int i = 0; i < step.machine_names.size(); ++i) {
        std::string m = step.machine_names[i].c_str();
        if (!m.empty() && std::find(course.machines.begin(), course.machines.end(), m) == course.machines.end())
            course.machines.push_back(m);
    }
    if (course.machines.empty()) return courses_.end();
    // Only a Running step is known to have started everywhere.
    if (step.state == Step::RUNNING || suspended) course.started.insert(course.machines.begin(), course.machines.end());
    dprintfx(D_ALWAYS, 0, "Step %s was started before this schedd; its course is taken from the spool\n",
             step_id.c_str());
    return courses_.emplace(step_id, std::move(course)).first;
}
