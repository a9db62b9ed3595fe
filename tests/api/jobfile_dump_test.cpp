// Tests of the job dump: a sample's dump against its golden file, and the listing's edge cases.
//
// To regenerate the golden file after a deliberate change, run the test with
// QX_REGEN_GOLDEN=1 in the environment and review the difference like code.
#include "support/Golden.h"
#include "api/JobDump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <sstream>

#include "api/JobFile.h"

namespace {

std::string source_dir() { return QX_SOURCE_DIR; }

// Addresses differ from run to run, and so does the checkout's place.
std::string stable(std::string text) {
    auto hex = [&](size_t i) { return i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || (text[i] >= 'a' && text[i] <= 'f')); };
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "0x") == 0 && hex(i + 2)) {
            out += "ADDR";
            for (i += 2; hex(i);) ++i;
        } else {
            out += text[i++];
        }
    }
    text = out;
    for (size_t at; (at = text.find(source_dir())) != std::string::npos;) text.replace(at, source_dir().size(), "$SRC");
    return text;
}

std::string dump(Job* j) {
    std::ostringstream out;
    JobDump(out).print_job(j);
    return out.str();
}

class JobDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(JobDumpTest, SerialSampleMatchesGolden) {
    JobFileOptions o;
    o.user = "alice";
    o.uid = 1000;
    o.group = "staff";
    o.gid = 100;
    o.submit_host = "submit.example";
    o.cwd = "/home/alice";
    o.environment = {"HOME=/home/alice", "PATH=/usr/bin:/bin"};
    std::string sample = source_dir() + "/samples/jobs/serial.cmd";
    JobFileResult r = parse_job_file(sample.c_str(), o);
    ASSERT_TRUE(r.ok()) << r.error_text().c_str();
    std::string got = stable(dump(r.job.get()));

    qxtest::expect_golden(source_dir() + "/tests/api/golden/serial.dump", got);
}

