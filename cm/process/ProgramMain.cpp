// The program entry that the negotiator and the query helper share.
#include "cm/process/ProgramMain.h"

#include <memory>

#include "cm/process/cm.h"
#include "log/Log.h"
#include "log/Printer.h"

int run_cm_program(const char* command, int argc, char** argv) {
    set_dprintf_command(command);
    // Until the configured log is open, the lines go to the standard error.
    // Never destroyed: threads may still log while the process ends.
    auto* early = new Printer(std::make_unique<PrinterToStderr>(), D_ALWAYS);
    if (Printer::defPrinter() == nullptr) Printer::setDefPrinter(early);
    cm::configures_log = true;
    // The one set of services, in place before any thread starts.
    Services::install(Services::standard());
    // Lives as long as the process: its threads (connections, queues,
    // timers, the dispatch loop) use it until the very end, so it is never
    // destroyed under them; the process ends as a signal ends it.
    cm* process = new cm();
    const int rc = process->main(argc, argv);
    process->shutdownWith(rc < 0 ? 1 : rc);
    return rc < 0 ? 1 : rc;
}
