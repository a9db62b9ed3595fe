// qxpreempt: preempt running job steps by a method, or resume steps preempted by suspension.
#include <string>

#include "api/CatalogMessage.h"
#include "api/CommandGlobals.h"
#include "api/QxGetOpt.h"
#include "api/QxPreempt.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "job/cluster/QxCluster.h"
#include "job/model/ModelFactory.h"
#include "support/CommandFrame.h"

namespace {

constexpr CatalogMessage kUsage{39, 2,
                                "Usage: qxpreempt -? | -H | -v | [-q] [-r | -m method]\n"
                                "        { [-u userlist] [-h hostlist] | [joblist] }\n"};
constexpr CatalogMessage kHelp{
    39, 3,
    "Usage: qxpreempt -? | -H | -v | [-q] [-r | -m method]\n"
    "        { [-u userlist] [-h hostlist] | [joblist] }\n\n"
    " -?  Provides a short usage message.\n\n"
    " -H  Provides extended help information.\n\n"
    " -v  Outputs the name of the command, release number, service level,\n"
    "     service level date, and lowest level of the operating system to\n     run this release.\n\n"
    " -q  Specifies quiet mode: print no messages other than error messages.\n\n"
    " -r  Resumes the named preempted job steps. Valid only for job steps\n"
    "     preempted with the suspend method.\n\n"
    " -m method\n\n     Names the preempt method:\n"
    "        su - suspend (default)\n        vc - vacate\n        rm - remove\n"
    "        sh - system hold\n        uh - user hold\n\n"
    " -u userlist\n\n     Selects the jobs of these users on the machines named by -h, or\n"
    "     alone those monitored by the local machine.\n\n"
    " -h hostlist\n\n     Selects all jobs monitored on these machines, further selected by -u.\n\n"
    " joblist\n\n     Jobs named host.jobid.stepid: host defaults to the local machine,\n"
    "     jobid is required, stepid defaults to all steps of the job.\n\n"
    "     With -h all jobs submitted by the user are preempted or resumed unless\n"
    "     -u is also given.\n\n"};
constexpr CatalogMessage kScaleAcross{
    1, 164, "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this command.\n"};

char kProgram[] = "qxpreempt";

void usage() { print_msg(kUsage); }
void extended_usage() { print_msg(kHelp); }

[[noreturn]] void usage_exit(CommandFrame& f) {
    usage();
    f.finish(-1);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame(kProgram);
    frame.check_arguments(argc, argv, -1);
    frame.early_options(argc, argv, usage, extended_usage, 1);
    register_model_allocators();
    frame.create_process();
    if (!frame.have_config()) frame.finish(-1);
    if (QxCluster* c = QxCluster::thisCluster(); c && c->isScaleAcrossMain()) {
        print_msg(kScaleAcross, MyName);
        frame.finish(-1);
    }

    bool quiet = false;
    int counted = 0;
    QX_PREEMPT_RECORD record{0, -1, nullptr, nullptr, nullptr};
    QxGetOpt opts(argc, argv, "qrm:h^u^");
    for (int letter = 0; opts.next(&letter) != -1;) {
        switch (letter) {
        case 'q': quiet = true; break;
        case 'r':
            ++counted;
            record.type = 1;
            break;
        case 'm': {
            ++counted;
            const int m = preemptMethodEnum(opts.value());
            if (m < 0) usage_exit(frame);
            record.method = m;
            break;
        }
        case 'h':
        case 'u': {
            ++counted;
            char** list = opts.listsize() > 0 ? opts.list() : nullptr;
            if (list == nullptr) usage_exit(frame);
            char**& into = letter == 'h' ? record.host_list : record.user_list;
            if (into) QxGetOpt::freelist(&into);
            into = list;
            break;
        }
        case '@': {
            ++counted;
            char** list = opts.list();
            if (list == nullptr) usage_exit(frame);
            if (record.job_list) QxGetOpt::freelist(&record.job_list);
            record.job_list = list;
            break;
        }
        default: usage_exit(frame);
        }
    }
    if (counted == 0) usage_exit(frame);

    QX_PREEMPT_RECORD* records[] = {&record, nullptr};
    QxError* error = nullptr;
    const int rc = qx_preempt_jobs(QX_API_VERSION, &error, records);
    if (rc == 0) {
        CommandFrame::request_sent(quiet);
    } else if (rc == kPreemptedInPart) {
        // Sent and carried out for the others: what it could not do follows.
        CommandFrame::request_sent(quiet);
        qx_error(&error, 1);
    } else {
        qx_error(&error, 1);
        if (!quiet) CommandFrame::request_not_sent();
    }
    for (char** l : {record.user_list, record.host_list, record.job_list})
        if (l) QxGetOpt::freelist(&l);
    frame.finish(rc);
}
