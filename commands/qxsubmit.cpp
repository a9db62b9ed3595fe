// qxsubmit: submit one job command file (or standard input) to this machine's schedd.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/CommandFrame.h"
#include "support/SubmitWaitMessages.h"
#include "api/CatalogMessage.h"
#include "api/JobDump.h"
#include "api/JobFileSubmit.h"
#include "api/QxError.h"
#include "api/StepNotice.h"
#include "api/ApiProcess.h"
#include "job/step/Job.h"
#include "job/step/JobStep.h"

namespace {

const char* const kName = "qxsubmit";

#define QX_IND "\t        "
constexpr CatalogMessage kUsage{
    2, 19, "%1$s: Usage: qxsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n"};
constexpr CatalogMessage kHelp{
    2, 144,
    "%1$s: Usage: qxsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n"
    "\n" QX_IND "Options:\n"
    "\n" QX_IND "-H  Provides extended help information.\n"
    "\n" QX_IND "-?  Provides a short usage message.\n"
    "\n" QX_IND "-v  Outputs the name of the command, release number, service level,\n"
    QX_IND "service level date, and operating system used to build the command.\n"
    "\n" QX_IND "-q  Specifies quiet mode: print no messages other than error messages.\n"
    "\n" QX_IND "-S  Specifies that the job is a scale-across job and should be scheduled to \n"
    QX_IND "run on a set of resources from multiple clusters.\n"
    "\n" QX_IND "-s  Specifies that the qxsubmit command will not exit until all steps of the \n"
    QX_IND "job have completed.\n"
    "\n" QX_IND "-X  Specifies a blank-delimited list of cluster names or \n"
    QX_IND "the reserved word, any.\n"
    QX_IND "where:\n"
    QX_IND "- a single cluster name indicates that the job is \n"
    QX_IND "to be submitted to that cluster.\n"
    QX_IND "- a list of multiple cluster names indicates that the\n"
    QX_IND "job is be submitted to one of the clusters specified\n"
    QX_IND "with the installation exit CLUSTER_METRIC\n"
    QX_IND "choosing from the list.\n"
    QX_IND "- the reserved word, any, indicates that the job\n"
    QX_IND "is to be submitted to any cluster defined by the\n"
    QX_IND "installation exit CLUSTER_METRIC.\n"
    "\n" QX_IND "cmdfile\n"
    QX_IND "Is the name of the job command file containing Quorix commands.\n"
    "\n" QX_IND "-   Specifies that Quorix commands that would normally be in the\n"
    QX_IND "job command file are read from stdin. When entry is complete, press\n"
    QX_IND "Ctrl-D to end the input.\n"
    "\n" QX_IND "qxsubmit submits a job to Quorix to be dispatched based upon job\n"
    QX_IND "requirements in the job command file.\n"
    "\n" QX_IND "You can submit both Quorix jobs and NQS jobs. To submit NQS jobs,\n"
    QX_IND "the job command file must contain the shell script to be submitted to\n"
    QX_IND "the NQS node.\n"
    "\n"};
#undef QX_IND
constexpr CatalogMessage kStdinWritten{2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n"};
constexpr CatalogMessage kCannotSetEnv{2, 232, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n"};
constexpr CatalogMessage kNotSubmitted{2, 20, "%1$s: 2512-051 This job has not been submitted to Quorix.\n"};
constexpr CatalogMessage kSubmittedOne{2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n"};
constexpr CatalogMessage kSubmittedMany{
    2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been submitted.\n"};
// The step-notify program that the submission names; the schedd sends the
// notices itself (docs/daemons.md), so the path is only a mark.
const char* const kNotifyProgram = "/opt/zepqx/Quorx/scheduler/full/bin/qxstepnotify";

CommandFrame* frame = nullptr;

void usage() { print_msg(kUsage, kName); }
[[noreturn]] void usage_exit(int status) {
    frame->use_stderr();
    usage();
    frame->finish(status);
}

// Sets NAME=value; setenv copies both, so nothing is kept for the process's life.
bool export_env(const std::string& text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    return ::setenv(text.substr(0, eq).c_str(), text.c_str() + eq + 1, 1) == 0;
}

bool is_stdin_word(const char* w) { return w[1] == '\0' || w[1] == ' ' || w[1] == '\n'; }

}  // namespace

int main(int argc, char** argv) {
    CommandFrame f(kName, CommandFrame::kStderrPrinter);
    frame = &f;
    f.use_stderr();

    // Answered wherever they stand; the word after "-p" is passed over.
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (std::strcmp(w, "-p") == 0) {
            ++i;
            continue;
        }
        if (std::strncmp(w, "-v", 2) == 0) {
            f.use_stdout();
            f.print_version();
            f.finish(0);
        }
        if (std::strncmp(w, "-H", 2) == 0) {
            print_msg(kHelp, kName);
            f.finish(0);
        }
        if (std::strncmp(w, "-?", 2) == 0) {
            usage();
            f.finish(0);
        }
    }
    if (argc - 1 > 9) usage_exit(1);
    // Values inherited from the caller never reach the submission.
    export_env("QX_CLUSTER_LIST=");
    export_env("QX_CLUSTER_OPTION=");
    if (argc < 2) usage_exit(1);

    bool quiet = false, from_stdin = false, dump = false, scale = false, wait_steps = false, x_seen = false;
    const char* cmdfile = nullptr;
    std::string cluster_list = "QX_CLUSTER_LIST=";
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        if (w[0] != '-') {
            if (cmdfile) usage_exit(1);
            cmdfile = w;
            continue;
        }
        if (is_stdin_word(w)) {
            from_stdin = true;
            continue;
        }
        switch (w[1]) {
        case 'q': quiet = true; continue;
        case 's': wait_steps = true; continue;
        case 'S': scale = true; continue;
        case 'P': dump = true; continue;
        case 'X': break;
        default: usage_exit(1);
        }
        // -X takes the rest of the command line.
        if (cmdfile) usage_exit(1);
        x_seen = true;
        if (i + 1 >= argc) usage_exit(0);
        int k = i + 1;
        if (argv[k][0] == '-' || k == argc - 1) break;
        int names = 0;
        const char* last_name = nullptr;
        for (;;) {
            cluster_list += argv[k];
            cluster_list += ' ';
            ++names;
            last_name = argv[k];
            const char* next = argv[k + 1];
            if (next[0] != '-') {
                if (k + 1 == argc - 1) {
                    cmdfile = next;
                    break;
                }
                ++k;
                continue;
            }
            if (is_stdin_word(next)) {
                from_stdin = true;
            } else if (next[1] == 'q' || next[1] == 'P') {
                if (next[1] == 'q') quiet = true;
                else dump = true;
                // A list ended by an option: its last name is the command file.
                if (names >= 2) cmdfile = last_name;
            } else {
                usage_exit(1);
            }
            break;
        }
        break;
    }
    if (cmdfile == nullptr && !from_stdin) usage_exit(1);

    int result = 0;
    char* stdin_path = nullptr;
    if (from_stdin) {
        stdin_path = write_stdin();
        if (stdin_path == nullptr) f.finish(-1);
        cmdfile = stdin_path;
        if (!quiet) print_msg(kStdinWritten, kName, stdin_path);
    }
    if (x_seen && !export_env(cluster_list)) {
        print_msg(kCannotSetEnv, kName, "QX_CLUSTER_LIST");
        result = -1;
    }
    if (result == 0 && scale && !export_env("QX_CLUSTER_OPTION=scale_across")) {
        print_msg(kCannotSetEnv, kName, "QX_CLUSTER_OPTION");
        result = -1;
    }
    // The listener listens before the job exists, so that no notice is lost.
    std::unique_ptr<StepNoticeListener> listener;
    if (result == 0 && wait_steps) {
        ApiProcess* p = ApiProcess::theApiProcess ? ApiProcess::theApiProcess : ApiProcess::create(1);
        DaemonSettings settings;
        if (p && p->theConfig()) settings = DaemonSettings::from_config(*p->theConfig());
        listener = std::make_unique<StepNoticeListener>(settings);
        if (!listener->ok() || listener->address().empty()) {
            print_msg(submitmsg::NoListenSocket, "", kName);
            result = -1;
        }
    }

    JobManagement* management = nullptr;
    Job* job = nullptr;
    QxError* error = nullptr;
    if (result != -1) {
        const bool notify = listener != nullptr;
        result = qx_submit_xtnd(cmdfile, &management, &job, notify ? kNotifyProgram : nullptr,
                                notify ? listener->address().c_str() : nullptr, 10, nullptr, &error, 1);
    }

    f.use_stderr();
    if (error) {
        // What comes with a submitted job is information; with a refused one, the reason.
        if (result == 0) {
            if (!quiet) {
                f.use_stdout();
                error->explain(1);
                f.use_stderr();
            }
        } else {
            error->explain(1);
        }
        delete error;
    }
    if (result != 0) {
        print_msg(kNotSubmitted, kName);
    } else if (job) {
        if (dump) print_job(job);
        StepList* steps = job->stepList();
        int count = steps ? steps->size() : 0;
        if (!quiet) {
            f.use_stdout();
            if (count == 1)
                print_msg(kSubmittedOne, kName, job->schedd_host.c_str(), job->number);
            else
                print_msg(kSubmittedMany, kName, job->schedd_host.c_str(), job->number, count);
        }
    }
    int awaited = 0;
    if (result == 0 && job) awaited = job->stepList() ? job->stepList()->size() : 0;
    std::string job_id = job ? job->id.c_str() : "";
    delete management;
    if (stdin_path) {
        rm_temp_file(stdin_path);
        std::free(stdin_path);
    }
    if (listener && result != -1) {
        listener->expect_job(job_id);
        while (static_cast<int>(listener->counted().size()) < awaited) {
            int verdict = listener->acceptOne(-1);
            if (verdict == -1 || verdict == StepNoticeListener::RECEIVE_FAILED) {
                print_msg(submitmsg::NoticeReceiveFailed, kName);
                result = -1;
                break;
            }
        }
        // Every step reported: the command ends as the job did.
        if (result == 0) result = listener->job_status();
    }
    listener.reset();
    f.finish(result);
}
