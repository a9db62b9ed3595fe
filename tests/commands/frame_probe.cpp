// A small command on the command frame, run by the frame tests: options -q,
// -X <cluster> and job-step operands.
#include <cstdio>
#include <cstdlib>

#include "api/QxGetOpt.h"
#include "support/ArgLists.h"
#include "support/ClusterList.h"
#include "support/CommandFrame.h"
#include "support/SupportMessages.h"
#include "support/UsageText.h"

namespace {

// "Usage: qxprobe { -? | -H | -v | [ -q ] jobsteplist }"
void usage() {
    // The pieces are printed in exactly this order to make one line, so an option added to the
    // command needs its pieces here.
    for (const CatalogMessage* m :
         {&cmdmsg::UsageHead, &cmdmsg::UsageBraceOpen, &cmdmsg::UsageQuery, &cmdmsg::UsageOr, &cmdmsg::UsageH,
          &cmdmsg::UsageOr, &cmdmsg::UsageV, &cmdmsg::UsageOr, &cmdmsg::UsageOpen, &cmdmsg::UsageQ,
          &cmdmsg::UsageClose, &cmdmsg::UsageJobsteplist, &cmdmsg::UsageBraceClose})
        usage_piece(*m);
    usage_end();
}

void extended_usage() {
    usage();
    extended_usage_common(true);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxprobe");
    // Comes before the early options, so a non-ASCII word is refused even when -? is also given.
    frame.check_arguments(argc, argv);
    // Comes before the process object and the configuration, so help and version output carry no
    // configuration message.
    frame.early_options(argc, argv, usage, extended_usage);
    frame.create_process(true);
    (void)frame.have_config();   // this command goes on without one
    frame.startup_check();
    frame.copy_host_name();

    QxGetOpt opt(argc, argv, "qX:");
    bool quiet = false;
    const char* cluster = nullptr;
    int letter;
    while (opt.next(&letter) != -1) {
        switch (letter) {
        case 'q':
            quiet = true;
            break;
        case 'X':
            // Each -X overwrites the last one, and nothing is routed until the whole command line
            // has been read.
            cluster = single_remote_cluster(opt, usage);
            break;
        // Operands arrive under the letter '@', and opt.list() hands over the words as an array
        // that must be given back with freelist.
        case '@': {
            char** words = opt.list();
            // A second pointer, because GetProcs2 moves the one it is given and freelist needs the
            // start of the array.
            char** cursor = words;
            PROC_ID* ids = nullptr;
            int count = 0;
            int ok = GetProcs2(&cursor, &ids, &count);
            // Released before the result is tested, so the refusal below does not need a cleanup
            // of its own.
            QxGetOpt::freelist(&words);
            if (!ok) {
                usage();
                exit(1);
            }
            for (int i = 0; i < count; ++i)
                dprintfx(D_ALWAYS, 0, "step %s %d %d\n", ids[i].host, ids[i].jobid, ids[i].stepid);
            free(ids);
            break;
        }
        default:
            usage();
            exit(1);
        }
    }
    if (cluster) {
        set_cluster_route(cluster);
        // Prints the variable rather than cluster, so the output shows what set_cluster_route
        // really stored.
        dprintfx(D_ALWAYS, 0, "route %s\n", getenv("QX_CLUSTER_LIST"));
    }
    CommandFrame::request_sent(quiet);
    // Ends the process with this status.
    frame.finish(0);
}
