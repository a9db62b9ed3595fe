// qxckpt: checkpoint one running job step, and by default wait for the outcome.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api/CatalogMessage.h"
#include "api/CommandGlobals.h"
#include "api/QxCkpt.h"
#include "api/QxRequest.h"
#include "job/cluster/QxCluster.h"
#include "support/CommandFrame.h"

namespace {

constexpr CatalogMessage kUsage{6, 23, "Usage: qxckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n"};
constexpr CatalogMessage kHelp{6, 24,
    "Usage: qxckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n\n"
    "  -?         Provides a short usage message.\n"
    "  -H         Provides extended help information.\n"
    "  -v         Outputs the name of the command, release number, service level,\n"
    "\t        service level date, and operating system used to build the command.\n"
    "  -k         Specifies that the job step is to be terminated after a successful\n"
    "\t        checkpoint.\n"
    "  -u         Specifies that the job step is to be placed on user hold after a\n"
    "\t        successful checkpoint.\n"
    "  -r         Specifies that the command is to return without waiting for the\n"
    "\t        checkpoint to complete; no success or failure information is available.\n"
    "  -q         Specifies quiet mode: print no messages other than error messages.\n"
    "  jobstep    The job step to checkpoint, host.jobid.stepid (host defaults to\n"
    "\t        the local machine; jobid and stepid are required).\n"};
constexpr CatalogMessage kNoMemory{1, 9, "%1$s: 2512-010 Unable to allocate memory.\n"};
// The option just met comes first and the earlier one second: -u after -k names -u, then -k.
constexpr CatalogMessage kNotCompatible{1, 30, "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n"};
constexpr CatalogMessage kNoConfig{1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n"};
constexpr CatalogMessage kScaleAcrossMain{
    1, 164, "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this command.\n"};
constexpr CatalogMessage kWillWait{
    6, 26, "%1$s: The %2$s command will wait for the results of the checkpoint operation on job step %3$s before returning.\n"};
constexpr CatalogMessage kWillNotWait{
    6, 25, "%1$s: The %2$s command will not wait for the checkpoint of job step %3$s to complete before returning.\n"};
constexpr CatalogMessage kDone{6, 28, "%1$s: Checkpoint of job step %2$s completed successfully.\n"};
constexpr CatalogMessage kFailed{6, 31, "%1$s: 2512-754 Checkpoint FAILED for job step %2$s, with the following error:\n%3$s\n"};
constexpr CatalogMessage kNoStatus{6, 29, "Checkpoint of job step %2$s completed. No status information is available.\n"};
constexpr CatalogMessage kSent{6, 27, "%1$s: Sending request for checkpoint of job step %2$s to the schedd machine.\n"};
constexpr CatalogMessage kNotStarted{
    6, 19, "%1$s: 2512-844 Initialization of checkpoint for job step %2$s has been unsuccessful. \n %3$s \n"};

void usage() { print_msg(kUsage); }
void extended_usage() { print_msg(kHelp); }

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxckpt", CommandFrame::kNullPrinter);
    frame.check_arguments(argc, argv, -1);
    // The zeroed memory matters: ckpt_type stays 0 unless -k or -u is given, and a null result[0]
    // is read after the call as no error text.
    auto* record = static_cast<QX_CKPT_RECORD*>(std::calloc(1, sizeof(QX_CKPT_RECORD)));
    char** result = static_cast<char**>(std::calloc(10, sizeof(char*)));
    if (record == nullptr || result == nullptr) {
        print_msg(kNoMemory, MyName);
        frame.finish(-1);
    }
    record->version = QX_API_VERSION;
    // Waiting is the default and -r clears it. The field later chooses both the announcement
    // before the call and the way the return code is judged after it.
    record->wait = 1;
    record->kind_word = 2;
    record->result = result;
    // Runs before getopt, which returns a question mark both for -? and for an unknown letter.
    // Anything that reaches the default case below finishes with -1.
    frame.scan_for_query(argc, argv, usage);
    bool quiet = false, kill = false, hold = false;
    // Silences getopt's own message, because the default case prints the usage text.
    opterr = 0;
    for (int c; (c = ::getopt(argc, argv, "kurvq?H")) != -1;) {
        switch (c) {
        case 'k':
            // -k and -u write different values to the same field, so whichever comes second is
            // refused. Repeating one of them does no harm.
            if (hold) {
                print_msg(kNotCompatible, MyName, "-k", "-u");
                usage();
                frame.finish(-1);
            }
            kill = true;
            record->ckpt_type = 1;
            break;
        case 'u':
            if (kill) {
                print_msg(kNotCompatible, MyName, "-u", "-k");
                usage();
                frame.finish(-1);
            }
            hold = true;
            record->ckpt_type = 2;
            break;
        case 'r': record->wait = 0; break;
        case 'q': quiet = true; break;
        // Neither this case nor the next has a break. They depend on finish ending the process;
        // otherwise -v would run on into the help text.
        case 'v': frame.print_version(); frame.finish(0);
        case 'H': extended_usage(); frame.finish(0);
        default: usage(); frame.finish(-1);
        }
    }
    // Exactly one word must remain after the options: the job step.
    if (argc - optind != 1) {
        usage();
        frame.finish(-1);
    }
    record->step_name = ::strdup(argv[optind]);
    // Points at the record's own string rather than a copy, so step_name has to live until the
    // last message is printed.
    const char* step = record->step_name;
    ApiProcess* p = frame.create_process();
    if (p == nullptr || p->theConfig() == nullptr) {
        print_msg(kNoConfig, MyName);
        frame.finish(-1);
    }
    // A missing cluster object does not stop the command. A main scale-across cluster does, with
    // status 0 and before a checkpoint is requested.
    if (QxCluster* cluster = QxCluster::thisCluster(); cluster != nullptr && cluster->isScaleAcrossMain()) {
        print_msg(kScaleAcrossMain, MyName);
        frame.finish(0);
    }
    frame.startup_check(-1);
    // The keyword is tested before the command announces or requests anything.
    if (!p->theConfig()->get_bool("CALVEX_ENABLEMENT")) {
        print_msg(CatalogMessage{0, 0,
                                 "This command is not available since the value of the CALVEX_ENABLEMENT "
                                 "configuration keyword is FALSE.\n"});
        frame.finish(-1);
    }
    if (!quiet) print_msg(record->wait ? kWillWait : kWillNotWait, MyName, MyName, step);
    const int rc = qx_ckpt(record);
    ::setenv("QX_CLUSTER_LIST", "", 1);
    // error points into the result array, or at an empty string so that the failure messages have
    // something to print.
    const char* error = result[0] ? result[0] : "";
    int status;
    if (record->wait) {
        // When waiting, both values count. rc 0 with outcome 0 is success; rc 1 means no status is
        // known and gives 1; the rest, such as rc 0 with outcome 5, is a failure and gives -1. -q
        // hides the first two messages but not the failure.
        if (rc == 0 && record->outcome == 0) {
            if (!quiet) print_msg(kDone, MyName, step);
            status = 0;
        } else if (rc == 1) {
            if (!quiet) print_msg(kNoStatus, MyName, step);
            status = 1;
        } else {
            print_msg(kFailed, MyName, step, error);
            status = -1;
        }
    } else if (rc == 0) {
        // Without waiting, rc 0 says no more than that the request was sent, so outcome is not
        // consulted.
        if (!quiet) print_msg(kSent, MyName, step);
        status = 0;
    } else {
        print_msg(kNotStarted, MyName, step, error);
        status = -1;
    }
    // Freed after the messages, because error and step may still point at these strings. The inner
    // strings go before the array and the record that hold them.
    std::free(result[0]);
    std::free(result);
    std::free(record->step_name);
    std::free(record);
    frame.finish(status);
}
