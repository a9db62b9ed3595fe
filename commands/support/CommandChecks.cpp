// OpenCmFile, ReadCmRec, NLS_CommandLineCheck and the fatal exits.
#include "support/CommandChecks.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/CommandGlobals.h"
#include "api/TextServices.h"
#include "support/SupportMessages.h"
#include "util/CString.h"

FILE* OpenCmFile(const char* directory, const char* mode) {
    if (!directory || !mode) return nullptr;
    char path[PATH_MAX + 16];
    int n = snprintf(path, sizeof path, "%s/%s", directory, kCmRecordFile);
    if (n < 0 || n >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    mode_t old = umask(022);
    FILE* fp = fopen(path, mode);
    int saved = errno;
    umask(old);
    errno = saved;
    return fp;
}

char* ReadCmRec(const char* directory) {
    std::string rec;
    if (!read_cm_record(directory, rec)) return nullptr;
    return strdupx(rec.c_str());
}

int NLS_CommandLineCheck(int count, char** words, const char* name) {
    if (!words) return 0;
    for (int i = 0; i < count; ++i) {
        if (!words[i]) break;
        if (int rc = nls_verify_string(name, words[i])) return rc;
    }
    return 0;
}

void OutOfMemory() {
    print_msg(cmdmsg::OutOfMemory, my_name());
    exit(1);
}

void InternalErrors() {
    print_msg(cmdmsg::InternalErrors, my_name());
    exit(1);
}
