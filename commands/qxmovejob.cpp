// qxmovejob: move an idle job to another cluster of the multicluster.
#include <unistd.h>

#include "api/QxMoveJob.h"
#include "api/QxQuery.h"
#include "api/QxRequest.h"
#include "support/CommandFrame.h"
#include "support/SupportMessages.h"
#include "support/UsageText.h"

namespace {

constexpr CatalogMessage kUsageC{1, 126, " -C"};
constexpr CatalogMessage kUsageCluster{1, 128, " cluster_name"};
constexpr CatalogMessage kUsageJ{1, 88, " -j"};
constexpr CatalogMessage kUsageJob{1, 127, " job_id"};
constexpr CatalogMessage kHelpC{54, 1, "\n\n     Specifies a single cluster name that the job will be moved to."};
constexpr CatalogMessage kHelpJ{54, 2, "\n\n     Specifies a job id to be moved.\n."};

void usage() {
    using namespace cmdmsg;
    for (const CatalogMessage* m : {&UsageHead, &UsageBraceOpen, &UsageQuery, &UsageOr, &UsageH, &UsageOr, &UsageV,
                                    &UsageOr, &kUsageC, &kUsageCluster, &kUsageJ, &kUsageJob, &UsageBraceClose})
        usage_piece(*m);
    usage_end();
}

void extended_usage() {
    usage();
    extended_usage_common(true);
    usage_piece(kUsageC);
    usage_piece(kUsageCluster);
    help_paragraph(kHelpC);
    usage_piece(kUsageJ);
    usage_piece(kUsageJob);
    help_paragraph(kHelpJ);
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame frame("qxmovejob", CommandFrame::kStderrPrinter | CommandFrame::kStderrHighMask);
    frame.check_arguments(argc, argv);
    frame.scan_for_query(argc, argv, usage);
    const char* cluster = nullptr;
    const char* job = nullptr;
    opterr = 0;
    for (int c; (c = ::getopt(argc, argv, "v?HC:j:")) != -1;) {
        switch (c) {
        case 'C': cluster = optarg; break;
        case 'j': job = optarg; break;
        case 'v': frame.print_version(); frame.finish(0);
        case 'H': extended_usage(); frame.finish(0);
        default: usage(); frame.finish(1);
        }
    }
    if (job == nullptr || cluster == nullptr) {
        usage();
        frame.finish(1);
    }
    QX_MOVE_RECORD record{const_cast<char*>(cluster), const_cast<char*>(job)};
    QX_MOVE_RECORD* records[] = {&record, nullptr};
    QxError* error = nullptr;
    frame.use_stderr();
    const int rc = qx_move_job(QX_API_VERSION, &error, records);
    frame.use_stdout();
    qx_error(&error, 1);
    frame.finish(rc == 0 ? 0 : 1);
}
