// The master program for the file-system monitor's tests: real statistics, but the free figures of a directory
// come from the file ".qx_fs_free" in it ("BYTES INODES"), and a monitor minute lasts 300 ms.
#include <sys/vfs.h>

#include <cstdio>
#include <string>

#include "master/FileSystemMonitor.h"
#include "master/MasterEntry.h"

namespace {

int fed_statfs(const char* path, struct statfs* out) {
    if (::statfs(path, out) != 0) return -1;
    std::FILE* f = std::fopen((std::string(path) + "/.qx_fs_free").c_str(), "r");
    if (f == nullptr) return 0;
    unsigned long long bytes = 0, inodes = 0;
    int n = std::fscanf(f, "%llu %llu", &bytes, &inodes);
    std::fclose(f);
    if (n >= 1 && out->f_bsize > 0) out->f_bfree = out->f_bavail = bytes / static_cast<unsigned long long>(out->f_bsize);
    if (n >= 2) out->f_ffree = inodes;
    return 0;
}

}   // namespace

int main(int argc, char** argv) {
    set_fs_stat_source(&fed_statfs);
    set_fs_minute_ms(300);
    master_program(argc, argv);
}
