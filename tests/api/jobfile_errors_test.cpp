// Tests of refused job command files: each bad file gives its messages and no job.
#include "api/JobFile.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

std::string fixtures() {
    return std::string(QX_SOURCE_DIR) + "/tests/api/fixtures/jobfiles";
}

// cwd points at the fixtures, so a case can pass a bare file name and its messages begin with that
// same bare name. Each call builds a new object, so a test may change a limit without touching the
// others.
JobFileOptions options() {
    JobFileOptions o;
    o.user = "alice";
    o.submit_host = "submit.example";
    o.cwd = fixtures().c_str();
    return o;
}

TEST(JobFileErrors, BadFiles) {
    struct Case {
        const char* file;
        // The whole error text, one line per message with its closing newline, so a message too
        // many or out of order fails the case too.
        const char* messages;
    };
    const Case kCases[] = {
        {"unknown_keyword.cmd", "unknown_keyword.cmd:3: colour: unknown keyword\n"},
        {"bad_time.cmd",
         "bad_time.cmd:1: wall_clock_limit: \"1:75:00\" is not a time: use [[hh:]mm:]ss or unlimited\n"},
        {"soft_over_hard.cmd",
         "soft_over_hard.cmd:1: cpu_limit: the soft limit \"1:00:00\" exceeds the hard limit \"10:00\"\n"},
        {"unknown_dependency.cmd",
         "unknown_dependency.cmd:4: dependency: \"frist\" is not the step_name of an earlier step\n"},
        {"later_dependency.cmd",   // the negotiator settles dependencies on earlier steps only
         "later_dependency.cmd:2: dependency: \"second\" is not the step_name of an earlier step\n"},
        {"unreadable_executable.cmd",
         "unreadable_executable.cmd:1: executable: cannot read /nonexistent/bin/solver: No such file or directory\n"},
        {"directory_executable.cmd", "directory_executable.cmd:1: executable: /tmp is not a regular file\n"},
        {"nothing_to_run.cmd",
         "nothing_to_run.cmd:4: queue: nothing to run: the step names no executable and the file holds no shell "
         "commands\n"},
        {"no_queue.cmd", "no_queue.cmd:2: queue: the file has no queue line, so it submits no step\n"},
        {"after_last_queue.cmd",
         "after_last_queue.cmd:3: class: comes after the last queue line, so it belongs to no step\n"},
        {"node_range.cmd", "node_range.cmd:2: node: \"3000000000\" is larger than 2147483647\n"},
        {"task_overflow.cmd",
         "task_overflow.cmd:3: tasks_per_node: the step would have more than 2147483647 tasks\n"},
        {"stated_twice.cmd", "stated_twice.cmd:3: class: is already stated for this step at line 1\n"},
        {"job_name_late.cmd",
         "job_name_late.cmd:2: job_name: applies to the whole job: state it before the first queue line\n"},
        {"serial_with_nodes.cmd", "serial_with_nodes.cmd:2: node: applies only to job_type = parallel\n"},
        {"bad_requirements.cmd",
         "bad_requirements.cmd:1: requirements: syntax error at position 10 in \"(Memory > ) && Arch == "
         "\"x86_64\"\": expected a value, found ')'\n"},
        {"duplicate_step_name.cmd", "duplicate_step_name.cmd:3: step_name: \"Solve\" already names step 0\n"},
        {"torrix_without_size.cmd",
         "torrix_without_size.cmd:1: job_type: a torrix step needs zb_partition, zb_size or zb_shape\n"},
        {"uneven_tasks.cmd", "uneven_tasks.cmd:3: total_tasks: 4 tasks do not divide evenly over 3 nodes\n"},
        {"dangling_continuation.cmd",
         "dangling_continuation.cmd:1: requirements: ends with \\ but no #QX line follows\n"},
        {"missing_equals.cmd", "missing_equals.cmd:1: class: needs \"= value\"\n"},
        {"resources_twice.cmd",   // names compare in any letter case
         "resources_twice.cmd:3: node_resources: the consumable resource \"consumablememory\" is specified by "
         "both the \"resources\" and \"node_resources\" statements\n"},
        {"bad_step_name.cmd",
         "bad_step_name.cmd:1: step_name: \"true\" is a truth value in dependencies and cannot name a step\n"
         "bad_step_name.cmd:3: step_name: \"2nd\" is not a name: use a letter or _ followed by letters, digits "
         "and _\n"},
        {"many_errors.cmd",   // every error of the file, in line order
         "many_errors.cmd:2: blocking: needs total_tasks\n"
         "many_errors.cmd:3: user_priority: \"101\" must be between 0 and 100\n"
         "many_errors.cmd:4: notification: \"sometimes\" is not one of always, error, start, never, complete\n"
         "many_errors.cmd:6: network: protocol mpi is given twice for this step\n"
         "many_errors.cmd:7: output: unknown variable $(cluster): use host, user, jobid, stepid, step_name or "
         "job_name\n"},
        {"missing.cmd", "missing.cmd: cannot read: No such file or directory\n"},
    };
    int fixture_files = 0;
    for (const auto& f : std::filesystem::directory_iterator(fixtures()))
        fixture_files += f.path().extension() == ".cmd";
    // 24 fixture files stand against 25 rows; the extra row is missing.cmd, which must stay absent
    // from the directory. A new .cmd file without a row, or a row without a file, upsets the
    // count. Files in subdirectories are not counted, as directory_iterator does not descend.
    EXPECT_EQ(fixture_files + 1, static_cast<int>(std::size(kCases)));   // every fixture has its case
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.file);
        JobFileResult r = parse_job_file(c.file, options());
        EXPECT_FALSE(r.ok());
        EXPECT_STREQ(r.error_text().c_str(), c.messages);
    }
}

