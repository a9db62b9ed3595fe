// Reading the record of the active central manager.
#include "api/CmRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/ClusterConfig.h"

// Finds the central manager to ask: active_central_manager reads the record from the configured
// log directory, and central_manager_named chooses between its text and the first configured
// manager. A record that could not be opened is passed on as null and so falls back just as an
// empty one does.
bool read_cm_record(const char* directory, std::string& record) {
    record.clear();
    if (directory == nullptr) return false;
    const std::string path = std::string(directory) + "/" + kCmRecordFile;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[kCmRecordMax];
    size_t got = 0;
    // read may return less than was asked for, so the loop continues until end of file or 256
    // bytes.
    while (got < sizeof buf) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    record.assign(buf, got);
    return true;
}

string central_manager_named(const ClusterConfig* config, const char* record) {
    if (record != nullptr) {
        string cm(record);
        cm.strip();
        if (!cm.empty()) return cm;
    }
    if (config == nullptr) return string();
    const std::vector<string>& cms = config->central_managers();
    return cms.empty() ? string() : cms.front();
}

string active_central_manager(const ClusterConfig* config) {
    if (config == nullptr) return string();
    std::string rec;
    const bool read = read_cm_record(config->get_string("LOG").c_str(), rec);
    return central_manager_named(config, read ? rec.c_str() : nullptr);
}
