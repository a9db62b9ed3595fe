// qxq: list the job steps the cluster knows, in the standard, long, field or raw form, or say why steps wait.
#include <cstdlib>

#include "api/CmRecord.h"
#include "api/CommandGlobals.h"
#include "config/ClusterConfig.h"
#include "job/model/ModelFactory.h"
#include "support/CommandChecks.h"
#include "support/CommandFrame.h"
#include "support/QxqCmQuery.h"
#include "support/QxqDriver.h"
#include "support/QxqState.h"
#include "support/QxqUsage.h"
#include "util/CString.h"

namespace {

CommandFrame* frame = nullptr;

void finish(int status) { frame->finish(status); }

// The central manager the queries go to: the record file of the log
// directory, else the first configured central manager.
string active_cm(const ClusterConfig* config) {
    if (!config) return string();
    char* rec = ReadCmRec(config->get_string("LOG").c_str());
    const string cm = central_manager_named(config, rec);
    free(rec);
    return cm;
}

}  // namespace

int main(int argc, char** argv) {
    CommandFrame f("qxq", CommandFrame::kNullPrinter | CommandFrame::kStderrPrinter | CommandFrame::kStderrHighMask);
    frame = &f;
    qxq_set_exit(finish);
    f.check_arguments(argc, argv);
    f.early_options(argc, argv, qxq_usage, qxq_extended_usage);
    // The jobs of an answer, and the objects inside them, are decoded
    // through the model's allocators.
    register_model_allocators();

    // The process object is made with the standard error printer as default.
    f.use_stderr();
    ApiProcess* process = f.create_process();
    f.use_stdout();
    f.have_config();
    f.startup_check();
    f.copy_host_name();
    const ClusterConfig* config = process->theConfig();
    string cm = active_cm(config);

    QxqOptions o;
    qxq_parse_options(argc, argv, config, o);
    QxqQueryFactory make = [&f]() { return f.guarded([] { return qxq_cm_query(); }, false); };
    if (o.s && !o.X) {
        int api = config && config->scheduler_type() == 2 ? 1 : 0;
        Process_QXQDS_Query(o, make, cm.empty() ? nullptr : cm.c_str(), api);
        f.finish(0);
    }
    int rc = qxq_run_passes(o, make, cm.empty() ? nullptr : cm.c_str(), process->machineName().c_str());
    f.finish(rc);
}
