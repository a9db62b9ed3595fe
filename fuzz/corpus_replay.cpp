// Replays the committed seed corpus through the transaction decoders: every seed reads whole, no input faults.
#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/TransactionDecoders.h"
#include "log/Printer.h"

namespace {

// Runs the files of four family directories through the decoders and turns the outcome into an
// exit status. Paths come from files_in(), which skips names starting with a dot and gives an
// empty list for a directory it cannot open. Each file is split by parse_input() and passed to
// run() under the family of its directory, so a seed filed under the wrong family fails.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        ::closedir(d);
    }
    return out;
}

}  // namespace

// Usage: fuzz_corpus_replay CORPUS  (CORPUS/<family>/<seed>)
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS\n", argv[0]);
        return 2;
    }
    Printer::disablePrint();
    int seeds = 0, failed = 0;
    for (wire_fuzz::Family f : {wire_fuzz::Family::Submit, wire_fuzz::Family::Query, wire_fuzz::Family::Request,
                                wire_fuzz::Family::Report}) {
        for (const std::string& path : files_in(std::string(argv[1]) + "/" + wire_fuzz::family_name(f))) {
            std::ifstream in(path, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            wire_fuzz::Input input;
            std::string fault;
            ++seeds;
            // A file too short for the header gets -1, the same as a number unknown to the family;
            // both count as failed.
            const int rc = wire_fuzz::parse_input(bytes.data(), bytes.size(), input) ? wire_fuzz::run(f, input, &fault) : -1;
            // A seed is a real capture: it must read whole.
            if (!fault.empty() || rc != 1) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), fault.empty() ? "does not read whole" : fault.c_str());
                ++failed;
            }
        }
    }
    std::printf("%d seeds replayed, %d failed\n", seeds, failed);
    // Zero seeds is a failure too, so a mistyped corpus path cannot pass as success.
    return failed == 0 && seeds > 0 ? 0 : 1;
}
