// qxrunscheduler: ask the central manager for a scheduling cycle now.
#include <unistd.h>

#include "api/QxAdminRequests.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "support/CommandFrame.h"
#include "support/SupportMessages.h"
#include "support/UsageText.h"

namespace {

// This command's usage piece for -q has no leading blank.
constexpr CatalogMessage kUsageQuiet{1, 990, "-q"};

void usage() {
    using namespace cmdmsg;
    for (const CatalogMessage* m : {&UsageHead, &UsageBraceOpen, &UsageQuery, &UsageOr, &UsageH, &UsageOr, &UsageV,
                                    &UsageOr, &UsageOpen, &kUsageQuiet, &UsageClose, &UsageBraceClose})
        usage_piece(*m);
    usage_end();
}

void extended_usage() {
    usage();
    extended_usage_common(true);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxrunscheduler");
    frame.check_arguments(argc, argv);
    frame.scan_for_query(argc, argv, usage);
    bool quiet = false;
    opterr = 0;
    for (int c; (c = ::getopt(argc, argv, "qv?Hx:c:m:W:C:a:p:")) != -1;) {
        switch (c) {
        case 'q': quiet = true; break;
        case 'v': frame.print_version(); frame.finish(0);
        case 'H': extended_usage(); frame.finish(0);
        default: usage(); frame.finish(1);
        }
    }
    QxError* error = nullptr;
    if (qx_run_scheduler(QX_API_VERSION, &error) == 0) {
        CommandFrame::request_sent(quiet);
        frame.finish(0);
    }
    qx_error(&error, 1);
    CommandFrame::request_not_sent();
    frame.finish(1);
}
