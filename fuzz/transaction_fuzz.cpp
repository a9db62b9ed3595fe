// Fuzz target: the records of one family of transactions through the model classes' decoders (QX_FUZZ_FAMILY).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/TransactionDecoders.h"
#include "log/Printer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Printer::disablePrint(), true);
    (void)quiet;
    wire_fuzz::Input in;
    if (!wire_fuzz::parse_input(data, size, in)) return 0;
    std::string fault;
    (void)wire_fuzz::run(wire_fuzz::Family::QX_FUZZ_FAMILY, in, &fault);
    if (!fault.empty()) {
        std::fprintf(stderr, "transaction %d: %s\n", in.number, fault.c_str());
        std::abort();
    }
    return 0;
}