TEST(JobFileErrors, Bounds) {
    JobFileOptions o = options();
    o.max_steps = 3;
    std::string too_many = "echo hi\n#QX queue\n#QX queue\n#QX queue\n#QX queue\n#QX queue\n";
    EXPECT_STREQ(parse_job_text("t.cmd", too_many, o).error_text().c_str(),
                 "t.cmd:5: queue: a job has at most 3 steps\n");

    // The length is given because a plain literal would end at the NUL: 10 bytes for the queue
    // line, 5 for echo and its blank, the NUL, and 3 for hi and the newline make 19.
    std::string nul("#QX queue\necho \0hi\n", 19);
    EXPECT_STREQ(parse_job_text("t.cmd", nul, o).error_text().c_str(),
                 "t.cmd: holds a NUL byte: it is not a job command file\n");

    // 8388609 bytes, one more than the limit. The size message stands alone, without the missing
    // queue line being reported as well.
    std::string huge(8 * 1024 * 1024 + 1, '#');
    EXPECT_STREQ(parse_job_text("t.cmd", huge, o).error_text().c_str(), "t.cmd: is larger than 8 MB\n");

    // A file full of mistakes reports the first 50 and counts the rest.
    std::string bad = "echo hi\n";
    for (int i = 0; i < 60; ++i) bad += "#QX colour = red\n";
    bad += "#QX queue\n";
    JobFileResult r = parse_job_text("t.cmd", bad, o);
    ASSERT_EQ(r.errors.size(), 51u);
    EXPECT_STREQ(r.errors[49].text().c_str(), "t.cmd:51: colour: unknown keyword");
    EXPECT_STREQ(r.errors[50].text().c_str(), "t.cmd: 10 more errors are not shown");

    // Empty text has no last line, so this message goes without a number, unlike the one for
    // no_queue.cmd.
    EXPECT_STREQ(parse_job_text("t.cmd", "", o).error_text().c_str(),
                 "t.cmd: queue: the file has no queue line, so it submits no step\n");
    EXPECT_STREQ(parse_job_file(".", o).error_text().c_str(), ".: cannot read: Is a directory\n");
    EXPECT_STREQ(parse_job_file("", o).error_text().c_str(), ": no job command file is named\n");
}

