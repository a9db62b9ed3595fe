// qxstatus: the state of the machines of a Quorix cluster, as the central manager knows it.
#include "api/CommandGlobals.h"
#include "api/QxQuery.h"
#include "job/model/ModelFactory.h"
#include "support/CommandChecks.h"
#include "support/CommandFrame.h"
#include "support/MachineStatusQuery.h"
#include "support/QxstatusMessages.h"
#include "support/TorrixStatus.h"

int main(int argc, char** argv) {
    CommandFrame frame("qxstatus", CommandFrame::kStderrHighMask);
    frame.check_arguments(argc, argv);
    frame.early_options(argc, argv, qxstatus_usage, qxstatus_extended_usage);
    // The answers' machines and cluster record are decoded through the
    // model's allocators, and the process's cluster object is the model's.
    register_model_allocators();

    frame.use_stderr();
    // The listing names the configured machines: the configuration comes with their list.
    QxQueryMachines* machines = frame.guarded(
        [] {
            ApiProcess::create(ApiProcess::kMachineList);
            return new QxQueryMachines();
        },
        false);
    if (!machines) InternalErrors();
    if (!frame.have_config()) frame.finish(1);
    frame.startup_check();
    frame.copy_host_name();

    const ClusterConfig* config = ApiProcess::theApiProcess->theConfig();
    qxs.CentralManager = config->central_managers().empty() ? string() : config->central_managers()[0];
    qxs.activeCM = qxs.CentralManager;
    if (qxs.CentralManager.empty()) {
        print_msg(qxsmsg::NoCentralManager, MyName);
        frame.finish(1);
    }

    int status = 0;
    // On a Torrix cluster -b, -B and -P list the Torrix system.
    if (config->get_bool("TORRIX_ENABLED") && config->get_bool("TORRIX_ACTIVE")) {
        frame.use_stdout();
        status = qxstatus_torrix(argc, argv);
        if (status >= 0) {
            delete machines;
            frame.finish(status);
        }
        frame.use_stderr();
    }
    {
        ModelMulticluster local(config);
        QxstatusOptions options;
        status = qxstatus_parse_options(argc, argv, &local, options);
        if (status < 0) {
            MachineStatusQuery source(machines, config);
            frame.use_stdout();
            status = qxstatus_run(options, source);
        }
    }
    delete machines;
    frame.finish(status);
}
