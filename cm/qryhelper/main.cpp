// The query helper's program entry: the negotiator's process object in its query-helper build.
#include <memory>

#include "cm/cm.h"
#include "log/Log.h"
#include "log/Printer.h"

int main(int argc, char** argv) {
    set_dprintf_command("Quorx_qryhelper");
    // Until the configured log is open, the lines go to the standard error.
    // Never destroyed: threads may still log while the process ends.
    auto* early = new Printer(std::make_unique<PrinterToStderr>(), D_ALWAYS);
    if (Printer::defPrinter() == nullptr) Printer::setDefPrinter(early);
    cm::configures_log = true;
    cm* process = new cm();
    process->main(argc, argv);
    delete process;
    return 0;
}
