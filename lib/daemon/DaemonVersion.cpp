// The daemons' version line.
#include "daemon/DaemonVersion.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "log/Log.h"
#include "log/Printer.h"
#include "stream/PeerVersion.h"

namespace {
constexpr const char* kRelease = "0.1";
constexpr const char* kBuildLevel = "qx0100";
constexpr const char* kPlatform = "Linux";
}  // namespace

namespace daemon_version {

void print(const char* program) {
    dprintfx(D_CATALOG | 0x3, 0, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program, kRelease, kBuildLevel,
             __DATE__, kPlatform, kCurrentProtocolVersion);
}

void answer_and_exit(const char* program) {
    // Never destroyed: the process ends right after.
    auto* out = new Printer(std::make_unique<PrinterToStdout>(), D_ALWAYS);
    Printer::setDefPrinter(out);
    print(program);
    std::fflush(stdout);
    ::_exit(0);
}

}  // namespace daemon_version
