// The query helper's program entry: the negotiator's process object in its query-helper build.
#include <memory>

#include "cm/process/cm.h"
#include "log/Log.h"
#include "log/Printer.h"

int main(int argc, char** argv) {
    set_dprintf_command("Quorx_qryhelper");
    // Until the configured log is open, the lines go to the standard error.
    // Never destroyed: threads may still log while the process ends.
    auto* early = new Printer(std::make_unique<PrinterToStderr>(), D_ALWAYS);
    if (Printer::defPrinter() == nullptr) Printer::setDefPrinter(early);
    cm::configures_log = true;
    // The one set of services, in place before any thread starts.
    cm::installServices(Services::standard());
    // Lives as long as the process, as the negotiator's does: its threads
    // use it until the end, so it is never destroyed under them.
    cm* process = new cm();
    const int rc = process->main(argc, argv);
    process->shutdownWith(rc < 0 ? 1 : rc);
    return rc < 0 ? 1 : rc;
}