// A job of two steps and one environment: the second step's environment
// line is a null address, its envref has no texts, the first step has no
// flags and no adapters.
Job* two_step_job() {
    Job* j = Job::allocate();
    j->credential = new Credential;
    j->environments.insert(Vector<string>(0, 5));
    for (int i = 0; i < 2; ++i) {
        Step* s = Step::allocate();
        s->number = i;
        s->nodes.append(new Node);
        s->nodes.at(0)->tasks.append(new Task);
        j->addStep(s);
    }
    return j;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

int count(const std::vector<std::string>& lines, const std::string& l) {
    int n = 0;
    for (const std::string& x : lines) n += x == l;
    return n;
}

TEST_F(JobDumpTest, RecordsInOrder) {
    Ref<Job> j(two_step_job(), "test");
    Step* second = j->stepList()->steps.at(1);
    second->mode = Step::TORRIX;
    second->flags = Step::USER_HOLD | Step::IMMEDIATE | Step::UNRESOLVED_DEPENDENCY;
    second->adapter_reqs.append(new AdapterReq);
    second->adapter_reqs.at(0)->subsystem = AdapterReq::US;
    std::vector<std::string> l = lines_of(stable(dump(j.get())));

    // The environment record: one line per step, null past the job's vector.
    auto env = std::find(l.begin(), l.end(), "---------- print_environment ---------");
    ASSERT_NE(env, l.end());
    EXPECT_EQ(env[1], "Job::Environment          :ADDR");
    EXPECT_EQ(env[2], "Job::Environment          :0");
    EXPECT_EQ(env[3], "---------- print_environment ---------");
    EXPECT_EQ(count(l, "StepList::jobstep         :ADDR"), 2);
    EXPECT_EQ(count(l, "Job::stepCount            :2"), 1);

    // The first step has no flags: its flag section is two empty lines.
    auto sharing = std::find(l.begin(), l.end(), "Step::isSliceNotShared    :FALSE");
    ASSERT_NE(sharing, l.end());
    EXPECT_EQ(sharing[1], "");
    EXPECT_EQ(sharing[2], "");
    EXPECT_EQ(sharing[3], "---------- print_stepvars   ----------");
    // The second: the named flags in their order, the others not shown.
    auto second_sharing = std::find(sharing + 1, l.end(), "Step::isSliceNotShared    :FALSE");
    ASSERT_NE(second_sharing, l.end());
    EXPECT_EQ(second_sharing[2], "Step::flags()             :USER_HOLD");
    EXPECT_EQ(second_sharing[3], "Step::flags()             :IMMEDIATE");
    EXPECT_EQ(second_sharing[4], "");
    EXPECT_EQ(second_sharing[5], "---------- print_adapter    ----------");
    EXPECT_EQ(count(l, "AdapterReq::isUS          :TRUE"), 1);   // four letters, no blank

    // Only the Torrix step's Torrix line says TRUE.
    EXPECT_EQ(count(l, "Step::mode                :TORRIX"), 1);
    EXPECT_EQ(count(l, "Step::isTorrix            :TRUE "), 1);
    EXPECT_EQ(count(l, "Step::isSerial            :TRUE "), 1);

    // No environment texts: a null vector and no EnvRef:: lines.
    EXPECT_EQ(count(l, "EnvRef::Vector<string>    :0"), 2);
    for (const std::string& x : l) {
        if (x.rfind("EnvRef::", 0) == 0) {
            EXPECT_EQ(x, "EnvRef::Vector<string>    :0");
        }
    }

    // Time lines end with ctime's newline and nothing more.
    auto queued = std::find(l.begin(), l.end(), "Job::queued               :Thu Jan  1 00:00:00 1970");
    ASSERT_NE(queued, l.end());
    EXPECT_EQ(queued[1], "Job::completed            :Thu Jan  1 00:00:00 1970");
}

TEST_F(JobDumpTest, CodesAndLimits) {
    Ref<Job> j(two_step_job(), "test");
    Step* s = j->stepList()->steps.at(0);
    s->mode = 9;
    s->node_usage = -1;
    StepVars& v = *s->stepVars();
    v.checkpoint = 6;
    v.hold = 3;
    v.notification = 5;
    v.ckpt_exec_dir_src = 1;
    v.blocking_kind = 2;
    v.blocking_factor = 4;
    v.machine_order = 1;
    v.flags |= SV_RESTART | SV_RESTART_ON_SAME_NODES;
    v.data_limit.hard = int64_t(8) << 30;   // 8 GB: beyond 32 bits
    v.data_limit.soft = int64_t(1) << 30;
    v.nofile_limit.hard = -int64_t(1) << 40;
    v.nofile_limit.soft = 100;
    s->nodes.at(0)->tasks.at(0)->parallel_type = 3;
    std::vector<std::string> l = lines_of(dump(j.get()));
    const char* const kWanted[] = {
        "Step::mode                :UNKNOWN(9)",
        "Step::sharing             :UNKNOWN(-1)",
        "Step::isSerial            :FALSE",
        "StepVars::checkpoint      :UNKNOWN(6)",
        "StepVars::hold            :USERSYS_HOLD",
        "StepVars::notification    :NOTIFY_REF",
        "StepVars::ckptExecDirSrc  :FROM_CONFIG",
        "StepVars::blocking        :4",
        "StepVars::machine_order   :CPUS ",
        "StepVars::restart         :YES",
        "StepVars::restart_on_same_nodes:TRUE ",
        "StepVars::dataLimit       : S = 1073741824  H = 2147483647",
        "StepVars::nofileLimit     : S = 100  H = -2147483648",
        "Task::parallelType        :UNKNOWN(3)",
    };
    for (const char* w : kWanted) {
        SCOPED_TRACE(w);
        EXPECT_EQ(count(l, w), 1);
    }
}

TEST_F(JobDumpTest, NullRecords) {
    std::ostringstream out;
    JobDump d(out);
    EXPECT_EQ(d.print_job(nullptr), 0);
    EXPECT_EQ(d.print_credential(nullptr), 0);
    EXPECT_EQ(d.print_step(nullptr), 0);
    EXPECT_EQ(out.str(),
              "---------- print_job        ----------\n"
              "Job::                     :0\n"
              "---------- print_job        ----------\n"
              "---------- print_credential ----------\n"
              "Credential::              :0\n"
              "---------- print_credential ----------\n"
              "---------- print_step       ----------\n"
              "Step::                    :0\n"
              "---------- print_step       ----------\n");
}

}  // namespace
