// Fixture jobs for the qxq tests: model jobs and steps built in process, golden files and qxq's state reset.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Golden.h"
#include "job/NodeMachineUsage.h"
#include "job/step/Job.h"
#include "job/step/Step.h"
#include "log/Printer.h"
#include "support/QxqDisplay.h"
#include "support/QxqQuery.h"
#include "support/QxqStandard.h"
#include "support/QxqState.h"
#include "support/TablePrint.h"

namespace qxqtest {

// 2026-03-05 14:30:00 UTC and a few hours later.
constexpr int kQueued = 1772721000;
// 3 hours, 2 minutes and 5 seconds after kQueued, so 17:32:05 UTC.
constexpr int kLater = kQueued + 3 * 3600 + 125;

// What a step of a fixture job looks like.
struct StepSpec {
    // Tests fill this struct by position, as in {Step::IDLE, 0, Step::SERIAL, {}, "small", 50, 0},
    // so a new field belongs at the end and the order must not change.
    int state = Step::IDLE;
    int flags = 0;
    int mode = Step::SERIAL;
    std::vector<std::string> machines;
    const char* job_class = "small";
    int user_priority = 50;
    int queue_sysprio = 0;
};

inline StepSpec spec(int state, int flags = 0) {
    StepSpec s;
    s.state = state;
    s.flags = flags;
    return s;
}

// Owns the jobs it makes (one reference each) and restores qxq's globals.
class QxqFixture : public ::testing::Test {
protected:
    // qxq keeps its options, totals and display records in globals that outlive a test, so each
    // test starts by putting them back to known values.
    void SetUp() override {
        // Dates are compared as text with golden files, so they must not depend on the time zone
        // of the machine. tzset makes the C library take up the new TZ.
        setenv("TZ", "UTC", 1);
        tzset();
        W_option = 0;
        schedd_query = 0;
        query_main = 0;
        query_all_jobs = 1;
        Cmd_Debug = 0;
        scheduler_is_api = 0;
        TotalJobSteps_qxqx = WaitingJobSteps_qxqx = PendingJobSteps_qxqx = 0;
        RunningJobSteps_qxqx = HeldJobSteps_qxqx = PreemptedJobSteps_qxqx = 0;
        qxq::init_default_disp_recs();
        qxq_clear_status_lines();
    }

    void TearDown() override {
        // Drops the reference that job() took; the tag is the same string in both places.
        for (Job* j : jobs_) j->rel_ref("qxq test");
        jobs_.clear();
        qxq_clear_status_lines();
    }

    // A job "host.number" of `owner` with the given steps.
    Job* job(const char* host, int number, const char* owner, const std::vector<StepSpec>& steps,
             int queue_date = kQueued) {
        Job* j = Job::allocate();
        j->get_ref("qxq test");
        j->id = string::format("%s.%d", host, number);
        j->number = number;
        j->name = j->id;
        j->schedd_host = host;
        j->submit_host = host;
        j->queue_date = queue_date;
        j->credential = new Credential;
        j->credential->uname = owner;
        j->credential->gname = "staff";
        // Steps are numbered from 0 in the order of the specs: the third step of job 12 on "node2"
        // gets the identifier "node2.12.2" and the name "2".
        int n = 0;
        for (const StepSpec& sp : steps) {
            Step* s = Step::allocate();
            // This reference covers only the building of the step. It is dropped after addStep,
            // and from then on the step is reached through its job.
            s->get_ref("qxq test");
            s->id = string::format("%s.%d.%d", host, number, n);
            s->name = string::format("%d", n);
            s->number = n++;
            s->state = sp.state;
            s->flags = sp.flags;
            s->mode = sp.mode;
            s->queue_sysprio = sp.queue_sysprio;
            for (const std::string& m : sp.machines) s->machine_names.insert(string(m.c_str()));
            s->stepVars()->job_class = sp.job_class;
            s->stepVars()->user_priority = sp.user_priority;
            j->addStep(s);
            s->rel_ref("qxq test");
        }
        jobs_.push_back(j);
        return j;
    }

    // Finds a step by its position in the job, not by its number, so it still works after a test
    // has renumbered steps. Gives nullptr when index is past the end.
    Step* step(Job* j, int index) {
        UiLink<Step>* c = nullptr;
        int k = 0;
        for (Step* s = j->getFirstStep(c); s; s = j->getNextStep(c), ++k)
            if (k == index) return s;
        return nullptr;
    }

    // What DisplayJobInfo prints for the given jobs.
    std::string listing(const std::vector<Job*>& jobs, int listing_kind, int report,
                        const std::vector<int>& codes = {}) {
        // Stands in for a query to the daemons: the display code receives the query object, the
        // first job and the count, all from the jobs passed in.
        QxqRecordedQuery q(jobs);
        int count = 0, err = 0;
        Job* first = q.getObjs(2, "cm", &count, &err);
        // The capture starts just before the display call, so the returned text holds nothing
        // printed earlier.
        ScopedLogCapture cap(1, 0);
        DisplayJobInfo(&q, first, count, codes.data(), static_cast<int>(codes.size()), listing_kind, report);
        return cap.text();
    }

    // Jobs to release in TearDown; pointers returned by job() and step() are not to be used after
    // that.
    std::vector<Job*> jobs_;
};

// Built from the source directory set at compile time, so the tests find their golden files from
// whatever directory they run in.
inline std::string golden_path(const char* name) {
    return std::string(QX_SOURCE_DIR) + "/tests/commands/golden/qxq/" + name;
}

inline void expect_golden(const char* name, const std::string& text) { qxtest::expect_golden(golden_path(name), text); }

}  // namespace qxqtest
