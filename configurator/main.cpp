// Quorx_configurator: builds, refreshes or removes this machine's configuration segment, or signals its master.
#include <memory>

#include "configurator/Configurator.h"
#include "log/Log.h"
#include "log/Printer.h"

int main(int argc, char** argv) {
    // Log lines go to standard error; standard output carries -r's records.
    Printer log(std::make_unique<PrinterToStderr>(), D_ALWAYS);
    Printer::setDefPrinter(&log);
    set_dprintf_command(Configurator::kCmdName);
    int status = 0;
    {
        Configurator c;
        if (c.initialize(argc, argv, status) && c.config(status)) status = c.run();
    }
    Printer::setDefPrinter(nullptr);
    return status;
}