TEST(JobFileErrors, StagingStatements) {
    struct Case {
        const char* name;
        const char* body;
        // An empty string means the text must be accepted; the check of ok() below reads its first
        // character.
        const char* messages;
    };
    // /bin/sh serves as a regular file that can be read, and /tmp as a directory, so both must
    // exist on the machine. In the case of the later step named dstg_in, the staging script has
    // already put a step of that name in front as step 0, so the clash is reported though the file
    // states the name once. Whole-job statements are refused after the first queue line even when
    // another step follows.
    const Case kCases[] = {
        {"an unreadable script", "#QX dstg_in_script = /nonexistent/in.sh\n#QX queue\n",
         "t.cmd:1: dstg_in_script: cannot read /nonexistent/in.sh: No such file or directory\n"},
        {"a directory", "#QX dstg_out_script = /tmp\n#QX queue\n",
         "t.cmd:1: dstg_out_script: /tmp is not a regular file\n"},
        {"stated with a later step", "#QX queue\n#QX dstg_in_script = /bin/sh\n#QX queue\n",
         "t.cmd:2: dstg_in_script: applies to the whole job: state it before the first queue line\n"},
        {"a scale-across job", "#QX cluster_option = scale_across\n#QX dstg_out_script = /bin/sh\n#QX queue\n",
         "t.cmd:2: dstg_out_script: data staging cannot be used in a scale-across job\n"},
        {"a later step named like a staging step",
         "#QX dstg_in_script = /bin/sh\n#QX queue\n#QX step_name = dstg_in\n#QX queue\n",
         "t.cmd:3: step_name: \"dstg_in\" already names step 0\n"},
        {"a staging limit alone stages nothing", "#QX dstg_in_wall_clock_limit = 1:00\n#QX queue\n", ""},
        {"a staging node that is no choice", "#QX dstg_in_script = /bin/sh\n#QX dstg_node = every\n#QX queue\n",
         "t.cmd:2: dstg_node: \"every\" is not one of master, all\n"},
        {"a staging node with a later step", "#QX dstg_in_script = /bin/sh\n#QX queue\n#QX dstg_node = all\n#QX queue\n",
         "t.cmd:3: dstg_node: applies to the whole job: state it before the first queue line\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        JobFileResult r = parse_job_text("t.cmd", std::string(c.body) + "echo hi\n", options());
        EXPECT_STREQ(r.error_text().c_str(), c.messages);
        EXPECT_EQ(r.ok(), c.messages[0] == '\0');
    }
}

TEST(JobFileErrors, ValuesOutOfPlace) {
    // Inherited values that do not fit a later step's job type are left out;
    // stated ones are refused.
    struct Case {
        const char* name;
        const char* body;
        const char* messages;
    };
    const Case kCases[] = {
        {"inherited nodes dropped",
         "#QX job_type = parallel\n#QX node = 2\n#QX queue\n#QX job_type = serial\n#QX queue\n", ""},
        {"inherited torrix values dropped",
         "#QX job_type = torrix\n#QX zb_size = 32\n#QX queue\n#QX job_type = parallel\n#QX queue\n", ""},
        {"torrix value stated", "#QX zb_size = 32\n#QX queue\n",
         "t.cmd:1: zb_size: applies only to job_type = torrix\n"},
        {"two torrix requests", "#QX job_type = torrix\n#QX zb_size = 32\n#QX zb_shape = 1x1x1\n#QX queue\n",
         "t.cmd:3: zb_shape: give only one of zb_partition, zb_size and zb_shape\n"},
        {"geometry with nodes",
         "#QX job_type = parallel\n#QX node = 2\n#QX task_geometry = {(0) (1)}\n#QX queue\n",
         "t.cmd:3: task_geometry: cannot be combined with node, tasks_per_node, total_tasks or blocking\n"},
        {"blocking factor below 1", "#QX job_type = parallel\n#QX total_tasks = 4\n#QX blocking = 0\n#QX queue\n",
         "t.cmd:2: total_tasks: needs a fixed node count (node = N) or blocking\n"
         "t.cmd:3: blocking: \"0\" is not unlimited or a factor of 1 or more\n"},
        {"total without nodes", "#QX job_type = parallel\n#QX total_tasks = 4\n#QX queue\n",
         "t.cmd:2: total_tasks: needs a fixed node count (node = N) or blocking\n"},
        {"total and per node", "#QX job_type = parallel\n#QX node = 2\n#QX total_tasks = 4\n#QX tasks_per_node = 2\n"
                               "#QX queue\n",
         "t.cmd:3: total_tasks: cannot be combined with tasks_per_node\n"},
        {"nodes reversed", "#QX job_type = parallel\n#QX node = 4,2\n#QX queue\n",
         "t.cmd:2: node: the maximum 2 is below the minimum 4\n"},
        {"queue with value", "#QX queue = 2\n", "t.cmd:1: queue: takes no value\n"},
        {"dependency on a numbered step", "#QX queue\n#QX dependency = 0 == 0\n#QX queue\n", ""},
        {"node resources not a list", "#QX node_resources = Scratch 10\n#QX queue\n",
         "t.cmd:1: node_resources: \"Scratch 10\" is not a list of Name(amount)\n"},
        {"staging resources with an unknown unit", "#QX dstg_resources = ConsumableMemory(2 xb)\n#QX queue\n",
         "t.cmd:1: dstg_resources: ConsumableMemory: unknown unit \"xb\" (kb, mb, gb or tb)\n"},
        {"node resources naming one twice", "#QX node_resources = Scratch(1) scratch(2)\n#QX queue\n",
         "t.cmd:1: node_resources: scratch is named twice\n"},
        {"a later resources statement is blamed",
         "#QX node_resources = Scratch(1)\n#QX resources = Scratch(2)\n#QX queue\n",
         "t.cmd:2: resources: the consumable resource \"Scratch\" is specified by both the \"resources\" and "
         "\"node_resources\" statements\n"},
        {"staging resources may name what the nodes name",
         "#QX dstg_resources = Scratch(1)\n#QX node_resources = Scratch(2)\n#QX queue\n", ""},
        {"stated against inherited",
         "#QX resources = Scratch(1)\n#QX queue\n#QX node_resources = Scratch(2)\n#QX queue\n",
         "t.cmd:3: node_resources: the consumable resource \"Scratch\" is specified by both the \"resources\" and "
         "\"node_resources\" statements\n"},
        {"inherited together: reported once",
         "#QX resources = Scratch(1)\n#QX node_resources = Scratch(2)\n#QX queue\n#QX queue\n",
         "t.cmd:2: node_resources: the consumable resource \"Scratch\" is specified by both the \"resources\" and "
         "\"node_resources\" statements\n"},
        {"an empty node statement drops the inherited one",
         "#QX node_resources = Scratch(2)\n#QX queue\n#QX node_resources =\n#QX resources = Scratch(1)\n"
         "#QX queue\n",
         ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // None of these steps names an executable, so the appended command is what lets the cases
        // with empty messages pass.
        JobFileResult r = parse_job_text("t.cmd", std::string(c.body) + "echo hi\n", options());
        EXPECT_STREQ(r.error_text().c_str(), c.messages);
        // Ties ok() to the messages both ways: a text is accepted exactly when no message is
        // expected.
        EXPECT_EQ(r.ok(), c.messages[0] == '\0');
    }
}

}  // namespace
